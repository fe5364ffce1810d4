/*
 * Decodes stored rows into episodes, lists a user's rows and runs writes one at a time per
 * database. Decoding takes each row's JSON text, falls back to the row's own columns for a missing
 * time or id, and drops rows without a usable title. Writes queue through a static map that holds
 * the latest write's future for each database. That map has no lock, so calls must come from one
 * thread.
 */
#include "plugins/shared/episodes/episode_repository.h"

#include "services/sync/local_db/local_database.h"
#include "utils/async/completer.h"
#include "utils/async/shared_task.h"
#include "utils/time.h"

#include <QtCore/QHash>

#include <algorithm>

namespace tallisk {

std::optional<GeneralEpisode> readGeneralEpisode(const LocalGenericRow& row)
{
    std::optional<Json> entity = tryParseJson(row.entityJson.toUtf8());
    if (!entity || !entity->is_object())
        return std::nullopt;
    GeneralEpisode e;
    e.title = jsonString(*entity, "title").trimmed();
    if (e.title.isEmpty())
        return std::nullopt;
    // An absent or unreadable event time falls back to the row's creation time, so the sort has a
    // time to compare.
    const std::optional<QDateTime> at = parseIsoUtc(jsonString(*entity, "occurred_at"));
    e.occurredAt = at ? *at : row.createdAt;
    if (auto a = entity->find("attrs"); a != entity->end() && a->is_object())
        e.attrs = *a;
    e.id = jsonString(*entity, "id", row.id);
    // Covers an id that is present in the JSON but empty; the default above serves a missing one.
    if (e.id.isEmpty())
        e.id = row.id;
    return e;
}

std::vector<GeneralEpisode> readGeneralEpisodes(const std::vector<LocalGenericRow>& rows)
{
    std::vector<GeneralEpisode> out;
    for (const LocalGenericRow& r : rows)
        if (auto e = readGeneralEpisode(r))
            out.push_back(std::move(*e));
    // Stable, so episodes with equal times keep the order of the input rows.
    std::stable_sort(out.begin(), out.end(), [](const GeneralEpisode& a, const GeneralEpisode& b) { return a.occurredAt > b.occurredAt; });
    return out;
}

EpisodeRepository::EpisodeRepository(std::shared_ptr<LocalDatabase> db, Readiness ready) : db_(std::move(db)), ready_(std::move(ready)) {}

Task<std::vector<LocalGenericRow>> EpisodeRepository::listRows(std::optional<QString> userId)
{
    if (!userId || userId->isEmpty())
        co_return std::vector<LocalGenericRow>{};
    if (ready_) {
        auto ready = ready_(kEpisodesTable);
        co_await std::move(ready);
    }
    auto rows = db_->genericRows().listGenericRows(kEpisodesTable, *userId);
    co_return co_await std::move(rows);
}

namespace {

// The last write started per database. Entries go once their write has finished and nothing
// newer was queued, so a closed database leaves nothing behind.
struct WriteChain {
    std::optional<SharedFuture<bool>> last;
    quint64 generation = 0;
};
QHash<const LocalDatabase*, WriteChain>& chains()
{
    static QHash<const LocalDatabase*, WriteChain> map;
    return map;
}

} // namespace

Task<Json> EpisodeRepository::serializeWrite(const LocalDatabase* db, std::function<Task<Json>()> action)
{
    // No suspension happens between here and the await, so writes queue in the order their bodies
    // start. The earlier future must be copied out before ours replaces it.
    WriteChain& chain = chains()[db];
    std::optional<SharedFuture<bool>> previous = chain.last;
    Completer<bool> mine;
    chain.last = mine.future();
    const quint64 generation = ++chain.generation;

    if (previous)
        (void)co_await awaitShared(*previous);
    // The error is held back so that the next write is released and the entry cleared before it
    // reaches the caller.
    std::exception_ptr failure;
    Json result;
    try {
        auto running = action();
        result = co_await std::move(running);
    } catch (...) {
        failure = std::current_exception();
    }
    mine.complete(true);
    // Looked up afresh, since inserts during the awaits may have moved the entry. If write 1 ends
    // after write 2 has queued, the generation is 2, so the entry stays and write 2 removes it.
    if (auto it = chains().find(db); it != chains().end() && it->generation == generation)
        chains().erase(it);
    if (failure)
        std::rethrow_exception(failure);
    co_return result;
}

} // namespace tallisk
