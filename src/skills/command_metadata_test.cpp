/*
 * Checks the announcement tags, the refusing shell runner and the text shown after a compaction.
 * The choice of tag form is tested as a table of invocability and origin, compared with the two
 * plain builders.
 */
#include "skills/command_metadata.h"

#include "skills/local_command_result.h"
#include "skills/prompt_command.h"
#include "tests/support/async_test.h"

#include <gtest/gtest.h>

using namespace tallisk;
using namespace tallisk::test;

TEST(CommandMetadata, SlashAndSkillForms)
{
    EXPECT_EQ(slashLoadingMetadata("compact", ""), QStringLiteral("<command-message>compact</command-message>\n<command-name>/compact</command-name>"));
    EXPECT_EQ(slashLoadingMetadata("compact", "focus on tests"),
              QStringLiteral("<command-message>compact</command-message>\n<command-name>/compact</command-name>\n"
                             "<command-args>focus on tests</command-args>"));

    struct Case {
        bool userInvocable;
        std::optional<LoadedFrom> from;
        bool skillForm;
    };
    // The first two rows differ only in userInvocable, which shows that it outweighs the origin.
    // An absent origin gives the slash form.
    const Case cases[] = {
        {false, LoadedFrom::skills, true},   {true, LoadedFrom::skills, false},  {false, LoadedFrom::commandsDeprecated, false},
        {false, LoadedFrom::plugin, true},   {false, LoadedFrom::mcp, true},     {false, LoadedFrom::bundled, true},
        {false, std::nullopt, false},
    };
    for (const Case& c : cases) {
        PromptCommand cmd;
        cmd.name = QStringLiteral("review");
        cmd.userInvocable = c.userInvocable;
        cmd.loadedFrom = c.from;
        // The arguments are passed in each case, so a skill form that repeated them would fail the
        // comparison.
        EXPECT_EQ(commandLoadingMetadata(cmd, "src/a.cpp"),
                  c.skillForm ? skillLoadingMetadata("review") : slashLoadingMetadata("review", "src/a.cpp"))
            << c.userInvocable << (c.from ? loadedFromName(*c.from) : QStringLiteral("none")).toStdString();
    }
    EXPECT_TRUE(skillLoadingMetadata("review").endsWith("<command-name>review</command-name>\n<skill-format>true</skill-format>"));
}

TEST(CommandMetadata, DenyingRunnerRefusesEachInlineCommand)
{
    // Stays empty if nothing is thrown, and the check below then fails.
    QString message;
    try {
        runTask(executeShellCommandsInPrompt(QStringLiteral("Status: !`git status`"), denyPromptShell()));
    } catch (const std::exception& e) {
        message = QString::fromUtf8(e.what());
    }
    EXPECT_TRUE(message.contains("Shell execution is unavailable")) << message.toStdString();
}

TEST(CommandMetadata, CompactCommandAnswer)
{
    CompactionResult r;
    EXPECT_EQ(localCommandCompact(r).displayText, "Compacted");
    // The hook text goes on a line of its own; without it the answer has no trailing newline.
    r.hookDisplayText = QStringLiteral("PreCompact [a] completed successfully");
    EXPECT_EQ(localCommandCompact(r).displayText, "Compacted\nPreCompact [a] completed successfully");
}
