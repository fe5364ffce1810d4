#include "agents/subagent_tool_filter.h"

#include "agents/subagent_definition.h"

namespace tallisk {

namespace {

// Tools that steer the parent's own session; a subagent never gets them.
const QStringList& neverGiven()
{
    static const QStringList names{QStringLiteral("Agent"), QStringLiteral("TaskOutput"), QStringLiteral("TaskStop"),
                                   QStringLiteral("AskUserQuestion")};
    return names;
}

// Nothing extra is withheld from agents that are not built in; the check stays so a name can be added.
const QStringList& notBuiltInWithheld()
{
    static const QStringList names;
    return names;
}

// A background agent cannot ask the user anything, so it gets only tools that run unattended.
const QStringList& asyncAllowed()
{
    static const QStringList names = [] {
        QStringList n;
        for (const char* name :
             {"Grep", "Glob", "Read", "WebFetch", "Write", "Edit", "Bash", "Skill", "orchard_query_trees",
              "orchard_query_growth_history", "orchard_query_care_logs", "orchard_list_species", "orchard_list_cultivars",
              "orchard_search_recipes", "orchard_get_recipe", "orchard_list_my_recipes", "orchard_list_tree_selections",
              "orchard_list_my_bundles", "g_inventory_query", "orchard_summarize", "orchard_register_tree",
              "orchard_bulk_register_trees", "orchard_update_tree_info", "orchard_log_care", "orchard_log_pest",
              "orchard_draft_recipe", "orchard_update_my_recipe", "orchard_revise_my_recipe", "orchard_select_recipe",
              "orchard_unselect_recipe", "orchard_draft_bundle", "orchard_update_my_bundle", "g_inventory_add",
              "g_inventory_update"})
            n << QString::fromLatin1(name);
        return n;
    }();
    return names;
}

} // namespace

QStringList filterToolNamesForSubagent(const QStringList& disallowed, const std::optional<QStringList>& allowed,
                                       const QStringList& parentTools, bool isAsync, bool isBuiltIn)
{
    const bool allowsAll = !allowed || (allowed->size() == 1 && allowed->first() == QLatin1String("*"));
    // The agent loader writes a disallowed "*" for a file that takes every tool away.
    if (disallowed.contains(QLatin1String(SubagentDefinition::kAllTools)))
        return {};
    QStringList out;
    for (const QString& name : parentTools) {
        // A definition that names an MCP tool among its disallowed ones means it, like any other tool.
        if (disallowed.contains(name))
            continue;
        if (name.startsWith(QLatin1String("mcp__"))) {
            out << name;
            continue;
        }
        if (neverGiven().contains(name))
            continue;
        if (!isBuiltIn && notBuiltInWithheld().contains(name))
            continue;
        if (isAsync && !asyncAllowed().contains(name))
            continue;
        if (!allowsAll && !allowed->contains(name))
            continue;
        out << name;
    }
    return out;
}

QStringList filterToolNamesForSubagent(const SubagentDefinition& definition, const QStringList& parentTools, bool isAsync)
{
    return filterToolNamesForSubagent(definition.disallowedTools, definition.tools, parentTools, isAsync,
                                      definition.source == SubagentSource::builtIn);
}

} // namespace tallisk
