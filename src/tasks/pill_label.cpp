#include "tasks/pill_label.h"

#include "tasks/local_agent/local_agent_state.h"

namespace tallisk {

namespace {
QString counted(qsizetype n, const char* one, const char* many)
{
    if (n == 1)
        return QStringLiteral("1 ") + QLatin1String(one);
    return QString::number(n) + QLatin1Char(' ') + QLatin1String(many);
}
} // namespace

QString getPillLabel(const QList<std::shared_ptr<TaskStateBase>>& states)
{
    const qsizetype n = states.size();
    if (n == 0)
        return {};
    const TaskType first = states.first()->type;
    bool same = true;
    for (const auto& s : states)
        same = same && s->type == first;
    if (same) {
        switch (first) {
        case TaskType::dream:
            return QStringLiteral("dreaming");
        case TaskType::localAgent:
            return counted(n, "local agent", "local agents");
        case TaskType::localWorkflow:
            return counted(n, "background workflow", "background workflows");
        case TaskType::localBash:
            return counted(n, "shell", "shells");
        default:
            break;
        }
    }
    return QString::number(n) + (n == 1 ? QStringLiteral(" background task") : QStringLiteral(" background tasks"));
}

bool isBackgroundTask(const TaskStateBase& state)
{
    if (state.status != TaskStatus::running && state.status != TaskStatus::pending)
        return false;
    const auto* agent = dynamic_cast<const LocalAgentTaskState*>(&state);
    return !agent || agent->isBackgrounded;
}

} // namespace tallisk
