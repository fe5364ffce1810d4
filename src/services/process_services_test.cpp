/*
 * Exercises three process-wide services: crash markers kept in a preference store, a keyed cleanup
 * registry, and the logging of errors from detached tasks. The crash tests work on static state in
 * CrashRecovery, so they reset it, point it at a local in-memory store, and reset it again before
 * that store goes out of scope. The shutdown test has no return value to look at, so it reads Qt's
 * log, which a message handler copies into a list.
 */
#include "services/cleanup_registry.h"
#include "services/crash_recovery.h"
#include "services/graceful_shutdown.h"

#include "platform/account_stores.h"
#include "platform/preference_store.h"
#include "tests/support/async_test.h"

#include <QtCore/QStringList>

#include <gtest/gtest.h>

namespace tallisk {
namespace {

// Qt takes a plain function pointer as message handler, which cannot capture a local list, so
// capture finds its target here. While this is null, messages are dropped.
QStringList* g_log = nullptr;
void capture(QtMsgType, const QMessageLogContext&, const QString& text)
{
    if (g_log)
        *g_log << text;
}

TEST(CrashMarkersTest, EachAccountFindsOnlyItsOwnCrash)
{
    InMemoryPreferenceStore prefs;
    CrashRecovery::resetForTests();
    CrashRecovery::setPreferences(&prefs);
    const QString a = QStringLiteral("u1");
    const QString b = QStringLiteral("u2");
    EXPECT_EQ(test::runTask(CrashRecovery::detectCrash(a)), std::nullopt);
    test::runTask(CrashRecovery::markCleanExit()); // nothing marked yet: stays a fresh install
    // Tests for absence, not for a false value: a clean exit before any session start must write
    // nothing.
    EXPECT_FALSE(prefs.contains(accountStoreKey(a, QStringLiteral("cr_last_clean_exit"))));
    test::runTask(CrashRecovery::markSessionStart(QStringLiteral("s1"), a));
    // Session s2 has no account. The checks below show that it leaves no crash to find, does not
    // hide the one of u1, and does not replace the last user and session ids.
    test::runTask(CrashRecovery::markSessionStart(QStringLiteral("s2"), std::nullopt));
    EXPECT_EQ(test::runTask(CrashRecovery::detectCrash(a)), QStringLiteral("s1"));
    EXPECT_EQ(test::runTask(CrashRecovery::detectCrash(b)), std::nullopt);
    EXPECT_EQ(test::runTask(CrashRecovery::detectCrash(std::nullopt)), std::nullopt);
    EXPECT_EQ(test::runTask(CrashRecovery::getLastUserId()), a);
    EXPECT_EQ(test::runTask(CrashRecovery::getLastSessionId()), QStringLiteral("s1"));
    // detectCrash has already returned s1 and left it in place. Taking hands it out once, so the
    // second call finds nothing.
    EXPECT_EQ(test::runTask(CrashRecovery::takePreviousCrash(a)), QStringLiteral("s1"));
    EXPECT_EQ(test::runTask(CrashRecovery::takePreviousCrash(a)), std::nullopt);
    // B signs in on the same process and quits: both accounts ended cleanly.
    test::runTask(CrashRecovery::markSessionStart(QStringLiteral("s3"), b));
    test::runTask(CrashRecovery::markCleanExit());
    EXPECT_EQ(test::runTask(CrashRecovery::detectCrash(a)), std::nullopt);
    EXPECT_EQ(test::runTask(CrashRecovery::detectCrash(b)), std::nullopt);
    CrashRecovery::resetForTests();
}

TEST(CrashMarkersTest, MarkersOfEarlierVersionsGoToTheAccountThatLeftThemEvenWhenAnotherSignsInFirst)
{
    InMemoryPreferenceStore prefs;
    // These keys carry no account in their names; only cr_last_user_id ties the unfinished session
    // s0 to u1.
    prefs.setString(QStringLiteral("cr_last_session_id"), QStringLiteral("s0"));
    prefs.setBool(QStringLiteral("cr_last_clean_exit"), false);
    prefs.setString(QStringLiteral("cr_last_user_id"), QStringLiteral("u1"));
    CrashRecovery::resetForTests();
    CrashRecovery::setPreferences(&prefs);
    EXPECT_EQ(test::runTask(CrashRecovery::takePreviousCrash(QStringLiteral("u2"))), std::nullopt);
    test::runTask(CrashRecovery::markSessionStart(QStringLiteral("s1"), QStringLiteral("u2")));
    // The session start of u2 must not overwrite s0. The old keys are gone afterwards, yet s0 is
    // still found under u1, so it was moved and not dropped.
    EXPECT_EQ(test::runTask(CrashRecovery::detectCrash(QStringLiteral("u1"))), QStringLiteral("s0"));
    EXPECT_FALSE(prefs.contains(QStringLiteral("cr_last_session_id")));
    EXPECT_FALSE(prefs.contains(QStringLiteral("cr_last_clean_exit")));
    CrashRecovery::resetForTests();
}

TEST(CleanupRegistryTest, OnePerKeyAndWithdrawn)
{
    auto fn = []() -> Task<void> { co_return; };
    auto withdraw = registerCleanup(QStringLiteral("lsp"), fn);
    // The second registration replaces or joins the first without adding an entry, and the
    // callback from the first still removes the key. Calling that callback twice is allowed.
    registerCleanup(QStringLiteral("lsp"), fn);
    EXPECT_EQ(registeredCleanupKeys().count(QStringLiteral("lsp")), 1);
    withdraw();
    withdraw();
    EXPECT_FALSE(registeredCleanupKeys().contains(QStringLiteral("lsp")));
}

TEST(GracefulShutdownTest, UnawaitedErrorsAreLoggedOnceAndTheProcessGoesOn)
{
    QStringList log;
    g_log = &log;
    const QtMessageHandler previous = qInstallMessageHandler(&capture);
    setupGracefulShutdown();
    setupGracefulShutdown();
    EXPECT_EQ(log.count(QStringLiteral("[shutdown] registered")), 1);
    // The co_return is not reached, but it makes the lambda a coroutine, so the exception goes to
    // the task's promise.
    auto failing = []() -> Task<void> { throw std::runtime_error("boom"); co_return; };
    spawnDetached(failing(), "test");
    // No event loop runs in between, so the line must be logged by the time spawnDetached returns.
    const auto lines = log.filter(QStringLiteral("[shutdown] unhandled platform error: "));
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].endsWith(QStringLiteral("std::runtime_error — boom")));
    qInstallMessageHandler(previous);
    g_log = nullptr;
}

} // namespace
} // namespace tallisk
