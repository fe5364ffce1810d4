/*
 * Exercises the settings providers at three depths: against a local test backend through an
 * AuthScope, over layers kept in memory in a bare StateContainer, and on single pieces such as the
 * managed-settings notifier and the toast. In the backend tests a change enters through the
 * controller's update(), is saved to the profile row by the debounce, a flush() or the clean-up,
 * and is then checked by querying the table. The in-memory tests override the providers before
 * their first read and check which layers a value draws on. Loading and following are
 * asynchronous, so the tests wait with waitUntil or runTask before they assert.
 */
#include "app/state/settings_providers.h"
#include "services/settings_sync/user_settings_repository.h"

#include "app/auth_scope.h"
#include "app/components/app_toast.h"
#include "app/state/auth/auth_providers.h"
#include "app/state/user_settings_field_providers.h"
#include "localbackend/test_backend_fixture.h"
#include "platform/backend/backend_auth.h"
#include "platform/backend/backend_client.h"
#include "platform/backend/backend_query.h"
#include "services/auth/backend_admission_client.h"
#include "services/auth/desktop_session_admission_coordinator.h"
#include "services/settings_sync/permission_update_applier.h"
#include "services/settings_sync/user_settings_controller.h"
#include "bootstrap/state.h"
#include "tests/support/async_test.h"
#include "tests/support/memory_settings.h"
#include "utils/hooks/executors/command_executor.h"
#include "utils/hooks/hook_dispatcher.h"
#include "utils/hooks/hook_registry.h"
#include "utils/hooks/outside_loop.h"
#include "tests/support/temp_app_root.h"
#include "utils/async/shared_task.h"
#include "utils/async/timeout.h"
#include "utils/state/state_container.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>
#include <QtWidgets/QApplication>

#include <gtest/gtest.h>

using namespace tallisk;
using tallisk::test::runTask;
using tallisk::test::waitUntil;

namespace {

// The order of the members matters: the client is built from the running server's URL and key, and
// the admission client from the client's auth object. Destruction runs the other way, so the
// server outlives both.
class SettingsProvidersTest : public ::testing::Test {
protected:
    test::TempAppRoot root;
    localbackend::TestBackend server;
    BackendClient client{BackendConfig{server.backend->url(), server.backend->anonKey()}};
    BackendAdmissionClient admissionClient{&client.auth()};
    DesktopSessionAdmissionCoordinator admission;

    void SetUp() override
    {
        // The account is created and signed out again before the admission coordinator starts, so
        // a test begins signed out and signs in at the moment it needs. The fixture is built anew
        // for each test, server included, which is why the same e-mail can sign up every time.
        ASSERT_TRUE(runTask(client.auth().signUp(QStringLiteral("settings@example.test"), QStringLiteral("password-1"))));
        runTask(client.auth().signOut());
        admission.start(&admissionClient, true);
    }

    // Gives the column of the first row the signed-in client gets back, or a null Json when there
    // is none. No filter is applied, so it suits tables where the test expects a single row.
    Json row(const QString& table, const QString& column)
    {
        BackendQuery q = client.from(table);
        q.select(column);
        const Json rows = runTask(q.execute());
        return rows.empty() ? Json() : rows[0][column.toStdString()];
    }
};

// Follows one account from signed out to layered settings: a user change reaches the profile row,
// a rule reaches the project table, and a row written behind the container's back reaches the
// effective settings.
TEST_F(SettingsProvidersTest, SignedInChangesReachTheProfileRowAndLayersTheProjectTable)
{
    AuthScope scope({.client = &client, .admission = &admission, .databaseCloseWaitMs = 3000});
    EXPECT_FALSE(scope.container().read(userSettingsProvider).value());

    const BackendSession s = runTask(client.auth().signInWithPassword(QStringLiteral("settings@example.test"), QStringLiteral("password-1")));
    // Signing in ends before the scope has necessarily taken up the user, so the test waits first
    // for the user id and then for the document that is loaded for it.
    ASSERT_TRUE(waitUntil([&] { return scope.container().read(currentUserIdProvider).value() == s.userId(); }, 5000));
    StateContainer& c = scope.container();
    ASSERT_TRUE(waitUntil([&] { return c.read(userSettingsProvider).value().has_value(); }, 5000));
    std::shared_ptr<UserSettingsController> controller = c.read(userSettingsControllerProvider);
    // The callback gets the current document and returns the changed copy. The provider shows the
    // new value at once, before anything is saved, which the expectation right after it relies on.
    controller->update([](const UserSettings& doc) -> std::optional<UserSettings> {
        UserSettings next = doc;
        next.lspEnabled = true;
        return next;
    });
    EXPECT_TRUE(c.read(userSettingsProvider).value()->lspEnabled);
    // Writes the pending change now instead of waiting for the debounce, so the row can be read
    // straight away.
    runTask(controller->flush());
    EXPECT_EQ(row("profiles", "user_settings")["lsp_enabled"], true);

    std::shared_ptr<PermissionUpdateApplier> applier = c.read(permissionUpdateApplierProvider);
    runTask(applier->apply(AddRulesUpdate{LocalSource{"p1"}, "allow", {permissionRuleValueFromString("Bash(git status:*)")}}));
    // Each key is stored with when it was changed, so that a later change elsewhere wins.
    Json layer = row("project_settings", "settings");
    EXPECT_TRUE(layer.contains(kSettingsKeyTimesKey)) << layer.dump();
    // The change times differ from run to run. With them erased, the rest can be compared as exact
    // text, which also pins the order of the keys and the empty deny and ask lists.
    layer.erase(kSettingsKeyTimesKey);
    EXPECT_EQ(toJsonText(layer), QStringLiteral(R"j({"permissions":{"allow":["Bash(git status:*)"],"deny":[],"ask":[]}})j"));
    BackendQuery q = client.from("project_settings");
    q.select("scope,project_id");
    // Comparing the whole result shows that the rule made one row, in the local scope, and none in
    // the project scope.
    EXPECT_EQ(runTask(q.execute()), Json::parse(R"j([{"scope":"local","project_id":"p1"}])j"));

    // The project's effective settings hold the user's and the local layer's values.
    auto effective = [&]() -> const AsyncValue<UserSettings>& { return c.read(effectiveSettingsProvider("p1")).value(); };
    // The lambda reads the provider afresh at each call, because the value goes through loading
    // and is recomputed when a layer changes.
    ASSERT_TRUE(waitUntil([&] { return effective().kind == AsyncValue<UserSettings>::Kind::data; }, 5000));
    EXPECT_TRUE(effective().value->lspEnabled);
    ASSERT_EQ(effective().value->permissions.allow.size(), 1u);
    EXPECT_EQ(permissionRuleValueToString(effective().value->permissions.allow[0]), "Bash(git status:*)");
    // Another device's change of the project layer row is followed.
    BackendQuery other = client.from("project_settings");
    // Goes straight to the table, past the controller and the settings store, so the container can
    // learn of it only by following the row. The user document has lsp_enabled true and this
    // project layer false; the project layer wins, so the effective value must turn false.
    other.upsert(Json{{"user_id", s.userId().toStdString()}, {"project_id", "p1"}, {"scope", "project"}, {"settings", Json{{"lsp_enabled", false}}}},
                 "user_id,project_id,scope");
    runTask(other.execute());
    // The kind is tested first, since there may be no value to look into while the settings are
    // recomputed.
    ASSERT_TRUE(waitUntil([&] { return effective().kind == AsyncValue<UserSettings>::Kind::data && !effective().value->lspEnabled; }, 10000));
}

// A change made just before the session ends is written while it still holds, and a newer
// client's keys in the row survive that write.
TEST_F(SettingsProvidersTest, AChangeJustBeforeSignOutOrExitIsStoredWithTheKeysOfNewerClients)
{
    const QString email = QStringLiteral("settings@example.test");
    const QString password = QStringLiteral("password-1");
    for (const bool exit : {true, false}) {
        SCOPED_TRACE(exit ? "exit" : "sign-out");
        // After the exit the account is still signed in, as at the next start.
        const BackendSession s = client.auth().session() ? *client.auth().session() : runTask(client.auth().signInWithPassword(email, password));
        BackendQuery seed = client.from("profiles");
        // Seeded before the scope exists, so the document is loaded from a row that already holds
        // the unknown keys. It also wipes the theme stored by the previous pass.
        seed.update(Json{{"user_settings", Json::parse(R"j({"episodes_enabled":false,"future_client":{"k":1},"ui":{"future_ui":true}})j")}})
            .eq("id", s.userId().toStdString());
        runTask(seed.execute());

        // Held by pointer so that the pass can end the scope at a chosen point, after the stored
        // row was read.
        auto scope = std::make_unique<AuthScope>(AuthScope::Options{.client = &client, .admission = &admission, .databaseCloseWaitMs = 3000});
        StateContainer& c = scope->container();
        ASSERT_TRUE(waitUntil([&] { return c.read(userSettingsProvider).value().has_value(); }, 5000));
        // The theme differs between the passes, so a value left over from one cannot satisfy the
        // other.
        c.read(userSettingsControllerProvider)->update([exit](const UserSettings& doc) -> std::optional<UserSettings> {
            UserSettings next = doc;
            next.ui.theme = exit ? QStringLiteral("exit-theme") : QStringLiteral("sign-out-theme");
            return next;
        });
        // Well inside the save's 500 ms debounce.
        runTask(sleepFor(100));
        if (exit) {
            runTask(scope->cleanupBeforeExit());
        } else {
            runTask(client.auth().signOut());
            // The account's clean-up ends before the scope goes, as it does in the application.
            ASSERT_TRUE(waitUntil([&] { return !scope->userId(); }, 5000));
            // Waited for after the user id is gone, so that the wait covers the clean-up which the
            // sign-out set off in the scope.
            runTask(awaitShared(scope->idle()));
        }

        // Read while the scope lives: at a real exit nothing runs after the clean-up.
        BackendClient reader{BackendConfig{server.backend->url(), server.backend->anonKey()}};
        // A client with its own session is needed here: after the sign-out pass the first client
        // has none and could not read the row.
        runTask(reader.auth().signInWithPassword(email, password));
        BackendQuery q = reader.from("profiles");
        q.select("user_settings");
        const Json stored = runTask(q.execute())[0]["user_settings"];
        // The save has to merge inside nested objects too: the seeded ui object {"future_ui":true}
        // must come back with both the new theme and future_ui.
        EXPECT_EQ(stored["ui"]["theme"], exit ? "exit-theme" : "sign-out-theme");
        EXPECT_EQ(stored["future_client"], Json::parse(R"j({"k":1})j"));
        EXPECT_EQ(stored["ui"]["future_ui"], true);
        runTask(reader.auth().signOut());
        scope.reset();
    }
}

// The path under test runs from update() through a ConfigChange event to the hook dispatcher,
// which starts a shell command registered for the current session. That command stores the event
// it gets on standard input, and the test reads it back.
TEST_F(SettingsProvidersTest, ALocalChangeStartsTheConversationsConfigChangeHooks)
{
    HookDispatcher::Callbacks cb;
    // Command hooks alone get an executor, and they share one instance; for other hook types the
    // callback returns null.
    cb.executorFor = [](const HookConfig& config) -> std::shared_ptr<const HookExecutor> {
        static const auto command = std::make_shared<const CommandHookExecutor>();
        return config.type() == HookType::command ? command : nullptr;
    };
    // The dispatcher, the session id and the hook registry are process-wide, so what is set here
    // has to be undone before the test ends.
    setCurrentHookDispatcher(std::make_shared<const HookDispatcher>(std::move(cb)));
    const QString sid = QStringLiteral("conv-settings");
    processstate::setSessionId(sid);
    // Each run writes a file of its own: a second run must not truncate what the first wrote.
    const QString outDir = root.path() + QStringLiteral("/config_change");
    QDir().mkpath(outDir);
    // The input is first written under a .tmp name and then renamed within the same directory. As
    // the listing below matches *.json, it cannot pick up a half-written file.
    Json hook{{"type", "command"}, {"command", QString(QStringLiteral("f=$(mktemp -p '") + outDir + QStringLiteral("' run.XXXXXX) && cat > \"$f.tmp\" && mv \"$f.tmp\" \"$f.json\"")).toStdString()}};
    const auto written = [&] { return QDir(outDir).entryList({QStringLiteral("*.json")}, QDir::Files); };
    // Registered under the same session id as set above, with a matcher equal to the source that
    // the event is expected to carry, "user_settings".
    globalHookRegistry().updateUserHooks(sid, hooksSettingsFromJson(Json{{"ConfigChange", Json::array({Json{{"matcher", "user_settings"}, {"hooks", Json::array({hook})}}})}}));

    AuthScope scope({.client = &client, .admission = &admission, .databaseCloseWaitMs = 3000});
    runTask(client.auth().signInWithPassword(QStringLiteral("settings@example.test"), QStringLiteral("password-1")));
    ASSERT_TRUE(waitUntil([&] { return scope.container().read(userSettingsProvider).value().has_value(); }, 5000));
    scope.container().read(userSettingsControllerProvider)->update([](const UserSettings& doc) -> std::optional<UserSettings> {
        UserSettings next = doc;
        next.confirmDragAndDrop = false;
        return next;
    });
    // The result is kept instead of asserted at once: a failing ASSERT leaves the function, and
    // the global state below would then stay set for later tests.
    const bool ran = waitUntil([&] { return !written().isEmpty(); }, 5000);
    globalHookRegistry().removeUserHooks(sid);
    setCurrentHookDispatcher(nullptr);
    processstate::setSessionId(QString());
    ASSERT_TRUE(ran);
    // One file is enough, because the hook may have run more than once and each run leaves a
    // complete file.
    QFile f(QDir(outDir).filePath(written().first()));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const Json input = parseJson(f.readAll());
    EXPECT_EQ(input["hook_event_name"], "ConfigChange");
    EXPECT_EQ(input["source"], "user_settings");
    EXPECT_EQ(input["session_id"], sid.toStdString());
}

TEST(ManagedSettingsNotifierTest, AChangedDropInIsSeenAndTheSameTextIsNoChange)
{
    QTemporaryDir dir;
    // Has to be set before the notifier is built, whose value is checked right after construction.
    // The directory is still empty, which gives the empty object.
    qputenv("QV_MANAGED_SETTINGS_PATH", dir.path().toUtf8());
    // Rereads every 100 ms instead of the usual 10 s, which would outlast the 3 s wait below.
    ManagedSettingsNotifier managed(100);
    EXPECT_EQ(managed.value(), Json::object());
    int changes = 0;
    QObject::connect(&managed, &NotifierBase::changed, [&] { ++changes; });
    // The drop-in directory appears after the first read, so the notifier must look for it again
    // on a reread.
    QDir(dir.path()).mkpath("managed-settings.d");
    auto write = [&](const QByteArray& bytes) {
        QFile f(dir.filePath("managed-settings.d/10-policy.json"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
    };
    write(R"j({"permissions":{"disableBypassPermissionsMode":"disable"}})j");
    ASSERT_TRUE(waitUntil([&] { return changes == 1; }, 3000));
    EXPECT_EQ(managed.value()["permissions"]["disableBypassPermissionsMode"], "disable");
    write(R"j({"permissions":{"disableBypassPermissionsMode":"disable"}})j");
    // Leaves time for several rereads at 100 ms each. The file was rewritten with the same bytes,
    // so the count must stay at 1.
    test::runTask(sleepFor(400));
    EXPECT_EQ(changes, 1);
    qunsetenv("QV_MANAGED_SETTINGS_PATH");
}

// The project-bound values over layers kept in memory, for a signed-in user whose document is
// loaded from a scripted store.
class LayeredValuesTest : public ::testing::Test {
protected:
    QTemporaryDir managedDir;
    std::shared_ptr<test::StoredSettings> repo = std::make_shared<test::StoredSettings>();
    std::shared_ptr<test::MemorySettingsStore> store = std::make_shared<test::MemorySettingsStore>();
    StateContainer c;
    const QString user = QStringLiteral("u1");

    void SetUp() override
    {
        qputenv("QV_MANAGED_SETTINGS_PATH", managedDir.path().toUtf8());
        // Put in place before anything reads the document. The three keys serve the tests below:
        // plan use for the trusted values, a plugin for the map, and a hook for the order of
        // sources.
        repo->stored = Json::parse(R"j({"use_auto_mode_during_plan":true,"enabled_plugins":{"a":true},
            "hooks":{"Stop":[{"hooks":[{"type":"command","command":"echo user"}]}]}})j");
        // No backend: the layers come from memory, and nothing syncs.
        c.overrideWith(supabaseClientProvider, [](StateContainer&) -> BackendClient* { return nullptr; });
        c.overrideWith(currentUserIdProvider, [](StateContainer&) { return CurrentUserIdCache(); });
        // This read builds only the user id's provider, so the overrides that follow still come
        // before the first use of the providers they replace.
        c.read(currentUserIdProvider).set(user);
        // The factories capture copies of the shared pointers, so the container works on the same
        // repository and store objects that the tests change through the fixture.
        auto r = repo;
        c.overrideWith(userSettingsControllerProvider,
                       [r](StateContainer&) { return std::make_shared<UserSettingsController>(r, UserSettingsController::Options{}); });
        auto st = store;
        c.overrideWith(settingsStoreProvider, [st](StateContainer&) { return std::shared_ptr<SettingsStore>(st); });
    }
    void TearDown() override
    {
        // The container goes first: once its providers are gone, no managed-settings reread can
        // run after the variable is unset.
        c.dispose();
        qunsetenv("QV_MANAGED_SETTINGS_PATH");
    }

    // Saves a layer of project p1 for the test user directly in the store, replacing the layer's
    // earlier content.
    void layer(SettingSource source, const char* json)
    {
        runTask(store->save(source, Json::parse(json), QStringLiteral("p1"), user));
    }

    // Waits for the provider's first data and returns it. The inner limit of 5 s is shorter than
    // runTask's 6 s, so a provider without data ends by the inner one.
    template <typename T>
    T dataOf(const Provider<AsyncNotifier<T>>& p)
    {
        return runTask(firstAsyncData(c, p, 5000), 6000);
    }
};

TEST_F(LayeredValuesTest, TrustedAndProjectPermissionValuesReadOnlyTheirLayers)
{
    layer(SettingSource::projectSettings, R"j({"permissions":{"autoModeOptIn":true,"allow":["Bash(ls:*)"]},"hooks":{"Stop":[{"hooks":[{"type":"command","command":"echo project"}]}]}})j");
    layer(SettingSource::localSettings, R"j({"use_auto_mode_during_plan":false,"permissions":{"disableBypassPermissionsMode":"disable"}})j");
    // The readers that answer at once fall back to the defaults while the document is missing, so
    // it has to be loaded first.
    ASSERT_TRUE(waitUntil([&] { return c.read(userSettingsProvider).value().has_value(); }));

    const PermissionsSettings project = dataOf(projectPermissionsProvider(QStringLiteral("p1")));
    ASSERT_EQ(project.allow.size(), 1u);
    EXPECT_TRUE(project.autoModeOptIn) << "the layer's own value is kept";
    // The switch comes from p1's local layer; neither the user document nor the empty managed
    // directory sets it. So p2, which has no layers, stays false.
    EXPECT_TRUE(readBypassPermissionsModeDisabled(c, QStringLiteral("p1")));
    EXPECT_FALSE(readBypassPermissionsModeDisabled(c, QStringLiteral("p2")));

    // The shared project layer cannot opt anyone in; the local layer can switch plan use off.
    EXPECT_EQ(dataOf(trustedAutoPermissionSettingsProvider(QStringLiteral("p1"))), (TrustedAutoPermissionSettings{false, false}));
    EXPECT_EQ(readTrustedAutoPermissionSettings(c, QStringLiteral("p1")), (TrustedAutoPermissionSettings{false, false}));
    layer(SettingSource::localSettings, R"j({"permissions":{"autoModeOptIn":true}})j");
    // The layer was saved directly in the store, so the cached value is dropped by hand. The
    // applier's write further down needs no such step.
    c.invalidate(trustedAutoLocalSettingsProvider(QStringLiteral("p1")));
    // Both are true now: the opt-in comes from the local layer, which may grant it, and plan use
    // from the user document, since the new local layer no longer holds the false.
    EXPECT_EQ(dataOf(trustedAutoPermissionSettingsProvider(QStringLiteral("p1"))), (TrustedAutoPermissionSettings{true, true}));

    const HooksConfig hooks = dataOf(projectHooksProvider(QStringLiteral("p1")));
    QStringList sources;
    for (const HookMatcherGroup& g : hookGroupsFor(hooks, QStringLiteral("Stop")))
        for (const HookConfigPtr& h : g.hooks)
            sources << hookSourceText(h->source);
    // The user's hook comes before the project's. The local layer has no hooks, so it adds no
    // third source.
    EXPECT_EQ(sources, (QStringList{QStringLiteral("HookSource.user"), QStringLiteral("HookSource.project")}));

    // A rule written to the local layer reaches the project's values without anyone asking.
    std::shared_ptr<PermissionUpdateApplier> applier = c.read(permissionUpdateApplierProvider);
    runTask(applier->apply(AddRulesUpdate{LocalSource{"p1"}, "deny", {permissionRuleValueFromString("Bash(rm:*)")}}));
    EXPECT_EQ(dataOf(projectPermissionsProvider(QStringLiteral("p1"))).deny.size(), 1u);
    EXPECT_EQ(dataOf(effectiveSettingsProvider(QStringLiteral("p1"))).permissions.deny.size(), 1u);
    // Adding the rule keeps the rest of the local layer, so the opt-in saved above still counts.
    EXPECT_EQ(dataOf(trustedAutoPermissionSettingsProvider(QStringLiteral("p1"))), (TrustedAutoPermissionSettings{true, true}));
}

TEST_F(LayeredValuesTest, FieldValuesAndThePluginMapTellOnlyWhenTheirPartChanges)
{
    // Defaults while the document loads.
    repo->loadDelayMs = 200;
    // Nothing has read the document yet, and its load is held back by 200 ms, so these reads see
    // the defaults.
    EXPECT_EQ(c.read(userSettingsEditorFontFamilyProvider).value(), QStringLiteral("Cascadia Code, Fira Code, Consolas, monospace"));
    EXPECT_EQ(c.read(userSettingsEnabledPersonaIdsProvider).value(), (QStringList{QStringLiteral("general"), QStringLiteral("office")}));
    EXPECT_EQ(c.read(userSettingsEditorFontSizeProvider).value(), 14);
    ASSERT_TRUE(waitUntil([&] { return c.read(userSettingsProvider).value().has_value(); }));

    // Counted from after the load, so that the step from defaults to the loaded document is not
    // taken for a change.
    int lsp = 0;
    int fontSize = 0;
    int plugins = 0;
    c.watch(lspEnabledProvider, &c.read(lspEnabledProvider), [&] { ++lsp; });
    c.watch(userSettingsEditorFontSizeProvider, &c.read(userSettingsEditorFontSizeProvider), [&] { ++fontSize; });
    ASSERT_TRUE(waitUntil([&] { return c.read(effectiveEnabledPluginsProvider(QStringLiteral("p1"))).value().kind == AsyncValue<Json>::Kind::data; }));
    EXPECT_EQ(*c.read(effectiveEnabledPluginsProvider(QStringLiteral("p1"))).value().value, Json::parse(R"({"a":true})"));
    // The address is kept to show later that the same notifier lives on while the effective
    // settings beneath it are recomputed.
    EnabledPluginsNotifier* pluginsNow = &c.read(effectiveEnabledPluginsProvider(QStringLiteral("p1")));
    QObject::connect(pluginsNow, &NotifierBase::changed, [&] { ++plugins; });

    auto change = [&](std::function<void(UserSettings&)> f) {
        c.read(userSettingsControllerProvider)->update([f](const UserSettings& doc) -> std::optional<UserSettings> {
            UserSettings next = doc;
            f(next);
            return next;
        });
    };
    change([](UserSettings& s) { s.lspEnabled = true; });
    // Waiting for the one expected change would not do: the pause gives an unwanted font-size or
    // plugin notification the time to show up.
    runTask(sleepFor(50));
    EXPECT_EQ(lsp, 1);
    EXPECT_EQ(fontSize, 0);
    EXPECT_EQ(plugins, 0) << "the effective settings were rebuilt, the plugin map stayed";
    EXPECT_EQ(&c.read(effectiveEnabledPluginsProvider(QStringLiteral("p1"))), pluginsNow);
    EXPECT_TRUE(c.read(lspEnabledProvider).value());

    // The map grows from {"a":true} to {"a":true,"b":true}, so its content differs and exactly one
    // notification is due.
    change([](UserSettings& s) { s.enabledPlugins = Json{{"a", true}, {"b", true}}; });
    ASSERT_TRUE(waitUntil([&] { return plugins == 1; }));
    EXPECT_EQ(*pluginsNow->value().value, Json::parse(R"({"a":true,"b":true})"));
    EXPECT_EQ(fontSize, 0);
}

// After a reconnect the application often has no focus: the notice goes to its window anyway.
TEST(SettingsSetAsideNoticeTest, ReachesAWindowWithoutTheFocus)
{
    QWidget window;
    window.resize(400, 300);
    window.show();
    // Takes away the active window, so the toast must find the shown window by another way. The
    // assertion after it makes sure the precondition really holds.
    QApplication::setActiveWindow(nullptr);
    ASSERT_EQ(QApplication::activeWindow(), nullptr);
    // Removes any toast left by an earlier test, so that the current one can only come from the
    // call below.
    AppToast::dismiss();
    showSettingsSetAside({QStringLiteral("permissions.allow")});
    ASSERT_NE(AppToast::current(), nullptr);
    EXPECT_EQ(AppToast::current()->window(), &window);
    EXPECT_TRUE(AppToast::current()->message().contains(QStringLiteral("permissions.allow")));
    AppToast::dismiss();
    // Carries out pending deferred deletions while the window still exists, as the test does not
    // run the event loop again.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

} // namespace
