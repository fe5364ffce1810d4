/*
 * Checks the merge rules on JSON texts, the effective settings built from four layers, the
 * plugin-only restriction and the managed files on disk. Expected values are written as JSON and
 * parsed by j, so they read like the settings files themselves. The ManagedSettingsTest fixture
 * only points an environment variable at a temporary folder; its tests need an override that reads
 * this variable to be in place already.
 */
#include "utils/settings/settings_layers.h"

#include "utils/settings/user_settings.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

namespace tallisk {
namespace {

Json j(const char* text)
{
    return parseJson(QByteArray(text));
}

std::optional<Json> layer(const char* text)
{
    // std::in_place builds the Json directly inside the optional, so no conversion between the two
    // types has to be chosen.
    return std::optional<Json>(std::in_place, j(text));
}

TEST(SettingsLayersTest, MergeCases)
{
    struct Case {
        std::vector<const char*> layers;
        const char* expected;
    };
    const Case cases[] = {
        {{R"j({"permissions":{"allow":["Read","Bash"]}})j", R"j({"permissions":{"allow":["Bash","Edit"]}})j"},
         R"j({"permissions":{"allow":["Read","Bash","Edit"]}})j"},
        {{R"j({"ui":{"theme":"dark","editor_font_size":12}})j", R"j({"ui":{"editor_font_size":16,"language":"zh"}})j"},
         R"j({"ui":{"theme":"dark","editor_font_size":16,"language":"zh"}})j"},
        {{R"j({"ai":{"language":"en"},"x":[1]})j", R"j({"ai":"text","x":{"a":1}})j"}, R"j({"ai":"text","x":{"a":1}})j"},
        {{R"j({"custom_system_prompt":"p","b":1})j", R"j({"custom_system_prompt":null,"a":2})j"},
         R"j({"custom_system_prompt":null,"b":1,"a":2})j"},
        // Repeated scalars go, 1 and 1.0 alike; objects always stay.
        {{R"j({"l":[1,"a",{"m":1}]})j", R"j({"l":[1.0,"a",{"m":1},null,null]})j"}, R"j({"l":[1,"a",{"m":1},{"m":1},null]})j"},
        {{R"j({"enabled_persona_ids":["general","office"]})j", R"j({"enabled_persona_ids":["office","dev"]})j"},
         R"j({"enabled_persona_ids":["general","office","dev"]})j"},
    };
    for (const Case& c : cases) {
        std::vector<Json> layers;
        for (const char* l : c.layers)
            layers.push_back(j(l));
        // A copy taken before the merge shows below that the input layers were not changed.
        const std::vector<Json> before = layers;
        const Json merged = mergeSettingsJson(layers);
        // The dumped texts are compared because 1 and 1.0 are equal as values but print
        // differently: this shows that the first one kept its place in the list.
        EXPECT_EQ(merged.dump(), j(c.expected).dump()) << c.expected;
        EXPECT_EQ(layers, before);
    }
    const Json hooks = mergeSettingsJson({j(R"j({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"a"}]}]}})j"),
                                          j(R"j({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"a"}]}]}})j")});
    // The two groups are identical, yet both stay, since objects never count as repeats.
    EXPECT_EQ(UserSettings::fromJson(hooks).hooks[0].groups.size(), 2);
    // A merged null reads back as the field's default.
    EXPECT_FALSE(UserSettings::fromJson(mergeSettingsJson({j(R"j({"custom_system_prompt":"p"})j"), j(R"j({"custom_system_prompt":null})j")}))
                     .customSystemPrompt);
}

TEST(SettingsLayersTest, FourLayersMergeIntoTheEffectiveSettings)
{
    UserSettings user;
    user.enabledPersonaIds = {"general", "office"};
    user.permissions.allow = {permissionRuleValueFromString("Read")};
    user.customSystemPrompt = QStringLiteral("user prompt");
    // The project layer sets values that the local layer then overrides (lsp_enabled) or leaves
    // alone (ui.theme), and lists that join the user's.
    const std::optional<Json> project = layer(R"j({"lsp_enabled":true,"enabled_persona_ids":["office","dev"],"permissions":{"allow":["Bash"]},"ui":{"theme":"dark"}})j");
    const std::optional<Json> local = layer(R"j({"lsp_enabled":false,"custom_system_prompt":null,"ui":{"editor_font_size":18}})j");
    const UserSettings merged = mergeEffectiveSettings(user, project, local, j(R"j({"strict_plugin_only_customization":true})j"));
    EXPECT_FALSE(merged.lspEnabled);
    // "office" stands in both the user's list and the project's and is kept once, at its first
    // place.
    EXPECT_EQ(merged.enabledPersonaIds, (QStringList{"general", "office", "dev"}));
    EXPECT_EQ(merged.permissions.allow.size(), 2u);
    // The local null replaces the user's prompt, and a null reads back as no prompt.
    EXPECT_FALSE(merged.customSystemPrompt);
    EXPECT_EQ(merged.ui.theme, "dark");
    EXPECT_EQ(merged.ui.editorFontSize, 18);
    // The managed value wins over every layer.
    EXPECT_TRUE(mergeEffectiveSettings(user, project, local, j(R"j({"lsp_enabled":true})j")).lspEnabled);
    // With no other layer the result is the user document written to JSON and read back, so this
    // also checks that the round trip loses nothing for this user.
    EXPECT_EQ(mergeEffectiveSettings(user, std::nullopt, std::nullopt, Json::object()), user);
    // The number replaces the whole "ui" object in the merge, and reading it back as a record
    // throws.
    EXPECT_THROW(mergeEffectiveSettings(user, layer(R"j({"ui":3})j"), std::nullopt, Json::object()), Error);
}

TEST(SettingsLayersTest, PluginOnlyRestriction)
{
    struct Case {
        const char* managed;
        const char* area;
        bool restricted;
    };
    const Case cases[] = {
        {R"j({"strict_plugin_only_customization":["hooks"]})j", "hooks", true},
        {R"j({"strict_plugin_only_customization":["hooks"]})j", "skills", false},
        {R"j({"strict_plugin_only_customization":true})j", "mcp", true},
        {R"j({"strict_plugin_only_customization":false})j", "mcp", false},
        {R"j({"strict_plugin_only_customization":"hooks"})j", "hooks", false},
        {R"j({"strict_plugin_only_customization":{"hooks":true}})j", "hooks", false},
        {R"j({})j", "agents", false},
    };
    // The last three cases show that a text, an object and a missing key restrict nothing, even
    // where they mention the area.
    for (const Case& c : cases)
        EXPECT_EQ(isRestrictedToPluginOnly(j(c.managed), QString::fromUtf8(c.area)), c.restricted) << c.managed << c.area;
}

class ManagedSettingsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        // Set anew for each test, because the temporary folder's path differs each time.
        qputenv("QV_MANAGED_SETTINGS_PATH", dir.path().toUtf8());
    }
    void TearDown() override { qunsetenv("QV_MANAGED_SETTINGS_PATH"); }

    void write(const QString& name, const QByteArray& bytes)
    {
        // Creates the parent folder first, so a name such as "managed-settings.d/b.json" can be
        // written straight away.
        QDir(dir.path()).mkpath(QFileInfo(dir.filePath(name)).path());
        QFile f(dir.filePath(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }

    QTemporaryDir dir;
};

TEST_F(ManagedSettingsTest, MainFileThenSortedDropIns)
{
    EXPECT_EQ(managedSettingsDirPath(), dir.path());
    // The folder exists but holds no files yet, which gives none rather than an empty object.
    EXPECT_FALSE(loadManagedFileSettings());
    write("managed-settings.json", R"j({"a":"main","b":"main","c":"main","l":["m"]})j");
    write("managed-settings.d/b.json", R"j({"b":"b","a":"b"})j");
    write("managed-settings.d/A.json", R"j({"a":"A","c":"A","l":["A"]})j");
    write("managed-settings.d/.hidden.json", R"j({"a":"hidden"})j");
    write("managed-settings.d/c.JSON", R"j({"a":"c"})j");
    write("managed-settings.d/notes.txt", R"j({"a":"notes"})j");
    write("managed-settings.d/broken.json", "{\"a\":");
    write("managed-settings.d/list.json", "[1]");
    write("managed-settings.d/sub.json/x.json", R"j({"a":"dir"})j");
    const std::optional<Json> managed = loadManagedFileSettings();
    ASSERT_TRUE(managed);
    // The files apply in the order main, A.json, b.json, as "A" sorts before "b". So "a" goes from
    // "main" to "A" to "b", "c" stops at "A", and the lists join. The hidden file, the upper-case
    // suffix, the text file, the broken JSON, the array and the folder named sub.json add nothing.
    EXPECT_EQ(managed->dump(), j(R"j({"a":"b","b":"b","c":"A","l":["m","A"]})j").dump());
}

TEST_F(ManagedSettingsTest, EmptyOrMissingFilesGiveNothing)
{
    write("managed-settings.json", "{}");
    // An empty object counts as no settings at all.
    EXPECT_FALSE(loadManagedFileSettings());
    write("managed-settings.json", "\xff\xfe{}");
    // The leading bytes are not valid JSON, so the file counts as absent.
    EXPECT_FALSE(loadManagedFileSettings());
    // Drop-ins count without a main file.
    QFile::remove(dir.filePath("managed-settings.json"));
    write("managed-settings.d/10.json", R"j({"k":"10"})j");
    write("managed-settings.d/9.json", R"j({"k":"9"})j");
    // "10.json" sorts before "9.json" as text, so 9.json is merged last and wins.
    EXPECT_EQ((*loadManagedFileSettings())["k"], "9");
}

TEST_F(ManagedSettingsTest, EmptyVariableUsesTheDefaultFolder)
{
    qputenv("QV_MANAGED_SETTINGS_PATH", "");
    // The override now returns an empty path, which must fall through to the default folder and
    // not be used as a folder itself.
    EXPECT_NE(managedSettingsDirPath(), dir.path());
    EXPECT_FALSE(managedSettingsDirPath().isEmpty());
}

// The application installs no override: the variable alone moves nothing.
TEST_F(ManagedSettingsTest, WithoutTheTestsOverrideTheVariableIsIgnored)
{
    // Makes sure the override is active first; otherwise the check after its removal would prove
    // nothing.
    ASSERT_EQ(managedSettingsDirPath(), dir.path());
    setManagedSettingsDirOverride({});
    const QString shipped = managedSettingsDirPath();
    // Put back before the checks below, so the tests that follow find the override again even when
    // one of them fails.
    setManagedSettingsDirOverride([] { return qEnvironmentVariable("QV_MANAGED_SETTINGS_PATH"); });
    EXPECT_NE(shipped, dir.path());
    EXPECT_FALSE(shipped.isEmpty());
}

} // namespace
} // namespace tallisk
