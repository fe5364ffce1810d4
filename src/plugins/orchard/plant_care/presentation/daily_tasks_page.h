#pragma once

#include "plugins/orchard/plant_care/types/care_schedule_models.h"

#include <QtWidgets/QWidget>

class QLabel;
class QScrollArea;
class QStackedLayout;
class QVBoxLayout;

namespace tallisk {

class AppRouter;
class StateContainer;

// The due badge of an item: its text ("昨天", "3 天前", "今天", "明天", "4 天后") and colour.
struct DueBadge {
    QString text;
    QRgb color;
};
DueBadge dueBadgeFor(const DailyTaskItem& item, const QDate& today);

// One occurrence: a round check (tap: done or open again; long press: skipped or open again),
// the title and subject, the due badge.
class DailyTaskTile : public QWidget {
    Q_OBJECT
public:
    DailyTaskTile(StateContainer& container, DailyTaskItem item, QWidget* parent = nullptr);
    const DailyTaskItem& item() const { return item_; }
    QLabel* titleLabel() const { return title_; }
    QLabel* subtitleLabel() const { return subtitle_; }
    QLabel* badgeLabel() const { return badge_; }
    QWidget* checkbox() const { return check_; }
    void toggle();
    void toggleSkip();
    void onRowTap();
    void showManualMenu();

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    std::optional<ManualCareTask> loadManualTask() const;

    StateContainer& container_;
    DailyTaskItem item_;
    QWidget* check_;
    QLabel* title_;
    QLabel* subtitle_;
    QLabel* badge_;
};

// The open occurrences of every schedule-capable domain, grouped overdue, today, upcoming.
class DailyTasksPage : public QWidget {
    Q_OBJECT
public:
    DailyTasksPage(StateContainer& container, AppRouter* router = nullptr, QWidget* parent = nullptr);
    QList<DailyTaskTile*> tiles() const;
    // What the page shows when it has no list: the spinner, the error or the empty state.
    QWidget* emptyState() const { return empty_; }
    QLabel* statusLabel() const { return status_; }
    void refresh();

private:
    void rebuild();
    void rebuildEmpty();

    StateContainer& container_;
    AppRouter* router_;
    QStackedLayout* stack_;
    QLabel* status_;
    QWidget* empty_;
    QScrollArea* scroll_;
    QWidget* list_ = nullptr;
};

} // namespace tallisk
