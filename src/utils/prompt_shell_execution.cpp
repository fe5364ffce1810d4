#include "utils/prompt_shell_execution.h"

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

struct Outcome {
    std::optional<PromptShellResult> result;
    std::exception_ptr error;
    int finishedAs = 0; // completion order, to report the failure that came first
};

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

Task<void> runOne(PromptShellRunner runner, QString command, std::shared_ptr<Outcome> outcome,
                  std::shared_ptr<int> finished)
{
    try {
        outcome->result = co_await runner(command);
    } catch (...) {
        outcome->error = std::current_exception();
    }
    outcome->finishedAs = ++*finished;
}

QList<ShellMatch> collect(const QString& text)
{
    static const QRegularExpression block(QStringLiteral(R"(```!\s*\n?([\s\S]*?)\n?```)"));
    static const QRegularExpression inlineCmd(QStringLiteral(R"(!`([^`]+)`)"));
    static const QRegularExpression space(QStringLiteral(R"(\s)"));
    QList<ShellMatch> matches;
    const auto add = [&](const QRegularExpressionMatch& m) {
        const QString command = m.captured(1).trimmed();
        if (!command.isEmpty())
            matches.push_back({m.captured(0), command});
    };
    for (auto it = block.globalMatch(text); it.hasNext();)
        add(it.next());
    if (text.contains(QStringLiteral("!`"))) {
        for (auto it = inlineCmd.globalMatch(text); it.hasNext();) {
            const auto m = it.next();
            const qsizetype start = m.capturedStart();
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

    auto finished = std::make_shared<int>(0);
    std::vector<std::shared_ptr<Outcome>> outcomes;
    std::vector<Task<void>> running;
    for (const ShellMatch& m : matches) {
        outcomes.push_back(std::make_shared<Outcome>());
        running.push_back(runOne(runner, m.command, outcomes.back(), finished));
    }
    for (Task<void>& t : running)
        co_await std::move(t);

    int firstFailure = -1;
    for (int i = 0; i < int(outcomes.size()); ++i)
        if (outcomes[i]->error && (firstFailure < 0 || outcomes[i]->finishedAs < outcomes[firstFailure]->finishedAs))
            firstFailure = i;
    if (firstFailure >= 0)
        throw PromptShellCommandError(errorMessage(matches[firstFailure], outcomes[firstFailure]->error));

    for (int i = 0; i < int(matches.size()); ++i) {
        const qsizetype at = text.indexOf(matches[i].pattern);
        if (at >= 0)
            text.replace(at, matches[i].pattern.size(),
                         formatOutput(outcomes[i]->result->stdoutText, outcomes[i]->result->stderrText));
    }
    co_return text;
}

} // namespace tallisk
