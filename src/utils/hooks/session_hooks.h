#pragma once

#include "utils/async/task.h"
#include "utils/async/task_scope.h"
#include "utils/json.h"

#include <QtCore/QDateTime>
#include <QtCore/QHash>
#include <QtCore/QObject>
#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <functional>
#include <optional>

class QFileSystemWatcher;

namespace tallisk {

// Whether a hook group's matcher accepts a query (a tool name, a source, a file name): empty
// or "*" accepts everything, a plain word list ("Write|Edit") compares whole names, anything
// else is a regular expression that must match somewhere in the query.
bool hookMatcherAccepts(const QString& matcher, const QString& query);

// What one command hook did.
struct HookCommandOutcome {
    QString command;
    int exitCode = -1;
    bool timedOut = false;
    QString stdoutText;
    QString stderrText;
};

// The per-session side of the hooks that session setup prepares: each session's snapshot of
// the hooks configuration, its transcript path, the file-change watch roots, and the runs of
// command hooks outside a turn. Process-wide; UI thread only.
class SessionHooks : public QObject {
    Q_OBJECT
public:
    static constexpr int kDefaultTimeoutSeconds = 60;

    SessionHooks();
    ~SessionHooks() override;
    static SessionHooks& instance();

    void markSnapshotPending(const QString& sessionId);
    bool snapshotPending(const QString& sessionId) const;
    // Replaces the session's snapshot; the session waits no longer.
    void captureSnapshot(const QString& sessionId, const Json& hooksConfig);
    std::optional<Json> snapshot(const QString& sessionId) const;

    // Remembers the path and makes the session the latest.
    void registerTranscriptPath(const QString& sessionId, const QString& path);
    std::optional<QString> transcriptPathFor(const QString& sessionId) const;
    std::optional<QString> latestSessionId() const { return latest_; }

    // Installs the change callback (path, "add" / "change" / "unlink"); a second call replaces it.
    void initializeFileChangedWatcher(std::function<void(const QString& path, const QString& kind)> onChange);
    // Adds each new non-empty path; nothing before the watcher is initialised.
    void registerWatchPaths(const QStringList& paths);
    QStringList watchRoots() const { return roots_; }

    // Runs the command hooks of the input's event ("hook_event_name") from its session's
    // snapshot whose group matcher accepts matchQuery, one after another, each with the input
    // as JSON on its standard input and its own time limit ("timeout", seconds).
    Task<QList<HookCommandOutcome>> dispatchOutsideLoop(Json input, QString matchQuery);
    // Starts the SessionStart hooks (match query = source) without waiting; what they print
    // becomes context for the session (takeSessionStartContext).
    void runSessionStartHooksOutsideLoop(const QString& sessionId, const QString& source);
    QStringList takeSessionStartContext(const QString& sessionId);

private:
    struct Entry {
        bool isDir = false;
        QDateTime modified;
        QHash<QString, QDateTime> children; // directories: name -> modification time
    };
    void watch(const QString& path);
    void onFileChanged(const QString& path);
    void onDirectoryChanged(const QString& path);
    Task<void> runSessionStart(QString sessionId, QString source);

    QHash<QString, Json> snapshots_;
    QSet<QString> pending_;
    QHash<QString, QString> transcripts_;
    std::optional<QString> latest_;
    QFileSystemWatcher* watcher_ = nullptr;
    std::function<void(const QString&, const QString&)> onChange_;
    QStringList roots_;
    QHash<QString, Entry> entries_;
    QHash<QString, QStringList> sessionStartContext_;
    TaskScope scope_;
};

} // namespace tallisk
