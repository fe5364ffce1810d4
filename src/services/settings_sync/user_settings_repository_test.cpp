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
    const UserSettings saved = runTask(onB.saveChanges(change("ui", "theme", "light")), kSettingsWaitMs).settings;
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

// A change of the document's JSON, as a settings page makes it.
UserSettingsController::Change editJson(std::function<void(Json&)> edit)
{
    return [edit](const UserSettings& s) -> std::optional<UserSettings> {
        Json document = s.toJson();
        edit(document);
        return UserSettings::fromJson(document);
    };
}

// A list or value of the document as the user sees it: projects by id and name, hook groups by
// their commands.
std::string shown(const UserSettings& s, const std::vector<const char*>& path)
{
    Json document = s.toJson();
    const Json* at = &document;
    for (const char* key : path) {
        if (!at->is_object() || !at->contains(key))
            return "<none>";
        at = &(*at)[key];
    }
    if (!at->is_array())
        return at->is_string() ? at->get<std::string>() : at->dump();
    std::string out;
    for (const Json& e : *at) {
        if (e.contains("id"))
            out += e["id"].get<std::string>() + ":" + e["name"].get<std::string>();
        else if (e.contains("hooks"))
            for (const Json& h : e["hooks"])
                out += h["command"].get<std::string>();
        out += ";";
    }
    return out;
}

Json hookGroups(const char* command)
{
    return Json::array({hookGroup(command)});
}

// Device A changes an element (or a key) while offline, or before its first load; device B
// changes the same one and stores first; then A is back. Whichever change was made later holds
// on the backend and on both devices, and A is told when its change gave way.
TEST(UserSettingsListMerge, TheLaterOfTwoDevicesChangesOfOneElementHolds)
{
    const auto projects = [](Json& d, const char* id, const char* name) {
        for (Json& p : d["projects"])
            if (p["id"] == id)
                p["name"] = name;
    };
    const auto dropProject = [](Json& d, const char* id) {
        Json kept = Json::array();
        for (const Json& p : d["projects"])
            if (p["id"] != id)
                kept.push_back(p);
        d["projects"] = kept;
    };
    const struct {
        const char* name;
        std::vector<const char*> path;
        std::function<void(Json&)> seed, mine, theirs;
        const char *mineWins, *theirsWin;
        // A's change is made before its first load (it started offline).
        bool early = false;
    } cases[] = {
        {"project renamed on both", {"projects"}, [](Json& d) { d["projects"] = Json::array({project("P"), project("Q")}); },
         [&](Json& d) { projects(d, "P", "mine"); }, [&](Json& d) { projects(d, "P", "theirs"); }, "P:mine;Q:Project Q;",
         "P:theirs;Q:Project Q;"},
        {"project renamed here, removed there", {"projects"}, [](Json& d) { d["projects"] = Json::array({project("P"), project("Q")}); },
         [&](Json& d) { projects(d, "P", "mine"); }, [&](Json& d) { dropProject(d, "P"); }, "Q:Project Q;P:mine;", "Q:Project Q;"},
        {"project removed here, renamed there", {"projects"}, [](Json& d) { d["projects"] = Json::array({project("P"), project("Q")}); },
         [&](Json& d) { dropProject(d, "P"); }, [&](Json& d) { projects(d, "P", "theirs"); }, "Q:Project Q;", "P:theirs;Q:Project Q;"},
        {"hook group edited on both", {"hooks", "PreToolUse"}, [](Json& d) { d["hooks"]["PreToolUse"] = hookGroups("echo v1"); },
         [](Json& d) { d["hooks"]["PreToolUse"][0]["hooks"][0]["command"] = "echo mine"; },
         [](Json& d) { d["hooks"]["PreToolUse"][0]["hooks"][0]["command"] = "echo theirs"; }, "echo mine;", "echo theirs;"},
        {"hook group edited here, removed there", {"hooks", "PreToolUse"}, [](Json& d) { d["hooks"]["PreToolUse"] = hookGroups("echo v1"); },
         [](Json& d) { d["hooks"]["PreToolUse"][0]["hooks"][0]["command"] = "echo mine"; },
         [](Json& d) { d["hooks"]["PreToolUse"] = Json::array(); }, "echo mine;", ""},
        {"hook group removed here, edited there", {"hooks", "PreToolUse"}, [](Json& d) { d["hooks"]["PreToolUse"] = hookGroups("echo v1"); },
         [](Json& d) { d["hooks"]["PreToolUse"] = Json::array(); },
         [](Json& d) { d["hooks"]["PreToolUse"][0]["hooks"][0]["command"] = "echo theirs"; }, "", "echo theirs;"},
        {"a key changed offline", {"ui", "theme"}, [](Json& d) { d["ui"]["theme"] = "seed"; }, [](Json& d) { d["ui"]["theme"] = "mine"; },
         [](Json& d) { d["ui"]["theme"] = "theirs"; }, "mine", "theirs"},
        {"a key changed before the first load", {"ui", "theme"}, [](Json& d) { d["ui"]["theme"] = "seed"; },
         [](Json& d) { d["ui"]["theme"] = "mine"; }, [](Json& d) { d["ui"]["theme"] = "theirs"; }, "mine", "theirs", true},
    };
    test::SyncDevices devices;
    int n = 0;
    for (const auto& c : cases) {
        for (const bool mineLater : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (mineLater ? ", this device's change later" : ", their change later"));
            const QString email = QStringLiteral("element-time%1@example.test").arg(n++);
            test::SyncDevice& a = devices.device(email);
            test::SyncDevice& b = devices.device(email);
            QTemporaryDir dir;
            // Both devices date their changes by the backend's clock, set here per change.
            auto clock = std::make_shared<qint64>(QDateTime::currentMSecsSinceEpoch());
            auto now = [clock] { return *clock; };
            const qint64 start = *clock;
            QStringList setAside;
            auto tell = [&](const QStringList& keys) { setAside << keys; };
            const auto offline = test::offlineSwitch(*a.client);
            auto onB = settingsOn(b, {}, now);
            onB->update(editJson(c.seed));
            runTask(onB->flush(), kSettingsWaitMs);

            std::unique_ptr<UserSettingsController> onA;
            if (c.early) {
                *offline = true;
                UserSettingsController::Options options;
                options.pendingPath = dir.filePath(QStringLiteral("settings-pending.json"));
                options.nowMs = now;
                options.onSetAside = tell;
                onA = std::make_unique<UserSettingsController>(std::make_shared<SupabaseUserSettingsRepository>(a.client.get(), a.sync->userId()),
                                                               options);
            } else {
                onA = settingsOn(a, dir.filePath(QStringLiteral("settings-pending.json")), now, tell);
                *offline = true;
            }
            *clock = start + (mineLater ? 2000 : 1000);
            onA->update(editJson(c.mine));
            if (!c.early)
                EXPECT_ANY_THROW(runTask(onA->flush(), kSettingsWaitMs));
            *clock = start + (mineLater ? 1000 : 2000);
            onB->update(editJson(c.theirs));
            runTask(onB->flush(), kSettingsWaitMs);

            *clock = start + 3000;
            *offline = false;
            // Back online: an early change is weighed at the load, a pending one at the save.
            if (c.early)
                runTask(onA->loadFromServer(), kSettingsWaitMs);
            runTask(onA->flush(), kSettingsWaitMs);
            runTask(onB->loadFromServer(), kSettingsWaitMs);

            const std::string expected = mineLater ? c.mineWins : c.theirsWin;
            const UserSettings stored = runTask(SupabaseUserSettingsRepository(a.client.get(), a.sync->userId()).load(), kSettingsWaitMs);
            EXPECT_EQ(shown(stored, c.path), expected);
            EXPECT_EQ(shown(*onA->document(), c.path), expected);
            EXPECT_EQ(shown(*onB->document(), c.path), expected);
            const QString key = QString::fromLatin1(c.path[0]) + (c.path.size() > 1 ? QStringLiteral(".") + QString::fromLatin1(c.path[1]) : QString());
            EXPECT_EQ(setAside, mineLater ? QStringList() : QStringList{key});
        }
    }
}

// A change that reaches the backend after a later change of the same element elsewhere gives way,
// even when the element looks as the change saw it: a save tried again after its reply was lost
// brings back nothing removed since, and an older removal takes away nothing added back since.
TEST(UserSettingsListMerge, AChangeOlderThanTheElementsLastChangeGivesWayWhateverItsContent)
{
    const auto dropFrom = [](Json& d, const char* section, const char* key, const std::string& marker) {
        Json kept = Json::array();
        for (const Json& e : d[section][key])
            if (e.dump().find(marker) == std::string::npos)
                kept.push_back(e);
        d[section][key] = kept;
    };
    const struct {
        const char* name;
        std::function<void(Json&)> add, drop;
        std::function<bool(const Json&)> holds;
    } elements[] = {
        {"a plain value", [](Json& d) { d["ui"]["theme"] = "mine"; }, [](Json& d) { d["ui"].erase("theme"); },
         [](const Json& d) { return d.contains("ui") && d["ui"].value("theme", "") == "mine"; }},
        {"an element with an id", [](Json& d) { d["projects"].push_back(project("P")); },
         [&](Json& d) {
             Json kept = Json::array();
             for (const Json& p : d["projects"])
                 if (p["id"] != "P")
                     kept.push_back(p);
             d["projects"] = kept;
         },
         [](const Json& d) { return d.contains("projects") && d["projects"].dump().find("\"P\"") != std::string::npos; }},
        {"a deny rule", [](Json& d) { d["permissions"]["deny"].push_back("Bash(rm:*)"); },
         [&](Json& d) { dropFrom(d, "permissions", "deny", "Bash(rm:*)"); },
         [](const Json& d) { return d.contains("permissions") && d["permissions"].dump().find("Bash(rm:*)") != std::string::npos; }},
        {"an allow rule", [](Json& d) { d["permissions"]["allow"].push_back("Bash(curl:*)"); },
         [&](Json& d) { dropFrom(d, "permissions", "allow", "Bash(curl:*)"); },
         [](const Json& d) { return d.contains("permissions") && d["permissions"].dump().find("Bash(curl:*)") != std::string::npos; }},
    };
    test::SyncDevices devices;
    int n = 0;
    for (const auto& e : elements) {
        for (const bool lostReply : {true, false}) {
            SCOPED_TRACE(std::string(e.name) + (lostReply ? ": retried after a lost reply, removed since" : ": older removal, added back since"));
            const QString email = QStringLiteral("element-later%1@example.test").arg(n++);
            test::SyncDevice& a = devices.device(email);
            test::SyncDevice& b = devices.device(email);
            SupabaseUserSettingsRepository onA(a.client.get(), a.sync->userId()), onB(b.client.get(), b.sync->userId());
            const auto loseReply = test::lostReplySwitch(*a.client);
            // Each change dated by one clock, in the order the case names.
            qint64 at = QDateTime::currentMSecsSinceEpoch();
            const auto changeOn = [&](SupabaseUserSettingsRepository& repo, const std::function<void(Json&)>& edit) {
                const Json base = runTask(repo.load(), kSettingsWaitMs).toJson();
                Json next = base;
                edit(next);
                SettingsChanges c = settingsChanges(base, next);
                at += 1000;
                for (SettingsKeyChange& k : c)
                    k.madeAtMs = at;
                return c;
            };
            SettingsChanges mine;
            if (lostReply) {
                mine = changeOn(onA, e.add);
                *loseReply = true;
                EXPECT_ANY_THROW(runTask(onA.saveChanges(mine), kSettingsWaitMs));
                ASSERT_TRUE(e.holds(runTask(onB.load(), kSettingsWaitMs).toJson())) << "the lost reply's write landed";
                runTask(onB.saveChanges(changeOn(onB, e.drop)), kSettingsWaitMs);
            } else {
                runTask(onB.saveChanges(changeOn(onB, e.add)), kSettingsWaitMs);
                mine = changeOn(onA, e.drop);
                runTask(onB.saveChanges(changeOn(onB, e.drop)), kSettingsWaitMs);
                runTask(onB.saveChanges(changeOn(onB, e.add)), kSettingsWaitMs);
            }
            const SavedSettings late = runTask(onA.saveChanges(mine), kSettingsWaitMs);
            EXPECT_EQ(e.holds(runTask(onB.load(), kSettingsWaitMs).toJson()), !lostReply);
            EXPECT_FALSE(late.setAside.empty()) << "the user hears that the change gave way";
        }
    }
}

} // namespace
