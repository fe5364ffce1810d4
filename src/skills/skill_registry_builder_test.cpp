/*
 * Builds registries from real files in a temporary app root and checks which skills each
 * combination of user, project and settings lets in. The fixture writes the same skill name for
 * user and project, supplies one MCP prompt and fakes the plugin loader, so one lookup per origin
 * tells whether that source was used. Later tests add files to these folders to exercise change
 * detection and the skipping of undecodable files, whose records are read back from the process
 * journal opened once for the suite.
 */
#include "skills/skill_registry_builder.h"

#include "skills/bundled_skill_loader.h"
#include "services/mcp/mcp_client.h"
#include "skills/skill_change_detector.h"
#include "skills/skill_registry.h"
#include "tests/support/async_test.h"
#include "tests/support/journal_events.h"
#include "tests/support/skill_test_files.h"
#include "tests/support/temp_app_root.h"
#include "tools/file_tools_sandbox.h"

#include <QtCore/QDir>
#include <QtCore/QFile>

#include <gtest/gtest.h>

using namespace tallisk;
using tallisk::test::runTask;
using tallisk::test::waitUntil;

namespace {


class RegistryBuild : public ::testing::Test {
protected:
    static void SetUpTestSuite() { test::openProcessJournal(); }
    RegistryBuild()
    {
        // Members are constructed before this body runs, so root is already in place when the app
        // data root is looked up and the paths below are derived from it.
        FileToolsSandbox::warmAppDataRoot();
        test::writeSkillFile(FileToolsSandbox::skillsPath("u1") + "/review/SKILL.md", "user review");
        test::writeSkillFile(FileToolsSandbox::projectSkillsPath("u1", "p1") + "/review/SKILL.md", "project review");
        McpPromptDescriptor p;
        p.name = "summarize";
        p.description = "Summarise";
        mcp << std::make_shared<const PromptCommand>(McpSkillLoader::toSkill("srv", p));
    }
    // The body runs before the members are destroyed, so the reset happens while root still
    // exists, and the next test starts from a fresh lookup.
    ~RegistryBuild() override { FileToolsSandbox::resetForTests(); }

    SkillRegistrySources sources(const QString& user, const QString& project)
    {
        SkillRegistrySources s;
        s.activatedNames = &activated;
        s.userId = user;
        s.projectId = project;
        s.mcpSkills = mcp;
        // The co_return makes this lambda a coroutine, whose body reaches this through the
        // closure. The closure sits in the sources held by the build's own frame, so it outlives
        // the awaited task.
        s.loadPlugins = [this](SkillRegistry& r, QString, QString projectDir) -> Task<void> {
            pluginProjectDir = projectDir;
            PromptCommand c;
            c.name = "plugin-skill";
            c.loadedFrom = LoadedFrom::plugin;
            c.source = CommandSource::plugin;
            r.registerPlugin(std::make_shared<const PromptCommand>(c));
            co_return;
        };
        return s;
    }

    test::TempAppRoot root;
    // The registries refer to this set; as a fixture member it outlives those made inside a test
    // body.
    QSet<QString> activated;
    QList<PromptCommandPtr> mcp;
    QString pluginProjectDir;
};

} // namespace

TEST_F(RegistryBuild, SourcesByUserAndSettings)
{
    auto full = runTask(buildSkillRegistry(sources("u1", "p1")));
    // Both files define review; the project's is registered after the user's and replaces it.
    EXPECT_EQ(full->lookup("review")->content, "project review");
    EXPECT_TRUE(full->lookup("plugin-skill"));
    EXPECT_TRUE(full->lookup("mcp__srv__summarize"));
    EXPECT_TRUE(full->lookup("verify"));
    EXPECT_EQ(pluginProjectDir, FileToolsSandbox::projectDirPathSync("u1", "p1"));

    // Restriction takes away the review files only; plugin and MCP skills remain.
    SkillRegistrySources restricted = sources("u1", "p1");
    restricted.restrictedToPlugins = true;
    auto r = runTask(buildSkillRegistry(restricted));
    EXPECT_FALSE(r->lookup("review"));
    EXPECT_TRUE(r->lookup("plugin-skill"));
    EXPECT_TRUE(r->lookup("mcp__srv__summarize"));

    // With no user even the supplied plugin loader is not run, which leaves built-in and MCP
    // skills.
    auto anonymous = runTask(buildSkillRegistry(sources("", "")));
    EXPECT_FALSE(anonymous->lookup("review"));
    EXPECT_FALSE(anonymous->lookup("plugin-skill"));
    EXPECT_TRUE(anonymous->lookup("mcp__srv__summarize"));
    EXPECT_TRUE(anonymous->lookup("simplify"));

    replaceRemoteSkills(*anonymous, {});
    EXPECT_FALSE(anonymous->lookup("mcp__srv__summarize"));
}

TEST_F(RegistryBuild, NewSkillFileRebuildsAfterTheQuietTime)
{
    int tick = 0;
    SkillChangeDetector detector([&] { ++tick; });
    detector.watch(skillWatchRoots("u1", "p1"));
    // Four roots are asked for, but the fixture created only the two skills folders; neither
    // commands folder exists yet.
    EXPECT_EQ(detector.watchedRoots().size(), 2); // only the folders that exist
    test::writeSkillFile(FileToolsSandbox::skillsPath("u1") + "/fresh/SKILL.md", "---\ndescription: Brand new\n---\n");
    // Writing the file also creates its folder, yet the wait is for a count of exactly one, so
    // these changes have to arrive as a single call.
    ASSERT_TRUE(waitUntil([&] { return tick == 1; }, 3000));
    // Leaving out the project is enough here, since fresh lies in the user's own folder.
    auto rebuilt = runTask(buildSkillRegistry(sources("u1", "")));
    ASSERT_TRUE(rebuilt->lookup("fresh"));
    EXPECT_EQ(rebuilt->lookup("fresh")->description, "Brand new");
    EXPECT_TRUE(skillWatchRoots("", "p1").isEmpty());
    EXPECT_EQ(skillWatchRoots("u1", "").size(), 2);
}

// One file that cannot be read costs only itself: the registry is built from the rest, and the
// journal says which file was left out and why.
TEST_F(RegistryBuild, AnUnreadableFileIsLeftOutAndRecorded)
{
    const QString notUtf8 = FileToolsSandbox::skillsPath("u1") + "/latin1/SKILL.md";
    // In UTF-8 the byte E9 opens a three-byte sequence, but a space follows it, so decoding must
    // fail.
    test::writeSkillFile(notUtf8, QByteArray("caf\xE9 au lait"));
    const QString commands = FileToolsSandbox::projectCommandsPath("u1", "p1");
    const QString utf16 = commands + "/notes.md";
    // The explicit size of 6 is needed because the text holds zero bytes; without it the array
    // would end after N, at 3 bytes. FF can't occur in UTF-8, so this file fails too.
    test::writeSkillFile(utf16, QByteArray("\xff\xfeN\0o\0", 6));
    test::writeSkillFile(commands + "/deploy.md", "Deploy it");

    auto registry = runTask(buildSkillRegistry(sources("u1", "p1")));
    EXPECT_EQ(registry->lookup("review")->content, "project review");
    EXPECT_TRUE(registry->lookup("deploy"));
    EXPECT_TRUE(registry->lookup("plugin-skill"));
    EXPECT_TRUE(registry->lookup("mcp__srv__summarize"));
    EXPECT_FALSE(registry->lookup("latin1"));
    EXPECT_FALSE(registry->lookup("notes"));

    const struct {
        QString path;
        const char* fileKind;
        QString reason;
    } cases[] = {
        {notUtf8, "skill", notUtf8 + " is not valid UTF-8"},
        {utf16, "command", utf16 + " is not valid UTF-8"},
    };
    for (const auto& c : cases) {
        const Json fields = test::journalEventFor("skills.file_skipped", c.path);
        ASSERT_TRUE(fields.is_object()) << c.path.toStdString();
        EXPECT_EQ(fields.value("file_kind", ""), c.fileKind);
        // Only the start is compared, which leaves room for further detail after the fixed
        // wording.
        EXPECT_TRUE(QString::fromStdString(fields.value("reason", "")).startsWith(c.reason)) << fields.dump();
    }
}
