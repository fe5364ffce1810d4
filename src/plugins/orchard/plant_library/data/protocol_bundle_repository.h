#pragma once

#include "plugins/orchard/plant_library/data/dictionary_rows.h"
#include "plugins/orchard/plant_library/types/protocol_bundle.h"

#include <QtCore/QObject>

#include <memory>

namespace tallisk {

inline const QString kBundlesTable = QStringLiteral("orchard_protocol_bundles");
inline const QString kBundleAdoptionsTable = QStringLiteral("orchard_tree_protocol_bundle_adoptions");

// Bundles from the local dictionary copy (a bad row is skipped), written on the backend and
// patched in; adoptions through the backend's procedure, mirrored into the local rows.
class ProtocolBundleRepository {
public:
    ProtocolBundleRepository(BackendClient* client, std::shared_ptr<LocalDatabase> db) : client_(client), db_(std::move(db)) {}

    // Published bundles, best rated first, at most 30.
    Task<QList<ProtocolBundleEntity>> list(std::optional<QString> speciesId = std::nullopt, std::optional<QString> cultivarId = std::nullopt);
    Task<QList<ProtocolBundleEntity>> myBundles();
    Task<std::optional<ProtocolBundleEntity>> getById(QString id);
    // A new bundle, or a change of the one loaded at `madeOn` (its updated_at then); throws
    // AuthoredRowConflict when another device saved it since, with its row patched in here.
    Task<ProtocolBundleEntity> upsert(ProtocolBundleEntity bundle, std::optional<QDateTime> madeOn = std::nullopt);
    // Publishes or deletes the bundle as the user was shown it (`shown`, its updated_at then):
    // throws AuthoredRowConflict when another device saved it since, with its row patched in
    // here, and fails when the backend deleted no row (none there, or its policies refused).
    Task<void> publish(QString id, QDateTime shown);
    Task<void> remove(QString id, QDateTime shown);
    // The id of the new adoption.
    Task<QString> adopt(QString bundleId, QString treeId);
    std::unique_ptr<QObject> watchAdoptionsForTree(QString treeId, std::function<void(QList<ProtocolBundleAdoption>)> onList,
                                                   std::function<void(std::exception_ptr)> onError);

private:
    Task<QList<ProtocolBundleEntity>> all();

    BackendClient* client_;
    std::shared_ptr<LocalDatabase> db_;
};

} // namespace tallisk
