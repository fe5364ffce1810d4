#pragma once

#include "tasks/task.h"
#include "utils/async/task_scope.h"

#include <QtCore/QDateTime>
#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

#include <functional>
#include <memory>

class QLabel;
class QVBoxLayout;

namespace tallisk {

class DelayTimer;
class DreamTaskState;
class LocalAgentTaskState;
class TaskRegistry;
class ToolRegistry;
struct ToolActivity;

// The tools a subagent's activities are named by; null while they load.
using ToolRegistryLookup = std::function<const ToolRegistry*()>;

// "Completed · 1m 5s · 1200 tokens · 3 tools": status once ended, time, tokens and tool uses.
QString agentTaskSummary(const LocalAgentTaskState& task, const QDateTime& now);
// "Search(caller)" by the tool's own name and summary; the raw tool name when it cannot tell.
QString agentActivityText(const ToolActivity& activity, const ToolRegistry* tools);
// The prompt as the detail shows it: cut to 297 characters and "…" beyond 300.
QString agentPromptShown(const QString& prompt);
// "Reviewing 3 sessions · 2 files touched", then the turns shown, oldest first.
QStringList dreamTaskLines(const DreamTaskState& task);

// The detail body of a subagent task: summary, live progress, plan or prompt, error, Stop. It
// ticks every second while the run goes on.
class AgentTaskDetailBody : public QWidget {
    Q_OBJECT
public:
    static constexpr int kTickMs = 1000;
    AgentTaskDetailBody(std::shared_ptr<LocalAgentTaskState> task, TaskRegistry* registry, ToolRegistryLookup tools,
                        QWidget* parent = nullptr);
    ~AgentTaskDetailBody() override;
    // The lines as drawn, top to bottom, for the screen tests.
    QStringList texts() const;
    bool stopShown() const;
    bool ticking() const;

private:
    std::shared_ptr<LocalAgentTaskState> current() const;
    void rebuild();
    void armTick();

    std::shared_ptr<LocalAgentTaskState> given_;
    QPointer<TaskRegistry> registry_;
    ToolRegistryLookup tools_;
    QVBoxLayout* column_ = nullptr;
    QWidget* content_ = nullptr;
    QWidget* stop_ = nullptr;
    DelayTimer* timer_ = nullptr;
    TaskScope tasks_;
};

// The detail body of a memory consolidation run; it follows the registry.
class DreamTaskDetailBody : public QWidget {
    Q_OBJECT
public:
    DreamTaskDetailBody(std::shared_ptr<DreamTaskState> task, TaskRegistry* registry, QWidget* parent = nullptr);
    QStringList texts() const;
    bool stopShown() const;

private:
    std::shared_ptr<DreamTaskState> current() const;
    void rebuild();

    std::shared_ptr<DreamTaskState> given_;
    QPointer<TaskRegistry> registry_;
    QVBoxLayout* column_ = nullptr;
    QWidget* content_ = nullptr;
    QWidget* stop_ = nullptr;
    TaskScope tasks_;
};

// The detail body of a task by its kind: dream, subagent or shell; null for any other kind.
QWidget* makeBackgroundTaskDetailBody(const std::shared_ptr<TaskStateBase>& task, TaskRegistry* registry,
                                      ToolRegistryLookup tools, QWidget* parent = nullptr);

} // namespace tallisk
