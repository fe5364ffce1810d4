/*
 * Shows recent care logs as a journal of one-line rows grouped by day, week and month. A provider
 * change runs rebuild, which reads the logs, picks the status, empty or list page of a stacked
 * layout, and for the list passes the logs through groupCareLogs and logRow into the row model.
 * The trees come from a second provider and give a row its plant name and its tap target. The
 * widgets are built before the watches are set, because rebuild writes to them.
 * makeCareRecordsPage wraps the tab in a page with a back button.
 */
#include "plugins/orchard/plant_care/presentation/care_logs_tab.h"
#include "plugins/orchard/plant_library/types/tree_display.h"

#include "app/components/app_colors.h"
#include "app/components/app_glyph_view.h"
#include "app/components/app_row_list_model.h"
#include "app/components/app_row_list_view.h"
#include "app/router/app_router.h"
#include "plugins/orchard/plant_care/application/plant_care_providers.h"
#include "plugins/orchard/plant_care/presentation/care_sheet.h"
#include "plugins/orchard/plant_library/application/plant_library_providers.h"
#include "plugins/shared/presentation/domain_page_frame.h"
#include "utils/failures.h"
#include "utils/state/state_container.h"
#include "utils/shown_failure.h"
#include "utils/i18n/i18n.h"
#include "utils/i18n/i18n_composed.h"

#include <QtCore/QHash>
#include <QtCore/QLocale>
#include <QtGui/QKeySequence>
#include <QtGui/QShortcut>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QStackedLayout>
#include <QtWidgets/QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace tallisk {

namespace {

struct ActionLook {
    QString glyph;
    QRgb color;
};

// The badge of each action: a glyph standing in for its icon, and its colour.
ActionLook lookOf(CareActionType a)
{
    switch (a) {
    case CareActionType::water: return {QStringLiteral("💧"), 0xFF38BDF8};
    case CareActionType::fertilize: return {QStringLiteral("🌿"), 0xFF10B981};
    case CareActionType::prune: return {QStringLiteral("✂"), 0xFFF59E0B};
    case CareActionType::repot: return {QStringLiteral("📦"), 0xFF8B7BD8};
    case CareActionType::harvest: return {QStringLiteral("🌾"), 0xFF84CC16};
    case CareActionType::pestTreatment: return {QStringLiteral("🐛"), 0xFFEF4444};
    case CareActionType::soilAmendment: return {QStringLiteral("🪱"), 0xFF78716C};
    case CareActionType::training: return {QStringLiteral("⑂"), 0xFF6366F1};
    case CareActionType::inspection: return {QStringLiteral("👁"), 0xFF9CA3AF};
    }
    return {};
}

// The action as the journal names it, in the interface language.
QString actionLabel(CareActionType a)
{
    switch (a) {
    case CareActionType::water: return I(QStringLiteral("Water"), {}, QStringLiteral("care action"));
    case CareActionType::fertilize: return I(QStringLiteral("Fertilize"), {}, QStringLiteral("care action"));
    case CareActionType::prune: return I(QStringLiteral("Prune"), {}, QStringLiteral("care action"));
    case CareActionType::repot: return I(QStringLiteral("Repot"), {}, QStringLiteral("care action"));
    case CareActionType::harvest: return I(QStringLiteral("Harvest"), {}, QStringLiteral("care action"));
    case CareActionType::pestTreatment: return I(QStringLiteral("Pest Treatment"), {}, QStringLiteral("care action"));
    case CareActionType::soilAmendment: return I(QStringLiteral("Soil Amendment"), {}, QStringLiteral("care action"));
    case CareActionType::training: return I(QStringLiteral("Training"), {}, QStringLiteral("care action"));
    case CareActionType::inspection: return I(QStringLiteral("Inspection"), {}, QStringLiteral("care action"));
    }
    // Reached for a value outside the cases above, which then gets the shared display name.
    return careActionDisplayName(a);
}

// A JSON value as display text: strings lose their quotes, and null, booleans, arrays and objects
// fall through to their JSON form.
QString plainValue(const Json& v)
{
    if (v.is_string())
        return QString::fromStdString(v.get<std::string>());
    if (v.is_number_integer())
        return QString::number(v.get<qint64>());
    if (v.is_number_float()) {
        QString s = QString::number(v.get<double>(), 'g', 15);
        // Keeps a float recognisable as one: 2.0 prints as "2" and becomes "2.0", while 0.5 and
        // 1e+20 already carry a point or an exponent and stay as they are.
        if (!s.contains(QLatin1Char('.')) && !s.contains(QLatin1Char('e')))
            s += QStringLiteral(".0");
        return s;
    }
    return QString::fromStdString(v.dump());
}

// A key that is present but null counts as absent. The contains test must come first, since
// operator[] on a const object needs an existing key.
bool holds(const Json& m, const char* key) { return m.contains(key) && !m[key].is_null(); }

// A fraction as a whole percentage: 0.3 gives "30%", and 0.125 gives 12.5, rounded away from zero
// to "13%". A missing or non-numeric share reads "0%".
QString percent(const Json& mix, const char* key)
{
    const double v = mix.contains(key) && mix[key].is_number() ? mix[key].get<double>() : 0;
    return QString::number(std::llround(v * 100)) + QLatin1Char('%');
}

// A log as a line of the journal: the action's mark, the plant, then the action, when, the
// measures and the notes.
AppListRow logRow(const CareLogEntity& log, const QString& heading, const TreeEntity* tree)
{
    // Two different gaps: a listed tree without a cultivar name shows a dash, while a null tree
    // shows the deleted-plant text.
    const QString plant = tree ? (tree->cultivarName && !tree->cultivarName->isEmpty() ? shownPlantName(*tree->cultivarName) : QStringLiteral("—"))
                               : I(QStringLiteral("Deleted plant"));
    QStringList details{actionLabel(log.actionType), heading + QLatin1Char(' ') + log.performedAt.toLocalTime().toString(QStringLiteral("HH:mm"))};
    if (log.metrics.is_object() && !log.metrics.empty())
        details << formatCareLogMetrics(log.metrics);
    // simplified() turns line breaks and runs of spaces into single spaces, so a note of several
    // lines still fits the one-line row.
    if (log.notes && !log.notes->isEmpty())
        details << log.notes->simplified();
    // The payload is the tree's id. Without a tree it stays an invalid QVariant, which the
    // rowActivated handler tests before it navigates.
    return AppListRow{log.id, plant, details.join(QStringLiteral(" · ")), lookOf(log.actionType).glyph, tree ? QVariant(tree->id) : QVariant()};
}

} // namespace

QList<CareLogGroup> groupCareLogs(const QList<CareLogEntity>& logs, const QDateTime& now)
{
    const QDate today = now.toLocalTime().date();
    const QDate yesterday = today.addDays(-1);
    // dayOfWeek() runs from 1 for Monday to 7 for Sunday, so on a Wednesday this goes back 3 - 1 =
    // 2 days to Monday.
    const QDate weekStart = today.addDays(-(today.dayOfWeek() - 1));
    QList<CareLogEntity> todays, yesterdays, week, earlier;
    for (const CareLogEntity& l : logs) {
        const QDate d = l.performedAt.toLocalTime().date();
        if (d == today)
            todays << l;
        else if (d == yesterday)
            yesterdays << l;
        else if (d < weekStart)
            earlier << l;
        else
            week << l;
    }
    // Stable, so logs with the same time keep the order they came in.
    auto newestFirst = [](QList<CareLogEntity>& list) {
        std::stable_sort(list.begin(), list.end(), [](const CareLogEntity& a, const CareLogEntity& b) { return a.performedAt > b.performedAt; });
    };
    QList<CareLogGroup> out;
    for (auto* bucket : {&todays, &yesterdays, &week, &earlier})
        newestFirst(*bucket);
    if (!todays.isEmpty())
        out << CareLogGroup{I(QStringLiteral("Today")), todays};
    if (!yesterdays.isEmpty())
        out << CareLogGroup{I(QStringLiteral("Yesterday")), yesterdays};
    if (!week.isEmpty())
        out << CareLogGroup{I(QStringLiteral("This week")), week};
    // The zero-padded "yyyy-MM" key makes the map's text order the order of time. The earlier logs
    // are already sorted, so appending keeps a month newest first. The current month can appear
    // here too: on the 20th, a log from the 3rd goes under its month.
    QMap<QString, QList<CareLogEntity>> months;
    for (const CareLogEntity& l : earlier)
        months[l.performedAt.toLocalTime().toString(QStringLiteral("yyyy-MM"))] << l;
    // Walks the ascending map backwards to put the newest month first; the iterator steps before
    // it is read because constEnd() points past the last entry.
    for (auto it = months.constEnd(); it != months.constBegin();) {
        --it;
        const QDate first = QDate::fromString(it.key() + QStringLiteral("-01"), QStringLiteral("yyyy-MM-dd"));
        // Captures the date rather than finished text, so the month is written in whatever locale
        // is set when the lambda runs.
        out << CareLogGroup{IComposed([first]() -> QString { return QLocale(I18n::locale()).toString(first, I(QStringLiteral("MMMM yyyy"))); }), it.value()};
    }
    return out;
}

// Expects a JSON object, as the fallback below reads entry keys; logRow checks this before
// calling. The known measures are added in a fixed order, whatever their order in the object.
QString formatCareLogMetrics(const Json& m)
{
    QStringList parts;
    if (holds(m, "amount_ml"))
        parts << plainValue(m["amount_ml"]) + QStringLiteral(" ml");
    else if (holds(m, "amount_g"))
        parts << plainValue(m["amount_g"]) + QStringLiteral(" g");
    if (m.contains("soil_mix") && m["soil_mix"].is_object()) {
        const Json& mix = m["soil_mix"];
        parts << I(QStringLiteral("Organic {organic} · Perlite {perlite} · Soil {soil}"),
                   {{QStringLiteral("organic"), percent(mix, "organic")}, {QStringLiteral("perlite"), percent(mix, "perlite")}, {QStringLiteral("soil"), percent(mix, "soil")}});
    }
    if (holds(m, "pot_diameter_cm"))
        parts << I(QStringLiteral("Pot {size} cm"), {{QStringLiteral("size"), plainValue(m["pot_diameter_cm"])}});
    if (holds(m, "intensity"))
        parts << I(QStringLiteral("Intensity {value}"), {{QStringLiteral("value"), plainValue(m["intensity"])}});
    // Nothing known was found, so up to two raw entries stand in: {"height_cm": 40} becomes
    // "height_cm=40".
    if (parts.isEmpty()) {
        int n = 0;
        for (auto it = m.begin(); it != m.end() && n < 2; ++it, ++n)
            parts << QString::fromStdString(it.key()) + QLatin1Char('=') + plainValue(it.value());
    }
    return IJoined(parts, QStringLiteral(" · "));
}

CareLogsTab::CareLogsTab(StateContainer& container, AppRouter* router, QWidget* parent)
    : QWidget(parent), container_(container), router_(router)
{
    setObjectName(QStringLiteral("CareLogsTab"));
    stack_ = new QStackedLayout(this);
    auto* statusPage = new QWidget(this);
    auto* statusColumn = new QVBoxLayout(statusPage);
    statusColumn->addStretch();
    status_ = careLabel(QString(), 14, AppColors::danger, statusPage);
    status_->setObjectName(QStringLiteral("status"));
    status_->setAlignment(Qt::AlignCenter);
    status_->setWordWrap(true);
    status_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    statusColumn->addWidget(status_);
    auto* retry = new QPushButton(I(QStringLiteral("⟳ Retry")), statusPage);
    retry->setObjectName(QStringLiteral("retry"));
    connect(retry, &QPushButton::clicked, this, &CareLogsTab::refresh);
    // Kept as a member so that rebuild can hide the button while loading and show it on failure.
    retry_ = retry;
    statusColumn->addWidget(retry, 0, Qt::AlignHCenter);
    statusColumn->addStretch();
    empty_ = new QWidget(this);
    auto* emptyColumn = new QVBoxLayout(empty_);
    emptyColumn->addStretch();
    for (QLabel* l : {careLabel(QStringLiteral("📝"), 44, AppColors::ink, empty_), careLabel(I(QStringLiteral("No care records yet")), 16, AppColors::ink, empty_, true),
                      careLabel(I(QStringLiteral("Checking off today's tasks, asking the AI, or acting on a plant's page\nwrites the action here")), 13, AppColors::muted, empty_)}) {
        l->setAlignment(Qt::AlignCenter);
        emptyColumn->addWidget(l);
    }
    emptyColumn->addStretch();
    rows_ = new AppRowListModel(this);
    list_ = new AppRowListView(rows_, AppRowCardShape::line, this);
    list_->setObjectName(QStringLiteral("careLogList"));
    connect(list_, &AppRowListView::rowActivated, this, [this](const AppListRow& row) {
        // The router may be null, as it is by default; a tap then does nothing.
        if (router_ && row.payload.isValid())
            router_->pushLocation(QStringLiteral("/trees/") + row.payload.toString());
    });
    // The status page must stay first: rebuild selects it by index 0 and the other two by pointer.
    stack_->addWidget(statusPage);
    stack_->addWidget(empty_);
    stack_->addWidget(list_);
    auto* refreshKey = new QShortcut(QKeySequence::Refresh, this);
    connect(refreshKey, &QShortcut::activated, this, &CareLogsTab::refresh);
    watchIfBuilt(container_, recentCareLogsProvider, this, [this] { rebuild(); });
    watchIfBuilt(container_, allTreesStreamProvider, this, [this] { rebuild(); });
    // Fills the tab for the first time, and also covers a failed watch: rebuild reads the provider
    // itself and shows the exception it throws.
    rebuild();
}

void CareLogsTab::refresh() { container_.invalidate(recentCareLogsProvider); }

// Checks in a fixed order: failure, no value yet, empty list, then rows. An error is tested before
// the value, so it replaces the journal even if a value is set.
void CareLogsTab::rebuild()
{
    const AsyncValue<QList<CareLogEntity>>* logs = nullptr;
    std::exception_ptr failure;
    try {
        logs = &container_.read(recentCareLogsProvider).value();
        failure = logs->kind == AsyncValue<QList<CareLogEntity>>::Kind::error ? logs->error : nullptr;
    } catch (...) {
        // Here logs is still null; the return in the failure branch keeps it from being
        // dereferenced below.
        failure = std::current_exception();
    }
    if (failure) {
        status_->setText(shownFailureText(failure));
        retry_->show();
        stack_->setCurrentIndex(0);
        return;
    }
    if (!logs->value) {
        status_->setText(QStringLiteral("…"));
        retry_->hide();
        stack_->setCurrentIndex(0);
        return;
    }
    if (logs->value->isEmpty()) {
        stack_->setCurrentWidget(empty_);
        return;
    }
    // The trees as last listed, kept while they reload or fail.
    QHash<QString, const TreeEntity*> trees;
    const auto* treeList = readIfBuilt(container_, allTreesStreamProvider);
    // The hash points into the provider's own list, so its entries serve just this call; logRow
    // copies what it needs into the row.
    if (treeList && treeList->value().value)
        for (const TreeEntity& t : *treeList->value().value)
            trees.insert(t.id, &t);
    // The user's latest 100 logs: their texts are made here, where the catalog is read; the
    // view paints the lines on screen.
    std::vector<AppListRow> lines;
    for (const CareLogGroup& g : groupCareLogs(*logs->value, QDateTime::currentDateTime()))
        for (const CareLogEntity& l : g.logs)
            lines.push_back(logRow(l, g.heading, trees.value(l.treeId)));
    // Has to be read before the stack switches below, since it records whether the list was
    // already in front.
    const bool shown = stack_->currentWidget() == list_;
    rows_->setSource(appListPages([lines = std::move(lines)] { return lines; }), shown);
    stack_->setCurrentWidget(list_);
}

// The page is created without a parent, so the caller takes ownership. The back handler uses the
// page as its context and is disconnected when the page is destroyed.
QWidget* makeCareRecordsPage(StateContainer& container, AppRouter* router)
{
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("CareRecordsPage"));
    page->setProperty("routeTitle", I(QStringLiteral("Disease Diagnosis")));
    const DomainPageFrame frame = buildDomainPageFrame(page, AppColors::surface);
    QObject::connect(frame.back, &QAbstractButton::clicked, page, [router] { goBackOr(router, QStringLiteral("/")); });
    frame.barRow->addWidget(careLabel(I(QStringLiteral("Disease Diagnosis")), 20, AppColors::ink, frame.bar, true));
    frame.barRow->addStretch();
    frame.column->addWidget(frame.bar);
    frame.column->addWidget(new CareLogsTab(container, router, page), 1);
    return page;
}

} // namespace tallisk
