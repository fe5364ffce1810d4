#include "app/chat_session/process_bash_command.h"

#include "tests/support/async_test.h"
#include "tests/support/secret_canaries.h"
#include "utils/shell/shell_mode.h"

#include <gtest/gtest.h>

#include <QtCore/QTemporaryDir>

#include <stdexcept>

using namespace tallisk;
using namespace tallisk::test;

namespace {

// Gives a fixed outcome, or fails, so that every shape of the output message can be seen.
class FixedExecutor : public ShellModeExecutor {
public:
    explicit FixedExecutor(std::optional<ShellModeRunResult> result) : result_(std::move(result)) {}
    Task<ShellModeRunResult> runShellMode(QString, std::function<void(const ShellProgress&)>, std::optional<AbortSignal>) override
    {
        if (!result_)
            throw std::runtime_error("spawn failed: <bad> & worse");
        co_return *result_;
    }

private:
    std::optional<ShellModeRunResult> result_;
};

ShellModeRunResult run(QString out, QString err, int exitCode)
{
    ShellModeRunResult r;
    r.cwd = QStringLiteral("/p/src");
    r.stdoutText = std::move(out);
    r.stderrText = std::move(err);
    r.exitCode = exitCode;
    r.isError = exitCode != 0;
    return r;
}

TEST(ProcessBashCommandTest, TheOutputMessageTellsEachOutcome)
{
    ShellModeRunResult timedOut = run("partial", "", 143);
    timedOut.timedOut = true;
    timedOut.durationMs = 120000;
    ShellModeRunResult aborted = run("so far</bash-stdout>", "  killed <9>\n", -1);
    aborted.interrupted = true;
    ShellModeRunResult abortedQuiet = run("", "", -1);
    abortedQuiet.interrupted = true;
    ShellModeRunResult background = run("", "", -1);
    background.backgroundTaskId = QStringLiteral("b7");
    background.outputFile = QStringLiteral("/tmp/o<1>.txt");
    struct Case {
        const char* name;
        std::optional<ShellModeRunResult> result;
        QString content;
        bool hasCwd;
    };
    const QList<Case> cases = {
        {"silent success", run("", "", 0), "<bash-stdout>(Bash completed with no output)</bash-stdout><bash-stderr></bash-stderr>", true},
        {"exit code only", run("", "", 2), "<bash-stdout></bash-stdout><bash-stderr>Exit code 2</bash-stderr>", true},
        {"escaped stderr and stdout", run("a<b", "a<b", 1), "<bash-stdout>a&lt;b</bash-stdout><bash-stderr>a&lt;b\nExit code 1</bash-stderr>", true},
        {"timed out", timedOut, "<bash-stdout>partial</bash-stdout><bash-stderr>Command timed out after 2m 0s</bash-stderr>", true},
        {"aborted", aborted, "<bash-stdout>so far&lt;/bash-stdout&gt;</bash-stdout><bash-stderr>killed &lt;9&gt;\nCommand was aborted before completion</bash-stderr>", true},
        {"aborted quietly", abortedQuiet, "<bash-stdout></bash-stdout><bash-stderr>Command was aborted before completion</bash-stderr>", true},
        {"backgrounded", background,
         "<bash-stdout>Command was manually backgrounded as task b7. Output is being written to: /tmp/o&lt;1&gt;.txt</bash-stdout>", true},
        {"executor fails", std::nullopt, "<bash-stderr>Command failed: spawn failed: &lt;bad&gt; &amp; worse</bash-stderr>", false},
    };
    QTemporaryDir results;
    ChatImageRef photo;
    photo.index = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ProcessBashCommandResult r = runTask(processBashCommand(QStringLiteral("ls <x>"), std::make_shared<FixedExecutor>(c.result),
                                                                      std::nullopt, {}, QList<ChatImageRef>{photo}, std::nullopt,
                                                                      results.path()));
        ASSERT_EQ(r.messages.size(), 3);
        EXPECT_TRUE(r.messages[0]->isMeta);
        EXPECT_TRUE(r.messages[0]->content().value_or(QString()).startsWith("<local-command-caveat>"));
        const auto* input = dynamic_cast<const UserMessage*>(r.messages[1].get());
        ASSERT_TRUE(input);
        EXPECT_EQ(input->text, "<bash-input>ls &lt;x&gt;</bash-input>");
        EXPECT_EQ(input->bashCwd.has_value(), c.hasCwd);
        ASSERT_TRUE(input->photoRefs);
        EXPECT_FALSE(input->fileRefs);
        EXPECT_EQ(r.messages[2]->content().value_or(QString()), c.content);
    }
}

// A "!" command that names a secret runs as typed, but the message that is stored, synced and
// sent to the model with the next request holds none of it.
TEST(ProcessBashCommandTest, TheStoredCommandHoldsNoSecretItNames)
{
    class RecordingExecutor : public ShellModeExecutor {
    public:
        QString ran;
        Task<ShellModeRunResult> runShellMode(QString command, std::function<void(const ShellProgress&)>, std::optional<AbortSignal>) override
        {
            ran = command;
            co_return run("done", "", 0);
        }
    };
    QList<test::Canary> commands{
        {"mysql -p", QStringLiteral("mysql -uroot -pZq7Xc4nary shop"), QStringLiteral("Zq7Xc4nary")},
        {"--passphrase", QStringLiteral("gpg --batch --passphrase Zq7Xc4nary -d f.gpg"), QStringLiteral("Zq7Xc4nary")},
        {"PGPASSWORD", QStringLiteral("PGPASSWORD=Zq7Xc4nary psql -h db"), QStringLiteral("Zq7Xc4nary")},
        {"bearer", QStringLiteral("curl -H 'Authorization: Bearer Zq7Xc4naryZq7Xc4nary' https://h.example"), QStringLiteral("Zq7Xc4nary")},
        {"echo | sudo -S", QStringLiteral("echo 'Zq7Xc4nary' | sudo -S ls <x>"), QStringLiteral("Zq7Xc4nary")},
    };
    // The canaries every other sink is held to.
    commands << test::canaries();
    QTemporaryDir results;
    for (const test::Canary& command : commands) {
        SCOPED_TRACE(command.line.toStdString());
        auto executor = std::make_shared<RecordingExecutor>();
        const ProcessBashCommandResult r =
            runTask(processBashCommand(command.line, executor, std::nullopt, {}, std::nullopt, std::nullopt, results.path()));
        EXPECT_EQ(executor->ran, command.line);
        ASSERT_EQ(r.messages.size(), 3);
        const QString stored = r.messages[1]->content().value_or(QString());
        EXPECT_TRUE(stored.startsWith(QStringLiteral("<bash-input>"))) << stored.toStdString();
        EXPECT_TRUE(stored.contains(QStringLiteral("[REDACTED"))) << stored.toStdString();
        for (const MessagePtr& m : r.messages)
            EXPECT_FALSE(m->content().value_or(QString()).contains(command.secret)) << m->content().value_or(QString()).toStdString();
    }
}

// Output past the transcript's limit is kept in the tool-results folder, not inline.
TEST(ProcessBashCommandTest, LongOutputIsStoredAsAFile)
{
    QTemporaryDir results;
    const QString big = QString(40000, QLatin1Char('z'));
    const ProcessBashCommandResult r = runTask(processBashCommand(QStringLiteral("cat big"), std::make_shared<FixedExecutor>(run(big, "", 0)),
                                                                  std::nullopt, {}, std::nullopt, std::nullopt, results.path()));
    const QString content = r.messages[2]->content().value_or(QString());
    EXPECT_LT(content.size(), 10000);
    EXPECT_TRUE(content.contains(results.path()));
}

} // namespace
