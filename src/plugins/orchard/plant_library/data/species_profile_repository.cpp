/*
 * Reads and writes care profiles for a species or a cultivar, with ProfileTarget choosing the id
 * key, table and backend procedure. Aggregates and submissions are read from the local database,
 * and a submission is saved through the background pushes. Sharing waits for those pushes before
 * it calls the backend. The generation calls go to the backend as remote procedures: a client
 * requests the slot, then either seeds the aggregate or marks the generation failed, which also
 * writes a local placeholder row.
 */
#include "plugins/orchard/plant_library/data/species_profile_repository.h"

#include "platform/backend/backend_client.h"
#include "platform/backend/backend_query.h"
#include "plugins/orchard/plant_library/types/plant_json.h"
#include "plugins/shared/user_table_rows.h"
#include "services/sync/stores/generic_row_keys.h"
#include "services/sync/local_db/local_database.h"
#include "utils/failures.h"
#include "utils/time.h"
#include "utils/uuid.h"

#include <tuple>

namespace tallisk {

namespace {

// This key both finds a row and tells fromJson which id to read, so it must go with the table
// chosen for the same target.
const char* keyOf(ProfileTarget t) { return t == ProfileTarget::species ? "species_id" : "cultivar_id"; }
QString aggregateTable(ProfileTarget t) { return t == ProfileTarget::species ? kSpeciesAggregatesTable : kCultivarAggregatesTable; }
QString submissionTable(ProfileTarget t) { return t == ProfileTarget::species ? kSpeciesSubmissionsTable : kCultivarSubmissionsTable; }
// An absent id is sent as an explicit null, so the argument is present in each call.
Json optId(const std::optional<QString>& id) { return id ? Json(id->toStdString()) : Json(nullptr); }

} // namespace

Task<std::optional<ProfileAggregate>> SpeciesProfileRepository::getAggregate(ProfileTarget target, QString id)
{
    // Lists the whole table and compares ids in a loop, so the cost grows with the number of
    // aggregates.
    auto listing = db_->dictionaries().listDictionaryRows(aggregateTable(target));
    const std::vector<LocalDictionaryRow> rows = co_await std::move(listing);
    for (const LocalDictionaryRow& r : rows) {
        const Json j = parseJson(r.entityJson);
        // A row without the key compares as null and so never equals an id.
        if (j.value(keyOf(target), Json(nullptr)) == id.toStdString())
            co_return ProfileAggregate::fromJson(j, keyOf(target));
    }
    co_return std::nullopt;
}

Task<std::optional<UserProfileSubmission>> SpeciesProfileRepository::getMySubmission(ProfileTarget target, QString id)
{
    const QString table = submissionTable(target);
    // The readiness callback is optional; when it is set, it is awaited before the rows are
    // listed.
    if (ready_) {
        auto readying = ready_(table);
        co_await std::move(readying);
    }
    // Without a session there is simply no submission to show, whereas upsertSubmission throws.
    const std::optional<QString> user = backendUserId(client_);
    if (!user)
        co_return std::nullopt;
    auto listing = db_->genericRows().listGenericRows(table, *user);
    const std::vector<LocalGenericRow> rows = co_await std::move(listing);
    for (const LocalGenericRow& r : rows) {
        const std::optional<Json> j = tryParseJson(r.entityJson.toUtf8());
        // Deleted rows, rows whose text is not JSON and rows of another species or cultivar are
        // passed over.
        if (r.deletedAt || !j || j->value(keyOf(target), Json(nullptr)) != id.toStdString())
            continue;
        try {
            co_return UserProfileSubmission::fromJson(*j, keyOf(target));
        } catch (const std::exception&) {
            // A matching row that does not decode is recorded and the search goes on, so the
            // lookup ends in none instead of an error.
            recordSkippedRow(table, *j, std::current_exception());
        }
    }
    co_return std::nullopt;
}

Task<UserProfileSubmission> SpeciesProfileRepository::upsertSubmission(ProfileTarget target, QString id, SubmissionDraft draft)
{
    const std::optional<QString> user = backendUserId(client_);
    if (!user)
        throw StateError(QStringLiteral("not authenticated"));
    const QString table = submissionTable(target);
    // One submission per species or cultivar: a save goes over the row this device has of it and
    // never clears what it does not send.
    GenericRowKey key{{QString::fromLatin1(keyOf(target)), id}};
    auto reading = rowOfKeyToWrite(*db_, table, *user, std::move(key), pushes_.now());
    Json row = co_await std::move(reading);
    const Json values = draft.toMap();
    // Just the keys in the draft's map are replaced: a row with care tips and a star value, saved
    // with a draft holding only new tips, keeps its star value.
    for (auto it = values.begin(); it != values.end(); ++it)
        row[it.key()] = it.value();
    // Decoded before the write: a row that cannot be read throws here with nothing written, and
    // the row is moved away on the next line.
    UserProfileSubmission saved = UserProfileSubmission::fromJson(row, keyOf(target));
    auto writing = pushes_.writeGenericRow(std::move(row), table, db_);
    co_await std::move(writing);
    co_return saved;
}

Task<void> SpeciesProfileRepository::settlePushes()
{
    auto settling = pushes_.settle();
    co_await std::move(settling);
}

Task<void> SpeciesProfileRepository::shareSubmission(ProfileTarget target, QString submissionId)
{
    auto settling = pushes_.settle();
    co_await std::move(settling);
    const QString name = target == ProfileTarget::species ? QStringLiteral("share_species_submission") : QStringLiteral("share_cultivar_submission");
    Json args = Json::object();
    args["p_submission_id"] = submissionId.toStdString();
    auto calling = client_->rpc(name, std::move(args));
    co_await std::move(calling);
}

Task<bool> SpeciesProfileRepository::requestAiGeneration(std::optional<QString> speciesId, std::optional<QString> cultivarId, QString model,
                                                         QString promptHash)
{
    Json args = Json::object();
    args["p_species_id"] = optId(speciesId);
    args["p_cultivar_id"] = optId(cultivarId);
    args["p_model"] = model.toStdString();
    args["p_prompt_hash"] = promptHash.toStdString();
    auto calling = client_->rpc(QStringLiteral("request_ai_species_generation"), std::move(args));
    const Json result = co_await std::move(calling);
    // Anything but a boolean true counts as a refusal, so a null or an object in the reply does
    // not start a generation.
    co_return result.is_boolean() && result.get<bool>();
}

Task<void> SpeciesProfileRepository::seedAiAggregate(ProfileTarget target, QString id, AiAggregatePayload p)
{
    using namespace plant;
    Json args;
    // The first keyed assignment turns the null Json into an object. Each procedure takes the id
    // under its own name, so the name and the procedure below must follow the same target.
    args[target == ProfileTarget::species ? "p_species_id" : "p_cultivar_id"] = id.toStdString();
    args["p_sunlight_hours_min"] = realJson(p.sunlightHoursMin);
    args["p_sunlight_hours_max"] = realJson(p.sunlightHoursMax);
    args["p_light_stars"] = realJson(p.lightIntensityStars);
    args["p_watering_stars"] = realJson(p.wateringStars);
    args["p_care_tips"] = textJson(p.careTips);
    // Missing thresholds go out as null, not as an empty list.
    args["p_stage_thresholds"] = p.stageThresholds ? realListJson(*p.stageThresholds) : Json(nullptr);
    args["p_model"] = p.model.toStdString();
    auto calling = client_->rpc(target == ProfileTarget::species ? QStringLiteral("seed_ai_species_aggregate") : QStringLiteral("seed_ai_cultivar_aggregate"),
                                std::move(args));
    co_await std::move(calling);
}

Task<void> SpeciesProfileRepository::markAiFailed(std::optional<QString> speciesId, std::optional<QString> cultivarId)
{
    Json args = Json::object();
    args["p_species_id"] = optId(speciesId);
    args["p_cultivar_id"] = optId(cultivarId);
    auto calling = client_->rpc(QStringLiteral("mark_ai_generation_failed"), std::move(args));
    // The backend comes first: if this call throws, no placeholder is written locally.
    co_await std::move(calling);
    const std::string now = nowIsoUtc().toStdString();
    // Handles whichever ids are given; the generator passes one, so one table gets a placeholder.
    // With both ids set, each table would get its own.
    for (const auto& [id, key, table] : {std::tuple(speciesId, "species_id", kSpeciesAggregatesTable), std::tuple(cultivarId, "cultivar_id", kCultivarAggregatesTable)}) {
        if (!id)
            continue;
        Json placeholder = Json::object();
        placeholder[key] = id->toStdString();
        // The placeholder holds no care values, just the id, a zero count, the source and the
        // time.
        placeholder["sample_count"] = 0;
        placeholder["source"] = "ai";
        placeholder["updated_at"] = now;
        auto patching = dictionary_rows::patch(*db_, table, std::move(placeholder));
        co_await std::move(patching);
    }
}

} // namespace tallisk
