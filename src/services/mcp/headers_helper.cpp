/*
 * Runs a given shell command and turns the JSON object on its standard output into a list of
 * headers. run() prepares the environment, lets runShell() own the child until it exits or times
 * out, and then checks exit code and output in that order. Failures of the helper come back as an
 * error text in the result, while cancellation travels on as an exception.
 */
#include "services/mcp/headers_helper.h"

#include "utils/shell/child_output.h"
#include "utils/shell/process_environment.h"
#include "utils/shell/process_tree.h"
#include "utils/shell/system_programs.h"
#include "utils/async/completer.h"
#include "utils/async/timeout.h"
#include "utils/failures.h"
#include "utils/shell/owned_process.h"

#include <QtCore/QProcess>
#include <QtCore/QProcessEnvironment>


namespace tallisk {

namespace {
struct HelperRun {
    QByteArray out;
    QByteArray err;
    int exitCode = 0;
};

Task<HelperRun> runShell(const QString& command, const EnvironmentMap& env, int timeoutMs)
{
    OwnedProcess owned = OwnedProcess::create();
    QProcess& process = *owned;
    const QProcessEnvironment processEnv = env.toProcessEnvironment();
    process.setProcessEnvironment(processEnv);
#ifdef Q_OS_WIN
    process.setProgram(windowsSystemProgram(QStringLiteral("cmd.exe")));
    // With /s, cmd strips only the outer quotes added here, so quotes inside the command survive.
    // Native arguments keep QProcess from quoting the line again.
    process.setNativeArguments(QStringLiteral("/d /s /c \"") + command + QLatin1Char('"'));
#else
    process.setProgram(QStringLiteral("/bin/sh"));
    process.setArguments({QStringLiteral("-c"), command});
#endif
    // A tree of its own, so that a helper that overruns goes with everything it started.
    startInOwnProcessGroup(process);
    HelperRun run;
    Completer<bool> finished;
    // Headers are a few lines; a helper that writes more has failed.
    ChildOutput output(process, 1 << 20, 64 << 10);
    QObject::connect(&process, &QProcess::finished, &process, [finished]() mutable { finished.complete(true); });
    // Only a failed start is handled, because QProcess emits no finished signal in that case and
    // the wait would run to its timeout. A crash does emit finished.
    QObject::connect(&process, &QProcess::errorOccurred, &process, [finished, &process](QProcess::ProcessError e) mutable {
        if (e == QProcess::FailedToStart)
            finished.completeError(std::make_exception_ptr(
                Error(ErrorKind::file, QStringLiteral("the headers helper could not be started: ") + process.errorString(), QStringLiteral("process_start"))));
    });
    process.start(QIODevice::ReadOnly);
    auto waitForExit = [f = finished.future()]() -> Task<bool> { co_return co_await f; };
    const std::optional<bool> done = co_await withTimeout(std::move(waitForExit), timeoutMs);
    if (!done) {
        // The process id has to be read before waitForFinished(), since QProcess reports 0 once
        // the child has ended. That wait then reaps the child before the exception destroys it.
        co_await endProcessTree(process.processId(), std::chrono::milliseconds(0));
        process.waitForFinished(1000);
        throw TimeoutError(QStringLiteral("the headers helper did not finish within %1 ms").arg(timeoutMs));
    }
    // Output may still be unread when the child exits, so it is collected before the limit is
    // checked and the text taken.
    output.drain();
    if (output.exceeded(QProcess::StandardOutput))
        throw Error(ErrorKind::parse, QStringLiteral("the headers helper wrote more than 1 MB"), QStringLiteral("output_limit"));
    run.out = output.takeStandardOutput();
    run.err = output.takeStandardError();
    // A crashed child has no meaningful exit code; -1 makes run() treat it as a failure.
    run.exitCode = process.exitStatus() == QProcess::CrashExit ? -1 : process.exitCode();
    co_return run;
}

HeadersHelperResult failed(const QString& error)
{
    return {{}, error};
}
} // namespace

Task<HeadersHelperResult> HeadersHelper::run(QString command, QString serverName, QString serverUrl, int timeoutMs,
                                             std::vector<std::pair<QString, QString>> extra)
{
    EnvironmentMap given;
    for (const auto& [name, value] : extra)
        given.merge(name, value);
    // Four entries, two names for each value, so that helpers written for either name work.
    given.merge(QStringLiteral("QV_MCP_SERVER_NAME"), serverName);
    given.merge(QStringLiteral("QV_MCP_SERVER_URL"), serverUrl);
    given.merge(QStringLiteral("TALLISK_MCP_SERVER_NAME"), serverName);
    given.merge(QStringLiteral("TALLISK_MCP_SERVER_URL"), serverUrl);
    const EnvironmentMap env = buildProcessEnvironment({.explicitEnvironment = given});
    HelperRun run;
    try {
        run = co_await runShell(command, env, timeoutMs);
    } catch (const CancelledError&) {
        throw;
    } catch (...) {
        co_return failed(failureText(std::current_exception()));
    }
    if (run.exitCode != 0)
        co_return failed(QStringLiteral("helper exit %1: %2").arg(run.exitCode).arg(QString::fromLocal8Bit(run.err)));
    const QString out = QString::fromLocal8Bit(run.out).trimmed();
    if (out.isEmpty())
        co_return failed(QStringLiteral("empty stdout"));
    Json value;
    try {
        value = parseJson(out);
    } catch (const std::exception& e) {
        co_return failed(QStringLiteral("FormatException: ") + QString::fromUtf8(e.what()));
    }
    if (!value.is_object())
        co_return failed(QStringLiteral("helper stdout is not a JSON object"));
    HeadersHelperResult result;
    // Values that are not strings are skipped without an error: {"A":"x","N":5} gives the single
    // header A.
    for (auto it = value.begin(); it != value.end(); ++it)
        if (it.value().is_string())
            result.headers.append({QString::fromStdString(it.key()), QString::fromStdString(it.value().get<std::string>())});
    co_return result;
}

} // namespace tallisk
