#pragma once

#include "plugin_system/marketplace_source.h"
#include "utils/async/task.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <memory>
#include <optional>
#include <utility>

namespace tallisk {

class SecureStore;

struct KnownMarketplace {
    MarketplaceSource source;
    QString installLocation;
    QString lastUpdated;
    std::optional<bool> autoUpdate;
    bool operator==(const KnownMarketplace&) const = default;

    static KnownMarketplace fromJson(const Json& object);
    Json toJson() const;
};

// Name -> entry, in file order.
using KnownMarketplaces = QList<std::pair<QString, KnownMarketplace>>;
const KnownMarketplace* findKnownMarketplace(const KnownMarketplaces& map, const QString& name);
QStringList knownMarketplaceNames(const KnownMarketplaces& map);

KnownMarketplaces knownMarketplacesFromJson(const Json& object);
// Headers of url sources are left out: they live in the secure store.
Json knownMarketplacesToJson(const KnownMarketplaces& map);

// The user's known_marketplaces.json. Synchronous, any thread: each change is a read, modify
// and atomic replace of the whole file under one process-wide lock, so two changes never lose
// one another. A change waits for the disk (fsync and rename): the loop makes it on a worker.
// A read takes the lock only when it has to rewrite the file, so it never waits for a change.
namespace KnownMarketplacesFile {

// Never fails: a missing or unreadable file is no marketplaces. Url sources get their headers
// back from the secure store's copy (once loaded, see loadMarketplaceHeaders).
KnownMarketplaces loadKnownMarketplaces(const QString& userId);
// Throws Error (kind file) when the file cannot be written.
void saveKnownMarketplaces(const QString& userId, const KnownMarketplaces& map);
void upsertKnownMarketplace(const QString& userId, const QString& name, const KnownMarketplace& entry);
// The same on a worker, for the loop.
Task<void> upsertKnownMarketplaceOnWorker(QString userId, QString name, KnownMarketplace entry);
bool removeKnownMarketplace(const QString& userId, const QString& name);
// Throws the "not found" operation error for an unknown name.
void setMarketplaceAutoUpdate(const QString& userId, const QString& name, bool autoUpdate);
// Where the unreadable files that changes set aside went, since the last call; the user is told.
QStringList takeSetAsideFiles(const QString& userId);

} // namespace KnownMarketplacesFile

// Marketplace request headers (often a token) are secrets: kept in each account's
// "marketplace_headers" entry of the secure store, per marketplace, never in the file.
void setMarketplaceHeadersStore(std::shared_ptr<SecureStore> store);
// Reads the account's entry once per process; later calls return at once. Never fails: until a
// read succeeds, the account's entry is never written.
Task<void> loadMarketplaceHeaders(QString userId);
// Completes when every header change so far has reached the secure store.
Task<void> flushMarketplaceHeaders();
void resetMarketplaceHeadersForTests();

// The operation error for a name no known marketplace has.
QString marketplaceNotFoundMessage(const QString& name, const KnownMarketplaces& map);

} // namespace tallisk
