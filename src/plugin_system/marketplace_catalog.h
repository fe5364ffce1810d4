#pragma once

#include "plugin_system/marketplace_source.h"
#include "utils/async/task.h"
#include "utils/error.h"

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <optional>

namespace tallisk {

struct PluginMarketplaceMetadata {
    std::optional<QString> pluginRoot, version, description;
    bool operator==(const PluginMarketplaceMetadata&) const = default;
};

// A marketplace's catalog file, ".dovivo-plugin/marketplace.json".
struct PluginMarketplace {
    QString name;
    PluginAuthor owner;
    QList<PluginMarketplaceEntry> plugins;
    std::optional<QString> description, descriptionZh;
    std::optional<bool> forceRemoveDeletedPlugins;
    std::optional<PluginMarketplaceMetadata> metadata;
    std::optional<QStringList> allowCrossMarketplaceDependenciesOn;
    bool operator==(const PluginMarketplace&) const = default;

    // Throws FormatError (the name rules, the owner, the entries) or JsonTypeError.
    static PluginMarketplace fromJson(const Json& object);
    Json toJson() const;

    const PluginMarketplaceEntry* findPlugin(const QString& pluginName) const;
};

struct CachedMarketplace {
    QString installLocation; // the catalog file that was read
    PluginMarketplace marketplace;
};

// A fetched catalog names itself like a marketplace the user added from another source: taking
// that name would replace the other marketplace, its cache and where its plugins update from.
class MarketplaceNameTakenError : public Error {
public:
    explicit MarketplaceNameTakenError(const QString& marketplaceName);
    QString name;
};

// Where a catalog comes from, whatever headers go with its requests.
bool sameMarketplaceOrigin(MarketplaceSource a, MarketplaceSource b);

// Fetches the source's catalog into the user's marketplaces cache (git, zip, url, settings) or
// reads it in place (file, directory). A failed fetch leaves no temporary download behind. A
// catalog whose name a known marketplace of another source holds fails with
// MarketplaceNameTakenError before anything of the other is touched, unless replaceTaken.
Task<CachedMarketplace> loadAndCacheMarketplace(QString userId, MarketplaceSource source, bool replaceTaken = false);
// None for a missing, unreadable or invalid file, and for one that is not a regular file of
// bounded size or, kept in the user's marketplace cache, leads out of its folder there.
// Blocking but bounded: a caller that can wait reads it on a worker.
std::optional<PluginMarketplace> readCachedMarketplace(const QString& userId, const QString& path);
Task<std::optional<PluginMarketplace>> readCachedMarketplaceOnWorker(QString userId, QString path);
// The known marketplace's catalog: cached, else fetched again (and the entry updated).
Task<PluginMarketplace> getMarketplace(QString userId, QString name);
// The cached catalog only; never fetches.
std::optional<PluginMarketplace> readMarketplaceCatalog(const QString& userId, const QString& name);

// The local date and time as the known marketplaces record it.
QString marketplaceTimestampNow();

} // namespace tallisk
