#include "services/settings_sync/supabase_settings_store.h"

#include "services/settings_sync/user_settings_repository.h"
#include "tests/support/sync_devices.h"

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

using namespace tallisk;
using tallisk::test::runTask;

namespace {

Json allowing(std::initializer_list<const char*> rules)
{
    Json allow = Json::array();
    for (const char* r : rules)
        allow.push_back(r);
    return Json{{"permissions", Json{{"allow", allow}}}};
}

// Two devices change one project layer from the same loaded version: each keeps what the other
// added or removed, a reader loading the layer in between included.
TEST(SupabaseSettingsStoreTest, TwoDevicesChangesOfAProjectLayerBothStay)
{
    test::SyncDevices devices;
    test::SyncDevice& a = devices.device(QStringLiteral("layers@example.test"));
    test::SyncDevice& b = devices.device(QStringLiteral("layers@example.test"));
    SupabaseSettingsStore onA(a.client.get()), onB(b.client.get());
    const QString user = test::userOf(a), project = QStringLiteral("proj-1");
    const SettingSource source = SettingSource::projectSettings;
    auto load = [&](SupabaseSettingsStore& s) { return runTask(s.load(source, project, user)).value_or(Json::object()); };
    runTask(onA.save(source, allowing({"Bash(git status)", "Bash(ls)"}), project, user));

    const Json baseA = load(onA), baseB = load(onB);
    Json mineB = baseB;
    mineB["permissions"]["allow"].push_back("Bash(npm test)");
    runTask(onB.save(source, mineB, project, user));
    // Another reader of A's loads the layer before A saves what it made over its first load.
    load(onA);
    Json mineA = baseA;
    mineA["permissions"]["allow"] = Json::array({"Bash(git status)", "Read(./docs/**)"});
    runTask(onA.save(source, mineA, project, user));

    const Json stored = load(onB);
    EXPECT_EQ(stored["permissions"]["allow"], Json::array({"Bash(git status)", "Bash(npm test)", "Read(./docs/**)"})) << stored.dump();
}

// Changed on both devices while one is offline, a project layer and a personal one keep every
// change: the offline save succeeds, waits on disk through a kill and shows on a load; once back,
// the next load sends it, and both devices read both rules. A key changed on both goes to the
// later change, and the device whose change gave way is told.
TEST(SupabaseSettingsStoreTest, ALayerChangedOfflineWaitsOnDiskAndBothDevicesChangesStay)
{
    test::SyncDevices devices;
    test::SyncDevice& a = devices.device(QStringLiteral("offline-layers@example.test"));
    test::SyncDevice& b = devices.device(QStringLiteral("offline-layers@example.test"));
    QTemporaryDir dir;
    for (const SettingSource source : {SettingSource::projectSettings, SettingSource::localSettings}) {
        const QString scope = settingsScopeKey(source);
        SCOPED_TRACE(scope.toStdString());
        const QString pendingPath = dir.filePath(scope + QStringLiteral("-pending.json"));
        const auto offline = test::offlineSwitch(*a.client);
        auto tick = std::make_shared<qint64>(QDateTime::currentMSecsSinceEpoch());
        QStringList setAside;
        auto storeOnA = [&] {
            return std::make_unique<SupabaseSettingsStore>(
                a.client.get(), SupabaseSettingsStore::Options{pendingPath, [tick] { return ++*tick; }, [&](QStringList keys) { setAside << keys; }});
        };
        auto onA = storeOnA();
        SupabaseSettingsStore onB(b.client.get(), {{}, [tick] { return ++*tick; }, {}});
        const QString user = test::userOf(a), project = QStringLiteral("proj-") + scope;
        auto load = [&](SupabaseSettingsStore& s) { return runTask(s.load(source, project, user)).value_or(Json::object()); };
        Json first = allowing({"Bash(git status)"});
        first["model"] = "base";
        runTask(onA->save(source, first, project, user));
        const Json baseA = load(*onA), baseB = load(onB);

        *offline = true;
        Json mineA = baseA;
        mineA["permissions"]["allow"].push_back("Read(./docs/**)");
        mineA["model"] = "mine";
        EXPECT_NO_THROW(runTask(onA->save(source, mineA, project, user))) << "an offline change is kept, not refused";
        EXPECT_TRUE(QFile::exists(pendingPath));
        EXPECT_EQ(load(*onA)["permissions"]["allow"], Json::array({"Bash(git status)", "Read(./docs/**)"})) << "shown while offline";
        // Killed while offline; the other device changes the layer meanwhile, the model later.
        onA.reset();
        Json mineB = baseB;
        mineB["permissions"]["allow"].push_back("Bash(npm test)");
        mineB["model"] = "theirs";
        runTask(onB.save(source, mineB, project, user));

        onA = storeOnA();
        EXPECT_TRUE(onA->hasPending(source, project, user));
        EXPECT_EQ(load(*onA)["model"], "mine") << "the waiting change is read back from disk while still offline";
        *offline = false;
        const Json onBack = load(*onA);
        EXPECT_FALSE(onA->hasPending(source, project, user));
        const Json stored = load(onB);
        EXPECT_EQ(stored["permissions"]["allow"], Json::array({"Bash(git status)", "Bash(npm test)", "Read(./docs/**)"})) << stored.dump();
        EXPECT_EQ(onBack["permissions"]["allow"], stored["permissions"]["allow"]);
        EXPECT_EQ(stored["model"], "theirs") << "the later change of the key holds";
        EXPECT_EQ(setAside, QStringList{QStringLiteral("model")});
    }
}

// A device that starts offline shows the layer an earlier run kept on disk; a change made on it
// goes out as that change alone once the backend is back: another key the other device changed
// meanwhile stays, and a key both changed goes to the later change, the device whose gave way told.
TEST(SupabaseSettingsStoreTest, ALayerChangedAfterAnOfflineStartSendsOnlyItsChange)
{
    test::SyncDevices devices;
    test::SyncDevice& a = devices.device(QStringLiteral("offline-start@example.test"));
    test::SyncDevice& b = devices.device(QStringLiteral("offline-start@example.test"));
    const QString user = test::userOf(a);
    const SettingSource source = SettingSource::projectSettings;
    const auto offline = test::offlineSwitch(*a.client);
    auto tick = std::make_shared<qint64>(QDateTime::currentMSecsSinceEpoch());
    QTemporaryDir dir;
    SupabaseSettingsStore onB(b.client.get(), {{}, [tick] { return ++*tick; }, {}});
    for (const bool sameKey : {false, true}) {
        SCOPED_TRACE(sameKey ? "same key" : "another key");
        const QString project = sameKey ? QStringLiteral("proj-same") : QStringLiteral("proj-other");
        const QString pendingPath = dir.filePath(project + QStringLiteral(".json"));
        QStringList setAside;
        auto storeOnA = [&] {
            return std::make_unique<SupabaseSettingsStore>(
                a.client.get(), SupabaseSettingsStore::Options{pendingPath, [tick] { return ++*tick; }, [&](QStringList keys) { setAside << keys; }});
        };
        auto load = [&](SupabaseSettingsStore& s) { return runTask(s.load(source, project, user)).value_or(Json::object()); };
        runTask(onB.save(source, Json{{"model", "m1"}, {"outputStyle", "plain"}}, project, user));
        load(*storeOnA()); // an earlier run of A's, which keeps the layer on disk

        *offline = true;
        auto onA = storeOnA();
        Json mine = load(*onA);
        ASSERT_EQ(mine["model"], "m1");
        mine["model"] = "A's";
        runTask(onA->save(source, mine, project, user));
        *offline = false;
        Json theirs = load(onB);
        theirs[sameKey ? "model" : "outputStyle"] = "B's";
        runTask(onB.save(source, theirs, project, user));

        load(*onA);
        const Json stored = load(onB);
        if (sameKey) {
            EXPECT_EQ(stored, (Json{{"model", "B's"}, {"outputStyle", "plain"}})) << stored.dump();
            EXPECT_EQ(setAside, QStringList{QStringLiteral("model")});
        } else {
            EXPECT_EQ(stored, (Json{{"model", "A's"}, {"outputStyle", "B's"}})) << stored.dump();
            EXPECT_TRUE(setAside.isEmpty());
        }
    }
}

// The user layer is stored key by key by its controller: a whole document saved here would
// replace keys another device stored meanwhile, so it is refused and the document stays.
TEST(SupabaseSettingsStoreTest, TheUserLayerIsNotSavedAsAWholeDocument)
{
    test::SyncDevices devices;
    test::SyncDevice& a = devices.device(QStringLiteral("user-layer@example.test"));
    const QString user = test::userOf(a);
    SupabaseUserSettingsRepository repository(a.client.get(), user);
    runTask(repository.saveChanges({SettingsKeyChange{{QStringLiteral("ui"), QStringLiteral("theme")}, Json("dark")}}));
    SupabaseSettingsStore store(a.client.get());
    EXPECT_ANY_THROW(runTask(store.save(SettingSource::userSettings, Json{{"ui", Json{{"theme", "light"}}}}, QString(), user)));
    EXPECT_EQ(runTask(repository.load()).ui.theme, QStringLiteral("dark"));
}

} // namespace
