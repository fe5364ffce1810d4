#pragma once

#include <QtCore/QDateTime>
#include <QtCore/QString>

#include <functional>
#include <optional>

namespace tallisk {

enum class TaskType { localBash, localAgent, remoteAgent, inProcessTeammate, localWorkflow, monitorMcp, dream };
enum class TaskStatus { pending, running, completed, failed, killed };

// "local_bash", "local_agent", ...: the name used in every text, JSON field and diagnostic.
QString taskTypeWireName(TaskType type);
QString taskStatusName(TaskStatus status);
bool isTerminalTaskStatus(TaskStatus status);

// The common state of everything the agent starts that outlives one tool call. Kinds derive
// from it; updates change a state in place through the registry.
class TaskStateBase {
public:
    TaskStateBase(QString description, QString id, QString outputFile, std::optional<QString> toolUseId, TaskType type);
    virtual ~TaskStateBase() = default;

    QString id;
    TaskType type;
    TaskStatus status = TaskStatus::pending;
    std::optional<QString> sessionId;
    QString description;
    std::optional<QString> toolUseId;
    QDateTime startTime;
    std::optional<QDateTime> endTime;
    QString outputFile;
    bool notified = false;
};

// The type's prefix letter ("b" for local_bash) and 8 characters of 0-9a-z from a secure source.
QString generateTaskId(TaskType type);
// length characters of 0-9a-z, each uniform, from a secure source.
QString secureBase36Text(int length);

// Where finished tasks report: (session id, text) queues a task notification in that
// session. Set once at application start; empty drops notifications.
using TaskNotificationSink = std::function<void(const std::optional<QString>& sessionId, const QString& text)>;
void setTaskNotificationSink(TaskNotificationSink sink);
const TaskNotificationSink& taskNotificationSink();

} // namespace tallisk
