#include "services/settings_sync/user_settings_repository.h"

#include "services/settings_sync/user_settings_controller.h"
#include "tests/support/sync_devices.h"

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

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

// A device's settings as the app holds them: the controller over the backend's row.
std::unique_ptr<UserSettingsController> settingsOn(test::SyncDevice& d, QString pendingPath = {}, std::function<qint64()> now = {},
                                                   std::function<void(QStringList)> onSetAside = {})
{
    UserSettingsController::Options options;
    options.pendingPath = std::move(pendingPath);
    options.nowMs = std::move(now);
    options.onSetAside = std::move(onSetAside);
    auto c = std::make_unique<UserSettingsController>(std::make_shared<SupabaseUserSettingsRepository>(d.client.get(), d.sync->userId()), options);
    EXPECT_TRUE(test::waitUntil([&] { return c->document() != nullptr; }, kSettingsWaitMs));
    return c;
}

Json* listAt(Json& document, const std::vector<const char*>& path)
{
    Json* at = &document;
    for (const char* key : path)
        at = &(*at)[key];
    if (!at->is_array())
        *at = Json::array();
    return at;
}

// One element added to a list of the document, or the one that names the marker removed, as a
// settings page edits it.
UserSettingsController::Change editList(std::vector<const char*> path, Json element, std::string removedMarker = {})
{
    return [path, element, removedMarker](const UserSettings& s) -> std::optional<UserSettings> {
        Json document = s.toJson();
        Json* list = listAt(document, path);
        if (removedMarker.empty()) {
            list->push_back(element);
        } else {
            Json kept = Json::array();
            for (const Json& e : *list)
                if (e.dump().find(removedMarker) == std::string::npos)
                    kept.push_back(e);
            *list = std::move(kept);
        }
        return UserSettings::fromJson(document);
    };
}

bool listHolds(const UserSettings& s, const std::vector<const char*>& path, const std::string& marker)
{
    Json document = s.toJson();
    return listAt(document, path)->dump().find(marker) != std::string::npos;
}

Json hookGroup(const char* command)
{
    return Json{{"matcher", "Bash"}, {"hooks", Json::array({Json{{"type", "command"}, {"command", command}}})}};
}

Json project(const char* id)
{
    return Json{{"id", id}, {"name", std::string("Project ") + id}, {"kind", "user"}};
}

// Two devices edit one list from the same version: one removes an element and adds its own, the
// other adds its own and writes last. Both additions and the removal stay, on the backend and on
// both devices.
TEST(UserSettingsListMerge, TwoDevicesEditingOneListKeepEveryAdditionAndRemoval)
{
    const struct {
        const char* name;
        std::vector<const char*> path;
        Json shared, mine, theirs;
        const char *sharedMarker, *mineMarker, *theirsMarker;
    } cases[] = {
        {"deny rules", {"permissions", "deny"}, "Read(/etc/shadow)", "Bash(rm:*)", "Bash(curl:*)", "shadow", "rm:", "curl:"},
        {"allow rules", {"permissions", "allow"}, "Bash(ls:*)", "Bash(git status)", "Read(/tmp/x)", "ls:", "git status", "/tmp/x"},
        {"ask rules", {"permissions", "ask"}, "WebFetch", "Bash(npm:*)", "Bash(pip:*)", "WebFetch", "npm:", "pip:"},
        {"projects", {"projects"}, project("p-shared"), project("p-mine"), project("p-theirs"), "p-shared", "p-mine", "p-theirs"},
        {"features", {"enabled_feature_ids"}, "feature_shared", "feature_mine", "feature_theirs", "feature_shared", "feature_mine", "feature_theirs"},
        {"hooks", {"hooks", "PreToolUse"}, hookGroup("echo shared"), hookGroup("echo mine"), hookGroup("echo theirs"), "echo shared", "echo mine",
         "echo theirs"},
    };
    test::SyncDevices devices;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString email = QStringLiteral("lists%1@example.test").arg(n++);
        test::SyncDevice& a = devices.device(email);
        test::SyncDevice& b = devices.device(email);
        auto onA = settingsOn(a);
        onA->update(editList(c.path, c.shared));
        runTask(onA->flush(), kSettingsWaitMs);
        auto onB = settingsOn(b);
        ASSERT_TRUE(listHolds(*onB->document(), c.path, c.sharedMarker));

        onA->update(editList(c.path, Json(), c.sharedMarker));
        onA->update(editList(c.path, c.mine));
        onB->update(editList(c.path, c.theirs));
        runTask(onA->flush(), kSettingsWaitMs);
        runTask(onB->flush(), kSettingsWaitMs);
        runTask(onA->loadFromServer(), kSettingsWaitMs);

        const UserSettings stored = runTask(SupabaseUserSettingsRepository(a.client.get(), a.sync->userId()).load(), kSettingsWaitMs);
        for (const UserSettings* s : {&stored, onA->document(), onB->document()}) {
            EXPECT_TRUE(listHolds(*s, c.path, c.mineMarker));
            EXPECT_TRUE(listHolds(*s, c.path, c.theirsMarker));
            EXPECT_FALSE(listHolds(*s, c.path, c.sharedMarker));
        }
    }
}

UserSettingsController::Change setTheme(const char* theme)
{
    return [theme](const UserSettings& s) -> std::optional<UserSettings> {
        UserSettings next = s;
        next.ui.theme = QString::fromLatin1(theme);
        return next;
    };
}

// A change made offline waits on disk through a kill; when the device is back, a later change of
// the same key made on the other device meanwhile stays, and an earlier one gives way to it.
// A change made over the version both devices loaded, applied after the other device's change of
// the same list: the other's elements stay, and the order this device gave its elements holds.
TEST(UserSettingsListMerge, AReorderOrAFirstListKeepsTheOtherDevicesElements)
{
    const struct {
        const char* name;
        Json base, theirs, mine, expect;
    } cases[] = {
        {"reordered after an addition", Json{{"pinned", {"a", "b", "c"}}}, Json{{"pinned", {"a", "b", "c", "d"}}},
         Json{{"pinned", {"c", "a", "b"}}}, Json{{"pinned", {"c", "a", "b", "d"}}}},
        {"reordered after a removal", Json{{"pinned", {"a", "b", "c"}}}, Json{{"pinned", {"a", "c"}}}, Json{{"pinned", {"c", "b", "a"}}},
         Json{{"pinned", {"c", "a"}}}},
        {"a list neither had", Json::object(), Json{{"pinned", {"x"}}}, Json{{"pinned", {"y"}}}, Json{{"pinned", {"x", "y"}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json stored = c.base;
        EXPECT_TRUE(applySettingsChanges(stored, settingsChanges(c.base, c.theirs)).empty());
        // Kept in the outbox on disk between the change and its save.
        const SettingsChanges mine = settingsChangesFromJson(settingsChangesToJson(settingsChanges(c.base, c.mine)));
        EXPECT_TRUE(applySettingsChanges(stored, mine).empty());
        EXPECT_EQ(stored, c.expect);
    }
}

TEST(UserSettingsListMerge, AnOfflineChangeMeetsTheOtherDevicesChangeOfTheSameKeyByTime)
{
    test::SyncDevices devices;
    int n = 0;
    for (const bool theirsLater : {true, false}) {
        SCOPED_TRACE(theirsLater ? "their change later" : "this device's change later");
        const QString email = QStringLiteral("offline-key%1@example.test").arg(n++);
        test::SyncDevice& a = devices.device(email);
        test::SyncDevice& b = devices.device(email);
        QTemporaryDir dir;
        const QString pendingPath = dir.filePath(QStringLiteral("settings-pending.json"));
        // One clock for both devices, so that the order of the two changes is plain.
        auto tick = std::make_shared<qint64>(QDateTime::currentMSecsSinceEpoch());
        auto now = [tick] { return ++*tick; };
        auto refused = std::make_shared<int>(0);
        const auto offline = test::offlineSwitch(*a.client, refused);
        auto onA = settingsOn(a, pendingPath, now);
        auto onB = settingsOn(b, {}, now);
        auto theirs = [&] {
            onB->update(setTheme("theirs"));
            runTask(onB->flush(), kSettingsWaitMs);
        };
        if (!theirsLater)
            theirs();
        *offline = true;
        onA->update(setTheme("mine"));
        EXPECT_TRUE(QFile::exists(pendingPath)) << "on disk before the change returns";
        if (theirsLater)
            theirs();
        // Killed while offline: the last write on the way out does not arrive either.
        const int before = *refused;
        onA.reset();
        ASSERT_TRUE(test::waitUntil([&] { return *refused > before; }, kSettingsWaitMs));
        *offline = false;

        QStringList setAside;
        onA = settingsOn(a, pendingPath, now, [&](const QStringList& keys) { setAside << keys; });
        ASSERT_TRUE(test::waitUntil([&] { return !QFile::exists(pendingPath); }, kSettingsWaitMs));
        runTask(onB->loadFromServer(), kSettingsWaitMs);
        const QString expected = theirsLater ? QStringLiteral("theirs") : QStringLiteral("mine");
        const UserSettings stored = runTask(SupabaseUserSettingsRepository(a.client.get(), a.sync->userId()).load(), kSettingsWaitMs);
        EXPECT_EQ(stored.ui.theme, expected);
        EXPECT_EQ(onA->document()->ui.theme, expected);
        EXPECT_EQ(onB->document()->ui.theme, expected);
        // The user hears of a change that gave way.
        EXPECT_EQ(setAside, theirsLater ? QStringList{QStringLiteral("ui.theme")} : QStringList());
    }
}

} // namespace
