/*
 * Answers questions about tool names from fixed tables: alias to canonical name, name to chat
 * verb, and membership of the browser tools. Each table is a function-local static, built on the
 * first call and only read afterwards. The list lookup goes through the single alias lookup, and
 * the browser set is built from the browser list, so each name table is kept in one place. Only
 * the alias lookup ignores case; the verb and browser lookups need the exact spelling.
 */
#include "tools/tool_names.h"

#include <QtCore/QHash>
#include <QtCore/QSet>

namespace tallisk {

std::optional<QString> ToolNames::ccToolNameToQv(const QString& name)
{
    // The language runs this initialiser once even when several threads make the first call
    // together.
    static const QHash<QString, QString> kAliases = [] {
        static const char* const canonical[] = {
            "Bash",       "PowerShell", "Read",         "Edit",         "Write",           "Delete",
            "Glob",       "Grep",       "Agent",        "TaskCreate",   "TaskGet",         "TaskList",
            "TaskUpdate", "TaskOutput", "TaskStop",     "SendMessage",  "SendUserFile",    "AskUserQuestion",
            "EnterPlanMode", "ExitPlanMode", "WebFetch", "LSP",         "ToolSearch",      "Skill",
            "CronCreate", "CronDelete", "CronList",
        };
        QHash<QString, QString> map;
        // The key is derived from the canonical spelling, so a new tool needs one entry only:
        // "WebFetch" is stored under "webfetch", and "WEBFETCH" finds it too.
        for (const char* c : canonical)
            map.insert(QString::fromLatin1(c).toLower(), QString::fromLatin1(c));
        return map;
    }();
    // Lower-cased whole, not trimmed: " read" and "web_fetch" name no built-in tool.
    const auto it = kAliases.constFind(name.toLower());
    if (it != kAliases.constEnd())
        return *it;
    return std::nullopt;
}

QSet<QString> ToolNames::canonicalToolNames(const QStringList& names)
{
    // A set, so spellings of one tool fall together: "bash", "BASH" and "foo" give just "Bash".
    QSet<QString> out;
    for (const QString& n : names)
        if (const auto c = ccToolNameToQv(n))
            out.insert(*c);
    return out;
}

QString ToolNames::userFacingToolName(const QString& name)
{
    // Written by verb for reading and turned round below into name to verb. A name belongs under
    // one verb only: insert replaces an earlier entry, so the later row would win.
    static const QHash<QString, QString> kVerbs = [] {
        const std::pair<const char*, QStringList> table[] = {
            {"searched", {"Grep", "Glob", "g_inventory_query"}},
            {"read", {"Read"}},
            {"wrote", {"Write"}},
            {"edited", {"Edit"}},
            {"ran", {"Bash"}},
            {"fetched", {"WebFetch"}},
            {"queried", {"orchard_query_trees", "orchard_query_growth_history", "orchard_query_care_logs", "g_episode_query"}},
            {"summarised", {"orchard_summarize"}},
            {"registered", {"orchard_register_tree"}},
            {"updated", {"orchard_update_tree_info", "orchard_bulk_register_trees", "g_inventory_update", "TaskUpdate"}},
            {"deleted", {"orchard_delete_tree", "orchard_delete_all_trees", "g_episode_delete", "g_inventory_delete", "g_photo_delete",
                         "g_photo_delete_all", "CronDelete"}},
            {"logged", {"orchard_log_care", "orchard_log_pest"}},
            {"found", {"cooking_query_recipes", "cooking_get_recipe"}},
            {"added", {"cooking_add_recipe", "g_inventory_add"}},
            {"saved", {"g_episode_save"}},
            {"scheduled", {"g_schedule_create", "CronCreate"}},
            {"checked", {"g_schedule_list", "TaskGet", "TaskOutput", "TaskList", "CronList"}},
            {"completed", {"g_schedule_complete"}},
            {"archived", {"g_schedule_archive"}},
            {"read MCP", {"read_mcp_resource"}},
            {"listed MCP", {"list_mcp_resources"}},
            {"used", {"Skill"}},
            {"created", {"TaskCreate"}},
            {"stopped", {"TaskStop"}},
            {"spawned", {"Agent"}},
            {"messaged", {"SendMessage"}},
            {"switched", {"switch_project_tool"}},
            {"asked", {"AskUserQuestion"}},
            {"snipped", {"snip_tool"}},
        };
        QHash<QString, QString> verbs;
        for (const auto& [verb, names] : table)
            for (const QString& n : names)
                verbs.insert(n, QString::fromLatin1(verb));
        return verbs;
    }();
    // The second argument is the default, so an unlisted name comes back as it is: "Grep" gives
    // "searched", but "grep" stays "grep".
    return kVerbs.value(name, name);
}

const QStringList& ToolNames::browserToolNames()
{
    // Static because a reference to it is handed out, which stays valid after the call.
    static const QStringList kNames = {
        "browser_open_page",   "browser_snapshot",      "browser_take_screenshot", "browser_navigate",
        "browser_click",       "browser_type",          "browser_hover",           "browser_drag",
        "browser_handle_dialog", "browser_evaluate",    "browser_tabs",            "browser_request_takeover",
        "browser_select_option", "browser_press_key",   "browser_wait_for",        "browser_download_resources",
        "browser_navigate_back", "browser_console_messages", "browser_clipboard",
    };
    return kNames;
}

bool ToolNames::isBrowserToolName(const QString& name)
{
    // The two calls must yield iterators of the same list. They do, as the function returns a
    // reference to one static list; if it returned by value, begin and end would belong to two
    // different temporaries.
    static const QSet<QString> kSet(browserToolNames().begin(), browserToolNames().end());
    return kSet.contains(name);
}

} // namespace tallisk
