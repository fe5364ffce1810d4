/*
 * Seeds an agent's user-scope memory from the notes a project carries for it. The check reads the
 * time in snapshot.json and looks for Markdown notes already in memory; with a time and no such
 * note, the copy walks the snapshot folder, writes each file under its bare name and ends with a
 * marker holding that time. The marker comes last, after every other write has succeeded. The two
 * coroutines hand this blocking file work to a worker, and a standard exception ends as "none" or
 * as a copy that stops.
 */
#include "tasks/local_agent/agent_memory_snapshot.h"

#include "services/diagnostics/diagnostics.h"
#include "tasks/local_agent/agent_memory.h"
#include "tools/file_tools_sandbox.h"
#include "utils/async/on_worker.h"
#include "utils/files/atomic_file.h"
#include "utils/files/folder_walk.h"
#include "utils/files/owner_only_files.h"
#include "utils/json.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>

namespace tallisk {

namespace {

// A snapshot comes with a project, which may be a cloned one: each file is read only when it is a
// regular file (never a FIFO or a device, never through a link out of the snapshot) of at most this size.
constexpr qint64 kMaxSnapshotFileBytes = qint64(4) * 1024 * 1024;

// The snapshot folder of the agent: one that is itself a link could lead anywhere, and is none.
QString snapshotFolder(const QString& userId, const QString& projectId, const QString& agentType)
{
    const QString dir = getSnapshotDirForAgent(userId, projectId, agentType);
    if (QFileInfo(dir).isSymLink())
        throw AgentMemoryArgumentError("the agent's snapshot folder is a link");
    return dir;
}

// Gives nothing both for a file that is refused and for one that fails to read, so the check
// treats a bad snapshot.json just like an absent one.
std::optional<QByteArray> readSnapshotFile(const QString& path, const QString& snapshot)
{
    const std::optional<WalkedFile> file = FolderWalk::judgeFile(path, snapshot);
    if (!file)
        return std::nullopt;
    RegularFileRead read = FolderWalk::read(*file, kMaxSnapshotFileBytes);
    if (!read.ok())
        return std::nullopt;
    return std::move(read.bytes);
}

void initializeFromSnapshotNow(const QString& userId, const QString& projectId, const QString& agentType, const QString& updatedAt)
{
    try {
        const QString memoryDir = getAgentMemoryDir(agentType, AgentMemoryScope::user, projectId, userId);
        // The folder has to exist before the walk, because the note writes below do not ask for
        // missing parents to be created.
        makeOwnerOnlyFolders(memoryDir);
        const QString snapshot = snapshotFolder(userId, projectId, agentType);
        // Only a copy of every note is marked done: a note left behind is not passed over for good.
        QString failed;
        // The first failure sticks: later entries return at once, while notes already written
        // stay. With a.md copied and then z.md over the limit, a.md remains and failed is "z.md".
        const FolderWalkReport report = FolderWalk::walk(snapshot, [&](const WalkEntry& entry, int) {
            if (!failed.isEmpty() || entry.isDir() || entry.fileName() == QLatin1String("snapshot.json"))
                return false;
            const std::optional<WalkedFile> file = entry.listed();
            const RegularFileRead read = file ? FolderWalk::read(*file, kMaxSnapshotFileBytes) : RegularFileRead{};
            if (!file || !read.ok() || !writeFileAtomically(QDir(memoryDir).filePath(entry.fileName()), read.bytes))
                failed = entry.fileName();
            return false;
        });
        // An entry the walk refused counts as a note left behind too; a name the copy has already
        // noted is kept.
        if (failed.isEmpty() && !report.refused.isEmpty())
            failed = QFileInfo(report.refused.first()).fileName();
        if (!failed.isEmpty() || report.cut) {
            Diagnostics::record(QStringLiteral("agent_memory.snapshot_incomplete"),
                                Json{{"agent_type", agentType.toStdString()}, {"file", failed.toStdString()}, {"cut", report.cut}});
            return;
        }
        (void)writeFileAtomically(QDir(memoryDir).filePath(QStringLiteral(".snapshot-synced.json")),
                                  toJsonBytes(Json{{"syncedFrom", updatedAt}}), AtomicWriteOptions{.createParents = true});
    } catch (const std::exception&) {
    }
}

} // namespace

// The type goes through agentMemoryFolderName, so one that cannot be a folder name, such as "..",
// throws AgentMemoryArgumentError from here.
QString getSnapshotDirForAgent(const QString& userId, const QString& projectId, const QString& agentType)
{
    return FileToolsSandbox::agentMemorySnapshotsPath(userId, projectId, agentMemoryFolderName(agentType));
}

AgentMemorySnapshotCheck checkAgentMemorySnapshot(const QString& userId, const QString& projectId,
                                                  const QString& agentType)
{
    const AgentMemorySnapshotCheck none{QStringLiteral("none"), std::nullopt};
    try {
        const QString snapshot = snapshotFolder(userId, projectId, agentType);
        const auto bytes = readSnapshotFile(QDir(snapshot).filePath(QStringLiteral("snapshot.json")), snapshot);
        if (!bytes)
            return none;
        const auto json = tryParseJson(*bytes);
        // The object and key tests come before the indexing, which must not meet a missing key on
        // a const value, and the string test comes before the get.
        if (!json || !json->is_object() || !json->contains("updatedAt") || !(*json)["updatedAt"].is_string())
            return none;
        const QString updatedAt = QString::fromStdString((*json)["updatedAt"].get<std::string>());
        if (updatedAt.isEmpty())
            return none;
        bool hasNote = false;
        // Only a file ending in ".md" counts: a folder holding just readme.txt still allows a
        // seed, and so does a directory whose name ends that way.
        FolderWalk::walk(getAgentMemoryDir(agentType, AgentMemoryScope::user, projectId, userId), [&](const WalkEntry& entry, int) {
            hasNote = hasNote || (!entry.isDir() && entry.fileName().endsWith(QLatin1String(".md")));
            return false;
        });
        if (hasNote)
            return none;
        return {QStringLiteral("initialize"), updatedAt};
    } catch (const std::exception&) {
        return none;
    }
}

Task<void> initializeFromSnapshot(QString userId, QString projectId, QString agentType, QString updatedAt)
{
    std::function<void()> work = [=] { initializeFromSnapshotNow(userId, projectId, agentType, updatedAt); };
    co_await onWorker(std::move(work));
}

Task<void> seedAgentMemoryFromSnapshot(QString userId, QString projectId, QString agentType)
{
    std::function<void()> work = [=] {
        // Check and copy are one piece of work, so the time written to the marker is the one this
        // check read.
        const AgentMemorySnapshotCheck check = checkAgentMemorySnapshot(userId, projectId, agentType);
        if (check.action == u"initialize" && check.updatedAt)
            initializeFromSnapshotNow(userId, projectId, agentType, *check.updatedAt);
    };
    co_await onWorker(std::move(work));
}

} // namespace tallisk
