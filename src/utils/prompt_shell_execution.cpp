/*
 * Collects the commands embedded in a text, starts them as detached tasks and splices their output
 * back in once all have succeeded. The tasks and the waiting call share one Expansion: each
 * success lowers its pending count, and either the last success or the first failure completes
 * settled, which wakes the call. A failure is then turned into one message that names the pattern
 * at fault.
 */
#include "utils/prompt_shell_execution.h"

#include "utils/async/completer.h"
#include "utils/async/task_scope.h"
#include "utils/error.h"

#include <QtCore/QRegularExpression>

#include <exception>
#include <memory>
#include <optional>
#include <vector>

namespace tallisk {

namespace {

struct ShellMatch {
    QString pattern; // the full matched text
    QString command;
};

// One expansion's commands. Settled when all have succeeded or when the first one failed.
struct Expansion {
    // One slot per match, under the same index, empty until that command succeeds.
    std::vector<std::optional<PromptShellResult>> results;
    // Lowered by successes only. After a failure it can't reach zero, so the success path never
    // settles a failed run again.
    qsizetype pending = 0;
    qsizetype failed = -1;
    std::exception_ptr error;
    Completer<void> settled;
    TaskScope scope; // the commands still running stop with it
};

// Blank streams are dropped: "  clean  \n" with no stderr gives "clean", and two blank streams
// give an empty string.
QString formatOutput(const QString& out, const QString& err)
{
    QStringList parts;
    if (const QString o = out.trimmed(); !o.isEmpty())
        parts << o;
    if (const QString e = err.trimmed(); !e.isEmpty())
        parts << QStringLiteral("[stderr]\n") + e;
    return parts.join(u'\n');
}

QString quoted(const QString& pattern)
{
    return u'"' + pattern + u'"';
}

// Rethrows to select the text by type. Both shell error classes derive from std::runtime_error, so
// their handlers must stand before the std::exception one.
QString errorMessage(const ShellMatch& m, std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const PromptShellPermissionError& e) {
        return QStringLiteral("Shell command permission check failed for pattern ") + quoted(m.pattern) + QStringLiteral(": ")
            + (e.message().isEmpty() ? QStringLiteral("Permission denied") : e.message());
    } catch (const PromptShellError& e) {
        if (e.interrupted)
            return QStringLiteral("Shell command interrupted for pattern ") + quoted(m.pattern)
                + QStringLiteral(": [Command interrupted]");
        return QStringLiteral("Shell command failed for pattern ") + quoted(m.pattern) + QStringLiteral(": ")
            + formatOutput(e.stdoutText, e.stderrText);
    } catch (const std::exception& e) {
        return QStringLiteral("[Error]\n") + QString::fromStdString(e.what());
    } catch (...) {
        return QStringLiteral("[Error]\nunknown error");
    }
}

// Parameters are taken by value so that they live in the coroutine frame across the wait.
Task<void> runOne(std::shared_ptr<Expansion> run, PromptShellRunner runner, QString command, qsizetype index)
{
    try {
        const AbortSignal stop = run->scope.signal();
        run->results[size_t(index)] = co_await runner(command, stop);
    } catch (...) {
        // Only the first failure counts; the stopped commands fail too, after it.
        if (!run->settled.isCompleted()) {
            // Index and error are stored before complete(), since the woken call reads both.
            run->failed = index;
            run->error = std::current_exception();
            run->settled.complete();
        }
        co_return;
    }
    if (--run->pending == 0)
        run->settled.complete();
}

QList<ShellMatch> collect(const QString& text)
{
    // The body is matched lazily, so a block ends at the first closing fence; "```!slow```" on one
    // line counts too.
    static const QRegularExpression block(QStringLiteral(R"(```!\s*\n?([\s\S]*?)\n?```)"));
    static const QRegularExpression inlineCmd(QStringLiteral(R"(!`([^`]+)`)"));
    static const QRegularExpression space(QStringLiteral(R"(\s)"));
    QList<ShellMatch> matches;
    const auto add = [&](const QRegularExpressionMatch& m) {
        const QString command = m.captured(1).trimmed();
        // A command of white space only is not collected, so its markup stays in the text.
        if (!command.isEmpty())
            matches.push_back({m.captured(0), command});
    };
    for (auto it = block.globalMatch(text); it.hasNext();)
        add(it.next());
    if (text.contains(QStringLiteral("!`"))) {
        for (auto it = inlineCmd.globalMatch(text); it.hasNext();) {
            const auto m = it.next();
            const qsizetype start = m.capturedStart();
            // Anchoring at start - 1 tests just the character before the match. In "word!`ls`"
            // that is "d", so the match is dropped.
            if (start == 0 || space.match(text, start - 1, QRegularExpression::NormalMatch,
                                          QRegularExpression::AnchorAtOffsetMatchOption).hasMatch())
                add(m);
        }
    }
    return matches;
}

} // namespace

Task<QString> executeShellCommandsInPrompt(QString text, PromptShellRunner runner)
{
    const QList<ShellMatch> matches = collect(text);
    if (matches.isEmpty())
        co_return text;

    auto run = std::make_shared<Expansion>();
    // However the call ends, nothing it started runs on.
    struct StopCommands {
        Expansion& run;
        ~StopCommands() { run.scope.cancel(); }
    } stopCommands{*run};
    run->results.resize(size_t(matches.size()));
    // Set to the full count before the first start; counted up in the loop, a command that
    // finishes at once would settle the run too early.
    run->pending = matches.size();
    // A command can fail before its first wait, and then the remaining ones are not started.
    for (qsizetype i = 0; i < matches.size() && !run->settled.isCompleted(); ++i) {
        // Bound to the caller's scopes too, so a cancelled caller stops its commands.
        auto command = run->scope.runNested([run, runner, command = matches[i].command, i] {
            return runOne(run, runner, command, i);
        });
        spawnDetached(std::move(command), "prompt shell command");
    }
    co_await run->settled.future();
    if (run->error) {
        // Cancellation passes through unwrapped, so the caller can still recognise it as such.
        if (isCancellation(run->error))
            std::rethrow_exception(run->error);
        throw PromptShellCommandError(errorMessage(matches[run->failed], run->error));
    }

    // Settled without an error means that pending reached zero, so each results slot holds a value
    // here.
    for (int i = 0; i < int(matches.size()); ++i) {
        const qsizetype at = text.indexOf(matches[i].pattern);
        if (at >= 0)
            text.replace(at, matches[i].pattern.size(),
                         formatOutput(run->results[size_t(i)]->stdoutText, run->results[size_t(i)]->stderrText));
    }
    co_return text;
}

} // namespace tallisk
