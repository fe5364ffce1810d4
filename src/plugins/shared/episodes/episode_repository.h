#pragma once

#include "services/sync/local_db/local_db_rows.h"
#include "utils/async/task.h"
#include "utils/json.h"

#include <QtCore/QDateTime>
#include <QtCore/QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace tallisk {

class LocalDatabase;

inline const QString kEpisodesTable = QStringLiteral("g_user_episodes");

// A note as the notes page shows it.
struct GeneralEpisode {
    QString id;
    QString title;
    QDateTime occurredAt;
    Json attrs = Json::object();
};

// None for a row that cannot be shown (bad JSON, no title).
std::optional<GeneralEpisode> readGeneralEpisode(const LocalGenericRow& row);
// Newest event first.
std::vector<GeneralEpisode> readGeneralEpisodes(const std::vector<LocalGenericRow>& rows);

// The episode rows of one local database, made ready (pulled once) before the first read.
class EpisodeRepository {
public:
    using Readiness = std::function<Task<void>(QString table)>;

    EpisodeRepository(std::shared_ptr<LocalDatabase> db, Readiness ready);

    const std::shared_ptr<LocalDatabase>& database() const { return db_; }
    // The user's live rows, newest creation first; none without a user.
    Task<std::vector<LocalGenericRow>> listRows(std::optional<QString> userId);

    // Runs after every action serialized earlier on the same database; a failing action does
    // not hold up the next one.
    static Task<Json> serializeWrite(const LocalDatabase* db, std::function<Task<Json>()> action);

private:
    std::shared_ptr<LocalDatabase> db_;
    Readiness ready_;
};

} // namespace tallisk
