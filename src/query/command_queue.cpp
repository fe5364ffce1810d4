/*
 * Keeps queued input in arrival order and applies priority only when reading, so a snapshot or a
 * recall still sees the order of entry. Adding stores an immutable shared copy, and the pointer
 * handed back is what later identifies that entry for removal. A change updates the list first,
 * then raises the version and emits the signal, then calls the logger, so a directly connected
 * slot already sees the finished queue. Peeking and listing by priority change nothing.
 */
#include "query/command_queue.h"

namespace tallisk {

namespace {
// Lower ranks are served first: next and an empty priority give 1, later gives 2.
int rankOf(const std::optional<QueuePriority>& p)
{
    return p.value_or(QueuePriority::next) == QueuePriority::next ? 1 : 2;
}
} // namespace

QString commandModeText(CommandMode mode)
{
    switch (mode) {
    case CommandMode::prompt: return QStringLiteral("CommandMode.prompt");
    case CommandMode::bash: return QStringLiteral("CommandMode.bash");
    case CommandMode::taskNotification: return QStringLiteral("CommandMode.taskNotification");
    }
    // Only a value outside the enumerators gets here, and the result is a null string.
    return {};
}

QString queuePriorityText(QueuePriority priority)
{
    return priority == QueuePriority::next ? QStringLiteral("QueuePriority.next") : QStringLiteral("QueuePriority.later");
}

QString queueOperationText(QueueOperation operation)
{
    switch (operation) {
    case QueueOperation::enqueue: return QStringLiteral("QueueOperation.enqueue");
    case QueueOperation::dequeue: return QStringLiteral("QueueOperation.dequeue");
    case QueueOperation::remove: return QStringLiteral("QueueOperation.remove");
    case QueueOperation::popAll: return QStringLiteral("QueueOperation.popAll");
    }
    return {};
}

CommandQueue::CommandQueue(QObject* parent) : QObject(parent) {}

QueuedCommandPtr CommandQueue::add(QueuedCommand command, QueuePriority defaultPriority)
{
    // The command's own priority wins. The default fills only an empty one, so a stored entry has
    // its priority set.
    if (!command.priority)
        command.priority = defaultPriority;
    auto stored = std::make_shared<const QueuedCommand>(std::move(command));
    commands_ << stored;
    bump();
    log(QueueOperation::enqueue, stored->value);
    return stored;
}

QueuedCommandPtr CommandQueue::enqueue(const QueuedCommand& command)
{
    return add(command, QueuePriority::next);
}

QueuedCommandPtr CommandQueue::enqueuePendingNotification(const QueuedCommand& command)
{
    return add(command, QueuePriority::later);
}

QueuedCommandPtr CommandQueue::peek(const Filter& filter) const
{
    QueuedCommandPtr best;
    for (const auto& c : commands_) {
        if (filter && !filter(*c))
            continue;
        // Strictly less keeps the oldest among equals: with late (later), a and b (both next)
        // queued in that order, a replaces late and b does not replace a.
        if (!best || rankOf(c->priority) < rankOf(best->priority))
            best = c;
    }
    return best;
}

QueuedCommandPtr CommandQueue::dequeue(const Filter& filter)
{
    QueuedCommandPtr found = peek(filter);
    if (!found)
        return nullptr;
    // removeOne compares pointers, so another entry with the same text stays queued.
    commands_.removeOne(found);
    bump();
    log(QueueOperation::dequeue);
    return found;
}

QList<QueuedCommandPtr> CommandQueue::dequeueAllMatching(const Filter& predicate)
{
    QList<QueuedCommandPtr> removed;
    QList<QueuedCommandPtr> kept;
    // Unlike the filter in peek, the predicate is not tested for being empty, so callers must pass
    // a callable one. Both lists keep the arrival order.
    for (const auto& c : commands_)
        (predicate(*c) ? removed : kept) << c;
    commands_ = kept;
    // The version rises once per call, also when nothing matched.
    bump();
    for (qsizetype i = 0; i < removed.size(); ++i)
        log(QueueOperation::dequeue);
    return removed;
}

void CommandQueue::remove(const QList<QueuedCommandPtr>& commands)
{
    if (commands.isEmpty())
        return;
    for (const auto& c : commands)
        commands_.removeOne(c);
    // One bump covers the whole list, while the log below gets one line per command.
    bump();
    for (qsizetype i = 0; i < commands.size(); ++i)
        log(QueueOperation::remove);
}

QList<QueuedCommandPtr> CommandQueue::getCommandsByMaxPriority(QueuePriority highest) const
{
    // Asking for next gives limit 1 and leaves out the later entries; asking for later gives 2,
    // which lets both ranks through.
    const int limit = rankOf(highest);
    QList<QueuedCommandPtr> out;
    for (const auto& c : commands_)
        if (rankOf(c->priority) <= limit)
            out << c;
    return out;
}

bool CommandQueue::isSlashCommand(const QueuedCommand& command)
{
    // A shell line is a command for the shell whatever it starts with ("!/bin/echo").
    return command.mode == CommandMode::prompt && !command.asPrompt && command.value.trimmed().startsWith(u'/');
}

bool CommandQueue::hasEditableCommands() const
{
    for (const auto& c : commands_)
        if (c->isEditable())
            return true;
    return false;
}

std::optional<PoppedEditable> CommandQueue::popAllEditable(int cursorOffset, const QString& currentText)
{
    // Joined lines run as one text in the mode of its first line: only entries of the first
    // one's kind come back (a slash command alone), the others stay queued for later.
    enum class Kind { prompt, shell, slash };
    const auto kindOf = [](const QueuedCommand& c) {
        return c.mode == CommandMode::bash ? Kind::shell : isSlashCommand(c) ? Kind::slash : Kind::prompt;
    };
    QList<QueuedCommandPtr> popped;
    QList<QueuedCommandPtr> kept;
    std::optional<Kind> kind;
    for (const auto& c : commands_) {
        // The first editable entry fixes the kind for the whole recall; notifications and meta
        // entries are passed over.
        if (c->isEditable() && !kind)
            kind = kindOf(*c);
        // Reading kind is valid here because an editable entry has set it by now. A slash command
        // is taken only while popped is empty: from /commit, /review, tidy only /commit leaves the
        // queue.
        const bool takes = c->isEditable() && kindOf(*c) == *kind && (*kind != Kind::slash || popped.isEmpty());
        (takes ? popped : kept) << c;
    }
    // Nothing taken means nothing changed, so the version and the log stay as they are.
    if (popped.isEmpty())
        return std::nullopt;
    commands_ = kept;
    bump();
    for (const auto& c : popped)
        log(QueueOperation::popAll, c->value);

    PoppedEditable out;
    QStringList parts;
    QStringList allValues;
    for (const auto& c : popped) {
        // A shell line comes back as it was typed, with its "!", so it runs as a shell line again.
        const QString typed = c->mode == CommandMode::bash ? QStringLiteral("!") + c->value : c->value;
        allValues << typed;
        if (!typed.isEmpty())
            parts << typed;
    }
    if (!currentText.isEmpty())
        parts << currentText;
    out.text = parts.join(u'\n');
    for (const auto& c : popped)
        if (c->preparedMessage && c->preparedMessage->photoRefs)
            out.images << *c->preparedMessage->photoRefs;
    for (const auto& c : popped)
        if (c->preparedMessage && c->preparedMessage->fileRefs)
            out.files << *c->preparedMessage->fileRefs;
    // Shifts the cursor by the recalled text placed before the current one, plus the line break
    // between them. With a and b queued, c typed and the cursor at 0, "a\nb" is 3 long, plus 1
    // gives 4, where c starts in "a\nb\nc".
    out.baseOffset = cursorOffset + int(allValues.join(u'\n').size()) + (currentText.isEmpty() ? 0 : 1);
    return out;
}

void CommandQueue::bump()
{
    // Raised before the signal, so a slot that calls version() reads the same number it was
    // passed.
    ++version_;
    Q_EMIT versionChanged(version_);
}

void CommandQueue::log(QueueOperation op, const std::optional<QString>& text) const
{
    if (logger_)
        logger_(op, text);
}

} // namespace tallisk
