#pragma once

#include "app/components/app_dialog_shell.h"
#include "utils/async/task.h"
#include "utils/async/task_scope.h"

#include <QtCore/QObject>
#include <QtCore/QPointer>

#include <functional>
#include <optional>

class QWidget;

namespace tallisk {

class StateContainer;

// Warns once per conversation view when MCP servers drive browsers of their own next to the
// integrated browser agent, and lets the user open the MCP settings, turn the agent off, or
// stop the reminder for the same set of servers.
class BrowserConflictWarning : public QObject {
    Q_OBJECT
public:
    // pushRoute opens a route over the chat ("/settings/mcp").
    BrowserConflictWarning(StateContainer& container, QWidget* area, std::function<void(const QString& route)> pushRoute);

    // Runs the check unless it ran for this conversation already.
    void maybeWarn();
    // The conversation changed: the next check runs again.
    void reset() { done_ = false; }
    bool checked() const { return done_; }
    // The open dialog, for the screen tests.
    AppDialogRoute* dialog() const { return dialog_; }

private:
    Task<void> run();

    StateContainer& container_;
    QPointer<QWidget> area_;
    std::function<void(const QString&)> pushRoute_;
    bool done_ = false;
    QPointer<AppDialogRoute> dialog_;
    TaskScope tasks_;
};

// Moves "browser_agent" from the enabled to the disabled features, keeping every other setting.
void disableBrowserAgentFeature(StateContainer& container);

} // namespace tallisk
