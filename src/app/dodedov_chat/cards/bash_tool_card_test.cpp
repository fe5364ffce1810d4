/*
 * Checks how a Bash result is split into segments and which info line an empty one gets. Both
 * tests go through segmentsOf, which also expects that the card exists and is not an error.
 */
#include "app/dodedov_chat/cards/bash_tool_card.h"

#include <gtest/gtest.h>

namespace tallisk {
namespace {

using Kind = ToolResultSegment::Kind;

QList<ToolResultSegment> segmentsOf(const Json& result)
{
    const auto card = BashToolCard().buildToolResultCard(result, false);
    EXPECT_TRUE(card);
    EXPECT_FALSE(card->isError);
    return card->segments.value_or(QList<ToolResultSegment>());
}

TEST(BashToolCard, SplitsOutputErrorsAndTheCwdNotice)
{
    // Without its sandbox block, stderr has an empty line between "warn: x" and the notice. The
    // notice's match takes one of the two newlines and the final trim the other, which leaves
    // "warn: x".
    const Json result = {{"cwd", "/p"},
                         {"stdout", "built\n\n"},
                         {"stderr", "warn: x\n<sandbox_violations>deny write /etc</sandbox_violations>\nShell cwd was reset to /p"}};
    EXPECT_EQ(segmentsOf(result), (QList<ToolResultSegment>{{Kind::output, QStringLiteral("built")},
                                                            {Kind::errorOutput, QStringLiteral("warn: x")},
                                                            {Kind::warning, QStringLiteral("Shell cwd was reset to /p")}}));
    EXPECT_EQ(BashToolCard().buildToolResultCard(result, false)->cwd, QStringLiteral("/p"));
}

TEST(BashToolCard, AnEmptyResultSaysWhatHappened)
{
    // The null interpretation must count as absent, or the third case would not reach "Done". In
    // the last case stderr is blank, which makes no error segment.
    const std::pair<Json, const char*> cases[] = {
        {{{"status", "async_launched"}, {"taskId", "b1"}}, "Running in the background"},
        {{{"stdout", ""}, {"return_code_interpretation", "No matches found"}}, "No matches found"},
        {{{"stdout", ""}, {"return_code_interpretation", nullptr}, {"no_output_expected", true}}, "Done"},
        {{{"stdout", ""}, {"stderr", "  \n"}}, "(No output)"},
    };
    for (const auto& [result, info] : cases)
        EXPECT_EQ(segmentsOf(result), (QList<ToolResultSegment>{{Kind::info, QString::fromLatin1(info)}})) << result.dump();
}

} // namespace
} // namespace tallisk
