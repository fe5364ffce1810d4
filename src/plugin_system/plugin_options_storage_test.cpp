/*
 * Tests plugin option handling by putting values in directly and comparing exact results. The
 * loader tests fill the process-wide snapshots by hand and read them back merged, while
 * validation, splitting and substitution work on values passed as arguments. The store tests drive
 * the coroutines to completion with runTask and look at the raw bytes under the entry's key as
 * well as the parsed map, since what is left in the store matters as much as what a read returns.
 */
#include "plugin_system/plugin_options_storage.h"

#include "platform/in_memory_secure_store.h"
#include "tests/support/async_test.h"
#include "tests/support/temp_app_root.h"
#include "tools/file_tools_sandbox.h"
#include "utils/async/timeout.h"
#include "utils/failures.h"

#include <gtest/gtest.h>

using namespace tallisk;
using namespace tallisk::test;

namespace {

// The parse result is dereferenced unchecked, so the JSON given here must be a declaration map the
// parser accepts.
PluginUserConfigMap declarations(const Json& json) { return *parseUserConfigMap(json); }

class PluginOptionsTest : public ::testing::Test {
protected:
    // The snapshots outlive a test, so they are emptied before it and again afterwards; otherwise
    // one test's values would show up in the next loader call in this process.
    void SetUp() override { PluginOptionSnapshots::clear(); }
    void TearDown() override { PluginOptionSnapshots::clear(); }
};

TEST_F(PluginOptionsTest, ValidatesValuesAgainstTheirDeclarations)
{
    const PluginUserConfigMap d = declarations({
        {"name", {{"type", "string"}, {"title", "Name"}, {"description", "d"}, {"required", true}}},
        {"tags", {{"type", "string"}, {"title", "Tags"}, {"description", "d"}, {"multiple", true}, {"required", true}}},
        {"count", {{"type", "number"}, {"title", "Count"}, {"description", "d"}, {"min", 1}, {"max", 10}}},
        {"on", {{"type", "boolean"}, {"title", "On"}, {"description", "d"}}},
        {"dir", {{"type", "directory"}, {"title", "Dir"}, {"description", "d"}}},
    });
    // The whole error list is compared, order included: errors come in declaration order. An empty
    // array satisfies a required list, but an empty text counts as not provided. In the fourth row
    // the lone text "t" for tags brings no error, while the text "5" is not taken as a number.
    const struct {
        Json values;
        QStringList errors;
    } cases[] = {
        {{{"name", "x"}, {"tags", Json::array()}}, {}},
        {{{"name", ""}, {"tags", Json::array({"a"})}}, {"Name is required but not provided"}},
        {{{"name", "x"}, {"tags", Json::array({1})}, {"count", 0}}, {"Tags must be an array of strings", "Count must be at least 1"}},
        {{{"name", Json::array({"x"})}, {"tags", "t"}, {"count", "5"}, {"on", "yes"}, {"dir", 3}},
         {"Name must be a string, not an array", "Count must be a number", "On must be a boolean", "Dir must be a path string"}},
        {{{"name", "x"}, {"tags", Json::array()}, {"count", 11.5}}, {"Count must be at most 10"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(validateUserConfig(c.values, d).errors, c.errors) << c.values.dump();
}

TEST_F(PluginOptionsTest, SecretsOverlayPlainValuesAndStayApart)
{
    PluginConfig config;
    config.options = Json{{"token", "plain"}, {"region", "eu"}};
    config.mcpServers = Json{{"srv", {{"url", "u"}}}};
    PluginOptionSnapshots::setConfigs({{"p@m", config}});
    // The server's secrets sit under the plugin id, a slash and the server name, so "key" reaches
    // only srv's values and not the plugin's own.
    PluginOptionSnapshots::setSecrets({{"p@m", {{"token", "secret"}}}, {"p@m/srv", {{"key", "k"}}}});
    EXPECT_EQ(loadPluginOptions("p@m"), Json({{"token", "secret"}, {"region", "eu"}}));
    // An unknown plugin gives an empty object, whereas an unknown server below gives no value at
    // all.
    EXPECT_EQ(loadPluginOptions("other@m"), Json::object());
    EXPECT_EQ(loadMcpServerUserConfig("p@m", "srv"), Json({{"url", "u"}, {"key", "k"}}));
    EXPECT_FALSE(loadMcpServerUserConfig("p@m", "none"));

    const PluginUserConfigMap d = declarations({{"token", {{"type", "string"}, {"title", "T"}, {"description", "d"}, {"sensitive", true}}}});
    // Only token is declared; n and list have no declaration and stay plain with their JSON types
    // kept.
    const auto [plain, sensitive] = splitBySensitivity(Json{{"token", "s"}, {"n", 5.0}, {"list", Json::array({"a", true})}}, d);
    EXPECT_EQ(plain, Json({{"n", 5.0}, {"list", Json::array({"a", true})}}));
    EXPECT_EQ(sensitive, (QList<std::pair<QString, QString>>{{"token", "s"}}));
    // A floating-point 5.0 keeps its decimal part, and list items are joined without quotes.
    EXPECT_EQ(optionValueText(5.0), "5.0");
    EXPECT_EQ(optionValueText(Json::array({"a", 1, false})), "[a, 1, false]");
}

TEST_F(PluginOptionsTest, SubstitutionFillsPlaceholders)
{
    TempAppRoot root;
    FileToolsSandbox::resetForTests();
    FileToolsSandbox::warmAppDataRoot();
    const QString text = substitutePluginVariables("${DOVIVO_PLUGIN_ROOT}/a ${QV_PLUGIN_ROOT} ${QV_PLUGIN_DATA}", "C:\\x\\p", "p@m", "u1");
    EXPECT_TRUE(text.startsWith("C:/x/p/a C:/x/p ")) << text.toStdString();
    // The "@" of the plugin id is written as "+40" in the folder name. Only the end is compared
    // because the front depends on the temporary root.
    EXPECT_TRUE(text.endsWith("/plugins/data/p+40m")) << text.toStdString();

    const Json values = {{"key", "v"}, {"n", 2}};
    EXPECT_EQ(substituteUserConfigVariables("${user_config.key}-${user_config.n}", values), "v-2");
    try {
        substituteUserConfigVariables("${user_config.gone}", values);
        // Reached only when nothing was thrown, so a silently skipped placeholder fails the test.
        FAIL();
    } catch (const StateError& e) {
        EXPECT_EQ(failureText(std::current_exception()), "Bad state: Missing required user configuration value: gone");
    }
    const PluginUserConfigMap d = declarations({{"key", {{"type", "string"}, {"title", "K"}, {"description", "d"}, {"sensitive", true}}}});
    // Three outcomes in one text: a sensitive key gives a notice although it has a value, the
    // undeclared n is filled in, and x without a value stays as written instead of throwing.
    EXPECT_EQ(substituteUserConfigInContent("${user_config.key} ${user_config.n} ${user_config.x}", values, d),
              "[sensitive option 'key' not available in skill content] 2 ${user_config.x}");
}

TEST_F(PluginOptionsTest, TheSecretsEntryIsOneJsonObject)
{
    auto secure = std::make_shared<InMemorySecureStore>();
    PluginSecretsStore store(secure);
    EXPECT_TRUE(runTask(store.read()).isEmpty());
    // Content that cannot be understood reads as no secrets and is kept aside whole, once.
    const QByteArray bad[] = {QByteArray("[1]"), QByteArray(R"({"p@m": "text"})"), QByteArray("{oops")};
    // Three kinds of damage: valid JSON that is no object, an object whose plugin holds a text,
    // and broken JSON. The read itself moves the bytes away, so the entry is gone afterwards.
    for (const QByteArray& bytes : bad) {
        runTask(secure->write("plugin_secrets", bytes));
        EXPECT_TRUE(runTask(store.read()).isEmpty()) << bytes.toStdString();
        EXPECT_FALSE(runTask(secure->read("plugin_secrets"))) << bytes.toStdString();
    }
    EXPECT_EQ(runTask(secure->read("plugin_secrets.corrupt")), bad[0]);
    EXPECT_EQ(runTask(secure->read("plugin_secrets.corrupt.2")), bad[1]);
    EXPECT_EQ(runTask(secure->read("plugin_secrets.corrupt.3")), bad[2]);
    // A partly readable entry keeps its readable part for the next write.
    const QByteArray partly = R"({"p@m": {"token": "t"}, "q@m": 5})";
    runTask(secure->write("plugin_secrets", partly));
    EXPECT_EQ(runTask(store.read()), (PluginSecretsMap{{"p@m", {{"token", "t"}}}}));
    // The copy holds the original bytes whole, including the q@m part that the returned map lacks.
    EXPECT_EQ(runTask(secure->read("plugin_secrets.corrupt.4")), partly);
    EXPECT_EQ(runTask(store.read()).size(), 1);
    // The second read makes no further copy, so repeated reads don't pile up copies of the same
    // damage.
    EXPECT_FALSE(runTask(secure->read("plugin_secrets.corrupt.5")));
    runTask(store.write({{"p@m", {{"token", "t"}}}}));
    EXPECT_EQ(runTask(secure->read("plugin_secrets")), QByteArray(R"({"p@m":{"token":"t"}})"));
    EXPECT_EQ(runTask(store.read()), (PluginSecretsMap{{"p@m", {{"token", "t"}}}}));
    // Writing an empty map removes the entry rather than storing an empty object.
    runTask(store.write({}));
    EXPECT_FALSE(runTask(secure->read("plugin_secrets")));
}

// A secure store whose every operation takes a while, as the platform's does.
class SlowSecureStore final : public SecureStore {
public:
    Task<std::optional<QByteArray>> read(QString key) override
    {
        // Waiting before the access leaves a gap between the read and the write of an update, in
        // which another operation could slip in.
        co_await sleepFor(5);
        co_return co_await inner_.read(key);
    }
    Task<void> write(QString key, QByteArray bytes) override
    {
        co_await sleepFor(5);
        co_await inner_.write(key, bytes);
    }
    Task<void> remove(QString key) override
    {
        co_await sleepFor(5);
        co_await inner_.remove(key);
    }
    bool isPersistent() const override { return false; }

private:
    InMemorySecureStore inner_;
};

// Joins two updates into the single task runTask takes. Both are held by value, so they live until
// the second has finished; the maps they return are dropped.
Task<void> both(Task<PluginSecretsMap> a, Task<PluginSecretsMap> b)
{
    co_await std::move(a);
    co_await std::move(b);
}

TEST_F(PluginOptionsTest, OverlappingSecretChangesAreNotLost)
{
    auto secure = std::make_shared<SlowSecureStore>();
    // Two store objects over one entry, as two accounts' containers would have.
    PluginSecretsStore first(secure), second(secure);
    auto add = [](QString key) {
        // The key is captured by copy because the change runs after add has returned.
        return [key](PluginSecretsMap map) {
            map.append({key, {{"token", key}}});
            return map;
        };
    };
    Task<PluginSecretsMap> a = first.update(add("a@m"));
    Task<PluginSecretsMap> b = second.update(add("b@m"));
    runTask(both(std::move(a), std::move(b)));
    // Had both updates read the empty entry, the later write would leave one plugin only. The list
    // comparison also fixes the order, a@m before b@m.
    EXPECT_EQ(runTask(first.read()), (PluginSecretsMap{{"a@m", {{"token", "a@m"}}}, {"b@m", {{"token", "b@m"}}}}));
}

} // namespace
