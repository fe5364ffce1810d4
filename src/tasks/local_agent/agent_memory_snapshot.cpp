#include "tasks/local_agent/agent_memory_snapshot.h"

#include "tasks/local_agent/agent_memory.h"
#include "tools/file_tools_sandbox.h"
#include "utils/files/atomic_file.h"
#include "utils/files/owner_only_files.h"
#include "utils/json.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>

namespace tallisk {

QString getSnapshotDirForAgent(const QString& userId, const QString& projectId, const QString& agentType)
{
    return FileToolsSandbox::agentMemorySnapshotsPath(userId, projectId, agentMemoryFolderName(agentType));
}

AgentMemorySnapshotCheck checkAgentMemorySnapshot(const QString& userId, const QString& projectId,
                                                  const QString& agentType)
{
    const AgentMemorySnapshotCheck none{QStringLiteral("none"), std::nullopt};
    try {
        const auto bytes = readFileBytes(QDir(getSnapshotDirForAgent(userId, projectId, agentType))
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
    try {
        const QString memoryDir = getAgentMemoryDir(agentType, AgentMemoryScope::user, projectId, userId);
        makeOwnerOnlyFolders(memoryDir);
        const QDir snapshot(getSnapshotDirForAgent(userId, projectId, agentType));
        for (const QFileInfo& f : snapshot.entryInfoList(QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDir::Name)) {
            if (f.fileName() == QLatin1String("snapshot.json"))
                continue;
            const auto bytes = readFileBytes(f.filePath());
            if (!bytes)
                break;
            if (!writeFileAtomically(QDir(memoryDir).filePath(f.fileName()), *bytes))
                break;
        }
        (void)writeFileAtomically(QDir(memoryDir).filePath(QStringLiteral(".snapshot-synced.json")),
                                  toJsonBytes(Json{{"syncedFrom", updatedAt}}), AtomicWriteOptions{.createParents = true});
    } catch (const std::exception&) {
    }
    co_return;
}

} // namespace tallisk
