/*
 * Builds the pest part of a tree's page: a card of reports and likely pests, and a warning banner.
 * Both widgets work alike: the constructor lays out the fixed frame, registers watches on state
 * container providers, then draws once, and a later change runs a full redraw from the providers'
 * current values. Taps start tasks in the widget's own task scope, which read the repository from
 * the container and journal failures other than cancellation. Rows and boxes are replaced at a
 * redraw, but the report list widget is kept, so code holding a pointer to it stays valid.
 */
#include "plugins/orchard/pest_control/presentation/pest_archive_card.h"
#include "plugins/orchard/plant_library/types/tree_display.h"
#include "plugins/orchard/plant_library/types/dictionary_name.h"

#include "app/components/app_action_button.h"
#include "app/components/app_row_list_model.h"
#include "app/components/app_row_list_view.h"
#include "app/components/app_toast.h"
#include "app/router/app_router.h"
#include "plugins/orchard/pest_control/application/pest_providers.h"
#include "plugins/orchard/pest_control/presentation/pest_report_sheet.h"
#include "plugins/orchard/pest_control/presentation/pest_sheet.h"
#include "services/diagnostics/diagnostics.h"
#include "utils/failures.h"
#include "utils/state/state_container.h"
#include "utils/shown_failure.h"
#include "utils/i18n/i18n.h"
#include "utils/i18n/i18n_count.h"

#include <QtCore/QHash>
#include <QtCore/QUrl>
#include <QtGui/QMouseEvent>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

#include <algorithm>

namespace tallisk {

namespace {

const QString kInk = QStringLiteral("#0F172A");
const QString kGrey = QStringLiteral("#64748B");

QLabel* muted(const QString& text, QWidget* parent)
{
    QLabel* l = pest_ui::label(text, 12, kGrey, parent);
    l->setObjectName(QStringLiteral("pestMuted"));
    l->setWordWrap(true);
    return l;
}

// A heading inside the card; the true asks the label helper for the same variant as the card's
// title.
QLabel* sectionLabel(const QString& text, QWidget* parent)
{
    QLabel* l = pest_ui::label(text, 13, QStringLiteral("#334155"), parent, true);
    l->setObjectName(QStringLiteral("pestSection"));
    return l;
}

// Five warning marks, the first `level` filled in the level's colour.
QLabel* susceptibilityMarks(int level, QWidget* parent)
{
    // Level 3 gives ▲▲▲△△. At level 0 no mark is filled and the level's colour is not asked for.
    // The level is also left on the label as the "filled" property, so it can be read without
    // parsing the markup.
    QString html;
    for (int i = 1; i <= 5; ++i)
        html += i <= level ? QStringLiteral("<span style=\"color:%1\">▲</span>").arg(pestLevelColor(level)) : QStringLiteral("<span style=\"color:#94A3B8\">△</span>");
    auto* l = new QLabel(html, parent);
    l->setObjectName(QStringLiteral("susceptibilityMarks"));
    l->setProperty("filled", level);
    // States the format outright, so that drawing the spans does not depend on Qt guessing that
    // the text is markup.
    l->setTextFormat(Qt::RichText);
    return l;
}

// Uncaught failures of a tap go to the diagnostics journal; the user sees nothing.
void recordTapFailure(const char* what, std::exception_ptr e) { Diagnostics::record(QString::fromLatin1(what), Json::object(), e); }

} // namespace

// Turns month numbers into runs of neighbours. For 9, 3, 4, 5 the sorted list is 3, 4, 5, 9, the
// runs are "3-5" and "9", and the text reads "months 3-5/9". A season over New Year is not joined:
// 12, 1, 2 gives "1-2/12". The months should be distinct, since the size alone decides "All year"
// and a repeated month breaks a run. An empty list leaves nothing after "months", so the caller
// asks only when there are some.
QString PestArchiveCard::seasonLabel(QList<int> months)
{
    if (months.size() >= 10)
        return I(QStringLiteral("All year"));
    // The run search compares direct neighbours, so it needs ascending order. The list came by
    // value, so the caller's order is untouched.
    std::sort(months.begin(), months.end());
    QStringList runs;
    for (int i = 0; i < months.size();) {
        // j moves to the last month of the run that begins at i. A run of one month is written as
        // a single number, and the next run begins after j.
        int j = i;
        while (j + 1 < months.size() && months[j + 1] == months[j] + 1)
            ++j;
        runs << (i == j ? QString::number(months[i]) : QString::number(months[i]) + QLatin1Char('-') + QString::number(months[j]));
        i = j + 1;
    }
    return I(QStringLiteral("months {months}"), {{QStringLiteral("months"), runs.join(QLatin1Char('/'))}}, QStringLiteral("pest season"));
}

// Each id is percent-encoded by itself, so a "/", "?" or "&" within it cannot split the path or
// the query: "a/b" goes in as "a%2Fb".
QString PestArchiveCard::treatmentLocation(const QString& treeId, const QString& treatmentId, const QString& reportId)
{
    return QStringLiteral("/trees/") + QString::fromLatin1(QUrl::toPercentEncoding(treeId)) + QStringLiteral("/pest_treatments/")
        + QString::fromLatin1(QUrl::toPercentEncoding(treatmentId)) + QStringLiteral("?report=") + QString::fromLatin1(QUrl::toPercentEncoding(reportId));
}

// The card keeps its own copy of the tree, and its watches are keyed by the ids in that copy, so a
// tree given another species needs a new card. The list and its model must exist before the first
// rebuild, which uses both.
PestArchiveCard::PestArchiveCard(StateContainer& container, TreeEntity tree, QWidget* parent)
    : QWidget(parent), container_(container), tree_(std::move(tree))
{
    setObjectName(QStringLiteral("PestArchiveCard"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    QWidget* frame = pest_ui::card(this);
    outer->addWidget(frame);
    auto* column = new QVBoxLayout(frame);
    column->setContentsMargins(16, 14, 16, 14);
    column->setSpacing(8);
    auto* header = new QHBoxLayout;
    header->addWidget(pest_ui::label(I(QStringLiteral("🐛 Pest records")), 15, kInk, frame, true));
    header->addStretch();
    auto* record = new AppActionButton(I(QStringLiteral("＋ Record")), AppActionKind::text, frame);
    record->setObjectName(QStringLiteral("recordPestButton"));
    record->onPressed([this] {
        // The sheet's result is dropped on purpose: the card draws its reports from the provider
        // it watches, not from what the sheet returns.
        scope_.spawn([this]() -> Task<void> { (void)co_await PestReportSheet::show(this, container_, tree_); }, "pest report sheet");
    });
    header->addWidget(record);
    column->addLayout(header);
    auto* content = new QWidget(frame);
    body_ = new QVBoxLayout(content);
    body_->setContentsMargins(0, 0, 0, 0);
    body_->setSpacing(6);
    column->addWidget(content);
    column->addStretch();
    // The open reports scroll inside the card: it shows a few lines, the rest as they are
    // scrolled to.
    reportRows_ = new AppRowListModel(this);
    reports_ = new AppRowListView(reportRows_, AppRowCardShape::line, content);
    reports_->setObjectName(QStringLiteral("pestReportList"));
    reports_->setEndAction(I(QStringLiteral("Treat")), {}, [](const AppListRow&) { return I(QStringLiteral("Treat")); });
    // A row carries the report's id as its own and the pest's id as its payload. Until the pest is
    // read the payload is an invalid QVariant, which becomes an empty string and makes
    // openTreatments return at once. The button and a tap on the line do the same thing.
    auto treat = [this](const AppListRow& row) { openTreatments(row.payload.toString(), row.id); };
    connect(reports_, &AppRowListView::endActionClicked, this, treat);
    connect(reports_, &AppRowListView::rowActivated, this, treat);

    auto rebuildSoon = [this] { rebuild(); };
    container_.watch(reportsForTreeProvider(tree_.id), this, rebuildSoon);
    // Without a species there is no key to ask the likely pests by; rebuild shows a hint in that
    // case instead.
    if (tree_.speciesId)
        container_.watch(speciesPestsProvider(SpeciesPestsKey{*tree_.speciesId, tree_.cultivarId}), this, rebuildSoon);
    rebuild();
    // Plant and pest names are the dictionary's, not catalog texts: built again in the new language.
    watchI18n(this, rebuildSoon);
}

// Empties the body and fills it again from top to bottom: reports first, then the species' likely
// pests. The second half returns early when it has no species or no list to show, so anything
// added after it would be missing in those states.
void PestArchiveCard::rebuild()
{
    // takeAt hands over the layout item but not its widget, so the two are freed separately. The
    // widgets go by deleteLater because this method may be running from a watch that one of the
    // old risk rows owns. The report list is spared, as the card goes on using it.
    while (QLayoutItem* item = body_->takeAt(0)) {
        if (QWidget* w = item->widget(); w && w != reports_)
            w->deleteLater();
        delete item;
    }
    QWidget* host = body_->parentWidget();
    body_->addWidget(sectionLabel(I(QStringLiteral("This tree of mine")), host));

    const auto& reportsState = container_.read(reportsForTreeProvider(tree_.id)).value();
    const QList<PestReportEntity> reports = reportsState.value.value_or(QList<PestReportEntity>());
    int closed = 0;
    // The pests the open reports name, each watched once: a few of the dictionary however many
    // reports there are.
    if (pestWatches_)
        pestWatches_->deleteLater();
    // A fresh owner for each rebuild drops the watches of pests that no open report names any
    // more. The former owner is deleted later, not at once, because one of its watches may be what
    // called this rebuild.
    pestWatches_ = new QObject(this);
    QHash<QString, std::optional<PestEntity>> pests;
    for (const PestReportEntity& report : reports) {
        // An outcome other than ongoing counts as closed. Such a report adds to the history count
        // but gets no line and no pest watch.
        if (report.outcome != PestOutcome::ongoing) {
            ++closed;
            continue;
        }
        if (!pests.contains(report.pestId))
            pests.insert(report.pestId, container_.watch(pestByIdProvider(report.pestId), pestWatches_, [this] { rebuild(); }).value().value.value_or(std::nullopt));
    }
    if (reports.isEmpty())
        body_->addWidget(muted(I(QStringLiteral("No pest records so far; healthy 🌱")), host));
    const int open = int(reports.size()) - closed;
    // With no open report the list is hidden and stays out of the layout, but it remains a child
    // of the body for the next rebuild.
    reports_->setVisible(open > 0);
    if (open > 0) {
        // The height follows the number of lines up to six: 3 open reports give 3 * 47 + 2 = 143
        // pixels, and 6 or more give 284, beyond which the list scrolls.
        reports_->setFixedHeight(std::min(open, 6) * 47 + 2);
        body_->addWidget(reports_);
        // Asked while the model still holds its former source, then handed on with the new one.
        const bool shown = reportRows_->isLoaded();
        // The source holds its own copies of the reports and pests, so it can run after this
        // method has returned. Rows keep the order of the provider's list.
        reportRows_->setSource(appListPages([reports, pests] {
            std::vector<AppListRow> out;
            for (const PestReportEntity& report : reports) {
                if (report.outcome != PestOutcome::ongoing)
                    continue;
                const std::optional<PestEntity> pest = pests.value(report.pestId);
                out.push_back(AppListRow{report.id, pest ? dictionaryName(*pest) : I(QStringLiteral("Loading…")),
                                         I(QStringLiteral("Severity {severity}/5 · reported {date}"),
                                           {{QStringLiteral("severity"), report.severity}, {QStringLiteral("date"), report.reportedAt.toString(QStringLiteral("yyyy-MM-dd"))}}),
                                         pest ? pest->emoji : QStringLiteral("🐛"), pest ? QVariant(pest->id) : QVariant()});
            }
            return out;
        }), shown);
    }
    if (closed > 0)
        body_->addWidget(muted(ICount(closed, QStringLiteral("History · 1 resolved"), QStringLiteral("History · {count} resolved")), host));

    const QString treeLabel = tree_.cultivarName && !tree_.cultivarName->isEmpty() ? shownPlantName(*tree_.cultivarName) : QStringLiteral("—");
    body_->addWidget(sectionLabel(I(QStringLiteral("Common pests of {plant}"), {{QStringLiteral("plant"), treeLabel}}), host));
    if (!tree_.speciesId) {
        body_->addWidget(muted(I(QStringLiteral("Choose the species first to see this plant's common pests")), host));
        return;
    }
    // The value may be read only once loading and error are ruled out, as the branches below do
    // before it is dereferenced.
    const auto& risks = container_.read(speciesPestsProvider(SpeciesPestsKey{*tree_.speciesId, tree_.cultivarId})).value();
    if (risks.kind == AsyncValue<QList<SpeciesPestEntity>>::Kind::loading) {
        body_->addWidget(muted(QStringLiteral("…"), host), 0, Qt::AlignHCenter);
        return;
    }
    if (risks.kind == AsyncValue<QList<SpeciesPestEntity>>::Kind::error) {
        body_->addWidget(muted(I(QStringLiteral("Load failed: {error}"), {{QStringLiteral("error"), shownFailureText(risks.error)}}), host));
        return;
    }
    // A copy, because sorting and cutting must not touch the list the provider holds.
    QList<SpeciesPestEntity> top = *risks.value;
    if (top.isEmpty()) {
        body_->addWidget(muted(I(QStringLiteral("No related records yet")), host));
        return;
    }
    // Stable, so pests of equal susceptibility keep the provider's order and do not swap places
    // between rebuilds. Values 2, 5, 3, 5, 1, 4 leave 5, 5, 4, 3, 2 after the cut to five; a
    // shorter list is kept whole.
    std::stable_sort(top.begin(), top.end(), [](const SpeciesPestEntity& a, const SpeciesPestEntity& b) { return a.susceptibility > b.susceptibility; });
    top = top.mid(0, 5);
    for (const SpeciesPestEntity& risk : top) {
        auto* row = new QWidget(host);
        row->setObjectName(QStringLiteral("pestRiskRow"));
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(0, 2, 0, 2);
        // The row owns this watch, so it goes when the row does. When the pest arrives the whole
        // card is rebuilt, and the "…" gives way to its name.
        const auto& pestState = container_.watch(pestByIdProvider(risk.pestId), row, [this] { rebuild(); }).value();
        const std::optional<PestEntity> pest = pestState.value.value_or(std::nullopt);
        line->addWidget(pest_ui::label(pest ? pest->emoji : QStringLiteral("🐛"), 16, kInk, row));
        line->addWidget(pest_ui::label(pest ? dictionaryName(*pest) : QStringLiteral("…"), 13, kInk, row));
        // Keeps the count within the five marks: a stored 7 fills all five and a negative value
        // fills none.
        line->addWidget(susceptibilityMarks(std::clamp(risk.susceptibility, 0, 5), row));
        line->addStretch();
        if (pest && !pest->seasonMonths.isEmpty())
            line->addWidget(pest_ui::label(seasonLabel(pest->seasonMonths), 11, kGrey, row));
        body_->addWidget(row);
    }
}

// Looks up the treatments of the report's pest for this tree's species, if it has one, and opens
// the first of them. The list's order therefore decides which one the user sees; nothing is sorted
// here.
void PestArchiveCard::openTreatments(const QString& pestId, const QString& reportId)
{
    // A report whose pest is not read yet has nothing to treat.
    if (pestId.isEmpty())
        return;
    // The ids are copied into the task, since the references belong to a click that is over before
    // the treatments arrive.
    scope_.spawn(
        [this, pestId, reportId]() -> Task<void> {
            // Cancellation has its own handler ahead of the general one, so it passes on to the
            // task scope and is not journalled as a failure.
            try {
                // Held in a local so that the repository outlives the wait.
                std::shared_ptr<PestRepository> pests = container_.read(pestRepositoryProvider);
                const QList<PestTreatmentEntity> treatments = co_await pests->listTreatments(pestId, tree_.speciesId);
                if (treatments.isEmpty()) {
                    AppToast::info(this, I(QStringLiteral("The community has no treatment of this kind yet; be the first to contribute")));
                    co_return;
                }
                if (AppRouter* router = rootNavigator())
                    router->go(treatmentLocation(tree_.id, treatments.first().id, reportId));
            } catch (const CancelledError&) {
                throw;
            } catch (...) {
                recordTapFailure("pest.treatments_failed", std::current_exception());
            }
        },
        "pest treatments");
}

SeasonalPestAlertBanner::SeasonalPestAlertBanner(StateContainer& container, QString treeId, std::function<void()> onTap, QWidget* parent)
    : QWidget(parent), container_(container), treeId_(std::move(treeId)), onTap_(std::move(onTap))
{
    setObjectName(QStringLiteral("SeasonalPestAlertBanner"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    setCursor(Qt::PointingHandCursor);
    container_.watch(alertsForTreeProvider(treeId_), this, [this] { rebuild(); });
    rebuild();
}

// Drops the old box and, if an alert is left, builds one for the most severe. Clearing the pointer
// matters: with no alerts the method returns before a new box is made, and the next rebuild would
// otherwise reach for a deleted widget.
void SeasonalPestAlertBanner::rebuild()
{
    if (box_) {
        // Its close button may be the one being pressed: deleted once that press is over.
        box_->hide();
        box_->deleteLater();
        box_ = nullptr;
    }
    QList<PestAlertEntity> alerts = container_.read(alertsForTreeProvider(treeId_)).value().value.value_or(QList<PestAlertEntity>());
    // Alerts being dismissed are left out of this local copy, even while the provider still lists
    // them.
    alerts.removeIf([this](const PestAlertEntity& a) { return dismissing_.contains(a.id); });
    setVisible(!alerts.isEmpty());
    if (alerts.isEmpty())
        return;
    // Among equals the provider's first one wins: severities 2, 4, 4 show the first 4, while the
    // hint counts all three.
    std::stable_sort(alerts.begin(), alerts.end(), [](const PestAlertEntity& a, const PestAlertEntity& b) { return a.severity > b.severity; });
    const PestAlertEntity top = alerts.first();
    box_ = new QWidget(this);
    box_->setObjectName(QStringLiteral("pestAlertBox"));
    box_->setAttribute(Qt::WA_StyledBackground);
    box_->setStyleSheet(QStringLiteral("#pestAlertBox { background: rgba(239, 68, 68, 20); border: 1px solid rgba(239, 68, 68, 102); border-radius: 16px; }"));
    auto* row = new QHBoxLayout(box_);
    row->setContentsMargins(14, 10, 8, 10);
    row->addWidget(pest_ui::label(QStringLiteral("⚠️"), 18, QStringLiteral("#EF4444"), box_));
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* reason = pest_ui::label(top.reason && !top.reason->isEmpty() ? *top.reason : I(QStringLiteral("Seasonal pest warning")), 14, QStringLiteral("#EF4444"), box_, true);
    reason->setObjectName(QStringLiteral("pestAlertReason"));
    reason->setWordWrap(true);
    texts->addWidget(reason);
    auto* hint = pest_ui::label(alerts.size() == 1 ? I(QStringLiteral("Tap to see the suggested treatment")) : ICount(alerts.size(), QStringLiteral("1 warning · tap to see it"), QStringLiteral("{count} warnings · tap to see them")), 12,
                                QStringLiteral("#B91C1C"), box_);
    hint->setObjectName(QStringLiteral("pestAlertHint"));
    texts->addWidget(hint);
    row->addLayout(texts, 1);
    auto* close = new QToolButton(box_);
    close->setObjectName(QStringLiteral("pestAlertDismiss"));
    close->setText(QStringLiteral("✕"));
    close->setToolTip(I(QStringLiteral("Dismiss")));
    close->setAutoRaise(true);
    // The button's handler outlives this method, so it needs its own copy of the id.
    const QString id = top.id;
    connect(close, &QToolButton::clicked, this, [this, id] { dismiss(id); });
    row->addWidget(close, 0, Qt::AlignTop);
    layout()->addWidget(box_);
    box_->show();
}

// Counts as a tap only if the left button is let go inside the banner, so sliding off before
// release calls it off. The close button takes its own left clicks, so dismissing does not also
// run the tap action.
void SeasonalPestAlertBanner::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton && onTap_ && rect().contains(event->position().toPoint()))
        onTap_();
}

// The id must be in the set before the redraw, which filters by it. After a success it stays
// there, so the alert remains hidden even if the provider still lists it for a while. A failure
// takes it out and redraws; a cancelled call leaves it in.
void SeasonalPestAlertBanner::dismiss(const QString& alertId)
{
    // Hidden at once; a dismissal the backend refuses brings the alert back.
    dismissing_.insert(alertId);
    rebuild();
    scope_.spawn(
        [this, alertId]() -> Task<void> {
            try {
                std::shared_ptr<PestRepository> pests = container_.read(pestRepositoryProvider);
                co_await pests->dismissAlert(alertId);
            } catch (const CancelledError&) {
                throw;
            } catch (...) {
                dismissing_.remove(alertId);
                rebuild();
                recordTapFailure("pest.dismiss_failed", std::current_exception());
            }
        },
        "pest alert dismiss");
}

} // namespace tallisk
