/*
 * Serves photos by id, by owner, by tree or for the whole user. photoRepositoryProvider picks the
 * store from the sign-in state and the services at hand. The other providers each start a load
 * through a coroutine helper, which asks that provider for the store and answers with an empty
 * result when there is none. LocalPhotoRepository is the in-memory store: it keeps photos in a
 * list and deletions in a separate set of ids, which its reads filter by.
 */
#include "app/chat_session/photo_providers.h"

#include "app/chat_session/chat_search.h"
#include "app/state/async_load.h"
#include "app/state/auth/auth_providers.h"
#include "app/state/auth/local_database_provider.h"
#include "app/state/sync/sync_providers.h"
#include "plugins/shared/photo/data/photo_repository_impl.h"
#include "services/storage_service.h"
#include "utils/state/state_container.h"

namespace tallisk {

void LocalPhotoRepository::put(PhotoEntity photo)
{
    // Dropping the earlier row first makes a second put of an id a replacement, not a duplicate;
    // the photo then moves to the end of the order.
    rows_.removeIf([&](const PhotoEntity& p) { return p.id == photo.id; });
    // Putting a photo again undoes an earlier markDeleted; with the mark left in place the new row
    // would stay hidden.
    deleted_.remove(photo.id);
    rows_ << std::move(photo);
}

// The row stays in rows_ and is only hidden from reads. An id without a row can be marked too,
// until a put clears it.
void LocalPhotoRepository::markDeleted(const QString& photoId)
{
    deleted_.insert(photoId);
}

Task<std::optional<PhotoEntity>> LocalPhotoRepository::getById(QString photoId)
{
    for (const PhotoEntity& p : rows_)
        if (p.id == photoId && !deleted_.contains(p.id))
            co_return p;
    co_return std::nullopt;
}

Task<QList<PhotoEntity>> LocalPhotoRepository::listByOwner(QString ownerId, QString ownerType)
{
    QList<PhotoEntity> out;
    for (const PhotoEntity& p : rows_)
        if (p.ownerId == ownerId && p.ownerType == ownerType && !deleted_.contains(p.id))
            out << p;
    co_return out;
}

Task<QList<PhotoEntity>> LocalPhotoRepository::listAllForUser()
{
    QList<PhotoEntity> out;
    for (const PhotoEntity& p : rows_)
        if (!deleted_.contains(p.id))
            out << p;
    co_return out;
}

namespace {

std::shared_ptr<PhotoRepository> repositoryOrNull(StateContainer& c)
{
    return c.read(photoRepositoryProvider);
}

// Takes the id by value because a coroutine can outlive the caller's string. The container is a
// plain pointer, so it has to be alive when the body runs.
Task<std::optional<PhotoEntity>> photoById(StateContainer* c, QString photoId)
{
    // Holding the shared pointer here keeps the repository alive across the await, even if the
    // provider lets go of it meanwhile.
    std::shared_ptr<PhotoRepository> repo = repositoryOrNull(*c);
    if (!repo)
        co_return std::nullopt;
    co_return co_await repo->getById(std::move(photoId));
}

Task<QList<PhotoEntity>> photosOf(StateContainer* c, QString ownerId, QString ownerType)
{
    std::shared_ptr<PhotoRepository> repo = repositoryOrNull(*c);
    if (!repo)
        co_return QList<PhotoEntity>();
    co_return co_await repo->listByOwner(std::move(ownerId), std::move(ownerType));
}

Task<QList<PhotoEntity>> photosOfKey(StateContainer* c, QString key)
{
    // The parsed key gives the type first, while photosOf takes the id first, so the two change
    // places in the call.
    const auto [type, id] = parsePhotoOwnerKey(key);
    co_return co_await photosOf(c, id, type);
}

Task<QList<PhotoEntity>> allPhotos(StateContainer* c)
{
    std::shared_ptr<PhotoRepository> repo = repositoryOrNull(*c);
    if (!repo)
        co_return QList<PhotoEntity>();
    co_return co_await repo->listAllForUser();
}

} // namespace

const Provider<std::shared_ptr<PhotoRepository>> photoRepositoryProvider(
    QStringLiteral("photoRepositoryProvider"), [](StateContainer& c) -> std::shared_ptr<PhotoRepository> {
        const std::optional<QString>& user = c.track(currentUserIdProvider).value();
        // An empty id counts as signed out. Callers get a null repository, which the helpers above
        // turn into no photo or an empty list.
        if (!user || user->isEmpty())
            return nullptr;
        std::shared_ptr<LocalDatabase> db = c.track(localDatabaseProvider);
        std::shared_ptr<GenericSyncService> sync = c.track(genericSyncServiceProvider);
        BackendClient* client = c.track(supabaseClientProvider);
        // The synced repository needs all three services; if one is missing, the in-memory store
        // below is used. That store is made empty each time this builder reaches it.
        if (db && sync && client)
            return std::make_shared<PhotoRepositoryImpl>(client, db, sync, std::make_shared<StorageService>(client));
        // An account without its local database keeps its photos in memory.
        return std::make_shared<LocalPhotoRepository>();
    });

const ProviderFamily<AsyncNotifier<std::optional<PhotoEntity>>, QString> photoByIdProvider(
    QStringLiteral("photoByIdProvider"), [](StateContainer& c, const QString& photoId) {
        (void)c.read(photoRepositoryProvider);
        // The load captures the pointer and its own copy of the id, since the reference parameter
        // may be gone by the time it runs.
        StateContainer* container = &c;
        return loadAsync<std::optional<PhotoEntity>>(c, photoByIdProvider(photoId), [container, photoId] { return photoById(container, photoId); });
    });

const ProviderFamily<AsyncNotifier<QList<PhotoEntity>>, QString> photosByTreeProvider(
    QStringLiteral("photosByTreeProvider"), [](StateContainer& c, const QString& treeId) {
        (void)c.read(photoRepositoryProvider);
        StateContainer* container = &c;
        // A tree is an owner of type "tree", so this is the same lookup as photosByOwnerProvider
        // with the type fixed and no key to parse.
        return loadAsync<QList<PhotoEntity>>(c, photosByTreeProvider(treeId),
                                             [container, treeId] { return photosOf(container, treeId, QStringLiteral("tree")); });
    });

const ProviderFamily<AsyncNotifier<QList<PhotoEntity>>, QString> photosByOwnerProvider(
    QStringLiteral("photosByOwnerProvider"), [](StateContainer& c, const QString& key) {
        (void)c.read(photoRepositoryProvider);
        StateContainer* container = &c;
        return loadAsync<QList<PhotoEntity>>(c, photosByOwnerProvider(key), [container, key] { return photosOfKey(container, key); });
    });

const Provider<AsyncNotifier<QList<PhotoEntity>>> allUserPhotosProvider(QStringLiteral("allUserPhotosProvider"), [](StateContainer& c) {
    (void)c.read(photoRepositoryProvider);
    StateContainer* container = &c;
    return loadAsync<QList<PhotoEntity>>(c, allUserPhotosProvider, [container] { return allPhotos(container); });
});

} // namespace tallisk
