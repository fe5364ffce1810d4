/*
 * Finds the builder of a tool's result card from the tool's name. A single small class wraps a
 * summary function, and one static instance per table entry is reached through a hash table. The
 * orchard recipe builders are asked first, then the table; a name known to neither gives null.
 */
#include "plugins/shared/capability_tool_cards.h"

#include "app/state/tool_cards/tool_card_builder.h"
#include "plugins/cooking/tools/cooking_tools.h"
#include "plugins/orchard/tools/care_log_tools.h"
#include "plugins/orchard/tools/dictionary_tools.h"
#include "plugins/orchard/tools/recipe_tool_cards.h"
#include "plugins/orchard/tools/tree_tools.h"
#include "plugins/shared/tools/inventory_tools.h"
#include "plugins/shared/tools/schedule_tools.h"

#include <QtCore/QHash>

#include <functional>

namespace tallisk {

namespace {

// A plain summary card, never marked as an error.
class SummaryCard : public ToolCardBuilder {
public:
    explicit SummaryCard(std::function<QString(const Json&)> summary) : summary_(std::move(summary)) {}
    // The error flag is left unnamed because it is ignored: a failed call's data goes through the
    // same summary function, which must cope with it.
    std::optional<ToolCardResult> buildToolResultCard(const Json& resultMap, bool) const override
    {
        ToolCardResult r;
        r.summary = summary_(resultMap);
        return r;
    }

private:
    std::function<QString(const Json&)> summary_;
};

} // namespace

const ToolCardBuilder* domainToolCardBuilder(const QString& toolName)
{
    // Function-local statics are built once, on the first call, and live until the program exits,
    // so the returned pointers stay valid and the caller must not delete them.
    static const SummaryCard inventory(inventoryQueryCardSummary);
    static const SummaryCard schedules(scheduleListCardSummary);
    static const SummaryCard recipes(cookingQueryCardSummary);
    static const SummaryCard recipe(cookingGetCardSummary);
    static const SummaryCard trees(treeQueryCardSummary);
    static const SummaryCard careLogs(careLogsCardSummary);
    static const SummaryCard species(speciesListCardSummary);
    static const SummaryCard cultivars(cultivarListCardSummary);
    static const SummaryCard orchardSummary(summaryCardSummary);
    static const SummaryCard growth(growthHistoryCardSummary);
    // The keys must equal the tools' name() values exactly, as orchard_query_trees does for the
    // tree query; a mismatch shows up as a missing card, not as an error.
    static const QHash<QString, const ToolCardBuilder*> byName{{QStringLiteral("g_inventory_query"), &inventory},
                                                               {QStringLiteral("g_schedule_list"), &schedules},
                                                               {QStringLiteral("cooking_query_recipes"), &recipes},
                                                               {QStringLiteral("cooking_get_recipe"), &recipe},
                                                               {QStringLiteral("orchard_query_trees"), &trees},
                                                               {QStringLiteral("orchard_query_care_logs"), &careLogs},
                                                               {QStringLiteral("orchard_list_species"), &species},
                                                               {QStringLiteral("orchard_list_cultivars"), &cultivars},
                                                               {QStringLiteral("orchard_summarize"), &orchardSummary},
                                                               {QStringLiteral("orchard_query_growth_history"), &growth}};
    // A name known to both would get the recipe builder, since this return comes before the table
    // lookup.
    if (const ToolCardBuilder* orchard = orchardRecipeToolCardBuilder(toolName))
        return orchard;
    return byName.value(toolName, nullptr);
}

} // namespace tallisk
