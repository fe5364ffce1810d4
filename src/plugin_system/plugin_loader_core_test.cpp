/*
 * Builds small plugin folders on disk and checks what the loader makes of them: the plugin record,
 * the error list, or the exception that ends the load. A test writes component files and a
 * manifest under one root, calls load, and compares the record with the expected paths, metadata
 * and messages. Problems with single entries are collected beside a usable record, while an
 * unreadable manifest, a wrong JSON type or a failed file-system test escapes as an exception.
 * Hooks, MCP servers, LSP servers and settings are followed one step further, through the
 * functions that take the loaded record or its manifest. The files must be in place before load
 * runs, since it reads them there and then.
 */
#include "plugin_system/plugin_hooks.h"
#include "plugin_system/plugin_loader_core.h"
#include "plugin_system/plugin_lsp_loader.h"
#include "plugin_system/plugin_mcp_loader.h"

#include "tests/support/skill_test_files.h"
#include "tests/support/temp_app_root.h"
#include "tools/file_tools_sandbox.h"
#include "utils/failures.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

using namespace tallisk;
using namespace tallisk::test;

namespace {

// Gives each test a plugin folder of its own in a temporary directory. The plugin sits one level
// below that directory, so a test can put files beside it that are outside the plugin yet still
// removed with the directory.
class PluginLoaderCoreTest : public ::testing::Test {
protected:
    TempAppRoot appRoot;
    QTemporaryDir dir;
    // The helpers read this at each call, so a test that needs several plugins assigns a new
    // folder here and goes on using write, manifest and load unchanged.
    QString root;

    void SetUp() override
    {
        // The sandbox is reached through static calls and not through a member of the fixture, so
        // it is reset for each test before it is warmed again.
        FileToolsSandbox::resetForTests();
        FileToolsSandbox::warmAppDataRoot();
        root = dir.path() + "/tools";
        // Needed even though write can create folders: a test may put a link straight into root
        // before it has written any file there, and creating a link does not create its parent.
        QDir().mkpath(root);
    }

    void write(const QString& relative, const QByteArray& bytes) { writeSkillFile(root + "/" + relative, bytes); }
    // Replaces the manifest of an earlier call, so one test can run several manifests through the
    // same root while the other files stay as they are.
    void manifest(const Json& m) { write(".dovivo-plugin/plugin.json", toJsonBytes(m)); }

    // Passes no manifest path, so the folder's own manifest is read. The id and the default name
    // are fixed: where an expected text holds "tools@mkt" or a nameless plugin is called "tools",
    // it comes from here. Exceptions pass through to the test.
    LoadedPluginResult load(bool enabled = true) { return createPluginFromPath(root, "tools@mkt", enabled, "tools"); }

    // Keeps the order of the errors, so a comparison with a full list also fixes the order in
    // which the loader reports them.
    static QStringList messages(const PluginErrors& errors)
    {
        QStringList out;
        for (const PluginError& e : errors)
            out << pluginErrorMessage(e);
        return out;
    }
};

// Without a manifest the name comes from the default name and the description from the plugin id.
// A default folder is set only when it exists: commands and skills are written here, agents is
// not, so agentsPath stays empty.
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

// One manifest with good and bad entries side by side: a bad entry adds an error and is left out,
// and the rest of the plugin still loads.
TEST_F(PluginLoaderCoreTest, DeclaredComponentsReplaceTheDefaultsAndReportMissingPaths)
{
    write("commands/deploy.md", "Deploy.");
    write("docs/release.md", "Release.");
    write("docs/folder/x.md", "X.");
    // The four commands cover the object form. "ship" names a file and gives a path and metadata;
    // "hello" has inline text and gives metadata alone; "both" is refused for having two sources;
    // "dir" names an existing folder, which does not count as a command's file. That leaves one
    // path, two metadata entries and two errors.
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
    // The two command errors come first, then agents, then output styles. The manifest key is
    // "outputStyles", but the message labels the component "output-styles".
    EXPECT_EQ(messages(r.errors),
              (QStringList{"commands load failed from both: Command must have either \"source\" (file path) or \"content\" (inline markdown), but not both",
                           "Path not found: " + QDir(root).filePath("docs/folder") + " (commands)",
                           "Path not found: " + QDir(root).filePath("missing-agents") + " (agents)",
                           "Path not found: " + QDir(root).filePath("styles") + " (output-styles)"}));

    // An empty list still counts as a declaration: commands/deploy.md is on disk, yet the default
    // folder is not taken up again.
    manifest({{"name", "tools"}, {"commands", Json::array()}});
    const LoadedPluginResult empty = load();
    EXPECT_FALSE(empty.plugin.commandsPath);
    EXPECT_TRUE(empty.plugin.commandsPaths.isEmpty());
}

// A plugin folder comes from outside: its manifest must not make the loader read elsewhere,
// nor exhaust memory or the stack.
TEST_F(PluginLoaderCoreTest, HostileManifestsAreRefused)
{
    // The file outside really exists, so a refusal of the paths to it cannot come from a failed
    // search for the file.
    writeSkillFile(dir.path() + "/outside/secret.md", "Secret.");
    // Five paths lead out: three commands, one skills path and one hooks file, hence five errors.
    // "commands/../../outside" starts inside, but its two steps up from commands end beside the
    // plugin folder. The backslash form has to be refused on each platform. outside/hooks.json is
    // never written and is still reported as escaping, so the place is judged before the
    // existence.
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
    // The brackets balance and the text is well-formed JSON, so only its depth of 100000 lists can
    // be the reason for the refusal; the check for "nesting" in the message confirms it.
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
    // The letters alone number kMaxPluginJsonBytes, so with the text around them the file is over
    // the limit whatever its value. The JSON is complete, which leaves size as the reason.
    huge += QByteArray(kMaxPluginJsonBytes, 'a') + "\"}";
    write(".dovivo-plugin/plugin.json", huge);
    EXPECT_THROW(load(), FormatError);

    // This parses, so the message begins with "Invalid" and not "Corrupt": the first is for JSON
    // of the wrong shape or content, the second for a file that could not be read or parsed.
    write(".dovivo-plugin/plugin.json", "[1]");
    try {
        load();
        FAIL();
    } catch (const FormatError& e) {
        EXPECT_EQ(e.message(), "Invalid plugin manifest at " + root + "/.dovivo-plugin/plugin.json: top level must be a JSON object");
    }
}

// An object under "commands" is taken as a map of commands only if its first value is an object
// with a source or content. Otherwise it gives no paths, no metadata and no error, even when a
// later value would have been valid.
TEST_F(PluginLoaderCoreTest, CommandFormsAreToldApartByTheFirstValue)
{
    write("docs/release.md", "Release.");
    const QString missing = QDir(root).filePath("missing.md");
    // Each row is one "commands" value with the outcome expected from it. In the row that skips
    // non-objects, "a" has content and "c" a source, while the string under "b" is passed over:
    // two metadata entries, one path, no error.
    const struct {
        const char* name;
        Json commands;
        QStringList paths;
        int metadata; // -1: none
        QStringList errors;
    } cases[] = {
        {"a missing single path", "missing.md", {}, -1, {"Path not found: " + missing + " (commands)"}},
        {"first value without source or content", {{"a", {{"description", "x"}}}, {"b", {{"source", "docs/release.md"}}}}, {}, -1, {}},
        {"first value not an object", {{"a", "docs/release.md"}, {"b", {{"content", "x"}}}}, {}, -1, {}},
        {"object form skips values that are no objects",
         {{"a", {{"content", "x"}}}, {"b", "docs/release.md"}, {"c", {{"source", "docs/release.md"}}}},
         {QDir(root).filePath("docs/release.md")},
         2,
         {}},
        {"an empty object", Json::object(), {}, -1, {}},
    };
    for (const auto& c : cases) {
        manifest({{"name", "tools"}, {"commands", c.commands}});
        const LoadedPluginResult r = load();
        EXPECT_EQ(r.plugin.commandsPaths, c.paths) << c.name;
        // The -1 keeps absent metadata apart from metadata with no entries, which would give 0; an
        // empty object must give none.
        EXPECT_EQ(r.plugin.commandsMetadata ? int(r.plugin.commandsMetadata->size()) : -1, c.metadata) << c.name;
        EXPECT_EQ(messages(r.errors), c.errors) << c.name;
    }

    // A wrong JSON type is no format error: it fails the plugin's load instead of one entry.
    manifest({{"name", "tools"}, {"commands", {{"a", {{"content", "x"}}}, {"b", {{"source", 3}}}}}});
    // The first value, "a", is valid, so the map form is chosen and the loader gets as far as the
    // number under "b". Compare an entry with both source and content, which costs only that
    // entry.
    EXPECT_THROW(load(), JsonTypeError);
    manifest({{"name", "tools"}, {"version", 2}});
    EXPECT_THROW(load(), JsonTypeError);
}

// Bytes that cannot be decoded or parsed end the load with a FormatError that names the file. An
// empty file is among them: it is corrupt and not the same as having no manifest, which would give
// the defaults.
TEST_F(PluginLoaderCoreTest, UnreadableManifestBytesAreCorrupt)
{
    const QString path = root + "/.dovivo-plugin/plugin.json";
    // The lengths 17 and 16 are spelled out because QByteArray would otherwise stop at the first
    // NUL, and the test would write an empty or a shortened file. They count the bytes of the text
    // with its NUL and must be changed along with it.
    const QByteArray cases[] = {
        QByteArray("{\"name\":\"t\xff\xfe\"}"),                 // invalid UTF-8
        QByteArray("\0{\"name\":\"tools\"}", 17),                  // a NUL before the object
        QByteArray("{\"name\":\"to\0ls\"}", 16),                   // a NUL inside a string
        QByteArray(""),
    };
    for (const QByteArray& bytes : cases) {
        write(".dovivo-plugin/plugin.json", bytes);
        try {
            load();
            ADD_FAILURE() << "loaded " << bytes.toHex().toStdString();
        } catch (const FormatError& e) {
            EXPECT_TRUE(e.message().startsWith("Corrupt plugin manifest at " + path + ": ")) << e.message().toStdString();
        }
    }
    // An escaped NUL parses, but a name holding it would read as another plugin's: refused.
    write(".dovivo-plugin/plugin.json", "{\"name\":\"to\\u0000ls\"}");
    // The file holds the escape as six ordinary characters, so reading and parsing succeed and it
    // is the check of the name that refuses. That is why this message says "Invalid" where the raw
    // NUL above gives "Corrupt".
    try {
        load();
        ADD_FAILURE() << "loaded a name with a NUL";
    } catch (const FormatError& e) {
        EXPECT_EQ(e.message(), "Invalid plugin manifest at " + path + ": Plugin name cannot contain control, formatting or invisible characters (U+0000)");
    }
}

// Paths are judged where they resolve to: a link inside the plugin must not lead out of it.
TEST_F(PluginLoaderCoreTest, LinksOutOfThePluginAreRefused)
{
    writeSkillFile(dir.path() + "/outside/secret.md", "Secret.");
    QDir().mkpath(root + "/inner");
    // The links are asserted because a link that was not created would be reported as a missing
    // path, and the test would then fail for a reason unrelated to where links lead.
    ASSERT_TRUE(QFile::link(dir.path() + "/outside/secret.md", root + "/inner/secret.md"));
    ASSERT_TRUE(QFile::link(dir.path() + "/outside", root + "/linked"));
    write("inner/own.md", "Own.");
    ASSERT_TRUE(QFile::link(root + "/inner/own.md", root + "/inner/alias.md"));
    ASSERT_TRUE(QFile::link(dir.path() + "/outside/secret.md", root + "/hooks-link.json"));
    // The agents path gets an explicit length of 9 so that the std::string keeps its NUL and the
    // "b" behind it; built from the literal alone it would end at "inner/a".
    manifest({{"name", "tools"},
              {"commands", {{"leak", {{"source", "inner/secret.md"}}}, {"own", {{"source", "inner/alias.md"}}}}},
              {"skills", Json::array({"linked", "inner"})},
              {"agents", std::string("inner/a\0b", 9)},
              {"outputStyles", "~"}, // a folder of the plugin, never the home folder
              {"hooks", "hooks-link.json"}});
    const LoadedPluginResult r = load();
    // The path is kept as the manifest names it, alias.md, and not replaced by the own.md it
    // resolves to.
    EXPECT_EQ(r.plugin.commandsPaths, QStringList{root + "/inner/alias.md"}); // a link that stays inside is fine
    EXPECT_EQ(r.plugin.skillsPaths, QStringList{root + "/inner"});
    EXPECT_TRUE(r.plugin.agentsPaths.isEmpty());
    const QStringList texts = messages(r.errors);
    // One error each for commands, agents, skills, output styles and hooks, in the loader's order:
    // agents come before skills although the manifest above lists skills first. The indexes below
    // depend on that order.
    ASSERT_EQ(texts.size(), 5) << texts.join('\n').toStdString();
    EXPECT_TRUE(texts[0].startsWith("Path escapes the plugin folder: inner/secret.md")) << texts[0].toStdString();
    EXPECT_TRUE(texts[1].startsWith("Path not found: ")) << texts[1].toStdString(); // the NUL never reaches the system
    EXPECT_TRUE(texts[2].startsWith("Path escapes the plugin folder: linked")) << texts[2].toStdString();
    EXPECT_EQ(texts[3], "Path not found: " + root + "/~ (output-styles)");
    EXPECT_TRUE(texts[4].startsWith("Path escapes the plugin folder: hooks-link.json")) << texts[4].toStdString();
}

// The files a plugin is read from without its manifest naming them are judged like those it
// names: a link to a file elsewhere is not read, one to a file of the plugin is.
TEST_F(PluginLoaderCoreTest, DefaultComponentFilesAreReadOnlyFromInsideThePlugin)
{
    // One default file with a content its reader accepts, and a test of whether that content
    // arrived. The tests differ because the files are read at different stages: hooks are already
    // in the record after load, while servers and settings are read by later calls that take the
    // record or its manifest.
    struct Case {
        const char* file;
        QByteArray content;
        std::function<bool(const LoadedPluginResult&)> read;
    };
    const QByteArray server = toJsonBytes({{"mcpServers", {{"srv", {{"command", "srv-cmd"}}}}}});
    const QByteArray lsp = toJsonBytes({{"ts", {{"command", "ts-cmd"}, {"extensionToLanguage", {{".ts", "typescript"}}}}}});
    const QByteArray hooks = toJsonBytes({{"hooks", {{"Stop", Json::array({{{"hooks", Json::array({{{"type", "command"}, {"command", "true"}}})}}})}}}});
    const QByteArray settings = toJsonBytes({{"agent", {{"model", "linked"}}}});
    const Case cases[] = {
        {".mcp.json", server, [](const LoadedPluginResult& r) { PluginErrors e; return !pluginMcpSources(r.plugin, e).isEmpty(); }},
        {".lsp.json", lsp, [](const LoadedPluginResult& r) { PluginErrors e; return loadPluginLspServers(r.plugin, e).has_value(); }},
        {"hooks/hooks.json", hooks, [](const LoadedPluginResult& r) { return r.plugin.hooksConfig.has_value(); }},
        {"settings.json", settings, [](const LoadedPluginResult& r) { return loadPluginSettings(r.plugin.path, r.plugin.manifest).has_value(); }},
    };
    // Numbers the plugin folders, so each of the eight rounds (four files, linked inside and
    // outside) starts without the links of the round before.
    int n = 0;
    for (const Case& k : cases) {
        for (const bool inside : {false, true}) {
            SCOPED_TRACE(std::string(k.file) + (inside ? " linked inside" : " linked outside"));
            root = dir.path() + QStringLiteral("/plugin-%1").arg(++n);
            manifest({{"name", "tools"}});
            // The inner target keeps only the file name: hooks/hooks.json is stored as
            // kept/hooks.json. It lies in the plugin but not at a default place, so it can be
            // reached only through the link.
            const QString target = inside ? QString(root + "/kept/" + QFileInfo(k.file).fileName()) : QString(dir.path() + QStringLiteral("/elsewhere-%1.json").arg(n));
            writeSkillFile(target, k.content);
            // Creating a link does not create its parent folder. For hooks/hooks.json this makes
            // hooks; for the other files the parent is root, which exists by now.
            QDir().mkpath(QFileInfo(root + "/" + k.file).path());
            ASSERT_TRUE(QFile::link(target, root + "/" + k.file));
            const LoadedPluginResult r = load();
            // The same content is used for both targets, so the place the link leads to is the
            // only thing that can change the answer. The load itself must not throw in either
            // case.
            EXPECT_EQ(k.read(r), inside);
        }
    }
}

// The manifest names the servers and hooks a plugin starts, so it is read as the other files
// are: through a link (at the file or at its folder) only when that leads inside the plugin.
TEST_F(PluginLoaderCoreTest, TheManifestIsReadOnlyFromInsideThePlugin)
{
    // The name differs from the default "tools", so a manifest that was read shows up in the
    // plugin's name.
    const QByteArray planted = toJsonBytes({{"name", "planted"}, {"mcpServers", {{"srv", {{"command", "planted-cmd"}}}}}});
    int n = 0;
    for (const bool atFolder : {false, true}) {
        for (const bool inside : {false, true}) {
            SCOPED_TRACE(std::string(atFolder ? "folder" : "file") + (inside ? " linked inside" : " linked outside"));
            root = dir.path() + QStringLiteral("/manifest-%1").arg(++n);
            const QString target = inside ? QString(root + "/kept") : QString(dir.path() + QStringLiteral("/elsewhere-%1").arg(n));
            writeSkillFile(target + "/plugin.json", planted);
            // Makes root as well, which matters when the target is outside and nothing has been
            // written to the plugin yet. For a link at the folder, the empty .dovivo-plugin is
            // then removed again to free its name, and root stays.
            QDir().mkpath(root + "/.dovivo-plugin");
            if (atFolder) {
                QDir(root).rmdir(".dovivo-plugin");
                ASSERT_TRUE(QFile::link(target, root + "/.dovivo-plugin"));
            } else {
                ASSERT_TRUE(QFile::link(target + "/plugin.json", root + "/.dovivo-plugin/plugin.json"));
            }
            if (inside) {
                EXPECT_EQ(load().plugin.manifest.name, "planted");
                continue;
            }
            // A refused manifest ends the load. It must not be treated as absent, since the plugin
            // would then load with the defaults and hide that its manifest was passed over.
            try {
                const LoadedPluginResult r = load();
                ADD_FAILURE() << "read through the link: " << r.plugin.name.toStdString();
            } catch (const FormatError& e) {
                EXPECT_TRUE(e.message().startsWith("Corrupt plugin manifest at ")) << e.message().toStdString();
            }
        }
    }
}

// Three answers are kept apart: a path is there, it is missing, or the system cannot tell. Only
// the second becomes an entry in the error list; the third ends the load with an Error of kind
// file.
TEST_F(PluginLoaderCoreTest, AnExistenceTestThatFailsEscapesTheLoad)
{
    // A link to itself: the system cannot say whether anything is there.
    ASSERT_TRUE(QFile::link(root + "/loop", root + "/loop"));
    manifest({{"name", "tools"}, {"agents", "loop"}});
    try {
        load();
        FAIL() << "a failed existence test read as missing";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::file);
        EXPECT_TRUE(e.message().startsWith("Exists failed, path = '" + root + "/loop'")) << e.message().toStdString();
    }
    // The same link, now as the source of a command. This goes through a different existence test
    // with its own message, so both ways need a check.
    manifest({{"name", "tools"}, {"commands", {{"c", {{"source", "loop"}}}}}});
    try {
        load();
        FAIL() << "a failed existence test read as missing";
    } catch (const Error& e) {
        EXPECT_TRUE(e.message().startsWith("Cannot check existence of file, path = ")) << e.message().toStdString();
    }
}

// Follows hooks through both stages: load merges the default file and the manifest's entries into
// hooksConfig by event name, then loadPluginHooksResolved turns the groups of known events into
// one flat list of hooks per event.
TEST_F(PluginLoaderCoreTest, HooksMergeFromTheDefaultFileAndTheManifest)
{
    const Json group = Json::array({{{"matcher", "Bash"}, {"hooks", Json::array({{{"type", "command"}, {"command", "${DOVIVO_PLUGIN_ROOT}/check.sh"}}})}}});
    write("hooks/hooks.json", toJsonBytes({{"hooks", {{"PreToolUse", group}}}}));
    write("more.json", toJsonBytes({{"nohooks", true}}));
    // The entries in turn: the default file again, which is a duplicate; a file without a "hooks"
    // object, which is an error; an inline map with three events; and an inline object whose only
    // key, "hooks", is itself taken as an event name.
    manifest({{"name", "tools"},
              {"hooks", Json::array({"hooks/hooks.json", "more.json",
                                     {{"PreToolUse", Json::array({{{"hooks", Json::array({{{"type", "prompt"}, {"prompt", "Check $ARGUMENTS"}}})}}})},
                                      {"NotAnEvent", group},
                                      {"Stop", Json::array({{{"hooks", Json::array()}}})}},
                                     {{"hooks", {{"Stop", group}}}}})}});
    const LoadedPluginResult r = load();
    // The loader finds duplicates by resolved path and puts that path in its message. The
    // temporary directory may itself lie behind a link, so root alone might not match.
    const QString real = QFileInfo(root + "/hooks/hooks.json").canonicalFilePath();
    EXPECT_EQ(messages(r.errors),
              (QStringList{"Hook load failed: Duplicate hooks file: resolves to already-loaded " + real,
                           "Hook load failed: FormatException: hooks.json must contain a \"hooks\" object"}));
    ASSERT_TRUE(r.plugin.hooksConfig);
    ASSERT_EQ(r.plugin.hooksConfig->size(), 3); // PreToolUse, NotAnEvent, Stop; the inline "hooks" key is no list
    // One group from hooks/hooks.json and one from the inline map: groups for the same event are
    // added up and do not replace each other.
    EXPECT_EQ(r.plugin.hooksConfig->at(0).groups.size(), 2);

    const EventHookMap resolved = loadPluginHooksResolved({r.plugin}, "u1");
    ASSERT_EQ(resolved.size(), 1u); // the unknown event and the empty group add nothing
    const HookConfigList& pre = resolved.at(HookEvent::preToolUse);
    // One hook from each of the two groups, the default file's first. The cast below yields null
    // for another kind of hook, and the assertion stops the test before that is used.
    ASSERT_EQ(pre.size(), 2);
    const auto* command = dynamic_cast<const CommandHookConfig*>(pre[0].get());
    ASSERT_TRUE(command);
    EXPECT_EQ(command->command, root + "/check.sh");
    EXPECT_EQ(command->source, HookSource::plugin);
    EXPECT_EQ(command->pluginRoot, root);
    EXPECT_EQ(pre[1]->type(), HookType::prompt);

    // The same folder loaded as disabled adds no hooks, so the enabled flag of the record decides
    // here and not the files.
    EXPECT_TRUE(loadPluginHooksResolved({load(false).plugin}, "u1").empty());
}

// Every kind has its own text fields filled; plugins later in the list come after earlier ones.
TEST_F(PluginLoaderCoreTest, ResolvedHooksFillEachKindsTextsAndKeepTheRest)
{
    // Builds the record by hand, with no folder behind it, so a Windows path can be tested on
    // other systems too. All hooks go into a single PreToolUse group with the matcher "Bash".
    auto plugin = [](const QString& path, const QString& id, const Json& hooks) {
        LoadedPlugin p;
        p.path = path;
        p.source = id;
        p.enabled = true;
        p.hooksConfig = HooksConfig{{"PreToolUse", {HookMatcherGroup::fromJson({{"matcher", "Bash"}, {"hooks", hooks}})}}};
        return p;
    };
    const LoadedPlugin win = plugin("C:\\x\\p", "w@m",
                                    Json::array({{{"type", "command"}, {"command", "${DOVIVO_PLUGIN_ROOT}/scripts/check.sh"}, {"async", true}},
                                                 {{"type", "prompt"}, {"prompt", "Root ${QV_PLUGIN_ROOT}"}, {"async", true}},
                                                 {{"type", "http"},
                                                  {"url", "http://127.0.0.1/${DOVIVO_PLUGIN_ROOT}"},
                                                  {"headers", {{"X-${DOVIVO_PLUGIN_ROOT}", "${DOVIVO_PLUGIN_ROOT}"}}}}}));
    const LoadedPlugin later = plugin("/p2", "l@m", Json::array({{{"type", "agent"}, {"prompt", "${DOVIVO_PLUGIN_ROOT} ${user_config.KEY}"}}}));
    // Three hooks from the first plugin and one from the second make four, with the second
    // plugin's at index 3.
    const EventHookMap resolved = loadPluginHooksResolved({win, later}, "u1");
    const HookConfigList& pre = resolved.at(HookEvent::preToolUse);
    ASSERT_EQ(pre.size(), 4);
    const auto* command = static_cast<const CommandHookConfig*>(pre[0].get());
    EXPECT_EQ(command->command, "C:/x/p/scripts/check.sh");
    EXPECT_TRUE(command->async);
    EXPECT_EQ(command->matcher, QString("Bash"));
    // Only the texts get the root with forward slashes, C:/x/p; the pluginRoot field keeps the
    // path just as the record holds it.
    EXPECT_EQ(command->pluginRoot, QString("C:\\x\\p"));
    const auto* prompt = static_cast<const PromptHookConfig*>(pre[1].get());
    EXPECT_EQ(prompt->prompt, "Root C:/x/p");
    // The prompt hook was also given "async": true, but the setting takes effect only on the
    // command hook above.
    EXPECT_FALSE(prompt->async);
    const auto* http = static_cast<const HttpHookConfig*>(pre[2].get());
    EXPECT_EQ(http->url, "http://127.0.0.1/C:/x/p");
    ASSERT_TRUE(http->headers);
    // Placeholders are filled in a header's value and left alone in its name.
    EXPECT_EQ(http->headers->at(0), (std::pair<QString, QString>{"X-${DOVIVO_PLUGIN_ROOT}", "C:/x/p"}));
    ASSERT_EQ(pre[3]->type(), HookType::agent);
    // User option placeholders are not filled in hooks.
    EXPECT_EQ(static_cast<const AgentHookConfig*>(pre[3].get())->prompt, "/p2 ${user_config.KEY}");
    EXPECT_EQ(pre[3]->source, HookSource::plugin);
}

// A default hooks file that cannot be parsed costs one error and its own hooks. The manifest's
// hooks are still merged, so "Stop" is the first event in the list.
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

// settings.json wins over the manifest when it yields usable settings; otherwise the manifest's
// are taken. The manifest is passed as an object, so no plugin.json has to be written.
TEST_F(PluginLoaderCoreTest, SettingsComeFromTheFileOrTheManifest)
{
    const PluginManifest m = PluginManifest::fromJson({{"name", "tools"}, {"settings", {{"agent", {{"model", "x"}}}}}});
    write("settings.json", toJsonBytes({{"agent", Json::object()}}));
    // An empty "agent" object counts as no settings, so the manifest's model "x" comes through.
    EXPECT_EQ(loadPluginSettings(root, m), Json({{"agent", {{"model", "x"}}}}));
    write("settings.json", toJsonBytes({{"agent", {{"model", "y"}}}, {"other", 1}}));
    // Now the file has a usable agent and wins with model "y". The key "other" is dropped from the
    // result.
    EXPECT_EQ(loadPluginSettings(root, m), Json({{"agent", {{"model", "y"}}}}));
    write("settings.json", "{\"agent\": ");
    // Broken JSON in the file does not escape as it does for a manifest: the call falls back to
    // the manifest's settings, and gives none when the manifest has none either.
    EXPECT_EQ(loadPluginSettings(root, m), Json({{"agent", {{"model", "x"}}}}));
    EXPECT_EQ(loadPluginSettings(root, PluginManifest::fromJson({{"name", "tools"}})), std::nullopt);
}

// Fixes the wording shown for an error. A dependency reason other than "not-enabled" gets the "not
// found" text, and a generic error with an empty message stays empty instead of getting a made-up
// text.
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
