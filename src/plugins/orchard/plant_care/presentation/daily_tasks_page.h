#pragma once

#include "plugins/orchard/plant_care/types/care_schedule_models.h"

#include <QtWidgets/QWidget>

class QLabel;
class QStackedLayout;

namespace tallisk {

class AppRouter;
class AppRowListModel;
class AppRowListView;
class StateContainer;
struct AppListRow;

// The due badge of an item: its text ("昨天", "3 天前", "今天", "明天", "4 天后") and colour.
struct DueBadge {
    QString text;
    QRgb color;
};
DueBadge dueBadgeFor(const DailyTaskItem& item, const QDate& today);

// The open occurrences of every schedule-capable domain, grouped overdue, today, upcoming: a
// heading line per group, then a line per occurrence with a round check (tap: done or open
// again; long press: skipped or open again), the title and subject, the due badge. A tap on a
// custom task opens it; its menu edits or archives it.
class DailyTasksPage : public QWidget {
    Q_OBJECT
public:
    DailyTasksPage(StateContainer& container, AppRouter* router = nullptr, QWidget* parent = nullptr);
    AppRowListView* list() const { return list_; }
    // The occurrence a line of the list stands for; none for a group's heading.
    static std::optional<DailyTaskItem> itemOf(const AppListRow& row);
    // What the page shows when it has no list: the spinner, the error or the empty state.
    QWidget* emptyState() const { return empty_; }
    QLabel* statusLabel() const { return status_; }
    void refresh();

    void showManualMenu(const DailyTaskItem& item);

private:
    void rebuild();
    void rebuildEmpty();
    void toggle(const DailyTaskItem& item);
    void toggleSkip(const DailyTaskItem& item);
    void open(const DailyTaskItem& item);
    std::optional<ManualCareTask> loadManualTask(const DailyTaskItem& item) const;

    StateContainer& container_;
    AppRouter* router_;
    QStackedLayout* stack_;
    QLabel* status_;
    QWidget* empty_;
    AppRowListModel* rows_;
    AppRowListView* list_;
};

} // namespace tallisk
