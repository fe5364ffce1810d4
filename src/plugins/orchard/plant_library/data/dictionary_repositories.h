#pragma once

#include "plugins/orchard/plant_library/data/dictionary_rows.h"
#include "plugins/orchard/plant_library/types/species_entity.h"

#include <QtCore/QObject>

#include <memory>

namespace tallisk {

inline const QString kSpeciesTable = QStringLiteral("orchard_species");
inline const QString kCultivarsTable = QStringLiteral("orchard_cultivars");

// The supported species, read from the local dictionary copy only; never written.
class SpeciesRepository {
public:
    SpeciesRepository(std::shared_ptr<LocalDatabase> db, TableReadyFn ready) : db_(std::move(db)), ready_(std::move(ready)) {}

    // In display order, after the table's readiness.
    Task<QList<SpeciesEntity>> listAll();
    Task<std::optional<SpeciesEntity>> getById(QString id);
    // Display order, now and after every change of the local dictionary rows; no readiness wait.
    std::unique_ptr<QObject> watchSpecies(std::function<void(QList<SpeciesEntity>)> onList, std::function<void(std::exception_ptr)> onError);

private:
    std::shared_ptr<LocalDatabase> db_;
    TableReadyFn ready_;
};

class CultivarRepository {
public:
    CultivarRepository(BackendClient* client, std::shared_ptr<LocalDatabase> db, TableReadyFn ready)
        : client_(client), db_(std::move(db)), ready_(std::move(ready))
    {
    }

    // The species' cultivars in picker order.
    Task<QList<CultivarEntity>> listBySpecies(QString speciesId);
    Task<std::optional<CultivarEntity>> getById(QString id);
    // Inserted on the backend, then patched into the local copy.
    Task<CultivarEntity> create(QString canonicalName, QString displayNameZh, QString speciesId, std::optional<QString> displayNameEn,
                                std::optional<QString> notes);

private:
    Task<QList<Json>> allRows();

    BackendClient* client_;
    std::shared_ptr<LocalDatabase> db_;
    TableReadyFn ready_;
};

} // namespace tallisk
