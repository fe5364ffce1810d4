/*
 * Runs the persist and forget calls against a settings controller and a secrets store that both
 * sit on in-memory doubles, then checks where each value ends up: the settings document, the
 * secure store or the snapshots the loaders read. The fixture hands both to the code under test
 * through provider overrides in a StateContainer. The snapshots are shared by the whole process,
 * so they are cleared before and after each test, or one test's values would appear in the next
 * one's loads. Steps within a test build on the state left by earlier ones, so their order
 * matters.
 */
#include "plugin_system/plugin_options_persistence.h"

#include "app/state/settings_providers.h"
#include "platform/in_memory_secure_store.h"
#include "plugin_system/plugin_list_provider.h"
#include "plugin_system/plugin_options_storage.h"
#include "services/settings_sync/user_settings_controller.h"
#include "tests/support/async_test.h"
#include "tests/support/memory_settings.h"
#include "utils/state/state_container.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace tallisk;
using namespace tallisk::test;

namespace {

// A secure store whose writes can be made to fail.
class FlakySecureStore final : public SecureStore {
public:
    // Looked at on each write, so a test can fill the store first and turn failures on later;
    // reads and removals keep working.
    bool failWrites = false;
    Task<std::optional<QByteArray>> read(QString key) override { return inner.read(std::move(key)); }
    Task<void> write(QString key, QByteArray bytes) override
    {
        if (failWrites)
            throw std::runtime_error("secure store locked");
        return inner.write(std::move(key), std::move(bytes));
    }
    Task<void> remove(QString key) override { return inner.remove(std::move(key)); }
    bool isPersistent() const override { return false; }
    InMemorySecureStore inner;
};

// The key doubles as the title. Fields other than title, description and sensitive keep their
// defaults.
PluginUserConfigMap declarations(std::initializer_list<std::pair<const char*, bool>> keys)
{
    PluginUserConfigMap out;
    for (const auto& [key, sensitive] : keys) {
        PluginUserConfigOption o;
        o.title = key;
        o.description = "d";
        o.sensitive = sensitive;
        out.append({key, o});
    }
    return out;
}

// Taken from the snapshot, not the secure store, and in the snapshot's order, so comparing with a
// list also compares the order.
QStringList secretKeys()
{
    QStringList out;
    for (const auto& entry : PluginOptionSnapshots::secrets())
        out << entry.first;
    return out;
}

class PluginOptionsPersistenceTest : public ::testing::Test {
protected:
    StateContainer c;
    std::shared_ptr<StoredSettings> repo = std::make_shared<StoredSettings>();
    std::shared_ptr<UserSettingsController> controller;
    std::shared_ptr<FlakySecureStore> secure = std::make_shared<FlakySecureStore>();

    void SetUp() override
    {
        PluginOptionSnapshots::clear();
        // Seeds an old option and a server entry so that replacing can be told from merging: "old"
        // has to vanish when options are saved, while server "b" has to survive.
        repo->stored = Json{{"plugin_configs", {{"tools@mkt", {{"options", {{"old", 1}}}, {"mcp_servers", {{"b", {{"k", "v"}}}}}}}}}};
        controller = std::make_shared<UserSettingsController>(repo, UserSettingsController::Options{});
        runTask(controller->loadFromServer());
        auto ctl = controller;
        c.overrideWith(userSettingsControllerProvider, [ctl](StateContainer&) { return ctl; });
        auto store = secure;
        // Each PluginSecretsStore made here shares the one FlakySecureStore, so flipping
        // failWrites or reading through a second store object acts on the same entry.
        c.overrideWith(pluginSecretsStoreProvider, [store](StateContainer&) { return std::make_shared<PluginSecretsStore>(store); });
    }
    void TearDown() override
    {
        c.dispose();
        PluginOptionSnapshots::clear();
    }
    // Reads the controller's in-memory document, so a change shows here before it is saved to the
    // repository.
    Json configs() const { return controller->document()->toJson()["plugin_configs"]; }
};

TEST_F(PluginOptionsPersistenceTest, ValuesAreSplitBetweenTheSecureStoreAndTheSettings)
{
    runTask(persistPluginOptions(c, "tools@mkt", Json{{"token", "s3cr3t"}, {"region", "eu"}}, declarations({{"token", true}, {"region", false}})));
    EXPECT_EQ(configs()["tools@mkt"], Json({{"options", {{"region", "eu"}}}, {"mcp_servers", {{"b", {{"k", "v"}}}}}}))
        << "the plain values replace the old ones whole; the servers' stay";
    EXPECT_FALSE(configs().dump().find("s3cr3t") != std::string::npos) << "a sensitive value never reaches the settings";
    EXPECT_EQ(loadPluginOptions("tools@mkt"), Json({{"region", "eu"}, {"token", "s3cr3t"}}));

    // "key" has no declaration and so counts as plain. "pw" is sensitive, and secrets are held as
    // text, so the number 7 loads back as "7".
    runTask(persistMcpServerUserConfig(c, "tools@mkt", "a", Json{{"key", "k1"}, {"pw", 7}}, declarations({{"pw", true}})));
    EXPECT_EQ(configs()["tools@mkt"]["mcp_servers"], Json({{"b", {{"k", "v"}}}, {"a", {{"key", "k1"}}}}));
    EXPECT_EQ(configs()["tools@mkt"]["options"], Json({{"region", "eu"}}));
    EXPECT_EQ(loadMcpServerUserConfig("tools@mkt", "a"), Json({{"key", "k1"}, {"pw", "7"}}));

    // All plain now: the plugin's own secrets go, its server's stay.
    runTask(persistPluginOptions(c, "tools@mkt", Json{{"region", "us"}}, declarations({{"token", true}})));
    // The values no longer include "token", so the split yields no secrets and the entry
    // "tools@mkt" is removed; "tools@mkt/a" is a key of its own and does not match.
    EXPECT_EQ(secretKeys(), QStringList{"tools@mkt/a"});

    runTask(persistPluginOptions(c, "tools@mkt2", Json{{"token", "x"}}, declarations({{"token", true}})));
    // Ownership is decided on the id before the "/", compared whole: "tools@mkt/a" goes with its
    // plugin, while "tools@mkt2" stays despite the common prefix.
    runTask(forgetStoredPluginState(c, [](const QString& id) { return id == "tools@mkt"; }, {}));
    EXPECT_EQ(secretKeys(), QStringList{"tools@mkt2"});
    EXPECT_FALSE(configs().contains("tools@mkt"));
    EXPECT_EQ(runTask(PluginSecretsStore(secure).read()).size(), 1) << "the snapshot is what the store holds";

    // A store that refuses the write fails the call before the settings change.
    secure->failWrites = true;
    const Json before = configs();
    // The exception leaves the store update before the snapshot or the settings are touched, so
    // both still show the state with "x".
    EXPECT_THROW(runTask(persistPluginOptions(c, "tools@mkt2", Json{{"token", "y"}, {"n", 1}}, declarations({{"token", true}}))), std::runtime_error);
    EXPECT_EQ(configs(), before);
    EXPECT_EQ(loadPluginOptions("tools@mkt2"), Json({{"token", "x"}}));
}

// An update of the plugin may stop calling an option sensitive: the value already in the secure
// store stays a secret for the model's text and for the settings that go to the backend.
TEST_F(PluginOptionsPersistenceTest, AStoredSecretStaysSecretWhenTheManifestStopsMarkingIt)
{
    runTask(persistPluginOptions(c, "tools@mkt", Json{{"token", "s3cr3t"}}, declarations({{"token", true}})));
    runTask(persistMcpServerUserConfig(c, "tools@mkt", "srv", Json{{"pw", "p4ss"}}, declarations({{"pw", true}})));
    const PluginUserConfigMap flipped = declarations({{"token", false}});

    // The flipped declaration calls the option plain, but its name is still among the held keys,
    // and either one is enough to withhold the value.
    EXPECT_EQ(substituteUserConfigInContent("key=${user_config.token}", loadPluginOptions("tools@mkt"), flipped, heldSecretKeys("tools@mkt")),
              "key=[sensitive option 'token' not available in skill content]");
    EXPECT_EQ(substituteUserConfigInContent("key=${user_config.token}", loadPluginOptions("tools@mkt"), PluginUserConfigMap{},
                                            heldSecretKeys("tools@mkt")),
              "key=[sensitive option 'token' not available in skill content]")
        << "nor when the option is no longer declared at all";

    // "token" is already held, so its new value goes to the secure store again; "region" is
    // neither held nor declared sensitive and lands in the settings.
    runTask(persistPluginOptions(c, "tools@mkt", Json{{"token", "n3w-s3cr3t"}, {"region", "eu"}}, flipped));
    runTask(persistMcpServerUserConfig(c, "tools@mkt", "srv", Json{{"pw", "n3w-p4ss"}}, declarations({{"pw", false}})));
    const std::string settings = configs().dump();
    // The old value is a substring of the new one, so one search rules out both.
    EXPECT_EQ(settings.find("s3cr3t"), std::string::npos) << settings;
    EXPECT_EQ(settings.find("p4ss"), std::string::npos) << settings;
    EXPECT_EQ(configs()["tools@mkt"]["options"], Json({{"region", "eu"}}));
    EXPECT_EQ(loadPluginOptions("tools@mkt")["token"], "n3w-s3cr3t");
    EXPECT_EQ(loadMcpServerUserConfig("tools@mkt", "srv"), Json({{"pw", "n3w-p4ss"}}));
    EXPECT_EQ(heldSecretKeys("tools@mkt/srv"), QSet<QString>{"pw"});
}

} // namespace
