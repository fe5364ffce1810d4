/*
 * Edits how one tree was propagated and writes the result to the tree through the repository. The
 * constructor reads the stored grafting record into the kind, the two text fields and the older
 * free text; choose() changes only the kind and redraws. save() and clear() both end in write(),
 * which updates the tree, invalidates the providers that read it and closes the sheet. busy_ is
 * the shared lock: while a write runs, refresh() disables the buttons and the chips ignore taps.
 */
#include "plugins/orchard/plant_library/presentation/grafting_editor_sheet.h"
#include "app/components/account_overlays.h"

#include "app/components/app_text_field.h"
#include "plugins/orchard/pest_control/presentation/pest_sheet.h"
#include "plugins/orchard/plant_library/application/plant_library_providers.h"
#include "plugins/orchard/plant_library/presentation/sheet_kit.h"
#include "utils/state/state_container.h"
#include "utils/i18n/i18n.h"
#include "utils/i18n/i18n_composed.h"

#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

namespace tallisk {

namespace {
const TypedTextKind graftingText("grafting-editor");
} // namespace

using sheet_kit::Tappable;
using sheet_kit::text;

namespace {
// Example: " Fuji " gives "Fuji", while "   " gives none, so a blank field is stored as absent and
// not as an empty string.
std::optional<QString> trimmedOrNone(const QString& s)
{
    const QString t = s.trimmed();
    return t.isEmpty() ? std::nullopt : std::optional<QString>(t);
}
} // namespace

GraftingEditorSheet::GraftingEditorSheet(StateContainer& container, TreeEntity tree, std::function<void()> close, QWidget* parent)
    : QWidget(parent), container_(container), tree_(std::move(tree)), close_(std::move(close))
{
    setObjectName(QStringLiteral("GraftingEditorSheet"));
    // A tree without a record opens as unknown, with empty fields and no earlier text.
    const std::optional<GraftingInfo> info = tree_.graftingInfoStructured();
    kind_ = info ? info->kind : GraftingKind::unknown;
    legacy_ = info ? info->legacy : std::nullopt;
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    column->addWidget(pest_ui::dragHandle(this), 0, Qt::AlignHCenter);
    column->addWidget(text(I(QStringLiteral("Edit grafting")), 17, QStringLiteral("#0F172A"), this, true));
    // Shown read-only: the text cannot be edited here, and save() carries it over from legacy_.
    if (legacy_ && !legacy_->isEmpty()) {
        QLabel* old = text(I(QStringLiteral("Earlier record: {text}"), {{QStringLiteral("text"), *legacy_}}), 12, QStringLiteral("#475569"), this);
        old->setObjectName(QStringLiteral("legacyNote"));
        old->setWordWrap(true);
        old->setStyleSheet(old->styleSheet() + QStringLiteral(" background: #F1F5F9; border-radius: 8px; padding: 8px;"));
        column->addWidget(old);
    }
    chips_ = new QWidget(this);
    chips_->setObjectName(QStringLiteral("kindChips"));
    auto* chipRow = new QHBoxLayout(chips_);
    chipRow->setContentsMargins(0, 0, 0, 0);
    chipRow->setSpacing(8);
    column->addWidget(chips_);
    // Holds the fields that matter for a grafted plant, in one widget so that refresh() can show
    // or hide them together.
    details_ = new QWidget(this);
    details_->setObjectName(QStringLiteral("graftedDetails"));
    auto* d = new QVBoxLayout(details_);
    d->setContentsMargins(0, 0, 0, 0);
    d->setSpacing(8);
    rootstock_ = new AppTextField({.label = I(QStringLiteral("Rootstock (optional)")), .hint = I(QStringLiteral("e.g. Malus robusta / sour orange / Indian jujube")), .initialValue = info ? info->rootstock.value_or(QString()) : QString()}, details_);
    rootstock_->setObjectName(QStringLiteral("rootstockField"));
    scion_ = new AppTextField({.label = I(QStringLiteral("Scion cultivar (optional)")), .hint = I(QStringLiteral("e.g. Fuji / O'Neal / Shine Muscat")), .initialValue = info ? info->scion.value_or(QString()) : QString()}, details_);
    scion_->setObjectName(QStringLiteral("scionField"));
    d->addWidget(rootstock_);
    d->addWidget(scion_);
    QLabel* note = text(I(QStringLiteral("The rootstock decides the roots (cold or wet tolerance, dwarfing); the scion decides the fruit.\nBoth can stay empty: that records only \"this is a grafted plant\".")), 12, QStringLiteral("#64748B"), details_);
    note->setWordWrap(true);
    d->addWidget(note);
    column->addWidget(details_);
    auto* actions = new QHBoxLayout;
    clear_ = sheet_kit::textButton(I(QStringLiteral("Clear")), this, QStringLiteral("#EF4444"));
    clear_->setObjectName(QStringLiteral("graftingClear"));
    cancel_ = sheet_kit::textButton(I(QStringLiteral("Cancel")), this);
    save_ = sheet_kit::filledButton(I(QStringLiteral("Save")), this);
    save_->setObjectName(QStringLiteral("graftingSave"));
    actions->addWidget(clear_);
    actions->addStretch();
    actions->addWidget(cancel_);
    actions->addWidget(save_);
    column->addLayout(actions);
    connect(cancel_, &QPushButton::clicked, this, [this] { close_(); });
    connect(save_, &QPushButton::clicked, this, [this] { tasks_.spawn([this] { return save(); }, "grafting save"); });
    connect(clear_, &QPushButton::clicked, this, [this] { tasks_.spawn([this] { return clear(); }, "grafting clear"); });
    // Must come after the widgets are made, because it uses the chip row, the details and all
    // three buttons.
    refresh();
}

Task<void> GraftingEditorSheet::show(QWidget* context, StateContainer& container, TreeEntity tree)
{
    // Copied first, because the tree is moved into the editor before the id is needed for
    // keepTypedText.
    const QString edited = tree.id;
    auto* sheet = new PestSheet(context, std::nullopt);
    auto* editor = new GraftingEditorSheet(container, std::move(tree), [sheet] { sheet->finish(); }, sheet->card());
    sheet_kit::fitSheetToContent(sheet, editor);
    keepTypedText(sheet, graftingText, edited);
    (void)co_await sheet->closed();
}

void GraftingEditorSheet::choose(GraftingKind kind)
{
    // Nothing is written yet; the kind reaches the tree only through save().
    kind_ = kind;
    refresh();
}

void GraftingEditorSheet::refresh()
{
    // The cast relies on the constructor having given chips_ a QHBoxLayout.
    auto* row = static_cast<QHBoxLayout*>(chips_->layout());
    while (QLayoutItem* item = row->takeAt(0)) {
        if (QWidget* old = item->widget()) {
            old->hide(); // gone from sight now, deleted once its events are done
            old->deleteLater();
        }
        delete item;
    }
    // Both arrays are indexed by the integer value of GraftingKind, so their order must follow the
    // enumerators, and a new kind needs an entry in each as well as in the loop below.
    static const char* const emojis[] = {"🌱", "🌿", "✂️", "❓"};
    static const char* const labels[] = {I18N_NOOP("Seedling"), I18N_NOOP("Grafted"), I18N_NOOP("Cutting"), I18N_NOOP("Not sure")};
    for (GraftingKind k : {GraftingKind::seedling, GraftingKind::grafted, GraftingKind::cutting, GraftingKind::unknown}) {
        const bool selected = k == kind_;
        auto* chip = new Tappable(chips_);
        chip->setObjectName(QStringLiteral("kindChip%1").arg(int(k)));
        chip->setCursor(Qt::PointingHandCursor);
        chip->setStyleSheet(selected ? QStringLiteral("background: #F0FDF4; border: 1.5px solid #16A34A; border-radius: 16px;")
                                     : QStringLiteral("background: #F8FAFC; border: 1px solid #CBD5E1; border-radius: 16px;"));
        auto* line = new QHBoxLayout(chip);
        line->setContentsMargins(12, 6, 12, 6);
        line->setSpacing(4);
        // The label is translated inside the closure, when the text is composed; the array holds
        // only the untranslated string.
        QLabel* l = text(IComposed([selected, emoji = emojis[int(k)], label = labels[int(k)]]() -> QString {
                             return (selected ? QStringLiteral("✓ ") : QString()) + QString::fromUtf8(emoji) + QLatin1Char(' ') + I(QString::fromUtf8(label));
                         }),
                         13, selected ? QStringLiteral("#16A34A") : QStringLiteral("#334155"), chip, selected);
        // A Qt style sheet without a selector also applies to child widgets, so without this the
        // label would draw the chip's border and background again. It is appended to keep the
        // style that text() has set.
        l->setStyleSheet(l->styleSheet() + QStringLiteral(" border: none; background: transparent;"));
        line->addWidget(l);
        // busy_ is read at the time of the tap, not when the chip is built.
        chip->onTap = [this, k] {
            if (!busy_)
                choose(k);
        };
        row->addWidget(chip);
    }
    row->addStretch();
    // The fields are hidden, not cleared, so choosing "Grafted" again brings their text back.
    details_->setVisible(kind_ == GraftingKind::grafted);
    for (QPushButton* b : {clear_, cancel_, save_})
        b->setEnabled(!busy_);
}

Task<void> GraftingEditorSheet::save()
{
    GraftingInfo info;
    info.kind = kind_;
    // Both fields count whatever kind is chosen: their text survives switching kinds.
    info.rootstock = trimmedOrNone(rootstock_->text());
    info.scion = trimmedOrNone(scion_->text());
    // An older free-text record is kept with the new one, so an edit never loses the notes.
    info.legacy = legacy_;
    co_await write(info.encodeToColumn());
}

// Stores no value at all, so unlike save() it does not carry the earlier free text over.
Task<void> GraftingEditorSheet::clear() { co_await write(std::nullopt); }

Task<void> GraftingEditorSheet::write(std::optional<QString> column)
{
    // A second call during a running write returns quietly and changes nothing. The flag is set
    // before the first co_await, so two calls cannot both get past this check.
    if (busy_)
        co_return;
    busy_ = true;
    refresh();
    try {
        // Works on a copy: after a failed write tree_ is still the tree as it was opened, and a
        // retry starts from there.
        TreeEntity next = tree_;
        next.graftingInfo = std::move(column);
        next.updatedAt = QDateTime::currentDateTimeUtc();
        std::shared_ptr<TreeRepository> repo = container_.read(treeRepositoryProvider);
        (void)co_await repo->updateTree(next);
        // Done only after the update has succeeded, so the single tree and the list are read again
        // with the new row in place.
        container_.invalidate(treeByIdProvider(tree_.id));
        container_.invalidate(allTreesStreamProvider);
    } catch (...) {
        // Reset before refresh(), which reads the flag to enable the buttons again. The sheet
        // stays open with its text, ready for another try.
        busy_ = false;
        refresh();
        throw; // the application's handler of uncaught errors records it
    }
    // Reached only on success. busy_ stays true, so no second write can start while the sheet
    // closes, and nothing touches the members after this call.
    close_();
}

} // namespace tallisk
