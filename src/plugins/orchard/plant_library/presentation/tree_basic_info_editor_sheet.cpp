/*
 * Edits one chosen field of a tree in a bottom sheet and writes the whole tree back. The
 * constructor copies the field's present value into working members, builds the lasting input and
 * then calls refresh(), which redraws the changing part from those members. Choices, date picks
 * and location lookups alter the members and refresh again; the tree it was opened with is left as
 * it is. Save and clear each change a copy of that tree and share one write step, which closes the
 * sheet on success and reopens the buttons on failure. Two flags keep saves and lookups from
 * overlapping.
 */
#include "plugins/orchard/plant_library/presentation/tree_basic_info_editor_sheet.h"
#include "app/components/account_overlays.h"

#include "app/components/app_dialog_shell.h"
#include "app/components/app_dialogs.h"
#include "app/components/app_text_field.h"
#include "app/components/app_toast.h"
#include "app/state/auth/auth_providers.h"
#include "platform/account_stores.h"
#include "platform/app_preferences.h"
#include "platform/geolocation.h"
#include "platform/preference_store.h"
#include "plugins/orchard/pest_control/presentation/pest_sheet.h"
#include "plugins/orchard/plant_library/application/plant_library_providers.h"
#include "plugins/orchard/plant_library/presentation/map_picker_page.h"
#include "plugins/orchard/plant_library/presentation/map_web_service.h"
#include "plugins/orchard/plant_library/presentation/plant_detail_texts.h"
#include "plugins/orchard/plant_library/presentation/sheet_kit.h"
#include "utils/async/timeout.h"
#include "utils/failures.h"
#include "utils/state/state_container.h"
#include "utils/shown_failure.h"
#include "utils/i18n/i18n.h"

#include <QtWidgets/QCalendarWidget>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include <cmath>

namespace tallisk {

namespace {
const TypedTextKind treeBasicInfoText("tree-basic-info");
} // namespace

using sheet_kit::Tappable;
using sheet_kit::text;

namespace {

// Limit in milliseconds for one position fix; running past it ends in the catch block of
// getCurrentLocation().
constexpr int kFixTimeoutMs = 15000;

// Blank input becomes "no value", so saving an emptied text field removes the entry and does not
// store an empty string.
std::optional<QString> trimmedText(const QString& s)
{
    const QString t = s.trimmed();
    return t.isEmpty() ? std::nullopt : std::optional<QString>(t);
}

bool present(const std::optional<QString>& s) { return s && !s->isEmpty(); }

// Four decimals each, latitude first: 22.54321 and 114.05 give "22.5432, 114.0500".
QString coordsText(double lat, double lon) { return QString::number(lat, 'f', 4) + QStringLiteral(", ") + QString::number(lon, 'f', 4); }

QWidget* choiceChip(QWidget* parent, const QString& label, bool selected, std::function<void()> onTap, const QString& name)
{
    auto* chip = new Tappable(parent);
    chip->setObjectName(name);
    chip->setCursor(Qt::PointingHandCursor);
    chip->setProperty("selected", selected);
    chip->setStyleSheet(selected ? QStringLiteral("background: #DCFCE7; border: 1px solid #16A34A; border-radius: 14px;")
                                 : QStringLiteral("background: white; border: 1px solid #CBD5E1; border-radius: 14px;"));
    auto* l = new QHBoxLayout(chip);
    l->setContentsMargins(12, 5, 12, 5);
    QLabel* t = text(label, 13, selected ? QStringLiteral("#166534") : QStringLiteral("#334155"), chip, selected);
    // The chip's style sheet has no selector and so reaches its child label too. Without this
    // reset the label would draw a second border and background inside the chip.
    t->setStyleSheet(t->styleSheet() + QStringLiteral(" border: none; background: transparent;"));
    l->addWidget(t);
    chip->onTap = std::move(onTap);
    return chip;
}

// The date picker: a calendar between 1 January 2000 and tomorrow.
Task<std::optional<QDate>> pickDate(QWidget* context, QDate initial)
{
    auto* calendar = new QCalendarWidget;
    calendar->setObjectName(QStringLiteral("datePickerCalendar"));
    calendar->setMinimumDate(QDate(2000, 1, 1));
    calendar->setMaximumDate(QDateTime::currentDateTime().addSecs(24 * 3600).date());
    calendar->setSelectedDate(initial);
    auto* cancel = sheet_kit::textButton(I(QStringLiteral("Cancel")), nullptr);
    auto* ok = sheet_kit::filledButton(I(QStringLiteral("OK")), nullptr);
    auto* shell = new AppDialogShell({.body = calendar, .actions = {cancel, ok}});
    auto* route = new AppDialogRoute(context->window(), shell);
    route->setObjectName(QStringLiteral("datePicker"));
    // Closing without a value is how a cancel is reported; it arrives below as an invalid variant.
    QObject::connect(cancel, &QPushButton::clicked, route, [route] { route->close(); });
    QObject::connect(ok, &QPushButton::clicked, route, [route, calendar] { route->close(calendar->selectedDate()); });
    // A day activated in the calendar, by a double click or Enter, is accepted at once without the
    // OK button.
    QObject::connect(calendar, &QCalendarWidget::activated, route, [route](QDate d) { route->close(d); });
    const QVariant v = co_await appDialogResult(route);
    // No date is returned for a cancelled dialog, which callers must keep apart from a picked one
    // so that the old date stays.
    if (!v.isValid())
        co_return std::nullopt;
    co_return v.toDate();
}

} // namespace

QString treeBasicFieldTitle(TreeBasicField field)
{
    // Indexed by the number of the field, so the titles must stay in the order of TreeBasicField.
    // They are marked here and translated at each call, which lets them follow the language.
    static const char* const titles[] = {I18N_NOOP("Cultivar"),         I18N_NOOP("Planting date"),  I18N_NOOP("Purchase date"),
                                         I18N_NOOP("Seedling age at purchase"), I18N_NOOP("Grafting"), I18N_NOOP("Planting method"),
                                         I18N_NOOP("Growth stage (by hand)"), I18N_NOOP("Description"), I18N_NOOP("Location")};
    return I(QString::fromUtf8(titles[int(field)]));
}

TreeBasicInfoEditorSheet::TreeBasicInfoEditorSheet(StateContainer& container, TreeBasicField field, TreeEntity tree, std::function<void()> close,
                                                   QWidget* parent)
    : QWidget(parent), container_(container), field_kind_(field), tree_(std::move(tree)), close_(std::move(close))
{
    setObjectName(QStringLiteral("TreeBasicInfoEditorSheet"));
    // Loads the working copy for the fields that are not plain text. The text fields take their
    // start value from the tree in buildEditor() instead.
    switch (field_kind_) {
    case TreeBasicField::plantDate:
        // An invalid planting date counts as not chosen, so the box asks for a date and onSave()
        // refuses to save until there is one.
        pickedDate_ = tree_.plantDate.isValid() ? std::optional<QDateTime>(tree_.plantDate) : std::nullopt;
        break;
    case TreeBasicField::purchaseDate:
        pickedDate_ = tree_.purchaseDate;
        break;
    case TreeBasicField::nurseryAgeYears:
        nurseryAge_ = tree_.nurseryAgeYears;
        break;
    case TreeBasicField::plantingMode:
        mode_ = tree_.plantingMode;
        break;
    case TreeBasicField::growthStageOverride:
        stage_ = tree_.growthStageOverride;
        break;
    case TreeBasicField::location:
        lat_ = tree_.locationLat;
        lon_ = tree_.locationLon;
        break;
    default:
        break;
    }
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(14);
    auto* head = new QHBoxLayout;
    head->addWidget(text(I(QStringLiteral("Edit {field}"), {{QStringLiteral("field"), treeBasicFieldTitle(field_kind_)}}), 17, QStringLiteral("#0F172A"), this, true), 1);
    QPushButton* x = sheet_kit::textButton(QStringLiteral("✕"), this);
    x->setObjectName(QStringLiteral("basicInfoClose"));
    connect(x, &QPushButton::clicked, this, [this] { close_(); });
    head->addWidget(x);
    column->addLayout(head);
    // Has to come before refresh(), which adds its part to the column made here and, for a
    // location, uses the text field and both buttons.
    editorArea_ = buildEditor();
    column->addWidget(editorArea_);
    auto* actions = new QHBoxLayout;
    // Without a stored value there is nothing to clear; clear_ then stays null, and refresh()
    // tests for that.
    if (canClear()) {
        clear_ = sheet_kit::textButton(I(QStringLiteral("Clear")), this, QStringLiteral("#EF4444"));
        clear_->setObjectName(QStringLiteral("basicInfoClear"));
        connect(clear_, &QPushButton::clicked, this, [this] { tasks_.spawn([this] { return onClear(); }, "basic info clear"); });
        actions->addWidget(clear_);
    }
    actions->addStretch();
    cancel_ = sheet_kit::textButton(I(QStringLiteral("Cancel")), this);
    connect(cancel_, &QPushButton::clicked, this, [this] { close_(); });
    save_ = sheet_kit::filledButton(I(QStringLiteral("Save")), this);
    save_->setObjectName(QStringLiteral("basicInfoSave"));
    connect(save_, &QPushButton::clicked, this, [this] { tasks_.spawn([this] { return onSave(); }, "basic info save"); });
    actions->addWidget(cancel_);
    actions->addWidget(save_);
    column->addLayout(actions);
    refresh();
    // Comes last because it calls refresh() again once a remembered place has been found.
    if (field_kind_ == TreeBasicField::location)
        loadLastLocation();
}

Task<void> TreeBasicInfoEditorSheet::show(QWidget* context, StateContainer& container, TreeBasicField field, TreeEntity tree)
{
    // Names the typed text by tree and field, for example "t1/0", so that drafts of different
    // fields stay apart. It is put together before the tree is moved into the editor.
    const QString edited = tree.id + u'/' + QString::number(int(field));
    auto* sheet = new PestSheet(context, std::nullopt);
    auto* editor = new TreeBasicInfoEditorSheet(container, field, std::move(tree), [sheet] { sheet->finish(); }, sheet->card());
    sheet_kit::fitSheetToContent(sheet, editor);
    keepTypedText(sheet, treeBasicInfoText, edited);
    (void)co_await sheet->closed();
}

// Makes the part that lasts as long as the sheet. The text field lives here and not in the part
// refresh() replaces, so typing survives a redraw.
QWidget* TreeBasicInfoEditorSheet::buildEditor()
{
    auto* area = new QWidget(this);
    editorColumn_ = new QVBoxLayout(area);
    editorColumn_->setContentsMargins(0, 0, 0, 0);
    editorColumn_->setSpacing(8);
    AppTextFieldOptions o;
    switch (field_kind_) {
    case TreeBasicField::cultivarName:
        o.hint = I(QStringLiteral("e.g. Fuji / Benihoppe / Shine Muscat (do not repeat the species here)"));
        o.initialValue = tree_.cultivarName.value_or(QString());
        break;
    case TreeBasicField::graftingInfo:
        o.hint = I(QStringLiteral("Seedling / grafted line / unknown"));
        o.maxLines = 2;
        o.initialValue = tree_.graftingInfo.value_or(QString());
        break;
    case TreeBasicField::description:
        o.hint = I(QStringLiteral("Note this plant's condition / history / things to watch, for example:\n· the weakest of three seedlings, with narrow leaves\n· sunburns easily; moved to the east balcony in summer, away from the afternoon sun\n· had spider mites in 2024; watch the new leaves"));
        o.maxLines = std::nullopt;
        o.minLines = 6;
        o.initialValue = tree_.description.value_or(QString());
        break;
    case TreeBasicField::nurseryAgeYears:
        // No start value is set for the age, since the first refresh() writes it from nurseryAge_.
        o.label = I(QStringLiteral("years"));
        o.hint = I(QStringLiteral("e.g. 1 / 1.5 / 2"));
        break;
    case TreeBasicField::location:
        o.hint = I(QStringLiteral("e.g. Nanshan, Shenzhen / fourth-floor balcony"));
        o.initialValue = tree_.locationName.value_or(QString());
        break;
    default:
        break;
    }
    // For the date, planting mode and stage fields field_ stays null; onSave() relies on that to
    // tell whether there is typed text.
    const bool textual = field_kind_ == TreeBasicField::cultivarName || field_kind_ == TreeBasicField::graftingInfo ||
                         field_kind_ == TreeBasicField::description || field_kind_ == TreeBasicField::nurseryAgeYears ||
                         field_kind_ == TreeBasicField::location;
    if (textual) {
        field_ = new AppTextField(o, area);
        field_->setObjectName(QStringLiteral("basicInfoText"));
        if (field_kind_ == TreeBasicField::description)
            field_->setMinimumHeight(140);
        connect(field_, &AppTextField::changed, this, [this](const QString& t) {
            // Text set by the code itself is not an edit. Without this test, filling in a found
            // place name would clear the coordinates that came with it.
            if (settingText_)
                return;
            if (field_kind_ == TreeBasicField::nurseryAgeYears) {
                bool ok = false;
                const double v = t.trimmed().toDouble(&ok);
                nurseryAge_ = ok && std::isfinite(v) ? std::optional<double>(v) : std::nullopt;
                return; // an edit does not rebuild
            }
            if (field_kind_ == TreeBasicField::location) {
                // A typed name no longer matches the coordinates found for the old one.
                if (lat_ || lon_) {
                    lat_.reset();
                    lon_.reset();
                }
                // The caption of the locate button and the offer of the last place both depend on
                // the typed text, so they are worked out again on each edit.
                refresh();
            }
        });
    }
    if (field_kind_ == TreeBasicField::location) {
        auto* row = new QHBoxLayout;
        row->setSpacing(8);
        row->addWidget(field_, 1);
        map_ = sheet_kit::outlinedButton(I(QStringLiteral("🗺 Map")), area);
        map_->setObjectName(QStringLiteral("locationMap"));
        map_->setFixedHeight(48);
        locate_ = sheet_kit::filledButton(I(QStringLiteral("Locate")), area);
        locate_->setObjectName(QStringLiteral("locationLocate"));
        locate_->setFixedHeight(48);
        connect(map_, &QPushButton::clicked, this, [this] { tasks_.spawn([this] { return openMapPicker(); }, "map picker"); });
        connect(locate_, &QPushButton::clicked, this, [this] { tasks_.spawn([this] { return resolveLocation(); }, "resolve location"); });
        row->addWidget(map_);
        row->addWidget(locate_);
        editorColumn_->addLayout(row);
    } else if (field_) {
        editorColumn_->addWidget(field_);
    }
    return area;
}

// Fills the field while the change handler is switched off. Use it for text the code supplies; a
// plain setText() on a location would drop its coordinates. It needs field_, so it is for the
// textual fields.
void TreeBasicInfoEditorSheet::setTextQuietly(const QString& t)
{
    settingText_ = true;
    field_->setText(t);
    settingText_ = false;
}

// Replaces the changing part as a whole and then sets the state of the buttons from saving_. Call
// it after any change to the working members, as nothing here observes them.
void TreeBasicInfoEditorSheet::refresh()
{
    if (dynamic_) {
        // The call often comes from a tap on a chip inside this very widget, so it is hidden now
        // and deleted after that event has been handled.
        dynamic_->hide();
        dynamic_->deleteLater();
    }
    dynamic_ = new QWidget(editorArea_);
    dynamic_->setObjectName(QStringLiteral("basicInfoEditor"));
    auto* col = new QVBoxLayout(dynamic_);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(8);
    switch (field_kind_) {
    case TreeBasicField::plantDate:
    case TreeBasicField::purchaseDate: {
        auto* box = new Tappable(dynamic_);
        box->setObjectName(QStringLiteral("dateBox"));
        box->setCursor(Qt::PointingHandCursor);
        box->setStyleSheet(QStringLiteral("#dateBox { border: 1px solid #CBD5E1; border-radius: 10px; background: white; }"));
        auto* l = new QHBoxLayout(box);
        l->setContentsMargins(12, 10, 12, 10);
        l->addWidget(text(QStringLiteral("📅"), 14, QStringLiteral("#334155"), box));
        // Shows the picked date in local time, or a greyed prompt while there is none.
        QLabel* value = pickedDate_ ? text(plant_texts::localDate(*pickedDate_), 14, QStringLiteral("#0F172A"), box)
                                    : text(I(QStringLiteral("Choose a date")), 14, QStringLiteral("#94A3B8"), box);
        value->setObjectName(QStringLiteral("dateText"));
        l->addWidget(value, 1);
        box->onTap = [this] {
            QPointer<TreeBasicInfoEditorSheet> self(this);
            tasks_.spawn([self]() -> Task<void> {
                // Dates are kept in UTC, so the calendar day has to be taken after the change to
                // local time.
                const QDate initial = (self->pickedDate_ ? *self->pickedDate_ : QDateTime::currentDateTime()).toLocalTime().date();
                const std::optional<QDate> d = co_await pickDate(self, initial);
                // The sheet may have been closed while the picker was open. A picked day is stored
                // as its local midnight in UTC: at UTC+8, 5 March becomes 4 March 16:00 UTC and
                // reads as 5 March again when shown.
                if (d && self)
                    self->setPickedDate(QDateTime(*d, QTime(0, 0)).toUTC());
            }, "date picker");
        };
        col->addWidget(box);
        break;
    }
    case TreeBasicField::nurseryAgeYears:
        // Writes the parsed number back, so text that was not a number turns empty here, for
        // instance when a save begins.
        setTextQuietly(nurseryAge_ ? plant_texts::compactNumber(*nurseryAge_) : QString());
        break;
    case TreeBasicField::plantingMode: {
        auto* row = new QHBoxLayout;
        row->setSpacing(8);
        row->addWidget(choiceChip(dynamic_, I(QStringLiteral("🪴 In a pot")), mode_ == PlantingMode::pot, [this] { chooseMode(PlantingMode::pot); }, QStringLiteral("modeChip0")));
        row->addWidget(choiceChip(dynamic_, I(QStringLiteral("🌍 In the ground")), mode_ == PlantingMode::ground, [this] { chooseMode(PlantingMode::ground); }, QStringLiteral("modeChip1")));
        row->addStretch();
        col->addLayout(row);
        break;
    }
    case TreeBasicField::growthStageOverride: {
        auto* grid = new QVBoxLayout;
        grid->setSpacing(6);
        auto* row = new QHBoxLayout;
        row->setSpacing(8);
        // An empty stage_ stands for the automatic choice, so this chip is marked exactly when no
        // stage is set by hand.
        row->addWidget(choiceChip(dynamic_, I(QStringLiteral("Automatic (by seedling age)")), !stage_, [this] { chooseStage(std::nullopt); }, QStringLiteral("stageChipAuto")));
        row->addStretch();
        grid->addLayout(row);
        auto* stages = new QHBoxLayout;
        stages->setSpacing(8);
        for (GrowthStage s : {GrowthStage::nursery, GrowthStage::juvenile, GrowthStage::firstFruit, GrowthStage::peak, GrowthStage::decline})
            stages->addWidget(choiceChip(dynamic_, plant_texts::stageEmoji(s) + QLatin1Char(' ') + plant_texts::stageName(s), stage_ == s,
                                         [this, s] { chooseStage(s); }, QStringLiteral("stageChip%1").arg(int(s))));
        stages->addStretch();
        grid->addLayout(stages);
        col->addLayout(grid);
        break;
    }
    case TreeBasicField::location: {
        const QString typed = field_->text().trimmed();
        // Both coordinates are needed for the line; a name on its own shows nothing here.
        if (lat_ && lon_) {
            QLabel* coords = text(QString::number(*lat_, 'f', 4) + QStringLiteral("°N, ") + QString::number(*lon_, 'f', 4) + QStringLiteral("°E"), 12,
                                  QStringLiteral("#64748B"), dynamic_);
            coords->setObjectName(QStringLiteral("coordsLine"));
            col->addWidget(coords);
        }
        // The last place is offered until the field holds the same name, and so the chip goes away
        // once it has been used.
        if (!lastName_.isEmpty() && lastName_ != typed) {
            auto* chip = new Tappable(dynamic_);
            chip->setObjectName(QStringLiteral("lastLocationChip"));
            chip->setCursor(Qt::PointingHandCursor);
            chip->setStyleSheet(QStringLiteral("#lastLocationChip { background: #F1F5F9; border-radius: 12px; }"));
            auto* l = new QHBoxLayout(chip);
            l->setContentsMargins(10, 4, 10, 4);
            l->addWidget(text(I(QStringLiteral("🕘 Last: {place}"), {{QStringLiteral("place"), lastName_}}), 12, QStringLiteral("#334155"), chip));
            chip->onTap = [this] { useLastLocation(); };
            auto* row = new QHBoxLayout;
            row->addWidget(chip);
            row->addStretch();
            col->addLayout(row);
        }
        // The caption follows the choice made in resolveLocation(): typed text without coordinates
        // is looked up by name, and otherwise the device's position is used.
        if (locating_) {
            locate_->setText(I(QStringLiteral("Locating")));
        } else if (!lat_ && !typed.isEmpty()) {
            locate_->setText(I(QStringLiteral("🔎 Look up")));
        } else {
            locate_->setText(I(QStringLiteral("◎ Locate")));
        }
        // Map and locate both write the coordinates and the name, so neither can be started while
        // a lookup runs.
        map_->setEnabled(!locating_);
        locate_->setEnabled(!locating_);
        break;
    }
    default:
        break;
    }
    editorColumn_->addWidget(dynamic_);
    if (clear_)
        clear_->setEnabled(!saving_);
    // Cancel is off during a save too, which keeps the user from closing the sheet with that
    // button before the result is known.
    if (cancel_)
        cancel_->setEnabled(!saving_);
    if (save_) {
        save_->setEnabled(!saving_);
        save_->setText(saving_ ? I(QStringLiteral("Saving…"), {}, QStringLiteral("in progress")) : I(QStringLiteral("Save")));
    }
}

// Judges the tree as it was when the sheet opened, not what has been typed since. The planting
// date and the planting mode cannot be cleared.
bool TreeBasicInfoEditorSheet::canClear() const
{
    switch (field_kind_) {
    case TreeBasicField::cultivarName:
        return present(tree_.cultivarName);
    case TreeBasicField::purchaseDate:
        return tree_.purchaseDate.has_value();
    case TreeBasicField::nurseryAgeYears:
        return tree_.nurseryAgeYears.has_value();
    case TreeBasicField::graftingInfo:
        return present(tree_.graftingInfo);
    case TreeBasicField::growthStageOverride:
        return tree_.growthStageOverride.has_value();
    case TreeBasicField::description:
        return present(tree_.description);
    // The name decides; coordinates stored without a name do not bring up the clear button.
    case TreeBasicField::location:
        return present(tree_.locationName);
    case TreeBasicField::plantDate:
    case TreeBasicField::plantingMode:
        return false;
    }
    return false;
}

void TreeBasicInfoEditorSheet::setPickedDate(std::optional<QDateTime> date)
{
    pickedDate_ = std::move(date);
    refresh();
}

void TreeBasicInfoEditorSheet::chooseMode(PlantingMode mode)
{
    mode_ = mode;
    refresh();
}

void TreeBasicInfoEditorSheet::chooseStage(std::optional<GrowthStage> stage)
{
    // No stage means a return to the automatic one, and it is saved as an empty override.
    stage_ = stage;
    refresh();
}

void TreeBasicInfoEditorSheet::useLastLocation()
{
    // The name goes in quietly and the coordinates follow. A place remembered without coordinates
    // leaves them empty, and the button then offers to look the name up.
    setTextQuietly(lastName_);
    lat_ = lastLat_;
    lon_ = lastLon_;
    refresh();
}

// Gives the preference key of the current user, or nothing when no user is signed in or the read
// throws. Callers then skip the remembered place altogether, so it is not shared between accounts.
// For user "u1" and suffix "lat" the older key is "tree.lastLocation.u1.lat".
std::optional<QString> TreeBasicInfoEditorSheet::prefsKey(const QString& suffix) const
{
    std::optional<QString> user;
    try {
        user = container_.read(currentUserIdProvider).value();
    } catch (...) {
    }
    if (!user)
        return std::nullopt;
    // Earlier versions spliced the id into the key themselves.
    return takeOverAccountPreference(appPreferences(), *user, QStringLiteral("tree.lastLocation.") + suffix,
                                     QStringLiteral("tree.lastLocation.") + *user + QLatin1Char('.') + suffix);
}

void TreeBasicInfoEditorSheet::loadLastLocation()
{
    const auto name = prefsKey(QStringLiteral("name"));
    const auto lat = prefsKey(QStringLiteral("lat"));
    const auto lon = prefsKey(QStringLiteral("lon"));
    if (!name || !lat || !lon)
        return;
    const std::optional<QString> stored = appPreferences().getString(*name);
    // A remembered place counts by its name; without one the stored coordinates are not looked at.
    if (!stored || stored->isEmpty())
        return;
    lastName_ = *stored;
    lastLat_ = appPreferences().getDouble(*lat);
    lastLon_ = appPreferences().getDouble(*lon);
    refresh();
}

// Remembers the place for the next tree edited by the same user. The three entries belong
// together, so nothing is written unless all three keys can be had.
void TreeBasicInfoEditorSheet::saveLastLocation(const QString& name, std::optional<double> lat, std::optional<double> lon)
{
    const auto nameKey = prefsKey(QStringLiteral("name"));
    const auto latKey = prefsKey(QStringLiteral("lat"));
    const auto lonKey = prefsKey(QStringLiteral("lon"));
    if (!nameKey || !latKey || !lonKey)
        return;
    PreferenceStore& prefs = appPreferences();
    prefs.setString(*nameKey, name);
    if (lat && lon) {
        prefs.setDouble(*latKey, *lat);
        prefs.setDouble(*lonKey, *lon);
    } else {
        // Old coordinates must go, or the new name would later be offered with the position of the
        // previous place.
        prefs.remove(*latKey);
        prefs.remove(*lonKey);
    }
}

Task<void> TreeBasicInfoEditorSheet::onSave()
{
    // A second click can arrive before the buttons are disabled, and it must not start another
    // write.
    if (saving_)
        co_return;
    // This is the one field that may not be left empty; a purchase date can be, and is then saved
    // as missing.
    if (field_kind_ == TreeBasicField::plantDate && !pickedDate_) {
        AppToast::warning(this, I(QStringLiteral("The planting date cannot be empty")));
        co_return;
    }
    // Changes are made to a copy, so a failed write leaves tree_ as it was for the next try.
    TreeEntity next = tree_;
    const std::optional<QString> typed = field_ ? trimmedText(field_->text()) : std::nullopt;
    switch (field_kind_) {
    case TreeBasicField::cultivarName:
        next.cultivarName = typed;
        break;
    case TreeBasicField::plantDate:
        next.plantDate = *pickedDate_;
        break;
    case TreeBasicField::purchaseDate:
        next.purchaseDate = pickedDate_;
        break;
    case TreeBasicField::nurseryAgeYears:
        // Takes the number parsed during typing and not the text, so an entry that did not parse
        // is saved as no age.
        next.nurseryAgeYears = nurseryAge_;
        break;
    case TreeBasicField::graftingInfo:
        next.graftingInfo = typed;
        break;
    case TreeBasicField::plantingMode:
        // Without a choice the mode already on the tree stays.
        if (mode_)
            next.plantingMode = *mode_;
        break;
    case TreeBasicField::growthStageOverride:
        next.growthStageOverride = stage_;
        break;
    case TreeBasicField::description:
        next.description = typed;
        break;
    case TreeBasicField::location:
        next.locationName = typed;
        // The coordinates are saved together with the name, and are empty when the name was typed
        // and not looked up since.
        next.locationLat = lat_;
        next.locationLon = lon_;
        break;
    }
    saving_ = true;
    refresh();
    // The place is remembered before the tree is written. If that fails, the save ends here with
    // the sheet open and the repository untouched. A blank name is not remembered.
    if (field_kind_ == TreeBasicField::location && typed) {
        try {
            saveLastLocation(*typed, lat_, lon_);
        } catch (...) {
            saving_ = false;
            refresh();
            AppToast::error(this, I(QStringLiteral("Save failed: {error}"), {{QStringLiteral("error"), shownFailureText(std::current_exception())}}));
            co_return;
        }
    }
    co_await write(std::move(next), QStringLiteral("Save failed: {error}"));
}

// Empties the stored value at once and closes the sheet through write(); no further press on save
// is needed. It starts from tree_, so anything typed but not saved is left out.
Task<void> TreeBasicInfoEditorSheet::onClear()
{
    if (saving_)
        co_return;
    TreeEntity next = tree_;
    switch (field_kind_) {
    case TreeBasicField::cultivarName:
        next.cultivarName.reset();
        break;
    case TreeBasicField::purchaseDate:
        next.purchaseDate.reset();
        break;
    case TreeBasicField::nurseryAgeYears:
        next.nurseryAgeYears.reset();
        break;
    case TreeBasicField::graftingInfo:
        next.graftingInfo.reset();
        break;
    case TreeBasicField::growthStageOverride:
        next.growthStageOverride.reset();
        break;
    case TreeBasicField::description:
        next.description.reset();
        break;
    // Name and coordinates go together, as a position without its name would otherwise remain on
    // the tree.
    case TreeBasicField::location:
        next.locationName.reset();
        next.locationLat.reset();
        next.locationLon.reset();
        break;
    // canClear() gives these two fields no clear button; leaving here keeps the rule for any other
    // call.
    case TreeBasicField::plantDate:
    case TreeBasicField::plantingMode:
        co_return;
    }
    saving_ = true;
    refresh();
    co_await write(std::move(next), QStringLiteral("Clear failed: {error}"));
}

// The common end of save and clear. failurePrefix is a reference that is used after an await, so a
// caller has to keep the string alive until this task ends; both do so by awaiting it in the
// expression that makes the string.
Task<void> TreeBasicInfoEditorSheet::write(TreeEntity next, const QString& failurePrefix)
{
    try {
        next.updatedAt = QDateTime::currentDateTimeUtc();
        std::shared_ptr<TreeRepository> repo = container_.read(treeRepositoryProvider);
        (void)co_await repo->updateTree(next);
        // The single tree and the list are separate providers, and both must be invalidated for
        // either to be read again with the new value.
        container_.invalidate(treeByIdProvider(tree_.id));
        container_.invalidate(allTreesStreamProvider);
    } catch (...) {
        // Turns the buttons back on so that the user can try again with the entry still in place.
        // After a success the flag stays set until the sheet is gone.
        saving_ = false;
        refresh();
        AppToast::error(this, I(failurePrefix, {{QStringLiteral("error"), shownFailureText(std::current_exception())}}));
        co_return;
    }
    close_();
}

Task<void> TreeBasicInfoEditorSheet::resolveLocation()
{
    // With "Shenzhen" typed and no coordinates the name is looked up; with an empty field, or when
    // coordinates are already known, the device is asked for its position.
    if (!lat_ && !field_->text().trimmed().isEmpty())
        co_await geocodeFromText();
    else
        co_await getCurrentLocation();
}

// Goes from the location service to the permission, the fix and the place name. Each step that
// fails warns the user, and all these paths meet at the end, where the buttons are released.
Task<void> TreeBasicInfoEditorSheet::getCurrentLocation()
{
    if (locating_)
        co_return;
    locating_ = true;
    refresh();
    try {
        Geolocation& geo = appGeolocation();
        if (!co_await geo.isServiceEnabled()) {
            AppToast::warning(this, I(QStringLiteral("Turn on the system's location service")));
        } else {
            LocationPermission permission = co_await geo.checkPermission();
            // A plain denial is answered with one request to the user. A permanent one is not
            // asked again and goes straight to the warning.
            if (permission == LocationPermission::denied)
                permission = co_await geo.requestPermission();
            if (permission == LocationPermission::denied || permission == LocationPermission::deniedForever) {
                AppToast::warning(this, I(QStringLiteral("Grant the location permission")));
            } else {
                auto fix = [] { return appGeolocation().currentPosition(); };
                const GeoPosition p = co_await withTimeoutOrThrow(fix, kFixTimeoutMs);
                lat_ = p.latitude;
                lon_ = p.longitude;
                // Shows the coordinates at once, before the name lookup, which may take longer or
                // bring no name.
                refresh();
                MapWebService service(co_await loadMapServiceConfig());
                const std::optional<QString> name = co_await service.reverseGeocode(p.latitude, p.longitude);
                // A name that was found replaces whatever is in the field. Without one, the
                // coordinates are filled in as text just when the field is empty, so a name typed
                // by the user is kept.
                if (name) {
                    setTextQuietly(*name);
                } else if (field_->text().trimmed().isEmpty()) {
                    setTextQuietly(coordsText(p.latitude, p.longitude));
                    AppToast::warning(this, I(QStringLiteral("The place name service is unavailable; the coordinates were filled in and can be edited")));
                }
            }
        }
    } catch (...) {
        AppToast::error(this, I(QStringLiteral("Locating failed; on macOS the app must restart after the first permission")));
    }
    // Placed after the catch block, so a timeout or another error also gives the buttons back.
    locating_ = false;
    refresh();
}

// Finds coordinates for the typed name and leaves the text as the user wrote it.
Task<void> TreeBasicInfoEditorSheet::geocodeFromText()
{
    const QString typed = field_->text().trimmed();
    if (typed.isEmpty() || locating_)
        co_return;
    locating_ = true;
    refresh();
    MapWebService service(co_await loadMapServiceConfig());
    const PlaceLookup found = co_await service.suggest(typed);
    // A result marked as found but without a point is not used; it falls to the last branch and is
    // reported as a service that is unavailable.
    if (found.outcome == PlaceLookupOutcome::found && found.point) {
        lat_ = found.point->latitude;
        lon_ = found.point->longitude;
    } else if (found.outcome == PlaceLookupOutcome::noPlace) {
        AppToast::warning(this, I(QStringLiteral("That place name cannot be found")));
    } else {
        AppToast::warning(this, I(QStringLiteral("The place name lookup service is unavailable")));
    }
    locating_ = false;
    refresh();
}

Task<void> TreeBasicInfoEditorSheet::openMapPicker()
{
    if (locating_)
        co_return;
    // The map opens at the known position when both coordinates are there; otherwise it gets no
    // start and just the typed name, if any.
    const std::optional<GeoPosition> start = lat_ && lon_ ? std::optional<GeoPosition>(GeoPosition{*lat_, *lon_}) : std::nullopt;
    const std::optional<QString> label = trimmedText(field_->text());
    const std::optional<GeoPosition> picked = co_await MapPickerPage::show(this, start, label);
    // Leaving the map without a choice keeps the former coordinates and text.
    if (!picked)
        co_return;
    lat_ = picked->latitude;
    lon_ = picked->longitude;
    // Set after the map has closed, to cover the name lookup. The refresh shows the picked
    // coordinates while that is still running.
    locating_ = true;
    refresh();
    MapWebService service(co_await loadMapServiceConfig());
    const std::optional<QString> name = co_await service.reverseGeocode(picked->latitude, picked->longitude);
    // The same rule as for the device's position: a found name wins, and the coordinates are
    // written as text just into an empty field. Both go in quietly so that the picked point stays.
    if (name)
        setTextQuietly(*name);
    else if (field_->text().trimmed().isEmpty())
        setTextQuietly(coordsText(picked->latitude, picked->longitude));
    locating_ = false;
    refresh();
}

} // namespace tallisk
