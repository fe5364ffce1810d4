/*
 * Runs both overloads of filterToolNamesForSubagent against one parent list that mixes ordinary
 * tools, two MCP names and names a subagent does not receive. The table hands the lists over
 * directly, while the second test takes them from a SubagentDefinition. Whole lists are compared,
 * so a result in another order than the parent's fails as well.
 */
#include "agents/subagent_tool_filter.h"

#include "agents/subagent_definition.h"

#include <gtest/gtest.h>

using namespace tallisk;

namespace {
// The expected lists follow this order. Agent, TaskOutput and AskUserQuestion are in none of them,
// and orchard_summarize has no mcp__ prefix, so an allowed list that does not name it drops it.
const QStringList kParent{"Agent", "Read", "Bash", "PowerShell", "LSP", "CronCreate", "TaskCreate", "TaskOutput",
                          "AskUserQuestion", "mcp__files__list", "orchard_summarize", "mcp__git__log", "Skill"};
}

TEST(SubagentToolFilter, Table)
{
    struct Case {
        const char* name;
        QStringList disallowed;
        std::optional<QStringList> allowed;
        bool isAsync;
        bool isBuiltIn;
        QStringList expected;
    };
    const Case cases[] = {
        {"all for a forked skill with *", {}, QStringList{"*"}, false, false,
         {"Read", "Bash", "PowerShell", "LSP", "CronCreate", "TaskCreate", "mcp__files__list", "orchard_summarize", "mcp__git__log", "Skill"}},
        {"only Read still gets MCP tools", {}, QStringList{"Read"}, false, true, {"Read", "mcp__files__list", "mcp__git__log"}},
        {"background drops what is not on its list", {}, std::nullopt, true, true,
         {"Read", "Bash", "mcp__files__list", "orchard_summarize", "mcp__git__log", "Skill"}},
        {"background even when the definition names them", {}, QStringList{"PowerShell", "LSP", "CronCreate", "TaskCreate", "Read"},
         true, false, {"Read", "mcp__files__list", "mcp__git__log"}},
        {"disallowed removes MCP tools too", {"mcp__git__log", "Bash"}, std::nullopt, false, true,
         {"Read", "PowerShell", "LSP", "CronCreate", "TaskCreate", "mcp__files__list", "orchard_summarize", "Skill"}},
        {"never-given names stay out even when allowed", {}, QStringList{"Agent", "AskUserQuestion", "Read"}, false, false,
         {"Read", "mcp__files__list", "mcp__git__log"}},
        {"* among other names is a plain name", {}, QStringList{"*", "Read"}, false, true, {"Read", "mcp__files__list", "mcp__git__log"}},
        {"a disallowed * takes everything", {"*"}, std::nullopt, false, false, {}},
    };
    // EXPECT_EQ lets the remaining rows run after a failure, and the name tells which row it was.
    for (const Case& c : cases)
        EXPECT_EQ(filterToolNamesForSubagent(c.disallowed, c.allowed, kParent, c.isAsync, c.isBuiltIn), c.expected) << c.name;
}

TEST(SubagentToolFilter, FromDefinition)
{
    SubagentDefinition d;
    d.agentType = QStringLiteral("reviewer");
    d.source = SubagentSource::user;
    d.tools = QStringList{"Read", "mcp__git__log"};
    d.disallowedTools = {"mcp__files__list"};
    // mcp__git__log would pass without being named; the row shows that disallowedTools reaches the
    // filter, as mcp__files__list is gone.
    EXPECT_EQ(filterToolNamesForSubagent(d, kParent, false), QStringList({"Read", "mcp__git__log"}));
}
