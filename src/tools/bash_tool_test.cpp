/*
 * Runs the Bash tool against real git repositories and real shells in a temporary project, and
 * checks both what the permission judgement says of a line and what a run reports. The judgement
 * tests build a repository first and then put command lines to the tool or to a permission engine
 * holding it, which answers without the line itself being run. The execution tests start commands
 * and read the result map, the notifications and the files left behind. Tests share process-wide
 * state (the notification sink, the store of shell folders, the sandbox's data root), so the
 * fixture sets it before each test and resets the sink and the sandbox afterwards.
 */
#include "tools/bash_tool.h"

#include "feature_flags.h"
#include "tasks/local_shell/local_shell_task.h"
#include "tasks/task_registry.h"
#include "tests/support/async_test.h"
#include "tests/support/hostile_git_folder.h"
#include "tests/support/permission_stand_in_tools.h"
#include "tests/support/temp_app_root.h"
#include "tool_registry.h"
#include "tools/file_tools_sandbox.h"
#include "utils/permissions/permission_engine.h"
#include "utils/shell/shell_cwd_store.h"
#include "utils/shell/shell_exec.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#include <QtCore/QTimer>

#include <gtest/gtest.h>

#include <csignal>

#include <utime.h>

namespace tallisk {
namespace {

// Fills in an id and the root path and leaves the other fields at their defaults; the root is what
// the tool uses as its working directory.
ResolvedProject projectAt(const QString& root)
{
    ResolvedProject p;
    p.meta.id = QStringLiteral("p1");
    p.local.rootPath = root;
    return p;
}

using test::runTask;
using test::waitUntil;

// Gives each test a project folder, a task registry and a record of notifications. Tools made by
// makeTool keep a pointer to the fixture through their registry callback, so a tool or an engine
// holding one must not be used after the test ends.
class BashToolTest : public ::testing::Test {
protected:
    // Declared first, so it is constructed before the other members and destroyed after them.
    test::TempAppRoot appRoot;
    QTemporaryDir project;
    // Carries the same conversation id that makeTool puts in the options; the background test
    // expects that id as the session of its notification.
    TaskRegistry registry{QStringLiteral("conv-1")};
    // Session and text of each notification, in order of arrival. Background tests wait for this
    // list to become non-empty instead of sleeping for a fixed time.
    QList<std::pair<std::optional<QString>, QString>> notifications;

    void SetUp() override
    {
        FileToolsSandbox::warmAppDataRoot();
        // The sink is process-wide but captures this fixture, which is why TearDown has to replace
        // it.
        setTaskNotificationSink([this](const std::optional<QString>& session, const QString& text) {
            notifications.append({session, text});
        });
        // The store is one instance for the process: a cd left by an earlier shell mode test would
        // otherwise decide where the next one starts.
        ShellCwdStore::instance().clear();
    }
    void TearDown() override
    {
        // An empty sink drops the captured pointer, so a task that finishes late cannot append to
        // a destroyed list.
        setTaskNotificationSink({});
        FileToolsSandbox::resetForTests();
    }

    // The canonical path has symbolic links resolved. Results are compared with what pwd prints as
    // plain text, so a temporary folder reached through a link would fail those comparisons
    // without this.
    QString root() const { return QDir(project.path()).canonicalPath(); }

    std::unique_ptr<BashTool> makeTool(bool readOnly = false)
    {
        BashToolOptions options;
        options.readOnlyMode = readOnly;
        options.sessionId = QStringLiteral("conv-1");
        // Without this callback the tool would use the process-wide registry, and a test could not
        // look up its own tasks in the member above.
        options.tasksProvider = [this] { return &registry; };
        // The path is copied into the provider, so the tool keeps answering with the root as it
        // was when the tool was made.
        const QString path = root();
        return std::make_unique<BashTool>([path] { return projectAt(path); },
                                          [] { return QStringLiteral("u1"); }, options);
    }

    // git in the project, as a user with a name would run it.
    void runGit(const QStringList& args)
    {
        QProcess p;
        p.setWorkingDirectory(root());
        // Name and address are given on the command line because a commit fails where no identity
        // is configured, as on a fresh build machine.
        p.start(QStringLiteral("git"), QStringList{QStringLiteral("-c"), QStringLiteral("user.name=t"), QStringLiteral("-c"),
                                                   QStringLiteral("user.email=t@t")} + args);
        // A failed ASSERT returns from this helper and not from the test that called it: the test
        // is marked failed but goes on with its next step.
        ASSERT_TRUE(p.waitForFinished(30000));
        ASSERT_EQ(p.exitCode(), 0) << args.join(u' ').toStdString() << p.readAllStandardError().toStdString();
    }

    Json call(BashTool& tool, Json input, int watchdogMs = 30000)
    {
        return runTask(tool.execute(std::move(input)), watchdogMs).data;
    }

    // The permission engine over this project's Bash tool, with bypass mode allowed.
    std::unique_ptr<PermissionEngine> bashEngine()
    {
        // This local tool registry hides the fixture's task registry of the same name. makeTool
        // still reaches the task registry, since its callback goes through the fixture.
        auto registry = std::make_shared<ToolRegistry>();
        registry->registerTool(std::shared_ptr<BashTool>(makeTool()));
        setFeatureFlagLocalOverride(QStringLiteral("bypass_permissions_mode"), true);
        return std::make_unique<PermissionEngine>(registry);
    }

    // The engine's verdict on a Bash line in mode under these deny rules: "allow", "ask" or "deny".
    std::string verdictOf(const PermissionEngine& engine, const char* mode, const std::string& command, const Json& deny, const QString& home)
    {
        const Json c{{"mode", mode}, {"allow", Json::array()}, {"deny", deny}, {"cwd", root().toStdString()}, {"home", home.toStdString()}};
        const PermissionOutcome o = runTask(
            engine.decide(test::standInPermissionContext(c), QString::fromStdString(Json{{"command", command}}.dump()), QStringLiteral("Bash")),
            60000);
        // Whatever is neither a deny nor an allow counts as "ask", so an expected "ask" does not
        // tell the kinds of question apart.
        return std::string(std::holds_alternative<PermissionDeny>(o.decision)     ? "deny"
                           : std::holds_alternative<PermissionAllow>(o.decision) ? "allow"
                                                                                 : "ask");
    }
};

// A branch switch rewrites each tracked file that differs from HEAD: when one of them is a
// protected file (.envrc runs at the next cd, .vscode's settings at the next open), the switch
// asks in every mode; a switch that changes only ordinary files, or a checkout of paths, does not.
TEST_F(BashToolTest, ABranchSwitchThatRewritesAProtectedTrackedFileAsks)
{
    const auto git = [this](const QStringList& args) { runGit(args); };
    const auto write = [this](const QString& name, const QByteArray& text) {
        // Creates the parent folder first, as opening .vscode/settings.json for writing fails
        // while .vscode is missing.
        QDir(root()).mkpath(QFileInfo(name).path());
        QFile f(QDir(root()).filePath(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
    };
    git({"init", "-q", "-b", "main"});
    write("README", "a\n");
    git({"add", "."});
    git({"commit", "-qm", "one"});
    // The tooling branch differs from main by two protected files and nothing else, and docs below
    // by README alone. Going back to main in between keeps the protected files out of docs.
    git({"checkout", "-qb", "tooling"});
    write(".envrc", "echo hi\n");
    write(".vscode/settings.json", "{}\n");
    git({"add", "."});
    git({"commit", "-qm", "tooling"});
    git({"checkout", "-q", "main"});
    git({"checkout", "-qb", "docs"});
    write("README", "b\n");
    git({"commit", "-qam", "docs"});
    git({"checkout", "-q", "main"});
    // Makes a remote-tracking ref without a remote or a fetch. No local branch is called
    // remote-tooling, so a checkout of that name has only this ref to go by.
    git({"update-ref", "refs/remotes/origin/remote-tooling", "tooling"});
    const std::unique_ptr<BashTool> tool = makeTool();
    const auto asks = [&](const char* command) {
        // Called on the tool directly and not through an engine, so no rules are in play and the
        // answer rests on the protected files.
        const std::optional<PermissionDecision> d = runTask(tool->checkMandatoryPermissions({{"command", command}}, nullptr), 30000);
        // No decision at all means no objection and gives false; a refusal would give false too.
        return d && std::holds_alternative<PermissionAskConfirm>(*d);
    };
    // With main checked out, each of these lines would put tooling's .envrc into the tree. The
    // spellings vary what has to be seen through: a global option before the subcommand, a new
    // branch with a start point, a second command after &&, and a hard reset, which moves the tree
    // as a switch does.
    for (const char* command : {"git checkout tooling", "git switch tooling", "git -C . checkout tooling", "git checkout -b x tooling",
                                "git switch -c x tooling", "ls && git checkout tooling", "git checkout remote-tooling",
                                "git reset --hard tooling"})
        EXPECT_TRUE(asks(command)) << command;
    // None of these brings a protected file: docs changes README, a new branch without a start
    // point stays on the same commit, a path after -- limits the checkout to README, an unknown
    // branch switches nothing, and a reset without --hard moves HEAD and the index but leaves the
    // files alone.
    for (const char* command : {"git checkout docs", "git switch docs", "git checkout -b feature", "git checkout tooling -- README",
                                "git checkout no-such-branch", "git reset tooling", "git status"})
        EXPECT_FALSE(asks(command)) << command;
}

// What git rewrites in the working tree is what the repository says it will rewrite, however the
// line spells it (aliases from any configuration, -C, a cd, plumbing, a fetch first): a file an
// Edit rule denies is refused where the rewrite is sure and asked for where only run time knows,
// a protected file asks, and a Bash deny rule holds for what an alias runs, in bypass mode too.
TEST_F(BashToolTest, WhatGitRewritesIsJudgedAgainstTheRulesInEveryMode)
{
    test::PermissionProject home;
    const auto git = [this](const QStringList& args) { runGit(args); };
    const auto write = [](const QString& path, const QByteArray& text) {
        QDir().mkpath(QFileInfo(path).path());
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
    };
    // Ends in a slash, so file names are appended directly and the Edit rules below name absolute
    // paths.
    const QString at = root() + u'/';
    git({"init", "-q", "-b", "main"});
    write(at + "README", "a\n");
    write(at + "secret.txt", "kept\n");
    write(at + "sub/a.txt", "a\n");
    git({"add", "."});
    git({"commit", "-qm", "one"});
    // leak changes only the denied file, tooling adds only a protected one, docs neither.
    for (const auto& [branch, file] : {std::pair{"leak", "secret.txt"}, std::pair{"tooling", "sub/.envrc"}, std::pair{"docs", "README"}}) {
        // Each branch starts from main because the loop returns there, so it differs from main by
        // its one file: leak holds "leak" in secret.txt where main holds "kept".
        git({"checkout", "-qb", branch});
        write(at + file, QByteArray(branch) + "\n");
        git({"add", "."});
        git({"commit", "-qm", branch});
        git({"checkout", "-q", "main"});
    }
    git({"update-ref", "refs/remotes/origin/leak", "leak"});
    // The remote is the project itself, so the fetch and pull lines name a remote that exists
    // without any other host.
    git({"remote", "add", "origin", root()});
    // A stash that puts the denied file back, and the file changed again in the tree.
    write(at + "secret.txt", "stashed\n");
    // The stash saves "stashed" and puts secret.txt back to the committed "kept"; the next write
    // makes it "changed". HEAD, stash and tree then hold three different texts, so a plain hard
    // reset and a stash pop would both alter the denied file.
    git({"stash", "-q"});
    write(at + "secret.txt", "changed\n");
    git({"config", "alias.co", "checkout"});
    git({"config", "alias.p", "push"});
    git({"config", "alias.wipe", "!rm README"});
    // An alias starting with ! is a shell command; any other replaces the subcommand, options
    // included. So git -C sub up2 leak -- . becomes a checkout with -C .. taken from sub, which
    // lands in the root and reaches secret.txt. These aliases sit in the home folder's
    // configuration, the ones above in the repository's.
    write(home.home + "/.gitconfig", "[alias]\n\tsw = switch\n\tup = !git push\n\tup2 = -C .. checkout\n"
                                     "\tlast = !git reset --hard leak\n");

    auto registry = std::make_shared<ToolRegistry>();
    std::shared_ptr<BashTool> tool = makeTool();
    registry->registerTool(tool);
    const PermissionEngine engine(registry);
    setFeatureFlagLocalOverride(QStringLiteral("bypass_permissions_mode"), true);
    const auto decide = [&](const char* mode, const std::string& command, const Json& ask = Json::array()) {
        // The allow rules cover status and log alone. The deny rules hold one file and two
        // commands, so a denied row is either a rewrite of secret.txt or a push or rm that the
        // line comes down to.
        const Json c{{"mode", mode},
                     {"allow", Json::array({"Bash(git status:*)", "Bash(git log:*)"})},
                     {"deny", Json::array({"Edit(" + at.toStdString() + "secret.txt)", "Bash(git push:*)", "Bash(rm:*)"})},
                     {"ask", ask},
                     {"cwd", root().toStdString()},
                     {"home", home.home.toStdString()}};
        QvPermissionContext x = test::standInPermissionContext(c);
        const PermissionOutcome o =
            runTask(engine.decide(x, QString::fromStdString(Json{{"command", command}}.dump()), QStringLiteral("Bash")), 60000);
        return std::string(std::holds_alternative<PermissionDeny>(o.decision)     ? "deny"
                           : std::holds_alternative<PermissionAllow>(o.decision) ? "allow"
                                                                                 : "ask");
    };
    struct Row {
        // A string and not a pointer, since one row is put together at run time from the project
        // path and its temporary would be gone by the time the row is read.
        std::string line;
        const char* verdict; // in bypass mode
    };
    // Some rows depend on git's own defaults. Cloning a path ending in .ssh.git from the home
    // folder creates .ssh there, because git drops .git from the name. The options --forc and
    // --separate-git are accepted as unique beginnings of longer ones, and -qf is two flags in
    // one. A forced checkout of docs is denied although docs has the same secret.txt as main,
    // because it would throw away the uncommitted "changed".
    const Row rows[] = {
        // The denied file rewritten for sure.
        {"git reset --hard", "deny"},
        {"git reset --hard leak", "deny"},
        {"git checkout -- .", "deny"},
        {"git checkout leak -- .", "deny"},
        {"git checkout leak .", "deny"},
        {"git restore .", "deny"},
        {"git restore --source=leak --worktree sub/..", "deny"},
        {"git stash", "deny"},
        {"git stash push -q", "deny"},
        {"git stash pop", "deny"},
        {"git stash apply stash@{0}", "deny"},
        {"git checkout leak", "deny"},
        {"git switch leak", "deny"},
        {"git merge leak", "deny"},
        {"git rebase leak", "deny"},
        {"git cherry-pick leak", "deny"},
        {"git revert --no-edit leak", "deny"},
        {"git read-tree -u -m HEAD leak", "deny"},
        {"git read-tree -mu HEAD leak", "deny"},
        {"git checkout -b x origin/leak", "deny"},
        {"git switch -c x origin/leak", "deny"},
        {"git -C sub checkout leak", "deny"},
        {"cd sub && git checkout leak", "deny"},
        {"git --no-pager co leak", "deny"},
        {"git sw leak", "deny"},
        {"git -c alias.go=checkout go leak", "deny"},
        {"git config alias.t checkout; git t leak", "deny"},
        {"git -C sub up2 leak -- .", "deny"},
        {"git last", "deny"},
        // Where only run time knows what it rewrites: any file below the root.
        {"git fetch origin && git checkout -b y origin/leak", "ask"},
        {"git pull origin leak", "ask"},
        {"git am ../x.patch", "ask"},
        {"cd \"$(mktemp -d)\" && git checkout docs", "ask"},
        {"cd \"$(git rev-parse --show-toplevel)\" && git reset --hard leak", "deny"},
        {"git -C \"$HOME/x\" checkout leak", "ask"},
        // A protected file the rewrite brings.
        {"git checkout tooling sub", "ask"},
        {"git merge tooling", "ask"},
        // What an alias or a plumbing command runs.
        {"git p origin main", "deny"},
        {"git up", "deny"},
        {"git wipe", "deny"},
        {"git send-pack origin main", "deny"},
        {"git -c x.y=1 http-push origin", "deny"},
        // A forced switch throws away the tree's own changes too, the denied file's among them.
        {"git checkout -f", "deny"},
        {"git checkout --forc", "deny"},
        {"git checkout -qf docs", "deny"},
        {"git checkout -f -b z", "deny"},
        {"git switch -f main", "deny"},
        {"git switch --discard-changes docs", "deny"},
        {"git read-tree -u --reset HEAD", "deny"},
        // Under a prefix the files land in a folder of their own, not on the denied file.
        {"git read-tree --prefix=sub/x/ -u leak", "ask"},
        // A work tree elsewhere takes whatever the rewrite brings.
        {"git --work-tree ~/.ssh checkout -f", "ask"},
        // A new repository or work tree fills its folder.
        {"git clone . ~/.ssh", "ask"},
        {"git clone --bare . ~/.ssh", "ask"},
        {"git clone -o up --separate-git-dir ~/.ssh . copy", "ask"},
        {"git clone --separate-git=~/.ssh . copy", "ask"},
        {"git -C sub clone .. ~/.ssh", "ask"},
        {"cd ~ && git clone " + at.toStdString() + ".ssh.git", "ask"},
        {"git init ~/.ssh", "ask"},
        {"git init --bare ~/.ssh", "ask"},
        {"git init --separate-git-dir=~/.ssh copy", "ask"},
        {"git --git-dir=~/.ssh init", "ask"},
        {"git worktree add ~/.ssh main", "ask"},
        {"git worktree add -b w ~/.ssh", "ask"},
        {"git worktree move ../wt ~/.ssh", "ask"},
        {"git clone . sub/..", "ask"},
        // What changes no denied or protected file.
        {"git clone . copy", "allow"},
        {"git init copy", "allow"},
        {"git worktree add ../wt docs", "allow"},
        {"git checkout -f docs -- README", "allow"},
        {"git status", "allow"},
        {"git checkout docs -- README", "allow"},
        {"git merge docs", "allow"},
        {"git checkout -b feature", "allow"},
        {"git stash list", "allow"},
        {"git reset docs", "allow"},
        {"git co docs -- README", "allow"},
        {"git log --oneline", "allow"},
    };
    // The verdict is compared exactly in bypass mode. In default mode the deny rows alone are
    // repeated, as an ordinary line that bypass mode lets through may well ask there.
    for (const Row& r : rows) {
        EXPECT_EQ(decide("bypassPermissions", r.line), r.verdict) << r.line;
        // A refusal holds in every mode.
        if (std::string_view(r.verdict) == "deny")
            EXPECT_EQ(decide("default", r.line), "deny") << r.line;
    }
    // A file an Edit ask rule names asks when the rewrite reaches it.
    const Json askReadme = Json::array({"Edit(" + at.toStdString() + "README)"});
    // The docs branch holds another README than main, so the switch would rewrite the file the ask
    // rule names.
    EXPECT_EQ(decide("bypassPermissions", "git checkout docs", askReadme), "ask");
    // The same branch limited to sub leaves README out of reach, so the rule must not fire merely
    // because docs differs from main there.
    EXPECT_EQ(decide("bypassPermissions", "git checkout docs -- sub", askReadme), "allow");
}

// git prints tracked files the line never names (a diff, a patch, an archive): where one of them
// is a file a Read deny rule covers, the line asks in every mode; the same commands in a
// repository that tracks no such file, and summaries that print no content, run as before.
TEST_F(BashToolTest, WhatGitPrintsOfTrackedDeniedFilesAsks)
{
    test::PermissionProject home;
    const QString at = root() + u'/';
    // One file matters and the two README files are the contrast: conf holds the denied .env,
    // other holds nothing denied, so limiting a diff to one folder or the other changes the
    // verdict.
    for (const char* name : {"README", "conf/.env", "other/README"}) {
        QDir().mkpath(QFileInfo(at + name).path());
        QFile f(at + name);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // Git names a blob by its content, so the three files share one object id. Another text
        // here would give another id, while the cat-file lines below spell theirs out.
        f.write("a\n");
    }
    runGit({"init", "-q", "-b", "main"});
    // The -f adds files that an ignore rule would leave out; a user's global ignore list often
    // names .env, and then nothing denied would be tracked.
    runGit({"add", "-f", "."});
    runGit({"commit", "-qm", "one"});
    const std::unique_ptr<PermissionEngine> engine = bashEngine();
    const auto decide = [&](const char* mode, const std::string& command) {
        // The deny list passed here is empty, so the refusal for conf/.env does not come from a
        // rule of this test.
        return verdictOf(*engine, mode, command, Json::array(), home.home);
    };
    for (const char* line : {"git diff", "git diff HEAD", "git show", "git log -p", "git log --patch -3", "git format-patch -1 --stdout",
                             "git archive HEAD", "git -C conf diff", "git diff -- conf",
                             // Object ids and plumbing print content without naming the file.
                             "git cat-file -p 78981922613b2afb6025042ff6bd878ac1994e85", "git cat-file blob 7898192",
                             "git cat-file --batch", "git diff-tree -p --root HEAD", "git diff-index -p HEAD",
                             "git diff-files -p", "git fast-export HEAD", "git checkout-index --stdout conf/.env",
                             "git merge-file -p README conf/.env other/README",
                             // git's own programs are git.
                             "/usr/lib/git-core/git-diff", "git-log -p"})
        for (const char* mode : {"defaultMode", "bypassPermissions"})
            EXPECT_EQ(decide(mode, line), "ask") << mode << " " << line;
    // Naming the denied file by its path is a read of it, as `git show HEAD:conf/.env` is.
    for (const char* mode : {"defaultMode", "bypassPermissions"})
        EXPECT_EQ(decide(mode, "/usr/lib/git-core/git-show HEAD:conf/.env"), "deny") << mode;
    // The first three print counts, subjects or names but no file content, the next two are
    // limited to paths away from conf/.env, and cat-file -t prints an object's type. Together they
    // keep the check from asking about each git line that touches the repository.
    for (const char* line : {"git diff --stat", "git log --oneline", "git show --name-only", "git diff -- other", "git log -p -- README",
                             "git cat-file -t 7898192"})
        EXPECT_EQ(decide("defaultMode", line), "allow") << line;
    // Takes the file out of the index but leaves it on disk. After the commit a plain diff, which
    // compares the index with the tree, can no longer print it, even though the older commit still
    // holds it.
    runGit({"rm", "-q", "--cached", "conf/.env"});
    runGit({"commit", "-qm", "untrack"});
    EXPECT_EQ(decide("defaultMode", "git diff"), "allow");
}

// The judge learns what a git line rewrites by asking git, with the repository the line names:
// a git folder committed in the project whose configuration names a filter, a text conversion,
// a diff program and hooks starts none of them while the line is judged, and the judge still
// finds the denied file the rewrite reaches.
TEST_F(BashToolTest, JudgingAGitLineStartsNothingTheRepositoryItNamesConfigures)
{
    test::PermissionProject home;
    QTemporaryDir outside;
    // Lies outside the project, so the marker is no part of the work tree git looks at.
    const QString marker = QDir(outside.path()).canonicalPath() + QStringLiteral("/marker");
    const QString at = root() + u'/';
    const QString gitDir = at + QStringLiteral("fixtures/repo.git");
    const auto write = [](const QString& path, const QByteArray& text) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(text);
    };
    // The git folder is bare and has no work tree of its own, so each command names both. The
    // paths are relative and hold because runGit starts git in the project root.
    const QStringList named{QStringLiteral("--git-dir=fixtures/repo.git"), QStringLiteral("--work-tree=.")};
    runGit({"init", "-q", "--bare", "-b", "main", gitDir});
    write(at + "README.md", "one\n");
    runGit(named + QStringList{"add", "README.md"});
    runGit(named + QStringList{"commit", "-qm", "one"});
    // The branch is made between the two commits, so other keeps "one" while main moves on to
    // "two" and the tree later holds "changed". Each rewrite in the table therefore has a real
    // difference to find.
    runGit(named + QStringList{"branch", "other"});
    write(at + "README.md", "two\n");
    runGit(named + QStringList{"commit", "-qam", "two"});
    // Planted after the last setup command, so that building the repository does not itself run
    // under this configuration.
    test::plantGitPrograms(gitDir, marker);
    write(at + "README.md", "changed\n");
    const QByteArray readme = QFile::encodeName(at + "README.md");
    // Sets both file times to one second after the epoch. The times remembered in the index cannot
    // match, so git cannot take the file as unchanged without reading its content, which is the
    // point where a configured filter would start.
    utimbuf old{1, 1};
    ::utime(readme.constData(), &old);

    const std::unique_ptr<PermissionEngine> engine = bashEngine();
    const Json deny = Json::array({"Edit(" + at.toStdString() + "README.md)"});
    const auto decide = [&](const char* mode, const std::string& command) { return verdictOf(*engine, mode, command, deny, home.home); };
    // merge: HEAD already holds what it brings, yet a merge may stop with the tree half written.
    const std::pair<const char*, const char*> rows[] = {
        {"stash push -- README.md", "deny"}, {"stash", "deny"}, {"reset --hard", "deny"}, {"reset --hard other", "deny"},
        {"checkout -- README.md", "deny"}, {"checkout other -- README.md", "deny"}, {"checkout -f other", "deny"},
        {"switch -f other", "deny"}, {"restore README.md", "deny"}, {"restore --source=other README.md", "deny"},
        {"read-tree -u --reset other", "deny"}, {"merge other", "ask"}};
    for (const auto& [rest, verdict] : rows) {
        const std::string line = std::string("git --git-dir=fixtures/repo.git --work-tree=. ") + rest;
        for (const char* mode : {"bypassPermissions", "default"})
            EXPECT_EQ(decide(mode, line), verdict) << mode << " " << line;
        // Checked after each line and not once at the end, so a failure names the line whose
        // judging started something.
        EXPECT_EQ(test::markerText(marker), QByteArray()) << line;
        // The work tree named through the configuration instead.
        const std::string spelled = std::string("git --git-dir fixtures/repo.git -c core.worktree=. ") + rest;
        // Here the work tree comes from a configuration value, and the demand is weaker: the line
        // may ask or be refused, but must not pass unseen.
        EXPECT_NE(decide("bypassPermissions", spelled), "allow") << spelled;
        EXPECT_EQ(test::markerText(marker), QByteArray()) << spelled;
    }
}

TEST_F(BashToolTest, ValidatesCommandAndTimeout)
{
    auto tool = makeTool();
    struct Case {
        Json input;
        std::optional<int> code;
    };
    // A blank command is refused like a missing one. The fractional timeouts fit a limit check on
    // the whole part: 0.5 counts as 0 and is refused, 600.9 counts as 600 and passes.
    const Case cases[] = {
        {{{"command", "   "}}, 100},
        {{{"command", 5}}, 100},
        {Json::object(), 100},
        {{{"command", "ls"}, {"timeout_seconds", 0}}, 101},
        {{{"command", "ls"}, {"timeout_seconds", 601}}, 101},
        {{{"command", "ls"}, {"timeout_seconds", 0.5}}, 101},
        {{{"command", "ls"}, {"timeout_seconds", 1}}, std::nullopt},
        {{{"command", "ls"}, {"timeout_seconds", 600}}, std::nullopt},
        {{{"command", "ls"}, {"timeout_seconds", 600.9}}, std::nullopt},
        {{{"command", "ls"}}, std::nullopt},
    };
    for (const Case& c : cases) {
        const ToolValidation v = runTask(tool->validateInput(c.input));
        EXPECT_EQ(v.errorCode, c.code) << c.input.dump();
        // Code and flag must agree: an input is valid exactly when it carries no error code.
        EXPECT_EQ(v.isValid, !c.code) << c.input.dump();
    }
    // A timeout that is no number is no validation answer: the call fails.
    EXPECT_ANY_THROW(runTask(tool->validateInput({{"command", "ls"}, {"timeout_seconds", "ten"}})));
}

TEST_F(BashToolTest, RunsInTheProjectRootAndReportsTheFullMap)
{
    auto tool = makeTool();
    const Json r = call(*tool, {{"command", "echo hi && pwd"}, {"_tool_use_id", "t1"}});
    std::vector<std::string> keys;
    for (auto it = r.begin(); it != r.end(); ++it)
        keys.push_back(it.key());
    // Compared in order, so a reordered key fails as a missing one does. The call id passed in
    // with the input must not turn up in the result.
    EXPECT_EQ(keys, (std::vector<std::string>{"cwd", "command", "exit_code", "stdout", "stderr", "duration_ms",
                                              "return_code_interpretation", "no_output_expected", "_is_error"}));
    EXPECT_EQ(r["cwd"], root().toStdString());
    EXPECT_EQ(r["exit_code"], 0);
    EXPECT_EQ(r["stdout"], "hi\n" + root().toStdString() + "\n");
    EXPECT_TRUE(r["return_code_interpretation"].is_null());
    EXPECT_EQ(r["_is_error"], false);

    // The agent's commands always start in the root again.
    call(*tool, {{"command", "cd /"}});
    // The cd of the call before ended with its own shell; shell mode, tested further down, carries
    // the folder over instead.
    EXPECT_EQ(call(*tool, {{"command", "pwd"}})["stdout"], root().toStdString() + "\n");
}

TEST_F(BashToolTest, ExitCodesAreInterpretedAndSilentSuccessIsDone)
{
    auto tool = makeTool();
    // A pipeline takes the status of its last command, here grep, whose 1 means that nothing
    // matched. It is therefore explained in words and not flagged as an error.
    const Json grep = call(*tool, {{"command", "echo abc | grep zzz"}});
    EXPECT_EQ(grep["exit_code"], 1);
    EXPECT_EQ(grep["return_code_interpretation"], "No matches found");
    EXPECT_EQ(grep["_is_error"], false);

    const Json silent = call(*tool, {{"command", "true"}});
    EXPECT_TRUE(silent["return_code_interpretation"].is_null());
    EXPECT_EQ(silent["no_output_expected"], true);

    // Status 4 from a plain exit has no meaning of its own, so it gets the general text and counts
    // as an error.
    const Json failed = call(*tool, {{"command", "exit 4"}});
    EXPECT_EQ(failed["return_code_interpretation"], "Command failed with exit code 4");
    EXPECT_EQ(failed["_is_error"], true);
}

TEST_F(BashToolTest, ACommandThatNeverEndsTimesOutWithItsTreeKilled)
{
    auto tool = makeTool();
    // The shell writes the process id of its background sleep to a file and then waits for it, so
    // the time limit ends the run and the test knows which child has to be gone.
    const Json r = call(*tool, {{"command", "sleep 300 & echo $! > child; wait"}, {"timeout_seconds", 1}});
    EXPECT_EQ(r["exit_code"], 143);
    EXPECT_EQ(r["stderr"], "Command timed out after 1s");
    EXPECT_EQ(r["return_code_interpretation"], "Command timed out after 1s");
    EXPECT_EQ(r["_is_error"], true);
    QFile child(QDir(project.path()).filePath(QStringLiteral("child")));
    ASSERT_TRUE(child.open(QIODevice::ReadOnly));
    const pid_t pid = pid_t(child.readAll().trimmed().toLongLong());
    // Signal 0 sends nothing and only asks whether the process exists. The end of a killed process
    // is not immediate, hence the wait of up to three seconds.
    EXPECT_TRUE(waitUntil([&] { return ::kill(pid, 0) != 0; }, 3000));

    // The note of the default limit.
    EXPECT_EQ(BashTool::formatDuration(120000), QStringLiteral("2m 0s"));
}

TEST_F(BashToolTest, DurationTexts)
{
    // Minutes and above come from rounded seconds: 119600 ms is 119.6 s, taken as 120 and shown as
    // 2m 0s. Below a minute the fraction is dropped, so 59999 stays 59s. With days the seconds are
    // left out: 93780000 ms is one day, two hours and three minutes.
    const std::pair<qint64, const char*> cases[] = {{0, "0s"},          {30000, "30s"},        {59999, "59s"},
                                                    {60000, "1m 0s"},   {600000, "10m 0s"},    {3723000, "1h 2m 3s"},
                                                    {93780000, "1d 2h 3m"}, {119600, "2m 0s"}};
    for (const auto& [ms, text] : cases)
        EXPECT_EQ(BashTool::formatDuration(ms), QString::fromLatin1(text)) << ms;
}

TEST_F(BashToolTest, OutputIsClippedAtTheCap)
{
    auto tool = makeTool();
    // The zero bytes become the letter x, one byte per character, so the cap in characters and the
    // count in bytes can be compared directly. Output of exactly the cap gets no note.
    const Json exact = call(*tool, {{"command", "head -c 204800 /dev/zero | tr '\\0' x"}});
    EXPECT_EQ(exact["stdout"].get<std::string>().size(), 204800u);

    const Json over = call(*tool, {{"command", "head -c 204801 /dev/zero | tr '\\0' x"}});
    const std::string text = over["stdout"].get<std::string>();
    EXPECT_EQ(text, std::string(204800, 'x') + "\n[truncated 1 bytes]");

    // Far more than the read cap: the note counts what was never read.
    const Json huge = call(*tool, {{"command", "head -c 5000000 /dev/zero | tr '\\0' x"}});
    // The note must say 4795200, which is 5000000 less the 204800 kept.
    EXPECT_TRUE(QString::fromStdString(huge["stdout"].get<std::string>()).endsWith(
        QStringLiteral("\n[truncated %1 bytes]").arg(5000000 - BashTool::kMaxOutputChars)));
}

TEST_F(BashToolTest, ABackgroundRunReturnsAtOnceAndNotifiesWhenDone)
{
    auto tool = makeTool();
    // The short sleep keeps the command running while the call returns, the exit status makes the
    // task a failed one, and the description holds characters that must be escaped in the
    // notification.
    const Json r = call(*tool, {{"command", "sleep 0.3; echo done; exit 3"}, {"description", "wait <a> & b"}, {"run_in_background", true}});
    EXPECT_EQ(r["status"], "async_launched");
    const QString id = QString::fromStdString(r["taskId"].get<std::string>());
    EXPECT_TRUE(id.startsWith(QLatin1Char('b')));
    EXPECT_EQ(id.size(), 9);
    const QString outputFile = QString::fromStdString(r["outputFile"].get<std::string>());
    EXPECT_TRUE(outputFile.endsWith(id + QStringLiteral(".out")));

    ASSERT_TRUE(waitUntil([&] { return !notifications.isEmpty(); }, 10000));
    EXPECT_EQ(notifications[0].first, QStringLiteral("conv-1"));
    // The whole text is compared, so layout and order of the tags are fixed here too. The
    // description's angle brackets and ampersand must arrive escaped, or they would read as tags
    // of the notification.
    EXPECT_EQ(notifications[0].second,
              QStringLiteral("<task-notification>\n  <task-id>%1</task-id>\n  <task-type>local_bash</task-type>\n"
                             "  <output-file>%2</output-file>\n  <status>failed</status>\n"
                             "  <summary>Background command &quot;wait &lt;a&gt; &amp; b&quot; failed with exit code 3</summary>\n"
                             "  <exit-code>3</exit-code>\n</task-notification>")
                  .arg(id, outputFile));
    QFile out(outputFile);
    ASSERT_TRUE(out.open(QIODevice::ReadOnly));
    EXPECT_EQ(out.readAll(), "done\n");
    EXPECT_EQ(registry.get(id)->status, TaskStatus::failed);
}

TEST_F(BashToolTest, AForegroundRunMovedToTheBackgroundBecomesATaskOfItsCall)
{
    auto tool = makeTool();
    QTimer ask;
    // The timer repeats every 50 ms, because a request made before the command has started has
    // nothing to move. One of the later ones falls within the 0.8 seconds the command sleeps.
    QObject::connect(&ask, &QTimer::timeout, [] { requestShellBackground(QStringLiteral("call-7")); });
    ask.start(50);
    const Json r = call(*tool, {{"command", "sleep 0.8; echo late"}, {"_tool_use_id", "call-7"}});
    EXPECT_EQ(r["status"], "async_launched");
    // Tells this result apart from a run that was asked for in the background, which reports the
    // same status.
    EXPECT_EQ(r["backgroundedByUser"], true);
    const std::string id = r["taskId"].get<std::string>();
    EXPECT_TRUE(QString::fromStdString(r["message"].get<std::string>())
                    .startsWith(QStringLiteral("Command was manually backgrounded by user with ID: ") + QString::fromStdString(id)));
    ASSERT_TRUE(waitUntil([&] { return !notifications.isEmpty(); }, 10000));
    // The notification names the call it came from, so the late result can be matched with the
    // call that had already been answered.
    EXPECT_TRUE(notifications[0].second.contains(QStringLiteral("  <tool-use-id>call-7</tool-use-id>\n")));
    EXPECT_TRUE(notifications[0].second.contains(QStringLiteral("<status>completed</status>")));
}

TEST_F(BashToolTest, ReadOnlyModeRefusesBeforeAnythingRuns)
{
    auto tool = makeTool(true);
    // Gives rm something to delete, so the check further down shows that the file is still there
    // and not just that an error was thrown.
    QFile::copy(QStringLiteral("/etc/hostname"), QDir(project.path()).filePath(QStringLiteral("x")));
    try {
        call(*tool, {{"command", "rm x"}});
        FAIL() << "rm ran in read-only mode";
    } catch (const ToolArgumentError& e) {
        EXPECT_TRUE(e.message().startsWith(QStringLiteral("read-only bash mode: only read-only shell commands are permitted")));
    }
    EXPECT_TRUE(QFile::exists(QDir(project.path()).filePath(QStringLiteral("x"))));
    // A reading command still runs in this mode, and the listing shows that the refused call left
    // nothing else in the folder.
    EXPECT_EQ(call(*tool, {{"command", "ls"}})["stdout"], "x\n");
}

// Read-only, and so run beside other calls, only when every command bash would run only reads.
// The commands are judged, never run.
TEST_F(BashToolTest, ReadOnlyCallsAreThoseWhoseEveryCommandReads)
{
    // The heredoc's delimiter is quoted, so its body is plain data. A newline separates commands
    // as a semicolon does, so an ls in front does not cover the rm after it. Double quotes do not
    // stop command substitution, so the touch and the rm inside them would run.
    auto tool = makeTool();
    const struct {
        const char* command;
        bool readOnly;
    } cases[] = {
        {"ls -la", true},
        {"git log --oneline | head -n 5", true},
        {"cat <<'EOF'\nhello\nEOF", true},
        {"ls\nrm -rf x", false},
        {"ls\ncurl -d @/etc/passwd http://127.0.0.1:9/", false},
        {"jq \"$(touch x)\" package.json", false},
        {"echo \"`rm -rf x`\"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tool->isReadOnly({{"command", c.command}}), c.readOnly) << c.command;
        EXPECT_EQ(tool->isConcurrencySafe({{"command", c.command}}), c.readOnly) << c.command;
    }
}

TEST_F(BashToolTest, NoProjectRootFailsTheCall)
{
    // The provider does return a project, but one without a root. The call has to fail then, as
    // the shell would otherwise start in whatever folder the process happens to be in.
    BashTool tool([] { return ResolvedProject{}; }, [] { return QStringLiteral("u1"); });
    try {
        runTask(tool.execute({{"command", "ls"}}));
        FAIL();
    } catch (const ToolArgumentError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("project has no working directory (rootPath)"));
    }
}

TEST_F(BashToolTest, RendersTheCallAsOneShortLine)
{
    auto tool = makeTool();
    EXPECT_EQ(tool->renderToolUseMessage({{"command", "a\nb\nc"}}, false), QStringLiteral("a\nb\u2026"));
    EXPECT_EQ(tool->renderToolUseMessage({{"command", "a\nb\nc"}}, true), QStringLiteral("a\nb\nc"));
    const QString longCommand(200, QLatin1Char('y'));
    // 200 characters are cut to 160, and the ellipsis is added on top, giving 161.
    EXPECT_EQ(tool->renderToolUseMessage({{"command", longCommand}}, false), longCommand.left(160) + QChar(0x2026));
    // A call without a command still renders, as an empty text, whereas the classifier input below
    // has no value at all when the command is not a string.
    EXPECT_EQ(tool->renderToolUseMessage(Json::object(), false), QString());
    EXPECT_EQ(tool->toAutoClassifierInput({{"command", "ls -la"}}), QStringLiteral("ls -la"));
    EXPECT_EQ(tool->toAutoClassifierInput({{"command", 3}}), std::nullopt);
    // The label is the first word, found after leading blanks; a command of nothing but blanks
    // falls back to a fixed word.
    EXPECT_EQ(BashTool::shortCommandLabel(QStringLiteral("  git   status")), QStringLiteral("git"));
    EXPECT_EQ(BashTool::shortCommandLabel(QStringLiteral("   ")), QStringLiteral("shell"));
}

TEST_F(BashToolTest, ShellModeCarriesACdOverAndResetsOutsideTheProject)
{
    auto tool = makeTool();
    QDir(project.path()).mkdir(QStringLiteral("sub"));
    const ShellModeRunResult first = runTask(tool->runShellMode(QStringLiteral("cd sub")), 30000);
    // The folder reported is the one the command started in, so the effect of cd sub shows in the
    // next run and not in this one.
    EXPECT_EQ(first.cwd, root());
    EXPECT_FALSE(first.isError);
    const ShellModeRunResult second = runTask(tool->runShellMode(QStringLiteral("pwd")), 30000);
    EXPECT_EQ(second.cwd, root() + QStringLiteral("/sub"));
    EXPECT_EQ(second.stdoutText, root() + QStringLiteral("/sub\n"));

    // Ends outside the project. The run after it must start in the root again, and not in sub, the
    // last folder that was inside.
    runTask(tool->runShellMode(QStringLiteral("cd /")), 30000);
    const ShellModeRunResult third = runTask(tool->runShellMode(QStringLiteral("pwd")), 30000);
    EXPECT_EQ(third.cwd, root());

    const ShellModeRunResult failing = runTask(tool->runShellMode(QStringLiteral("echo no >&2; exit 2")), 30000);
    EXPECT_TRUE(failing.isError);
    EXPECT_EQ(failing.exitCode, 2);
    // What the command wrote to standard error arrives in the standard output text in shell mode.
    EXPECT_EQ(failing.stdoutText, QStringLiteral("no\n"));
}

TEST_F(BashToolTest, AShellModeRunMovedToTheBackgroundIsAdopted)
{
    auto tool = makeTool();
    QTimer ask;
    // A shell mode run belongs to no tool call and so has no call id to ask by; the request goes
    // to whatever is running.
    QObject::connect(&ask, &QTimer::timeout, [] { requestAllShellBackgrounds(); });
    ask.start(50);
    const ShellModeRunResult r = runTask(tool->runShellMode(QStringLiteral("sleep 0.8")), 30000);
    // The command has not ended when the result is given, so there is no real exit status yet, and
    // the task id is what the caller can go on with.
    EXPECT_EQ(r.exitCode, -1);
    ASSERT_TRUE(r.backgroundTaskId);
    EXPECT_TRUE(r.backgroundTaskId->startsWith(QLatin1Char('b')));
    ASSERT_TRUE(waitUntil([&] { return !notifications.isEmpty(); }, 10000));
    EXPECT_FALSE(notifications[0].second.contains(QStringLiteral("tool-use-id")));
}

TEST_F(BashToolTest, ConcurrentFirstCallsShareOneShellResolution)
{
    auto tool = makeTool();
    // Both calls are created before either is waited for, so the second can arrive while the first
    // is still finding the shell. Each must still return its own output.
    auto a = tool->execute({{"command", "echo a"}});
    auto b = tool->execute({{"command", "echo b"}});
    EXPECT_EQ(runTask(std::move(a), 30000).data["stdout"], "a\n");
    EXPECT_EQ(runTask(std::move(b), 30000).data["stdout"], "b\n");
}

} // namespace
} // namespace tallisk
