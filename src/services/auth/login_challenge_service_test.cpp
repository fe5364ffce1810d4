/*
 * Plays the QR-code sign-in with several clients against one local test backend, each client
 * standing for a device with its own session. The first test goes from creating the code to the
 * exchange and then tries used and unknown codes; the second uses a backend whose challenges are
 * expired at once. Tasks run to completion one after another, so each step sees the server state
 * left by the one before.
 */
#include "services/auth/login_challenge_service.h"

#include "localbackend/test_backend_fixture.h"
#include "platform/backend/backend_auth.h"
#include "platform/backend/backend_client.h"
#include "services/auth/last_login_account_store.h"
#include "platform/preference_store.h"
#include "tests/support/async_test.h"

#include <gtest/gtest.h>

using namespace tallisk;
using tallisk::test::runTask;

namespace {

// Runs the task and turns its exception into text, so a test can compare the exact message; "no
// failure" stands for a task that finished.
template <typename T>
QString failureText(Task<T> t)
{
    try {
        runTask(std::move(t));
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    }
    return QStringLiteral("no failure");
}

TEST(LoginChallengeService, ScanConfirmAndExchangeSignsTheDesktopIn)
{
    localbackend::TestBackend server;
    const BackendConfig config{server.backend->url(), server.backend->anonKey()};
    BackendClient desktop(config);
    BackendClient phone(config);
    // The exchange writes the account here without the test opening the store first, and the later
    // read has to find it.
    LastLoginAccountStore lastLogin([] { return std::make_unique<InMemoryPreferenceStore>(); });
    LoginChallengeService desk(&desktop, &lastLogin);
    LoginChallengeService scan(&phone);

    const QString id = runTask(desk.createChallenge(QStringLiteral("Office PC")));
    LoginChallenge pending = runTask(desk.getChallenge(id));
    EXPECT_TRUE(pending.isPending());
    EXPECT_EQ(pending.deviceName, QStringLiteral("Office PC"));
    EXPECT_FALSE(pending.hashedToken);

    // The phone needs an account of its own, since the session the desktop gets in the end belongs
    // to the user who confirmed.
    runTask(phone.auth().signUp(QStringLiteral("phone@example.test"), QStringLiteral("password-1")));
    runTask(scan.confirmChallenge(id));
    // Whoever else saw the code (the confirming phone, a camera over the shoulder) reads the
    // status but never the token that would sign them in.
    BackendClient onlooker(config);
    LoginChallengeService peek(&onlooker);
    const LoginChallenge seen = runTask(peek.getChallenge(id));
    EXPECT_TRUE(seen.isConfirmed());
    EXPECT_FALSE(seen.hashedToken);
    // The confirming phone has only the id; the secret stayed in desk's secrets_, so even it gets
    // no token.
    EXPECT_FALSE(runTask(scan.getChallenge(id)).hashedToken);
    LoginChallenge confirmed = runTask(desk.getChallenge(id));
    // A fatal assertion, because the next step dereferences the token.
    ASSERT_TRUE(confirmed.isConfirmed() && confirmed.hashedToken);
    runTask(desk.exchangeSession(*confirmed.hashedToken));
    ASSERT_TRUE(desktop.auth().session());
    EXPECT_EQ(desktop.auth().session()->email(), QStringLiteral("phone@example.test"));
    EXPECT_EQ(lastLogin.read(), QStringLiteral("phone@example.test"));

    // A used or unknown challenge is refused with the texts the pages show.
    EXPECT_EQ(failureText(scan.confirmChallenge(id)), QStringLiteral("The QR code is no longer valid. Refresh it on the computer."));
    EXPECT_EQ(failureText(scan.confirmChallenge(QStringLiteral("nope"))), QStringLiteral("The QR code is no longer valid. Refresh it on the computer."));
    EXPECT_EQ(failureText(desk.getChallenge(QStringLiteral("nope"))), QStringLiteral("Could not check the sign-in status"));
    // The token has been used once above, so a second exchange must fail; the wording is left
    // open.
    EXPECT_NE(failureText(desk.exchangeSession(*confirmed.hashedToken)), QStringLiteral("no failure"));
}

TEST(LoginChallengeService, ExpiredChallenge)
{
    // With this argument a new challenge already reads as expired, so the test needs no waiting.
    localbackend::TestBackend server(0);
    const BackendConfig config{server.backend->url(), server.backend->anonKey()};
    BackendClient desktop(config);
    BackendClient phone(config);
    LoginChallengeService desk(&desktop);
    LoginChallengeService scan(&phone);
    runTask(phone.auth().signUp(QStringLiteral("p2@example.test"), QStringLiteral("password-1")));
    const QString id = runTask(desk.createChallenge(QStringLiteral("PC")));
    // Reading an expired challenge is an ordinary answer with a status; only confirming it throws.
    EXPECT_TRUE(runTask(desk.getChallenge(id)).isExpired());
    EXPECT_EQ(failureText(scan.confirmChallenge(id)), QStringLiteral("The QR code has expired. Refresh it on the computer."));
}

} // namespace
