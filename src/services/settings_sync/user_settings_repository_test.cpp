#include "services/settings_sync/user_settings_repository.h"

#include "tests/support/sync_devices.h"

#include <gtest/gtest.h>

using namespace tallisk;
using tallisk::test::runTask;

namespace {

constexpr int kSettingsWaitMs = 20000;

SettingsChanges change(const char* section, const char* key, const char* value)
{
    return {SettingsKeyChange{{QString::fromLatin1(section), QString::fromLatin1(key)}, std::optional<Json>(std::in_place, value)}};
}

// Two devices (or windows) of one user save different keys of the settings document, the second
// between the first one's read of the row and its write: both keys are kept.
TEST(SupabaseUserSettingsRepositoryTest, ASaveBetweenAnothersReadAndWriteKeepsBothKeys)
{
    test::SyncDevices devices;
    test::SyncDevice& a = devices.device(QStringLiteral("settings@example.test"));
    test::SyncDevice& b = devices.device(QStringLiteral("settings@example.test"));
    const QString user = a.sync->userId();
    SupabaseUserSettingsRepository onA(a.client.get(), user);
    SupabaseUserSettingsRepository onB(b.client.get(), user);
    runTask(onA.saveChanges(change("ui", "theme", "dark")), kSettingsWaitMs);

    // A's next save runs in full just before B's write reaches the backend, for B's first two
    // writes: B's version is stale each time and is read again.
    int raced = 0;
    b.client->http().addInterceptor([&](BackendHttpRequest r, BackendHttp::Send next) -> Task<BackendHttpResponse> {
        if (r.method == "PATCH" && r.url.path().endsWith(QLatin1String("/profiles")) && raced < 2) {
            ++raced;
            co_await onA.saveChanges(change("ui", raced == 1 ? "editor_theme" : "browser_search_engine", raced == 1 ? "light" : "ddg"));
        }
        co_return co_await next(std::move(r));
    });
    const UserSettings saved = runTask(onB.saveChanges(change("ui", "theme", "light")), kSettingsWaitMs);
    EXPECT_EQ(raced, 2);
    for (const UserSettings& s : {saved, runTask(onA.load(), kSettingsWaitMs)}) {
        EXPECT_EQ(s.ui.theme, QStringLiteral("light"));
        EXPECT_EQ(s.ui.editorTheme, QStringLiteral("light"));
        EXPECT_EQ(s.ui.browserSearchEngine, QStringLiteral("ddg"));
    }
}

} // namespace
