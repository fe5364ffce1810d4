/*
 * Finds which command line tools a deployed work environment holds, and records their paths and
 * versions. Callers share one running refresh, which goes through a fixed list of commands, asks
 * those it finds for a version under a time limit, and then asks pip and npm for their packages.
 * The results replace the manager's commands and versions and go into inventory.json, which the
 * manager's load reads back at a later start. The work suspends many times, so after a wait it
 * checks that the manager still exists and still has the same root before it goes on.
 */
#include "services/work_environment/work_environment_manager.h"

#include "services/work_environment/work_environment_parts.h"
#include "utils/async/future.h"
#include "utils/async/shared_task.h"
#include "utils/error.h"
#include "utils/json.h"
#include "utils/shell/shell_exec.h"
#include "utils/i18n/i18n.h"
#include "utils/shell/owned_process.h"

#include <QtCore/QDeadlineTimer>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtCore/QStringDecoder>
#include <qcoro/qcoroprocess.h>

namespace tallisk {

using namespace work_environment_parts;

namespace {

ShownText weRepairMessage()
{
    return weText(QStringLiteral("Some work environment commands are unavailable; complete or repair them under Workbench \"Work Environment Deployment\"."));
}

// The defaults describe a program that never started, so started and timedOut have to be looked at
// before the output means anything.
struct WeCaptured {
    bool started = false;
    bool timedOut = false;
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// Runs a probe to its end or its limit; a probe past its limit has its tree killed, so no
// stuck tool outlives the refresh that asked it.
Task<WeCaptured> weRunProbe(QString executable, QStringList arguments, PathStyle style, EnvironmentMap environment, QString folder,
                        int timeoutMs)
{
    WeCaptured c;
    OwnedProcess owned = OwnedProcess::create();
    QProcess& process = *owned;
    weConfigureProcess(process, executable, arguments, style, environment, folder);
    // A probe answers with a version line or two.
    ChildOutput output(process, 1 << 20, 1 << 20);
    if (!co_await startProcess(process))
        co_return c;
    c.started = true;
    // One clock covers the program and its helpers: with a limit of 1000 ms, a program that ends
    // after 700 ms leaves about 300 ms on this deadline for helpers that still hold its output.
    const QDeadlineTimer deadline(timeoutMs);
    // QProcess gives 0 once the program has ended, so the number is taken early; the check for pid
    // > 0 below covers a program that was already gone by now.
    const qint64 pid = process.processId();
    auto proc = qCoro(process);
    // The state is asked first because waiting on a process that has already ended returns false,
    // which would read as a timeout.
    if (process.state() != QProcess::NotRunning && !co_await proc.waitForFinished(timeoutMs)) {
        c.timedOut = true;
        co_await killProcessTree(pid);
        if (process.state() != QProcess::NotRunning)
            co_await proc.waitForFinished(30000);
        co_return c;
    }
    // A helper of the probe that keeps its output open is part of the probe's time.
    if (pid > 0 && (co_await settleProcessTree(pid, deadline)).outputOpen) {
        // The output is dropped although the program itself ended, so a half-written answer is not
        // recorded.
        c.timedOut = true;
        co_return c;
    }
    output.drain();
    c.out = output.takeStandardOutput();
    c.err = output.takeStandardError();
    // An exit code has meaning only after a normal exit; a crash becomes -1 and so fails the
    // callers' tests for 0.
    c.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    co_return c;
}

// Trimming the joined text before the split skips leading blank lines, and a tool that answers
// only on the error stream still yields a line. "\n7-Zip (z) 24.08\n" gives "7-Zip (z) 24.08"; two
// empty streams give an empty string.
QString weFirstLine(const QString& out, const QString& err)
{
    const QString joined = QString(out + QLatin1Char('\n') + err).trimmed();
    QString line = joined.split(QLatin1Char('\n')).value(0).trimmed();
    if (line.size() > 160)
        line = line.left(160);
    return line;
}

// The key is both the file name searched for in the bin folders and the name the result is stored
// under.
struct WeProbe {
    QString key;
    QStringList args;
    bool run = true;
};

// The commands an inventory refresh looks for, in order, with the arguments that ask their
// version; LibreOffice is only looked at.
QList<WeProbe> weInventoryProbes()
{
    const QStringList v{QStringLiteral("--version")};
    QList<WeProbe> probes;
    for (const char* key : {"python", "pip", "node", "npm", "npx", "uv", "git", "curl", "jq", "rg", "pandoc"})
        probes.append({QString::fromLatin1(key), v});
    // The two PDF tools print their version on the error stream, which weFirstLine reads as well.
    probes.append({QStringLiteral("pdftoppm"), {QStringLiteral("-v")}});
    probes.append({QStringLiteral("pdftotext"), {QStringLiteral("-v")}});
    probes.append({QStringLiteral("qpdf"), v});
    probes.append({QStringLiteral("7z"), {}});
    probes.append({QStringLiteral("7zz"), {}});
    probes.append({QStringLiteral("soffice"), {}, false});
    probes.append({QStringLiteral("pwsh"), v});
    probes.append({QStringLiteral("micromamba"), v});
    return probes;
}

} // namespace

// ---- inventory

Task<void> WorkEnvironmentManager::refreshInventory(bool force)
{
    if (!root_ || !enabled_)
        co_return;
    // A forced call also joins a refresh that is running: force lifts the one-minute limit but
    // does not start a second pass.
    if (!refreshInFlight_) {
        const QDateTime now = QDateTime::currentDateTimeUtc();
        // Counted from the start of the last refresh, not its end: one begun at 10:00:00 turns
        // away unforced calls until 10:01:00.
        if (!force && lastRefreshStart_ && lastRefreshStart_->msecsTo(now) < 60000)
            co_return;
        refreshInFlight_ = shareTask(doRefreshInventory());
    }
    // A copy, because the member may be reset while this waits.
    const SharedFuture<void> running = *refreshInFlight_;
    co_await running;
    // The task clears the member at its normal end but not on its early returns, and a completed
    // task left here would be joined by later calls instead of a new one starting. Asking
    // isCompleted leaves a newer refresh in place.
    if (refreshInFlight_ && refreshInFlight_->isCompleted())
        refreshInFlight_.reset();
}

Task<void> WorkEnvironmentManager::doRefreshInventory()
{
    const std::weak_ptr<bool> alive = alive_;
    // Set before any work, so a refresh that fails also holds back unforced ones for a minute.
    lastRefreshStart_ = QDateTime::currentDateTimeUtc();
    const QList<WeProbe> probes = weInventoryProbes();
    // Gathered in locals, so the manager keeps its former commands until both package listings are
    // through.
    WorkEnvironmentCommandMap found;
    WorkEnvironmentCommandMap foundVersions;
    const QString root = *root_;
    // Ends when the manager went, or moved on to another account's folder meanwhile.
    auto gone = [this, alive, root] { return alive.expired() || root_ != std::optional<QString>(root); };
    const PathStyle style = style_;
    const QStringList bins = workEnvironmentBinPaths(root, style);
    EnvironmentMap environment = EnvironmentMap::system();
    environment.merge(overlay());
    const int probeMs = inventoryProbeMs_;
    const int listMs = inventoryListMs_;
    try {
        for (const WeProbe& probe : probes) {
            const QString& key = probe.key;
            QString exe;
            for (const QString& folder : bins) {
                // The order of the folders counts before the ending: npm.cmd in the first folder
                // is taken ahead of npm.exe in the second.
                const QStringList names = style == PathStyle::windows ? weList(key + QStringLiteral(".exe"), key + QStringLiteral(".cmd"))
                                                                      : weList(key);
                for (const QString& name : names) {
                    const QString candidate = folder + (style == PathStyle::windows ? QStringLiteral("\\") : QStringLiteral("/")) + name;
                    if (QFileInfo(candidate).isFile()) {
                        exe = candidate;
                        break;
                    }
                }
                if (!exe.isEmpty())
                    break;
            }
            if (exe.isEmpty())
                continue;
            if (!probe.run) {
                // Nothing is run here, so the recorded version is this fixed text and not an
                // answer from the program.
                if (weLibreOfficeUsable(exe)) {
                    found.append(std::make_pair(key, exe));
                    foundVersions.append(std::make_pair(key, QStringLiteral("LibreOffice 26.2.6")));
                }
                continue;
            }
            const WeCaptured c = co_await weRunProbe(exe, probe.args, style, environment, root, probeMs);
            // gone asks the weak pointer first, so root_ is not read through a destroyed manager.
            if (gone())
                co_return;
            // A file that exists but hangs or fails is left out of both maps, and its component
            // then counts as missing unless a deployment marked it failed.
            if (!c.started || c.timedOut || c.exitCode != 0)
                continue;
            // A decoder keeps state between calls, so each stream has its own and a character cut
            // off in one cannot spill into the other.
            QStringDecoder out(QStringDecoder::System);
            QStringDecoder err(QStringDecoder::System);
            found.append(std::make_pair(key, exe));
            foundVersions.append(std::make_pair(key, weFirstLine(out.decode(c.out), err.decode(c.err))));
        }
        Json python;
        if (const QString* py = workEnvironmentLookup(found, QStringLiteral("python"))) {
            const WeCaptured c = co_await weRunProbe(*py, weList(QStringLiteral("-m"), QStringLiteral("pip"), QStringLiteral("list"), QStringLiteral("--format=json")),
                                                 style, environment, root, listMs);
            if (gone())
                co_return;
            // Leaving by an exception skips the assignments and the save below, so the former
            // commands and inventory.json stay as they were.
            if (c.timedOut)
                throw Error(ErrorKind::timeout, I(QStringLiteral("pip list timed out")), QStringLiteral("timeout"));
            if (c.started && c.exitCode == 0) {
                std::optional<Json> packages = tryParseJson(c.out);
                if (!packages || !packages->is_array())
                    throw Error(ErrorKind::parse, I(QStringLiteral("The output of pip list is not a JSON array")), QStringLiteral("parse"));
                python = Json::object();
                python["packages"] = std::move(*packages);
            }
        }
        Json npm;
        if (const QString* npmPath = workEnvironmentLookup(found, QStringLiteral("npm"))) {
            const WeCaptured c = co_await weRunProbe(*npmPath,
                                                 weList(QStringLiteral("list"), QStringLiteral("--prefix"), workEnvironmentJoin(root, weList(QStringLiteral("npm")), style),
                                                        QStringLiteral("--depth=0"), QStringLiteral("--json")),
                                                 style, environment, root, listMs);
            if (gone())
                co_return;
            if (c.timedOut || !c.started)
                throw Error(ErrorKind::timeout, I(QStringLiteral("npm list did not finish")), QStringLiteral("npm_list"));
            // The exit code is not looked at: npm list also ends with 1 when it reports dependency
            // problems, and still prints its JSON.
            std::optional<Json> listed = tryParseJson(c.out);
            if (!listed || !listed->is_object())
                throw Error(ErrorKind::parse, I(QStringLiteral("The output of npm list is not a JSON object")), QStringLiteral("parse"));
            npm = std::move(*listed);
        }
        // Assigned before the save, so the new commands are in use even when writing the file
        // fails.
        commands_ = found;
        versions_ = foundVersions;
        Json inventory = Json::object();
        inventory["checkedAt"] = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toStdString();
        inventory["root"] = root.toStdString();
        inventory["commands"] = Json::object();
        for (const auto& [k, p] : found)
            inventory["commands"][k.toStdString()] = p.toStdString();
        inventory["versions"] = Json::object();
        for (const auto& [k, p] : foundVersions)
            inventory["versions"][k.toStdString()] = p.toStdString();
        inventory["python"] = python;
        inventory["npm"] = npm;
        Task<void> saving = weWriteJsonOnWorker(workEnvironmentJoin(root, weList(QStringLiteral("inventory.json")), style), std::move(inventory));
        co_await std::move(saving);
        if (gone())
            co_return;
        // Only python and node decide this; another missing command shows just in its own
        // component.
        if (!workEnvironmentLookup(found, QStringLiteral("python")) || !workEnvironmentLookup(found, QStringLiteral("node"))) {
            error_ = weRepairMessage();
            status_ = weText(QStringLiteral("Needs repair"));
        }
    } catch (...) {
        error_ = weText(QStringLiteral("Refreshing the environment information failed: {error}"), {{QStringLiteral("error"), weFailureText(std::current_exception())}});
    }
    // Cleared before the listeners run, so one that asks for a refresh does not join the task that
    // is ending.
    refreshInFlight_.reset();
    notify();
}

} // namespace tallisk
