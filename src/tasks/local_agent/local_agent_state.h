#pragma once

#include "tasks/local_agent/agent_progress.h"
#include "tasks/task.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <memory>
#include <optional>

namespace tallisk {

struct SubagentDefinition;

// The kill flag a run polls; the first abort wins, later ones change nothing.
class LocalAgentAbort {
public:
    bool aborted() const { return state_->aborted; }
    void abort() { state_->aborted = true; }
    // A test the run can hold after the task state is gone.
    std::function<bool()> test() const
    {
        return [s = state_] { return s->aborted; };
    }

private:
    struct State {
        bool aborted = false;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A subagent as a task of its conversation.
class LocalAgentTaskState : public TaskStateBase {
public:
    static constexpr int kMaxMessages = 50;

    LocalAgentTaskState(QString description, QString id, QString outputFile, std::optional<QString> toolUseId)
        : TaskStateBase(std::move(description), std::move(id), std::move(outputFile), std::move(toolUseId), TaskType::localAgent)
    {
    }

    QString prompt;
    QString agentType;
    std::optional<QString> model;
    bool isAsync = false;
    LocalAgentAbort abort;
    std::optional<AgentToolResult> result;
    std::optional<AgentProgress> progress;
    std::optional<QString> error;
    QStringList messages; // the newest kMaxMessages
    QStringList pendingMessages;
    bool isBackgrounded = false;
};

std::shared_ptr<LocalAgentTaskState> newLocalAgentTaskState(const SubagentDefinition& definition, QString description,
                                                            bool isBackground, QString outputFile, QString prompt,
                                                            QString id, std::optional<QString> model = std::nullopt,
                                                            std::optional<QString> toolUseId = std::nullopt);

} // namespace tallisk
