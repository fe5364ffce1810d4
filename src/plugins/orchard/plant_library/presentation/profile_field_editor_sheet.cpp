/*
 * Edits one field of a plant's resolved profile, or both sunlight bounds together, and saves it
 * for this tree, its cultivar or its species. The constructor builds the heading and the text
 * fields once; the steppers, star slider, scope tiles and buttons sit in a part that rebuild()
 * replaces after each change of state. save() checks the input, then writes either an override on
 * the tree or the user's own submission, which it can also share. After a successful write it
 * invalidates the providers that show the value, closes the sheet and leaves a toast on the
 * overlay. A failure keeps the sheet open with its input.
 */
#include "plugins/orchard/plant_library/presentation/profile_field_editor_sheet.h"
#include "plugins/orchard/plant_library/types/dictionary_name.h"
#include "app/components/account_overlays.h"

#include "app/components/app_text_field.h"
#include "app/components/app_toast.h"
#include "plugins/orchard/pest_control/presentation/pest_sheet.h"
#include "plugins/orchard/plant_library/application/plant_library_providers.h"
#include "plugins/orchard/plant_library/presentation/plant_detail_texts.h"
#include "plugins/orchard/plant_library/presentation/sheet_kit.h"
#include "plugins/orchard/plant_library/presentation/species_profile_card.h"
#include "utils/failures.h"
#include "utils/state/state_container.h"
#include "utils/shown_failure.h"
#include "utils/i18n/i18n.h"

#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QSlider>
#include <QtWidgets/QVBoxLayout>

#include <algorithm>

namespace tallisk {

namespace {
// The kind under which show() registers the sheet's typed text, together with a key for the field
// and tree.
const TypedTextKind profileFieldText("profile-field");
} // namespace

using sheet_kit::Tappable;
using sheet_kit::text;

namespace {

// Reads a field as a number. A missing entry, an entry without a value and a value of another JSON
// type all give nullopt, so get<double>() is never called on something that is not a number.
std::optional<double> resolvedNumber(const ResolvedSpeciesProfile& p, ProfileFieldKey k)
{
    auto it = p.fields.find(k);
    if (it == p.fields.end() || !it->second.value || !it->second.value->is_number())
        return std::nullopt;
    return it->second.value->get<double>();
}

// These two groups decide which controls editor() builds. Care tips and stage thresholds belong to
// neither, because their fields come from the constructor.
bool isSunKey(ProfileFieldKey k) { return k == ProfileFieldKey::sunlightHoursMin || k == ProfileFieldKey::sunlightHoursMax; }
bool isStarKey(ProfileFieldKey k) { return k == ProfileFieldKey::lightIntensityStars || k == ProfileFieldKey::wateringStars; }

} // namespace

// Picks the most specific record the profile names. A placeholder cultivar does not count, so a
// blueberry with an unspecified cultivar starts at the species, and a profile without either
// starts at the tree.
EditScope ProfileFieldEditorSheet::defaultScope(const ResolvedSpeciesProfile& profile)
{
    if (profile.cultivar && !profile.cultivar->isUnspecified)
        return EditScope::thisCultivar;
    if (profile.species)
        return EditScope::thisSpecies;
    return EditScope::thisTree;
}

// The profile and tree are moved into members, so the body must read profile_ and not the
// parameter of nearly the same name. The state fields have to be filled before the rebuild() at
// the end, which draws from them.
ProfileFieldEditorSheet::ProfileFieldEditorSheet(StateContainer& container, ProfileFieldKey key, ResolvedSpeciesProfile profile, TreeEntity tree,
                                                 std::function<void()> close, QWidget* parent)
    : QWidget(parent), container_(container), key_(key), profile_(std::move(profile)), tree_(std::move(tree)), close_(std::move(close))
{
    setObjectName(QStringLiteral("ProfileFieldEditorSheet"));
    scope_ = defaultScope(profile_);
    sunMin_ = resolvedNumber(profile_, ProfileFieldKey::sunlightHoursMin);
    sunMax_ = resolvedNumber(profile_, ProfileFieldKey::sunlightHoursMax);
    // Only a star field gets a starting value, with 3.0 standing in when the profile has no
    // number.
    if (isStarKey(key_))
        stars_ = resolvedNumber(profile_, key_).value_or(3.0);
    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(0, 0, 0, 0);
    column_->setSpacing(12);
    // Both arrays are indexed by the integer value of the key, so their order must match the order
    // of ProfileFieldKey. A new key needs an entry in each.
    static const char* const icons[] = {"☀️", "☀️", "⭐", "💧", "📝", "🌳"};
    static const char* const titles[] = {I18N_NOOP("Daily sunlight (least)"), I18N_NOOP("Daily sunlight (most)"), I18N_NOOP("Light intensity"),
                                         I18N_NOOP("Watering"),               I18N_NOOP("Key care points"),        I18N_NOOP("Growth stage thresholds")};
    auto* head = new QHBoxLayout;
    head->addWidget(text(QString::fromUtf8(icons[int(key_)]), 22, QStringLiteral("#0F172A"), this), 0, Qt::AlignTop);
    auto* titleColumn = new QVBoxLayout;
    titleColumn->addWidget(text(I(QString::fromUtf8(titles[int(key_)])), 16, QStringLiteral("#0F172A"), this, true));
    auto it = profile_.fields.find(key_);
    if (it != profile_.fields.end()) {
        auto* badgeRow = new QHBoxLayout;
        // An entry without a value gets the "none" badge whatever source it carries; a field with
        // no entry gets no badge at all.
        badgeRow->addWidget(new SourceBadge(it->second.value ? it->second.source : ProfileSource::none, it->second.sampleCount, this));
        badgeRow->addStretch();
        titleColumn->addLayout(badgeRow);
    }
    head->addLayout(titleColumn, 1);
    QPushButton* x = sheet_kit::textButton(QStringLiteral("✕"), this);
    connect(x, &QPushButton::clicked, this, [this] { close_(); });
    head->addWidget(x, 0, Qt::AlignTop);
    column_->addLayout(head);
    if (key_ == ProfileFieldKey::careTips) {
        column_->addWidget(text(I(QStringLiteral("The key points in one sentence (20-60 characters)")), 12, QStringLiteral("#64748B"), this));
        // Anything other than a stored string starts the field empty.
        auto tipsIt = profile_.fields.find(ProfileFieldKey::careTips);
        const QString tips = tipsIt != profile_.fields.end() && tipsIt->second.value && tipsIt->second.value->is_string()
                                 ? QString::fromStdString(tipsIt->second.value->get<std::string>())
                                 : QString();
        tips_ = new AppTextField({.hint = I(QStringLiteral("e.g. likes acid soil (pH 4.5-5.5), shade in summer")), .initialValue = tips, .maxLength = 100, .maxLines = 4}, this);
        tips_->setObjectName(QStringLiteral("tipsField"));
        column_->addWidget(tips_);
    }
    if (key_ == ProfileFieldKey::stageThresholds) {
        column_->addWidget(text(I(QStringLiteral("The 4 growth stage transitions (years, in order)")), 12, QStringLiteral("#64748B"), this));
        // Stays nullopt unless the profile holds an array, which lets startThresholds tell an
        // unknown field from a list it can complete.
        std::optional<QList<double>> known;
        auto tIt = profile_.fields.find(ProfileFieldKey::stageThresholds);
        if (tIt != profile_.fields.end() && tIt->second.value && tIt->second.value->is_array()) {
            QList<double> l;
            for (const Json& v : *tIt->second.value)
                if (v.is_number())
                    l << v.get<double>();
            known = l;
        }
        // Always read at indexes 0 to 3 below, so the result must have at least four entries
        // however short the known list is. Known values of 1 and 3, for example, start the fields
        // at 1, 3, 4 and 15.
        const QList<double> start = plant_texts::startThresholds(known);
        static const char* const labels[] = {I18N_NOOP("→Young tree"), I18N_NOOP("→Early fruiting"), I18N_NOOP("→Full fruiting"), I18N_NOOP("→Declining")};
        for (int i = 0; i < 4; ++i) {
            auto* row = new QHBoxLayout;
            QLabel* l = text(I(QString::fromUtf8(labels[i])), 13, QStringLiteral("#334155"), this);
            l->setFixedWidth(72);
            row->addWidget(l);
            auto* f = new AppTextField({.initialValue = plant_texts::decimalWithPoint(start[i])}, this);
            f->setObjectName(QStringLiteral("thresholdField%1").arg(i));
            row->addWidget(f, 1);
            row->addWidget(text(I(QStringLiteral("years")), 13, QStringLiteral("#64748B"), this));
            column_->addLayout(row);
            // Fields are appended from the earliest transition to the latest, and save() reads
            // them back in this order when it checks that the values rise.
            thresholds_ << f;
        }
    }
    // Runs after the fixed widgets are in the column, so the replaceable part ends up below them.
    rebuild();
    // Plant and pest names are the dictionary's, not catalog texts: built again in the new language.
    watchI18n(this, [this] { rebuild(); });
}

// Opens the editor in a sheet over context and finishes when that sheet has closed. No result is
// returned: whatever was saved reaches other screens through the providers that save()
// invalidates.
Task<void> ProfileFieldEditorSheet::show(QWidget* context, StateContainer& container, ProfileFieldKey key, ResolvedSpeciesProfile profile, TreeEntity tree)
{
    // Has to be worked out before tree is moved into the editor below. It joins field and tree, as
    // in "4/tree-p" for key value 4, so two fields of one tree, or one field of two trees, have
    // different keys.
    const QString edited = QString::number(int(key)) + u'/' + tree.id;
    auto* sheet = new PestSheet(context, std::nullopt);
    // The editor knows nothing of the sheet around it; its close callback finishes the sheet, both
    // for the ✕ button and after a save.
    auto* editor = new ProfileFieldEditorSheet(container, key, std::move(profile), std::move(tree), [sheet] { sheet->finish(); }, sheet->card());
    sheet_kit::fitSheetToContent(sheet, editor);
    keepTypedText(sheet, profileFieldText, edited);
    (void)co_await sheet->closed();
}

// Lists the scopes in display order, the tree first. It uses the same placeholder rule as
// defaultScope(), so the default is among the scopes offered.
QList<EditScope> ProfileFieldEditorSheet::offeredScopes() const
{
    QList<EditScope> out{EditScope::thisTree};
    if (profile_.cultivar && !profile_.cultivar->isUnspecified)
        out << EditScope::thisCultivar;
    if (profile_.species)
        out << EditScope::thisSpecies;
    return out;
}

// Does not check that the scope is one of those offered; the caller has to pass one that is. The
// rebuild is needed because the tiles, the button colour and whether sharing is enabled all depend
// on the scope.
void ProfileFieldEditorSheet::selectScope(EditScope scope)
{
    scope_ = scope;
    rebuild();
}

// Keeps the value between half a star and five stars, then redraws the slider and the number from
// it.
void ProfileFieldEditorSheet::setStars(double value)
{
    stars_ = std::clamp(value, 0.5, 5.0);
    rebuild();
}

// Moves one bound by the given number of hours and keeps it between 0 and 16. An unset bound
// counts as 0, so one plus step gives 0.5, and a minus step turns it from unset into 0.
void ProfileFieldEditorSheet::stepSun(bool upper, double by)
{
    std::optional<double>& v = upper ? sunMax_ : sunMin_;
    v = std::clamp(v.value_or(0.0) + by, 0.0, 16.0);
    rebuild();
}

// Builds the controls for sunlight and stars from the current state. For care tips and thresholds
// it returns an empty widget: their text fields live outside the rebuilt part, so a rebuild does
// not lose what was typed.
QWidget* ProfileFieldEditorSheet::editor(QWidget* parent)
{
    auto* w = new QWidget(parent);
    auto* col = new QVBoxLayout(w);
    col->setContentsMargins(0, 0, 0, 0);
    if (isSunKey(key_)) {
        col->addWidget(text(I(QStringLiteral("Suggested daily direct sunlight (hours)")), 12, QStringLiteral("#64748B"), w));
        auto* row = new QHBoxLayout;
        // Both bounds are shown and can be changed whichever of the two keys was opened, which is
        // why save() writes them as a pair.
        for (bool upper : {false, true}) {
            const std::optional<double> v = upper ? sunMax_ : sunMin_;
            row->addWidget(text(upper ? I(QStringLiteral("Most")) : I(QStringLiteral("Least")), 13, QStringLiteral("#334155"), w));
            QPushButton* minus = sheet_kit::outlinedButton(QStringLiteral("−"), w);
            minus->setObjectName(upper ? QStringLiteral("sunMaxMinus") : QStringLiteral("sunMinMinus"));
            QLabel* value = text(v ? QString::number(*v, 'f', 1) : QStringLiteral("—"), 15, QStringLiteral("#0F172A"), w, true);
            value->setObjectName(upper ? QStringLiteral("sunMaxValue") : QStringLiteral("sunMinValue"));
            QPushButton* plus = sheet_kit::outlinedButton(QStringLiteral("+"), w);
            plus->setObjectName(upper ? QStringLiteral("sunMaxPlus") : QStringLiteral("sunMinPlus"));
            connect(minus, &QPushButton::clicked, this, [this, upper] { stepSun(upper, -0.5); });
            connect(plus, &QPushButton::clicked, this, [this, upper] { stepSun(upper, 0.5); });
            row->addWidget(minus);
            row->addWidget(value);
            row->addWidget(plus);
            row->addSpacing(12);
        }
        row->addStretch();
        col->addLayout(row);
    } else if (isStarKey(key_)) {
        col->addWidget(text(I(QStringLiteral("1.0-5.0 (half stars allowed)")), 12, QStringLiteral("#64748B"), w));
        auto* slider = new QSlider(Qt::Horizontal, w);
        slider->setObjectName(QStringLiteral("starsSlider"));
        // The slider works in whole steps of half a star, so 3.5 stars is position 7 and position
        // 7 reads back as 3.5.
        slider->setRange(1, 10);
        // The position is set before the signals are connected. Otherwise valueChanged would call
        // setStars(), whose rebuild makes a new slider that sets its position in turn, and so on.
        slider->setValue(int(std::lround(stars_.value_or(3.0) * 2)));
        // A drag is taken over only on release, because setStars() replaces the slider and would
        // cut the drag short.
        connect(slider, &QSlider::sliderReleased, this, [this, slider] { setStars(slider->value() / 2.0); });
        // Covers changes made without dragging, such as the arrow keys; while the handle is held
        // down the release handler does the work.
        connect(slider, &QSlider::valueChanged, this, [this, slider](int v) {
            if (!slider->isSliderDown())
                setStars(v / 2.0);
        });
        col->addWidget(slider);
        QLabel* value = text(QString::number(stars_.value_or(3.0), 'f', 1) + QStringLiteral("★"), 22, QStringLiteral("#16A34A"), w, true);
        value->setObjectName(QStringLiteral("starsValue"));
        col->addWidget(value);
    }
    return w;
}

// Builds one tile per offered scope, with the current one marked. A tap goes through
// selectScope(), which rebuilds the tiles, so no tile has to update itself.
QWidget* ProfileFieldEditorSheet::scopeSelector(QWidget* parent)
{
    auto* w = new QWidget(parent);
    auto* col = new QVBoxLayout(w);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(6);
    col->addWidget(text(I(QStringLiteral("Applies to")), 13, QStringLiteral("#334155"), w, true));
    for (EditScope s : offeredScopes()) {
        QString title;
        QString subtitle;
        if (s == EditScope::thisTree) {
            title = I(QStringLiteral("Only this plant (a special case)"));
            subtitle = I(QStringLiteral("Not shared with the community; applies to this tree only"));
        } else if (s == EditScope::thisCultivar) {
            // offeredScopes() lists this scope only when profile_.cultivar is set, so the
            // dereference holds; the species branch relies on the same rule.
            title = I(QStringLiteral("This cultivar: {name}"), {{QStringLiteral("name"), dictionaryName(*profile_.cultivar)}});
            subtitle = I(QStringLiteral("Written to my cultivar profile; can be shared with everyone growing this cultivar"));
        } else {
            title = I(QStringLiteral("This species: {name}"), {{QStringLiteral("name"), dictionaryName(*profile_.species)}});
            subtitle = I(QStringLiteral("Written to my species profile (the fallback); a specific cultivar is better where possible"));
        }
        const bool selected = s == scope_;
        auto* tile = new Tappable(w);
        tile->setObjectName(QStringLiteral("scopeTile%1").arg(int(s)));
        tile->setProperty("selected", selected);
        tile->setCursor(Qt::PointingHandCursor);
        auto* row = new QHBoxLayout(tile);
        row->setContentsMargins(4, 4, 4, 4);
        row->addWidget(text(selected ? QStringLiteral("◉") : QStringLiteral("○"), 16, selected ? QStringLiteral("#16A34A") : QStringLiteral("#94A3B8"), tile), 0,
                       Qt::AlignTop);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(1);
        texts->addWidget(text(title, 13, QStringLiteral("#0F172A"), tile, selected));
        texts->addWidget(text(subtitle, 11, QStringLiteral("#64748B"), tile));
        row->addLayout(texts, 1);
        // Taps are ignored during a save, since the rebuild would move the "…" to the other button
        // while the write still runs for the scope chosen before.
        tile->onTap = [this, s] {
            if (!saving_)
                selectScope(s);
        };
        col->addWidget(tile);
    }
    return w;
}

// Replaces everything that depends on the scope, the stars, the sunlight hours or the saving flag.
// It can be called at any time after the constructor has made column_.
void ProfileFieldEditorSheet::rebuild()
{
    if (dynamic_) {
        // The old part is hidden at once so it does not show beside the new one, but deleted only
        // later: the call often comes from a button, slider or tile inside it that is still
        // handling its own event.
        dynamic_->hide();
        dynamic_->deleteLater();
    }
    dynamic_ = new QWidget(this);
    auto* col = new QVBoxLayout(dynamic_);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(12);
    col->addWidget(editor(dynamic_));
    col->addWidget(scopeSelector(dynamic_));
    auto* actions = new QHBoxLayout;
    // A change to a single tree stays private, so sharing is disabled for that scope.
    const bool tree = scope_ == EditScope::thisTree;
    QPushButton* save = sheet_kit::outlinedButton(saving_ && tree ? QStringLiteral("…") : I(QStringLiteral("Save")), dynamic_);
    save->setObjectName(QStringLiteral("profileSave"));
    save->setEnabled(!saving_);
    QPushButton* share = sheet_kit::filledButton(saving_ && !tree ? QStringLiteral("…") : I(QStringLiteral("Save and share")), dynamic_,
                                                 tree ? QStringLiteral("#94A3B8") : QStringLiteral("#16A34A"));
    share->setObjectName(QStringLiteral("profileSaveShare"));
    share->setEnabled(!saving_ && !tree);
    // The local button is also called save, so the method has to be named through this. The
    // coroutine is started in tasks_ because a click handler cannot wait for it.
    connect(save, &QPushButton::clicked, this, [this] { tasks_.spawn([this] { return this->save(false); }, "profile save"); });
    connect(share, &QPushButton::clicked, this, [this] { tasks_.spawn([this] { return this->save(true); }, "profile save and share"); });
    actions->addWidget(save, 1);
    actions->addWidget(share, 1);
    col->addLayout(actions);
    column_->addWidget(dynamic_);
}

// Checks the input, writes it for the chosen scope and closes the sheet. Input that is refused
// leaves the sheet as it was, with nothing written.
Task<void> ProfileFieldEditorSheet::save(bool share)
{
    // The buttons are disabled during a save, but a direct call or a second click already under
    // way could still get here.
    if (saving_)
        co_return;
    // The draft holds only the edited field or fields.
    SubmissionDraft draft;
    if (isSunKey(key_)) {
        draft.sunlightHoursMin = sunMin_;
        draft.sunlightHoursMax = sunMax_;
    } else if (key_ == ProfileFieldKey::lightIntensityStars) {
        draft.lightIntensityStars = stars_;
    } else if (key_ == ProfileFieldKey::wateringStars) {
        draft.wateringStars = stars_;
    } else if (key_ == ProfileFieldKey::careTips) {
        const QString t = tips_->text().trimmed();
        // Blank tips leave the draft's value unset. For the tree scope that unset value is copied
        // over and clears the tree's own tips.
        if (!t.isEmpty())
            draft.careTips = t;
    } else {
        QStringList texts;
        for (AppTextField* f : thresholds_)
            texts << f->text();
        QList<double> values;
        switch (plant_texts::readThresholds(texts, &values)) {
        case plant_texts::ThresholdInput::ok:
            draft.stageThresholds = values;
            break;
        // An empty reading is not an error: the draft stays without thresholds, which in the tree
        // scope removes the override.
        case plant_texts::ThresholdInput::empty:
            break;
        // One blank or mistyped field would otherwise wipe the other three values.
        case plant_texts::ThresholdInput::incomplete:
            AppToast::warning(this, I(QStringLiteral("Fill in all 4 stage thresholds with numbers")));
            co_return;
        case plant_texts::ThresholdInput::notRising:
            AppToast::warning(this, I(QStringLiteral("Each stage threshold must be larger than the one before")));
            co_return;
        }
    }
    // Set only after the input has passed, so the early returns above never leave the buttons
    // disabled. The rebuild shows the "…" and locks both buttons.
    saving_ = true;
    rebuild();
    // Taken while the sheet is still open, because the success toast is shown after close_(), when
    // the sheet may be gone. The QPointer turns null if the overlay itself goes away.
    QPointer<QWidget> overlay = AppToast::captureOverlay(this);
    try {
        if (scope_ == EditScope::thisTree) {
            // Starts from a copy of the whole tree and changes only the edited field, so the other
            // overrides are written back as they were when the sheet opened.
            TreeEntity next = tree_;
            CustomProfileOverrides& o = next.customProfileOverrides;
            if (isSunKey(key_)) {
                o.sunlightHoursMin = draft.sunlightHoursMin;
                o.sunlightHoursMax = draft.sunlightHoursMax;
            } else if (key_ == ProfileFieldKey::lightIntensityStars) {
                o.lightIntensityStars = draft.lightIntensityStars;
            } else if (key_ == ProfileFieldKey::wateringStars) {
                o.wateringStars = draft.wateringStars;
            } else if (key_ == ProfileFieldKey::careTips) {
                o.careTips = draft.careTips;
            } else {
                o.stageThresholds = draft.stageThresholds;
            }
            next.updatedAt = QDateTime::currentDateTimeUtc();
            // The local shared_ptr keeps the repository alive while the coroutine is suspended in
            // the update.
            std::shared_ptr<TreeRepository> repo = container_.read(treeRepositoryProvider);
            (void)co_await repo->updateTree(next);
            // Both the single tree and the list are invalidated, and only after the write, so a
            // new read finds the updated tree.
            container_.invalidate(treeByIdProvider(tree_.id));
            container_.invalidate(allTreesStreamProvider);
        } else {
            const bool cultivar = scope_ == EditScope::thisCultivar;
            // The id on the tree comes first. If it is missing or empty, the id of the record in
            // the resolved profile is used, so a tree without a cultivarId can still save to the
            // cultivar its profile names.
            std::optional<QString> id = cultivar ? tree_.cultivarId : tree_.speciesId;
            if (!id || id->isEmpty()) {
                if (cultivar && profile_.cultivar)
                    id = profile_.cultivar->id;
                if (!cultivar && profile_.species)
                    id = profile_.species->id;
            }
            // Thrown inside the try, so a missing id ends in the same error toast as a failed
            // write.
            if (!id || id->isEmpty())
                throw StateError(cultivar ? QStringLiteral("No cultivar selected for this tree") : QStringLiteral("No species selected for this tree"));
            std::shared_ptr<SpeciesProfileRepository> repo = container_.read(speciesProfileRepositoryProvider);
            const ProfileTarget target = cultivar ? ProfileTarget::cultivar : ProfileTarget::species;
            // The submission is stored before it is shared, because sharing needs the id that the
            // store returns.
            const UserProfileSubmission stored = co_await repo->upsertSubmission(target, *id, draft);
            if (share)
                co_await repo->shareSubmission(target, stored.id);
            container_.invalidate(cultivar ? myCultivarSubmissionProvider(*id) : mySpeciesSubmissionProvider(*id));
        }
    } catch (...) {
        // The flag is cleared before the rebuild, which reads it to enable the buttons again. The
        // chosen scope and the values are kept, so the user can try again.
        saving_ = false;
        rebuild();
        AppToast::error(this, I(QStringLiteral("Save failed: {error}"), {{QStringLiteral("error"), shownFailureText(std::current_exception())}}));
        co_return;
    }
    // The resolved profile draws on the tree, cultivar and species records, so it is refreshed for
    // each scope. This comes before close_() because it uses members of the sheet.
    container_.invalidate(resolvedProfileFor(tree_));
    // Closing may lead to the sheet's destruction, so the lines after this use only the local
    // overlay and the share parameter.
    close_();
    if (overlay)
        AppToast::showOnOverlay(overlay, share ? I(QStringLiteral("Shared with the community; thanks for contributing")) : I(QStringLiteral("Saved")), {.type = AppToastType::success});
}

} // namespace tallisk
