#include "services/settings_sync/supabase_settings_store.h"

#include "tests/support/sync_devices.h"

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

} // namespace
