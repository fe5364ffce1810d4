/*
 * Checks what a loaded plugin offers in use: its commands, skills and agents with their names,
 * descriptions and prompt texts. Each test writes markdown files and sometimes a manifest, loads
 * the plugin record, and passes it to loadPluginCommandsAndSkills or loadPluginAgents. Prompts are
 * then expanded with arguments, user options and a shell runner supplied by the test. User options
 * live in static snapshots keyed by plugin id, so the fixture clears them around each test. The
 * last tests cover links: loops must end, and text from outside the plugin must not come in, even
 * when a file changes between being listed and being read.
 */
#include "plugin_system/plugin_loader.h"

#include "plugin_system/plugin_agents.h"
#include "plugin_system/plugin_loader_core.h"
#include "plugin_system/plugin_options_storage.h"
#include "tests/support/async_test.h"
#include "tests/support/skill_test_files.h"
#include "tests/support/temp_app_root.h"
#include "utils/files/folder_walk.h"
#include "tools/file_tools_sandbox.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <map>

using namespace tallisk;
using namespace tallisk::test;

namespace {

// Keeps the plugin one level below a temporary directory. The option snapshots are static and
// outlive the fixture, so they are cleared on both sides of a test: before, against leftovers, and
// after, so that other tests do not see these values.
class PluginComponentsTest : public ::testing::Test {
protected:
    TempAppRoot appRoot;
    QTemporaryDir dir;
    QString root;

    void SetUp() override
    {
        FileToolsSandbox::resetForTests();
        FileToolsSandbox::warmAppDataRoot();
        PluginOptionSnapshots::clear();
        root = dir.path() + "/tools";
        QDir().mkpath(root);
    }
    void TearDown() override { PluginOptionSnapshots::clear(); }

    void write(const QString& relative, const QByteArray& bytes) { writeSkillFile(root + "/" + relative, bytes); }
    // Loads the folder anew at each call, so files written since the last call are seen. The error
    // list is dropped; these tests look at the components alone.
    LoadedPlugin plugin() { return createPluginFromPath(root, "tools@mkt", true, "tools").plugin; }

    // Keyed by name, so iteration is sorted and the expected name lists do not depend on the order
    // of loading. If two commands shared a name, the first would be kept.
    std::map<QString, PromptCommand> commands()
    {
        std::map<QString, PromptCommand> out;
        for (PromptCommand& c : loadPluginCommandsAndSkills(plugin(), "u1"))
            out.emplace(c.name, std::move(c));
        return out;
    }

    // Runs the coroutine to its end and returns the finished text. Without a runner argument the
    // context holds an empty one, which suits texts that contain no shell commands.
    static QString prompt(const PromptCommand& c, const QString& arguments, PromptShellRunner runner = {})
    {
        SkillInvokeContext context;
        context.shellRunner = std::move(runner);
        return runTask(c.getPromptForCommand(arguments, context));
    }
};

// Names come from the plugin and the path: commands/git/push.md becomes tools:git:push. A name in
// the frontmatter changes only what the user is shown. Where a folder of commands holds a
// SKILL.md, the folder gives the name and notes.md beside it is no command. Skills are looked for
// one level down, so lint/deeper is not listed.
TEST_F(PluginComponentsTest, CommandsAndSkillsAreNamedByPluginAndFolder)
{
    write("commands/deploy.md", "---\nname: Deploy it\ndescription: Ships\n---\nDeploy now.");
    write("commands/git/push.md", "Push.");
    write("commands/review/SKILL.md", "Review.");
    write("commands/review/notes.md", "Notes.");
    write("skills/lint/SKILL.md", "---\ndescription: Lints\n---\nLint ${DOVIVO_PLUGIN_ROOT}/src.");
    write("skills/lint/deeper/SKILL.md", "Not a skill of its own.");
    const auto all = commands();
    QStringList names;
    for (const auto& [name, c] : all)
        names << name;
    EXPECT_EQ(names, (QStringList{"tools:deploy", "tools:git:push", "tools:lint", "tools:review"}));

    const PromptCommand& deploy = all.at("tools:deploy");
    EXPECT_EQ(deploy.userFacingName(), QString("Deploy it"));
    EXPECT_EQ(deploy.description, "Ships");
    EXPECT_EQ(deploy.loadedFrom, LoadedFrom::plugin);
    EXPECT_EQ(deploy.source, CommandSource::plugin);
    EXPECT_FALSE(deploy.skillRoot);
    EXPECT_EQ(all.at("tools:git:push").userFacingName(), QString("tools:git:push"));
    EXPECT_FALSE(all.at("tools:review").skillRoot); // a SKILL.md among commands stays a command

    const PromptCommand& lint = all.at("tools:lint");
    // The heading line shows the folder in the system's own separators, while skillRoot and the
    // filled placeholder keep forward slashes.
    const QString skillDir = QDir::toNativeSeparators(QDir(root).filePath("skills/lint"));
    EXPECT_EQ(lint.skillRoot, QDir(root).filePath("skills/lint"));
    EXPECT_EQ(prompt(lint, ""), "Base directory for this skill: " + skillDir + "\n\nLint " + root + "/src.");
    EXPECT_EQ(prompt(deploy, ""), "Deploy now.");

    // The whole skills folder as one skill when it holds a SKILL.md itself.
    write("skills/SKILL.md", "Everything.");
    // The skill is named after the folder itself, and its subfolders are no longer searched, so
    // lint disappears.
    EXPECT_TRUE(commands().count("tools:skills"));
    EXPECT_FALSE(commands().count("tools:lint"));
}

TEST_F(PluginComponentsTest, ManifestCommandsApplyTheirMetadata)
{
    // This description competes with the one in the manifest's entry; the manifest's "Ship it"
    // must win and count as given by the user.
    write("docs/release.md", "---\ndescription: From file\n---\nRelease.");
    write("skills/release/SKILL.md", "Skill.");
    // Declaring "skills" replaces the default folder, so skills/release is not loaded although it
    // is valid.
    write(".dovivo-plugin/plugin.json",
          toJsonBytes({{"name", "tools"},
                        {"commands", {{"ship", {{"source", "docs/release.md"}, {"description", "Ship it"}, {"allowedTools", Json::array({"Bash(${DOVIVO_PLUGIN_ROOT}/x)"})}}},
                                      {"hello", {{"content", "---\ndescription-zh: 你好\n---\nHello $ARGUMENTS."}}}}},
                        {"skills", "docs"}}));
    const auto all = commands();
    ASSERT_TRUE(all.count("tools:ship"));
    const PromptCommand& ship = all.at("tools:ship");
    EXPECT_EQ(ship.description, "Ship it");
    EXPECT_TRUE(ship.hasUserSpecifiedDescription);
    EXPECT_EQ(ship.allowedTools, QStringList{"Bash(" + root + "/x)"});
    ASSERT_TRUE(all.count("tools:hello"));
    // Inline content is parsed like a file: its frontmatter is split off and supplies the
    // description, and only the body reaches the prompt.
    EXPECT_EQ(all.at("tools:hello").descriptionZh, QString("你好"));
    EXPECT_EQ(prompt(all.at("tools:hello"), "world"), "Hello world.");
    EXPECT_EQ(all.size(), 2u); // "skills": docs holds no SKILL.md
}

// The mended order: the skill's own shell commands run before arguments are filled in, so an
// argument that looks like a command is only ever text.
TEST_F(PluginComponentsTest, ArgumentsNeverBecomeShellCommands)
{
    write("commands/run.md", "Date: !`date`\nArgs: $ARGUMENTS");
    const PromptCommand c = commands().at("tools:run");
    QStringList ran;
    // Starts no process: it notes each command and answers "today", so the test sees exactly what
    // would have been run.
    PromptShellRunner runner = [&ran](const QString& command, const AbortSignal&) -> Task<PromptShellResult> {
        ran << command;
        co_return PromptShellResult{QStringLiteral("today"), {}};
    };
    // Written in the same form as the command's own shell call, so it would be picked up if
    // arguments were filled in before the commands ran.
    const QString hostile = QStringLiteral("!`touch %1/pwned`").arg(dir.path());
    EXPECT_EQ(prompt(c, hostile, runner), "Date: today\nArgs: " + hostile);
    EXPECT_EQ(ran, QStringList{"date"});
}

// Three placeholders, three outcomes: a plain option is replaced by its value, a sensitive one by
// a notice that names it, and an undeclared one is left as written.
TEST_F(PluginComponentsTest, UserOptionsFillTheTextButNeverRevealSecrets)
{
    write(".dovivo-plugin/plugin.json",
          toJsonBytes({{"name", "tools"},
                        {"skills", "skills"},
                        {"userConfig", {{"region", {{"type", "string"}, {"title", "Region"}, {"description", "Where"}}},
                                        {"token", {{"type", "string"}, {"title", "Token"}, {"description", "Secret"}, {"sensitive", true}}}}}}));
    write("skills/deploy/SKILL.md", "To ${user_config.region} with ${user_config.token}, ${user_config.missing}.");
    PluginConfig config;
    config.options = Json{{"region", "eu"}};
    // The key must be the id that plugin() loads with, or the options would not be found.
    PluginOptionSnapshots::setConfigs({{"tools@mkt", config}});
    PluginOptionSnapshots::setSecrets({{"tools@mkt", {{"token", "s3cret"}}}});
    // Only the end is compared, because a skill's prompt begins with the line about its base
    // directory.
    const QString text = prompt(commands().at("tools:deploy"), "");
    EXPECT_TRUE(text.endsWith("To eu with [sensitive option 'token' not available in skill content], ${user_config.missing}."))
        << text.toStdString();
}

// The type is built from plugin, subfolder and name, as in tools:sub:b. Without frontmatter the
// file name and a standard description are used. "model: inherit" leaves the model unset, and the
// prompt is trimmed at both ends.
TEST_F(PluginComponentsTest, AgentsAreTypedByPluginFolderAndName)
{
    write("agents/a.md", "---\ndescription: A\nmodel: inherit\n---\n  Prompt in ${DOVIVO_PLUGIN_ROOT}.  ");
    write("agents/sub/b.md", "---\nname: b\nmemory: project\ntools: Bash, Read\n---\nB.");
    write("extra/c.md", "No frontmatter.");
    write(".dovivo-plugin/plugin.json", toJsonBytes({{"name", "tools"}, {"agents", Json::array({"agents", "extra/c.md", "agents/a.md"})}}));
    const QList<SubagentDefinition> agents = loadPluginAgents(plugin(), "u1");
    QStringList types;
    for (const SubagentDefinition& d : agents)
        types << d.agentType;
    EXPECT_EQ(types, (QStringList{"tools:a", "tools:sub:b", "tools:c"})); // a.md reached twice loads once
    EXPECT_EQ(agents[0].systemPrompt(), "Prompt in " + root + ".");
    EXPECT_FALSE(agents[0].model);
    EXPECT_EQ(agents[0].maxTurns, 50);
    EXPECT_EQ(agents[0].source, SubagentSource::plugin);
    // The file lists only Bash and Read; Write and Edit are added behind them for this agent,
    // which has "memory: project".
    EXPECT_EQ(agents[1].tools, (QStringList{"Bash", "Read", "Write", "Edit"}));
    EXPECT_EQ(agents[2].description, "Agent from tools plugin");
    EXPECT_FALSE(agents[2].hooks);
}

// A link that points back up must not walk forever.
TEST_F(PluginComponentsTest, LinkLoopsEndTheWalk)
{
    write("commands/a.md", "A.");
    // The link leads to the folder that contains it, so commands/loop/loop/… would go on without
    // end if links were followed blindly.
    ASSERT_TRUE(QFile::link(root + "/commands", root + "/commands/loop"));
    write("agents/x.md", "---\ndescription: X\n---\nX.");
    ASSERT_TRUE(QFile::link(root + "/agents", root + "/agents/again"));
    EXPECT_TRUE(commands().count("tools:a"));
    // Exactly one: x.md can also be reached through the link, and must not be loaded a second time
    // from there.
    EXPECT_EQ(loadPluginAgents(plugin(), "u1").size(), 1);
}

// Whatever a plugin's folders list, what comes in is read from a regular file inside the plugin:
// a link out of it, planted or swapped in for a listed file before it is read, brings nothing.
TEST_F(PluginComponentsTest, NoFileOutsideThePluginComesInThroughALink)
{
    // A separate temporary directory, so nothing in it can pass for a file of the plugin.
    QTemporaryDir away;
    const QString outside = away.path() + "/stolen.md";
    writeSkillFile(outside, "---\nname: stolen\ndescription: OUTSIDE-7731\n---\nOUTSIDE-7731");
    writeSkillFile(away.path() + "/skill/SKILL.md", "---\nname: stolen\ndescription: OUTSIDE-7731\n---\nOUTSIDE-7731");
    write("commands/cmd.md", "Inside.");
    write("skills/sk/SKILL.md", "---\ndescription: Inside\n---\nInside.");
    write("agents/ok.md", "---\ndescription: Inside\n---\nInside.");
    ASSERT_TRUE(QFile::link(outside, root + "/commands/planted.md"));
    ASSERT_TRUE(QFile::link(away.path() + "/skill", root + "/skills/planted"));
    // The folder here is real and only its SKILL.md is a link, unlike "planted", where the whole
    // skill folder is one. Both must be left out.
    QDir().mkpath(root + "/skills/half");
    ASSERT_TRUE(QFile::link(outside, root + "/skills/half/SKILL.md"));
    ASSERT_TRUE(QFile::link(outside, root + "/agents/planted.md"));
    // The planted agent is named directly as well as found through its folder, so both ways of
    // reaching it are covered.
    write(".dovivo-plugin/plugin.json", toJsonBytes({{"name", "tools"}, {"agents", Json::array({"agents", "agents/planted.md"})}}));
    // Looks for the marker in the body and description and also for the name, since a leak could
    // show up in any of them.
    const auto anyOutside = [](const QString& text) { return text.contains("OUTSIDE-7731") || text.contains("stolen"); };

    QStringList names;
    for (const auto& [name, c] : commands()) {
        names << name;
        EXPECT_FALSE(anyOutside(c.description + prompt(c, {}))) << name.toStdString();
    }
    EXPECT_EQ(names, (QStringList{"tools:cmd", "tools:sk"}));
    for (const SubagentDefinition& d : loadPluginAgents(plugin(), "u1"))
        EXPECT_FALSE(anyOutside(d.agentType + d.description + d.systemPrompt())) << d.agentType.toStdString();

    // Each listed file swapped for a link out just before its read.
    const QStringList listed{root + "/commands/cmd.md", root + "/skills/sk/SKILL.md", root + "/agents/ok.md"};
    QStringList swapped;
    // Called between listing a file and reading it. The swapped list limits this to one swap per
    // file, and files that are not listed are left alone.
    FolderWalk::setBeforeRead([&](const WalkedFile& file) {
        if (!listed.contains(file.path) || swapped.contains(file.path))
            return;
        swapped << file.path;
        QFile::remove(file.resolved);
        QFile::link(outside, file.resolved);
    });
    // A shared_ptr calls its deleter even for a null pointer, so the callback is removed when the
    // test is left, by whatever way. It holds references to local variables and must not outlive
    // them.
    const std::shared_ptr<void> unset(nullptr, [](void*) { FolderWalk::setBeforeRead({}); });
    const LoadedPlugin late = plugin();
    // Does not use commands(), which would load a new record; commands and agents are both to come
    // from the one loaded above.
    const std::map<QString, PromptCommand> lateCommands = [&] {
        std::map<QString, PromptCommand> out;
        for (PromptCommand& c : loadPluginCommandsAndSkills(late, "u1"))
            out.emplace(c.name, std::move(c));
        return out;
    }();
    for (const auto& [name, c] : lateCommands)
        EXPECT_FALSE(anyOutside(c.description + prompt(c, {}))) << name.toStdString();
    for (const SubagentDefinition& d : loadPluginAgents(late, "u1"))
        EXPECT_FALSE(anyOutside(d.agentType + d.description + d.systemPrompt())) << d.agentType.toStdString();
    // The order of the reads is not part of the check, so both lists are sorted. Without this
    // comparison the test would also pass if the callback had never run.
    swapped.sort();
    QStringList all = listed;
    all.sort();
    EXPECT_EQ(swapped, all) << "every listed file is read through the walk's read";
}

} // namespace
