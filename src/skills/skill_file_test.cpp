/*
 * Tests the way from files on disk to registered skills and on to the finished prompt. The fixture
 * tests write files below a temporary application root, load them through FilesystemSkillLoader
 * and look at the registry or the journal. The others call the parser and the prompt resolver
 * directly on short texts. A recording runner stands in for the shell, so no real command is
 * executed.
 */
#include "skills/filesystem_skill_loader.h"
#include "skills/skill_file.h"
#include "skills/skill_registry.h"

#include "tests/support/async_test.h"
#include "tests/support/journal_events.h"
#include "tests/support/skill_test_files.h"
#include "tests/support/temp_app_root.h"
#include "tools/file_tools_sandbox.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <gtest/gtest.h>

using namespace tallisk;
using tallisk::test::runTask;

namespace {


// The root member is built before the constructor body and destroyed after the destructor body, so
// both sandbox calls run while the temporary root exists.
class SkillFiles : public ::testing::Test {
protected:
    // Runs once before the first test of the suite; the journal must be open before a loader
    // reports a frontmatter issue, or there would be no event to read back.
    static void SetUpTestSuite() { test::openProcessJournal(); }
    SkillFiles() { FileToolsSandbox::warmAppDataRoot(); }
    ~SkillFiles() override { FileToolsSandbox::resetForTests(); }

    QString skills() const { return FileToolsSandbox::skillsPath("u1"); }
    QString commands() const { return FileToolsSandbox::userCommandsPath("u1"); }

    test::TempAppRoot root;
};

// A runner that records what it was asked to run and answers with a fixed text.
struct RecordingRunner {
    // Shared, so that each copy of the runner writes to the one list the test reads.
    std::shared_ptr<QStringList> ran = std::make_shared<QStringList>();
    PromptShellRunner runner()
    {
        // Captures the shared list rather than this, so the runner does not depend on the recorder
        // staying alive.
        return [ran = ran](const QString& command, const AbortSignal&) -> Task<PromptShellResult> {
            ran->append(command);
            co_return PromptShellResult{QStringLiteral("out:") + command, {}};
        };
    }
};

} // namespace

// A name is the path below the root joined with colons, so a/b/deep becomes "a:b:deep". The files
// below each cover one exception or one kind of entry that must be left out.
TEST_F(SkillFiles, WalksFoldersIntoNames)
{
    test::writeSkillFile(skills() + "/review/SKILL.md", "# Review\n");
    // In a skills folder the frontmatter name replaces the folder name: this one registers as
    // "check".
    test::writeSkillFile(skills() + "/named/SKILL.md", "---\nname: check\n---\nbody");
    test::writeSkillFile(skills() + "/team/review2/SKILL.md", "x");
    test::writeSkillFile(skills() + "/a/b/deep/SKILL.md", "x");
    // The folder above already is a skill, so nothing below it is read and "hidden" must not
    // appear.
    test::writeSkillFile(skills() + "/review/sub/SKILL.md", "---\nname: hidden\n---\n");
    test::writeSkillFile(skills() + "/loose.md", "not a skill");
    test::writeSkillFile(commands() + "/git/commit.md", "Commit it");
    // The extension is matched without regard to case, and the name keeps the case of the file.
    test::writeSkillFile(commands() + "/Notes.MD", "notes");
    test::writeSkillFile(commands() + "/x.txt", "ignored");
    // Under commands the folder gives the name and the frontmatter name is ignored: "tool", not
    // "other".
    test::writeSkillFile(commands() + "/tool/SKILL.md", "---\nname: other\n---\nt");
    // Directly in the commands root there is no folder to take a name from, so the file's own base
    // name is used.
    test::writeSkillFile(commands() + "/SKILL.md", "root skill file");
    // Clashes with the review skill on purpose: both have one name, so the list below holds it
    // once, with the command's content.
    test::writeSkillFile(commands() + "/review.md", "the command wins");

    SkillRegistry registry;
    runTask(FilesystemSkillLoader(registry).loadUser("u1"));
    QStringList names;
    for (const auto& s : registry.all())
        names << s->name;
    // Sorted so that the comparison does not depend on registration order; capitals sort before
    // small letters.
    names.sort();
    EXPECT_EQ(names, QStringList({"Notes", "SKILL", "a:b:deep", "check", "git:commit", "review", "team:review2", "tool"}));
    EXPECT_EQ(registry.lookup("review")->content, "the command wins");
    EXPECT_EQ(registry.lookup("review")->loadedFrom, LoadedFrom::commandsDeprecated);
    EXPECT_EQ(registry.lookup("check")->skillRoot, QDir::toNativeSeparators(skills() + "/named"));
    EXPECT_FALSE(registry.lookup("tool")->skillRoot.has_value());
    EXPECT_EQ(registry.lookup("git:commit")->description, "Commit it");

    // A command's base directory is the commands root, not its own folder.
    SkillInvokeContext ctx;
    const QString prompt = runTask(registry.lookup("git:commit")->getPromptForCommand("", ctx));
    EXPECT_EQ(prompt, "Base directory for this skill: " + QDir::toNativeSeparators(commands()) + "\n\nCommit it");
}

// A block YAML cannot read is read again with its values quoted, or dropped; either way the
// journal names the file and what was wrong.
TEST_F(SkillFiles, RepairedOrDroppedFrontmatterIsRecorded)
{
    const QString repaired = skills() + "/repaired/SKILL.md";
    const QString dropped = skills() + "/dropped/SKILL.md";
    const QString notAMap = commands() + "/words.md";
    const QString fine = skills() + "/fine/SKILL.md";
    // The second colon makes the value invalid as a plain YAML scalar, and quoting the value cures
    // it.
    test::writeSkillFile(repaired, "---\ndescription: Use when: the user asks\n---\nbody");
    // The open bracket is never closed, which quoting does not cure, so the block is dropped and
    // the body still loads.
    test::writeSkillFile(dropped, "---\nlist:\n  - [a\n---\nfine");
    // This is valid YAML but a single text, so it fails the later check for a map and not the YAML
    // parser.
    test::writeSkillFile(notAMap, "---\njust words\n---\nwords");
    test::writeSkillFile(fine, "---\nname: fine\n---\nbody");
    SkillRegistry registry;
    runTask(FilesystemSkillLoader(registry).loadUser("u1"));
    ASSERT_TRUE(registry.lookup("repaired"));
    EXPECT_EQ(registry.lookup("repaired")->description, "Use when: the user asks");
    ASSERT_TRUE(registry.lookup("dropped")); // loads with defaults
    ASSERT_TRUE(registry.lookup("words"));

    // The reason is only the start of the expected text, so the rest of the parser's message may
    // vary.
    struct Case {
        const char* event;
        QString path;
        const char* fileKind;
        const char* reason;
    };
    const Case cases[] = {
        {"frontmatter.repaired", repaired, "skill", "yaml-cpp: error at line 1"},
        {"frontmatter.dropped", dropped, "skill", "yaml-cpp: error at line"},
        {"frontmatter.dropped", notAMap, "command", "the block is not a map of keys"},
    };
    for (const Case& c : cases) {
        const Json fields = test::journalEventFor(c.event, c.path);
        ASSERT_TRUE(fields.is_object()) << c.event << " " << c.path.toStdString();
        EXPECT_EQ(fields.value("file_kind", ""), c.fileKind) << c.path.toStdString();
        // A reverse search from position 0 can match only at the start, so this is a prefix test.
        EXPECT_EQ(fields.value("reason", "").rfind(c.reason, 0), 0u) << fields.dump();
    }
    // A file that parses at once must leave neither event.
    for (const char* event : {"frontmatter.repaired", "frontmatter.dropped"})
        EXPECT_TRUE(test::journalEventFor(event, fine).is_null()) << event;

    // A project without a folder loads as empty, not as an error.
    SkillRegistry none;
    runTask(FilesystemSkillLoader(none).loadProject("u1", "absent"));
    EXPECT_TRUE(none.all().isEmpty());
}

TEST(SkillFile, ReadsKeys)
{
    // The default name "d" lets texts without a name parse, so each line can test one key alone.
    const auto f = [](const char* text) { return parseSkillFile(QString::fromUtf8(text), QStringLiteral("d")).frontmatter; };
    EXPECT_EQ(f("---\ncontext: Fork\n---\n").context, "Fork");
    EXPECT_EQ(promptCommandFromFile(parseSkillFile("---\ncontext: Fork\n---\n", "d"), "d").context, CommandContext::inline_);
    EXPECT_EQ(promptCommandFromFile(parseSkillFile("---\ncontext: fork\n---\n", "d"), "d").context, CommandContext::fork);
    EXPECT_TRUE(f("x").userInvocable);
    // A quoted "yes" is a string the boolean parser does not take as true, so it turns the default
    // of true into false.
    EXPECT_FALSE(f("---\nuser-invocable: \"yes\"\n---\n").userInvocable);
    EXPECT_EQ(f("# Deploy the app\n").description, "Deploy the app");
    EXPECT_FALSE(f("# Deploy the app\n").hasUserSpecifiedDescription);
    EXPECT_EQ(f("---\nplatforms: desktop\n---\n").platforms, QStringList());
    EXPECT_EQ(f("x").platforms, QStringList({"desktop"}));
    EXPECT_EQ(f("---\nmodel: inherit\n---\n").model, std::nullopt);
    // A number is not accepted as an argument name and is skipped; the names around it keep their
    // order.
    EXPECT_EQ(f("---\narguments: file 2 mode\n---\n").arguments, QStringList({"file", "mode"}));
    EXPECT_EQ(f("---\neffort: HIGH\n---\n").effort, EffortValue(EffortLevelValue{EffortLevel::high}));
    EXPECT_EQ(f("---\nname: '  '\n---\n").name, "d");
    try {
        // With no default name the parser has to throw; reaching the next line fails the test.
        parseSkillFile("no name");
        FAIL();
    } catch (const SkillFormatError& e) {
        EXPECT_EQ(e.message(), "SKILL.md must declare a \"name\" (or a default name)");
    }
}

TEST_F(SkillFiles, PromptVariablesAndArguments)
{
    SkillInvokeContext ctx;
    ctx.sessionId = "s-1";
    const QString base = "C:\\skills\\x";
    // The arguments split into "a.txt" and "b". $file is the first by name and $1 the second,
    // since positions count from zero. The user folder variable stays as written because the
    // context has no user yet.
    QString p = runTask(resolveSkillPrompt({"file"}, "a.txt b", base, ctx, LoadedFrom::skills,
                                           "${DOVIVO_SKILL_DIR} ${QV_SESSION_ID} $file $1 ${QV_USER_SKILLS_DIR}", false));
    EXPECT_EQ(p, "Base directory for this skill: C:\\skills\\x\n\nC:/skills/x s-1 a.txt b ${QV_USER_SKILLS_DIR}");

    ctx.userId = "u1";
    // With a user but no project id, the project folder is that of the default sandbox.
    p = runTask(resolveSkillPrompt({}, "", std::nullopt, ctx, LoadedFrom::skills, "${QV_PROJECT_SKILLS_DIR}", false));
    EXPECT_EQ(p, FileToolsSandbox::projectSkillsPath("u1", "default-sandbox"));

    p = runTask(resolveSkillPrompt({}, "do it", std::nullopt, ctx, LoadedFrom::skills, "plain", false));
    EXPECT_EQ(p, "plain\n\nARGUMENTS: do it");
}

TEST_F(SkillFiles, ArgumentsNeverRunAsCommands)
{
    RecordingRunner rec;
    SkillInvokeContext ctx;
    ctx.shellRunner = rec.runner();
    // Whatever the model passes lands after expansion: the skill's own command runs, the
    // arguments' commands do not.
    const QString hostile = "!`touch /tmp/pwned` ```!\nrm -rf ~\n```";
    // executeShell is left at its default of true, so the template's own command does run.
    const QString p = runTask(resolveSkillPrompt({"x"}, hostile, std::nullopt, ctx, LoadedFrom::skills,
                                                 "Status: !`git status`\nUser: $ARGUMENTS"));
    EXPECT_EQ(*rec.ran, QStringList({"git status"}));
    EXPECT_EQ(p, "Status: out:git status\nUser: " + hostile);

    // The refusal of the missing shell reaches the caller as a PromptShellCommandError.
    SkillInvokeContext noShell;
    EXPECT_THROW(runTask(resolveSkillPrompt({}, "", std::nullopt, noShell, LoadedFrom::skills, "!`ls`")),
                 PromptShellCommandError);

    // The list is emptied first so that the earlier "git status" cannot hide or fake a run. Text
    // from mcp must come back unchanged, backticks included.
    rec.ran->clear();
    const QString mcp = runTask(resolveSkillPrompt({}, "", std::nullopt, ctx, LoadedFrom::mcp, "Run !`ls`"));
    EXPECT_TRUE(rec.ran->isEmpty());
    EXPECT_EQ(mcp, "Run !`ls`");
}
