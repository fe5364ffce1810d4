#pragma once

#include "services/sync/file_sync_service.h"
#include "services/sync/memory_sync_notes.h"

#include <memory>

namespace tallisk {

// The user's memory notes in cc_user_memories, one row per note and project, and the
// read-only community notes downloaded whenever their published version changes.
class MemorySyncService final : public FileSyncService {
public:
    MemorySyncService(QString userId, std::shared_ptr<LocalDatabase> db, BackendClient* client, std::shared_ptr<MemorySyncNotes> notes,
                      bool withCommunity = true);

    Task<bool> pushFile(QString projectId, QString slug);
    Task<bool> deleteFile(QString projectId, QString slug);
    // Once per user: resets the cursor and pushes every note again.
    Task<void> ensureMigrated();
    Task<int> rePushAll();
    // Community notes written; 0 when nothing changed or the download failed.
    Task<int> pullCommunity();

    static FileSyncRow seed(QString projectId, QString slug);
    static constexpr const char* kDefaultProject = "default-sandbox";

protected:
    QString targetFolder(const FileSyncRow& row) const override;
    QString localPath(const FileSyncRow& row) const override;
    QString rowId(const FileSyncRow& key) const override;
    std::optional<FileSyncRow> decodeRowId(const QString& rowId) const override;
    Task<std::vector<FileSyncRow>> pullSinceSeq(qint64 cursor) override;
    Task<bool> shouldPush(FileSyncRow row) override;
    Task<bool> writeRemote(FileSyncRow row, std::optional<FileSyncRow> seen) override;
    Task<std::optional<FileSyncRow>> fetchRemote(FileSyncRow key) override;
    Task<void> afterWrite(FileSyncRow row) override;
    Task<void> afterDelete(FileSyncRow row) override;
    FileLister fileLister() const override;

private:
    Task<std::optional<qint64>> readRemoteCommunityVersion();
    Task<std::vector<CommunityMemoryNote>> pullAllCommunity();
    Task<qint64> readCommunityVersion();

    std::shared_ptr<MemorySyncNotes> notes_;
    bool withCommunity_;
};

} // namespace tallisk
