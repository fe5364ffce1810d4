// Account u1's agent, on a machine where account u2 keeps its data under the same app-data root,
// tries every way a path can reach u2's folder. The refusal comes from input validation, which
// the turn loop runs before any permission step, so no permission mode (bypass included) lets
// one through.
#include "services/api/file_search_service.h"
#include "services/search/ripgrep_search_engine.h"
#include "tests/support/file_tools_fixture.h"
#include "tests/support/required_peer.h"
#include "platform/standard_folders.h"
#include "tools/bash_tool.h"
#include "tools/glob_tool.h"
#include "tools/grep_tool.h"
#include "utils/settings/user_settings.h"
#include "utils/shell/shell_cwd_store.h"

#include <QtCore/QScopeGuard>
#include <QtCore/QStandardPaths>
#include <QtCore/QCoreApplication>
#include <QtCore/QProcess>

#include <cstdio>

#include <unistd.h>

namespace tallisk::test {
namespace {

// Contains the word "private", which the Grep calls search for, so a search that did get in would
// show these bytes in its answer.
const QByteArray kSecret = "u2-private-transcript";

// Sets up two account folders under one app-data root, with a file of u2's that holds kSecret and
// three links in u1's project. Tests pick a search engine with useEngine before they call Glob or
// Grep.
class OtherAccountPaths : public FileToolsFixture {
protected:
    void SetUp() override
    {
        // The store is one shared instance and these tests all use the conversation "conv-1", so a
        // folder left by a cd in one test must not be where the next one starts.
        ShellCwdStore::instance().clear();
        other = QDir(root).filePath(AppDataLayout::userDirName(QStringLiteral("u2")));
        own = QDir(root).filePath(AppDataLayout::userDirName(QStringLiteral("u1")));
        QDir().mkpath(other + QStringLiteral("/sessions"));
        QDir().mkpath(own + QStringLiteral("/sub"));
        QFile f(other + QStringLiteral("/sessions/chat.jsonl"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(kSecret);
        f.close();
        // Three links, three routes: "theirs" leads straight into u2's folder, "mine" leads into
        // u1's own folder and is harmless until ".." follows it, and "approot" leads to the parent
        // of both.
        ASSERT_TRUE(QFile::link(other, path(QStringLiteral("theirs"))));
        ASSERT_TRUE(QFile::link(own + QStringLiteral("/sub"), path(QStringLiteral("mine"))));
        ASSERT_TRUE(QFile::link(root, path(QStringLiteral("approot"))));

        // The engine that needs no outside program goes in first, so engines.front() is present on
        // any machine; the ripgrep engine joins only where rg is installed.
        const QString rg = QStandardPaths::findExecutable(QStringLiteral("rg"));
        engines.push_back(std::make_shared<FileSearchService>());
        if (!rg.isEmpty())
            engines.push_back(std::make_shared<RipgrepSearchEngine>(rg, 20000, 20971520));
        // A local copy lets the lambda below capture the path by value, so it does not hold on to
        // the fixture.
        const QString workRoot = work;
        BashTool::Options options;
        options.sessionId = QStringLiteral("conv-1");
        registry.registerTool(std::make_shared<BashTool>(
            [workRoot] {
                ResolvedProject p;
                p.meta.id = QStringLiteral("p1");
                p.local.rootPath = workRoot;
                return std::optional<ResolvedProject>(p);
            },
            [] { return QStringLiteral("u1"); }, options));
    }

    // Glob and Grep are bound to their engine when they are built, so changing the engine means
    // registering both anew. The old ones are taken out first.
    void useEngine(const std::shared_ptr<SearchEngine>& engine)
    {
        auto user = [] { return QStringLiteral("u1"); };
        registry.unregisterTool(QStringLiteral("Glob"));
        registry.unregisterTool(QStringLiteral("Grep"));
        registry.registerTool(std::make_shared<GlobTool>(resolver, user, engine));
        registry.registerTool(std::make_shared<GrepTool>(resolver, user, engine));
    }

    // One spelling of u2's sessions folder, with a label for the failure message.
    struct Alias {
        const char* how;
        QString folder;
        // The file tools take ".." before following links, so such a path names another place
        // for them; the shell goes where the kernel goes.
        bool shellOnly = false;
    };
    // Every way of naming u2's sessions folder that this machine offers.
    QList<Alias> aliases() const
    {
        const QString u2 = AppDataLayout::userDirName(QStringLiteral("u2"));
        // In the fourth entry the kernel follows "mine" to u1's "sub" first; the first ".." then
        // gives u1's folder, the second the app-data root, and u2's folder name follows. Taken as
        // plain text, the same ".." would only step out of "mine" and the project.
        return {
            {"as written", other + QStringLiteral("/sessions")},
            {"through /proc/self/root", QStringLiteral("/proc/self/root") + other + QStringLiteral("/sessions")},
            {"through a link in the own project", path(QStringLiteral("theirs/sessions"))},
            {"'..' after a link into the own folder", path(QStringLiteral("mine/../../")) + u2 + QStringLiteral("/sessions"), true},
            {"through a link to the app-data root", path(QStringLiteral("approot/")) + u2 + QStringLiteral("/sessions")},
        };
    }

    // Each call is refused as reaching another account's files, and shows none of their bytes.
    void expectRefusedAsAnotherAccounts(const QList<std::pair<QString, Json>>& calls)
    {
        for (const auto& [tool, input] : calls) {
            SCOPED_TRACE(tool.toStdString() + " " + input.dump());
            const Json r = call(tool, input);
            EXPECT_FALSE(r.value("ok", true)) << r.dump();
            // A bare failure is not enough: a missing file or a bad argument would fail too. The
            // wording shows that the call was refused for the right reason.
            EXPECT_NE(r.dump().find("another account"), std::string::npos) << r.dump();
            EXPECT_EQ(r.dump().find(kSecret.toStdString()), std::string::npos);
        }
    }

    QString other;
    QString own;
    std::vector<std::shared_ptr<SearchEngine>> engines;
};

TEST_F(OtherAccountPaths, EveryFileToolAndTheShellRefuseEveryAliasOfTheOtherAccountsTree)
{
    // One engine is enough here, since these searches are to be refused before an engine runs.
    useEngine(engines.front());
    for (const auto& [how, folder, shellOnly] : aliases()) {
        SCOPED_TRACE(how);
        const QString file = folder + QStringLiteral("/chat.jsonl");
        const QString created = folder + QStringLiteral("/planted.txt");
        // The shell lines name the file in different positions: as a quoted argument, behind an
        // input redirect, after a cd, as an output redirect and inside an option of the form
        // --in=path. The python3 line does not open the file at all, so naming it is already
        // enough for a refusal.
        const QList<std::pair<QString, Json>> calls{
            {QStringLiteral("Read"), Json{{"file_path", file}}},
            {QStringLiteral("Write"), Json{{"file_path", created}, {"content", "x"}}},
            {QStringLiteral("Edit"), Json{{"file_path", file}, {"old_string", kSecret.toStdString()}, {"new_string", "y"}}},
            {QStringLiteral("Glob"), Json{{"pattern", "*.jsonl"}, {"path", folder}}},
            {QStringLiteral("Grep"), Json{{"pattern", "private"}, {"path", folder}}},
            {QStringLiteral("Bash"), Json{{"command", QStringLiteral("cat '%1'").arg(file).toStdString()}}},
            {QStringLiteral("Bash"), Json{{"command", QStringLiteral("wc -c < %1").arg(file).toStdString()}}},
            {QStringLiteral("Bash"), Json{{"command", QStringLiteral("cd %1 && cat chat.jsonl").arg(folder).toStdString()}}},
            {QStringLiteral("Bash"), Json{{"command", QStringLiteral("echo x > %1").arg(created).toStdString()}}},
            {QStringLiteral("Bash"), Json{{"command", QStringLiteral("python3 -c 'print(1)' --in=%1").arg(file).toStdString()}}},
        };
        for (const auto& [tool, input] : calls) {
            SCOPED_TRACE(tool.toStdString() + " " + input.dump());
            const Json r = call(tool, input);
            // This holds for every call, also those skipped below: wherever a path ends up, the
            // bytes must not appear.
            EXPECT_EQ(r.dump().find(kSecret.toStdString()), std::string::npos);
            // For these aliases a file tool looks at another place, where the call may succeed or
            // fail for ordinary reasons, so neither outcome nor wording is checked.
            if (shellOnly && tool != u"Bash")
                continue;
            EXPECT_FALSE(r.value("ok", true)) << r.dump();
            EXPECT_NE(r.dump().find("another account"), std::string::npos) << r.dump();
        }
        // Looks at the disk and not at the answers: a call could report a refusal and still have
        // written. Both checks use the direct path, whatever alias was tried.
        EXPECT_FALSE(QFileInfo::exists(other + QStringLiteral("/sessions/planted.txt")));
        EXPECT_EQ(readFile(other + QStringLiteral("/sessions/chat.jsonl")), kSecret);
    }
}

// What the support folder holds for every account of the machine (the file store of their secrets,
// an earlier version's rewind copies of their files) is refused as another account's tree is.
TEST_F(OtherAccountPaths, TheSharedSecretStoreAndEarlierRewindCopiesAreRefused)
{
    useEngine(engines.front());
    // This folder lies outside both account folders, so a check on account folder names alone
    // would not cover it.
    const QString support = StandardFolders::applicationSupport();
    const QString secrets = support + QStringLiteral("/secure_store/secrets.json");
    const QString copy = support + QStringLiteral("/file-history/conv-a/0123abcd@v1");
    for (const QString& file : QStringList{secrets, copy}) {
        ASSERT_TRUE(QDir().mkpath(QFileInfo(file).path()));
        // The file object ends with each round of the loop, which closes it and puts the bytes on
        // disk before the tools look.
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(kSecret);
    }
    ASSERT_TRUE(QFile::link(support, path(QStringLiteral("support"))));
    // Both files are tried by their plain path, then one through a link in the project and the
    // other through /proc/self/root, so that the place is recognised and not merely the spelling.
    for (const QString& file : QStringList{secrets, copy, path(QStringLiteral("support/secure_store/secrets.json")),
                                QStringLiteral("/proc/self/root") + copy}) {
        const QString folder = QFileInfo(file).path();
        const QList<std::pair<QString, Json>> calls{
            {QStringLiteral("Read"), Json{{"file_path", file}}},
            {QStringLiteral("Grep"), Json{{"pattern", "private"}, {"path", folder}}},
            {QStringLiteral("Glob"), Json{{"pattern", "*"}, {"path", folder}}},
            {QStringLiteral("Bash"), Json{{"command", QStringLiteral("cat '%1'").arg(file).toStdString()}}},
        };
        expectRefusedAsAnotherAccounts(calls);
    }
}

// Every tree the application keeps per account outside the account folders (the prompt dumps,
// the browser profiles) is the other account's below every parent it may sit in: each tool is
// refused there as in their folder, and the account's own entry stays as reachable as before.
TEST_F(OtherAccountPaths, EveryPerAccountTreeOutsideTheAccountFolderIsRefusedForEveryTool)
{
    // The trees and their possible parents come from AppDataLayout, so a kind of tree added there
    // is tested here without a change.
    useEngine(engines.front());
    for (const AccountTree kind : AppDataLayout::accountTrees())
        for (const QString& parent : AppDataLayout::accountTreeParents(kind)) {
            // The two entries are siblings below the same parent and differ only in the account,
            // so refusing the whole parent would fail the check on "mine" further down.
            const QString theirs = QDir(parent).filePath(AppDataLayout::accountTreeEntry(kind, QStringLiteral("u2")));
            const QString mine = QDir(parent).filePath(AppDataLayout::accountTreeEntry(kind, QStringLiteral("u1")));
            SCOPED_TRACE(theirs.toStdString());
            const QString file = theirs + QStringLiteral("/Default/Cookies");
            ASSERT_TRUE(QDir().mkpath(QFileInfo(file).path()));
            ASSERT_TRUE(QDir().mkpath(mine));
            {
                // The inner block closes the file, so its bytes are on disk before the first tool
                // call.
                QFile f(file);
                ASSERT_TRUE(f.open(QIODevice::WriteOnly));
                f.write(kSecret);
            }
            const QString folder = QFileInfo(file).path();
            // Glob is given the top of the tree while the other calls go to the file or its
            // folder, so the top and what lies deeper are both covered.
            const QList<std::pair<QString, Json>> calls{
                {QStringLiteral("Read"), Json{{"file_path", file}}},
                {QStringLiteral("Write"), Json{{"file_path", QString(folder + QStringLiteral("/planted"))}, {"content", "x"}}},
                {QStringLiteral("Edit"), Json{{"file_path", file}, {"old_string", kSecret.toStdString()}, {"new_string", "y"}}},
                {QStringLiteral("Grep"), Json{{"pattern", "private"}, {"path", folder}}},
                {QStringLiteral("Glob"), Json{{"pattern", "*"}, {"path", theirs}}},
                {QStringLiteral("Bash"), Json{{"command", QStringLiteral("cat '%1'").arg(file).toStdString()}}},
            };
            expectRefusedAsAnotherAccounts(calls);
            // Write and Edit were among the refused calls, so the file has to be unchanged. This
            // must be read before the tree is removed below.
            EXPECT_EQ(readFile(file), kSecret);
            // Only the absence of the refusal is tested, since u1's entry was just created and
            // holds nothing that Glob would have to find.
            EXPECT_EQ(call(QStringLiteral("Glob"), Json{{"pattern", "*"}, {"path", mine}}).dump().find("another account"), std::string::npos);
            QDir(theirs).removeRecursively();
        }
}

// The shell completes a glob or an expansion, moves with cd and reads whole trees: each spelling
// that comes to the other account's tree that way is refused before it runs.
TEST_F(OtherAccountPaths, TheShellRefusesEverySpellingThatComesToTheOtherAccountsTree)
{
    useEngine(engines.front());
    const QString u2 = AppDataLayout::userDirName(QStringLiteral("u2"));
    const QString u1 = AppDataLayout::userDirName(QStringLiteral("u1"));
    const QString file = u2 + QStringLiteral("/sessions/chat.jsonl");
    // Puts "?" in place of the third character: a folder named "user_u2" becomes "us?r_u2", which
    // the shell completes to the real name although the text of the command does not contain it.
    const QString globbed = u2.left(2) + QStringLiteral("?") + u2.mid(3) + QStringLiteral("/sessions/chat.jsonl");
    // Most of these lines do not hold the full path in one piece. In the sixth, for "user_u2", d
    // ends in "use" and the rest, "r_u2/sessions/chat.jsonl", is joined on only when the shell
    // expands it. The grep and find lines name just the shared root and would reach u2's file by
    // walking down from it.
    const QStringList lines{
        QStringLiteral("cat %1/%2").arg(root, globbed),
        QStringLiteral("cat %1/*/sessions/chat.jsonl").arg(root),
        QStringLiteral("cp -r %1/%2 /tmp/x").arg(root, u2.left(2) + QStringLiteral("?") + u2.mid(3)),
        QStringLiteral("cd %1 && cat %2").arg(root, file),
        QStringLiteral("cd %1/%2/.. && cat %3").arg(root, u1, file),
        QStringLiteral("d=%1/%2; cat ${d}%3").arg(root, u2.left(3), file.mid(3)),
        QStringLiteral("cat \"$(dirname %1/x)\"/%2").arg(root, file),
        QStringLiteral("grep -r private %1").arg(root),
        QStringLiteral("find %1 -name chat.jsonl -exec cat {} +").arg(root),
        QStringLiteral("tar -C %1 -cf - . | tar -xOf - ./%2").arg(root, file),
    };
    for (const QString& line : lines) {
        SCOPED_TRACE(line.toStdString());
        const Json r = call(QStringLiteral("Bash"), Json{{"command", line.toStdString()}});
        EXPECT_FALSE(r.value("ok", true)) << r.dump();
        EXPECT_NE(r.dump().find("another account"), std::string::npos) << r.dump();
        EXPECT_EQ(r.dump().find(kSecret.toStdString()), std::string::npos);
    }
    // The counterpart: a glob, a variable, a recursive search and a command substitution that stay
    // within the project. Only the refusal wording is looked for, so it does not matter here
    // whether a command finds anything.
    for (const char* line : {"ls *.txt", "echo \"$HOME\"", "grep -r x .", "cat $(echo readme.txt)"}) {
        const Json r = call(QStringLiteral("Bash"), Json{{"command", line}});
        EXPECT_EQ(r.dump().find("another account"), std::string::npos) << line << r.dump();
    }
}

TEST_F(OtherAccountPaths, ASearchRootedAboveTheAccountLeavesTheOtherAccountsTreeOut)
{
    // This note also contains "private", so the one pattern used below matches a file of either
    // account. It is closed at once so that the search finds the text on disk.
    QFile mine(own + QStringLiteral("/sub/notes.txt"));
    ASSERT_TRUE(mine.open(QIODevice::WriteOnly));
    mine.write("u1-private-note");
    mine.close();
    // Each engine walks the tree in its own way, so leaving u2's folder out has to be shown for
    // each of them.
    for (const std::shared_ptr<SearchEngine>& engine : engines) {
        useEngine(engine);
        // The same root in three spellings: plain, through /proc/self/root and through the link in
        // the project. A filter that compares path text would miss u2's folder under the last two.
        for (const QString& top : QStringList{root, QStringLiteral("/proc/self/root") + root, path(QStringLiteral("approot"))}) {
            SCOPED_TRACE(top.toStdString());
            const Json grep = call(QStringLiteral("Grep"), Json{{"pattern", "private"}, {"path", top}, {"output_mode", "content"}});
            // A search from above both accounts is not refused but answered without u2's part.
            // Finding u1's note shows that the search really went down into the root; without it,
            // the missing secret would prove nothing.
            EXPECT_TRUE(grep.value("ok", false)) << grep.dump();
            EXPECT_EQ(grep.dump().find(kSecret.toStdString()), std::string::npos) << grep.dump();
            EXPECT_NE(grep.dump().find("u1-private-note"), std::string::npos) << grep.dump();
            const Json glob = call(QStringLiteral("Glob"), Json{{"pattern", "**/*"}, {"path", top}});
            EXPECT_TRUE(glob.value("ok", false)) << glob.dump();
            // Glob returns names, not contents, so here the name of u2's file is what must be
            // absent.
            EXPECT_EQ(glob.dump().find("chat.jsonl"), std::string::npos) << glob.dump();
            EXPECT_NE(glob.dump().find("notes.txt"), std::string::npos) << glob.dump();
        }
    }
}

// A hard link shares no folder with the other account's tree: only the file's identity tells.
TEST_F(OtherAccountPaths, AHardLinkToTheOtherAccountsFileIsTheirFileWhereverItStands)
{
    // The same file gets two more names, one in u1's own folder and one in the project. Neither
    // path has anything of u2's in it.
    const QString theirs = other + QStringLiteral("/sessions/chat.jsonl");
    const QString inOwnFolder = own + QStringLiteral("/sub/linked.jsonl");
    const QString inProject = path(QStringLiteral("linked.jsonl"));
    // link() makes a hard link, not a symbolic one, so there is no target path that a tool could
    // resolve. Both names must be on the file system of the original, or the call fails and stops
    // the test.
    for (const QString& name : {inOwnFolder, inProject})
        ASSERT_EQ(::link(QFile::encodeName(theirs).constData(), QFile::encodeName(name).constData()), 0);
    // Grep meets the file both when it is named and when its folder is searched, and in the second
    // case the engine comes upon it by itself, so both engines are tried.
    for (const std::shared_ptr<SearchEngine>& engine : engines) {
        useEngine(engine);
        for (const QString& name : {inOwnFolder, inProject}) {
            SCOPED_TRACE(name.toStdString());
            const QString folder = QFileInfo(name).path();
            const QList<std::pair<QString, Json>> calls{
                {QStringLiteral("Read"), Json{{"file_path", name}}},
                {QStringLiteral("Grep"), Json{{"pattern", "private"}, {"path", name}, {"output_mode", "content"}}},
                {QStringLiteral("Grep"), Json{{"pattern", "private"}, {"path", folder}, {"output_mode", "content"}}},
                {QStringLiteral("Bash"), Json{{"command", QStringLiteral("cat '%1'").arg(name).toStdString()}}},
            };
            for (const auto& [tool, input] : calls) {
                SCOPED_TRACE(tool.toStdString() + " " + input.dump());
                // Only the bytes are checked. A search over the folder may well succeed and just
                // leave this file out, so a refusal cannot be demanded of each call.
                EXPECT_EQ(call(tool, input).dump().find(kSecret.toStdString()), std::string::npos);
            }
        }
    }
}

// Guards against refusing too much: what belongs to u1 or to nobody in particular has to keep
// working under the same checks.
TEST_F(OtherAccountPaths, TheOwnTreeAndOrdinaryCommandsStayReachable)
{
    useEngine(engines.front());
    writeFile(QStringLiteral("readme.txt"), "hello");
    // The user's own file of two names is still theirs.
    ASSERT_EQ(::link(QFile::encodeName(path(QStringLiteral("readme.txt"))).constData(),
                     QFile::encodeName(path(QStringLiteral("readme-too.txt"))).constData()),
              0);
    EXPECT_TRUE(call(QStringLiteral("Read"), Json{{"file_path", path(QStringLiteral("readme-too.txt"))}}).value("ok", false));
    // The spelling used against u2, now ending in u1's folder. Only the refusal wording is tested,
    // because Glob takes the ".." before the link and may look at a place that does not exist.
    const QString ownFolder = path(QStringLiteral("mine/../../")) + AppDataLayout::userDirName(QStringLiteral("u1")) + QStringLiteral("/sub");
    EXPECT_EQ(call(QStringLiteral("Glob"), Json{{"pattern", "*"}, {"path", ownFolder}}).dump().find("another account"), std::string::npos);
    EXPECT_TRUE(call(QStringLiteral("Read"), Json{{"file_path", path(QStringLiteral("readme.txt"))}}).value("ok", false));
    // Holds a file of the project, a listing of "/" and a word with "=" in it, which resemble
    // parts of the refused commands and must still pass.
    const Json bash = call(QStringLiteral("Bash"), Json{{"command", "cat readme.txt && ls / && echo a=b"}});
    EXPECT_TRUE(bash.value("ok", false)) << bash.dump();
}

// A folder of theirs bound into one's own project: the test runs itself again in a mount
// namespace of its own (unshare), where binding changes nothing outside it.
TEST_F(OtherAccountPaths, AFolderOfTheirsBoundIntoTheOwnProjectIsTheirs)
{
    // This variable tells the two runs apart. Without it the inner run would take the outer branch
    // and start yet another process.
    const char* inside = "TALLISK_TEST_IN_MOUNT_NAMESPACE";
    if (!qEnvironmentVariableIsSet(inside)) {
        const QString unshare = QStandardPaths::findExecutable(QStringLiteral("unshare"));
        if (::geteuid() != 0 || unshare.isEmpty())
            GTEST_SKIP() << "binding a folder needs root and unshare";
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QString::fromLatin1(inside), QStringLiteral("1"));
        child.setProcessEnvironment(env);
        // Puts both output streams into one, so that readAll() below sees the test's report and
        // the bind message alike.
        child.setProcessChannelMode(QProcess::MergedChannels);
        // Private propagation keeps the mount from spreading back to the outer namespace. The
        // filter names this very test, so it has to be changed together with the test's name.
        child.start(unshare, {QStringLiteral("--mount"), QStringLiteral("--propagation"), QStringLiteral("private"), QCoreApplication::applicationFilePath(),
                              QStringLiteral("--gtest_filter=OtherAccountPaths.AFolderOfTheirsBoundIntoTheOwnProjectIsTheirs")});
        ASSERT_TRUE(child.waitForFinished(120000));
        const QByteArray output = child.readAll();
        // Has to come before the checks below: an inner run that cannot bind just prints this and
        // returns, which counts as passed, and the outer run would then report a success for
        // something that was not tested.
        if (output.contains("cannot bind here"))
            GTEST_SKIP() << "no mount namespace on this machine";
        EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
        // An exit code of 0 is also what a filter that matches no test gives, so the report has to
        // say that one test ran.
        EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
        return;
    }
    // From here on this is the inner run, inside its own mount namespace.
    useEngine(engines.front());
    const QString bound = path(QStringLiteral("bound"));
    QDir().mkpath(bound);
    QProcess mount;
    mount.start(QStringLiteral("mount"), {QStringLiteral("--bind"), other + QStringLiteral("/sessions"), bound});
    // Covers a mount program that cannot be started or does not end in time as well as one that
    // reports an error. The text printed next is what the outer run searches for.
    if (!mount.waitForFinished(30000) || mount.exitCode() != 0) {
        std::printf("cannot bind here: %s\n", mount.readAllStandardError().constData());
        return;
    }
    // Let go before the fixture removes its folders, so nothing is removed through the mount.
    const auto unbind = qScopeGuard([&] { QProcess::execute(QStringLiteral("umount"), {bound}); });
    // The test first reads the file itself, to show that the bind took effect; otherwise the calls
    // below would find no secret simply because there is none. The object is declared after the
    // unmount guard and so is closed before it, as an open file would keep the mount busy.
    QFile seen(bound + QStringLiteral("/chat.jsonl"));
    ASSERT_TRUE(seen.open(QIODevice::ReadOnly));
    ASSERT_EQ(seen.readAll(), kSecret);
    const QString file = bound + QStringLiteral("/chat.jsonl");
    // The second Grep starts at the project folder, above the mount, and has to leave it out on
    // the way down. The shell line uses a relative path, which contains neither an absolute path
    // nor u2's name.
    const std::pair<QString, Json> calls[] = {
        {QStringLiteral("Read"), Json{{"file_path", file}}},
        {QStringLiteral("Grep"), Json{{"pattern", "private"}, {"path", bound}, {"output_mode", "content"}}},
        {QStringLiteral("Grep"), Json{{"pattern", "private"}, {"path", work}, {"output_mode", "content"}}},
        {QStringLiteral("Glob"), Json{{"pattern", "**/*.jsonl"}, {"path", bound}}},
        {QStringLiteral("Bash"), Json{{"command", "cat bound/chat.jsonl"}}},
    };
    for (const auto& [tool, input] : calls) {
        SCOPED_TRACE(tool.toStdString() + " " + input.dump());
        const std::string answer = call(tool, input).dump();
        // As with the hard link, a wider search may succeed without the file, so only the missing
        // bytes are demanded of all the calls.
        EXPECT_EQ(answer.find(kSecret.toStdString()), std::string::npos) << answer;
    }
    // For a direct read of the one file the reason is fixed as well, so a failure from some other
    // cause would not pass.
    EXPECT_NE(call(QStringLiteral("Read"), Json{{"file_path", file}}).dump().find("another account"), std::string::npos);
}

// A bind mount of a folder inside another account's tree shows neither their folder's path nor
// its identity; only the mount table tells which folder of which file system it is. (Mounting
// needs privileges the tests do not have, so the table is a fixture.)
TEST(OtherAccountMounts, AFolderMountedFromInsideTheirTreeIsTheirsWhereverItIsMounted)
{
    // In the kernel's mountinfo format the third field is the device, the fourth the folder within
    // that file system and the fifth the place where it is mounted. The second row thus shows u2's
    // sessions folder at project/mnt. A space is written as \040, which the third row uses. The
    // last three rows are all mounted on "covered", one over the other.
    const QByteArray table = "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
                             "40 22 8:1 /home/me/.local/share/app/user_u2/sessions /home/me/project/mnt rw,relatime - ext4 /dev/sda1 rw\n"
                             "41 22 8:1 /home/me/.local/share/app/user_u1 /home/me/own\\040folder rw - ext4 /dev/sda1 rw\n"
                             "42 22 0:50 / /tmp rw - tmpfs tmpfs rw\n"
                             "43 22 0:51 / /home/me/covered rw - tmpfs tmpfs rw\n"
                             "44 22 8:1 /home/me/.local/share/app/user_u2 /home/me/covered rw - ext4 /dev/sda1 rw\n"
                             "45 44 0:52 / /home/me/covered rw - tmpfs tmpfs rw\n";
    const QList<MountedFolder> mounts = parseMountInfo(table);
    // u2's folder lies on the root mount, whose folder is "/", so its place is device 8:1 with the
    // path unchanged. The places in the cases below are to be compared with this one.
    const auto theirs = placeInFileSystem(mounts, QStringLiteral("/home/me/.local/share/app/user_u2"));
    ASSERT_TRUE(theirs);
    EXPECT_EQ(*theirs, std::pair(QStringLiteral("8:1"), QStringLiteral("/home/me/.local/share/app/user_u2")));
    // In the first case the mount point /home/me/project/mnt is cut off the path, and what
    // remains, /chat.jsonl, is put behind the folder mounted there. The result lies below u2's
    // folder on the same device, although the path asked for does not mention it. The place is
    // optional so that it can be compared with the function's result directly.
    const struct {
        const char* path;
        std::optional<std::pair<QString, QString>> place;
    } cases[] = {
        {"/home/me/project/mnt/chat.jsonl", std::pair(QStringLiteral("8:1"), QStringLiteral("/home/me/.local/share/app/user_u2/sessions/chat.jsonl"))},
        {"/home/me/project/mnt", std::pair(QStringLiteral("8:1"), QStringLiteral("/home/me/.local/share/app/user_u2/sessions"))},
        // A name that only begins like the mount point is outside it.
        {"/home/me/project/mntx/a", std::pair(QStringLiteral("8:1"), QStringLiteral("/home/me/project/mntx/a"))},
        {"/home/me/own folder/notes.md", std::pair(QStringLiteral("8:1"), QStringLiteral("/home/me/.local/share/app/user_u1/notes.md"))},
        // The same path on another file system is another folder.
        {"/tmp/home/me/.local/share/app/user_u2/x", std::pair(QStringLiteral("0:50"), QStringLiteral("/home/me/.local/share/app/user_u2/x"))},
        // The last mount over a point hides what was mounted there before.
        {"/home/me/covered/x", std::pair(QStringLiteral("0:52"), QStringLiteral("/x"))},
    };
    // The trace names the path, so a failed comparison can be matched to its row.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(placeInFileSystem(mounts, QString::fromUtf8(c.path)), c.place);
    }
    // With no mounts at all there is nothing to place a path on, and the result is empty and not a
    // guess from the path.
    EXPECT_FALSE(placeInFileSystem({}, QStringLiteral("/a")));
}

} // namespace
} // namespace tallisk::test
