#pragma once

#include "plugins/orchard/plant_care/types/care_log_entity.h"

#include <QtWidgets/QWidget>

class QLabel;
class QStackedLayout;

namespace tallisk {

class AppRouter;
class AppRowListModel;
class AppRowListView;
class StateContainer;

struct CareLogGroup {
    QString heading;
    QList<CareLogEntity> logs;
    bool operator==(const CareLogGroup&) const = default;
};

// 今天, 昨天, 本周 (weeks start on Monday; later dates count as this week), then one group
// per earlier month ("2024 年 3 月"), newest first throughout.
QList<CareLogGroup> groupCareLogs(const QList<CareLogEntity>& logs, const QDateTime& now);
// "500 ml · 有机 50% · 珍 30% · 土 0% · 盆径 20 cm · 强度 重", or the first two entries as key=value.
QString formatCareLogMetrics(const Json& metrics);

// The journal of the user's newest care logs over all plants.
class CareLogsTab : public QWidget {
    Q_OBJECT
public:
    CareLogsTab(StateContainer& container, AppRouter* router = nullptr, QWidget* parent = nullptr);
    QLabel* statusLabel() const { return status_; }
    // The journal's lines, newest first.
    AppRowListView* list() const { return list_; }
    void refresh();

private:
    void rebuild();

    StateContainer& container_;
    AppRouter* router_;
    QStackedLayout* stack_;
    QLabel* status_;
    QWidget* retry_;
    QWidget* empty_;
    AppRowListModel* rows_;
    AppRowListView* list_;
};

// The page of /orchard/records: a back button, its title and the tab.
QWidget* makeCareRecordsPage(StateContainer& container, AppRouter* router);

} // namespace tallisk
