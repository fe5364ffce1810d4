#include "test_paths.h"

#include "tests/support/sync_devices.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QProcess>
#include <QtCore/QRandomGenerator>

#include <gtest/gtest.h>

#include <csignal>

using namespace tallisk;
using tallisk::test::runTask;
using tallisk::test::waitUntil;

namespace {

// A device process killed with SIGKILL at random points of its writes, outbox drain and pull,
// again and again on one local.db: every write it acknowledged reaches the backend once, with
// the content last written, and nothing is left waiting after a run that is let finish.
TEST(SyncCrashTest, AcknowledgedWritesSurviveKillsDuringDrainAndPull)
{
    // This checks what survived, not how quickly the loop answers: two hundred device processes
    // load the machine, and opening the file that they wrote can hold the loop past the usual limit.
    constexpr int kRecoveryBlockMs = 2000;
    test::SyncDevices devices;
    devices.blockLimitMs = kRecoveryBlockMs;
    const QString email = QStringLiteral("crash@example.test");
    test::SyncDevice& observer = devices.device(email);
    const QString user = observer.sync->userId();
    QTemporaryDir dir;
    const QString dbPath = dir.filePath(QStringLiteral("local.db"));
    const QString peer = (tallisk::test::binaryDir() + QStringLiteral("/bin/sync_crash_peer"));
    ASSERT_TRUE(QFile::exists(peer)) << peer.toStdString();

    QSet<QString> acknowledged;
    int next = 0;
    int killedMidway = 0;
    int killedInDrainOrPull = 0;
    auto runPeer = [&](int count, int killAfterMs) {
        QProcess p;
        p.start(peer, {devices.server.backend->url(), devices.server.backend->anonKey(), email, QStringLiteral("password-1"), dbPath,
                       QString::number(next), QString::number(count)});
        EXPECT_TRUE(p.waitForStarted(5000));
        next += count;
        bool exited = false;
        if (killAfterMs >= 0) {
            waitUntil([&] { return p.state() == QProcess::NotRunning; }, killAfterMs, 0);
            exited = p.state() == QProcess::NotRunning;
            if (!exited)
                ::kill(pid_t(p.processId()), SIGKILL);
        }
        // A run let finish may have a long backlog to send on a loaded machine.
        if (!waitUntil([&] { return p.state() == QProcess::NotRunning; }, killAfterMs >= 0 ? 20000 : 240000, 0)) {
            ADD_FAILURE() << "the device process did not end";
            ::kill(pid_t(p.processId()), SIGKILL);
            p.waitForFinished(5000);
            return -1;
        }
        int acks = 0;
        for (const QByteArray& line : p.readAllStandardOutput().split('\n'))
            if (line.startsWith("ack ")) {
                acknowledged.insert(QString::fromUtf8(line.mid(4)));
                ++acks;
            }
        if (killAfterMs >= 0 && !exited) {
            ++killedMidway;
            if (count > 0 && acks == count)
                ++killedInDrainOrPull;
        }
        return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    };

    // A run let finish says how long one lives; the kills fall anywhere in that span.
    QElapsedTimer timer;
    timer.start();
    ASSERT_EQ(runPeer(20, -1), 0);
    const int lifetimeMs = int(std::max<qint64>(timer.elapsed(), 20));
    // Where the kills land depends on the machine's load; runs go on until enough of them fall
    // mid-run and in the drain or the pull, which come last in a run.
    for (int i = 0; i < 600 && (i < 200 || killedMidway <= 100 || killedInDrainOrPull <= 20); ++i)
        runPeer(20, int(QRandomGenerator::global()->bounded(1, lifetimeMs)));
    EXPECT_GT(killedMidway, 100) << "most runs must die somewhere in the middle";
    EXPECT_GT(killedInDrainOrPull, 20) << "of " << killedMidway;
    EXPECT_FALSE(acknowledged.isEmpty());

    // One run to the end sends whatever the killed ones left behind.
    ASSERT_EQ(runPeer(0, -1), 0);
    const Json rows = devices.serviceRows(QStringLiteral("cooking_recipes"), user);
    QSet<QString> stored;
    QStringList duplicated;
    for (const Json& r : rows) {
        const QString id = jsonString(r, "id");
        if (stored.contains(id))
            duplicated << id;
        stored.insert(id);
        EXPECT_EQ(jsonString(r, "title"), QStringLiteral("write ") + id.mid(1));
    }
    EXPECT_TRUE(duplicated.isEmpty()) << duplicated.join(QLatin1Char(',')).toStdString();
    QStringList lost;
    for (const QString& id : std::as_const(acknowledged))
        if (!stored.contains(id))
            lost << id;
    EXPECT_TRUE(lost.isEmpty()) << lost.join(QLatin1Char(',')).toStdString();

    LocalDatabase db(dbPath);
    EXPECT_TRUE(runTask(db.pendingOps().readPendingKindPrefix(user), 10000, kRecoveryBlockMs).empty());
    runTask(db.close(), 10000, kRecoveryBlockMs);
}

} // namespace
