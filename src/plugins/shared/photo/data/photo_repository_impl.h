/*
 * Declares the photo repository that keeps a local table, a backend and an object store in step.
 * Callers see tasks to await; the private helpers hold the session check, the shared listing query
 * and the single path for local writes.
 */
#pragma once

#include "models/photo_entity.h"

#include <memory>

namespace tallisk {

class BackendClient;
class GenericSyncService;
class LocalDatabase;
class StorageService;

// The name used for backend queries and sync calls; the SQL on this device reads local_photos
// instead.
inline const QString kPhotosTable = QStringLiteral("g_photos");

// The signed-in user's photos: the local_photos mirror first, pushed through the generic sync
// service; the JPEG objects in the "tree-photos" bucket.
class PhotoRepositoryImpl : public PhotoRepository {
public:
    PhotoRepositoryImpl(BackendClient* client, std::shared_ptr<LocalDatabase> db, std::shared_ptr<GenericSyncService> sync,
                        std::shared_ptr<StorageService> storage);

    Task<std::optional<PhotoEntity>> getById(QString photoId) override;
    Task<QList<PhotoEntity>> listByOwner(QString ownerId, QString ownerType) override;
    Task<QList<PhotoEntity>> listAllForUser() override;
    Task<PhotoEntity> insertPhoto(QString contentHash, QString ownerId, QString ownerType, QString storagePath, QString storageUrl,
                                  QString userId) override;
    Task<std::optional<PhotoEntity>> findByHash(QString contentHash, QString userId) override;
    Task<PhotoEntity> reassignOwner(QString newOwnerId, QString newOwnerType, QString photoId) override;
    Task<void> deletePhoto(QString photoId) override;

private:
    QString requireUser() const;
    // A limit of 0 or less returns every live photo of the user.
    Task<QList<PhotoEntity>> userPhotos(QString userId, int limit);
    Task<void> writeLocal(PhotoEntity photo);

    // Not owned, so the client must outlive the repository.
    BackendClient* client_;
    std::shared_ptr<LocalDatabase> db_;
    // May be null: changes then stay on this device and nothing is queued or pushed.
    std::shared_ptr<GenericSyncService> sync_;
    // May be null: deletePhoto then removes the row and leaves the stored object.
    std::shared_ptr<StorageService> storage_;
};

} // namespace tallisk
