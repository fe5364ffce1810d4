#pragma once

#include "services/sync/local_db/local_db_handle.h"

#include <QtCore/QMap>
#include <QtCore/QSet>

#include <optional>

namespace tallisk {

// Key-value entries (sync_kv) per user; "_shared" holds the entries of no one user.
class KeyValueStore {
public:
    explicit KeyValueStore(LocalDbHandle& db) : db_(db) {}

    Task<void> writeKv(QString userId, QString key, QString value);
    Task<std::optional<QString>> readKv(QString userId, QString key);
    // The entries among keys that exist.
    Task<QMap<QString, QString>> readKvKeys(QString userId, QSet<QString> keys);

private:
    LocalDbHandle& db_;
};

} // namespace tallisk
