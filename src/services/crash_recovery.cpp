/*
 * Records in preferences whether an account's last session ended cleanly, so that the next process
 * can tell a crash. Starting a session stores a false flag and the session id in the account's
 * store, and the user id in the process-wide one. A clean exit turns the flag true for the
 * accounts marked by this process. The one-time check must run before the first session is marked,
 * since that mark looks just like a crash.
 */
#include "services/crash_recovery.h"

#include "platform/account_stores.h"
#include "platform/app_data_layout.h"
#include "platform/app_preferences.h"
#include "platform/preference_store.h"

#include <QtCore/QStringList>

namespace tallisk {

namespace {
// This flag and the session id live in the account's store, the user id in the shared one.
const QString kCleanExit = QStringLiteral("cr_last_clean_exit");
const QString kSessionId = QStringLiteral("cr_last_session_id");
const QString kUserId = QStringLiteral("cr_last_user_id");

// Not owned; null selects the process preferences.
PreferenceStore* g_store = nullptr;
bool g_checked = false;
// The accounts whose sessions this process started.
QStringList g_marked;

PreferenceStore& prefs()
{
    return g_store ? *g_store : appPreferences();
}
} // namespace

void CrashRecovery::setPreferences(PreferenceStore* store)
{
    g_store = store;
}

Task<void> CrashRecovery::markSessionStart(QString sessionId, std::optional<QString> userId)
{
    // Settled before this start names its account as the last one.
    legacyStoreOwner(prefs());
    if (!userId || !AppDataLayout::isValidUserId(*userId))
        co_return;
    migrateLegacyPreferences(prefs(), *userId);
    std::unique_ptr<PreferenceStore> own = accountPreferenceStore(prefs(), *userId);
    // From here until a clean exit the stored state reads as a crash.
    own->setBool(kCleanExit, false);
    own->setString(kSessionId, sessionId);
    prefs().setString(kUserId, *userId);
    // Keeps an account with several sessions in the list once.
    if (!g_marked.contains(*userId))
        g_marked.push_back(*userId);
}

Task<void> CrashRecovery::markCleanExit()
{
    // Every account this process started a session for ended with it.
    for (const QString& user : std::as_const(g_marked)) {
        std::unique_ptr<PreferenceStore> own = accountPreferenceStore(prefs(), user);
        // An account whose flag has vanished since its start does not get a new one.
        if (own->contains(kCleanExit))
            own->setBool(kCleanExit, true);
    }
    co_return;
}

// The flag has three states: absent means no marked start, true a clean end, and false a session
// whose end was not recorded.
Task<std::optional<QString>> CrashRecovery::detectCrash(std::optional<QString> userId)
{
    if (!userId || !AppDataLayout::isValidUserId(*userId))
        co_return std::nullopt;
    migrateLegacyPreferences(prefs(), *userId);
    std::unique_ptr<PreferenceStore> own = accountPreferenceStore(prefs(), *userId);
    if (!own->contains(kCleanExit))
        co_return std::nullopt;
    // Anything but a stored true falls through to the session id.
    if (own->getBool(kCleanExit) == std::optional<bool>(true))
        co_return std::nullopt;
    co_return own->getString(kSessionId);
}

Task<std::optional<QString>> CrashRecovery::getLastSessionId()
{
    const std::optional<QString> user = prefs().getString(kUserId);
    if (!user || !AppDataLayout::isValidUserId(*user))
        co_return std::nullopt;
    co_return accountPreferenceStore(prefs(), *user)->getString(kSessionId);
}

Task<std::optional<QString>> CrashRecovery::getLastUserId()
{
    co_return prefs().getString(kUserId);
}

Task<std::optional<QString>> CrashRecovery::takePreviousCrash(std::optional<QString> userId)
{
    if (g_checked)
        co_return std::nullopt;
    // Set before the await, so a second call gets nothing even while the first is pending, and a
    // failed check is not repeated.
    g_checked = true;
    co_return co_await detectCrash(std::move(userId));
}

void CrashRecovery::resetForTests()
{
    g_store = nullptr;
    g_checked = false;
    g_marked.clear();
}

} // namespace tallisk
