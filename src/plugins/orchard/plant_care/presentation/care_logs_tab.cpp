#include "plugins/orchard/plant_care/presentation/care_logs_tab.h"

#include "app/components/app_colors.h"
#include "app/components/app_glyph_view.h"
#include "app/router/app_router.h"
#include "plugins/orchard/plant_care/application/plant_care_providers.h"
#include "plugins/orchard/plant_care/presentation/care_sheet.h"
#include "plugins/orchard/plant_library/application/plant_library_providers.h"
#include "plugins/orchard/plant_library/presentation/plant_avatar.h"
#include "plugins/shared/presentation/domain_page_frame.h"
#include "utils/failures.h"
#include "utils/state/state_container.h"
#include "utils/shown_failure.h"
#include "utils/i18n/i18n.h"

#include <QtCore/QHash>
#include <QtCore/QLocale>
#include <QtGui/QKeySequence>
#include <QtGui/QMouseEvent>
#include <QtGui/QShortcut>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollArea>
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

QString plainValue(const Json& v)
{
    if (v.is_string())
        return QString::fromStdString(v.get<std::string>());
    if (v.is_number_integer())
        return QString::number(v.get<qint64>());
    if (v.is_number_float()) {
        QString s = QString::number(v.get<double>(), 'g', 15);
        if (!s.contains(QLatin1Char('.')) && !s.contains(QLatin1Char('e')))
            s += QStringLiteral(".0");
        return s;
    }
    return QString::fromStdString(v.dump());
}

bool holds(const Json& m, const char* key) { return m.contains(key) && !m[key].is_null(); }

QString percent(const Json& mix, const char* key)
{
    const double v = mix.contains(key) && mix[key].is_number() ? mix[key].get<double>() : 0;
    return QString::number(std::llround(v * 100)) + QLatin1Char('%');
}

class LogTile : public QWidget {
public:
    LogTile(StateContainer& container, const CareLogEntity& log, const TreeEntity* tree, AppRouter* router, QWidget* parent)
        : QWidget(parent), treeId_(tree ? std::optional<QString>(tree->id) : std::nullopt), router_(router)
    {
        setObjectName(QStringLiteral("careLogTile"));
        setAttribute(Qt::WA_StyledBackground);
        setStyleSheet(QStringLiteral("#careLogTile { background: white; border: 1px solid #E5E7EB; border-radius: 12px; }"));
        if (treeId_)
            setCursor(Qt::PointingHandCursor);
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(12, 10, 12, 10);
        row->setSpacing(12);
        const QString name = tree ? (tree->cultivarName && !tree->cultivarName->isEmpty() ? *tree->cultivarName : QStringLiteral("—"))
                                  : I(QStringLiteral("Deleted plant"));
        QWidget* avatar = nullptr;
        if (tree) {
            avatar = new PlantAvatar(container, *tree, 42, PlantAvatarMode::circle, true, this);
        } else {
            // A plant that is gone has no picture: a grey square with a question mark.
            QLabel* gone = careLabel(QStringLiteral("?"), 16, AppColors::muted, this);
            gone->setFixedSize(42, 42);
            gone->setAlignment(Qt::AlignCenter);
            gone->setStyleSheet(gone->styleSheet() + QStringLiteral("background: #E5E7EB; border-radius: 6px;"));
            avatar = gone;
        }
        avatar->setObjectName(QStringLiteral("avatar"));
        row->addWidget(avatar, 0, Qt::AlignTop);
        auto* column = new QVBoxLayout;
        column->setSpacing(4);
        auto* first = new QHBoxLayout;
        first->setSpacing(8);
        const ActionLook look = lookOf(log.actionType);
        const QColor tint = AppColors::color(look.color, 0.12);
        QLabel* badge = careLabel(look.glyph + QLatin1Char(' ') + careActionDisplayName(log.actionType), 12, look.color, this);
        badge->setObjectName(QStringLiteral("action"));
        badge->setStyleSheet(badge->styleSheet() + QStringLiteral("background: rgba(%1,%2,%3,%4); border-radius: 8px; padding: 1px 6px;")
                                                       .arg(tint.red())
                                                       .arg(tint.green())
                                                       .arg(tint.blue())
                                                       .arg(tint.alphaF()));
        first->addWidget(badge);
        QLabel* plant = careLabel(name, 14, AppColors::ink, this, true);
        plant->setObjectName(QStringLiteral("plant"));
        plant->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        first->addWidget(plant, 1);
        QLabel* time = careLabel(log.performedAt.toLocalTime().toString(QStringLiteral("HH:mm")), 12, AppColors::muted, this);
        time->setObjectName(QStringLiteral("time"));
        first->addWidget(time);
        column->addLayout(first);
        if (log.notes && !log.notes->isEmpty()) {
            QLabel* notes = careLabel(*log.notes, 13, AppColors::slate, this);
            notes->setObjectName(QStringLiteral("notes"));
            notes->setWordWrap(true);
            notes->setMaximumHeight(notes->fontMetrics().lineSpacing() * 3 + 2);
            column->addWidget(notes);
        }
        if (log.metrics.is_object() && !log.metrics.empty()) {
            QLabel* metrics = careLabel(formatCareLogMetrics(log.metrics), 12, AppColors::muted, this);
            metrics->setObjectName(QStringLiteral("metrics"));
            metrics->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
            column->addWidget(metrics);
        }
        row->addLayout(column, 1);
    }

protected:
    void mouseReleaseEvent(QMouseEvent* e) override
    {
        if (treeId_ && router_ && e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()))
            router_->go(QStringLiteral("/trees/") + *treeId_);
    }

private:
    std::optional<QString> treeId_;
    AppRouter* router_;
};

} // namespace

QList<CareLogGroup> groupCareLogs(const QList<CareLogEntity>& logs, const QDateTime& now)
{
    const QDate today = now.toLocalTime().date();
    const QDate yesterday = today.addDays(-1);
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
    QMap<QString, QList<CareLogEntity>> months;
    for (const CareLogEntity& l : earlier)
        months[l.performedAt.toLocalTime().toString(QStringLiteral("yyyy-MM"))] << l;
    for (auto it = months.constEnd(); it != months.constBegin();) {
        --it;
        const QDate first = QDate::fromString(it.key() + QStringLiteral("-01"), QStringLiteral("yyyy-MM-dd"));
        out << CareLogGroup{QLocale(I18n::locale()).toString(first, I(QStringLiteral("MMMM yyyy"))), it.value()};
    }
    return out;
}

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
    if (parts.isEmpty()) {
        int n = 0;
        for (auto it = m.begin(); it != m.end() && n < 2; ++it, ++n)
            parts << QString::fromStdString(it.key()) + QLatin1Char('=') + plainValue(it.value());
    }
    return parts.join(QStringLiteral(" · "));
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
    scroll_ = new QScrollArea(this);
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    // Rows cut their texts to the width; they never scroll sideways.
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    stack_->addWidget(statusPage);
    stack_->addWidget(empty_);
    stack_->addWidget(scroll_);
    auto* refreshKey = new QShortcut(QKeySequence::Refresh, this);
    connect(refreshKey, &QShortcut::activated, this, &CareLogsTab::refresh);
    watchIfBuilt(container_, recentCareLogsProvider, this, [this] { rebuild(); });
    watchIfBuilt(container_, allTreesStreamProvider, this, [this] { rebuild(); });
    rebuild();
}

void CareLogsTab::refresh() { container_.invalidate(recentCareLogsProvider); }

void CareLogsTab::rebuild()
{
    const AsyncValue<QList<CareLogEntity>>* logs = nullptr;
    std::exception_ptr failure;
    try {
        logs = &container_.read(recentCareLogsProvider).value();
        failure = logs->kind == AsyncValue<QList<CareLogEntity>>::Kind::error ? logs->error : nullptr;
    } catch (...) {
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
    if (treeList && treeList->value().value)
        for (const TreeEntity& t : *treeList->value().value)
            trees.insert(t.id, &t);
    auto* list = new QWidget;
    auto* column = new QVBoxLayout(list);
    column->setContentsMargins(16, 8, 16, 16);
    column->setSpacing(8);
    for (const CareLogGroup& g : groupCareLogs(*logs->value, QDateTime::currentDateTime())) {
        QLabel* header = careLabel(g.heading, 12, AppColors::muted, list, true);
        header->setObjectName(QStringLiteral("dateHeader"));
        QFont f = header->font();
        f.setLetterSpacing(QFont::AbsoluteSpacing, 1.2);
        header->setFont(f);
        column->addWidget(header);
        for (const CareLogEntity& l : g.logs)
            column->addWidget(new LogTile(container_, l, trees.value(l.treeId), router_, list));
        column->addSpacing(12);
    }
    column->addStretch();
    // The old list may hold the tile whose click led here: it goes after that click.
    if (QWidget* old = scroll_->takeWidget())
        old->deleteLater();
    scroll_->setWidget(list);
    list_ = list;
    stack_->setCurrentWidget(scroll_);
}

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
