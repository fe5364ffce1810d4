/*
 * Holds what all kinds of task share: the fixed names of types and statuses, the state a task
 * begins with, the making of ids, and the one process-wide slot for the sink that takes
 * notifications.
 */
#include "tasks/task.h"

#include <QtCore/QRandomGenerator>

namespace tallisk {

QString taskTypeWireName(TaskType type)
{
    switch (type) {
    case TaskType::localBash: return QStringLiteral("local_bash");
    case TaskType::localAgent: return QStringLiteral("local_agent");
    case TaskType::remoteAgent: return QStringLiteral("remote_agent");
    case TaskType::inProcessTeammate: return QStringLiteral("in_process_teammate");
    case TaskType::localWorkflow: return QStringLiteral("local_workflow");
    case TaskType::monitorMcp: return QStringLiteral("monitor_mcp");
    case TaskType::dream: return QStringLiteral("dream");
    }
    // Reached only by a value outside the enum. The switch has no default, so a compiler can warn
    // when a new type lacks a name.
    return {};
}

QString taskStatusName(TaskStatus status)
{
    switch (status) {
    case TaskStatus::pending: return QStringLiteral("pending");
    case TaskStatus::running: return QStringLiteral("running");
    case TaskStatus::completed: return QStringLiteral("completed");
    case TaskStatus::failed: return QStringLiteral("failed");
    case TaskStatus::killed: return QStringLiteral("killed");
    }
    return {};
}

bool isTerminalTaskStatus(TaskStatus status)
{
    return status == TaskStatus::completed || status == TaskStatus::failed || status == TaskStatus::killed;
}

// startTime is the moment of construction, while the status is still pending.
TaskStateBase::TaskStateBase(QString description, QString id, QString outputFile, std::optional<QString> toolUseId,
                             TaskType type)
    : id(std::move(id)), type(type), description(std::move(description)), toolUseId(std::move(toolUseId)),
      startTime(QDateTime::currentDateTime()), outputFile(std::move(outputFile))
{
}

QString secureBase36Text(int length)
{
    static const char alphabet[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    QString text;
    QRandomGenerator* secure = QRandomGenerator::system();
    while (text.size() < length) {
        // The low byte, 0 to 255. 251 gives index 35, "z"; 252 to 255 would make "0" to "3"
        // likelier than the rest.
        const quint32 b = secure->generate() & 0xFF;
        // 252 = 7 * 36: drawing again keeps each character uniform.
        if (b >= 252)
            continue;
        text += QLatin1Char(alphabet[b % 36]);
    }
    return text;
}

QString generateTaskId(TaskType type)
{
    // Indexed by the enum's number, so the letters must keep the order of TaskType: dream is 6 and
    // gets "d".
    static const char prefixes[] = {'b', 'a', 'r', 't', 'w', 'm', 'd'};
    return QLatin1Char(prefixes[int(type)]) + secureBase36Text(8);
}

namespace {
// Until a sink is set this is an empty std::function, which throws when called, so it needs
// testing first.
TaskNotificationSink& sinkSlot()
{
    static TaskNotificationSink sink;
    return sink;
}
} // namespace

void setTaskNotificationSink(TaskNotificationSink sink)
{
    sinkSlot() = std::move(sink);
}

const TaskNotificationSink& taskNotificationSink()
{
    return sinkSlot();
}

} // namespace tallisk
