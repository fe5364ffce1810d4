/*
 * Works out a tree's care values field by field, from the user's own settings down to shared
 * aggregates, and starts an AI generation when nothing is known. resolve reads the aggregates,
 * hands them to resolveWith, and passes the generation, failure and pull steps to
 * AiGenerationCoordinator::start, which spawns run without waiting for its result. The profile
 * returned therefore describes the state before the generation; run ends by emitting ticked, after
 * which the profile has to be resolved again to see the outcome.
 */
#include "plugins/orchard/plant_library/application/species_profile_resolver.h"

#include "plugins/orchard/plant_library/data/dictionary_repositories.h"
#include "plugins/orchard/plant_library/data/species_profile_repository.h"
#include "services/diagnostics/diagnostics.h"
#include "utils/async/timeout.h"
#include "utils/error.h"

namespace tallisk {

namespace {

// resolveWith fills one entry of fields per key listed here. A new ProfileFieldKey has to be added
// both here and in fieldOf, or it never shows up in a resolved profile.
constexpr ProfileFieldKey kKeys[] = {ProfileFieldKey::sunlightHoursMin,    ProfileFieldKey::sunlightHoursMax, ProfileFieldKey::lightIntensityStars,
                                     ProfileFieldKey::wateringStars,       ProfileFieldKey::careTips,         ProfileFieldKey::stageThresholds};

Json listJson(const QList<double>& v)
{
    // Starting from an explicit array keeps an empty list an empty array.
    Json a = Json::array();
    for (double d : v)
        a.push_back(d);
    return a;
}

// The field of any record with the six care values.
template <typename R>
std::optional<Json> fieldOf(const R& r, ProfileFieldKey key)
{
    // Each case tests the optional and not its content, so a stored 0 counts as known:
    // sunlightHoursMin = 0 gives the number 0 and ends the search in resolveWith, while an unset
    // one lets the next source answer.
    switch (key) {
    case ProfileFieldKey::sunlightHoursMin:
        return r.sunlightHoursMin ? std::optional<Json>(*r.sunlightHoursMin) : std::nullopt;
    case ProfileFieldKey::sunlightHoursMax:
        return r.sunlightHoursMax ? std::optional<Json>(*r.sunlightHoursMax) : std::nullopt;
    case ProfileFieldKey::lightIntensityStars:
        return r.lightIntensityStars ? std::optional<Json>(*r.lightIntensityStars) : std::nullopt;
    case ProfileFieldKey::wateringStars:
        return r.wateringStars ? std::optional<Json>(*r.wateringStars) : std::nullopt;
    case ProfileFieldKey::careTips:
        return r.careTips ? std::optional<Json>(r.careTips->toStdString()) : std::nullopt;
    case ProfileFieldKey::stageThresholds:
        return r.stageThresholds ? std::optional<Json>(listJson(*r.stageThresholds)) : std::nullopt;
    }
    return std::nullopt;
}

// Treats a failed read like a record that does not exist, so one broken lookup costs only its own
// source and the other sources still fill the profile.
template <typename T>
Task<std::optional<T>> quietly(Task<std::optional<T>> lookup)
{
    try {
        co_return co_await std::move(lookup);
    } catch (const CancelledError&) {
        // Cancellation is let through ahead of the general handler; otherwise a cancelled resolve
        // could carry on as if the record were missing.
        throw;
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
}

} // namespace

// Created on first use and never deleted, so detached runs can keep using their this pointer until
// the process ends.
AiGenerationCoordinator& AiGenerationCoordinator::instance()
{
    static AiGenerationCoordinator* coordinator = new AiGenerationCoordinator();
    return *coordinator;
}

// A missing id becomes an underscore: species s1 without a cultivar gives "s1|_", and with
// cultivar c2 "s1|c2", so the two generate independently.
QString AiGenerationCoordinator::keyOf(const TreeEntity& tree)
{
    return tree.speciesId.value_or(QStringLiteral("_")) + QLatin1Char('|') + tree.cultivarId.value_or(QStringLiteral("_"));
}

bool AiGenerationCoordinator::start(const QString& key, Steps steps)
{
    // Tested and taken in one step: two profiles computed one after the other start one generation.
    if (inFlight_.contains(key))
        return false;
    // The backend frees a slot whose client went away after ten minutes.
    constexpr qint64 kHeldElsewhereSecs = 600;
    // A refusal noted at 12:00:00 still blocks at 12:09:59 (599 seconds) and no longer at 12:10:00
    // (600), when the old entry is dropped and a new generation may start.
    const auto held = heldElsewhere_.constFind(key);
    if (held != heldElsewhere_.constEnd() && held->secsTo(QDateTime::currentDateTimeUtc()) < kHeldElsewhereSecs)
        return false;
    heldElsewhere_.remove(key);
    // The key goes in before run is spawned because run takes it out as its last step; the other
    // way round, a run that ended early would leave its key behind.
    inFlight_.insert(key);
    spawnDetached(run(key, std::move(steps)), "species ai generation");
    return true;
}

Task<void> AiGenerationCoordinator::run(QString key, Steps steps)
{
    // C++ does not allow co_await inside a catch handler, so the handler only sets this flag and
    // the awaiting cleanup follows after the try block.
    bool failedWithError = false;
    try {
        // The lambda holds its own copy of generate, and steps stays in this coroutine's frame for
        // the markFailed and pull calls that follow.
        auto generating = withTimeout([generate = steps.generate] { return generate(); }, steps.timeoutMs);
        const std::optional<SpeciesGeneration> outcome = co_await std::move(generating);
        if (outcome == SpeciesGeneration::seeded) {
            co_await steps.pull(QStringLiteral("ai_seed"));
        } else if (outcome == SpeciesGeneration::slotTaken) {
            // Another client holds the slot and is generating; its aggregate comes with a pull.
            heldElsewhere_.insert(key, QDateTime::currentDateTimeUtc());
            co_await steps.pull(QStringLiteral("ai_slot_taken"));
        } else {
            // An empty outcome is recorded as a timeout; any other outcome left here is a
            // generation that ended without a seed. Both are marked failed before the pull.
            if (!outcome)
                Diagnostics::record(QStringLiteral("plant_library.ai_generation_timeout"), Json{{"key", key.toStdString()}});
            co_await steps.markFailed();
            co_await steps.pull(QStringLiteral("ai_slot_fail"));
        }
    } catch (const std::exception&) {
        try {
            // Only a generation this client ran can end up here.
            Diagnostics::record(QStringLiteral("plant_library.ai_generation_failed"), Json{{"key", key.toStdString()}}, std::current_exception());
        } catch (...) {
        }
        failedWithError = true;
    }
    // Also reached when a pull or markFailed above threw. A second failure is swallowed so that
    // the key is still freed and the tick still sent.
    if (failedWithError) {
        try {
            co_await steps.markFailed();
            co_await steps.pull(QStringLiteral("ai_failed"));
        } catch (const std::exception&) {
        }
    }
    // The key is freed before the signal, so a listener that resolves again on ticked finds
    // isInFlight false and can start a new generation.
    inFlight_.remove(key);
    ++tick_;
    Q_EMIT ticked(tick_);
}

Task<ResolvedSpeciesProfile> SpeciesProfileResolver::resolveWith(TreeEntity tree, std::optional<ProfileAggregate> speciesAggregate,
                                                                 std::optional<ProfileAggregate> cultivarAggregate)
{
    ResolvedSpeciesProfile out;
    std::optional<UserProfileSubmission> mySpecies;
    std::optional<UserProfileSubmission> myCultivar;
    // The user's submissions are looked up by the same ids as the entities. Without a species or
    // cultivar id the matching submission stays empty and its step in the chain below is passed
    // over.
    if (tree.speciesId) {
        out.species = co_await quietly(species_->getById(*tree.speciesId));
        mySpecies = co_await quietly(profiles_->getMySubmission(ProfileTarget::species, *tree.speciesId));
    }
    if (tree.cultivarId) {
        out.cultivar = co_await quietly(cultivars_->getById(*tree.cultivarId));
        myCultivar = co_await quietly(profiles_->getMySubmission(ProfileTarget::cultivar, *tree.cultivarId));
    }
    bool allNone = true;
    for (ProfileFieldKey key : kKeys) {
        ResolvedValue v;
        // The first source that knows the field wins, separately for each key. The user's species
        // submission ranks above the cultivar aggregate: with wateringStars 4 in the former and 2
        // in the latter, the result is 4 from mine. A field the cultivar aggregate lacks can still
        // come from the species aggregate.
        if (auto x = fieldOf(tree.customProfileOverrides, key)) {
            v = {x, ProfileSource::singleOverride, std::nullopt};
        } else if (auto c = myCultivar ? fieldOf(*myCultivar, key) : std::nullopt) {
            v = {c, ProfileSource::mine, std::nullopt};
        } else if (auto s = mySpecies ? fieldOf(*mySpecies, key) : std::nullopt) {
            v = {s, ProfileSource::mine, std::nullopt};
        } else if (auto ca = cultivarAggregate ? fieldOf(*cultivarAggregate, key) : std::nullopt) {
            v = {ca, cultivarAggregate->source == AggregateSource::ai ? ProfileSource::ai : ProfileSource::cultivarCommunity, cultivarAggregate->sampleCount};
        } else if (auto sa = speciesAggregate ? fieldOf(*speciesAggregate, key) : std::nullopt) {
            v = {sa, speciesAggregate->source == AggregateSource::ai ? ProfileSource::ai : ProfileSource::speciesCommunity, speciesAggregate->sampleCount};
        }
        // One known field is enough to clear this, so a tree with only a careTips override is
        // neither pending nor failed.
        allNone = allNone && v.source == ProfileSource::none;
        out.fields[key] = v;
    }
    const bool hasCultivar = tree.cultivarId.has_value();
    // Only the most specific aggregate counts: a tree with a cultivar is pending while the
    // cultivar aggregate is missing, even if an aggregate without values exists for its species.
    out.aiPending = allNone && ((hasCultivar && !cultivarAggregate) || (!hasCultivar && tree.speciesId && !speciesAggregate));
    const std::optional<ProfileAggregate>& relevant = hasCultivar ? cultivarAggregate : speciesAggregate;
    // An AI aggregate with no samples and no usable field is read as the mark of a failed
    // generation. Because that aggregate exists, aiPending is false and resolve does not start
    // another one.
    out.aiFailed = allNone && !out.aiPending && relevant && relevant->source == AggregateSource::ai && relevant->sampleCount == 0;
    co_return out;
}

Task<ResolvedSpeciesProfile> SpeciesProfileResolver::resolve(TreeEntity tree, std::shared_ptr<SpeciesAiGenerator> generator,
                                                             std::function<Task<DomainSyncResult>(QString reason)> pull)
{
    std::optional<ProfileAggregate> speciesAggregate;
    std::optional<ProfileAggregate> cultivarAggregate;
    // Unlike the lookups in resolveWith, these aggregate reads are not wrapped in quietly, so
    // their errors reach the caller.
    if (const std::optional<QString> speciesId = resolveEffectiveSpeciesId(tree)) {
        auto reading = profiles_->getAggregate(ProfileTarget::species, *speciesId);
        speciesAggregate = co_await std::move(reading);
    }
    if (tree.cultivarId) {
        auto reading = profiles_->getAggregate(ProfileTarget::cultivar, *tree.cultivarId);
        cultivarAggregate = co_await std::move(reading);
    }
    auto resolving = resolveWith(tree, speciesAggregate, cultivarAggregate);
    ResolvedSpeciesProfile profile = co_await std::move(resolving);
    // A species that could not be read leaves nothing to generate from; the profile is still
    // returned as pending and a later resolve can try again.
    if (profile.aiPending && profile.species && generator) {
        AiGenerationCoordinator::Steps steps;
        // The steps capture copies and shared pointers, not this or locals by reference, because
        // they run after this coroutine may have returned.
        steps.generate = [generator, species = *profile.species, cultivar = profile.cultivar] { return generator->generate(species, cultivar); };
        steps.markFailed = [profiles = profiles_, speciesId = tree.speciesId, cultivarId = tree.cultivarId] {
            return profiles->markAiFailed(speciesId, cultivarId);
        };
        steps.pull = std::move(pull);
        // The result is ignored: when start refuses the key, the profile is just as pending.
        AiGenerationCoordinator::instance().start(AiGenerationCoordinator::keyOf(tree), std::move(steps));
    }
    co_return profile;
}

} // namespace tallisk
