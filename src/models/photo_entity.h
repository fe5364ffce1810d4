#pragma once

#include "utils/async/task.h"
#include "utils/json.h"

#include <QtCore/QDateTime>
#include <QtCore/QList>
#include <QtCore/QString>

#include <optional>

namespace tallisk {

// One stored photo and what it belongs to ("tree", "library", "recipe", "recipe_avatar", ...).
// One JSON form, snake case: the local mirror's text, the pushes and the backend rows.
struct PhotoEntity {
    QString id{};
    QString userId{};
    std::optional<QString> treeId{};
    QString ownerType = QStringLiteral("library");
    QString ownerId = QStringLiteral("library:default");
    QString storagePath{};
    QString storageUrl{};
    std::optional<QString> thumbnailUrl{};
    QDateTime capturedAt{};
    QDateTime createdAt{};
    QDateTime updatedAt{};
    std::optional<QString> contentHash{};
    bool operator==(const PhotoEntity&) const = default;

    Json toJson() const;
    // Throws for a missing required text or time; an absent owner takes the library default.
    static PhotoEntity fromJson(const Json& row);
    // Rows written before owners existed read as tree photos or library photos.
    static Json normalizeOwner(Json row);
};

// The signed-in user's photos.
class PhotoRepository {
public:
    virtual ~PhotoRepository() = default;
    // None when there is no such photo or it was deleted.
    virtual Task<std::optional<PhotoEntity>> getById(QString photoId) = 0;
    virtual Task<QList<PhotoEntity>> listByOwner(QString ownerId, QString ownerType) = 0;
    virtual Task<QList<PhotoEntity>> listAllForUser() = 0;

    virtual Task<PhotoEntity> insertPhoto(QString contentHash, QString ownerId, QString ownerType, QString storagePath, QString storageUrl,
                                          QString userId);
    virtual Task<std::optional<PhotoEntity>> findByHash(QString contentHash, QString userId);
    virtual Task<PhotoEntity> reassignOwner(QString newOwnerId, QString newOwnerType, QString photoId);
    Task<QList<PhotoEntity>> listByTree(QString treeId) { return listByOwner(std::move(treeId), QStringLiteral("tree")); }
    // Returns once the row is gone here and on the backend and its storage object is removed.
    virtual Task<void> deletePhoto(QString photoId);
};

} // namespace tallisk
