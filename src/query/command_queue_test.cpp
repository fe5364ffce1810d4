/*
 * Checks the queue through its public calls: serving order, version counting, logged operations
 * and the recall of editable entries into the composer. The recall cases run from a table, each
 * with a fresh queue that also holds a notification, which has to survive. Expected offsets count
 * UTF-16 units, as QString does.
 */
#include "query/command_queue.h"

#include <gtest/gtest.h>

using namespace tallisk;

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the global namespace
// with QString; inside the unnamed one below it would not be found. Failures then show readable
// text.
void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace {

// Without a priority the field stays empty, which lets the queue's own default apply.
QueuedCommand prompt(const QString& value, std::optional<QueuePriority> priority = std::nullopt)
{
    return QueuedCommand{CommandMode::prompt, value, nullptr, priority};
}

QStringList values(const QList<QueuedCommandPtr>& commands)
{
    QStringList out;
    for (const auto& c : commands)
        out << c->value;
    return out;
}

} // namespace

TEST(CommandQueue, NextIsServedBeforeLaterAndEveryChangeBumpsTheVersionOnce)
{
    CommandQueue q;
    QStringList ops;
    // An operation logged without text leaves a trailing space, which is why the remove entry is
    // looked up below as "QueueOperation.remove " with the space.
    q.setOperationLogger([&](QueueOperation op, const std::optional<QString>& text) { ops << queueOperationText(op) + u' ' + text.value_or(QString()); });
    q.enqueue(prompt(QStringLiteral("late"), QueuePriority::later));
    q.enqueue(prompt(QStringLiteral("a")));
    q.enqueue(prompt(QStringLiteral("b")));
    EXPECT_EQ(q.version(), 3);
    // The entry called late came in first but ranks behind, and a is older than b.
    EXPECT_EQ(q.peek()->value, QStringLiteral("a"));
    EXPECT_EQ(values(q.getCommandsByMaxPriority(QueuePriority::next)), (QStringList{"a", "b"}));
    EXPECT_EQ(values(q.getCommandsByMaxPriority(QueuePriority::later)), (QStringList{"late", "a", "b"}));

    // A notification without a priority waits behind prompts; through enqueue it would not.
    const auto note = q.enqueuePendingNotification(QueuedCommand{CommandMode::taskNotification, QStringLiteral("done"), nullptr, std::nullopt, true});
    EXPECT_EQ(note->priority, QueuePriority::later);

    EXPECT_TRUE(q.dequeueAllMatching([](const QueuedCommand&) { return false; }).isEmpty());
    // Four additions make 4, and the call that matched nothing still adds 1.
    EXPECT_EQ(q.version(), 5);
    EXPECT_EQ(q.dequeue()->value, QStringLiteral("a"));
    q.remove({});
    // The dequeue made it 6; removing an empty list returns before the bump.
    EXPECT_EQ(q.version(), 6);
    // Only b is left at this priority, since a was dequeued above.
    q.remove(q.getCommandsByMaxPriority(QueuePriority::next));
    EXPECT_EQ(values(q.snapshot()), (QStringList{"late", "done"}));
    EXPECT_EQ(ops.first(), QStringLiteral("QueueOperation.enqueue late"));
    EXPECT_TRUE(ops.contains(QStringLiteral("QueueOperation.remove ")));
    EXPECT_TRUE(CommandQueue::isSlashCommand(prompt(QStringLiteral("  /compact"))));
    // A shell line is the shell's, whatever it starts with: "!/bin/echo" never runs as a command.
    EXPECT_FALSE(CommandQueue::isSlashCommand(QueuedCommand{CommandMode::bash, QStringLiteral("/bin/echo hi"), nullptr}));
}

// Recalled into the composer, a queued shell line keeps its "!", so it is shown and runs as one.
TEST(CommandQueue, ARecalledShellLineComesBackAsAShellLine)
{
    CommandQueue q;
    q.enqueue(QueuedCommand{CommandMode::bash, QStringLiteral("rm -rf build"), nullptr});
    const auto popped = q.popAllEditable(0, QStringLiteral("now"));
    ASSERT_TRUE(popped);
    EXPECT_EQ(popped->text, QStringLiteral("!rm -rf build\nnow"));
    // "!rm -rf build" has 13 characters with its mark, and the line break before the current text
    // makes 14.
    EXPECT_EQ(popped->baseOffset, 14);
}

TEST(CommandQueue, PopAllEditableJoinsTheTextsAndPlacesTheCursor)
{
    struct Case {
        const char* name;
        QStringList queued; // "!" first: a shell line
        QString current;
        int cursor;
        QString text;
        int offset;
        QStringList left; // still queued after the recall
    };
    // The shell case gives 9: "!make" is 5, the line break 1 and "!ls" 3, with nothing added for
    // an empty current text. The unicode case gives 5 because the emoji takes two UTF-16 units: 2
    // + 1 + 2.
    const Case cases[] = {
        {"with current text", {"a", "b"}, "c", 0, "a\nb\nc", 4, {}},
        {"without current text", {"a", "b"}, "", 0, "a\nb", 3, {}},
        {"an empty value still counts in the offset", {"", "b"}, "c", 2, "b\nc", 5, {}},
        {"unicode", {QString::fromUtf8("你好 🌱")}, "", 0, QString::fromUtf8("你好 🌱"), 5, {}},
        // Joined, the prompt would run as part of a shell script.
        {"a shell line first takes only shell lines", {"!make", "why did it fail; rm it all", "!ls"}, "", 0, "!make\n!ls", 9,
         {"why did it fail; rm it all"}},
        {"a prompt first leaves the shell lines", {"why", "!make"}, "", 0, "why", 3, {"make"}},
        {"a slash command comes back alone", {"/commit", "/review", "tidy"}, "", 0, "/commit", 7, {"/review", "tidy"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CommandQueue q;
        for (const QString& v : c.queued) {
            // The mark only selects the mode and is cut from the stored value, so a shell line
            // left in the queue is expected as "make", not "!make".
            const bool shell = v.startsWith(u'!');
            const QString value = shell ? v.mid(1) : v;
            auto message = std::make_shared<UserMessage>(value);
            // One image per entry makes the image count equal the number of entries recalled:
            // three queued with one left gives 2.
            message->photoRefs = QList<ChatImageRef>{ChatImageRef{}};
            q.enqueue(QueuedCommand{shell ? CommandMode::bash : CommandMode::prompt, value, message});
        }
        q.enqueuePendingNotification(QueuedCommand{CommandMode::taskNotification, QStringLiteral("task"), nullptr, std::nullopt, true});
        const auto popped = q.popAllEditable(c.cursor, c.current);
        ASSERT_TRUE(popped);
        EXPECT_EQ(popped->text, c.text);
        EXPECT_EQ(popped->baseOffset, c.offset);
        EXPECT_EQ(popped->images.size(), c.queued.size() - c.left.size());
        EXPECT_EQ(values(q.snapshot()), c.left + QStringList{"task"});
        // With entries left over, another recall would return them, so only a fully recalled queue
        // is tested for giving nothing. There the notification alone remains, and it is not
        // editable.
        if (!c.left.isEmpty())
            continue;
        EXPECT_FALSE(q.popAllEditable(0, QString()));
    }
}
