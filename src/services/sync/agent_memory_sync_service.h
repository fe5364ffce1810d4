#pragma once

#include "services/sync/file_sync_service.h"

namespace tallisk {

// The memory files that agents keep per agent type, in cc_agent_memory_files. Files of the
// local scope never leave the machine.
class AgentMemorySyncService final : public FileSyncService {
public:
    AgentMemorySyncService(QString userId, std::shared_ptr<LocalDatabase> db, BackendClient* client);

    static constexpr const char* kGlobalProject = "__global__";

    Task<bool> pushFile(QString agentType, QString fileName, QString projectId, QString scope);
    Task<bool> deleteFile(QString agentType, QString fileName, QString projectId, QString scope);

    static FileSyncRow seed(QString agentType, QString scope, QString projectId, QString fileName);
    // ":" becomes "-", so that a plugin's "plugin:agent" names one folder.
    static QString sanitizeAgentTypeForPath(const QString& agentType);
    // The folder of one agent type's memory in a scope ("user", "project", anything else local).
    static QString agentMemoryDir(const QString& userId, const QString& agentType, const QString& scope, const QString& projectId);

protected:
    QString targetFolder(const FileSyncRow& row) const override;
    QString localPath(const FileSyncRow& row) const override;
    QString rowId(const FileSyncRow& key) const override;
    std::optional<FileSyncRow> decodeRowId(const QString& rowId) const override;
    Task<std::vector<FileSyncRow>> pullSinceSeq(qint64 cursor) override;
    Task<std::optional<FileSyncRow>> readLocalRow(FileSyncRow key) override;
    Task<bool> writeRemote(FileSyncRow row, std::optional<FileSyncRow> seen) override;
    Task<std::optional<FileSyncRow>> fetchRemote(FileSyncRow key) override;
    FileLister fileLister() const override;
};

} // namespace tallisk
