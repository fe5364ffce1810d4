/*
 * Runs the macro for real inside needs() while a fake reporter catches the skip or failure it
 * raises, then checks the kind and text of that result for several values of CI. The tests expect
 * node, sh and the npm package ignore to be present.
 */
#include "tests/support/required_peer.h"

#include <gtest/gtest-spi.h>

using namespace tallisk::test;
using ::testing::TestPartResult;

namespace {

bool bodyRan = false;

// The macro returns from the function it stands in, so it gets one of its own: a skip or failure
// leaves needs() with bodyRan still false, and the test goes on.
void needs(const QString& missing)
{
    bodyRan = false;
    TALLISK_REQUIRE_PEERS(missing);
    bodyRan = true;
}

// Keeps had beside the value because qgetenv gives an empty array both for an unset and for an
// empty variable.
struct CiVariable {
    CiVariable() : had(qEnvironmentVariableIsSet("CI")), saved(qgetenv("CI")) {}
    ~CiVariable()
    {
        if (had)
            qputenv("CI", saved);
        else
            qunsetenv("CI");
    }
    bool had;
    QByteArray saved;
};

} // namespace

TEST(RequiredPeer, AMissingPeerSkipsOutsideCiAndFailsUnderIt)
{
    CiVariable restore;
    const struct {
        const char* ci; // null: unset
        TestPartResult::Type expected;
    } cases[] = {{nullptr, TestPartResult::kSkip}, {"", TestPartResult::kSkip}, {"false", TestPartResult::kSkip},
                 {"true", TestPartResult::kFatalFailure}, {"TRUE", TestPartResult::kFatalFailure}, {"1", TestPartResult::kFatalFailure}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ci ? c.ci : "(unset)");
        if (c.ci)
            qputenv("CI", c.ci);
        else
            qunsetenv("CI");
        ::testing::TestPartResultArray results;
        {
            ::testing::ScopedFakeTestPartResultReporter reporter(::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
            needs(missingNpmPeers({QStringLiteral("no-such-package-here")}));
        }
        // The fake reporter is gone by now, so these checks report to the test itself.
        EXPECT_FALSE(bodyRan);
        ASSERT_EQ(results.size(), 1);
        EXPECT_EQ(results.GetTestPartResult(0).type(), c.expected);
        const std::string message = results.GetTestPartResult(0).message();
        EXPECT_NE(message.find("no-such-package-here"), std::string::npos) << message;
        EXPECT_NE(message.find("scripts/setup"), std::string::npos) << message;
    }

    qputenv("CI", "true");
    ::testing::TestPartResultArray results;
    {
        ::testing::ScopedFakeTestPartResultReporter reporter(::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
        // Each call gives an empty text when its peers are present, so the joined text is empty
        // too.
        needs(missingNpmPeers({QStringLiteral("ignore")}) + missingPrograms({QStringLiteral("sh")}));
    }
    EXPECT_TRUE(bodyRan) << "present peers let the test run";
    EXPECT_EQ(results.size(), 0);
}

TEST(RequiredPeer, NamesWhatIsMissing)
{
    EXPECT_EQ(missingPrograms({QStringLiteral("sh"), QStringLiteral("no-such-program-here")}), QStringLiteral("no-such-program-here"));
    EXPECT_EQ(missingNpmPeers({QStringLiteral("ignore"), QStringLiteral("no-such-a"), QStringLiteral("no-such-b")}),
              QStringLiteral("the npm packages no-such-a, no-such-b (tools/npm/node_modules)"));
}
