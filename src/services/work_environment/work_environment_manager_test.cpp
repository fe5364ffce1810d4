/*
 * Drives WorkEnvironmentManager against real folders on disk: a test lays down state.json,
 * sometimes inventory.json and stub commands, runs the manager's tasks to their end with runTask,
 * then checks its getters or the bytes it wrote. A manager loads its state once, so a test that
 * wants the file read again builds a second manager or switches the account. Loading an enabled
 * state also starts an inventory refresh, which has to be awaited through refreshInventory before
 * the folder goes or another account comes. The fixture serves the tests of a single folder; the
 * account test at the end carries one manager through several accounts.
 */
#include "services/work_environment/work_environment_manager.h"
#include "tests/support/interface_language.h"

#include "services/work_environment/work_environment_test_files.h"
#include "tests/support/async_test.h"
#include "tests/support/temp_app_root.h"
#include "utils/async/shared_task.h"
#include "utils/files/atomic_file.h"
#include "utils/json.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

using namespace tallisk;
using tallisk::test::runTask;

namespace {
// Creates the missing parent folders first, so a test can name a deep path in an empty root. A
// failed ASSERT here returns from this helper only, and the calling test goes on. The file is
// closed when f leaves scope, so its bytes are there for the manager once this returns.
void writeFile(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

// QTemporaryDir creates only the outer folder; root() does not exist until something is written
// below it, which is how a test gets the state of a first start.
struct WorkEnvironmentFixture : ::testing::Test {
    // The statuses and log lines are checked in the interface's default language, Chinese.
    const std::shared_ptr<void> chinese_ = test::chineseUntilDone();
    QTemporaryDir dir;
    // The space and the non-ASCII letters make every path built from the root prove that it
    // survives quoting and encoding.
    QString root() const { return dir.filePath(QStringLiteral("工作 env")); }
    // Joins the text without cleaning it, so a name with ".." keeps its dots; the inventory test
    // depends on that.
    QString at(const char* name) const { return QDir(root()).filePath(QString::fromUtf8(name)); }
};
} // namespace

TEST_F(WorkEnvironmentFixture, StateFileIsReadOnceAndSharedByEveryCaller)
{
    struct Case {
        const char* name;
        QByteArray state; // empty: no file
        bool prompted;
        bool enabled;
        std::optional<QString> error;
        QString status;
        int notifications = 1;
    };
    // Only a JSON true switches a flag on: the number 1 and the string "true" both read as false,
    // while the error beside them is still taken over.
    const std::vector<Case> cases = {
        {"no file", {}, false, false, std::nullopt, QStringLiteral("未部署")},
        {"prompted only", R"({"prompted":true,"enabled":false,"revision":1,"error":null})", true, false, std::nullopt,
         QStringLiteral("未部署")},
        {"truthy values are not true", R"({"prompted":1,"enabled":"true","error":"上次失败"})", false, false,
         QStringLiteral("上次失败"), QStringLiteral("未部署")},
        // Enabled, yet nothing answers: the refresh that the load starts asks for a repair.
        {"enabled without tools", R"({"prompted":true,"enabled":true,"error":null})", true, true,
         QStringLiteral("工作环境部分命令不可用，请在工作台的「工作环境部署」中补齐/修复。"), QStringLiteral("需要修复"), 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, files from the row before would still lie in the root.
        QDir(root()).removeRecursively();
        if (!c.state.isEmpty())
            writeFile(at("state.json"), c.state);
        WorkEnvironmentManager manager(root());
        int notified = 0;
        // Added before the load, so the load's own notification is counted.
        manager.addListener([&] { ++notified; });
        // Both calls are made before either is awaited. If each started its own load, the count
        // below would exceed the row's number.
        const SharedFuture<void> first = manager.initialize();
        const SharedFuture<void> second = manager.initialize();
        runTask(awaitShared(first));
        runTask(awaitShared(second));
        runTask(awaitShared(manager.initialize()));
        // Ends the refresh that an enabled state started, which brings the second notification of
        // the last row. In the other rows it must notify nobody, so their count stays at 1.
        runTask(manager.refreshInventory());
        EXPECT_EQ(notified, c.notifications);
        EXPECT_EQ(manager.prompted(), c.prompted);
        EXPECT_EQ(manager.isEnabled(), c.enabled);
        EXPECT_EQ(manager.error(), c.error);
        EXPECT_EQ(manager.status(), c.status);
    }
}

TEST_F(WorkEnvironmentFixture, ABrokenStateFileIsReportedAndNothingIsEnabled)
{
    // Cut-off JSON, a top level that is no object, and an error of the wrong type. The last one
    // also says enabled is true, so a single bad field must turn the whole file down.
    for (const QByteArray& broken : {QByteArray("{\"enabled\": tru"), QByteArray("[true]"),
                                     QByteArray(R"({"enabled":true,"error":42})")}) {
        SCOPED_TRACE(broken.toStdString());
        writeFile(at("state.json"), broken);
        WorkEnvironmentManager manager(root());
        runTask(awaitShared(manager.initialize()));
        EXPECT_FALSE(manager.isEnabled());
        EXPECT_EQ(manager.status(), QStringLiteral("读取失败"));
        ASSERT_TRUE(manager.error().has_value());
        EXPECT_TRUE(manager.error()->startsWith(QStringLiteral("读取工作环境失败：")));
    }
}

TEST_F(WorkEnvironmentFixture, InventoryKeepsOnlyExistingCommandsInsideTheFolder)
{
    writeFile(at("state.json"), R"({"prompted":true,"enabled":true,"error":null})");
    writeFile(at("bin/rg"), "#!/bin/sh\n");
    writeFile(dir.filePath(QStringLiteral("outside/git")), "#!/bin/sh\n");
    // Only rg passes. The file at outside/git exists but lies beside the root; "escape" starts
    // with the root's path yet resolves to that same file, so comparing prefixes alone would let
    // it in; node lies inside but was never written.
    const QJsonObject inventory{
        {"commands", QJsonObject{{"rg", at("bin/rg")},
                                 {"git", dir.filePath(QStringLiteral("outside/git"))},
                                 {"escape", at("bin/../../outside/git")},
                                 {"node", at("bin/node")}}},
        {"versions", QJsonObject{{"rg", "ripgrep 14.1.0"}, {"node", "v20"}}},
    };
    writeFile(at("inventory.json"), QJsonDocument(inventory).toJson());
    WorkEnvironmentManager manager(root());
    runTask(awaitShared(manager.initialize()));
    // Checked before the refresh is awaited, so this is what the load took from inventory.json.
    EXPECT_EQ(manager.commands(), (WorkEnvironmentCommandMap{{QStringLiteral("rg"), at("bin/rg")}}));
    // Versions are not filtered along with the commands: node keeps its entry although its command
    // was dropped.
    EXPECT_EQ(manager.versions().size(), 2u);
    // A PATH that starts with a colon has an empty first entry, which a shell takes as the current
    // directory.
    EXPECT_EQ(manager.shellPrelude().contains(QLatin1String("export PATH=:")), false);
    // Stop the refresh that the load started before the folder goes.
    runTask(manager.refreshInventory());
}

TEST_F(WorkEnvironmentFixture, MarkPromptedWritesTheStateOnceAndKeepsTheRest)
{
    writeFile(at("state.json"), R"({"prompted":false,"enabled":false,"revision":1,"error":"网络 \"断开\""})");
    {
        WorkEnvironmentManager manager(root());
        // No initialize comes first, so markPrompted has to load the file itself; otherwise its
        // save would lose the error stored there.
        runTask(manager.markPrompted());
        EXPECT_TRUE(manager.prompted());
    }
    const QByteArray written = readFileBytes(at("state.json")).value_or(QByteArray());
    // Pins the key order and the two-space indent. The error's own text is left to the second
    // manager, which shows that the escaped quotes survive the round trip.
    EXPECT_TRUE(written.startsWith("{\n  \"prompted\": true,\n  \"enabled\": false,\n  \"revision\": 1,\n  \"error\": "))
        << written.toStdString();
    WorkEnvironmentManager reread(root());
    runTask(awaitShared(reread.initialize()));
    EXPECT_TRUE(reread.prompted());
    EXPECT_EQ(reread.error(), QStringLiteral("网络 \"断开\""));
}

TEST_F(WorkEnvironmentFixture, StateSavesEndWithTheLatestStateAndAFailedOneReachesItsCaller)
{
    {
        // The prompt's save is still under way when a deployment that fails at once saves twice:
        // the file ends with the deployment's outcome.
        WorkEnvironmentManager manager(root());
        // With an empty catalogue no installer fits, so the deployment fails before it downloads
        // anything.
        manager.setCatalogue(WorkEnvironmentCatalogue{});
        runTask(awaitShared(manager.initialize()));
        Task<void> prompting = manager.markPrompted();
        runTask(manager.deploy(), 30000);
        runTask(std::move(prompting));
        ASSERT_TRUE(manager.error());
        const Json state = parseJson(readFileBytes(at("state.json")).value_or(QByteArray()));
        EXPECT_EQ(state["prompted"], true);
        // The file holds the untranslated English text with its placeholder, not the Chinese that
        // error() returns, so it can be shown in another language later.
        EXPECT_EQ(state["errorText"]["source"], "No environment installer fits {platform}");
    }
    // A folder stands where the file goes.
    QDir(root()).removeRecursively();
    // Writing a file below state.json makes state.json itself a folder, and one that is not empty.
    writeFile(at("state.json/keep"), "x");
    WorkEnvironmentManager manager(root());
    const std::optional<Error> failed = test::failureOf<Error>(manager.markPrompted());
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->kind(), ErrorKind::file);
}

TEST_F(WorkEnvironmentFixture, TheOverlayFollowsTheStateAndTheInstallingFlag)
{
    // Without a root there is no path to offer, so even the installing flag yields nothing.
    WorkEnvironmentManager noRoot(std::nullopt);
    EXPECT_TRUE(noRoot.overlay().isEmpty());
    EXPECT_TRUE(noRoot.overlay(true).isEmpty());
    EXPECT_TRUE(noRoot.shellPrelude().isEmpty());
    EXPECT_FALSE(noRoot.attachmentText());

    WorkEnvironmentManager manager(root());
    runTask(awaitShared(manager.initialize()));
    EXPECT_TRUE(manager.overlay().isEmpty());
    EXPECT_TRUE(manager.shellPrelude().isEmpty());
    EXPECT_FALSE(manager.executableFor());
    // The state is still disabled here; the flag alone opens the overlay, because a deployment's
    // installers need these variables before anything is enabled.
    const EnvironmentMap installing = manager.overlay(true);
    EXPECT_EQ(installing.size(), 7);
    EXPECT_TRUE(installing.value(QStringLiteral("PATH"))->startsWith(at("bin") + QLatin1Char(':') + at("python/bin") + QLatin1Char(':')));
    EXPECT_EQ(installing.value(QStringLiteral("MAMBA_ROOT_PREFIX")), at("mamba"));
}


namespace {

// What an account's commands get from the work environment: the PATH it heads and the prelude.
QString shellReach(const WorkEnvironmentManager& m)
{
    // A disabled manager has no PATH in its overlay, so the result is then just the line break and
    // contains no folder at all.
    return m.overlay().value(QStringLiteral("PATH")).value_or(QString()) + QLatin1Char('\n') + m.shellPrelude();
}

// Leaves an enabled state and a marker file whose only use is to show later that the folder's
// contents moved along.
void deployedAt(const QString& root)
{
    writeFile(QDir(root).filePath(QStringLiteral("state.json")), R"({"prompted":true,"enabled":true,"error":null})");
    writeFile(QDir(root).filePath(QStringLiteral("bin/installed-by-its-account")), "#!/bin/sh\n");
}

} // namespace

// One OS user, two accounts: what A's agent installed heads only A's PATH. The one environment
// earlier versions kept in the support folder is the account signed in last then, and moves
// into that account's folder, a link left where its installs wrote their paths.
TEST(WorkEnvironmentAccounts, EachAccountReachesOnlyItsOwn)
{
    const std::shared_ptr<void> chinese = test::chineseUntilDone();
    test::TempAppRoot appRoot;
    const QString a = QStringLiteral("acct-a"), b = QStringLiteral("acct-b");
    const QString shared = WorkEnvironmentManager::sharedRoot();
    deployedAt(shared);

    WorkEnvironmentManager m(std::nullopt);
    struct Case {
        const char* name;
        QString user;
        QString legacyOwner;
        std::optional<QString> root;
        bool reachesShared;
    };
    // The order matters. The first two rows must leave the shared folder alone, though a is named
    // as its owner, so that the third can still move it. The last returns to b after a was
    // enabled, so anything kept from a would show.
    const Case cases[] = {
        {"nobody signed in", QString(), a, std::nullopt, false},
        {"another account first: the old one is not its to take", b, a, WorkEnvironmentManager::accountRoot(b), false},
        {"the account signed in last before", a, a, WorkEnvironmentManager::accountRoot(a), true},
        {"back to the other account", b, a, WorkEnvironmentManager::accountRoot(b), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m.useAccount(c.user, c.legacyOwner);
        runTask(awaitShared(m.initialize()));
        // The refresh a load starts ends before the next account comes.
        runTask(m.refreshInventory());
        EXPECT_EQ(m.root(), c.root);
        EXPECT_EQ(m.isEnabled(), c.reachesShared);
        const QString reach = shellReach(m);
        EXPECT_EQ(reach.contains(WorkEnvironmentManager::accountRoot(a)), c.reachesShared) << reach.toStdString();
        // The link would still lead to the right place, but the overlay and the prelude must name
        // the account's own folder.
        EXPECT_FALSE(reach.contains(shared)) << reach.toStdString();
    }
    // Moved whole into A's own folder, which nobody else may enter; the old path leads there.
    const QString own = WorkEnvironmentManager::accountRoot(a);
    EXPECT_TRUE(QFileInfo::exists(own + QStringLiteral("/bin/installed-by-its-account")));
    // Looks at the folder above the account's root: reading by group or others and entering by
    // others must all be off.
    EXPECT_EQ(QFileInfo(QFileInfo(own).absolutePath()).permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::ExeOther), QFile::Permissions());
    EXPECT_TRUE(QFileInfo(shared).isSymLink());
    EXPECT_EQ(QFileInfo(shared).symLinkTarget(), own);

    // B's installs stay B's.
    deployedAt(WorkEnvironmentManager::accountRoot(b));
    // The manager already stands on b, loaded before this state existed. Going through a makes the
    // return to b a real switch that reads the new file.
    m.useAccount(a, a);
    runTask(awaitShared(m.initialize()));
    runTask(m.refreshInventory());
    m.useAccount(b, a);
    runTask(awaitShared(m.initialize()));
    EXPECT_TRUE(shellReach(m).contains(WorkEnvironmentManager::accountRoot(b)));
    EXPECT_FALSE(shellReach(m).contains(own));
    runTask(m.refreshInventory());
}
