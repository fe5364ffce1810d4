#pragma once

#include "models/photo_entity.h"
#include "utils/state/async_value.h"
#include "utils/state/provider.h"
#include "utils/state/provider_family.h"

#include <QtCore/QHash>

#include <memory>

namespace tallisk {

// The photo rows kept on this device for the signed-in user; a deleted row is never answered.
class LocalPhotoRepository : public PhotoRepository {
public:
    void put(PhotoEntity photo);
    void markDeleted(const QString& photoId);

    Task<std::optional<PhotoEntity>> getById(QString photoId) override;
    Task<QList<PhotoEntity>> listByOwner(QString ownerId, QString ownerType) override;
    Task<QList<PhotoEntity>> listAllForUser() override;

private:
    QList<PhotoEntity> rows_;
    QSet<QString> deleted_;
};

// The signed-in user's photo repository; none while nobody is signed in.
extern const Provider<std::shared_ptr<PhotoRepository>> photoRepositoryProvider;

// Cached lookups; the code that changes photos invalidates them with the same keys.
extern const ProviderFamily<AsyncNotifier<std::optional<PhotoEntity>>, QString> photoByIdProvider;
extern const ProviderFamily<AsyncNotifier<QList<PhotoEntity>>, QString> photosByTreeProvider;
// Keyed by photoOwnerKey; a malformed key is the provider's error.
extern const ProviderFamily<AsyncNotifier<QList<PhotoEntity>>, QString> photosByOwnerProvider;
extern const Provider<AsyncNotifier<QList<PhotoEntity>>> allUserPhotosProvider;

} // namespace tallisk
