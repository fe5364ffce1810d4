#pragma once

#include "services/sync/local_db/local_db_handle.h"

#include <optional>
#include <vector>

namespace tallisk {

// Photos (local_photos), of a tree or of the user alone. Writes are told to the listener.
class PhotoStore {
public:
    explicit PhotoStore(LocalDbHandle& db) : db_(db) {}

    Task<void> upsertPhoto(LocalRowValues row);
    Task<std::optional<LocalPhoto>> getPhoto(QString id);
    // The user's live photos that belong to no tree, latest captured first.
    Task<std::vector<LocalPhoto>> listPhotos(QString userId);
    Task<void> softDeleteLocalPhoto(QString photoId, QDateTime at);

private:
    LocalDbHandle& db_;
};

} // namespace tallisk
