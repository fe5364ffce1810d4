/*
 * Shows the growing profile that applies to one tree as rows with source badges, and offers to
 * share the user's own unshared submissions. The card watches the resolved profile and rebuilds
 * its whole column on a change, choosing between an error line, placeholder bars and the rows. The
 * share button rebuilds itself in the same way from the cultivar and species submissions. Sharing
 * sends those submissions and then invalidates the providers behind both widgets. A rebuild of the
 * card deletes the old share button, so work that continues after an await uses copies and guarded
 * pointers.
 */
#include "plugins/orchard/plant_library/presentation/species_profile_card.h"
#include "plugins/orchard/plant_library/types/dictionary_name.h"

#include "app/components/app_toast.h"
#include "app/components/shown_texts_language.h"
#include "platform/outside_text.h"
#include "plugins/orchard/pest_control/presentation/pest_sheet.h"
#include "plugins/orchard/plant_library/application/plant_library_providers.h"
#include "plugins/orchard/plant_library/presentation/plant_detail_texts.h"
#include "plugins/orchard/plant_library/presentation/profile_field_editor_sheet.h"
#include "plugins/orchard/plant_library/presentation/sheet_kit.h"
#include "plugins/orchard/plant_library/presentation/tree_detail_edit_scope.h"
#include "utils/failures.h"
#include "utils/i18n/i18n_composed.h"
#include "utils/state/state_container.h"
#include "utils/shown_failure.h"
#include "utils/i18n/i18n.h"
#include "utils/i18n/i18n_count.h"

#include <QtCore/QEvent>
#include <QtCore/QMetaObject>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

namespace tallisk {

using sheet_kit::text;

namespace {

// Gives nothing for a key that is absent, a field without a value and a value that is not a JSON
// number, so callers have one "unknown" case to handle.
std::optional<double> numberOf(const ResolvedSpeciesProfile& p, ProfileFieldKey k)
{
    auto it = p.fields.find(k);
    if (it == p.fields.end() || !it->second.value || !it->second.value->is_number())
        return std::nullopt;
    return it->second.value->get<double>();
}

// Returns HTML, so the label that shows it must be set to rich text. The stars come from
// starCounts(), while the figure behind them is the value itself to one decimal: 3.26 reads "3.3".
// A missing value is a dash, which keeps it apart from a real zero.
QString starText(std::optional<double> v)
{
    if (!v)
        return QStringLiteral("—");
    const plant_texts::StarCounts s = plant_texts::starCounts(*v);
    return QStringLiteral("<span style='color:#EAB308'>") + QString(QStringLiteral("★")).repeated(s.full) + QString(QStringLiteral("⯪")).repeated(s.half) +
           QStringLiteral("</span><span style='color:#D1D5DB'>") + QString(QStringLiteral("☆")).repeated(s.empty) + QStringLiteral("</span> ") +
           QString::number(*v, 'f', 1);
}

// Reads the user's submission from the cultivar or the species provider. A missing or empty id, a
// state still without a value and a read that throws all come out as "no submission", so the share
// button simply does not appear in those cases.
std::optional<UserProfileSubmission> submissionValue(StateContainer& c, const std::optional<QString>& id, bool cultivar)
{
    if (!id || id->isEmpty())
        return std::nullopt;
    try {
        const auto& state = c.read(cultivar ? myCultivarSubmissionProvider(*id) : mySpeciesSubmissionProvider(*id)).value();
        // There are two levels to test: the state may hold no value yet, and the value it holds
        // may itself be empty.
        if (state.value && *state.value)
            return **state.value;
    } catch (...) {
    }
    return std::nullopt;
}

} // namespace

SourceBadge::Style SourceBadge::styleFor(ProfileSource source, std::optional<qint64> sampleCount)
{
    // A missing count is treated as 0, and the community labels then leave the number out: 12
    // gives "Cultivar community · 12", 0 gives "Cultivar community".
    const qint64 n = sampleCount.value_or(0);
    switch (source) {
    case ProfileSource::singleOverride:
        return {QStringLiteral("🌱"), I(QStringLiteral("This plant only")), QStringLiteral("#B45309"), QStringLiteral("#FEF3C7"), I(QStringLiteral("A special setting that applies to this tree only"))};
    case ProfileSource::mine:
        return {QStringLiteral("✏️"), I(QStringLiteral("My record")), QStringLiteral("#B45309"), QStringLiteral("#FEF3C7"), I(QStringLiteral("Only you can see it; edit it to share it with the community"))};
    case ProfileSource::cultivarCommunity:
        return {QStringLiteral("👥"), n <= 0 ? I(QStringLiteral("Cultivar community")) : I(QStringLiteral("Cultivar community · {count}"), {{QStringLiteral("count"), n}}), QStringLiteral("#16A34A"),
                QStringLiteral("#D1FADF"), ICount(n, QStringLiteral("The average of 1 expert's contribution for this cultivar"), QStringLiteral("The average of {count} experts' contributions for this cultivar"))};
    case ProfileSource::speciesCommunity:
        return {QStringLiteral("👥"), n <= 0 ? I(QStringLiteral("Species community")) : I(QStringLiteral("Species community · {count}"), {{QStringLiteral("count"), n}}), QStringLiteral("#16A34A"),
                QStringLiteral("#D9F5DE"), ICount(n, QStringLiteral("The average of 1 expert's contribution for this species (no cultivar data yet)"), QStringLiteral("The average of {count} experts' contributions for this species (no cultivar data yet)"))};
    case ProfileSource::ai:
        return {QStringLiteral("🤖"), I(QStringLiteral("AI suggestion")), QStringLiteral("#3B82F6"), QStringLiteral("#DCEAFB"), I(QStringLiteral("A suggestion the AI made to start with, until people contribute their own"))};
    case ProfileSource::none:
        // Leaves the switch for the "No data yet" style below, which is also what a source value
        // outside the listed cases gets.
        break;
    }
    return {QStringLiteral("⚠️"), I(QStringLiteral("No data yet")), QStringLiteral("#475569"), QStringLiteral("#E5E5E5"), I(QStringLiteral("There is no data yet; you are welcome to add some"))};
}

SourceBadge::SourceBadge(ProfileSource source, std::optional<qint64> sampleCount, QWidget* parent) : QLabel(parent)
{
    setTextFormat(Qt::RichText); // composed here; its label is escaped
    setObjectName(QStringLiteral("sourceBadge"));
    const Style s = styleFor(source, sampleCount);
    // Composed, so that the label reads in the language of each change while the badge is shown.
    setText(IComposed([emoji = s.emoji, label = s.label]() -> QString {
        // Both values go into one arg() call, so a "%1" or "%2" inside the label is not taken for
        // a placeholder. The label is escaped because the result is read as HTML; if no text in
        // the current language is found, the label made at construction is used.
        return QStringLiteral("<span style='font-size:11px'>%1</span> %2").arg(emoji, shownTextInTheLanguage(label).value_or(label).toHtmlEscaped());
    }));
    setToolTip(plainToolTip(s.tooltip));
    QColor border(s.foreground);
    border.setAlphaF(0.25);
    // Each single arg() fills the lowest number still open, so the red, green and blue calls must
    // keep this order. The foreground "#16A34A" gives a border of rgba(22,163,74,64), where 64 of
    // 255 is about a quarter opaque.
    setStyleSheet(QStringLiteral("QLabel { color: %1; background: %2; border: 1px solid rgba(%3,%4,%5,64); border-radius: 10px; padding: 1px 8px; font-size: 10.5px; font-weight: 500; }")
                      .arg(s.foreground, s.background)
                      .arg(border.red())
                      .arg(border.green())
                      .arg(border.blue()));
}

// Joins the names that exist: species "Apple" with cultivar "Fuji" gives "Growing basics · Apple ·
// Fuji". Without a usable name the title stays "Growing basics", with no trailing dot.
QString SpeciesProfileCard::headerTitle(const ResolvedSpeciesProfile& profile)
{
    QStringList names;
    if (profile.species && !dictionaryName(*profile.species).isEmpty())
        names << dictionaryName(*profile.species);
    // The species' "unspecified" cultivar names no cultivar.
    if (profile.cultivar && !profile.cultivar->isUnspecified && !dictionaryName(*profile.cultivar).isEmpty())
        names << dictionaryName(*profile.cultivar);
    return names.isEmpty() ? I(QStringLiteral("Growing basics")) : I(QStringLiteral("Growing basics · {names}"), {{QStringLiteral("names"), names.join(QStringLiteral(" · "))}});
}

SpeciesProfileCard::SpeciesProfileCard(StateContainer& container, TreeEntity tree, QWidget* parent)
    : QWidget(parent), container_(container), tree_(std::move(tree))
{
    setObjectName(QStringLiteral("SpeciesProfileCard"));
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(QStringLiteral("#SpeciesProfileCard { background: white; border: 1px solid #DADCE0; border-radius: 16px; }"));
    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(16, 16, 16, 16);
    column_->setSpacing(10);
    // A watch that throws must not stop the card from being built. The rebuild() below reads the
    // same provider inside its own try block and can show the error.
    try {
        container_.watch(resolvedProfileFor(tree_), this, [this] { rebuild(); });
    } catch (...) {
    }
    rebuild();
}

void SpeciesProfileCard::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    // Its rows are composed (a badge's emoji and label, a stage's name): built again in the new
    // language, once the change has reached every widget, since building replaces the rows.
    if (event->type() == QEvent::LanguageChange)
        QMetaObject::invokeMethod(this, [this] { rebuild(); }, Qt::QueuedConnection);
}

// Builds one line of icon, label, value and source badge, plus an edit button when editing is
// possible. The new widget is parented but not placed; rebuild() adds it to the column.
QWidget* SpeciesProfileCard::row(const ResolvedSpeciesProfile& profile, ProfileFieldKey key, QWidget* parent)
{
    // Both tables are indexed by the number of the key, so their order and length must follow
    // ProfileFieldKey. The second label is empty because the maximum sunlight has no row of its
    // own.
    static const char* const icons[] = {"☀️", "☀️", "⭐", "💧", "📝", "🌳"};
    static const char* const labels[] = {I18N_NOOP("Sunlight"), "", I18N_NOOP("Light intensity"), I18N_NOOP("Watering"), I18N_NOOP("Care points"), I18N_NOOP("Growth stage")};
    auto* w = new QWidget(parent);
    w->setObjectName(QStringLiteral("profileFieldRow%1").arg(int(key)));
    auto* line = new QHBoxLayout(w);
    line->setContentsMargins(0, 2, 0, 2);
    line->setSpacing(6);
    QLabel* icon = text(QString::fromUtf8(icons[int(key)]), 14, QStringLiteral("#0F172A"), w);
    icon->setFixedWidth(22);
    line->addWidget(icon, 0, Qt::AlignTop);
    // An empty label is passed on as an empty string and is not sent through the translation
    // lookup.
    QLabel* label = text(*labels[int(key)] ? I(QString::fromUtf8(labels[int(key)])) : QString(), 12, QStringLiteral("#64748B"), w);
    label->setFixedWidth(64);
    line->addWidget(label, 0, Qt::AlignTop);
    auto it = profile.fields.find(key);
    // A key absent from the profile gets a default ResolvedValue, so the code below tests
    // value.value and does not need the iterator again.
    const ResolvedValue value = it == profile.fields.end() ? ResolvedValue{} : it->second;
    QLabel* v = nullptr;
    switch (key) {
    case ProfileFieldKey::sunlightHoursMin:
        // Minimum and maximum share this row, and either may be missing. The badge at the end of
        // the row describes the source of the minimum, since that is the key of the row.
        v = text(plant_texts::sunlightRange(numberOf(profile, ProfileFieldKey::sunlightHoursMin), numberOf(profile, ProfileFieldKey::sunlightHoursMax)), 13,
                 QStringLiteral("#0F172A"), w);
        break;
    case ProfileFieldKey::lightIntensityStars:
    case ProfileFieldKey::wateringStars:
        v = new QLabel(starText(numberOf(profile, key)), w);
        v->setTextFormat(Qt::RichText);
        break;
    case ProfileFieldKey::careTips:
        v = text(value.value && value.value->is_string() ? QString::fromStdString(value.value->get<std::string>()) : QStringLiteral("—"), 13,
                 QStringLiteral("#0F172A"), w);
        v->setWordWrap(true);
        break;
    case ProfileFieldKey::stageThresholds: {
        std::optional<QList<double>> list;
        if (value.value && value.value->is_array()) {
            QList<double> l;
            // Entries that are not numbers are skipped: [1, "x", 3] gives 1 and 3. An array
            // without numbers gives an empty list, which differs from the missing list passed on
            // when the value is no array.
            for (const Json& x : *value.value)
                if (x.is_number())
                    l << x.get<double>();
            list = l;
        }
        v = text(plant_texts::stageThresholds(list), 13, QStringLiteral("#0F172A"), w);
        break;
    }
    // Must not be asked for: v would stay null and is dereferenced right after the switch. The key
    // list in rebuild() leaves this key out.
    case ProfileFieldKey::sunlightHoursMax:
        break;
    }
    v->setObjectName(QStringLiteral("profileFieldValue"));
    line->addWidget(v, 1);
    // A field without a value gets the "No data yet" badge, whatever source is recorded for it.
    line->addWidget(new SourceBadge(value.value ? value.source : ProfileSource::none, value.sampleCount, w), 0, Qt::AlignTop);
    // The scope is looked up from the card and not from the new row, so either every row of a
    // build has the edit button or none does.
    if (TreeDetailEditScope::of(this)) {
        auto* edit = new QToolButton(w);
        edit->setObjectName(QStringLiteral("profileFieldEdit"));
        edit->setText(QStringLiteral("✎"));
        edit->setToolTip(I(QStringLiteral("Edit")));
        edit->setAutoRaise(true);
        // The click comes long after this call, and the profile passed in is a local of rebuild()
        // that is gone by then. The handler therefore owns copies and edits the values that were
        // on show.
        const TreeEntity tree = tree_;
        const ResolvedSpeciesProfile shown = profile;
        connect(edit, &QToolButton::clicked, this, [this, key, shown, tree] {
            QPointer<SpeciesProfileCard> self(this);
            tasks_.spawn([self, key, shown, tree]() -> Task<void> {
                if (self)
                    co_await ProfileFieldEditorSheet::show(self, self->container_, key, shown, tree);
            }, "profile field editor");
        });
        line->addWidget(edit, 0, Qt::AlignTop);
    }
    return w;
}

// Clears the column and fills it from the provider's present state. The order of the checks
// decides what is seen: error, then loading, then rows.
void SpeciesProfileCard::rebuild()
{
    // takeAt() hands the item over, so it is deleted here. Deleting the item does not delete its
    // widget, which needs its own deleteLater().
    while (QLayoutItem* item = column_->takeAt(0)) {
        if (QWidget* old = item->widget()) {
            old->hide(); // gone from sight now, deleted once its events are done
            old->deleteLater();
        }
        else if (item->layout())
            delete item->layout();
        delete item;
    }
    std::optional<ResolvedSpeciesProfile> profile;
    bool loading = true;
    std::exception_ptr error;
    try {
        const auto& state = container_.read(resolvedProfileFor(tree_)).value();
        profile = state.value;
        loading = state.kind == AsyncValue<ResolvedSpeciesProfile>::Kind::loading;
        if (state.kind == AsyncValue<ResolvedSpeciesProfile>::Kind::error)
            error = state.error;
    } catch (...) {
        // A read that throws counts as finished, otherwise the error branch below would be passed
        // over and the bars would stay.
        loading = false;
        error = std::current_exception();
    }
    auto* head = new QWidget(this);
    auto* headRow = new QHBoxLayout(head);
    headRow->setContentsMargins(0, 0, 0, 0);
    headRow->addWidget(text(QStringLiteral("🌿"), 15, QStringLiteral("#0F172A"), head));
    QLabel* title = text(profile ? headerTitle(*profile) : I(QStringLiteral("Growing basics")), 15, QStringLiteral("#0F172A"), head, true);
    title->setObjectName(QStringLiteral("profileCardTitle"));
    headRow->addWidget(title, 1);
    // A running generation goes before an earlier failure, so the two notes do not appear
    // together.
    if (profile && profile->aiPending)
        headRow->addWidget(text(I(QStringLiteral("◌ Generating growing suggestions…")), 11, QStringLiteral("#3B82F6"), head));
    else if (profile && profile->aiFailed)
        headRow->addWidget(text(I(QStringLiteral("☁ No growing suggestions yet · pull down to retry")), 11, QStringLiteral("#94A3B8"), head));
    column_->addWidget(head);
    if (error && !loading) {
        QLabel* e = text(I(QStringLiteral("Load failed: {error}"), {{QStringLiteral("error"), shownFailureText(error)}}), 12, QStringLiteral("#EF4444"), this);
        e->setObjectName(QStringLiteral("profileError"));
        e->setWordWrap(true);
        column_->addWidget(e);
        return;
    }
    // The bars stand for the five rows built further down. They are also shown while a profile is
    // reloading; its old name then stays in the title, but its old values are not listed.
    if (!profile || loading) {
        for (int i = 0; i < 5; ++i) {
            auto* bar = new QWidget(this);
            bar->setObjectName(QStringLiteral("shimmerBar"));
            bar->setFixedHeight(14);
            bar->setAttribute(Qt::WA_StyledBackground);
            bar->setStyleSheet(QStringLiteral("background: #E5E5E5; border-radius: 6px;"));
            column_->addWidget(bar);
        }
        if (!profile)
            return;
    }
    if (loading)
        return;
    for (ProfileFieldKey k : {ProfileFieldKey::sunlightHoursMin, ProfileFieldKey::lightIntensityStars, ProfileFieldKey::wateringStars, ProfileFieldKey::careTips,
                              ProfileFieldKey::stageThresholds})
        column_->addWidget(row(*profile, k, this));
    column_->addSpacing(6);
    // A new button is made with each build, and the previous one went away with the old rows. It
    // finds out for itself whether there is anything to share.
    column_->addWidget(new ShareToCommunityButton(container_, tree_, this));
}

ShareToCommunityButton::ShareToCommunityButton(StateContainer& container, TreeEntity tree, QWidget* parent)
    : QWidget(parent), container_(container), tree_(std::move(tree))
{
    setObjectName(QStringLiteral("ShareToCommunityButton"));
    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(0, 0, 0, 0);
    try {
        // The two ids are independent, and a provider is watched just for an id that is there, as
        // in submissionValue().
        if (tree_.cultivarId && !tree_.cultivarId->isEmpty())
            container_.watch(myCultivarSubmissionProvider(*tree_.cultivarId), this, [this] { rebuild(); });
        if (tree_.speciesId && !tree_.speciesId->isEmpty())
            container_.watch(mySpeciesSubmissionProvider(*tree_.speciesId), this, [this] { rebuild(); });
    } catch (...) {
    }
    rebuild();
}

void ShareToCommunityButton::rebuild()
{
    while (QLayoutItem* item = column_->takeAt(0)) {
        if (QWidget* old = item->widget()) {
            old->hide(); // gone from sight now, deleted once its events are done
            old->deleteLater();
        }
        delete item;
    }
    const auto cultivar = submissionValue(container_, tree_.cultivarId, true);
    const auto species = submissionValue(container_, tree_.speciesId, false);
    // One unshared submission is enough. With the cultivar's shared and the species' not, the
    // button appears; with both shared or absent the column stays empty.
    if (!(cultivar && !cultivar->isShared) && !(species && !species->isShared))
        return;
    QPushButton* b = sheet_kit::filledButton(I(QStringLiteral("⇪ Share my experience with the community")), this);
    b->setObjectName(QStringLiteral("shareToCommunity"));
    connect(b, &QPushButton::clicked, this, [this] { tasks_.spawn([this] { return share(); }, "share submissions"); });
    column_->addWidget(b);
}

// Reads the submissions again at the time of the click, so one that was shared since the button
// was built is not sent a second time.
Task<void> ShareToCommunityButton::share()
{
    const auto cultivar = submissionValue(container_, tree_.cultivarId, true);
    const auto species = submissionValue(container_, tree_.speciesId, false);
    const std::optional<QString> cultivarId = cultivar && !cultivar->isShared ? std::optional<QString>(cultivar->id) : std::nullopt;
    const std::optional<QString> speciesId = species && !species->isShared ? std::optional<QString>(species->id) : std::nullopt;
    // Taken before the first await, while this button is still in its window. The toast can then
    // be shown after the button is gone, and the guarded pointer covers an overlay that has gone
    // too.
    QPointer<QWidget> overlay = AppToast::captureOverlay(this);
    // From here on, the container reference and the tree copy are used in place of the members,
    // since a rebuild of the card during an await deletes this button.
    StateContainer& c = container_;
    const TreeEntity tree = tree_;
    try {
        std::shared_ptr<SpeciesProfileRepository> repo = c.read(speciesProfileRepositoryProvider);
        if (cultivarId)
            co_await repo->shareSubmission(ProfileTarget::cultivar, *cultivarId);
        if (speciesId)
            co_await repo->shareSubmission(ProfileTarget::species, *speciesId);
    } catch (...) {
        if (overlay)
            AppToast::showOnOverlay(overlay, I(QStringLiteral("Share failed: {error}"), {{QStringLiteral("error"), shownFailureText(std::current_exception())}}), {.type = AppToastType::error});
        co_return;
    }
    // Done after both calls have succeeded, so that the profile and the submission states are read
    // afresh. The ids on the tree can be dereferenced, because a submission is found just for an
    // id that is present and not empty.
    c.invalidate(resolvedProfileFor(tree));
    if (cultivarId)
        c.invalidate(myCultivarSubmissionProvider(*tree.cultivarId));
    if (speciesId)
        c.invalidate(mySpeciesSubmissionProvider(*tree.speciesId));
    if (overlay)
        AppToast::showOnOverlay(overlay, I(QStringLiteral("Shared with the community; thanks for contributing")), {.type = AppToastType::success});
}

} // namespace tallisk
