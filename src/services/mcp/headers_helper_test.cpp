/*
 * Feeds real shell command lines to HeadersHelper and checks the headers it returns and how its
 * error text begins. Commands that finish sit in one table, and a command that hangs has a test of
 * its own.
 */
#include "services/mcp/headers_helper.h"

#include "tests/support/async_test.h"

#include <QtCore/QElapsedTimer>

#include <gtest/gtest.h>

namespace tallisk {
namespace {

using test::runTask;

TEST(HeadersHelperTest, OutputsAndFailures)
{
    struct Case {
        QString command;
        McpHeaders headers;
        QString error; // empty: none; otherwise the error's beginning
    };
    // Non-string values are dropped without an error: of X-Token, N, B and Z in the first case
    // only X-Token and Z come back. The last case prints the variables the helper gets, so name
    // and URL must arrive under both prefixes.
    const QList<Case> cases = {
        {R"(printf '{"X-Token":"t1","N":2,"B":true,"Z":"last"}')", {{"X-Token", "t1"}, {"Z", "last"}}, {}},
        {R"(printf '  {"A":"x"}\n   \n')", {{"A", "x"}}, {}},
        {"true", {}, "empty stdout"},
        {"echo oops >&2; exit 2", {}, "helper exit 2: oops\n"},
        {"echo '[1]'", {}, "helper stdout is not a JSON object"},
        {"echo 'not json'", {}, "FormatException: "},
        {R"(printf '{"n":"%s","u":"%s","tn":"%s","tu":"%s"}' "$QV_MCP_SERVER_NAME" "$QV_MCP_SERVER_URL" "$TALLISK_MCP_SERVER_NAME" "$TALLISK_MCP_SERVER_URL")",
         {{"n", "my server"}, {"u", "https://h/mcp"}, {"tn", "my server"}, {"tu", "https://h/mcp"}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command.toStdString());
        const HeadersHelperResult r = runTask(HeadersHelper::run(c.command, QStringLiteral("my server"), QStringLiteral("https://h/mcp")));
        EXPECT_EQ(r.headers, c.headers);
        if (c.error.isEmpty())
            EXPECT_FALSE(r.error);
        else
            EXPECT_TRUE(r.error && r.error->startsWith(c.error)) << r.error.value_or("none").toStdString();
    }
}

TEST(HeadersHelperTest, HelperThatHangsGivesUpInTime)
{
    QElapsedTimer clock;
    clock.start();
    // The background sleep inherits the shell's output, so it can hold that open after the shell
    // is gone. The run must still end near its 300 ms limit.
    const HeadersHelperResult r = runTask(HeadersHelper::run(QStringLiteral("sleep 20 & sleep 20"), "s", "u", 300));
    EXPECT_LT(clock.elapsed(), 3000);
    EXPECT_TRUE(r.headers.isEmpty());
    EXPECT_TRUE(r.error && r.error->startsWith(QStringLiteral("TimeoutException: "))) << r.error.value_or("none").toStdString();
}

} // namespace
} // namespace tallisk
