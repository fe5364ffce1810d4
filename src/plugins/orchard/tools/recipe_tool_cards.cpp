/*
 * Picks, by tool name, the builder that turns a recipe tool's JSON result into a one-line card.
 * One small class serves all the cards, as they differ in nothing but the summary function they
 * hold.
 */
#include "plugins/orchard/tools/recipe_tool_cards.h"

#include "app/state/tool_cards/tool_card_builder.h"
#include "plugins/orchard/tools/recipe_tools.h"

#include <QtCore/QHash>

namespace tallisk {

namespace {

// A summary row, never marked as an error (a missing recipe is an answer, not a fault).
class RecipeSummaryCard : public ToolCardBuilder {
public:
    explicit RecipeSummaryCard(QString (*summary)(const Json&)) : summary_(summary) {}
    std::optional<ToolCardResult> buildToolResultCard(const Json& resultMap, bool) const override
    {
        // The summary function must cope with failed results itself, because the bool argument is
        // ignored here.
        ToolCardResult r;
        r.summary = summary_(resultMap);
        return r;
    }

private:
    QString (*summary_)(const Json&);
};

} // namespace

const ToolCardBuilder* orchardRecipeToolCardBuilder(const QString& toolName)
{
    // These statics live until the program ends, so the returned pointers stay valid and callers
    // must not delete them. They come before byName, which stores their addresses.
    static const RecipeSummaryCard recipes(recipeCountCardSummary);
    static const RecipeSummaryCard recipe(recipeGetCardSummary);
    static const RecipeSummaryCard selections(selectionCountCardSummary);
    static const RecipeSummaryCard bundles(bundleCountCardSummary);
    static const QHash<QString, const ToolCardBuilder*> byName{{QStringLiteral("orchard_search_recipes"), &recipes},
                                                               {QStringLiteral("orchard_list_my_recipes"), &recipes},
                                                               {QStringLiteral("orchard_get_recipe"), &recipe},
                                                               {QStringLiteral("orchard_list_tree_selections"), &selections},
                                                               {QStringLiteral("orchard_list_my_bundles"), &bundles}};
    // A tool without an entry gets nullptr.
    return byName.value(toolName, nullptr);
}

} // namespace tallisk
