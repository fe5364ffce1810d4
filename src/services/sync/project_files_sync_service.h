#pragma once

#include "services/sync/file_sync_service.h"

#include <QtCore/QStringList>

namespace tallisk {

// A project's small text files (its instructions above all) in the backend table
// project_files; files of projects that others share with the user are read from and written
// under the owner's rows.
class ProjectFilesSyncService final : public FileSyncService {
public:
    ProjectFilesSyncService(QString userId, std::shared_ptr<LocalDatabase> db, BackendClient* client);

    Task<bool> pushFile(QString relativePath, QString projectId);
    Task<bool> deleteFile(QString relativePath, QString projectId);

    static FileSyncRow seed(QString projectId, QString path);

protected:
    QString targetFolder(const FileSyncRow& row) const override;
    QString localPath(const FileSyncRow& row) const override;
    bool ownsPath(const FileSyncRow& row, const QString& path) const override;
    QString rowId(const FileSyncRow& key) const override;
    std::optional<FileSyncRow> decodeRowId(const QString& rowId) const override;
    Task<std::vector<FileSyncRow>> pullSinceSeq(qint64 cursor) override;
    Task<bool> writeRemote(FileSyncRow row, std::optional<FileSyncRow> seen) override;
    Task<std::optional<FileSyncRow>> fetchRemote(FileSyncRow key) override;
    Task<bool> mayWrite(FileSyncRow key) override;
    Task<std::vector<FileSyncRow>> fetchShared() override;
    FileLister fileLister() const override;

private:
    struct Membership {
        QString ownerId;
        bool canWrite = false;
    };
    // The owner of a project shared with this user; none for the user's own projects.
    Task<std::optional<Membership>> sharedMembership(QString projectId);
    Task<QString> pushUserId(QString projectId);
    // The owner's rows above the cursor (all without one) of the projects (all without any), or
    // the one row of id.
    Task<std::vector<FileSyncRow>> select(QString userId, std::optional<qint64> cursor, QStringList projectIds, QString id = {});
};

} // namespace tallisk
