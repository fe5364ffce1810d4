/*
 * Runs a session's configured command hooks one after another in a shell, and reports changes to
 * watched files and directories through a callback. A dispatch reads the session's captured
 * snapshot, selects the groups for the event whose matcher accepts the query, and gives each
 * command the same JSON on standard input. Session start runs go through that dispatch and save
 * successful output until it is taken. File watching is separate: the watcher must be initialized
 * before paths are registered, and directory changes are found by comparing listings.
 */
#include "utils/hooks/session_hooks.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QFileSystemWatcher>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtCore/QStandardPaths>

#include <qcoro/qcoroprocess.h>

namespace tallisk {

// Decides whether a group applies to a query. Names joined by bars are compared whole and with
// case, so "Edit|Write" accepts "Edit" but not "EditFile". Anything with other characters is an
// unanchored regular expression, so "Edit.*" also accepts "MyEditFile".
bool hookMatcherAccepts(const QString& matcher, const QString& query)
{
    const QString m = matcher.trimmed();
    if (m.isEmpty() || m == QLatin1String("*"))
        return true;
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9_|]+$"));
    if (plain.match(m).hasMatch())
        return m.split(QLatin1Char('|'), Qt::SkipEmptyParts).contains(query);
    const QRegularExpression re(m);
    // A pattern that does not compile matches nothing rather than everything.
    return re.isValid() && re.match(query).hasMatch();
}

namespace {
QString shellProgram()
{
    const QString bash = QStandardPaths::findExecutable(QStringLiteral("bash"));
    return bash.isEmpty() ? QStringLiteral("sh") : bash;
}

// Runs one command and always returns an outcome. The exit code is set only after a normal exit; a
// failed start gives the process error as error text, and a timeout sets its own flag. The
// parameters are taken by value because the coroutine still uses them after suspending.
Task<HookCommandOutcome> runCommandHook(QString command, int timeoutSeconds, QByteArray input)
{
    HookCommandOutcome out;
    out.command = command;
    QProcess process;
    process.setProgram(shellProgram());
    process.setArguments({QStringLiteral("-c"), command});
    auto proc = qCoro(process);
    const bool started = co_await proc.start();
    if (!started) {
        out.stderrText = process.errorString();
        co_return out;
    }
    process.write(input);
    // Closing the input gives the command an end of file; one that reads all of its input would
    // otherwise wait until the timeout.
    process.closeWriteChannel();
    const bool finished = co_await proc.waitForFinished(timeoutSeconds * 1000);
    if (!finished) {
        // Stopped here rather than in QProcess's blocking destructor.
        out.timedOut = true;
        process.kill();
        // This second wait is limited to a second and lets the kill take effect. Output written
        // before the kill is still collected below.
        co_await proc.waitForFinished(1000);
    } else if (process.exitStatus() == QProcess::NormalExit) {
        out.exitCode = process.exitCode();
    }
    out.stdoutText = QString::fromUtf8(process.readAllStandardOutput());
    out.stderrText = QString::fromUtf8(process.readAllStandardError());
    co_return out;
}

// Maps each name directly inside the directory, hidden ones included, to its modification time.
// Subdirectories are listed but not entered.
QHash<QString, QDateTime> listing(const QString& dir)
{
    QHash<QString, QDateTime> out;
    for (const QFileInfo& info : QDir(dir).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden))
        out.insert(info.fileName(), info.lastModified());
    return out;
}
} // namespace

SessionHooks::SessionHooks() = default;
SessionHooks::~SessionHooks() = default;

SessionHooks& SessionHooks::instance()
{
    // The object is never deleted, so its destructor does not run during static destruction at
    // exit.
    static auto* hooks = new SessionHooks();
    return *hooks;
}

void SessionHooks::markSnapshotPending(const QString& sessionId)
{
    pending_.insert(sessionId);
}

bool SessionHooks::snapshotPending(const QString& sessionId) const
{
    return pending_.contains(sessionId);
}

void SessionHooks::captureSnapshot(const QString& sessionId, const Json& hooksConfig)
{
    // A captured session is no longer pending; both sets change together here.
    pending_.remove(sessionId);
    snapshots_.insert(sessionId, hooksConfig);
}

std::optional<Json> SessionHooks::snapshot(const QString& sessionId) const
{
    const auto it = snapshots_.constFind(sessionId);
    if (it == snapshots_.cend())
        return std::nullopt;
    // Constructing in place copies the stored value directly and leaves no choice between the
    // converting constructors of optional and Json.
    return std::optional<Json>(std::in_place, *it);
}

void SessionHooks::registerTranscriptPath(const QString& sessionId, const QString& path)
{
    transcripts_.insert(sessionId, path);
    latest_ = sessionId;
}

std::optional<QString> SessionHooks::transcriptPathFor(const QString& sessionId) const
{
    const auto it = transcripts_.constFind(sessionId);
    if (it == transcripts_.cend())
        return std::nullopt;
    return *it;
}

void SessionHooks::initializeFileChangedWatcher(std::function<void(const QString&, const QString&)> onChange)
{
    // A later call replaces the callback but keeps the existing watcher, so the signals are
    // connected once and a change is not reported twice.
    onChange_ = std::move(onChange);
    if (watcher_)
        return;
    watcher_ = new QFileSystemWatcher(this);
    connect(watcher_, &QFileSystemWatcher::fileChanged, this, &SessionHooks::onFileChanged);
    connect(watcher_, &QFileSystemWatcher::directoryChanged, this, &SessionHooks::onDirectoryChanged);
}

void SessionHooks::registerWatchPaths(const QStringList& paths)
{
    // Paths given before initialization are ignored, not queued.
    if (!watcher_)
        return;
    for (const QString& raw : paths) {
        const QString path = QDir::cleanPath(raw);
        // The comparison uses the cleaned path, so "/a/b/" and "/a/b" count as one root.
        if (raw.trimmed().isEmpty() || roots_.contains(path))
            continue;
        roots_ << path;
        watch(path);
    }
}

void SessionHooks::watch(const QString& path)
{
    const QFileInfo info(path);
    if (!info.exists())
        return;
    Entry e;
    e.isDir = info.isDir();
    e.modified = info.lastModified();
    // This first listing is the baseline for the next directory change; files already there are
    // not reported as added.
    if (e.isDir)
        e.children = listing(path);
    entries_.insert(path, e);
    watcher_->addPath(path);
}

void SessionHooks::onFileChanged(const QString& path)
{
    const QFileInfo info(path);
    if (!info.exists()) {
        entries_.remove(path);
        if (onChange_)
            onChange_(path, QStringLiteral("unlink"));
        return;
    }
    // Editors that save by rename drop the watch; take it up again.
    if (!watcher_->files().contains(path))
        watcher_->addPath(path);
    entries_[path].modified = info.lastModified();
    if (onChange_)
        onChange_(path, QStringLiteral("change"));
}

void SessionHooks::onDirectoryChanged(const QString& path)
{
    auto it = entries_.find(path);
    if (it == entries_.end())
        return;
    const QHash<QString, QDateTime> now = listing(path);
    const QHash<QString, QDateTime> before = it->children;
    // The new listing is stored before any callback runs. A callback may register more paths, and
    // inserting into entries_ could invalidate the iterator, so it is not used after this point.
    it->children = now;
    if (!onChange_)
        return;
    const QDir dir(path);
    // Two passes find the differences. If a and b were there before and now a has a new time, b is
    // gone and c is new, this pass reports a as "change" and c as "add", and the second reports b
    // as "unlink". The order within a pass is that of the hash, not of the names.
    for (auto n = now.cbegin(); n != now.cend(); ++n) {
        const auto b = before.constFind(n.key());
        if (b == before.cend())
            onChange_(dir.filePath(n.key()), QStringLiteral("add"));
        else if (*b != n.value())
            onChange_(dir.filePath(n.key()), QStringLiteral("change"));
    }
    for (auto b = before.cbegin(); b != before.cend(); ++b) {
        if (!now.contains(b.key()))
            onChange_(dir.filePath(b.key()), QStringLiteral("unlink"));
    }
}

// Returns one outcome per command run, in configured order. A missing event name, snapshot or
// group list gives an empty list, and malformed groups or hooks are skipped without stopping the
// rest. Each command is awaited before the next starts, so their running times add up.
Task<QList<HookCommandOutcome>> SessionHooks::dispatchOutsideLoop(Json input, QString matchQuery)
{
    co_await scope_.enter();
    QList<HookCommandOutcome> outcomes;
    const QString event = jsonString(input, "hook_event_name");
    const std::optional<Json> config = snapshot(jsonString(input, "session_id"));
    if (event.isEmpty() || !config || !config->is_object())
        co_return outcomes;
    const auto groups = config->find(event.toStdString());
    if (groups == config->end() || !groups->is_array())
        co_return outcomes;
    // A copy: the snapshot may be replaced while the commands run.
    const Json groupList = *groups;
    const QByteArray stdinBytes = toJsonBytes(input);
    for (const Json& group : groupList) {
        if (!group.is_object() || !hookMatcherAccepts(jsonString(group, "matcher"), matchQuery))
            continue;
        const auto hooks = group.find("hooks");
        if (hooks == group.end() || !hooks->is_array())
            continue;
        for (const Json& hook : *hooks) {
            // A hook without a type counts as a command; other types are skipped.
            if (!hook.is_object() || jsonString(hook, "type", QStringLiteral("command")) != QLatin1String("command"))
                continue;
            const QString command = jsonString(hook, "command");
            if (command.trimmed().isEmpty())
                continue;
            const qint64 timeout = jsonInt(hook, "timeout", kDefaultTimeoutSeconds);
            // Only 1 to 3599 seconds are accepted: 3599 is kept, while 0, -5 and 3600 all become
            // the default.
            const int seconds = int(timeout > 0 && timeout < 3600 ? timeout : kDefaultTimeoutSeconds);
            outcomes << co_await runCommandHook(command, seconds, stdinBytes);
        }
    }
    co_return outcomes;
}

void SessionHooks::runSessionStartHooksOutsideLoop(const QString& sessionId, const QString& source)
{
    // The strings are captured by value because the spawned work can outlast the caller's
    // references.
    scope_.spawn([this, sessionId, source] { return runSessionStart(sessionId, source); }, "SessionStart hooks");
}

Task<void> SessionHooks::runSessionStart(QString sessionId, QString source)
{
    co_await scope_.enter();
    Json input{{"hook_event_name", "SessionStart"}, {"session_id", sessionId}, {"source", source}};
    if (const auto transcript = transcriptPathFor(sessionId))
        input["transcript_path"] = *transcript;
    // The source doubles as the match query, so matchers in the session start groups are tested
    // against it.
    const QList<HookCommandOutcome> outcomes = co_await dispatchOutsideLoop(std::move(input), source);
    for (const HookCommandOutcome& o : outcomes) {
        // What a hook that succeeded prints is context for the session's next turn.
        if (o.exitCode == 0 && !o.stdoutText.trimmed().isEmpty())
            sessionStartContext_[sessionId] << o.stdoutText.trimmed();
    }
}

QStringList SessionHooks::takeSessionStartContext(const QString& sessionId)
{
    // Removes the stored context as it returns it, so each output is handed out once.
    return sessionStartContext_.take(sessionId);
}

} // namespace tallisk
