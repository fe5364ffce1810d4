/*
 * Drives the prompt expansion with a fake shell that replies from a table after a chosen delay.
 * The delays decide which command finishes or fails first, and the fake's log of starts, stops and
 * ends shows what ran and in which order. The tests cover replacement of text, parallel starts,
 * error messages and the stopping of leftover commands.
 */
#include "utils/prompt_shell_execution.h"

#include "utils/async/timeout.h"

#include "tests/support/async_test.h"

#include <QtCore/QHash>

#include <gtest/gtest.h>

#include <stdexcept>

using namespace tallisk;
using tallisk::test::runTask;

namespace {

// The error, when set, is thrown after the delay in place of returning the result.
struct Reply {
    int delayMs = 0; // below 0: runs until it is stopped

    PromptShellResult result;
    std::exception_ptr error;
};

// A runner that answers from a table after a delay and logs starts and ends.
struct FakeShell {
    QHash<QString, Reply> replies;
    QStringList log;

    // The returned function holds a pointer to this object, so the FakeShell must outlive the
    // expansion that uses it.
    PromptShellRunner runner()
    {
        return [this](const QString& command, const AbortSignal& stop) -> Task<PromptShellResult> {
            log << "start " + command;
            // A command absent from the table succeeds with no delay and prints "out of " plus its
            // own text, so tests list only the replies they care about.
            const Reply r = replies.value(command, Reply{0, {"out of " + command, {}}, {}});
            AbortSignal signal = stop;
            const AbortListenerId listener = signal.addAbortListener([this, command] { log << "stop " + command; });
            if (r.delayMs < 0)
                co_await signal.whenAborted();
            else
                co_await sleepFor(r.delayMs);
            // Removed after a normal wait, so that a later abort doesn't log a stop for a finished
            // command.
            signal.removeAbortListener(listener);
            log << "end " + command;
            if (r.error)
                std::rethrow_exception(r.error);
            co_return r.result;
        };
    }
};

TEST(PromptShell, ExpandsBlocksAndInlineCommandsByPosition)
{
    FakeShell shell;
    // The padding and the blank stderr check trimming; the delays make ls finish before git status
    // although it stands later in the text.
    shell.replies["git status"] = {30, {"  clean  \n", ""}, {}};
    shell.replies["ls"] = {1, {"a\nb", " warn \n"}, {}};
    shell.replies["quiet"] = {5, {"", "  "}, {}};
    shell.replies["err only"] = {1, {"", "bad"}, {}};

    struct Case {
        QString text;
        QString expected;
    };
    // The "xcleany " case shows that a block may touch the words around it, while an inline
    // command needs white space before it. There quiet prints only blanks, so nothing but the
    // space before it remains.
    const QList<Case> cases = {
        {"Status: !`git status` and !`ls`", "Status: clean and a\nb\n[stderr]\nwarn"},
        {"!`ls`\nnext", "a\nb\n[stderr]\nwarn\nnext"},
        {"```!\nquiet\n```|", "|"},
        {"```! err only```", "[stderr]\nbad"},
        {"x```!  \n  git status\n```y !`quiet`", "xcleany "},
        {"word!`ls` stays", "word!`ls` stays"},
        {"```!   \n```", "```!   \n```"},
        {"!`  ` and !``", "!`  ` and !``"},
        {"no commands at all", "no commands at all"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(runTask(executeShellCommandsInPrompt(c.text, shell.runner())), c.expected) << c.text.toStdString();
    EXPECT_FALSE(shell.log.contains("start word")) << "a command inside a word ran";
}

TEST(PromptShell, RunsAllCommandsAtOnceAndRepeatsRepeatedOnes)
{
    FakeShell shell;
    int calls = 0;
    shell.replies["slow"] = {40, {"S", ""}, {}};
    shell.replies["fast"] = {1, {"F", ""}, {}};
    // Counts calls in front of the fake, which it holds as its own copy of the runner function.
    auto counting = [&, inner = shell.runner()](const QString& c, const AbortSignal& stop) {
        ++calls;
        return inner(c, stop);
    };
    EXPECT_EQ(runTask(executeShellCommandsInPrompt("```!slow```, !`fast` !`fast`", counting)), "S, F F");
    // Two distinct commands but three matches: a repeated command runs again and its earlier
    // output is not reused.
    EXPECT_EQ(calls, 3);
    // Three starts before the first end prove that no command waits for another.
    EXPECT_EQ(shell.log.mid(0, 3), (QStringList{"start slow", "start fast", "start fast"}));
    EXPECT_EQ(shell.log.last(), "end slow");

    calls = 0;
    EXPECT_EQ(runTask(executeShellCommandsInPrompt("plain text", counting)), "plain text");
    EXPECT_EQ(calls, 0);
}

TEST(PromptShell, FailuresFailTheWholeExpansion)
{
    struct Case {
        std::exception_ptr error;
        QString expected;
    };
    // Covers the typed branches of the message builder: a refusal with and without text, an
    // interruption, a failure with output on both streams, and an exception that is no shell
    // error.
    const QList<Case> cases = {
        {std::make_exception_ptr(PromptShellPermissionError("rm is not allowed")),
         "Shell command permission check failed for pattern \"!`bad`\": rm is not allowed"},
        {std::make_exception_ptr(PromptShellPermissionError("")),
         "Shell command permission check failed for pattern \"!`bad`\": Permission denied"},
        {std::make_exception_ptr(PromptShellError("", "", true)),
         "Shell command interrupted for pattern \"!`bad`\": [Command interrupted]"},
        {std::make_exception_ptr(PromptShellError(" partial ", " boom ", false)),
         "Shell command failed for pattern \"!`bad`\": partial\n[stderr]\nboom"},
        {std::make_exception_ptr(std::logic_error("runner gone")), "[Error]\nrunner gone"},
    };
    for (const Case& c : cases) {
        FakeShell shell;
        // fine has no table entry and succeeds first, yet its output must not reach the caller
        // once bad fails.
        shell.replies["bad"] = {1, {}, c.error};
        try {
            runTask(executeShellCommandsInPrompt("ok: !`fine` then !`bad`", shell.runner()));
            ADD_FAILURE() << "expanded despite " << c.expected.toStdString();
        } catch (const PromptShellCommandError& e) {
            EXPECT_EQ(QString::fromStdString(e.what()), c.expected);
        }
    }

    // The failure that happens first is reported.
    FakeShell shell;
    // late comes first in the text but fails at 40 ms, early at 1 ms, so the order of time and not
    // of text decides.
    shell.replies["late"] = {40, {}, std::make_exception_ptr(PromptShellPermissionError("late"))};
    shell.replies["early"] = {1, {}, std::make_exception_ptr(PromptShellPermissionError("early"))};
    EXPECT_THROW(
        {
            try {
                runTask(executeShellCommandsInPrompt("!`late` !`early`", shell.runner()));
            } catch (const PromptShellCommandError& e) {
                EXPECT_EQ(QString::fromStdString(e.what()),
                          "Shell command permission check failed for pattern \"!`early`\": early");
                // Thrown on so that EXPECT_THROW sees the exception after its message has been
                // checked.
                throw;
            }
        },
        PromptShellCommandError);
}

// A failure does not wait for the other commands: it fails the call at once and stops them.
TEST(PromptShell, FirstFailureStopsTheOtherCommands)
{
    FakeShell shell;
    // Ends only when stopped, so an expansion that waited for all its commands would never finish
    // here.
    shell.replies["hang"] = {-1, {}, {}};
    shell.replies["slow"] = {5000, {"S", ""}, {}};
    shell.replies["bad"] = {1, {}, std::make_exception_ptr(PromptShellPermissionError("no"))};
    try {
        runTask(executeShellCommandsInPrompt("!`hang` !`slow` !`fine` !`bad`", shell.runner()));
        ADD_FAILURE() << "expanded despite a refused command";
    } catch (const PromptShellCommandError& e) {
        EXPECT_EQ(QString::fromStdString(e.what()), "Shell command permission check failed for pattern \"!`bad`\": no");
    }
    EXPECT_TRUE(shell.log.contains("stop hang")) << shell.log.join(", ").toStdString();
    EXPECT_TRUE(shell.log.contains("stop slow")) << shell.log.join(", ").toStdString();
    // The cancelled sleep must not resume normally, as it would then log an end.
    EXPECT_FALSE(shell.log.contains("end slow"));

    // A runner that refuses before its first wait stops the expansion before the rest start.
    FakeShell eager;
    eager.replies["a"] = {-1, {}, {}};
    // A plain function, not a coroutine: for b it throws from the call itself, before a task
    // exists. The call sits inside the try block of the expansion's task, so it counts as that
    // command's failure.
    PromptShellRunner refusing = [&, inner = eager.runner()](const QString& c, const AbortSignal& stop) {
        if (c == u"b")
            throw PromptShellPermissionError("refused at once");
        return inner(c, stop);
    };
    EXPECT_THROW(runTask(executeShellCommandsInPrompt("!`a` !`b` !`c`", refusing)), PromptShellCommandError);
    // b is refused before it reaches the logging fake, c is never launched, and a, already
    // waiting, is stopped.
    EXPECT_EQ(eager.log, (QStringList{"start a", "stop a"}));
}

} // namespace
