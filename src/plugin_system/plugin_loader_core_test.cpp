#include "plugin_system/plugin_hooks.h"
#include "plugin_system/plugin_loader_core.h"

#include "tests/support/skill_test_files.h"
#include "tests/support/temp_app_root.h"
#include "tools/file_tools_sandbox.h"
#include "utils/failures.h"

#include <QtCore/QDir>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

using namespace tallisk;
using namespace tallisk::test;

namespace {

class PluginLoaderCoreTest : public ::testing::Test {
protected:
    TempAppRoot appRoot;
    QTemporaryDir dir;
    QString root;

    void SetUp() override
    {
        FileToolsSandbox::resetForTests();
        FileToolsSandbox::warmAppDataRoot();
        root = dir.path() + "/tools";
        QDir().mkpath(root);
    }

    void write(const QString& relative, const QByteArray& bytes) { writeSkillFile(root + "/" + relative, bytes); }
    void manifest(const Json& m) { write(".dovivo-plugin/plugin.json", toJsonBytes(m)); }

    LoadedPluginResult load(bool enabled = true) { return createPluginFromPath(root, "tools@mkt", enabled, "tools"); }

    static QStringList messages(const PluginErrors& errors)
    {
        QStringList out;
        for (const PluginError& e : errors)
            out << pluginErrorMessage(e);
        return out;
    }
};

TEST_F(PluginLoaderCoreTest, AFolderWithoutManifestUsesItsDefaults)
{
    write("commands/deploy.md", "Deploy.");
    write("skills/lint/SKILL.md", "Lint.");
    const LoadedPluginResult r = load();
    EXPECT_EQ(r.plugin.name, "tools");
    EXPECT_EQ(r.plugin.manifest.description, QString("Plugin from tools@mkt"));
    EXPECT_EQ(r.plugin.commandsPath, QDir(root).filePath("commands"));
    EXPECT_EQ(r.plugin.skillsPath, QDir(root).filePath("skills"));
    EXPECT_FALSE(r.plugin.agentsPath);
    EXPECT_EQ(r.plugin.source, "tools@mkt");
    EXPECT_TRUE(r.errors.isEmpty());
}

TEST_F(PluginLoaderCoreTest, DeclaredComponentsReplaceTheDefaultsAndReportMissingPaths)
{
    write("commands/deploy.md", "Deploy.");
    write("docs/release.md", "Release.");
    write("docs/folder/x.md", "X.");
    manifest({{"name", "tools"},
              {"commands", {{"ship", {{"source", "docs/release.md"}}},
                            {"both", {{"source", "docs/release.md"}, {"content", "x"}}},
                            {"dir", {{"source", "docs/folder"}}},
                            {"hello", {{"content", "Hello."}}}}},
              {"agents", "missing-agents"},
              {"outputStyles", Json::array({"styles"})}});
    const LoadedPluginResult r = load();
    EXPECT_FALSE(r.plugin.commandsPath); // the manifest's "commands" wins over the folder
    EXPECT_EQ(r.plugin.commandsPaths, QStringList{QDir(root).filePath("docs/release.md")});
    ASSERT_TRUE(r.plugin.commandsMetadata);
    EXPECT_EQ(r.plugin.commandsMetadata->size(), 2); // ship and hello
    EXPECT_EQ(messages(r.errors),
              (QStringList{"commands load failed from both: Command must have either \"source\" (file path) or \"content\" (inline markdown), but not both",
                           "Path not found: " + QDir(root).filePath("docs/folder") + " (commands)",
                           "Path not found: " + QDir(root).filePath("missing-agents") + " (agents)",
                           "Path not found: " + QDir(root).filePath("styles") + " (output-styles)"}));

    manifest({{"name", "tools"}, {"commands", Json::array()}});
    const LoadedPluginResult empty = load();
    EXPECT_FALSE(empty.plugin.commandsPath);
    EXPECT_TRUE(empty.plugin.commandsPaths.isEmpty());
}

// A plugin folder comes from outside: its manifest must not make the loader read elsewhere,
// nor exhaust memory or the stack.
TEST_F(PluginLoaderCoreTest, HostileManifestsAreRefused)
{
    writeSkillFile(dir.path() + "/outside/secret.md", "Secret.");
    manifest({{"name", "tools"},
              {"commands", Json::array({"../outside/secret.md", dir.path().toStdString() + "/outside/secret.md", "..\\outside\\secret.md"})},
              {"skills", "commands/../../outside"},
              {"hooks", "../outside/hooks.json"}});
    const LoadedPluginResult r = load();
    EXPECT_TRUE(r.plugin.commandsPaths.isEmpty());
    EXPECT_TRUE(r.plugin.skillsPaths.isEmpty());
    ASSERT_EQ(r.errors.size(), 5);
    for (const QString& m : messages(r.errors))
        EXPECT_TRUE(m.startsWith("Path escapes the plugin folder: ")) << m.toStdString();

    // Far deeper than any real manifest: refused, not parsed.
    QByteArray deep = "{\"name\":\"tools\",\"settings\":";
    deep += QByteArray(100000, '[') + QByteArray(100000, ']') + "}";
    write(".dovivo-plugin/plugin.json", deep);
    try {
        load();
        FAIL() << "a deep manifest loaded";
    } catch (const FormatError& e) {
        EXPECT_TRUE(e.message().startsWith("Corrupt plugin manifest at ")) << e.message().toStdString();
        EXPECT_TRUE(e.message().contains("nesting")) << e.message().toStdString();
    }

    QByteArray huge = "{\"name\":\"tools\",\"description\":\"";
    huge += QByteArray(kMaxPluginJsonBytes, 'a') + "\"}";
    write(".dovivo-plugin/plugin.json", huge);
    EXPECT_THROW(load(), FormatError);

    write(".dovivo-plugin/plugin.json", "[1]");
    try {
        load();
        FAIL();
    } catch (const FormatError& e) {
        EXPECT_EQ(e.message(), "Invalid plugin manifest at " + root + "/.dovivo-plugin/plugin.json: top level must be a JSON object");
    }
}

TEST_F(PluginLoaderCoreTest, HooksMergeFromTheDefaultFileAndTheManifest)
{
    const Json group = Json::array({{{"matcher", "Bash"}, {"hooks", Json::array({{{"type", "command"}, {"command", "${DOVIVO_PLUGIN_ROOT}/check.sh"}}})}}});
    write("hooks/hooks.json", toJsonBytes({{"hooks", {{"PreToolUse", group}}}}));
    write("more.json", toJsonBytes({{"nohooks", true}}));
    manifest({{"name", "tools"},
              {"hooks", Json::array({"hooks/hooks.json", "more.json",
                                     {{"PreToolUse", Json::array({{{"hooks", Json::array({{{"type", "prompt"}, {"prompt", "Check $ARGUMENTS"}}})}}})},
                                      {"NotAnEvent", group},
                                      {"Stop", Json::array({{{"hooks", Json::array()}}})}},
                                     {{"hooks", {{"Stop", group}}}}})}});
    const LoadedPluginResult r = load();
    const QString real = QFileInfo(root + "/hooks/hooks.json").canonicalFilePath();
    EXPECT_EQ(messages(r.errors),
              (QStringList{"Hook load failed: Duplicate hooks file: resolves to already-loaded " + real,
                           "Hook load failed: FormatException: hooks.json must contain a \"hooks\" object"}));
    ASSERT_TRUE(r.plugin.hooksConfig);
    ASSERT_EQ(r.plugin.hooksConfig->size(), 3); // PreToolUse, NotAnEvent, Stop; the inline "hooks" key is no list
    EXPECT_EQ(r.plugin.hooksConfig->at(0).groups.size(), 2);

    const EventHookMap resolved = loadPluginHooksResolved({r.plugin}, "u1");
    ASSERT_EQ(resolved.size(), 1u); // the unknown event and the empty group add nothing
    const HookConfigList& pre = resolved.at(HookEvent::preToolUse);
    ASSERT_EQ(pre.size(), 2);
    const auto* command = dynamic_cast<const CommandHookConfig*>(pre[0].get());
    ASSERT_TRUE(command);
    EXPECT_EQ(command->command, root + "/check.sh");
    EXPECT_EQ(command->source, HookSource::plugin);
    EXPECT_EQ(command->pluginRoot, root);
    EXPECT_EQ(pre[1]->type(), HookType::prompt);

    EXPECT_TRUE(loadPluginHooksResolved({load(false).plugin}, "u1").empty());
}

TEST_F(PluginLoaderCoreTest, ABrokenDefaultHooksFileKeepsTheManifestsHooks)
{
    write("hooks/hooks.json", "{ not json");
    manifest({{"name", "tools"},
              {"hooks", {{"Stop", Json::array({{{"hooks", Json::array({{{"type", "command"}, {"command", "true"}}})}}})}}}});
    const LoadedPluginResult r = load();
    ASSERT_EQ(r.errors.size(), 1);
    EXPECT_EQ(r.errors[0].kind, PluginError::Kind::hookLoadFailed);
    ASSERT_TRUE(r.plugin.hooksConfig);
    EXPECT_EQ(r.plugin.hooksConfig->at(0).eventName, "Stop");
}

TEST_F(PluginLoaderCoreTest, SettingsComeFromTheFileOrTheManifest)
{
    const PluginManifest m = PluginManifest::fromJson({{"name", "tools"}, {"settings", {{"agent", {{"model", "x"}}}}}});
    write("settings.json", toJsonBytes({{"agent", Json::object()}}));
    EXPECT_EQ(loadPluginSettings(root, m), Json({{"agent", {{"model", "x"}}}}));
    write("settings.json", toJsonBytes({{"agent", {{"model", "y"}}}, {"other", 1}}));
    EXPECT_EQ(loadPluginSettings(root, m), Json({{"agent", {{"model", "y"}}}}));
}

TEST(PluginErrorMessageTest, TextsOfTheKinds)
{
    EXPECT_EQ(pluginErrorMessage(PluginError::dependencyUnsatisfied("a@m", "a", "b@m", "not-enabled")),
              "Dependency \"b@m\" is disabled \u2014 enable it or remove the dependency");
    EXPECT_EQ(pluginErrorMessage(PluginError::dependencyUnsatisfied("a@m", "a", "b@m", "other")),
              "Dependency \"b@m\" is not found in any configured marketplace");
    EXPECT_EQ(pluginErrorMessage(PluginError::generic("s", "p", "")), "");
    EXPECT_EQ(pluginErrorMessage(PluginError::pathNotFound("s", "p", "/x", PluginComponent::hooks)), "Path not found: /x (hooks)");
}

} // namespace
