#pragma once

#include "app/components/app_dialogs.h"
#include "utils/async/task_scope.h"

#include <QtCore/QObject>
#include <QtCore/QPointer>

#include <functional>
#include <memory>
#include <optional>

class QAction;
class QMenu;
class QSystemTrayIcon;
class QWidget;

namespace tallisk {

// What the window's close button does, kept under "windows_close_behavior" by its name.
class CloseBehaviorStore {
public:
    static constexpr const char* kKey = "windows_close_behavior";
    static CloseBehavior read();
    static void update(CloseBehavior behavior);
};
QString toString(CloseBehavior behavior);

// The tray icon: a left click shows the window, a right click opens its menu ("Show Main Window",
// "Quit the app").
class DesktopTray : public QObject {
    Q_OBJECT
public:
    DesktopTray(QWidget* window, std::function<void()> quit, QObject* parent = nullptr);
    ~DesktopTray() override;

    void setup();
    // The menu entry with this key ("show_window", "quit_app"), as a click on it.
    void triggerMenuItem(const QString& key);
    QSystemTrayIcon* icon() const { return icon_; }
    QMenu* menu() const { return menu_; }
    void showWindow();

private:
    QPointer<QWidget> window_;
    std::function<void()> quit_;
    QSystemTrayIcon* icon_ = nullptr;
    QMenu* menu_ = nullptr;
};

// Answers the window's close button while close prevention is on: by the stored behaviour,
// asking when there is none. A close while one is being handled is dropped.
class DesktopCloseListener : public QObject {
    Q_OBJECT
public:
    // waitingPrompts: how many prompts wait unsent in the conversations' queues, for the question.
    DesktopCloseListener(QWidget* window, std::function<void()> quit, std::function<int()> waitingPrompts = {}, QObject* parent = nullptr);
    bool handling() const { return handling_; }
    void onWindowClose();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    Task<void> handleClose();
    Task<void> askThenAct();

    QPointer<QWidget> window_;
    std::function<void()> quit_;
    std::function<int()> waitingPrompts_;
    bool handling_ = false;
    TaskScope scope_;
};

// Turns close prevention on and installs the tray and the close listener; quit is what the
// tray's quit entry and a quit choice run.
void installDesktopCloseBehavior(QWidget* window, std::function<void()> quit, std::function<int()> waitingPrompts = {});
// Removes the tray and the listener; the window closes normally again.
void disposeDesktopCloseBehavior();
DesktopTray* installedDesktopTray();
DesktopCloseListener* installedCloseListener();
void hideMainWindow(QWidget* window);
// Brings the window back from the tray or the task bar, to the front.
void showMainWindow(QWidget* window);

// Ends the process by force when a quit has not ended it within the limit. Destroying it
// (the quit finished, or a test is done) calls it off.
class ExitWatchdog {
public:
    explicit ExitWatchdog(int ms);
    ~ExitWatchdog();
    ExitWatchdog(const ExitWatchdog&) = delete;
    ExitWatchdog& operator=(const ExitWatchdog&) = delete;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// Set once by the first quit and never cleared: close clicks are ignored from then on.
bool appQuitting();
void markAppQuitting();

} // namespace tallisk
