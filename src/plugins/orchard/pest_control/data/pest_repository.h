#pragma once

#include "plugins/orchard/pest_control/types/pest_records.h"
#include "plugins/orchard/pest_control/types/pest_report.h"
#include "plugins/orchard/pest_control/types/pest_treatment.h"
#include "plugins/orchard/plant_library/data/background_pushes.h"
#include "utils/async/completer.h"
#include "utils/async/task.h"

#include <QtCore/QObject>

#include <exception>
#include <functional>
#include <memory>

namespace tallisk {

class BackendClient;
class GenericSyncService;
class LocalDatabase;

inline const QString kPestsTable = QStringLiteral("orchard_pests");
inline const QString kSpeciesPestsTable = QStringLiteral("orchard_species_pests");
inline const QString kPestTreatmentsTable = QStringLiteral("orchard_pest_treatments");
inline const QString kPestAlertsTable = QStringLiteral("orchard_pest_seasonal_alerts");
inline const QString kPestReportsTable = QStringLiteral("orchard_pest_reports");

// The pest dictionary, species risks and treatments from the local dictionary copy; the user's
// reports in the local mirror, pushed after each write; the plant's seasonal alerts.
class PestRepository {
public:
    PestRepository(BackendClient* client, std::shared_ptr<LocalDatabase> db, std::shared_ptr<GenericSyncService> sync)
        : client_(client), db_(std::move(db)), sync_(std::move(sync)), pushes_(sync_)
    {
    }

    static constexpr int kDefaultPestLimit = 200;
    static constexpr int kTreatmentLimit = 50;

    // Verified first, then by Chinese name; a blank query lists every pest.
    Task<QList<PestEntity>> listPests(QString query = {}, int limit = kDefaultPestLimit);
    // The local copy first, then the backend's row.
    Task<std::optional<PestEntity>> getPest(QString id);
    // Species-wide rows and those of the cultivar, most susceptible first.
    Task<QList<SpeciesPestEntity>> listSpeciesPests(QString speciesId, std::optional<QString> cultivarId = std::nullopt);
    // Published treatments of the pest, best rated first (unrated last), at most kTreatmentLimit.
    Task<QList<PestTreatmentEntity>> listTreatments(QString pestId, std::optional<QString> speciesId = std::nullopt);
    Task<std::optional<PestTreatmentEntity>> getTreatment(QString id);

    // Newest report day first; empty while signed out.
    Task<QList<PestReportEntity>> listReportsForTree(QString treeId);
    std::unique_ptr<QObject> watchReportsForTree(QString treeId, std::function<void(QList<PestReportEntity>)> onList,
                                                 std::function<void(std::exception_ptr)> onError);
    // Stored under the signed-in user with a new id when the report has none.
    Task<PestReportEntity> createReport(PestReportEntity report);
    // Writes the changeable keys over the stored row; nothing for a report not stored here.
    Task<void> updateReport(PestReportEntity report);

    // The plant's alerts that are not dismissed, newest first.
    std::unique_ptr<QObject> watchAlertsForTree(QString treeId, std::function<void(QList<PestAlertEntity>)> onList,
                                                std::function<void(std::exception_ptr)> onError);
    Task<void> dismissAlert(QString alertId);

    // The pushes started so far: tests and shutdown wait for them.
    Task<void> settlePushes();

private:
    std::optional<QString> user() const;
    Task<void> writeAndPush(Json row);

    BackendClient* client_;
    std::shared_ptr<LocalDatabase> db_;
    std::shared_ptr<GenericSyncService> sync_;
    BackgroundPushes pushes_;
};

} // namespace tallisk
