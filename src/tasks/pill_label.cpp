/*
 * Turns a list of tasks into one short translated label, and tells whether a task counts as a
 * background one. The label names the kind when all tasks share it and is general otherwise.
 * getPillLabel counts whatever it is given and does not call isBackgroundTask, so filtering has to
 * happen before it.
 */
#include "tasks/pill_label.h"

#include "tasks/local_agent/local_agent_state.h"
#include "utils/i18n/i18n.h"

namespace tallisk {

namespace {
// Whole sentences for one and for many, so a catalog can say each its own way.
QString countedLabel(qsizetype n, const char* one, const char* many)
{
    return n == 1 ? I(QString::fromUtf8(one)) : I(QString::fromUtf8(many), {{QStringLiteral("count"), n}});
}
} // namespace

QString getPillLabel(const QList<std::shared_ptr<TaskStateBase>>& states)
{
    const qsizetype n = states.size();
    // first() below needs a non-empty list.
    if (n == 0)
        return {};
    const TaskType first = states.first()->type;
    bool same = true;
    for (const auto& s : states)
        same = same && s->type == first;
    if (same) {
        switch (first) {
        // Carries no count: two dreams read the same as one.
        case TaskType::dream:
            return I(QStringLiteral("dreaming"));
        case TaskType::localAgent:
            return countedLabel(n, I18N_NOOP("1 local agent"), I18N_NOOP("{count} local agents"));
        case TaskType::localWorkflow:
            return countedLabel(n, I18N_NOOP("1 background workflow"), I18N_NOOP("{count} background workflows"));
        case TaskType::localBash:
            return countedLabel(n, I18N_NOOP("1 shell"), I18N_NOOP("{count} shells"));
        // Kinds without wording of their own take the general label: three remote agents give "3
        // background tasks".
        default:
            break;
        }
    }
    return countedLabel(n, I18N_NOOP("1 background task"), I18N_NOOP("{count} background tasks"));
}

bool isBackgroundTask(const TaskStateBase& state)
{
    if (state.status != TaskStatus::running && state.status != TaskStatus::pending)
        return false;
    // Only agents can be in the foreground; other kinds count as soon as they are pending or
    // running.
    const auto* agent = dynamic_cast<const LocalAgentTaskState*>(&state);
    return !agent || agent->isBackgrounded;
}

} // namespace tallisk
