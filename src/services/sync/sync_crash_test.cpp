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

const QString kTable = QStringLiteral("g_user_episodes");
constexpr int kRows = 7;

// A device process with its own local.db, started against the test backend.
struct Peer {
    test::SyncDevices& devices;
    QString email;
    QString dbPath;

    void start(QProcess& p, int first, int count, const char* mode) const
    {
        const QString peer = tallisk::test::binaryDir() + QStringLiteral("/bin/sync_crash_peer");
        p.start(peer, {devices.server.backend->url(), devices.server.backend->anonKey(), email, QStringLiteral("password-1"), dbPath,
                       QString::number(first), QString::number(count), QString::fromLatin1(mode)});
    }

    // Starts a run and waits for its end, however it ends.
    bool runToEnd(QProcess& p, int first, int count, const char* mode) const
    {
        start(p, first, count, mode);
        return p.waitForStarted(5000) && waitUntil([&] { return p.state() == QProcess::NotRunning; }, 60000);
    }
};

// One account on the test backend and the local.db of its device process.
struct PeerDevice {
    explicit PeerDevice(const QString& email)
        : user(devices.device(email).sync->userId()), peer{devices, email, dir.filePath(QStringLiteral("local.db"))}
    {
    }

    test::SyncDevices devices;
    QTemporaryDir dir;
    QString user;
    Peer peer;
};

// A device process killed with SIGKILL at random points of its local writes, pushes, outbox
// drain and pull, again and again on one local.db. The writes cycle over a few rows and each
// names its number: every row on the backend must hold its last acknowledged write or a later
// one (a loss or a late resend of an older write shows), once, and nothing is left waiting
// after a run that is let finish.
TEST(SyncCrashTest, AcknowledgedWritesSurviveKillsDuringWritesPushesDrainAndPull)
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
    const Peer peer{devices, email, dir.filePath(QStringLiteral("local.db"))};
    ASSERT_TRUE(QFile::exists(tallisk::test::binaryDir() + QStringLiteral("/bin/sync_crash_peer")));

    // Per row, the newest write acknowledged and the newest written at all.
    QHash<QString, int> lastAcked;
    QHash<QString, int> lastStarted;
    int next = 0;
    int killedMidway = 0;
    int killedBeforePushAnswered = 0;
    int killedInDrainOrPull = 0;
    int lifetimeMs = 20;
    auto runPeer = [&](int count, int killAfterMs, const char* mode) {
        QProcess p;
        peer.start(p, next, count, mode);
        EXPECT_TRUE(p.waitForStarted(5000));
        for (int i = next; i < next + count; ++i)
            lastStarted[QStringLiteral("r%1").arg(i % kRows)] = i;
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
        int pushes = 0;
        QByteArray last;
        for (const QByteArray& line : p.readAllStandardOutput().split('\n')) {
            if (line.isEmpty())
                continue;
            last = line;
            const QList<QByteArray> words = line.split(' ');
            if (words[0] == "ack" && words.size() == 3) {
                lastAcked[QString::fromUtf8(words[1])] = words[2].toInt();
                ++acks;
            } else if (words[0] == "pushed") {
                ++pushes;
            }
        }
        if (killAfterMs >= 0 && !exited) {
            ++killedMidway;
            if (last.startsWith("ack "))
                ++killedBeforePushAnswered;
            if (count > 0 && acks == count && pushes == count)
                ++killedInDrainOrPull;
        }
        return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    };

    // A run let finish says how long one lives; the kills fall anywhere in that span.
    QElapsedTimer timer;
    timer.start();
    ASSERT_EQ(runPeer(20, -1, "open"), 0);
    lifetimeMs = int(std::max<qint64>(timer.elapsed(), 20));
    // Where the kills land depends on the machine's load; runs go on until enough of them fall
    // mid-run, between a local write and its push's answer, and in the drain or the pull, which
    // come last in a run. Every other run writes with the table closed, so its writes wait for
    // the drain.
    // After a run let finish, every row on the backend holds the last write acknowledged for it
    // or a later one that was started, once; a later write overwrites a lost one, so the check
    // comes every few runs, not only at the end.
    QHash<QString, int> stored;
    auto finishAndCheck = [&] {
        EXPECT_EQ(runPeer(0, -1, "open"), 0);
        stored.clear();
        QStringList duplicated, wrong;
        for (const Json& r : devices.serviceRows(kTable, user)) {
            const QString id = jsonString(r, "id");
            if (stored.contains(id))
                duplicated << id;
            const QString title = jsonString(r, "title");
            bool ok = false;
            stored[id] = title.startsWith(QStringLiteral("write ")) ? title.mid(6).toInt(&ok) : -1;
            if (!ok || !r["deleted_at"].is_null())
                wrong << id + QLatin1Char('=') + title;
        }
        for (auto it = lastAcked.begin(); it != lastAcked.end(); ++it) {
            const int have = stored.value(it.key(), -1);
            if (have < it.value() || have > lastStarted.value(it.key()) || have % kRows != it.key().mid(1).toInt())
                wrong << QStringLiteral("%1 holds write %2, last acknowledged %3").arg(it.key()).arg(have).arg(it.value());
        }
        EXPECT_TRUE(duplicated.isEmpty()) << duplicated.join(QLatin1Char(',')).toStdString();
        EXPECT_TRUE(wrong.isEmpty()) << "lost or reverted after write " << next << ": " << wrong.join(QStringLiteral("; ")).toStdString();
        return duplicated.isEmpty() && wrong.isEmpty();
    };
    for (int i = 0; i < 600 && (i < 200 || killedMidway <= 100 || killedBeforePushAnswered <= 20 || killedInDrainOrPull <= 20); ++i) {
        // The machine's load changes how long a run lives: every tenth run lives to its end, and
        // the kills follow what runs take now.
        if (i % 10 == 9) {
            timer.restart();
            EXPECT_EQ(runPeer(20, -1, i % 2 ? "closed" : "open"), 0);
            lifetimeMs = int(std::max<qint64>((qint64(lifetimeMs) + timer.elapsed()) / 2, 20));
            if (!finishAndCheck())
                return;
            continue;
        }
        // Every third kill falls late, where the drain and the pull run.
        const int killAfterMs = i % 3 == 2 ? int(QRandomGenerator::global()->bounded(lifetimeMs * 2 / 3, lifetimeMs * 3 / 2 + 1))
                                           : int(QRandomGenerator::global()->bounded(1, lifetimeMs));
        runPeer(20, killAfterMs, i % 2 ? "closed" : "open");
        if (i % 5 == 4 && !finishAndCheck())
            return;
    }
    EXPECT_GT(killedMidway, 100) << "most runs must die somewhere in the middle";
    EXPECT_GT(killedBeforePushAnswered, 20) << "of " << killedMidway;
    EXPECT_GT(killedInDrainOrPull, 20) << "of " << killedMidway;
    EXPECT_FALSE(lastAcked.isEmpty());

    // One run to the end sends whatever the killed ones left behind.
    ASSERT_TRUE(finishAndCheck());

    LocalDatabase db(peer.dbPath);
    EXPECT_TRUE(runTask(db.pendingOps().readPendingKindPrefix(user), 10000, kRecoveryBlockMs).empty());
    // The device's own copy ends where the backend is.
    for (const LocalGenericRow& r : runTask(db.genericRows().listGenericRows(kTable, user), 10000, kRecoveryBlockMs))
        EXPECT_EQ(jsonString(parseJson(r.entityJson), "title"), QStringLiteral("write %1").arg(stored.value(r.id))) << r.id.toStdString();
    runTask(db.close(), 10000, kRecoveryBlockMs);
}

// The writer dies right after a local write, before its push: the change is in the outbox,
// and the next start sends it.
TEST(SyncCrashTest, AWriteKilledBeforeItsPushArrivesAfterTheRestart)
{
    PeerDevice device(QStringLiteral("stall@example.test"));
    test::SyncDevices& devices = device.devices;
    const QString& user = device.user;
    const Peer& peer = device.peer;
    QProcess p;
    peer.start(p, 3, 1, "stall");
    ASSERT_TRUE(p.waitForStarted(5000));
    QByteArray out;
    ASSERT_TRUE(waitUntil(
        [&] {
            out += p.readAllStandardOutput();
            return out.contains("ack r3 3\n") || p.state() == QProcess::NotRunning;
        },
        20000))
        << out.toStdString();
    ASSERT_TRUE(out.contains("ack r3 3\n")) << out.toStdString() << p.readAllStandardError().toStdString();
    ::kill(pid_t(p.processId()), SIGKILL);
    ASSERT_TRUE(p.waitForFinished(5000));
    EXPECT_TRUE(devices.serviceRows(kTable, user).empty()) << "the push never started";

    QProcess again;
    ASSERT_TRUE(peer.runToEnd(again, 0, 0, "open"));
    EXPECT_EQ(again.exitCode(), 0) << again.readAllStandardError().toStdString();
    const Json rows = devices.serviceRows(kTable, user);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["title"], "write 3");
}

// A note, a project's instructions and an agent's memory file written just before a kill,
// before the syncs heard of them: the next start finds them newer than its last scan and sends
// them over the older copies the backend holds, which its pull leaves alone.
TEST(SyncCrashTest, FilesWrittenJustBeforeAKillAreSentAtTheNextStart)
{
    PeerDevice device(QStringLiteral("files@example.test"));
    test::SyncDevices& devices = device.devices;
    const QString& user = device.user;
    const Peer& peer = device.peer;
    QProcess p;
    ASSERT_TRUE(peer.runToEnd(p, 5, 1, "files"));
    const QByteArray out = p.readAllStandardOutput();
    ASSERT_EQ(p.exitStatus(), QProcess::CrashExit) << out.toStdString() << p.readAllStandardError().toStdString();
    QStringList written;
    for (const QByteArray& line : out.split('\n'))
        if (line.startsWith("ack "))
            written << QString::fromUtf8(line.split(' ').value(2));
    ASSERT_EQ(written.size(), 3) << out.toStdString();

    QProcess again;
    ASSERT_TRUE(peer.runToEnd(again, 0, 0, "files"));
    const QByteArray restarted = again.readAllStandardOutput();
    EXPECT_EQ(again.exitCode(), 0) << restarted.toStdString() << again.readAllStandardError().toStdString();
    EXPECT_TRUE(restarted.contains("queued 1 1 1\n")) << restarted.toStdString();

    const struct {
        const char* table;
        const char* keyColumn;
        const char* key;
    } tables[] = {{"cc_user_memories", "slug", "crash-note"}, {"project_files", "path", "INSTRUCTIONS.md"},
                  {"cc_agent_memory_files", "file_name", "notes.md"}};
    for (const auto& t : tables) {
        const Json rows = devices.serviceRows(QString::fromLatin1(t.table), user);
        ASSERT_EQ(rows.size(), 1u) << t.table;
        EXPECT_EQ(jsonString(rows[0], t.keyColumn), QString::fromLatin1(t.key));
        EXPECT_EQ(jsonString(rows[0], "content"), QStringLiteral("write 5")) << t.table;
    }
    for (const QString& path : std::as_const(written)) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << path.toStdString();
        EXPECT_EQ(f.readAll(), "write 5") << path.toStdString();
    }
    LocalDatabase db(peer.dbPath);
    EXPECT_TRUE(runTask(db.pendingOps().readPendingKindPrefix(user)).empty());
    runTask(db.close());
}

} // namespace
