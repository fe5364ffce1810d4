/*
 * Checks tool classification, shell command categories, label wording and tool-name verbs with
 * GoogleTest. The first two tests run tables through a loop of non-fatal expectations that print
 * their input, so one run reports every mismatch. The memory flag reader is process-wide state, so
 * the test that installs one also removes it.
 */
#include "services/dodedov_chat/tool_category.h"

#include "services/dodedov_chat/bash_command_category.h"
#include "tools/tool_names.h"

#include <gtest/gtest.h>

namespace tallisk {
namespace {

TEST(ToolCategories, CallsFallIntoTheirCategories)
{
    using C = ToolCategory;
    // The memory rows need the flag to read as off, so this table runs before a reader is
    // installed. Near pairs mark the borders: memory/prefs.md is a memory write, while
    // memory/MEMORY.md is a plain one.
    const struct {
        const char* tool;
        Json args;
        C category;
    } cases[] = {
        {"browser_click", Json::object(), C::browser},
        {"Write", {{"file_path", "memory/prefs.md"}}, C::memoryWrite},
        {"Edit", {{"path", "C:\\qv_files\\user_1\\projects\\p\\memory\\x.md"}}, C::memoryWrite},
        {"Write", {{"file_path", "memory/MEMORY.md"}}, C::write},
        {"Write", {{"file_path", "/work/notes.md"}}, C::write},
        {"Read", {{"file_path", "agents/agent-memory/coder/notes.txt"}}, C::memoryRead},
        {"Grep", {{"path", "projects/p/memory"}}, C::memorySearch},
        {"Glob", {{"path", "src"}}, C::search},
        {"Delete", {{"file_path", "memory/a.md"}}, C::memoryDelete},
        {"Delete", {{"path", "memory/a.md"}}, C::write}, // a delete names its file as file_path only
        {"Bash", {{"command", "grep -rn foo src | head -5"}}, C::search},
        {"Bash", {{"command", "cat README.md"}}, C::read},
        {"Bash", {{"command", "ls -la"}}, C::list},
        {"Bash", {{"command", "npm test"}}, C::bash},
        {"Bash", Json::object(), C::bash},
        {"WebFetch", Json::object(), C::search},
        {"LSP", Json::object(), C::lsp},
        {"TaskOutput", Json::object(), C::read},
        {"g_schedule_list", Json::object(), C::list},
        {"Skill", Json::object(), C::meta},
        {"snip_tool", Json::object(), C::meta},
        {"mcp__files__write_file", Json::object(), C::write},
    };
    for (const auto& c : cases)
        EXPECT_EQ(toolCategory(c.tool, c.args), c.category) << c.tool << " " << c.args.dump();

    // With the detail view on, memory calls show as the tools they are.
    setMemoryDetailUiFlagReader([] { return true; });
    // A plain EXPECT lets the test go on after a mismatch, so the reset below is still reached.
    EXPECT_EQ(toolCategory("Write", {{"file_path", "memory/prefs.md"}}), C::write);
    EXPECT_EQ(toolCategory("Read", {{"file_path", "memory/prefs.md"}}), C::read);
    // The empty braces make an empty function, so the flag reads as off again. Without this, later
    // memory checks in the same process would see it on.
    setMemoryDetailUiFlagReader({});
}

TEST(ToolCategories, ShellCommandsByTheirHeads)
{
    // The expected flags stand in the order search, read, list, and empty braces mean none. One
    // unrecognised head clears the whole result, as in "ls && rm -rf build", while echo beside
    // grep does not.
    const struct {
        const char* command;
        BashCommandCategory expected;
    } cases[] = {
        {"find . -name '*.h' | xargs wc -l", {}}, // xargs is not a known head
        {"FOO=1 command grep x a.txt && echo done", {true, false, false}},
        {"\\cat a; tail -n 3 b 2>/dev/null", {false, true, false}},
        {"tree src > out.txt", {false, false, true}},
        {"git log --oneline | sort | uniq", {false, true, false}},
        {"echo 'grep | cat'", {}},
        {"gh pr view 12", {false, true, false}},
        {"gh pr merge 12", {}},
        {"   ", {}},
        {"ls && rm -rf build", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(categorizeBashCommand(QString::fromUtf8(c.command)), c.expected) << c.command;
}

// Covers the irregular labels too: a running browser action in the past tense, a write without a
// verb, and empty text for zero and for meta.
TEST(ToolCategories, LabelsByCountAndState)
{
    EXPECT_EQ(categoryToolLabel(3, ToolCategory::read, false), "read 3 files");
    EXPECT_EQ(categoryToolLabel(1, ToolCategory::browser, true), "performed 1 browser action");
    EXPECT_EQ(categoryToolLabel(2, ToolCategory::list, true), "Listing 2 directories");
    EXPECT_EQ(categoryToolLabel(1, ToolCategory::memoryDelete, false), "forgot 1 memory");
    EXPECT_EQ(categoryToolLabel(4, ToolCategory::write, true), "4 writes");
    EXPECT_EQ(categoryToolLabel(1, ToolCategory::bash, true), "Running 1 bash command");
    EXPECT_EQ(categoryToolLabel(0, ToolCategory::read, false), "");
    EXPECT_EQ(categoryToolLabel(5, ToolCategory::meta, false), "");
}

TEST(ToolCategories, VerbsForToolsTheRegistryDoesNotKnow)
{
    EXPECT_EQ(ToolNames::userFacingToolName("Grep"), "searched");
    EXPECT_EQ(ToolNames::userFacingToolName("read_mcp_resource"), "read MCP");
    EXPECT_EQ(ToolNames::userFacingToolName("CronDelete"), "deleted");
    // A name without a verb of its own comes back unchanged.
    EXPECT_EQ(ToolNames::userFacingToolName("mcp__github__create_issue"), "mcp__github__create_issue");
    // The exact count fails whenever a browser tool is added or removed, so it has to change
    // together with the list.
    EXPECT_EQ(ToolNames::browserToolNames().size(), 19);
    EXPECT_TRUE(ToolNames::isBrowserToolName("browser_clipboard"));
    EXPECT_FALSE(ToolNames::isBrowserToolName("browser"));
}

} // namespace
} // namespace tallisk
