#include "services/crash_recovery.h"

#include "platform/app_preferences.h"
#include "platform/preference_store.h"

namespace tallisk {

namespace {
const QString kCleanExit = QStringLiteral("cr_last_clean_exit");
const QString kSessionId = QStringLiteral("cr_last_session_id");
const QString kUserId = QStringLiteral("cr_last_user_id");

PreferenceStore* g_store = nullptr;
bool g_checked = false;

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
    prefs().setBool(kCleanExit, false);
    prefs().setString(kSessionId, sessionId);
    if (userId)
        prefs().setString(kUserId, *userId);
    co_return;
}

Task<void> CrashRecovery::markCleanExit()
{
    if (prefs().contains(kCleanExit))
        prefs().setBool(kCleanExit, true);
    co_return;
}

Task<std::optional<QString>> CrashRecovery::detectCrash()
{
    if (!prefs().contains(kCleanExit))
        co_return std::nullopt;
    if (prefs().getBool(kCleanExit) == std::optional<bool>(true))
        co_return std::nullopt;
    co_return prefs().getString(kSessionId);
}

Task<std::optional<QString>> CrashRecovery::getLastSessionId()
{
    co_return prefs().getString(kSessionId);
}

Task<std::optional<QString>> CrashRecovery::getLastUserId()
{
    co_return prefs().getString(kUserId);
}

Task<std::optional<QString>> CrashRecovery::takePreviousCrash()
{
    if (g_checked)
        co_return std::nullopt;
    g_checked = true;
    co_return co_await detectCrash();
}

void CrashRecovery::resetForTests()
{
    g_store = nullptr;
    g_checked = false;
}

} // namespace tallisk
