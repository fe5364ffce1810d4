/*
 * Builds a searchable sheet of one species' cultivars and hands back a single choice: a listed
 * cultivar, a name typed for one tree, a newly added cultivar, or clearing the current one. The
 * static show() puts the widget in a PestSheet and awaits its closing; the choice travels through
 * onResult_ into a shared slot that is filled before the sheet finishes. rebuild() makes the list
 * anew when the provider, the query or the language changes. The two dialogs run as coroutines in
 * tasks_ and check that the sheet still exists before they report back.
 */
#include "plugins/orchard/plant_library/presentation/cultivar_picker_sheet.h"
#include "plugins/orchard/plant_library/types/dictionary_name.h"
#include "app/components/account_overlays.h"

#include "app/components/app_dialog_shell.h"
#include "app/components/app_dialogs.h"
#include "app/components/app_text_field.h"
#include "app/components/app_toast.h"
#include "platform/backend/backend_limits.h"
#include "platform/outside_text.h"
#include "plugins/orchard/pest_control/presentation/pest_sheet.h"
#include "plugins/orchard/plant_library/application/plant_library_providers.h"
#include "plugins/orchard/plant_library/presentation/plant_detail_texts.h"
#include "plugins/orchard/plant_library/presentation/sheet_kit.h"
#include "utils/failures.h"
#include "utils/state/state_container.h"
#include "utils/shown_failure.h"
#include "utils/i18n/i18n.h"

#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QVBoxLayout>

namespace tallisk {

namespace {
// The two dialogs use different kinds with keepTypedText, and this one adds the species id.
const TypedTextKind newCultivarText("cultivar-new");
} // namespace

namespace {
const TypedTextKind privateNameText("cultivar-private-name");
} // namespace

using sheet_kit::Tappable;
using sheet_kit::text;

namespace {

// One row: an icon, a title over an optional subtitle, and an optional note at the end. An empty
// subtitle or trailing string adds no label, so it leaves no gap. The caller sets onTap and the
// row's object name.
Tappable* pickerEntry(QWidget* parent, const QString& icon, const QString& iconColor, const QString& title, const QString& titleColor,
                      const QString& subtitle, const QString& trailing)
{
    auto* row = new Tappable(parent);
    row->setCursor(Qt::PointingHandCursor);
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(4, 10, 4, 10);
    line->setSpacing(12);
    QLabel* i = text(icon, 18, iconColor, row);
    // The fixed width keeps the titles aligned whatever the width of the icon glyph.
    i->setFixedWidth(24);
    line->addWidget(i, 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    QLabel* t = text(title, 14, titleColor, row, true);
    t->setObjectName(QStringLiteral("entryTitle"));
    texts->addWidget(t);
    if (!subtitle.isEmpty()) {
        QLabel* s = text(subtitle, 12, QStringLiteral("#64748B"), row);
        s->setObjectName(QStringLiteral("entrySubtitle"));
        s->setWordWrap(true);
        texts->addWidget(s);
    }
    // The stretch gives the texts the spare width, which pushes the trailing label to the end of
    // the row.
    line->addLayout(texts, 1);
    if (!trailing.isEmpty())
        line->addWidget(text(trailing, 12, QStringLiteral("#94A3B8"), row));
    return row;
}

// The private-name dialog: the trimmed name, or none when cancelled.
Task<std::optional<QString>> askPrivateName(QWidget* context, std::optional<QString> initial)
{
    auto* field = new AppTextField({.hint = I(QStringLiteral("e.g. O'Neal (a name of your own)")), .initialValue = initial.value_or(QString())});
    field->setObjectName(QStringLiteral("privateNameField"));
    auto* note = text(I(QStringLiteral("This name is kept on this tree only and not added to the public cultivar library.\nOnce you find the matching cultivar in the list, you can link to it at any time.")), 12,
                      QStringLiteral("#64748B"), nullptr);
    note->setWordWrap(true);
    auto* cancel = sheet_kit::textButton(I(QStringLiteral("Cancel")), nullptr);
    auto* save = sheet_kit::filledButton(I(QStringLiteral("Save")), nullptr);
    save->setObjectName(QStringLiteral("privateNameSave"));
    auto* shell = new AppDialogShell({.title = I(QStringLiteral("Type a cultivar name (this tree only)")), .children = {field, note}, .actions = {cancel, save}});
    auto* route = new AppDialogRoute(context->window(), shell);
    route->setObjectName(QStringLiteral("privateCultivarDialog"));
    keepTypedText(route, privateNameText);
    // Shared by the Save button and the field's submit signal, so both apply the same check. A
    // blank name keeps the dialog open; this is what makes CultivarPickResult::name non-empty for
    // a private name.
    auto submit = [route, field] {
        const QString name = field->text().trimmed();
        if (name.isEmpty()) {
            AppToast::warning(route, I(QStringLiteral("Enter a cultivar name, or tap \"Cancel\"")));
            return;
        }
        route->close(name);
    };
    QObject::connect(cancel, &QPushButton::clicked, route, [route] { route->close(); });
    QObject::connect(save, &QPushButton::clicked, route, submit);
    QObject::connect(field, &AppTextField::submitted, route, submit);
    const QVariant result = co_await appDialogResult(route);
    // Cancel closes without a value, which arrives as an invalid QVariant; a saved name arrives as
    // a valid one.
    if (!result.isValid())
        co_return std::nullopt;
    co_return result.toString();
}

} // namespace

// Example: zh " 奥尼尔 ", en " O'Neal " and blank notes give displayNameZh "奥尼尔", canonicalName
// "o'neal", displayNameEn "O'Neal" and no notes. With en blank, canonicalName is "奥尼尔" and
// displayNameEn stays none.
std::optional<NewCultivarInput> newCultivarInput(const QString& zh, const QString& en, const QString& notes)
{
    NewCultivarInput in;
    in.displayNameZh = zh.trimmed();
    if (in.displayNameZh.isEmpty())
        return std::nullopt;
    const QString english = en.trimmed();
    // Only the canonical name is lower-cased; the English display name keeps the case as typed.
    in.canonicalName = english.isEmpty() ? in.displayNameZh : english.toLower();
    if (!english.isEmpty())
        in.displayNameEn = english;
    if (!notes.trimmed().isEmpty())
        in.notes = notes.trimmed();
    return in;
}

namespace {

// The add dialog: the created cultivar, or none when cancelled.
Task<std::optional<CultivarEntity>> askNewCultivar(QWidget* context, StateContainer& container, SpeciesEntity species)
{
    auto* zh = new AppTextField({.label = I(QStringLiteral("Chinese name (required)")), .hint = I(QStringLiteral("e.g. its name in Chinese")), .maxLength = int(kCommunityTitleMaxChars)});
    zh->setObjectName(QStringLiteral("newCultivarZh"));
    auto* en = new AppTextField({.label = I(QStringLiteral("English name (optional)")), .hint = I(QStringLiteral("e.g. O'Neal")), .maxLength = int(kCommunityTitleMaxChars)});
    en->setObjectName(QStringLiteral("newCultivarEn"));
    auto* notes = new AppTextField({.label = I(QStringLiteral("What sets it apart (optional)")), .maxLines = 3, .minLines = 3});
    notes->setObjectName(QStringLiteral("newCultivarNotes"));
    auto* note = text(I(QStringLiteral("A new cultivar is marked \"Pending review\"; other users can see it and contribute data.")), 12, QStringLiteral("#64748B"), nullptr);
    note->setWordWrap(true);
    auto* cancel = sheet_kit::textButton(I(QStringLiteral("Cancel")), nullptr);
    auto* add = sheet_kit::filledButton(I(QStringLiteral("Add")), nullptr);
    add->setObjectName(QStringLiteral("newCultivarAdd"));
    auto* shell = new AppDialogShell(
        {.title = I(QStringLiteral("Add a new cultivar to \"{species}\""), {{QStringLiteral("species"), dictionaryName(species)}}), .children = {zh, en, notes, note}, .actions = {cancel, add}});
    auto* route = new AppDialogRoute(context->window(), shell);
    route->setObjectName(QStringLiteral("addCultivarDialog"));
    keepTypedText(route, newCultivarText, species.id);
    // The entity comes back through this slot, while the dialog's own result only says that
    // something was added. The task and this coroutine share it, so it stays valid whichever ends
    // first.
    auto created = std::make_shared<std::optional<CultivarEntity>>();
    // The scope belongs to this dialog, not to the picker. The click handler and this coroutine
    // share it, so it lives as long as either of them.
    auto scope = std::make_shared<TaskScope>();
    QObject::connect(cancel, &QPushButton::clicked, route, [route] { route->close(); });
    QObject::connect(add, &QPushButton::clicked, route, [route, zh, en, notes, cancel, add, created, scope, &container, species] {
        // Checked before the buttons are disabled, so a blank Chinese name leaves the dialog ready
        // for another try.
        const std::optional<NewCultivarInput> in = newCultivarInput(zh->text(), en->text(), notes->text());
        if (!in) {
            AppToast::warning(route, I(QStringLiteral("Enter the Chinese name")));
            return;
        }
        // Both buttons stay off until the request ends: a second click cannot create the cultivar
        // twice, and Cancel cannot close the dialog under a running request.
        cancel->setEnabled(false);
        add->setEnabled(false);
        add->setText(QStringLiteral("…"));
        // The dialog may still go away by other means during the request, so the task holds a
        // guarded pointer. The raw button pointers go with the dialog and are used only after that
        // pointer has been checked.
        QPointer<AppDialogRoute> alive(route);
        scope->spawn([alive, in = *in, cancel, add, created, &container, species]() -> Task<void> {
            try {
                // Read inside the try block, so a provider that throws ends in the same toast as a
                // failed request.
                std::shared_ptr<CultivarRepository> repo = container.read(cultivarRepositoryProvider);
                CultivarEntity c = co_await repo->create(in.canonicalName, in.displayNameZh, species.id, in.displayNameEn, in.notes);
                if (!alive)
                    co_return;
                *created = std::move(c);
                // The slot is filled before this call, because closing lets the outer coroutine go
                // on and read it.
                alive->close(true);
            } catch (...) {
                if (!alive)
                    co_return;
                AppToast::error(alive, I(QStringLiteral("Add failed: {error}"), {{QStringLiteral("error"), shownFailureText(std::current_exception())}}));
                // The fields are left as they were, so the user can press Add again with the same
                // text.
                cancel->setEnabled(true);
                add->setEnabled(true);
                add->setText(I(QStringLiteral("Add")));
            }
        }, "add cultivar");
    });
    const QVariant result = co_await appDialogResult(route);
    // In this function only close(true) gives the dialog a value, and the slot is filled by then.
    if (!result.isValid())
        co_return std::nullopt;
    co_return *created;
}

} // namespace

// The container is kept by reference and must outlive the sheet. onResult is called without a
// check, so it must not be empty. It may close the sheet, so the code here calls it as its last
// step.
CultivarPickerSheet::CultivarPickerSheet(StateContainer& container, std::optional<QString> currentName, SpeciesEntity species,
                                         std::function<void(CultivarPickResult)> onResult, QWidget* parent)
    : QWidget(parent), container_(container), currentName_(std::move(currentName)), species_(std::move(species)), onResult_(std::move(onResult))
{
    setObjectName(QStringLiteral("CultivarPickerSheet"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    column->addWidget(pest_ui::dragHandle(this), 0, Qt::AlignHCenter);
    auto* head = new QHBoxLayout;
    head->setSpacing(8);
    head->addWidget(text(species_.emoji, 28, QStringLiteral("#0F172A"), this));
    // Kept in a variable because the language handler at the end sets its text again.
    QLabel* speciesName = text(dictionaryName(species_), 17, QStringLiteral("#0F172A"), this, true);
    head->addWidget(speciesName);
    head->addWidget(text(I(QStringLiteral("· Choose a cultivar")), 15, QStringLiteral("#64748B"), this));
    head->addStretch();
    column->addLayout(head);
    auto* search = new AppTextField({.hint = I(QStringLiteral("🔍 Search cultivars…"))}, this);
    neverKeepTypedText(search); // a filter, not work of the user's
    search->setObjectName(QStringLiteral("cultivarSearch"));
    connect(search, &AppTextField::changed, this, [this](const QString& t) { setQuery(t); });
    column->addWidget(search);
    column->addWidget(sheet_kit::divider(this));
    auto* scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    column->addWidget(scroll, 1);
    // Created without a parent; setWidget() below gives it to the scroll area. rebuild() empties
    // its layout but keeps this widget, so list_ and listColumn_ stay valid.
    list_ = new QWidget;
    list_->setObjectName(QStringLiteral("cultivarList"));
    listColumn_ = new QVBoxLayout(list_);
    listColumn_->setContentsMargins(0, 0, 0, 0);
    listColumn_->setSpacing(0);
    scroll->setWidget(list_);
    try {
        // A throw from here is not passed on: rebuild() reads the same provider in its own try
        // block and shows a failure in the list.
        container_.watch(cultivarsBySpeciesProvider(species_.id), this, [this] { rebuild(); });
    } catch (...) {
    }
    // The first fill does not wait for the watch to report a change.
    rebuild();
    // Plant and pest names are the dictionary's, not catalog texts: built again in the new language.
    watchI18n(this, [this, speciesName] {
        setPlainText(speciesName, dictionaryName(species_));
        rebuild();
    });
}

Task<std::optional<CultivarPickResult>> CultivarPickerSheet::show(QWidget* context, StateContainer& container, std::optional<QString> currentName,
                                                                  SpeciesEntity species)
{
    auto* sheet = new PestSheet(context, 0.85);
    // Written by the picker's callback and read once the sheet has closed. The first result wins;
    // a later one cannot overwrite it.
    auto chosen = std::make_shared<std::optional<CultivarPickResult>>();
    auto* picker = new CultivarPickerSheet(
        container, std::move(currentName), std::move(species),
        [sheet, chosen](CultivarPickResult r) {
            if (chosen->has_value())
                return; // each ending closes the sheet once
            *chosen = std::move(r);
            sheet->finish(true);
        },
        sheet->card());
    sheet->content()->addWidget(picker);
    sheet->relayout();
    const bool picked = co_await sheet->closed();
    // A sheet that closes without finish(true) counts as no choice.
    co_return picked ? *chosen : std::nullopt;
}

// Example: the query " NEAL " becomes "neal" and matches the canonical name "o'neal". A blank
// query returns the whole list; otherwise the matches keep the order of the input.
QList<CultivarEntity> CultivarPickerSheet::filtered(const QList<CultivarEntity>& all, const QString& query)
{
    const QString q = query.trimmed().toLower();
    if (q.isEmpty())
        return all;
    QList<CultivarEntity> out;
    for (const CultivarEntity& c : all) {
        bool hit = c.displayNameZh.toLower().contains(q) || c.canonicalName.toLower().contains(q) || (c.displayNameEn && c.displayNameEn->toLower().contains(q));
        // An alias can add a hit but never take one away.
        for (const QString& alias : c.aliases)
            hit = hit || alias.toLower().contains(q);
        if (hit)
            out << c;
    }
    return out;
}

void CultivarPickerSheet::setQuery(const QString& query)
{
    // Compared untrimmed: going from "neal" to "neal " builds the list again, with the same
    // matches.
    if (query == query_)
        return;
    query_ = query;
    rebuild();
}

void CultivarPickerSheet::rebuild()
{
    // takeAt() hands over the layout item, and deleting that does not delete its widget, so the
    // two are disposed of separately. A stretch has no widget, hence the check.
    while (QLayoutItem* item = listColumn_->takeAt(0)) {
        if (QWidget* old = item->widget()) {
            old->hide(); // gone from sight now, deleted once its events are done
            old->deleteLater();
        }
        delete item;
    }
    // Puts a divider before each row except the first: two cultivars plus the private and add
    // entries make four rows and three dividers.
    auto add = [this](QWidget* w) {
        if (listColumn_->count() > 0)
            listColumn_->addWidget(sheet_kit::divider(list_));
        listColumn_->addWidget(w);
    };
    try {
        const auto& state = container_.read(cultivarsBySpeciesProvider(species_.id)).value();
        using Kind = AsyncValue<QList<CultivarEntity>>::Kind;
        // The placeholder is only for a load with nothing to show yet. A reload that still carries
        // the previous value falls through and keeps that list on screen.
        if (state.kind == Kind::loading && !state.value) {
            listColumn_->addWidget(text(QStringLiteral("…"), 14, QStringLiteral("#64748B"), list_), 0, Qt::AlignHCenter);
            listColumn_->addStretch();
            return;
        }
        // An error replaces the whole list, including the entries further down, even if an earlier
        // value is still held.
        if (state.kind == Kind::error) {
            QLabel* l = text(I(QStringLiteral("Load failed: {error}"), {{QStringLiteral("error"), shownFailureText(state.error)}}), 13, QStringLiteral("#EF4444"), list_);
            l->setObjectName(QStringLiteral("cultivarError"));
            listColumn_->addWidget(l, 0, Qt::AlignHCenter);
            listColumn_->addStretch();
            return;
        }
        // A missing value counts as an empty list, so the loop adds nothing and the fixed entries
        // below still appear.
        for (const CultivarEntity& c : filtered(state.value.value_or(QList<CultivarEntity>{}), query_)) {
            Tappable* tile = pickerEntry(list_, c.isUnspecified ? QStringLiteral("?") : QStringLiteral("🍃"), c.isUnspecified ? QStringLiteral("#94A3B8") : QStringLiteral("#16A34A"),
                                         dictionaryName(c), c.isUnspecified ? QStringLiteral("#94A3B8") : QStringLiteral("#0F172A"), plant_texts::cultivarSubtitle(c),
                                         c.isVerified ? QString() : I(QStringLiteral("Pending review")));
            tile->setObjectName(QStringLiteral("cultivarTile"));
            // The cultivar is captured by copy, because the filtered list is a temporary that ends
            // with the loop.
            tile->onTap = [this, c] { onResult_(CultivarPickResult::dictionary(c)); };
            add(tile);
        }
    } catch (...) {
        // Reached when reading the provider or building a tile throws. Tiles already added stay
        // above the message.
        QLabel* l = text(I(QStringLiteral("Load failed: {error}"), {{QStringLiteral("error"), shownFailureText(std::current_exception())}}), 13, QStringLiteral("#EF4444"), list_);
        l->setObjectName(QStringLiteral("cultivarError"));
        listColumn_->addWidget(l, 0, Qt::AlignHCenter);
        listColumn_->addStretch();
        return;
    }
    // The entries from here on ignore the query, so a search without matches still offers a way to
    // go on.
    Tappable* priv = pickerEntry(list_, QStringLiteral("📝"), QStringLiteral("#334155"), I(QStringLiteral("For this tree only")), QStringLiteral("#0F172A"),
                                 I(QStringLiteral("Type a name by hand; it is kept on this tree only, not in the public cultivar library")), {});
    priv->setObjectName(QStringLiteral("privateEntry"));
    priv->onTap = [this] { openPrivateDialog(); };
    add(priv);
    Tappable* addEntry = pickerEntry(list_, QStringLiteral("＋"), QStringLiteral("#16A34A"), I(QStringLiteral("Add to the public cultivar library")), QStringLiteral("#16A34A"),
                                     I(QStringLiteral("A real cultivar missing from the list? Add it, and others can use it too")), {});
    addEntry->setObjectName(QStringLiteral("addEntry"));
    addEntry->onTap = [this] { openAddDialog(); };
    add(addEntry);
    // Offered only when there is a name to clear; an empty string counts as none.
    if (currentName_ && !currentName_->isEmpty()) {
        Tappable* clear = pickerEntry(list_, QStringLiteral("✕"), QStringLiteral("#EF4444"), I(QStringLiteral("Clear the current cultivar \"{name}\""), {{QStringLiteral("name"), *currentName_}}),
                                      QStringLiteral("#EF4444"), {}, {});
        clear->setObjectName(QStringLiteral("clearEntry"));
        clear->onTap = [this] { onResult_(CultivarPickResult::clear()); };
        add(clear);
    }
    // Takes up the spare height, so a short list stays at the top.
    listColumn_->addStretch();
}

void CultivarPickerSheet::openPrivateDialog()
{
    // The sheet can be destroyed while the dialog is open. The QPointer then turns null, and the
    // typed name is dropped instead of reaching a dead object.
    QPointer<CultivarPickerSheet> self(this);
    tasks_.spawn([self]() -> Task<void> {
        const std::optional<QString> name = co_await askPrivateName(self, self->currentName_);
        if (name && self)
            self->onResult_(CultivarPickResult::privateName(*name));
    }, "private cultivar name");
}

void CultivarPickerSheet::openAddDialog()
{
    QPointer<CultivarPickerSheet> self(this);
    tasks_.spawn([self]() -> Task<void> {
        const std::optional<CultivarEntity> created = co_await askNewCultivar(self, self->container_, self->species_);
        // Covers both a cancelled dialog and a sheet that is gone; it has to come before any
        // member is used again.
        if (!created || !self)
            co_return;
        // Invalidated before the result is reported: the callback may close the sheet, after which
        // its members must not be relied on.
        self->container_.invalidate(cultivarsBySpeciesProvider(self->species_.id));
        self->onResult_(CultivarPickResult::dictionary(*created));
    }, "add cultivar dialog");
}

} // namespace tallisk
