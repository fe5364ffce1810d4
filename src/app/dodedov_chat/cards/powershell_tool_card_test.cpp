/*
 * Runs the builder over a table of results and compares summary, body and error flag, then checks
 * the one result that yields no card.
 */
#include "app/dodedov_chat/cards/powershell_tool_card.h"

#include <gtest/gtest.h>

using namespace tallisk;

TEST(PowerShellToolCard, SummaryBodyAndErrorFlag)
{
    const PowerShellToolCard builder;
    // The third row has exit code 1 but "_is_error" false, so the flag must win; the fifth has
    // only exit code 2, which alone makes it an error. The fourth shows that an interpretation is
    // dropped once something was printed, and that "a\n\n" and "warn \n" join as "a\nwarn".
    const struct {
        Json result;
        std::optional<QString> summary;
        std::optional<QString> body;
        bool isError;
    } cases[] = {
        {{{"stdout", ""}, {"stderr", ""}, {"no_output_expected", true}, {"exit_code", 0}, {"_is_error", false}}, QStringLiteral("Done"),
         std::nullopt, false},
        {{{"stdout", ""}, {"stderr", ""}, {"no_output_expected", false}}, QStringLiteral("(No output)"), std::nullopt, false},
        {{{"stdout", ""}, {"return_code_interpretation", "No matches found"}, {"exit_code", 1}, {"_is_error", false}},
         QStringLiteral("No matches found"), std::nullopt, false},
        {{{"stdout", "a\n\n"}, {"stderr", "warn \n"}, {"return_code_interpretation", "ignored"}}, std::nullopt, QStringLiteral("a\nwarn"),
         false},
        {{{"stdout", ""}, {"stderr", "\u00fcbel\n"}, {"exit_code", 2}}, std::nullopt, QStringLiteral("\u00fcbel"), true},
        {{{"stdout", "x"}, {"exit_code", 0}}, std::nullopt, QStringLiteral("x"), false},
    };
    for (const auto& c : cases) {
        const std::optional<ToolCardResult> card = builder.buildToolResultCard(c.result, false);
        // Stops before the optional is read; the dumped input tells which row failed.
        ASSERT_TRUE(card) << c.result.dump();
        EXPECT_EQ(card->summary, c.summary) << c.result.dump();
        EXPECT_EQ(card->detail, c.body) << c.result.dump();
        EXPECT_EQ(card->isError, c.isError) << c.result.dump();
        EXPECT_EQ(card->maxBodyHeight, 800);
    }
    // Output of blanks only: nothing to show.
    EXPECT_FALSE(builder.buildToolResultCard({{"stdout", "  \n"}, {"stderr", ""}}, false));
}
