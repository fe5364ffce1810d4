#pragma once

#include "app/state/shared_ui_state.h"
#include "services/todo_entry.h"
#include "tasks/task.h"

#include <QtCore/QDateTime>
#include <QtCore/QHash>
#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

#include <functional>
#include <memory>

class QScrollArea;
class QTimer;
class QVBoxLayout;

namespace tallisk {

class StateContainer;
class TaskPanelAutoClear;
class TaskRegistry;
class TodoController;

// What a long task list shows: at most 10 rows, freshly completed first, then running, then
// pending (the unblocked first), then the rest; the overflow line names what is left out.
struct PrioritizedTodos {
    QList<TodoEntry> shown;
    QString overflow; // " … +2 pending, 1 completed", or empty
};
inline constexpr int kTodoRowsShown = 10;
inline constexpr int kRecentCompletionMs = 30000;
PrioritizedTodos prioritizeTodos(const QList<TodoEntry>& visible, const QHash<QString, QDateTime>& completedAt, const QDateTime& now);
// "3 tasks" or "3 tasks · 1 running".
QString todoPillLabel(const QList<TodoEntry>& todos);
// "4 tasks · 1 done · 1 in progress · 2 open".
QString todoPanelSubtitle(const QList<TodoEntry>& todos);

enum class PanelIcon { editNote, shield, checklist, bolt };

// One pill of the row under the messages; green when selected or under the pointer.
class TaskPill : public QWidget {
    Q_OBJECT
public:
    TaskPill(PanelIcon icon, QString label, bool selected, std::function<void()> onTap, bool accent, QWidget* parent = nullptr);
    const QString& label() const { return label_; }
    bool active() const { return selected_ || hovered_; }
    bool accent() const { return accent_; }
    QColor contentColor() const;
    QColor fillColor() const;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;
    void mousePressEvent(QMouseEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;
    void keyPressEvent(QKeyEvent*) override;

private:
    PanelIcon icon_;
    QString label_;
    bool selected_;
    std::function<void()> onTap_;
    bool accent_;
    bool hovered_ = false;
};

// The pills of the active conversation: plan mode, the permission-mode notice, its tasks and
// its background tasks. Empty, and of no height, when none applies.
class TaskPillRow : public QWidget {
    Q_OBJECT
public:
    explicit TaskPillRow(StateContainer& container, QWidget* parent = nullptr);
    QList<TaskPill*> pills() const;
    void rebuild();

private:
    StateContainer& container_;
    QWidget* strip_ = nullptr;
    QScrollArea* scroller_ = nullptr;
};

// The floating card over the bottom-left of the chat with the open view: tasks, background
// tasks or the plan-mode note.
class TaskPanelOverlay : public QWidget {
    Q_OBJECT
public:
    explicit TaskPanelOverlay(StateContainer& container, QWidget* parent = nullptr);
    ~TaskPanelOverlay() override;

    // The space the card may use; it sits at its bottom-left.
    void setAvailable(const QRect& area);
    void rebuild();

    int generation() const { return generation_; }
    const QHash<QString, QDateTime>& completionTimes() const { return completedAt_; }
    // Texts as drawn, for the screen tests.
    QString titleText() const;
    QString subtitleText() const;
    QStringList rowTexts() const;
    QString overflowText() const;
    bool recentTimerPending() const;
    TaskPanelAutoClear* autoClear() const { return autoClear_; }
    QWidget* shell() const { return shell_; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    static constexpr int kShadowSpread = 12, kShadowDrop = 8;
    void onTodosChanged();
    void placeShell();

    StateContainer& container_;
    TaskPanelView lastView_ = TaskPanelView::none;
    int generation_ = 0;
    int animatedGeneration_ = 0;
    std::optional<QHash<QString, TodoStatus>> previousTodos_;
    QHash<QString, QDateTime> completedAt_;
    QRect available_;
    QWidget* shell_ = nullptr;
    QWidget* content_ = nullptr;
    QTimer* recentTimer_ = nullptr;
    TaskPanelAutoClear* autoClear_ = nullptr;
    // Unfolded details live across rebuilds so that their timers keep their pace.
    QHash<QString, QPointer<QWidget>> details_;
};

// Stacks the pill row along the bottom of content and the panel over it, and closes the
// panel on any press outside it (the press still reaches what it hit).
class TaskPanelSurface : public QObject {
    Q_OBJECT
public:
    TaskPanelSurface(StateContainer& container, QWidget* content);
    ~TaskPanelSurface() override;
    TaskPillRow* pillRow() const { return pills_; }
    TaskPanelOverlay* overlay() const { return overlay_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void place();

    StateContainer& container_;
    QPointer<QWidget> content_;
    TaskPillRow* pills_ = nullptr;
    TaskPanelOverlay* overlay_ = nullptr;
};

// Sets the view to none and folds the unfolded background task.
void closeTaskPanel(StateContainer& container);
// Opens view, or closes it when it is the open one; folds the unfolded task either way.
void toggleTaskPanel(StateContainer& container, TaskPanelView view);

} // namespace tallisk
