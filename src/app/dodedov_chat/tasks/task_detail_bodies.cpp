/*
 * Builds the unfolded detail of a background task, picking a widget by the task's runtime type,
 * and holds the text helpers behind it. An agent or dream body keeps a fixed frame with a Stop row
 * at the bottom and throws away and redraws a content widget above it on each rebuild. Rebuilds
 * come from the registry's change signal and, for agents, from a one-second timer as well, since
 * elapsed time moves without a state change. The text functions take plain state and return
 * strings, so they can be checked without a widget.
 */
#include "app/dodedov_chat/tasks/task_detail_bodies.h"

#include "app/components/app_action_button.h"
#include "app/components/app_colors.h"
#include "app/components/app_label.h"
#include "app/dodedov_chat/tasks/background_task_text.h"
#include "app/dodedov_chat/tasks/background_task_views.h"
#include "app/dodedov_chat/render/markdown_prose.h"
#include "tasks/dream/dream_task.h"
#include "tasks/local_agent/local_agent_state.h"
#include "tasks/local_shell/local_shell_task.h"
#include "tasks/task_registry.h"
#include "tool.h"
#include "tool_registry.h"
#include "utils/delay_timer.h"
#include "utils/i18n/i18n.h"
#include "utils/xml.h"

#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

namespace tallisk {

namespace {

QString plural(qint64 n, const QString& one)
{
    return QString::number(n) + u' ' + one + (n == 1 ? QString() : QStringLiteral("s"));
}

// Whole sentences for one and for many, so a catalog can say each its own way.
QString countedLine(qint64 n, const char* one, const char* many)
{
    // Only the plural sentence gets the count as an argument; the singular must carry its own "1".
    // With n = 0 the plural is used.
    return n == 1 ? I(QString::fromUtf8(one)) : I(QString::fromUtf8(many), {{QStringLiteral("count"), n}});
}

QLabel* line(const QString& text, QRgb color, QWidget* parent, int px = 12, QFont::Weight weight = QFont::Normal)
{
    QLabel* l = appLabel(text, px, AppColors::color(color), weight);
    l->setParent(parent);
    // Prompts, tool names and error messages come through here. Without a fixed plain format
    // QLabel would guess, and text holding tags could be drawn as rich text.
    l->setTextFormat(Qt::PlainText);
    l->setWordWrap(true);
    return l;
}

// A right-aligned "Stop" that ends the task through its type's killer.
QWidget* stopRow(QWidget* parent, TaskScope& tasks, QPointer<TaskRegistry> registry, const QString& id)
{
    auto* row = new QWidget(parent);
    auto* l = new QHBoxLayout(row);
    l->setContentsMargins(0, 4, 0, 0);
    l->addStretch(1);
    auto* stop = new AppActionButton(I(QStringLiteral("Stop")), AppActionKind::text, row);
    // The scope is captured by reference, so it must outlive the button; both bodies pass their
    // own member and are the row's parent. The registry is held weakly and checked at the press,
    // because it may be gone while the row is still on screen.
    stop->onPressed([&tasks, registry, id] {
        if (registry)
            tasks.spawn([registry, id] { return stopBackgroundTask(id, registry.data()); }, "stop background task");
    });
    l->addWidget(stop);
    return row;
}

// Under the row's text: 24 in from the left, 12 below.
QVBoxLayout* detailFrame(QWidget* body)
{
    auto* col = new QVBoxLayout(body);
    col->setContentsMargins(24, 0, 8, 12);
    col->setSpacing(4);
    return col;
}

QWidget* planCard(const QString& plan, QWidget* parent)
{
    auto* card = new QWidget(parent);
    card->setObjectName(QStringLiteral("plan-card"));
    // Makes a bare QWidget draw the border from its style sheet. The sheet selects by object name
    // so that the labels inside the card do not get a border too.
    card->setAttribute(Qt::WA_StyledBackground);
    card->setStyleSheet(QStringLiteral("#plan-card { border: 1px solid #22C55E; border-radius: 6px; }"));
    auto* col = new QVBoxLayout(card);
    col->setContentsMargins(8, 8, 8, 8);
    col->setSpacing(4);
    col->addWidget(line(I(QStringLiteral("Plan to implement")), AppColors::deepGreen, card, 13, QFont::Bold));
    col->addWidget(new MarkdownProse(plan, {}, card));
    return card;
}

// Collects the labels at any depth in child order, which matches the drawn order because the
// rebuilds create them top to bottom. Text that a child draws without a QLabel is not found.
QStringList labelTexts(const QWidget* content)
{
    QStringList out;
    for (QLabel* l : content->findChildren<QLabel*>())
        out << l->text();
    return out;
}

} // namespace

QString agentTaskSummary(const LocalAgentTaskState& task, const QDateTime& now)
{
    QStringList items;
    switch (task.status) {
    case TaskStatus::completed: items << QStringLiteral("Completed"); break;
    case TaskStatus::failed: items << QStringLiteral("Failed"); break;
    case TaskStatus::killed: items << QStringLiteral("Stopped"); break;
    default: break; // a pending task has no word of its own, and no stray separator
    }
    // A task without an end time is measured up to now, so repeated calls show it growing. The
    // clamp below turns a start in the future into 0 rather than a negative time.
    const QDateTime end = task.endTime.value_or(now);
    items << formatTaskDuration(std::max<qint64>(0, task.startTime.msecsTo(end)));
    // A final result wins over the live counters, even when it is smaller. With progress alone,
    // 1000 input and 200 output tokens give "1200 tokens"; a total of 0 leaves the item out.
    const qint64 tokens = task.result ? task.result->totalTokens
                          : task.progress ? task.progress->inputTokens + task.progress->outputTokens
                                          : 0;
    if (tokens > 0)
        items << QString::number(tokens) + QStringLiteral(" tokens");
    const int uses = task.result ? task.result->toolUseCount : task.progress ? task.progress->toolUseCount : 0;
    if (uses > 0)
        items << plural(uses, QStringLiteral("tool"));
    return items.join(QStringLiteral(" · "));
}

// Falls back to the raw tool name when there is no registry, the tool is unknown, its shown name
// is empty, or one of its calls throws a std::exception. One misbehaving tool therefore cannot
// break the drawing of the whole body.
QString agentActivityText(const ToolActivity& activity, const ToolRegistry* tools)
{
    try {
        const std::shared_ptr<AiTool> tool = tools ? tools->lookup(activity.toolName) : nullptr;
        if (!tool)
            return activity.toolName;
        const QString name = tool->userFacingName(activity.input);
        if (name.isEmpty())
            return activity.toolName;
        const QString summary = tool->getToolUseSummary(activity.input).value_or(QString());
        return summary.isEmpty() ? name : name + u'(' + summary + u')';
    } catch (const std::exception&) {
        return activity.toolName;
    }
}

QString agentPromptShown(const QString& prompt)
{
    // The limit and the cut differ: 300 characters stay whole, while 301 become 297 plus the
    // ellipsis, 298 in all.
    return prompt.size() > 300 ? prompt.left(297) + QChar(0x2026) : prompt;
}

QStringList dreamTaskLines(const DreamTaskState& task)
{
    QStringList head{countedLine(task.sessionsReviewing, I18N_NOOP("Reviewing 1 session"), I18N_NOOP("Reviewing {count} sessions"))};
    if (!task.writtenPaths.isEmpty())
        head << countedLine(task.writtenPaths.size(), I18N_NOOP("1 file touched"), I18N_NOOP("{count} files touched"));
    QStringList lines{head.join(QStringLiteral(" · "))};
    // Turns with neither text nor tool uses are dropped before counting, so they take up none of
    // the six places. With 9 turns of which one is blank, 8 remain, 2 are reported as earlier and
    // the last 6 are listed.
    QList<DreamTurn> turns;
    for (const DreamTurn& t : task.turns)
        if (!t.text.isEmpty() || t.toolUseCount > 0)
            turns << t;
    const qsizetype dropped = std::max<qsizetype>(0, turns.size() - 6);
    if (dropped > 0)
        lines << countedLine(dropped, I18N_NOOP("(1 earlier turn)"), I18N_NOOP("({count} earlier turns)"));
    for (qsizetype i = dropped; i < turns.size(); ++i) {
        const DreamTurn& t = turns[i];
        lines << (t.text.isEmpty() ? countedLine(t.toolUseCount, I18N_NOOP("(1 tool use)"), I18N_NOOP("({count} tool uses)")) : t.text);
    }
    if (turns.isEmpty())
        lines << (task.status == TaskStatus::running ? I(QStringLiteral("Starting…")) : I(QStringLiteral("(no text output)")));
    return lines;
}

AgentTaskDetailBody::AgentTaskDetailBody(std::shared_ptr<LocalAgentTaskState> task, TaskRegistry* registry, ToolRegistryLookup tools,
                                         QWidget* parent)
    : QWidget(parent), given_(std::move(task)), registry_(registry), tools_(std::move(tools))
{
    column_ = detailFrame(this);
    // The Stop row must exist before the first rebuild, which inserts its content above it and
    // sets its visibility.
    stop_ = stopRow(this, tasks_, registry_, given_->id);
    column_->addWidget(stop_);
    timer_ = new DelayTimer(this);
    timer_->setSingleShot(true);
    connect(timer_, &DelayTimer::timeout, this, [this] {
        rebuild();
        armTick();
    });
    // Without a registry there is no change signal, and the timer alone keeps this body current.
    if (registry_)
        connect(registry_, &TaskRegistry::changed, this, &AgentTaskDetailBody::rebuild);
    rebuild();
    armTick();
}

AgentTaskDetailBody::~AgentTaskDetailBody() { timer_->stop(); }

std::shared_ptr<LocalAgentTaskState> AgentTaskDetailBody::current() const { return liveTaskState(registry_.data(), given_); }

// Arms one tick at a time, and only while the status is not terminal. When a task ends, the tick
// already pending still fires once, rebuilds, and is then not armed again. A pending task ticks
// too, although its Stop row stays hidden.
void AgentTaskDetailBody::armTick()
{
    timer_->stop();
    if (!isTerminalTaskStatus(current()->status))
        timer_->start(kTickMs);
}

void AgentTaskDetailBody::rebuild()
{
    const std::shared_ptr<LocalAgentTaskState> task = current();
    // The old content goes first, and its labels with it, so no pointer to a label may be kept
    // across rebuilds. Deleting null on the first call does nothing.
    delete content_;
    content_ = new QWidget(this);
    auto* col = new QVBoxLayout(content_);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(4);
    col->addWidget(line(agentTaskSummary(*task, QDateTime::currentDateTimeUtc()), AppColors::muted, content_));
    const bool running = task->status == TaskStatus::running;
    if (running && task->progress && !task->progress->recentActivities.isEmpty()) {
        col->addWidget(line(QStringLiteral("Progress"), AppColors::muted, content_, 12, QFont::DemiBold));
        const QList<ToolActivity>& acts = task->progress->recentActivities;
        // Asked again on each rebuild, since the lookup may return null at first; activities then
        // show raw tool names until a later rebuild finds the registry.
        const ToolRegistry* tools = tools_ ? tools_() : nullptr;
        for (qsizetype i = 0; i < acts.size(); ++i) {
            const bool last = i + 1 == acts.size();
            col->addWidget(line((last ? QStringLiteral("› ") : QStringLiteral("  ")) + agentActivityText(acts[i], tools),
                                last ? AppColors::ink : AppColors::muted, content_));
        }
    }
    const std::optional<QString> plan = extractTagTolerant(task->prompt, QStringLiteral("plan"));
    // A plan inside the prompt is shown in place of the prompt, and in full. A missing or blank
    // plan falls back to the shortened prompt.
    if (plan && !plan->trimmed().isEmpty()) {
        col->addWidget(planCard(*plan, content_));
    } else {
        col->addWidget(line(QStringLiteral("Prompt"), AppColors::muted, content_, 12, QFont::DemiBold));
        col->addWidget(line(agentPromptShown(task->prompt), AppColors::ink, content_));
    }
    if (task->status == TaskStatus::failed && task->error && !task->error->isEmpty()) {
        col->addWidget(line(QStringLiteral("Error"), AppColors::danger, content_, 12, QFont::DemiBold));
        col->addWidget(line(*task->error, AppColors::danger, content_));
    }
    column_->insertWidget(0, content_);
    stop_->setVisible(running);
}

QStringList AgentTaskDetailBody::texts() const { return labelTexts(content_); }

// Visibility is judged relative to this body, so the answer is right even before the body itself
// is on screen.
bool AgentTaskDetailBody::stopShown() const { return stop_->isVisibleTo(this); }
bool AgentTaskDetailBody::ticking() const { return timer_->isActive(); }

DreamTaskDetailBody::DreamTaskDetailBody(std::shared_ptr<DreamTaskState> task, TaskRegistry* registry, QWidget* parent)
    : QWidget(parent), given_(std::move(task)), registry_(registry)
{
    column_ = detailFrame(this);
    stop_ = stopRow(this, tasks_, registry_, given_->id);
    column_->addWidget(stop_);
    if (registry_)
        connect(registry_, &TaskRegistry::changed, this, &DreamTaskDetailBody::rebuild);
    rebuild();
}

std::shared_ptr<DreamTaskState> DreamTaskDetailBody::current() const { return liveTaskState(registry_.data(), given_); }

void DreamTaskDetailBody::rebuild()
{
    const std::shared_ptr<DreamTaskState> task = current();
    delete content_;
    content_ = new QWidget(this);
    auto* col = new QVBoxLayout(content_);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(4);
    const QStringList lines = dreamTaskLines(*task);
    for (qsizetype i = 0; i < lines.size(); ++i)
        col->addWidget(line(lines[i], i == 0 ? AppColors::muted : AppColors::ink, content_));
    column_->insertWidget(0, content_);
    stop_->setVisible(task->status == TaskStatus::running);
}

QStringList DreamTaskDetailBody::texts() const { return labelTexts(content_); }

bool DreamTaskDetailBody::stopShown() const { return stop_->isVisibleTo(this); }

// The runtime class decides, not the task's type field. A null task fails each cast and gives null
// like an unknown kind, so callers must check the result. The tools lookup is used by the agent
// body alone.
QWidget* makeBackgroundTaskDetailBody(const std::shared_ptr<TaskStateBase>& task, TaskRegistry* registry, ToolRegistryLookup tools,
                                      QWidget* parent)
{
    if (auto dream = std::dynamic_pointer_cast<DreamTaskState>(task))
        return new DreamTaskDetailBody(dream, registry, parent);
    if (auto agent = std::dynamic_pointer_cast<LocalAgentTaskState>(task))
        return new AgentTaskDetailBody(agent, registry, std::move(tools), parent);
    if (auto shell = std::dynamic_pointer_cast<LocalShellTaskState>(task))
        return new ShellTaskDetailBody(shell, registry, parent);
    return nullptr;
}

} // namespace tallisk
