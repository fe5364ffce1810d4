#include "tasks/local_agent/agent_memory_snapshot.h"

#include "tasks/local_agent/agent_memory.h"
#include "tools/file_tools_sandbox.h"
#include "utils/async/on_worker.h"
#include "utils/files/atomic_file.h"
#include "utils/files/owner_only_files.h"
#include "utils/files/regular_file.h"
#include "utils/json.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>

namespace tallisk {

namespace {

// A snapshot comes with a project, which may be a cloned one: each file is read only when it is a
// regular file (never a FIFO or a device, never through a link) of at most this size.
constexpr qint64 kMaxSnapshotFileBytes = qint64(4) * 1024 * 1024;

std::optional<QByteArray> readSnapshotFile(const QString& path)
{
    RegularFileRead read = readOwnRegularFile(path, kMaxSnapshotFileBytes);
    if (!read.ok())
        return std::nullopt;
    return std::move(read.bytes);
}

void initializeFromSnapshotNow(const QString& userId, const QString& projectId, const QString& agentType, const QString& updatedAt)
{
    try {
        const QString memoryDir = getAgentMemoryDir(agentType, AgentMemoryScope::user, projectId, userId);
        makeOwnerOnlyFolders(memoryDir);
        const QDir snapshot(getSnapshotDirForAgent(userId, projectId, agentType));
        for (const QFileInfo& f : snapshot.entryInfoList(QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDir::Name)) {
            if (f.fileName() == QLatin1String("snapshot.json"))
                continue;
            const auto bytes = readSnapshotFile(f.filePath());
            if (!bytes)
                break;
            if (!writeFileAtomically(QDir(memoryDir).filePath(f.fileName()), *bytes))
                break;
        }
        (void)writeFileAtomically(QDir(memoryDir).filePath(QStringLiteral(".snapshot-synced.json")),
                                  toJsonBytes(Json{{"syncedFrom", updatedAt}}), AtomicWriteOptions{.createParents = true});
    } catch (const std::exception&) {
    }
}

} // namespace

QString getSnapshotDirForAgent(const QString& userId, const QString& projectId, const QString& agentType)
{
    return FileToolsSandbox::agentMemorySnapshotsPath(userId, projectId, agentMemoryFolderName(agentType));
}

AgentMemorySnapshotCheck checkAgentMemorySnapshot(const QString& userId, const QString& projectId,
                                                  const QString& agentType)
{
    const AgentMemorySnapshotCheck none{QStringLiteral("none"), std::nullopt};
    try {
        const auto bytes = readSnapshotFile(QDir(getSnapshotDirForAgent(userId, projectId, agentType))
                                                .filePath(QStringLiteral("snapshot.json")));
        if (!bytes)
            return none;
        const auto json = tryParseJson(*bytes);
        if (!json || !json->is_object() || !json->contains("updatedAt") || !(*json)["updatedAt"].is_string())
            return none;
        const QString updatedAt = QString::fromStdString((*json)["updatedAt"].get<std::string>());
        if (updatedAt.isEmpty())
            return none;
        const QDir memory(getAgentMemoryDir(agentType, AgentMemoryScope::user, projectId, userId));
        const QFileInfoList entries = memory.exists() ? memory.entryInfoList(QDir::Files | QDir::Hidden) : QFileInfoList();
        for (const QFileInfo& f : entries)
            if (f.fileName().endsWith(QLatin1String(".md")))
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
        const AgentMemorySnapshotCheck check = checkAgentMemorySnapshot(userId, projectId, agentType);
        if (check.action == u"initialize" && check.updatedAt)
            initializeFromSnapshotNow(userId, projectId, agentType, *check.updatedAt);
    };
    co_await onWorker(std::move(work));
}

} // namespace tallisk
