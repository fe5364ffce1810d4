/*
 * Lets an assistant work on a user's protocol bundles, each a set of up to four recipes, through
 * tool calls that take and return JSON. Drafting resolves the species and cultivar, then hands
 * over to the generator; the other tools go to the bundle repository held in deps_. Update, delete
 * and publish load the row first, refuse it if it is missing or published, and pass its updatedAt
 * along with the write. Such refusals come back as ok=false answers, while cancellation leaves as
 * an exception. bundleSummary gives draft, list and update one common JSON form.
 */
#include "plugins/orchard/plant_library/data/dictionary_repositories.h"
#include "plugins/orchard/plant_library/data/protocol_bundle_ai_generator.h"
#include "plugins/orchard/plant_library/data/protocol_bundle_repository.h"
#include "plugins/orchard/tools/recipe_tools.h"
#include "utils/failures.h"
#include "utils/time.h"

#include <algorithm>

namespace tallisk {

using namespace recipe_tool;

namespace {

Json bundleStrSchema() { return Json{{"type", "string"}}; }
Json bundleStrListSchema() { return Json{{"type", "array"}, {"items", {{"type", "string"}}}}; }

// Closes the object to keys outside properties. The required key is left out when the list is
// empty, so a tool without mandatory arguments simply has none in its schema.
Json bundleObjectSchema(Json properties, std::vector<std::string> required = {})
{
    Json s{{"type", "object"}, {"properties", std::move(properties)}};
    if (!required.empty())
        s["required"] = required;
    s["additionalProperties"] = false;
    return s;
}

// Refusals are returned as data, with a code to branch on and a message to read, so the caller
// gets an answer and not an exception.
Json bundleFailure(const char* code, const QString& message) { return Json{{"ok", false}, {"error", code}, {"message", message.toStdString()}}; }

Json bundleNotFound(const QString& id) { return Json{{"ok", false}, {"error", "BundleNotFound"}, {"bundle_id", id.toStdString()}}; }

// Shared by delete and publish, which take the same two arguments. Both are mandatory here, and
// confirmedBundleWrite still tests the flag itself.
Json bundleConfirmedSchema()
{
    return bundleObjectSchema(Json{{"bundle_id", bundleStrSchema()}, {"confirmed", {{"type", "boolean"}}}}, {"bundle_id", "confirmed"});
}

// A missing id yields an engaged optional holding an empty string, not nullopt.
std::optional<QString> bundleIdSubject(const Json& input) { return argText(input, "bundle_id").value_or(QString()); }

// The parameters are taken by value so the coroutine frame owns them; a reference could dangle
// once the caller moves on during a suspension.
Task<std::optional<ProtocolBundleEntity>> loadBundle(std::shared_ptr<ProtocolBundleRepository> bundles, QString id)
{
    auto getting = bundles->getById(std::move(id));
    co_return co_await std::move(getting);
}

// Delete and publish: the same checks in the same order, then the one write.
Task<Json> confirmedBundleWrite(OrchardRecipeDeps deps, Json input, bool publish)
{
    // Only the JSON boolean true counts. A missing flag, null, the number 1 and the string "true"
    // all compare unequal and leave confirmed false.
    const bool confirmed = input.value("confirmed", Json(false)) == Json(true);
    const QString id = requiredArgText(input, "bundle_id", "bundle_id is required");
    // Answered before the repository is touched, so an unconfirmed call learns nothing about the
    // bundle, not even whether it exists.
    if (!confirmed)
        co_return publish ? bundleFailure("UnconfirmedPublication",
                                          QStringLiteral("Publication is one-way. Ask the user to confirm explicitly, then retry with confirmed=true."))
                          : bundleFailure("UnconfirmedDeletion",
                                          QStringLiteral("Deletion requires explicit user confirmation. Ask the user first, then retry with confirmed=true."));
    // The row loaded here serves three later steps: the published check, the updatedAt sent with
    // the write, and the title in the deletion answer.
    const std::optional<ProtocolBundleEntity> b = co_await loadBundle(deps.bundles, id);
    if (!b)
        co_return bundleNotFound(id);
    // A published bundle stops both operations, but under different codes: publishing again is
    // AlreadyPublished, deleting is PublishedBundlesAreImmutable.
    if (b->isPublished)
        co_return publish ? bundleFailure("AlreadyPublished", QStringLiteral("This bundle is already published."))
                          : bundleFailure("PublishedBundlesAreImmutable", QStringLiteral("This bundle is already published and cannot be deleted."));
    try {
        // Passes the updatedAt of the row that was just checked, so the write names the state on
        // which the checks were made. Reading a fresh value here would break that link.
        auto writing = publish ? deps.bundles->publish(id, b->updatedAt) : deps.bundles->remove(id, b->updatedAt);
        co_await std::move(writing);
    } catch (const CancelledError&) {
        // This handler has to stay ahead of the std::exception one. A cancelled call must end as
        // cancelled and not be reported as PublishFailed or DeleteFailed.
        throw;
    } catch (const std::exception&) {
        co_return bundleFailure(publish ? "PublishFailed" : "DeleteFailed", failureText(std::current_exception()));
    }
    if (publish)
        co_return Json{{"ok", true}, {"bundle_id", id.toStdString()}, {"message", "Bundle published to the community."}};
    // The title comes from the copy loaded before the write, since the row itself has been removed
    // by now.
    co_return Json{{"ok", true}, {"deleted", true}, {"bundle_id", id.toStdString()}, {"title", b->title.toStdString()}};
}

} // namespace

namespace recipe_tool {

Json bundleSummary(const ProtocolBundleEntity& b)
{
    Json kinds = Json::array();
    // Indexed by the numeric value of RecipeKind, so the order here must match the enum.
    // Reordering either one, or adding a kind without a slot, would report wrong kinds or read
    // past the array.
    const std::optional<QString> slots[] = {b.soilRecipeId, b.feedingRecipeId, b.pruningRecipeId, b.repotRecipeId};
    // Kinds follow the order of kAllRecipeKinds, and empty slots are skipped. A bundle with only a
    // soil and a repot recipe gets two entries, although all four *_recipe_id keys are still
    // written below.
    for (RecipeKind k : kAllRecipeKinds)
        if (slots[int(k)])
            kinds.push_back(recipeKindDbValue(k).toStdString());
    auto slot = [](const std::optional<QString>& id) { return id ? Json(id->toStdString()) : Json(nullptr); };
    // Optional values that are absent become JSON null and keep their key, so the shape is the
    // same for each bundle. An unset ratingAvg therefore reads as null and not as a rating of 0.
    return Json{{"id", b.id.toStdString()},
                {"title", b.title.toStdString()},
                {"description", b.description ? Json(b.description->toStdString()) : Json(nullptr)},
                {"cover_emoji", b.coverEmoji.toStdString()},
                {"is_published", b.isPublished},
                {"is_verified", b.isVerified},
                {"contained_kinds", std::move(kinds)},
                {"soil_recipe_id", slot(b.soilRecipeId)},
                {"feeding_recipe_id", slot(b.feedingRecipeId)},
                {"pruning_recipe_id", slot(b.pruningRecipeId)},
                {"repot_recipe_id", slot(b.repotRecipeId)},
                {"applicable_species_ids", stringList(b.applicableSpeciesIds)},
                {"applicable_cultivar_ids", stringList(b.applicableCultivarIds)},
                {"region_codes", stringList(b.regionCodes)},
                {"rating_avg", b.ratingAvg ? Json(*b.ratingAvg) : Json(nullptr)},
                {"rating_count", b.ratingCount},
                {"adoption_count", b.adoptionCount},
                {"updated_at", isoUtc(b.updatedAt).toStdString()}};
}

} // namespace recipe_tool

// ---- draft ----

QString DraftProtocolBundleTool::description() const
{
    // The text holds Chinese phrases in a narrow literal, so it is decoded explicitly as UTF-8.
    return QString::fromUtf8(
        "Let the AI draft a complete Protocol Bundle (the combination of up to 4 recipes — soil/feeding/pruning/repot) for a species + optional "
        "cultivar. Each inner recipe and the bundle itself are saved as UNPUBLISHED private drafts. Use when the user asks for a full "
        "\"栽培方案\"/\"栽培 Bundle\"/\"种植套餐\".");
}

Json DraftProtocolBundleTool::parametersSchema() const
{
    // No required list is given, because either species argument will do and the schema does not
    // express that choice. executeData enforces it by failing when neither one resolves.
    return bundleObjectSchema(Json{
        {"species_id", {{"type", "string"}, {"description", "UUID of the species. Pass `species_canonical_name` instead if unknown."}}},
        {"species_canonical_name",
         {{"type", "string"},
          {"description", "Species dictionary canonical_name (e.g. \"apple\" / \"grape\" / \"pitaya\"), used only when species_id is not supplied."}}},
        {"cultivar_id", bundleStrSchema()},
        {"region", bundleStrSchema()},
        {"kinds",
         {{"type", "array"},
          {"items", {{"type", "string"}, {"enum", {"soil", "feeding", "pruning", "repot"}}}},
          {"description", "Which kinds to include. Defaults to all four. Use a subset when the user only wants part of a bundle (e.g. just soil + feeding)."}}},
    });
}

std::optional<QString> DraftProtocolBundleTool::renderToolUseMessage(const Json& input, bool) const
{
    // Only the canonical name is shown. A call that identifies the species by species_id alone
    // gives an empty text.
    return argText(input, "species_canonical_name").value_or(QString());
}

Task<Json> DraftProtocolBundleTool::executeData(Json input)
{
    auto listing = deps_.species->listAll();
    const QList<SpeciesEntity> all = co_await std::move(listing);
    // Both arguments are passed on, either of which may be absent; resolveSpecies picks the match
    // from the full list loaded above.
    const std::optional<SpeciesEntity> species = resolveSpecies(all, argText(input, "species_id"), argText(input, "species_canonical_name"));
    // Bad arguments are thrown as ToolArgumentError in this tool, unlike the ok=false answers used
    // for a missing or published bundle elsewhere.
    if (!species)
        throw ToolArgumentError(QStringLiteral("Species not found. Pass species_id or species_canonical_name."));
    const std::optional<CultivarEntity> cultivar = co_await resolveCultivar(deps_.cultivars, argText(input, "cultivar_id"));
    QList<RecipeKind> kinds;
    // A missing key, null, a value that is not an array and an empty array all take the else
    // branch below and mean all kinds.
    const Json given = input.value("kinds", Json(nullptr));
    if (given.is_array() && !given.empty()) {
        // Unknown names are skipped and repeats dropped, keeping the order of first mention. For
        // example soil, bogus, soil, repot becomes soil, repot.
        for (const QString& entry : textEntries(given))
            if (const std::optional<RecipeKind> k = recipeKindTryFromDbValue(entry); k && !kinds.contains(*k))
                kinds << *k;
        // A list that was given but holds nothing usable is an error. Falling back to all kinds
        // would draft recipes the user did not ask for.
        if (kinds.isEmpty())
            throw ToolArgumentError(QStringLiteral("No valid `kinds` entries after parsing."));
    } else {
        kinds = ProtocolBundleAiGenerator::allKinds();
    }
    // Filled on two paths: by a normal return, or from BundleSaveFailed when recipes were drafted
    // but the bundle was not stored. saveError is set on the second path only and tells them apart
    // afterwards.
    std::optional<BundleAiDraftResult> drafted;
    std::optional<QString> saveError;
    try {
        // Stop of the turn that called the tool ends the drafts.
        const std::shared_ptr<AbortSignal> turn = currentToolAbortSignal();
        // An unset cost callback becomes a null argument, and a default AbortSignal stands in when
        // there is no current turn. Calling or dereferencing either one unchecked would fail.
        auto drafting = deps_.bundleGenerator->draft(*species, cultivar, kinds, argText(input, "region"), deps_.cost ? deps_.cost() : nullptr,
                                                     turn ? *turn : AbortSignal());
        drafted = co_await std::move(drafting);
    } catch (const BundleSaveFailed& e) {
        drafted = e.drafted;
        saveError = failureText(e.cause);
    }
    // Safe to dereference: both paths above set drafted, and any other exception has already left
    // the coroutine.
    const BundleAiDraftResult& result = *drafted;
    Json generated = Json::array();
    Json recipeIds = Json::object();
    // generated lists the kinds that got a recipe. recipeIds is gathered alongside but is sent
    // only when the bundle save failed, as otherwise the summary already carries the ids.
    for (const auto& [kind, id] : result.recipeIds) {
        generated.push_back(recipeKindDbValue(kind).toStdString());
        recipeIds[recipeKindDbValue(kind).toStdString()] = id.toStdString();
    }
    // ok stays true even when the bundle was not saved, because drafts were made. The bundle key
    // is then null, and result.bundle is not read.
    Json out{{"ok", true}, {"bundle", saveError ? Json(nullptr) : bundleSummary(result.bundle)}, {"generated_kinds", generated}};
    // The drafts exist whatever became of the bundle, so they are reported as made.
    if (saveError) {
        out["recipe_ids"] = std::move(recipeIds);
        out["bundle_save_error"] = saveError->toStdString();
    }
    // Maps each failed kind to its error text. With soil drafted and repot failed, generated_kinds
    // holds soil and this object has the single key repot. It is added before the branch below so
    // both endings include it.
    if (result.isPartialFailure()) {
        Json failures = Json::object();
        for (const auto& [kind, error] : result.failures)
            failures[recipeKindDbValue(kind).toStdString()] = failureText(error).toStdString();
        out["partial_failures"] = std::move(failures);
    }
    if (saveError) {
        // The count is of the recipes that succeeded, so it can be lower than the number of kinds
        // asked for.
        out["message"] = QString(QString::number(result.recipeIds.size())
                                 + QStringLiteral(" recipe draft(s) saved as private, but the bundle itself could not be saved: ") + *saveError
                                 + QStringLiteral(". The drafts are listed by `orchard_list_my_recipes`."))
                             .toStdString();
        co_return out;
    }
    out["message"] = QString(QStringLiteral("Bundle + ") + QString::number(result.recipeIds.size())
                             + QStringLiteral(" recipe draft(s) saved as private. Open the bundle editor to preview / tweak, then publish when ready."))
                         .toStdString();
    co_return out;
}

// ---- list ----

QString ListMyBundlesTool::description() const
{
    return QString::fromUtf8(
        "List Protocol Bundles authored by the current user — BOTH unpublished drafts and already-published community contributions. Use when the "
        "user says \"我的 Bundle\"/\"我创建的栽培方案\".");
}

Json ListMyBundlesTool::parametersSchema() const
{
    return bundleObjectSchema(Json{{"drafts_only", {{"type", "boolean"}, {"description", "When true, only return unpublished drafts. Defaults to false."}}}});
}

// Listing has no particular bundle to name, so the subject is empty.
std::optional<QString> ListMyBundlesTool::renderToolUseMessage(const Json&, bool) const { return QString(); }

Task<Json> ListMyBundlesTool::executeData(Json input)
{
    const bool draftsOnly = input.value("drafts_only", Json(false)) == Json(true);
    auto listing = deps_.bundles->myBundles();
    QList<ProtocolBundleEntity> bundles = co_await std::move(listing);
    // Filtering happens here, after the full list is loaded; myBundles takes no filter argument.
    if (draftsOnly)
        bundles.removeIf([](const ProtocolBundleEntity& b) { return b.isPublished; });
    // Newest first. The stable sort keeps bundles with equal updatedAt in the order the repository
    // gave them.
    std::stable_sort(bundles.begin(), bundles.end(), [](const ProtocolBundleEntity& a, const ProtocolBundleEntity& b) { return a.updatedAt > b.updatedAt; });
    Json rows = Json::array();
    for (const ProtocolBundleEntity& b : bundles)
        rows.push_back(bundleSummary(b));
    // Taken before rows is moved into the answer, and after the filter, so it counts what is
    // returned.
    const qsizetype count = qsizetype(rows.size());
    co_return Json{{"count", count}, {"bundles", std::move(rows)}};
}

// ---- update ----

QString UpdateMyBundleTool::description() const
{
    return QStringLiteral(
        "Update meta-level fields (title / description / cover_emoji / applicable species+cultivar+region / is_anonymous) on one of your OWN "
        "unpublished Protocol Bundles. Does NOT support changing the 4 inner recipe slots — use the Bundle editor UI or re-run "
        "`draft_protocol_bundle` for that.");
}

Json UpdateMyBundleTool::parametersSchema() const
{
    // Only bundle_id is mandatory; each field left out keeps its stored value. The recipe slots
    // are not offered, and executeData copies them over unchanged.
    return bundleObjectSchema(Json{{"bundle_id", bundleStrSchema()},
                             {"title", bundleStrSchema()},
                             {"description", bundleStrSchema()},
                             {"cover_emoji", bundleStrSchema()},
                             {"applicable_species_ids", bundleStrListSchema()},
                             {"applicable_cultivar_ids", bundleStrListSchema()},
                             {"region_codes", bundleStrListSchema()},
                             {"is_anonymous", {{"type", "boolean"}}}},
                        {"bundle_id"});
}

std::optional<QString> UpdateMyBundleTool::renderToolUseMessage(const Json& input, bool) const { return bundleIdSubject(input); }

Task<Json> UpdateMyBundleTool::executeData(Json input)
{
    const QString id = requiredArgText(input, "bundle_id", "bundle_id is required");
    const std::optional<ProtocolBundleEntity> stored = co_await loadBundle(deps_.bundles, id);
    if (!stored)
        co_return bundleNotFound(id);
    if (stored->isPublished)
        co_return bundleFailure("PublishedBundlesAreImmutable", QStringLiteral("This bundle is already published and cannot be edited."));
    // Edits go to a copy. stored must stay as loaded, since its updatedAt is needed again when
    // saving.
    ProtocolBundleEntity next = *stored;
    // Treats null like a missing key, so a null title or list leaves the stored value alone. The
    // description does not use this test.
    auto present = [&](const char* key) { return input.contains(key) && !input[key].is_null(); };
    // Call this only for keys already known to exist: operator[] on a mutable JSON object would
    // insert a null entry for a missing key, and input is read again for updated_fields.
    auto textOf = [&](const char* key) {
        if (!input[key].is_string())
            throw JsonTypeError(QStringLiteral("%1: expected text").arg(QString::fromLatin1(key)));
        return QString::fromStdString(input[key].get<std::string>());
    };
    // The field reads and the write share one try, with the write last, so a value of the wrong
    // type stops the update before anything is stored.
    try {
        if (present("title"))
            next.title = textOf("title");
        if (present("cover_emoji"))
            next.coverEmoji = textOf("cover_emoji");
        if (present("is_anonymous")) {
            if (!input["is_anonymous"].is_boolean())
                throw JsonTypeError(QStringLiteral("is_anonymous: expected a boolean"));
            next.isAnonymous = input["is_anonymous"].get<bool>();
        }
        // The one field that null can clear. A missing key keeps the old description, null removes
        // it, and text replaces it.
        if (input.contains("description"))
            next.description = input["description"].is_null() ? std::nullopt : std::optional(textOf("description"));
        // A given list replaces the stored one and is not merged with it. Sending one species id
        // for a bundle that had three leaves just that one.
        if (present("applicable_species_ids"))
            next.applicableSpeciesIds = textEntries(input["applicable_species_ids"]);
        if (present("applicable_cultivar_ids"))
            next.applicableCultivarIds = textEntries(input["applicable_cultivar_ids"]);
        if (present("region_codes"))
            next.regionCodes = textEntries(input["region_codes"]);
        next.updatedAt = QDateTime::currentDateTimeUtc();
        // Sends two times: next carries the new updatedAt, while the second argument is the one
        // read at load. Using next.updatedAt for both would lose the state the edit was based on.
        auto saving = deps_.bundles->upsert(std::move(next), stored->updatedAt);
        const ProtocolBundleEntity saved = co_await std::move(saving);
        // The summary is built from the row upsert returned, not from the local copy, which has
        // been moved away.
        co_return Json{{"ok", true}, {"bundle", bundleSummary(saved)}, {"updated_fields", updatedFields(input, {"bundle_id"})}};
    } catch (const CancelledError&) {
        throw;
    } catch (const std::exception&) {
        co_return bundleFailure("UpdateFailed", failureText(std::current_exception()));
    }
}

// ---- delete and publish ----

QString DeleteMyBundleTool::description() const
{
    return QStringLiteral(
        "Permanently delete one of your OWN unpublished Protocol Bundles. REQUIRES `confirmed: true`. Published bundles cannot be deleted.");
}

Json DeleteMyBundleTool::parametersSchema() const { return bundleConfirmedSchema(); }

std::optional<QString> DeleteMyBundleTool::renderToolUseMessage(const Json& input, bool) const { return bundleIdSubject(input); }

// The false selects deletion; the checks, the write and the answer all come from
// confirmedBundleWrite.
Task<Json> DeleteMyBundleTool::executeData(Json input) { co_return co_await confirmedBundleWrite(deps_, std::move(input), false); }

QString PublishMyBundleTool::description() const
{
    return QStringLiteral(
        "Publish one of your UNPUBLISHED Protocol Bundles to the community. ONE-WAY operation — once published, you can no longer edit or delete it. "
        "REQUIRES `confirmed: true`.");
}

Json PublishMyBundleTool::parametersSchema() const { return bundleConfirmedSchema(); }

std::optional<QString> PublishMyBundleTool::renderToolUseMessage(const Json& input, bool) const { return bundleIdSubject(input); }

// The true selects publishing. The helper takes deps_ by value, so its coroutine frame holds its
// own copy.
Task<Json> PublishMyBundleTool::executeData(Json input) { co_return co_await confirmedBundleWrite(deps_, std::move(input), true); }

} // namespace tallisk
