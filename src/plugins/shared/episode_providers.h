#pragma once

#include "plugins/shared/episodes/episode_repository.h"
#include "utils/state/async_value.h"
#include "utils/async/task_scope.h"
#include "utils/state/provider.h"

#include <memory>
#include <vector>

namespace tallisk {

class LocalDatabase;
class WatchedQuery;
class SqlRow;
using SqlRows = std::vector<SqlRow>;

class GeneralEpisodesWatch : public AsyncNotifier<std::vector<GeneralEpisode>> {
public:
    // Without a database or user: one empty list.
    GeneralEpisodesWatch(std::shared_ptr<LocalDatabase> db, std::optional<QString> user, EpisodeRepository::Readiness ready);
    ~GeneralEpisodesWatch() override;

private:
    void publish(const SqlRows& rows);

    std::unique_ptr<WatchedQuery> query_;
    TaskScope scope_;
};

// The signed-in user's notes, newest event first, following the local rows; an empty list
// while nobody is signed in.
extern const Provider<GeneralEpisodesWatch> generalEpisodesProvider;

} // namespace tallisk
