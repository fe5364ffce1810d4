#pragma once

#include "utils/async/task.h"

#include <QtCore/QDateTime>
#include <QtCore/QList>
#include <QtCore/QString>

#include <optional>

namespace tallisk {

// One stored photo and what it belongs to ("tree", "recipe", "recipe_avatar", ...).
struct PhotoEntity {
    QString id{};
    QString ownerType{};
    QString ownerId{};
    QString storageUrl{};
    std::optional<QString> thumbnailUrl{};
    QDateTime createdAt{};
    QDateTime updatedAt{};
    bool operator==(const PhotoEntity&) const = default;
};

// The signed-in user's photos.
class PhotoRepository {
public:
    virtual ~PhotoRepository() = default;
    // None when there is no such photo or it was deleted.
    virtual Task<std::optional<PhotoEntity>> getById(QString photoId) = 0;
    virtual Task<QList<PhotoEntity>> listByOwner(QString ownerId, QString ownerType) = 0;
    virtual Task<QList<PhotoEntity>> listAllForUser() = 0;
};

} // namespace tallisk
