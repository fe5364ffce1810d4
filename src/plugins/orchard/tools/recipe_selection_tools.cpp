/*
 * Lists, sets and clears the recipe that a tree uses for each kind. Each executeData checks its
 * arguments first, then that the tree can be read through deps_.trees, and touches
 * deps_.selections after that. Expected misses come back as JSON with ok false and an error code,
 * while bad arguments throw ToolArgumentError. The two writing tools read the active selection
 * before the write, to know what it replaces, and again after it, to see what is stored. The list
 * and select tools share one row shape, built by recipeSelectionRow.
 */
#include "plugins/orchard/tools/recipe_tools.h"

#include "plugins/orchard/plant_library/data/orchard_user_repositories.h"
#include "plugins/orchard/plant_library/data/recipe_repository.h"
#include "plugins/orchard/plant_library/data/tree_repository.h"
#include "plugins/orchard/tools/recipe_tool_parts.h"
#include "utils/failures.h"
#include "utils/time.h"

namespace tallisk {

using namespace recipe_tool;
using namespace recipe_tool_parts;

namespace {

// Builds the row that both the list and the select tool return. The title comes from the caller,
// since a selection holds just the recipe's id; a title or note that is absent becomes JSON null,
// so the keys stay the same for every row.
Json recipeSelectionRow(const TreeRecipeSelection& s, const std::optional<QString>& title)
{
    // Whole days in UTC, with the rest cut off by the integer division. After 71 hours, 255600 /
    // 86400 gives 2, so days_selected is 2 and the rating unlocks in 3 - 2 = 1 day; from 72 hours
    // on the wait is 0.
    const qint64 days = s.selectedAt.toUTC().secsTo(QDateTime::currentDateTimeUtc()) / 86400;
    return Json{{"id", s.id.toStdString()},
                {"tree_id", s.treeId.toStdString()},
                {"kind", recipeKindDbValue(s.recipeKind).toStdString()},
                {"recipe_id", s.recipeId.toStdString()},
                {"recipe_title", recipeTextOrNull(title)},
                {"selected_at", isoUtc(s.selectedAt).toStdString()},
                {"days_selected", days},
                {"rating_unlocks_in_days", days < 3 ? 3 - days : 0},
                {"notes", recipeTextOrNull(s.notes)}};
}

} // namespace

// ---- selections ----

QString ListTreeSelectionsTool::description() const
{
    return QString::fromUtf8(
        "List the recipes a tree currently has selected (at most one per kind: soil/feeding/pruning/repot). Each row includes the recipe title, when "
        "it was selected, how many days it has been in use, and how many days remain before rating is unlocked (DB enforces a ≥3-day gate). Use "
        "before recommending changes — never assume nothing is selected.");
}

Json ListTreeSelectionsTool::parametersSchema() const { return recipeObjectSchema(Json{{"tree_id", recipeStrSchema()}}, {"tree_id"}); }

std::optional<QString> ListTreeSelectionsTool::renderToolUseMessage(const Json& input, bool) const
{
    // A missing or empty id yields an empty text, not nullopt; otherwise the line reads like tree:
    // "t1".
    const auto id = argText(input, "tree_id");
    return id && !id->isEmpty() ? recipeQuoted("tree:", *id) : QString();
}

Task<Json> ListTreeSelectionsTool::executeData(Json input)
{
    // Throws ToolArgumentError on a missing, empty or non-text id, before anything is read.
    const QString treeId = requiredArgText(input, "tree_id", "tree_id is required");
    // Selections of a tree that is not the user's are none of theirs to list.
    auto owning = deps_.trees->getTreeById(treeId);
    if (!co_await std::move(owning))
        co_return Json{{"ok", false}, {"error", "TreeNotFound"}, {"tree_id", treeId.toStdString()}};
    auto listing = deps_.selections->listForTree(treeId);
    const QList<TreeRecipeSelection> selections = co_await std::move(listing);
    Json rows = Json::array();
    // Titles are awaited one row after another. A title that cannot be read leaves null in its
    // row, so one lost recipe does not cost the user the whole list.
    for (const TreeRecipeSelection& s : selections)
        rows.push_back(recipeSelectionRow(s, co_await recipeTitleOf(deps_.recipes, s.recipeKind, s.recipeId)));
    // Taken before rows is moved into the result. The result card reads this key for its "Found
    // {count} selections" line.
    const qsizetype count = qsizetype(rows.size());
    co_return Json{{"tree_id", treeId.toStdString()}, {"count", count}, {"selections", std::move(rows)}};
}

QString SelectRecipeTool::description() const
{
    return QString::fromUtf8(
        "Make a tree start using (or switch to) a published Recipe for one kind (soil/feeding/pruning/repot). At most one recipe is active per (tree, "
        "kind); selecting a new one replaces the old one. The `selected_at` timestamp resets — meaning the ≥3-day rating gate restarts on every "
        "switch. Prefer calling `orchard_search_recipes` / `orchard_get_recipe` first so you can name the recipe to the user before committing. The "
        "recipe must be published (or be the user's own draft); RLS rejects selecting recipes you cannot read.");
}

Json SelectRecipeTool::parametersSchema() const
{
    // Notes are the one optional argument. The three required ones are checked again in
    // executeData, which does not rely on the schema having been applied.
    return recipeObjectSchema(Json{{"tree_id", recipeStrSchema()},
                             {"kind", recipeKindSchema()},
                             {"recipe_id", recipeStrSchema()},
                             {"notes", recipeDescribed(recipeStrSchema(), "Optional free-form note attached to the selection row (e.g. \"试一周看新芽\")")}},
                        {"tree_id", "kind", "recipe_id"});
}

std::optional<QString> SelectRecipeTool::renderToolUseMessage(const Json& input, bool) const
{
    // Joins what is present, so a call with both ids shows "r1, tree: t1" and a half-filled one
    // shows no stray comma.
    QStringList parts;
    if (const auto r = argText(input, "recipe_id"); r && !r->isEmpty())
        parts << *r;
    if (const auto t = argText(input, "tree_id"); t && !t->isEmpty())
        parts << QStringLiteral("tree: ") + *t;
    return parts.join(QStringLiteral(", "));
}

// Tells a first choice, a repeat and a switch apart by comparing the selection before the write
// with the recipe asked for. Both the tree and the recipe must be found first, so a wrong id gets
// its own error code instead of a general SelectFailed.
Task<Json> SelectRecipeTool::executeData(Json input)
{
    const QString treeId = requiredArgText(input, "tree_id", "tree_id is required");
    const QString recipeId = requiredArgText(input, "recipe_id", "recipe_id is required");
    const RecipeKind kind = parseKind(input);
    auto reading = deps_.trees->getTreeById(treeId);
    if (!co_await std::move(reading))
        co_return Json{{"ok", false}, {"error", "TreeNotFound"}, {"tree_id", treeId.toStdString()}};
    // The whole recipe is kept, not just the fact that it exists: its title goes into the result
    // below without a second read.
    const std::optional<AnyRecipe> recipe = co_await fetchRecipe(deps_.recipes, kind, recipeId);
    if (!recipe)
        co_return Json{{"ok", false}, {"error", "RecipeNotFound"}, {"recipe_id", recipeId.toStdString()}};
    // Must be read before select() runs, because afterwards the active selection is the new one
    // and the replaced recipe id could no longer be reported.
    auto previousReading = deps_.selections->getActive(kind, treeId);
    const std::optional<TreeRecipeSelection> previous = co_await std::move(previousReading);
    try {
        auto selecting = deps_.selections->select(kind, recipeId, treeId, argText(input, "notes"));
        const QString selectionId = co_await std::move(selecting);
        // Read back so that the row shows the stored selected_at and id. If no active row is
        // found, "selection" is null while selection_id still carries what select() returned.
        auto again = deps_.selections->getActive(kind, treeId);
        const std::optional<TreeRecipeSelection> now = co_await std::move(again);
        // With nothing chosen before, picking A gives "selected"; picking A again gives
        // "reaffirmed"; picking B after A gives "switched".
        const char* action = !previous ? "selected" : previous->recipeId == recipeId ? "reaffirmed" : "switched";
        co_return Json{{"ok", true},
                       {"action", action},
                       {"previous_recipe_id", previous ? Json(previous->recipeId.toStdString()) : Json(nullptr)},
                       {"selection_id", selectionId.toStdString()},
                       {"selection", now ? recipeSelectionRow(*now, recipeMetaOf(*recipe).title) : Json(nullptr)},
                       {"recipe_title", recipeMetaOf(*recipe).title.toStdString()},
                       {"tree_id", treeId.toStdString()},
                       {"kind", recipeKindDbValue(kind).toStdString()}};
    } catch (const CancelledError&) {
        // Caught ahead of std::exception and passed on, so a stopped turn ends the call rather
        // than being reported to the model as a failed selection.
        throw;
    } catch (const std::exception&) {
        // Failures of the write or the read-back turn into a result the model can read. The reads
        // ahead of the try block are not covered and throw to the caller.
        co_return recipeFailure("SelectFailed", failureText(std::current_exception()));
    }
}

QString UnselectRecipeTool::description() const
{
    return QString::fromUtf8(
        "Clear (cancel) the recipe currently selected for a tree + kind. No-op if nothing is selected. Re-selecting the same recipe later starts a "
        "fresh `selected_at` — meaning the ≥3-day rating gate will restart, so warn the user if they have been running this recipe for a while. The "
        "host pauses this call for an explicit user confirmation card.");
}

Json UnselectRecipeTool::parametersSchema() const
{
    return recipeObjectSchema(
        Json{{"tree_id", recipeStrSchema()}, {"kind", recipeKindSchema()}, {"confirmed", recipeDescribed(recipeBoolSchema(), "OPTIONAL defense-in-depth flag. UI card already confirms.")}},
        {"tree_id", "kind"});
}

std::optional<QString> UnselectRecipeTool::renderToolUseMessage(const Json& input, bool) const
{
    // Shows the kind as it was given, without checking it, for example "soil, tree: t1".
    // Validation is left to executeData.
    QStringList parts;
    if (const auto k = argText(input, "kind"); k && !k->isEmpty())
        parts << *k;
    if (const auto t = argText(input, "tree_id"); t && !t->isEmpty())
        parts << QStringLiteral("tree: ") + *t;
    return parts.join(QStringLiteral(", "));
}

// Removes the active selection for one kind and then proves it by reading again. The old row is
// held in current throughout, since its recipe id and title are needed for the answer once the row
// is gone.
Task<Json> UnselectRecipeTool::executeData(Json input)
{
    const QString treeId = requiredArgText(input, "tree_id", "tree_id is required");
    const RecipeKind kind = parseKind(input);
    // Stands before the first read, so an unconfirmed call changes nothing and tells nothing about
    // the tree. Just the JSON value true counts as confirmed.
    if (!recipeConfirmedOf(input))
        co_return recipeFailure("AwaitingUserConfirmation", QString::fromUtf8("STOP. The user has not confirmed this cancellation. Wait for their reply via "
                                                                        "the confirmation card — do NOT call this tool again in the same turn."));
    auto owning = deps_.trees->getTreeById(treeId);
    if (!co_await std::move(owning))
        co_return Json{{"ok", false}, {"error", "TreeNotFound"}, {"tree_id", treeId.toStdString()}};
    auto reading = deps_.selections->getActive(kind, treeId);
    const std::optional<TreeRecipeSelection> current = co_await std::move(reading);
    // Nothing to clear is a success with action "noop", so calling the tool twice does no harm and
    // gives no error.
    if (!current)
        co_return Json{{"ok", true},
                       {"action", "noop"},
                       {"tree_id", treeId.toStdString()},
                       {"kind", recipeKindDbValue(kind).toStdString()},
                       {"message", "Nothing was selected for this kind."}};
    try {
        auto removing = deps_.selections->unselect(kind, treeId);
        co_await std::move(removing);
        // The row leaves this device at once, its removal queued for the backend; one still
        // here means nothing was removed, which is no success.
        auto again = deps_.selections->getActive(kind, treeId);
        // Compares row ids, not mere presence: if another selection has taken the place in the
        // meantime, the old one is gone and the removal counts as done.
        if (const std::optional<TreeRecipeSelection> still = co_await std::move(again); still && still->id == current->id)
            co_return recipeFailure("UnselectFailed", QStringLiteral("The backend removed no selection row; the selection is unchanged."));
    } catch (const CancelledError&) {
        // A cancelled call must not be answered as UnselectFailed, since that would hide the stop
        // from the caller.
        throw;
    } catch (const std::exception&) {
        co_return recipeFailure("UnselectFailed", failureText(std::current_exception()));
    }
    // Read after the removal and outside the try block. recipeTitleOf turns a failed read into no
    // title, so a removal that has already happened is still reported as a success, with a null
    // title.
    const std::optional<QString> title = co_await recipeTitleOf(deps_.recipes, kind, current->recipeId);
    co_return Json{{"ok", true},
                   {"action", "unselected"},
                   {"previous_recipe_id", current->recipeId.toStdString()},
                   {"previous_recipe_title", recipeTextOrNull(title)},
                   {"tree_id", treeId.toStdString()},
                   {"kind", recipeKindDbValue(kind).toStdString()}};
}

} // namespace tallisk
