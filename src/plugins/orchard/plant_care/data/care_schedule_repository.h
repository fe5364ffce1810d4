/*
 * Declares the storage contract for manual care tasks and for the completions of their
 * occurrences, with an implementation that keeps both in a local database and pushes changes in
 * the background. Callers work through the abstract class: one-off reads and writes are awaited
 * tasks, while watches report through callbacks and hand back an object. Tasks are addressed by id
 * or by batch id. A completion is addressed by occurrence key, source id, task source and tree
 * together, so writing and clearing one must use the same four values.
 */
#pragma once

#include "plugins/orchard/plant_library/data/background_pushes.h"
#include "plugins/orchard/plant_care/types/care_schedule_models.h"
#include "plugins/orchard/plant_care/types/task_proposal.h"

#include <QtCore/QObject>

#include <functional>
#include <memory>

namespace tallisk {

// Only pointers to these types are held here, so forward declarations are enough for this header.
class BackendClient;
class LocalDatabase;

// Being inline, each name is one object shared by all source files that include this header.
inline const QString kManualCareTasksTable = QStringLiteral("orchard_manual_care_tasks");
inline const QString kCareCompletionsTable = QStringLiteral("orchard_care_schedule_completions");

class CareScheduleRepository {
public:
    // Virtual, so that deleting an implementation through this interface also destroys its own
    // members.
    virtual ~CareScheduleRepository() = default;
    // Ownership of the returned object passes to the caller. Whatever the callbacks capture must
    // stay valid for as long as the watch can call them.
    virtual std::unique_ptr<QObject> watchAllManualTasks(std::function<void(QList<ManualCareTask>)> onList,
                                                         std::function<void(std::exception_ptr)> onError) = 0;
    // A tree's tasks plus those without a tree; every unarchived task when treeId is none.
    virtual Task<QList<ManualCareTask>> manualTasksForTree(std::optional<QString> treeId) = 0;
    // notes comes before title, and a QString converts silently to an optional one, so two plain
    // strings in the wrong order would still compile.
    virtual Task<ManualCareTask> createManualTask(QDateTime dueDate, std::optional<QString> notes, std::optional<qint64> repeatEveryDays,
                                                  QString title, std::optional<QString> treeId) = 0;
    // Takes a complete task rather than only the changed fields.
    virtual Task<void> updateManualTask(ManualCareTask task) = 0;
    virtual Task<void> archiveManualTask(QString taskId) = 0;
    // The new tasks in proposal order, all under the batch id.
    virtual Task<QList<ManualCareTask>> commitTaskProposals(QString batchId, QList<TaskProposal> proposals) = 0;
    // Expects the id given to commitTaskProposals, which lets a whole commit be taken back without
    // listing its tasks.
    virtual Task<void> archiveTaskBatch(QString batchId) = 0;
    virtual std::unique_ptr<QObject> watchAllCompletions(std::function<void(QList<CareScheduleCompletion>)> onList,
                                                         std::function<void(std::exception_ptr)> onError) = 0;
    virtual Task<QList<CareScheduleCompletion>> getAllCompletions() = 0;
    // The tree is required here, unlike in manualTasksForTree; a caller without a tree uses
    // getAllCompletions instead.
    virtual Task<QList<CareScheduleCompletion>> completionsForTree(QString treeId) = 0;
    // The key, source id, task source and tree pick the completion, while status, log id and notes
    // are what it records. Key and source id are both QString, so the compiler does not notice if
    // they are swapped.
    virtual Task<CareScheduleCompletion> upsertCompletion(QString occurrenceKey, QString sourceId, CareCompletionStatus status,
                                                          CareTaskSource taskSource, QString treeId,
                                                          std::optional<QString> careLogId = std::nullopt,
                                                          std::optional<QString> notes = std::nullopt) = 0;
    // Must get the same four identifying values as the upsert, or it addresses a different
    // completion.
    virtual Task<void> clearCompletion(QString occurrenceKey, QString sourceId, CareTaskSource taskSource, QString treeId) = 0;
};

// Manual care tasks and the completions of their occurrences: the local generic rows first,
// then a push; every read from the local rows. Writes need the backend client's signed-in user.
class CareScheduleRepositoryImpl : public CareScheduleRepository {
public:
    // The client is borrowed and the database shared, while the sync service is handed on to the
    // push helper.
    CareScheduleRepositoryImpl(BackendClient* client, std::shared_ptr<LocalDatabase> db, std::shared_ptr<GenericSyncService> sync)
        : client_(client), db_(std::move(db)), pushes_(std::move(sync))
    {
    }

    std::unique_ptr<QObject> watchAllManualTasks(std::function<void(QList<ManualCareTask>)> onList,
                                                 std::function<void(std::exception_ptr)> onError) override;
    Task<QList<ManualCareTask>> manualTasksForTree(std::optional<QString> treeId) override;
    Task<ManualCareTask> createManualTask(QDateTime dueDate, std::optional<QString> notes, std::optional<qint64> repeatEveryDays, QString title,
                                          std::optional<QString> treeId) override;
    Task<void> updateManualTask(ManualCareTask task) override;
    Task<void> archiveManualTask(QString taskId) override;
    Task<QList<ManualCareTask>> commitTaskProposals(QString batchId, QList<TaskProposal> proposals) override;
    Task<void> archiveTaskBatch(QString batchId) override;
    std::unique_ptr<QObject> watchAllCompletions(std::function<void(QList<CareScheduleCompletion>)> onList,
                                                 std::function<void(std::exception_ptr)> onError) override;
    Task<QList<CareScheduleCompletion>> getAllCompletions() override;
    Task<QList<CareScheduleCompletion>> completionsForTree(QString treeId) override;
    // Default arguments of a virtual function are chosen by the static type of the call, so these
    // must stay equal to the ones in the interface.
    Task<CareScheduleCompletion> upsertCompletion(QString occurrenceKey, QString sourceId, CareCompletionStatus status, CareTaskSource taskSource,
                                                  QString treeId, std::optional<QString> careLogId = std::nullopt,
                                                  std::optional<QString> notes = std::nullopt) override;
    Task<void> clearCompletion(QString occurrenceKey, QString sourceId, CareTaskSource taskSource, QString treeId) override;

    // Not part of the interface, so waiting for pushes to settle needs the concrete type.
    Task<void> settlePushes() { return pushes_.settle(); }

private:
    std::optional<QString> user() const;
    // The local row and its queued push together, then the push.
    Task<void> writeAndPush(QString table, Json row);
    // The user's live rows of a table, now and after every change; signed out, onSignedOut.
    // decode reads them on a worker, and what it gives back runs on the watch's thread.
    std::unique_ptr<QObject> watchUserRows(QString table, std::function<std::function<void()>(const QList<Json>&)> decode, std::function<void()> onSignedOut,
                                           std::function<void(std::exception_ptr)> onError);
    // The user is passed in by value, so a read keeps the user it began with even if the sign-in
    // changes while it is suspended.
    Task<QList<Json>> liveRows(QString table, QString user);
    // The strings are taken by reference, so the caller has to keep them alive until the returned
    // task has finished.
    Task<std::optional<Json>> findCompletionRow(const QString& user, const QString& occurrenceKey, const QString& sourceId,
                                                CareTaskSource source, const QString& treeId);

    // Not owned, so the client has to outlive the repository.
    BackendClient* client_;
    std::shared_ptr<LocalDatabase> db_;
    // Declared last and therefore destroyed first, while the database and client members still
    // exist.
    BackgroundPushes pushes_;
};

} // namespace tallisk
