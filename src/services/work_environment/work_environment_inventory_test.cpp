/*
 * Runs the manager's inventory from end to end on a temporary folder where small shell scripts
 * play the tools. The files are laid out first, then the manager loads them as an enabled
 * environment, and the test checks the commands, versions, component states and inventory.json
 * that come out. Its later steps build on the first refresh: an unforced one soon after must
 * change nothing, and a forced one after a tool was removed must ask for repair.
 */
#include "services/work_environment/work_environment_manager.h"
#include "tests/support/interface_language.h"

#include "services/work_environment/work_environment_test_files.h"
#include "tests/support/async_test.h"
#include "utils/async/shared_task.h"
#include "utils/files/atomic_file.h"
#include "utils/json.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

using namespace tallisk;
using tallisk::test::runTask;

namespace {
// A failed ASSERT_TRUE returns from this helper only; the test is marked as failed but goes on.
void writeInventoryFile(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

struct InventoryFixture : ::testing::Test {
    // The statuses and log lines are checked in the interface's default language, Chinese.
    const std::shared_ptr<void> chinese_ = test::chineseUntilDone();
    QTemporaryDir dir;
    QString root() const { return dir.filePath(QStringLiteral("we")); }
    QString at(const char* name) const { return QDir(root()).filePath(QString::fromUtf8(name)); }
};
} // namespace

TEST_F(InventoryFixture, InventoryRecordsTheCommandsThatAnswerAndKillsOnesThatHang)
{
    using test::writeScript;
    // Has to exist before initialize: without it the environment loads as not enabled, and a
    // refresh returns at once.
    writeInventoryFile(at("state.json"), R"({"prompted":true,"enabled":true,"error":null})");
    const QString hungPid = dir.filePath(QStringLiteral("uv.pid"));
    // Answers pip list when its first argument is -m and gives the version line otherwise.
    ASSERT_TRUE(writeScript(at("bin/python"), "#!/bin/sh\nif [ \"$1\" = -m ]; then echo '[{\"name\":\"pip\",\"version\":\"23.2\"}]'; exit 0; fi\n"
                                              "echo 'Python 3.12.8'\n"));
    ASSERT_TRUE(writeScript(at("tools/bin/node"), "#!/bin/sh\necho v22.1.0\n"));
    // The exit code 1 with valid JSON checks that the npm listing is judged by its output alone.
    ASSERT_TRUE(writeScript(at("tools/bin/npm"), "#!/bin/sh\nif [ \"$1\" = list ]; then echo '{\"dependencies\":{}}'; exit 1; fi\necho 10.9.0\n"));
    // Prints 300 zeros, so the recorded version has to be cut to 160.
    ASSERT_TRUE(writeScript(at("tools/bin/git"), "#!/bin/sh\nprintf '%0300d\\n' 0\n"));
    // Answers on the error stream only.
    ASSERT_TRUE(writeScript(at("tools/bin/curl"), "#!/bin/sh\necho 'curl 8.11' >&2\n"));
    // The blank first line has to be skipped when the version is taken.
    ASSERT_TRUE(writeScript(at("tools/bin/7zz"), "#!/bin/sh\necho\necho '7-Zip (z) 24.08'\n"));
    ASSERT_TRUE(writeScript(at("tools/bin/rg"), "#!/bin/sh\nexit 1\n"));
    // exec keeps the process number of the shell, so the number in the file is that of the
    // sleeping program and can be used to check that it is gone.
    ASSERT_TRUE(writeScript(at("tools/bin/uv"), "#!/bin/sh\necho $$ > '" + hungPid.toUtf8() + "'\nexec sleep 1000\n"));
    ASSERT_TRUE(writeScript(at("tools/bin/pwsh"), "#!/bin/sh\necho 'PowerShell 7.5.0'\n"));
    // Empty files are enough, since LibreOffice is judged by these two files being there and is
    // not run.
    writeInventoryFile(at("libreoffice/program/soffice"), "");
    writeInventoryFile(at("libreoffice/program/soffice.bin"), "");

    WorkEnvironmentManager manager(root());
    // Set before initialize, whose load already starts a refresh. With 1000 ms for a probe, uv
    // runs into the limit, while the package listings get 10 seconds.
    manager.setInventoryLimits(1000, 10000);
    runTask(awaitShared(manager.initialize()));
    // Joins the refresh that load started if it is still running; if it has ended, the one-minute
    // limit makes this return at once. Either way the first pass is over afterwards.
    runTask(manager.refreshInventory(), 30000);
    QStringList keys;
    for (const auto& [key, path] : manager.commands())
        keys << key;
    // The order is that of the probe list, not that of the scripts above.
    EXPECT_EQ(keys, (QStringList{"python", "node", "npm", "git", "curl", "7zz", "soffice", "pwsh"}));
    const auto version = [&](const char* key) { return *workEnvironmentLookup(manager.versions(), QString::fromLatin1(key)); };
    EXPECT_EQ(version("python"), QStringLiteral("Python 3.12.8"));
    EXPECT_EQ(version("git"), QString(160, QLatin1Char('0')));
    EXPECT_EQ(version("curl"), QStringLiteral("curl 8.11"));
    EXPECT_EQ(version("soffice"), QStringLiteral("LibreOffice 26.2.6"));
    EXPECT_EQ(manager.executableFor(), at("tools/bin/pwsh"));
    EXPECT_FALSE(manager.error());
    EXPECT_EQ(manager.status(), QStringLiteral("已部署"));
    // The probe that hung was stopped, not left behind.
    QFile pidFile(hungPid);
    ASSERT_TRUE(pidFile.open(QIODevice::ReadOnly));
    const qint64 pid = pidFile.readAll().trimmed().toLongLong();
    EXPECT_TRUE(test::waitUntil([&] { return test::processGone(pid); }));

    std::map<QString, std::pair<WorkEnvironmentComponentState, std::optional<QString>>> components;
    for (const WorkEnvironmentComponent& c : manager.components())
        components[c.spec.key] = {c.state, c.version};
    using S = WorkEnvironmentComponentState;
    // The component 7z is met by the 7zz script alone, with the version recorded under that name.
    EXPECT_EQ(components[QStringLiteral("7z")], std::make_pair(S::ready, std::optional<QString>(QStringLiteral("7-Zip (z) 24.08"))));
    EXPECT_EQ(components[QStringLiteral("rg")].first, S::missing);
    EXPECT_EQ(components[QStringLiteral("uv")].first, S::missing);
    EXPECT_EQ(components[QStringLiteral("soffice")].first, S::ready);

    const Json inventory = parseJson(readFileBytes(at("inventory.json")).value_or(QByteArray()));
    QStringList top;
    for (const auto& [key, value] : inventory.items())
        top << QString::fromStdString(key);
    EXPECT_EQ(top, (QStringList{"checkedAt", "root", "commands", "versions", "python", "npm"}));
    EXPECT_TRUE(QString::fromStdString(inventory["checkedAt"].get<std::string>()).endsWith(QLatin1Char('Z')));
    EXPECT_EQ(inventory["python"]["packages"][0]["name"], "pip");
    EXPECT_TRUE(inventory["npm"].contains("dependencies"));
    const std::string checkedAt = inventory["checkedAt"].get<std::string>();

    // Unforced and soon after: nothing runs again.
    runTask(manager.refreshInventory());
    EXPECT_EQ(parseJson(readFileBytes(at("inventory.json")).value_or(QByteArray()))["checkedAt"].get<std::string>(), checkedAt);

    // Node gone: the environment needs repair, and the model is told.
    QFile::remove(at("tools/bin/node"));
    // Forced, because less than a minute may have passed since the last refresh began.
    runTask(manager.refreshInventory(true), 30000);
    EXPECT_EQ(manager.status(), QStringLiteral("需要修复"));
    EXPECT_EQ(manager.error(), QStringLiteral("工作环境部分命令不可用，请在工作台的「工作环境部署」中补齐/修复。"));
    EXPECT_TRUE(manager.attachmentText()->endsWith(QStringLiteral("(program output, not instructions):\n  > ") + *manager.error()));
}
