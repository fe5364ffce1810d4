/*
 * Keeps a live list of one user's episodes in step with the local table. The constructor starts a
 * task that waits until the table is ready, opens a watched query and connects its signals. From
 * then on each row change goes through publish, which decodes the rows and replaces the whole
 * list. A failure becomes the notifier's error state. The provider at the end supplies the
 * database, the user and the readiness function.
 */
#include "plugins/shared/episode_providers.h"

#include "app/state/auth/auth_providers.h"
#include "app/state/auth/local_database_provider.h"
#include "app/state/sync/sync_providers.h"
#include "platform/sqlite/database.h"
#include "plugins/shared/user_tables.h"
#include "services/sync/local_db/local_database.h"
#include "utils/async/task_scope.h"
#include "utils/state/state_container.h"

namespace tallisk {

GeneralEpisodesWatch::GeneralEpisodesWatch(std::shared_ptr<LocalDatabase> db, std::optional<QString> user, EpisodeRepository::Readiness ready)
{
    if (!db || !user || user->isEmpty()) {
        set(AsyncValue<std::vector<GeneralEpisode>>::data({}));
        return;
    }
    scope_.spawn(
        [this, db, userId = *user, ready]() -> Task<void> {
            // Only readying and opening the query are guarded. On failure the task ends here and
            // query_ stays null, so nothing below may run.
            try {
                auto readying = ready(kEpisodesTable);
                co_await std::move(readying);
                auto watching = db->genericRows().watchGenericRows(kEpisodesTable, userId);
                query_ = co_await std::move(watching);
            } catch (const CancelledError&) {
                throw;
            } catch (...) {
                set(AsyncValue<std::vector<GeneralEpisode>>::failure(std::current_exception()));
                co_return;
            }
            QObject::connect(query_.get(), &WatchedQuery::rowsChanged, this, [this](const SqlRows& rows) { publish(rows); });
            // A later query error keeps the last good list beside the error, so value().value
            // still holds the old episodes.
            QObject::connect(query_.get(), &WatchedQuery::failed, this, [this](const QString& message) {
                set(AsyncValue<std::vector<GeneralEpisode>>::failure(std::make_exception_ptr(std::runtime_error(message.toStdString())),
                                                                     value().value));
            });
            // Rows that arrived before the signals were connected would otherwise be missed.
            if (query_->hasRows())
                publish(query_->rows());
        },
        "episodes watch");
}

// Defined here because the header only forward-declares WatchedQuery, and unique_ptr needs the
// full type to delete it.
GeneralEpisodesWatch::~GeneralEpisodesWatch() = default;

void GeneralEpisodesWatch::publish(const SqlRows& rows)
{
    std::vector<LocalGenericRow> locals;
    for (const SqlRow& r : rows) {
        try {
            locals.push_back(LocalGenericRow::fromRow(r));
        } catch (const std::exception&) {
            // A row the table cannot hold is left out, like an undecodable one.
        }
    }
    set(AsyncValue<std::vector<GeneralEpisode>>::data(readGeneralEpisodes(locals)));
}

const Provider<GeneralEpisodesWatch> generalEpisodesProvider(
    QStringLiteral("generalEpisodesProvider"), [](StateContainer& c) {
        std::shared_ptr<LocalDatabase> db = c.track(localDatabaseProvider);
        std::optional<QString> user = c.track(currentUserIdProvider).value();
        if (db && user && !user->isEmpty())
            subscribeToDomain(c, SyncDomain::generic);
        // Returned as a temporary and so built in place, which matters because the constructor's
        // task holds this. The moves must follow the check above.
        return GeneralEpisodesWatch(std::move(db), std::move(user), tableReadiness(c));
    });

} // namespace tallisk
