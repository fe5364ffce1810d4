/*
 * Checks the LSP config parser on its own and then the whole load of a plugin from disk. The first
 * test feeds JSON straight to the parser and compares messages, then writes one accepted config
 * back to JSON. The second puts a .lsp.json under a temporary root, adds a manifest that overrides
 * and breaks parts of it, and compares the servers and errors that come out.
 */
#include "plugin_system/plugin_lsp_loader.h"

#include "plugin_system/plugin_directories.h"
#include "tests/support/skill_test_files.h"
#include "tests/support/temp_app_root.h"
#include "tools/file_tools_sandbox.h"
#include "utils/failures.h"

#include <gtest/gtest.h>

using namespace tallisk;
using namespace tallisk::test;

namespace {

// Returns the bare message of a FormatError, or an empty string when the config is accepted.
// Another kind of exception escapes and fails the test.
QString lspParseFailure(const Json& json)
{
    try {
        parsePluginLspServerConfig(json);
    } catch (const FormatError& e) {
        return e.message();
    }
    return {};
}

TEST(PluginLspConfigTest, ConfigurationsAreCheckedWithTheirMessages)
{
    const Json ext = {{".py", "python"}};
    // An empty message marks a config that must pass, as for the absolute path with a space in it.
    const struct {
        Json json;
        QString message;
    } cases[] = {
        {{{"extensionToLanguage", ext}}, "LSP \"command\" must be a non-empty string"},
        {{{"command", ""}, {"extensionToLanguage", ext}}, "LSP \"command\" must be a non-empty string"},
        {{{"command", "C:\\Program Files\\ls\\server.exe"}, {"extensionToLanguage", ext}},
         "Command should not contain spaces. Use args array for arguments."},
        {{{"command", "/opt/my server/ls"}, {"extensionToLanguage", ext}}, {}},
        {{{"command", "ls"}, {"extensionToLanguage", Json::object()}}, "extensionToLanguage must have at least one mapping"},
        {{{"command", "ls"}, {"extensionToLanguage", ext}, {"transport", "tcp"}}, "Unknown LSP transport: tcp"},
        {{{"command", "ls"}, {"extensionToLanguage", ext}, {"args", "--stdio"}}, "LSP \"args\" must be an array of strings"},
        {{{"command", "ls"}, {"extensionToLanguage", ext}, {"restartOnCrash", "yes"}}, "LSP \"restartOnCrash\" must be a boolean"},
    };
    for (const auto& k : cases)
        EXPECT_EQ(lspParseFailure(k.json), k.message) << k.json.dump();
    const LspServerConfig c = parsePluginLspServerConfig({{"command", "ls"}, {"extensionToLanguage", ext}, {"startupTimeout", 2500.7}});
    EXPECT_EQ(c.transport, LspTransport::stdio);
    EXPECT_EQ(c.startupTimeout, 2500);
    // The transport was not given but is written out as its default, while unset optionals such as
    // maxRestarts do not appear.
    EXPECT_EQ(pluginLspServerConfigToJson(c), Json({{"command", "ls"}, {"extensionToLanguage", ext}, {"transport", "stdio"}, {"startupTimeout", 2500}}));
}

TEST(PluginLspLoaderTest, ServersAreNamedByPluginAndResolved)
{
    TempAppRoot root;
    FileToolsSandbox::warmAppDataRoot();
    const QString folder = root.path() + "/plugins/tools";
    // "ts" is there to be overridden by the manifest, "py" to have its placeholders resolved, and
    // "broken" to be dropped without an error.
    writeSkillFile(folder + "/.lsp.json", R"({"ts": {"command": "file-ts", "extensionToLanguage": {".ts": "typescript"}},
        "py": {"command": "pyls", "args": ["--data", "${DOVIVO_PLUGIN_DATA}"], "env": {"X": "${NO_SUCH_VAR_TALLISK}"},
               "extensionToLanguage": {".py": "python"}}, "broken": {"command": ""}})");
    LoadedPlugin p;
    p.name = "tools";
    p.source = p.repository = "tools@mkt";
    p.path = folder;
    p.enabled = true;
    // The inline "bad" lacks extensionToLanguage, the first path leaves the plugin's folder, and
    // the second stays inside it but names a file this test never writes.
    p.manifest = PluginManifest::fromJson({{"name", "tools"},
                                           {"lspServers", Json::array({{{"ts", {{"command", "manifest-ts"}, {"extensionToLanguage", {{".ts", "typescript"}}}}},
                                                                        {"bad", {{"command", "x"}}}},
                                                                       "../other/lsp.json",
                                                                       "sub/lsp.json"})}});
    // The disabled copy shares the same folder and manifest, so if it were loaded, extra servers
    // and a second set of errors would show up.
    LoadedPlugin off = p;
    off.name = "off";
    off.enabled = false;
    PluginErrors errors;
    const LspServerConfigs servers = extractLspServersFromPlugins({p, off}, "u1", errors);
    // Only ts and py remain.
    ASSERT_EQ(servers.size(), 2);
    // The manifest's ts took over the place of the file's ts, so it still comes before py, now
    // with the manifest's command.
    EXPECT_EQ(servers[0].first, "plugin:tools:ts");
    EXPECT_EQ(servers[0].second.command, "manifest-ts");
    EXPECT_EQ(servers[0].second.scope, "dynamic");
    EXPECT_EQ(servers[0].second.source, "tools");
    const LspServerConfig& py = servers[1].second;
    EXPECT_EQ(servers[1].first, "plugin:tools:py");
    const QString data = PluginDirectories::pluginDataDirPath("u1", "tools@mkt");
    // The path is expected with forward slashes, whatever separators the platform gives.
    EXPECT_EQ(py.args, (QStringList{"--data", QString(data).replace(u'\\', u'/')}));
    EXPECT_EQ(py.env.value("DOVIVO_PLUGIN_ROOT"), folder);
    // A variable that is not set keeps its placeholder text instead of becoming empty.
    EXPECT_EQ(py.env.value("X"), "${NO_SUCH_VAR_TALLISK}");
    QStringList messages;
    for (const PluginError& e : errors)
        messages << pluginErrorMessage(e);
    // Errors follow the order of the manifest's array. "broken" from .lsp.json is not among them.
    EXPECT_EQ(messages, (QStringList{"Plugin \"tools\" has invalid LSP server config for \"bad\": FormatException: extensionToLanguage must have at least one mapping",
                                     "Plugin \"tools\" has invalid LSP server config for \"../other/lsp.json\": Invalid path: must be relative and within plugin directory",
                                     "Plugin \"tools\" has invalid LSP server config for \"sub/lsp.json\": Failed to parse JSON file"}));
}

} // namespace
