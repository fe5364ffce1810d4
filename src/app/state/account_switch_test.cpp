// Account A works on this machine, signs out, and account B signs in under the same OS user.
// Every key the run left in the shared stores is read back from the stores themselves, so a key
// added later is covered without naming it here.
#include "app/state/mcp/mcp_providers.h"
#include "app/state/project_providers.h"
#include "app/state/sync/remote_control_providers.h"
#include "platform/account_stores.h"
#include "platform/app_preferences.h"
#include "platform/in_memory_secure_store.h"
#include "platform/preference_store.h"
#include "plugin_system/plugin_list_provider.h"
#include "plugin_system/plugin_options_storage.h"
#include "services/crash_recovery.h"
#include "services/mcp/auth/mcp_oauth_token_store.h"
#include "services/settings_sync/active_project_id_controller.h"
#include "tests/support/async_test.h"
#include "tests/support/signed_in_container.h"
#include "tests/support/temp_app_root.h"
#include "utils/async/completer.h"
#include "utils/state/async_value.h"
#include "utils/state/state_container.h"
#include "utils/suggestions/skill_usage_store.h"

#include <gtest/gtest.h>

namespace tallisk {
namespace {

using test::runTask;

const QString kA = QStringLiteral("aaaa-1111");
// The second account, whose container must show none of the first one's values. Both ids are also
// compared with the owner that is read out of each stored key.
const QString kB = QStringLiteral("bbbb-2222");
const QString kServer = QStringLiteral("notes");
const QString kServerUrl = QStringLiteral("https://notes.example/mcp");
const QString kPlugin = QStringLiteral("weather@market");

using test::signedInContainer;

// The platform store while a keyring is slow or locked: reads of a held key wait until let go.
class HeldSecureStore final : public SecureStore {
public:
    InMemorySecureStore inner;
    // Gates by full store key. A read of a listed key waits for its completer; other keys pass
    // straight through. Completed gates stay in the map, and a later read then awaits a future
    // that is already done.
    QHash<QString, Completer<void>> held;

    Task<std::optional<QByteArray>> read(QString key) override
    {
        if (held.contains(key)) {
            SharedFuture<void> gate = held.value(key).future();
            co_await gate;
        }
        // The value is fetched only after the gate opens, so a held read returns what the store
        // holds at release, not what it held when the read began.
        co_return co_await inner.read(key);
    }
    Task<void> write(QString key, QByteArray bytes) override { return inner.write(std::move(key), std::move(bytes)); }
    Task<void> remove(QString key) override { return inner.remove(std::move(key)); }
    bool isPersistent() const override { return true; }
};

// Swaps the global preference and secret stores for in-memory ones, so a test can list the keys
// that a run left behind. The containers made in a test work on these same two stores, which is
// what lets one account's leftovers be looked for under another.
class AccountSwitch : public ::testing::Test {
protected:
    test::TempAppRoot root;
    InMemoryPreferenceStore prefs;
    std::shared_ptr<InMemorySecureStore> secrets = std::make_shared<InMemorySecureStore>();

    void SetUp() override
    {
        setAppPreferences(&prefs);
        setApplicationSecureStore(secrets);
        CrashRecovery::resetForTests();
    }

    void TearDown() override
    {
        skillUsageStore().load(std::nullopt);
        CrashRecovery::resetForTests();
        setApplicationSecureStore(std::make_shared<InMemorySecureStore>());
        // The global pointer refers to a member of this fixture, so it is unset while that member
        // still exists.
        setAppPreferences(nullptr);
    }

    // What A does in a working session, leaving one value of each kind that A owns.
    void workAs(const QString& user, const QString& tag)
    {
        // A fresh container for each session, disposed at the end, means that what a later
        // container finds came from the shared stores or global objects and not from provider
        // state kept in memory.
        std::unique_ptr<StateContainer> c = signedInContainer(user);
        McpOAuthToken token;
        token.accessToken = tag + QStringLiteral("-access");
        token.refreshToken = tag + QStringLiteral("-refresh");
        token.resource = kServerUrl;
        std::shared_ptr<McpOAuthTokenStore> tokens = c->read(mcpOAuthTokenStoreProvider);
        runTask(tokens->saveToken(kServer, token));
        runTask(tokens->saveClientId(kServer, tag + QStringLiteral("-client")));
        runTask(c->read(pluginSecretsStoreProvider)->write({{kPlugin, {{QStringLiteral("api_key"), tag + QStringLiteral("-key")}}}}));
        // Both switches are turned on because off is what the other account is expected to see; a
        // leaked value would then show up as true.
        setAllowRemoteControl(*c, true);
        setAllowOutgoingRemoteControl(*c, true);
        runTask(c->read(activeProjectIdProvider).set(tag + QStringLiteral("-project")));
        runTask(CrashRecovery::markSessionStart(tag + QStringLiteral("-session"), user));
        skillUsageStore().load(user);
        skillUsageStore().recordSkillUsage(tag + QStringLiteral("-skill"));
        c->dispose();
        // Signing out leaves the skill ranking to nobody.
        skillUsageStore().load(std::nullopt);
    }

    // Joins the keys of both stores, preferences first, so the ownership check covers plain
    // settings and secrets in one pass.
    QStringList createdKeys() const { return prefs.keys() + secrets->keys(); }
};

// Three stages over the same stores: A works and leaves, B looks for A's values and changes its
// own, and A returns. Server and plugin names are the same for both accounts, so only the account
// part of a key can keep their values apart.
TEST_F(AccountSwitch, BReachesNothingAWorkedWithAndEveryStoredKeyIsAnAccountsOrTheDevices)
{
    workAs(kA, QStringLiteral("A"));

    std::unique_ptr<StateContainer> b = signedInContainer(kB);
    std::shared_ptr<McpOAuthTokenStore> tokens = b->read(mcpOAuthTokenStoreProvider);
    // The same server name and URL that A saved under, so the empty answer comes from the account
    // and not from a mismatched lookup.
    EXPECT_EQ(runTask(tokens->readToken(kServer, kServerUrl)), std::nullopt);
    EXPECT_EQ(runTask(tokens->readClientId(kServer)), std::nullopt);
    EXPECT_TRUE(runTask(b->read(pluginSecretsStoreProvider)->read()).isEmpty());
    loadRemoteControlPrefs(*b);
    EXPECT_FALSE(b->read(allowRemoteControlProvider).value());
    EXPECT_FALSE(b->read(allowOutgoingRemoteControlProvider).value());
    // A had set A-project; B has chosen nothing and so gets the default project id.
    EXPECT_EQ(b->read(activeProjectIdProvider).value(), QString::fromLatin1(kDefaultProjectId));
    EXPECT_EQ(runTask(CrashRecovery::detectCrash(kB)), std::nullopt);
    skillUsageStore().load(kB);
    EXPECT_TRUE(skillUsageStore().entries().isEmpty());

    // B clearing and saving its own leaves A's in place.
    runTask(tokens->clearToken(kServer));
    // B writes the same plugin and option name that A used. Were the key shared, A would later
    // read B-key here instead of A-key.
    runTask(b->read(pluginSecretsStoreProvider)->write({{kPlugin, {{QStringLiteral("api_key"), QStringLiteral("B-key")}}}}));
    b->dispose();

    const QStringList keys = createdKeys();
    // Guards the loop below, which would pass without checking anything if no key had been stored.
    ASSERT_FALSE(keys.isEmpty());
    for (const QString& key : keys) {
        // The owner is parsed from the key itself. A key passes when it names A or B or counts as
        // a device key; one with no owner that is not a device key fails and is printed.
        const std::optional<QString> owner = accountOfStoreKey(key);
        EXPECT_TRUE((owner && (*owner == kA || *owner == kB)) || isDeviceStoreKey(key)) << key.toStdString();
    }

    // A comes back to everything A left.
    std::unique_ptr<StateContainer> a = signedInContainer(kA);
    // B has cleared its token for this very server by now, so finding A's token shows that the
    // clearing stayed within B's account.
    const std::optional<McpOAuthToken> back = runTask(a->read(mcpOAuthTokenStoreProvider)->readToken(kServer, kServerUrl));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->accessToken, QStringLiteral("A-access"));
    const PluginSecretsMap plugin = runTask(a->read(pluginSecretsStoreProvider)->read());
    ASSERT_EQ(plugin.size(), 1);
    // The map is a list of pairs: the first plugin's options, then the value of its first option.
    EXPECT_EQ(plugin.front().second.front().second, QStringLiteral("A-key"));
    loadRemoteControlPrefs(*a);
    EXPECT_TRUE(a->read(allowRemoteControlProvider).value());
    EXPECT_EQ(a->read(activeProjectIdProvider).value(), QStringLiteral("A-project"));
    EXPECT_EQ(runTask(CrashRecovery::detectCrash(kA)), QStringLiteral("A-session"));
    skillUsageStore().load(kA);
    EXPECT_TRUE(skillUsageStore().entries().contains(QStringLiteral("A-skill")));
    a->dispose();
}

// Covers a race: the plugin loaders read global snapshots, not a container, so a slow read started
// for A could fill them after B has signed in. The two gates make the order of the answers fixed,
// with A's first and B's second.
TEST_F(AccountSwitch, APluginSecretNeverReachesWhatTheLoadersReadForB)
{
    auto store = std::make_shared<HeldSecureStore>();
    setApplicationSecureStore(store);
    // One secret for the plugin's own options and one for its server, under the key
    // weather@market/notes, so both loaders have something to leak.
    const PluginSecretsMap aSecrets{{kPlugin, {{QStringLiteral("api_key"), QStringLiteral("A-KEY")}}},
                                    {kPlugin + u'/' + kServer, {{QStringLiteral("token"), QStringLiteral("A-KEY")}}}};
    runTask(PluginSecretsStore(accountSecureStore(store, kA)).write(aSecrets));
    // Joins the output of both loaders into one string. With nothing loaded that is an empty
    // object followed by null, the exact text expected at the end.
    const auto seen = [] {
        return QString::fromStdString(loadPluginOptions(kPlugin).dump() + loadMcpServerUserConfig(kPlugin, kServer).value_or(Json()).dump());
    };

    std::unique_ptr<StateContainer> a = signedInContainer(kA);
    runTask(firstAsyncData(*a, pluginSecretsHydrationProvider));
    // Proves that A's secret does reach the loaders while A is signed in; without this the later
    // checks for its absence would prove nothing.
    ASSERT_TRUE(seen().contains(QStringLiteral("A-KEY")));

    // A's container reads again as B signs in, and the keyring is slow: A's read answers while
    // B's still waits.
    store->held.insert(accountStoreKey(kA, QStringLiteral("plugin_secrets")), Completer<void>());
    // The gates have to be in place before the provider is invalidated, or the new reads could
    // finish before B signs in.
    store->held.insert(accountStoreKey(kB, QStringLiteral("plugin_secrets")), Completer<void>());
    a->invalidate(pluginSecretsHydrationProvider);
    (void)a->read(pluginSecretsHydrationProvider);
    std::unique_ptr<StateContainer> b = signedInContainer(kB);
    (void)b->read(pluginSecretsHydrationProvider);
    EXPECT_FALSE(seen().contains(QStringLiteral("A-KEY"))) << "before any read answered";
    // Releases A's read alone. B is already signed in, so the answer arrives late and must not
    // bring A's values back into what the loaders see.
    store->held[accountStoreKey(kA, QStringLiteral("plugin_secrets"))].complete();
    runTask(firstAsyncData(*a, pluginSecretsHydrationProvider));
    EXPECT_FALSE(seen().contains(QStringLiteral("A-KEY"))) << "after A's late read answered";
    store->held[accountStoreKey(kB, QStringLiteral("plugin_secrets"))].complete();
    runTask(firstAsyncData(*b, pluginSecretsHydrationProvider));
    // B has stored no secrets, so its finished read leaves both loaders empty.
    EXPECT_EQ(seen(), QStringLiteral("{}null"));
    a->dispose();
    b->dispose();
    // The snapshots are global and outlive both containers, so they are emptied for the tests that
    // follow.
    PluginOptionSnapshots::clear();
}

TEST_F(AccountSwitch, WhatEarlierVersionsKeptWithoutAnAccountGoesOnlyToTheAccountSignedInLast)
{
    // As an earlier version left the stores, A having been the last to sign in.
    prefs.setString(QStringLiteral("cr_last_user_id"), kA);
    prefs.setString(QStringLiteral("active_project_id_v1"), QStringLiteral("old-project"));
    prefs.setBool(QStringLiteral("allow_remote_control_v1"), true);
    runTask(secrets->write(McpOAuthTokenStore::clientKey(kServer), QByteArray("old-client")));
    runTask(secrets->write(QStringLiteral("plugin_secrets"), QByteArray(R"({"weather@market":{"api_key":"old-key"}})")));

    // B signs in first on the new version and finds nothing of it.
    std::unique_ptr<StateContainer> b = signedInContainer(kB);
    migrateLegacyPreferences(prefs, kB);
    EXPECT_EQ(runTask(b->read(mcpOAuthTokenStoreProvider)->readClientId(kServer)), std::nullopt);
    EXPECT_TRUE(runTask(b->read(pluginSecretsStoreProvider)->read()).isEmpty());
    EXPECT_EQ(b->read(activeProjectIdProvider).value(), QString::fromLatin1(kDefaultProjectId));
    // B starts a session of its own before A returns, so A's takeover is tested after another
    // account has been in use.
    runTask(CrashRecovery::markSessionStart(QStringLiteral("b-session"), kB));
    b->dispose();

    // A then takes over what was A's; a switch given before is not taken as given.
    migrateLegacyPreferences(prefs, kA);
    std::unique_ptr<StateContainer> a = signedInContainer(kA);
    // The old client id is now found through A's own account store, although it was written to the
    // shared store under a key without an account.
    EXPECT_EQ(runTask(a->read(mcpOAuthTokenStoreProvider)->readClientId(kServer)), QStringLiteral("old-client"));
    EXPECT_EQ(runTask(a->read(pluginSecretsStoreProvider)->read()).size(), 1);
    EXPECT_EQ(a->read(activeProjectIdProvider).value(), QStringLiteral("old-project"));
    loadRemoteControlPrefs(*a);
    // The old store held true, yet the switch reads false: remote control has to be allowed again
    // by the account itself, unlike the project id, which carries over.
    EXPECT_FALSE(a->read(allowRemoteControlProvider).value());
    a->dispose();
    // Once A has taken them over, the old entries are gone from both stores, so no other account
    // can pick them up later.
    EXPECT_FALSE(prefs.contains(QStringLiteral("active_project_id_v1")));
    EXPECT_EQ(runTask(secrets->read(McpOAuthTokenStore::clientKey(kServer))), std::nullopt);
    EXPECT_EQ(runTask(secrets->read(QStringLiteral("plugin_secrets"))), std::nullopt);
}

} // namespace
} // namespace tallisk
