/*
 * Changes single recipes on behalf of an assistant: edits their descriptive fields, revises their
 * body through a language model, deletes them or publishes them. A recipe is addressed by kind and
 * id together. Update, delete and publish fetch the row, refuse it if it is missing or published,
 * and then write with the updatedAt they read. Revise leaves those checks to the generator and
 * maps its status to an answer. Delete and publish run through one helper, so they refuse in the
 * same order.
 */
#include "plugins/orchard/tools/recipe_tools.h"

#include "plugins/orchard/plant_library/data/recipe_ai_generator.h"
#include "plugins/orchard/plant_library/data/recipe_repository.h"
#include "plugins/orchard/tools/recipe_tool_parts.h"
#include "utils/failures.h"

namespace tallisk {

using namespace recipe_tool;
using namespace recipe_tool_parts;

// ---- update ----

QString UpdateMyRecipeTool::description() const
{
    return QStringLiteral(
        "Update meta-level fields (title / description / cover_emoji / applicable species+cultivar+region, is_anonymous) on one of your OWN "
        "unpublished recipe drafts. For published rows the server RLS will reject the update — in that case ask the user to clone into a new draft "
        "first. Does NOT support editing the kind-specific payload (components / phases / seasons / triggers) — use the Recipe editor UI for those, "
        "or re-run `orchard_draft_recipe`.");
}

Json UpdateMyRecipeTool::parametersSchema() const
{
    // The kind is mandatory next to the id because fetchRecipe needs both to find the row.
    return recipeObjectSchema(Json{{"kind", recipeKindSchema()},
                             {"recipe_id", recipeStrSchema()},
                             {"title", recipeStrSchema()},
                             {"description", recipeStrSchema()},
                             {"cover_emoji", recipeStrSchema()},
                             {"applicable_species_ids", recipeStrListSchema()},
                             {"applicable_cultivar_ids", recipeStrListSchema()},
                             {"region_codes", recipeStrListSchema()},
                             {"is_anonymous", recipeBoolSchema()}},
                        {"kind", "recipe_id"});
}

std::optional<QString> UpdateMyRecipeTool::renderToolUseMessage(const Json& input, bool) const { return argText(input, "recipe_id").value_or(QString()); }

namespace {

// A key present and not null.
const Json* recipeGiven(const Json& input, const char* key)
{
    // Returns a pointer into input, valid only while input is alive and that entry unchanged. A
    // missing key and an explicit null both give nullptr, so callers see one case for "leave this
    // field alone".
    auto it = input.find(key);
    return it == input.end() || it->is_null() ? nullptr : &*it;
}

// Names the offending key in the error: a title given as the number 5 fails with "title: expected
// text".
QString recipeTextValue(const Json& v, const char* key)
{
    if (!v.is_string())
        throw JsonTypeError(QStringLiteral("%1: expected text").arg(QString::fromLatin1(key)));
    return QString::fromStdString(v.get<std::string>());
}

// No conversion is attempted, so 1 and the string "true" are rejected and only a JSON boolean
// passes.
bool recipeFlagValue(const Json& v, const char* key)
{
    if (!v.is_boolean())
        throw JsonTypeError(QStringLiteral("%1: expected a boolean").arg(QString::fromLatin1(key)));
    return v.get<bool>();
}

} // namespace

Task<Json> UpdateMyRecipeTool::executeData(Json input)
{
    const RecipeKind kind = parseKind(input);
    const QString id = requiredArgText(input, "recipe_id", "recipe_id is required");
    // Loaded before any field is read, because the stored recipe is both the subject of the
    // published check and the base for the edit.
    const std::optional<AnyRecipe> stored = co_await fetchRecipe(deps_.recipes, kind, id);
    if (!stored)
        co_return Json{{"ok", false}, {"error", "RecipeNotFound"}, {"recipe_id", id.toStdString()}};
    // Refuses a published recipe here, with advice to clone it, before any write is tried.
    if (recipeMetaOf(*stored).isPublished)
        co_return recipeFailure("PublishedRecipesAreImmutable", QStringLiteral("This recipe is already published to the community and cannot be edited. Ask "
                                                                         "the user to clone it into a new draft first."));
    try {
        // The whole recipe is copied, so the payload for its kind, which this tool does not touch,
        // goes back as it was.
        AnyRecipe next = *stored;
        // A reference into next, so edits through m land in the recipe that is saved. It must not
        // be used after next is moved into upsert.
        RecipeMeta& m = recipeMetaOf(next);
        if (const Json* v = recipeGiven(input, "title"))
            m.title = recipeTextValue(*v, "title");
        if (const Json* v = recipeGiven(input, "cover_emoji"))
            m.coverEmoji = recipeTextValue(*v, "cover_emoji");
        if (const Json* v = recipeGiven(input, "is_anonymous"))
            m.isAnonymous = recipeFlagValue(*v, "is_anonymous");
        // Tests for the key itself instead of using recipeGiven, since null has a meaning here: it
        // clears the description. A missing key keeps the old one.
        if (input.contains("description"))
            m.description = input["description"].is_null() ? std::nullopt : std::optional(recipeTextValue(input["description"], "description"));
        // The lists are replaced whole, not merged. To add one region to two existing ones, the
        // caller has to send all three.
        if (const Json* v = recipeGiven(input, "applicable_species_ids"))
            m.applicableSpeciesIds = textEntries(*v);
        if (const Json* v = recipeGiven(input, "applicable_cultivar_ids"))
            m.applicableCultivarIds = textEntries(*v);
        if (const Json* v = recipeGiven(input, "region_codes"))
            m.regionCodes = textEntries(*v);
        // Set after the fields and before the move. A wrong type in any field has thrown by now,
        // so no half-edited recipe reaches the repository.
        m.updatedAt = QDateTime::currentDateTimeUtc();
        // The second argument is read from stored, which still holds the time from loading; m
        // already carries the new one. Swapping the two would hide which version the edit started
        // from.
        auto saving = deps_.recipes->upsert(std::move(next), recipeMetaOf(*stored).updatedAt);
        const AnyRecipe saved = co_await std::move(saving);
        // Summarises the recipe that upsert returned, because next was moved away in the call.
        co_return Json{{"ok", true}, {"recipe", recipeSummary(saved)}, {"updated_fields", updatedFields(input, {"kind", "recipe_id"})}};
    } catch (const CancelledError&) {
        // Rethrown ahead of the general handler so that a cancelled call is not answered as
        // UpdateFailed.
        throw;
    } catch (const std::exception&) {
        co_return recipeFailure("UpdateFailed", failureText(std::current_exception()));
    }
}

// ---- revise ----

QString ReviseMyRecipeTool::description() const
{
    // Decoded as UTF-8 because the literal contains Chinese example phrases.
    return QString::fromUtf8(
        "Modify the body of one of your OWN unpublished recipe drafts based on a natural-language diff. Use this when the user says \"改一下\" / \"把 X "
        "改成 Y\" / \"再加一点 Z\" about an existing draft (theirs or one AI generated for them earlier). The server loads the current JSON, asks the LLM "
        "to apply your `user_instructions` diff, and writes the result back under the SAME recipe_id — no new draft is created. Fields the user did "
        "not mention are preserved verbatim. Published recipes are immutable; for those, ask the user to clone via `orchard_draft_recipe`. Prefer "
        "this over re-calling `orchard_draft_recipe` whenever you have a concrete recipe_id and the user wants iterative tweaks.");
}

Json ReviseMyRecipeTool::parametersSchema() const
{
    // All three arguments are listed as mandatory, yet executeData still checks the instructions,
    // as a schema cannot tell that a text is only blanks.
    return recipeObjectSchema(Json{{"kind", recipeKindSchema()},
                             {"recipe_id", recipeStrSchema()},
                             {"user_instructions",
                              recipeDescribed(recipeStrSchema(), "VERBATIM natural-language diff from the user — what they want changed (e.g. \"珍珠岩改成 10%, 火山岩 40%\", "
                                               "\"去掉 冬季修剪\", \"把氮肥换成有机液肥\"). Forward the user's phrasing as-is; the server LLM will apply the diff "
                                               "while keeping all other fields untouched.")}},
                        {"kind", "recipe_id", "user_instructions"});
}

std::optional<QString> ReviseMyRecipeTool::renderToolUseMessage(const Json& input, bool) const { return argText(input, "recipe_id").value_or(QString()); }

Task<Json> ReviseMyRecipeTool::executeData(Json input)
{
    const RecipeKind kind = parseKind(input);
    const QString id = requiredArgText(input, "recipe_id", "recipe_id is required");
    // Trimmed first, so instructions made only of spaces or line breaks count as missing and no
    // model call is made for them.
    const QString instructions = argText(input, "user_instructions").value_or(QString()).trimmed();
    if (instructions.isEmpty())
        throw ToolArgumentError(QStringLiteral("user_instructions is required"));
    // Stop of the turn that called the tool ends the model call.
    const std::shared_ptr<AbortSignal> turn = currentToolAbortSignal();
    // An unset cost callback is passed on as null, and without a current turn a default
    // AbortSignal is used, so neither is called or dereferenced when empty.
    auto revising = deps_.recipeGenerator->revise(deps_.cost ? deps_.cost() : nullptr, kind, id, instructions, turn ? *turn : AbortSignal());
    const ReviseRecipeOutcome outcome = co_await std::move(revising);
    // The recipe was not loaded here beforehand, so published and missing rows are learned from
    // the outcome. Any status other than these two is treated as a successful revision.
    if (outcome.status == ReviseRecipeStatus::published)
        co_return recipeFailure("PublishedRecipesAreImmutable", QStringLiteral("This recipe is already published to the community and cannot be modified. "
                                                                         "Suggest the user clone it via `orchard_draft_recipe` to start a new draft."));
    if (outcome.status == ReviseRecipeStatus::notFound)
        co_return Json{{"ok", false}, {"error", "RecipeNotFound"}, {"recipe_id", id.toStdString()}, {"kind", recipeKindDbValue(kind).toStdString()}};
    // Fetched anew, since the outcome is used only for its status and id and the answer should
    // show the recipe after the change.
    const std::optional<AnyRecipe> r = co_await fetchRecipe(deps_.recipes, kind, outcome.recipeId);
    // If the fetch finds nothing, the answer is still ok, because the revision has already been
    // reported as done. It then holds just the id and kind in place of the full summary.
    co_return Json{{"ok", true},
                   {"recipe", r ? recipeSummary(*r) : Json{{"id", outcome.recipeId.toStdString()}, {"kind", recipeKindDbValue(kind).toStdString()}}},
                   {"message", "Recipe revised in-place. The same recipe_id now reflects the user's requested changes."}};
}

// ---- delete and publish ----

namespace {

// Written for the model that called the tool: it tells it to wait for the user and not to retry
// within the same turn.
const char* const kNotConfirmedDelete =
    "STOP. The user has not confirmed this deletion. Wait for their reply via the confirmation card — do NOT call this tool again in the same turn.";
const char* const kNotConfirmedPublish =
    "STOP. The user has not confirmed this publication. Wait for their reply via the confirmation card — do NOT call this tool again in the same turn.";

// Delete and publish: the same checks in the same order, then the one write.
Task<Json> confirmedRecipeWrite(OrchardRecipeDeps deps, Json input, bool publish)
{
    // Arguments are read in a fixed order, kind, flag, id, and all before the confirmation answer,
    // so a call with several faults meets the kind check first.
    const RecipeKind kind = parseKind(input);
    const bool confirmed = recipeConfirmedOf(input);
    const QString id = requiredArgText(input, "recipe_id", "recipe_id is required");
    // Returns before the repository is read, so an unconfirmed call neither changes anything nor
    // reveals whether the recipe exists.
    if (!confirmed)
        co_return recipeFailure("AwaitingUserConfirmation", QString::fromUtf8(publish ? kNotConfirmedPublish : kNotConfirmedDelete));
    const std::optional<AnyRecipe> r = co_await fetchRecipe(deps.recipes, kind, id);
    if (!r)
        co_return Json{{"ok", false}, {"error", "RecipeNotFound"}, {"recipe_id", id.toStdString()}};
    // Publishing is one-way, so a published recipe ends both operations here. The codes differ to
    // let the caller tell a repeated publish from a forbidden delete.
    if (recipeMetaOf(*r).isPublished)
        co_return publish ? recipeFailure("AlreadyPublished", QStringLiteral("This recipe is already published."))
                          : recipeFailure("PublishedRecipesAreImmutable", QStringLiteral("This recipe is already published and cannot be deleted."));
    try {
        // The updatedAt of the recipe that passed the checks goes along with the write, tying the
        // write to that state and not to whatever is stored later.
        const QDateTime shown = recipeMetaOf(*r).updatedAt;
        auto writing = publish ? deps.recipes->publish(kind, id, shown) : deps.recipes->remove(kind, id, shown);
        co_await std::move(writing);
    } catch (const CancelledError&) {
        // Has to come before the std::exception handler, or a cancelled call could be answered as
        // PublishFailed or DeleteFailed.
        throw;
    } catch (const std::exception&) {
        co_return recipeFailure(publish ? "PublishFailed" : "DeleteFailed", failureText(std::current_exception()));
    }
    if (publish)
        co_return Json{{"ok", true}, {"recipe_id", id.toStdString()}, {"kind", recipeKindDbValue(kind).toStdString()}, {"message", "Recipe published to the community."}};
    // The title is taken from the copy fetched earlier, as the stored recipe is gone at this
    // point.
    co_return Json{{"ok", true},
                   {"deleted", true},
                   {"recipe_id", id.toStdString()},
                   {"kind", recipeKindDbValue(kind).toStdString()},
                   {"title", recipeMetaOf(*r).title.toStdString()}};
}

// Unlike the bundle schema, this one leaves confirmed out of the required list. The helper still
// evaluates the flag on each call through recipeConfirmedOf.
Json recipeConfirmedSchema()
{
    return recipeObjectSchema(Json{{"kind", recipeKindSchema()},
                             {"recipe_id", recipeStrSchema()},
                             {"confirmed", recipeDescribed(recipeBoolSchema(), "OPTIONAL defense-in-depth flag. UI card already confirms.")}},
                        {"kind", "recipe_id"});
}

} // namespace

QString DeleteMyRecipeTool::description() const
{
    return QStringLiteral(
        "Permanently delete one of your OWN unpublished recipe drafts. The host pauses this call for an explicit user confirmation card. Published "
        "recipes cannot be deleted — the server RLS will reject the request.");
}

Json DeleteMyRecipeTool::parametersSchema() const { return recipeConfirmedSchema(); }

std::optional<QString> DeleteMyRecipeTool::renderToolUseMessage(const Json& input, bool) const { return argText(input, "recipe_id").value_or(QString()); }

// Passing false makes the shared helper remove the recipe and answer with its title.
Task<Json> DeleteMyRecipeTool::executeData(Json input) { co_return co_await confirmedRecipeWrite(deps_, std::move(input), false); }

QString PublishMyRecipeTool::description() const
{
    return QStringLiteral(
        "Publish one of your UNPUBLISHED recipe drafts to the community. This is a ONE-WAY operation — once published, you can no longer edit or "
        "delete the row (you would need to clone it first). The host pauses this call for an explicit user confirmation card.");
}

Json PublishMyRecipeTool::parametersSchema() const { return recipeConfirmedSchema(); }

std::optional<QString> PublishMyRecipeTool::renderToolUseMessage(const Json& input, bool) const { return argText(input, "recipe_id").value_or(QString()); }

// Passing true makes the shared helper publish. deps_ is copied into the helper's coroutine frame,
// so it stays valid across the suspensions there.
Task<Json> PublishMyRecipeTool::executeData(Json input) { co_return co_await confirmedRecipeWrite(deps_, std::move(input), true); }

} // namespace tallisk
