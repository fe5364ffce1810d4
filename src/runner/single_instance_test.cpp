#include "runner/single_instance.h"

#include "test_paths.h"
#include "tests/support/async_test.h"
#include "tests/support/other_local_user.h"
#include "utils/files/file_lock.h"

#include <QtConcurrent/QtConcurrentRun>
#include <QtCore/QDataStream>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QFuture>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>
#include <QtNetwork/QLocalSocket>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

using namespace tallisk;
using tallisk::test::waitUntil;

namespace {

// A later start runs on a thread of its own: it blocks the way a second process does.
QFuture<std::optional<int>> laterStart(QString folder, QStringList arguments)
{
    return QtConcurrent::run([folder, arguments] { return SingleInstance(folder).claim(arguments); });
}

std::optional<int> finished(QFuture<std::optional<int>> future, int timeoutMs = 20000)
{
    EXPECT_TRUE(waitUntil([&] { return future.isFinished(); }, timeoutMs));
    return future.isFinished() ? future.result() : std::optional<int>(-1);
}

QByteArray frame(quint32 length, const QByteArray& payload)
{
    QByteArray f;
    QDataStream(&f, QIODevice::WriteOnly) << length;
    return f + payload;
}

} // namespace

TEST(SingleInstance, LaterStartsHandTheirArgumentsToTheRunningOne)
{
    QTemporaryDir dir;
    SingleInstance first(dir.path());
    std::vector<QStringList> received;
    QObject::connect(&first, &SingleInstance::activated, [&](const QStringList& a) { received.push_back(a); });
    ASSERT_EQ(first.claim({}), std::nullopt);

    const std::vector<QStringList> forwarded{
        {QStringLiteral("x"), QStringLiteral("two words"), QStringLiteral("中文"), QString(), QStringLiteral("--flag=1")},
        {},
        {QStringLiteral("--NEW-INSTANCE")},
        {QStringLiteral("line\nbreak"), QStringLiteral("\"quoted\" $(id)")},
    };
    for (const QStringList& arguments : forwarded) {
        EXPECT_EQ(finished(laterStart(dir.path(), arguments)), 0);
        ASSERT_TRUE(waitUntil([&] { return !received.empty(); }));
        EXPECT_EQ(received.front(), SingleInstance::handOverArguments(arguments, QDir::currentPath()));
        received.clear();
    }
}

TEST(SingleInstance, RelativePathsGoOverAbsoluteAndTheRestAsGiven)
{
    // The running instance has a working folder of its own: "notes.txt" must name the file
    // beside the later start, not one beside the instance.
    QTemporaryDir here;
    const QDir dir(here.path());
    for (const char* name : {"a:b", "-notes"}) {
        QFile named(dir.filePath(QString::fromLatin1(name)));
        ASSERT_TRUE(named.open(QIODevice::WriteOnly));
    }
    const std::vector<std::pair<QString, QString>> cases{
        {QStringLiteral("notes.txt"), dir.filePath(QStringLiteral("notes.txt"))},
        {QStringLiteral("sub/../two words"), dir.filePath(QStringLiteral("two words"))},
        {QStringLiteral("../up"), QDir::cleanPath(dir.filePath(QStringLiteral("../up")))},
        {QStringLiteral("中文/x"), dir.filePath(QStringLiteral("中文/x"))},
        {QStringLiteral("a:b"), dir.filePath(QStringLiteral("a:b"))}, // a file of that name is there
        {QStringLiteral("/etc/hostname"), QStringLiteral("/etc/hostname")},
        {QStringLiteral("--flag=1"), QStringLiteral("--flag=1")},
        {QStringLiteral("-notes"), dir.filePath(QStringLiteral("-notes"))}, // a file of that name is there
        {QStringLiteral("--"), QStringLiteral("--")},
        {QStringLiteral("-after-the-end-of-options"), dir.filePath(QStringLiteral("-after-the-end-of-options"))},
        {QString(), QString()},
        {QStringLiteral("https://example.invalid/x"), QStringLiteral("https://example.invalid/x")},
        {QStringLiteral("javascript:alert(1)"), QStringLiteral("javascript:alert(1)")},
    };
    QStringList given, expected;
    for (const auto& [in, out] : cases) {
        given << in;
        expected << out;
    }
    EXPECT_EQ(SingleInstance::handOverArguments(given, here.path()), expected);

    // Through the socket, from a later start in another folder.
    QTemporaryDir instanceDir;
    SingleInstance first(instanceDir.path());
    std::vector<QStringList> received;
    QObject::connect(&first, &SingleInstance::activated, [&](const QStringList& a) { received.push_back(a); });
    ASSERT_EQ(first.claim({}), std::nullopt);
    const QString before = QDir::currentPath();
    QDir::setCurrent(here.path());
    const std::optional<int> code = finished(laterStart(instanceDir.path(), {QStringLiteral("notes.txt")}));
    QDir::setCurrent(before);
    EXPECT_EQ(code, 0);
    ASSERT_TRUE(waitUntil([&] { return !received.empty(); }));
    EXPECT_EQ(received.front(), QStringList{dir.filePath(QStringLiteral("notes.txt"))});

    // More than the instance takes: cut short they would open something else, so the later
    // start hands over nothing, says why and fails.
    SingleInstance* later = nullptr;
    QFuture<std::optional<int>> tooLarge = QtConcurrent::run([&] {
        auto* instance = new SingleInstance(instanceDir.path());
        later = instance;
        return instance->claim({QString(SingleInstance::kMaxRequestBytes + 1, QLatin1Char('x'))});
    });
    EXPECT_EQ(finished(tooLarge), 1);
    ASSERT_TRUE(later);
    EXPECT_TRUE(later->errorText().contains(QString::number(SingleInstance::kMaxRequestBytes))) << later->errorText().toStdString();
    delete later;
    EXPECT_EQ(received.size(), 1u);
}

TEST(SingleInstance, HostilePeersLeaveTheInstanceServing)
{
    QTemporaryDir dir;
    SingleInstance first(dir.path());
    std::vector<QStringList> received;
    QObject::connect(&first, &SingleInstance::activated, [&](const QStringList& a) { received.push_back(a); });
    ASSERT_EQ(first.claim({}), std::nullopt);

    struct Peer {
        const char* name;
        QByteArray bytes;
        std::optional<QStringList> activation;
    };
    const std::vector<Peer> peers{
        {"claims 4 GiB", frame(0xFFFFFFFF, "x"), std::nullopt},
        {"claims one byte over the limit", frame(SingleInstance::kMaxRequestBytes + 1, "x"), std::nullopt},
        {"stops mid-frame", frame(100, "only a part"), std::nullopt},
        {"sends two bytes", QByteArray("\x00\x01", 2), std::nullopt},
        // Malformed messages are refused whole, never guessed at.
        {"invalid UTF-8", frame(4, QByteArray("\xFF\xFE" "a\0", 4)), std::nullopt},
        {"an overlong encoding of a slash", frame(5, QByteArray("\xC0\xAF" "ab\0", 5)), std::nullopt},
        {"no closing NUL", frame(3, "abc"), std::nullopt},
        {"well-formed", frame(6, QByteArray("/a\0\0b\0", 6)), QStringList{QStringLiteral("/a"), QString(), QStringLiteral("b")}},
    };
    for (const Peer& p : peers) {
        SCOPED_TRACE(p.name);
        QLocalSocket socket;
        socket.connectToServer(first.serverName());
        ASSERT_TRUE(waitUntil([&] { return socket.state() == QLocalSocket::ConnectedState; }));
        socket.write(p.bytes);
        socket.flush();
        if (p.activation) {
            ASSERT_TRUE(waitUntil([&] { return !received.empty(); }));
            EXPECT_EQ(received.front(), *p.activation);
            received.clear();
        } else {
            // A peer that sends too much is dropped at once; one that stalls, after a while.
            EXPECT_TRUE(waitUntil([&] { return socket.state() == QLocalSocket::UnconnectedState; }, 10000));
            EXPECT_TRUE(received.empty());
        }
    }
    EXPECT_EQ(finished(laterStart(dir.path(), {QStringLiteral("/after")})), 0);
    ASSERT_TRUE(waitUntil([&] { return !received.empty(); }));
    EXPECT_EQ(received.front(), QStringList{QStringLiteral("/after")});
}

// A running instance whose loop is held up (still loading, or busy) acts on a later start's
// request exactly once, and the later start says what it did: handed over within the bound, or
// "no answer" from both once the bound has passed.
TEST(SingleInstance, AHeldUpInstanceActsOnceAndAsTheLaterStartSays)
{
    const std::chrono::milliseconds bound(2500);
    const struct {
        const char* name;
        unsigned long heldUpMs;
        std::optional<int> verdict;
        int opened;
    } cases[] = {
        {"held up for a second", 1000, 0, 1},
        {"held up past the bound", 4500, SingleInstance::kNoAnswer, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        SingleInstance first(dir.path());
        std::vector<QStringList> received;
        QObject::connect(&first, &SingleInstance::activated, [&](const QStringList& a) { received.push_back(a); });
        ASSERT_EQ(first.claim({}), std::nullopt);
        const QString folder = dir.path();
        QFuture<std::optional<int>> later = QtConcurrent::run([folder, bound] { return SingleInstance(folder, nullptr, bound).claim({QStringLiteral("/notes.txt")}); });
        QThread::msleep(c.heldUpMs);
        EXPECT_EQ(finished(later), c.verdict);
        // A start made after it is served after what the held-up loop had queued.
        EXPECT_EQ(finished(laterStart(folder, {QStringLiteral("/next.txt")})), 0);
        ASSERT_TRUE(waitUntil([&] { return !received.empty() && received.back() == QStringList{QStringLiteral("/next.txt")}; }));
        EXPECT_EQ(std::count(received.begin(), received.end(), QStringList{QStringLiteral("/notes.txt")}), c.opened);
    }
}

TEST(SingleInstance, StartsWithoutAReachableInstance)
{
    // The lock is held but nobody serves: the later start gives up after its lookups and says
    // that nothing answered, instead of ending as if the arguments had been handed over.
    QTemporaryDir dir;
    FileLock held(QDir(dir.path()).filePath(QStringLiteral("runner.lock")));
    ASSERT_EQ(held.tryLock(), FileLockResult::acquired);
    EXPECT_EQ(finished(laterStart(dir.path(), {QStringLiteral("x")}), 60000), SingleInstance::kNoAnswer);
    held.unlock();

    // A socket file left by an instance that died does not keep the next one from serving.
    QFile stale(SingleInstance(dir.path()).serverName());
    ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
    stale.close();
    SingleInstance next(dir.path());
    bool activated = false;
    QObject::connect(&next, &SingleInstance::activated, [&] { activated = true; });
    ASSERT_EQ(next.claim({}), std::nullopt);
    EXPECT_EQ(finished(laterStart(dir.path(), {})), 0);
    EXPECT_TRUE(waitUntil([&] { return activated; }));
    QFile::remove(stale.fileName());

    // No folder for the lock: exit code 1.
    QFile blocker(QDir(dir.path()).filePath(QStringLiteral("file")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    EXPECT_EQ(SingleInstance(QDir(blocker.fileName()).filePath(QStringLiteral("sub"))).claim({}), 1);
}

TEST(SingleInstance, TheLockFolderIsPrivateAndOneOfAnotherUserIsRefused)
{
    QTemporaryDir dir;
    const QString folder = QDir(dir.path()).filePath(QStringLiteral("instance_coordination"));
    {
        SingleInstance first(folder);
        ASSERT_EQ(first.claim({}), std::nullopt);
        EXPECT_EQ(QFileInfo(folder).permissions() & (QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther), QFile::Permissions());
        EXPECT_EQ(QFileInfo(QDir(folder).filePath(QStringLiteral("runner.lock"))).permissions() & (QFile::ReadGroup | QFile::ReadOther),
                  QFile::Permissions());
    }
    TALLISK_REQUIRE_OTHER_USER();
    // A folder that another user made at the path could hold their lock file.
    const QString planted = QDir(dir.path()).filePath(QStringLiteral("planted"));
    ASSERT_TRUE(QDir().mkdir(planted));
    ASSERT_EQ(::chown(QFile::encodeName(planted).constData(), test::kOtherUid, test::kOtherUid), 0);
    SingleInstance refused(planted);
    EXPECT_EQ(refused.claim({}), 1);
    EXPECT_NE(refused.errorText().indexOf(QLatin1String("another user owns it")), -1) << refused.errorText().toStdString();
    EXPECT_FALSE(QFile::exists(QDir(planted).filePath(QStringLiteral("runner.lock"))));
}

TEST(SingleInstance, OnlyTheExactWordAsksForANewInstance)
{
    EXPECT_TRUE(SingleInstance::wantsNewInstance({QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("--new-instance")}));
    for (const char* other : {"--NEW-INSTANCE", "--new-instance=1", "-new-instance", " --new-instance", "--new-instances"})
        EXPECT_FALSE(SingleInstance::wantsNewInstance({QString::fromLatin1(other)})) << other;
    // Each instance folder has a socket of its own, with a name short enough for any home.
    QTemporaryDir a, b;
    EXPECT_NE(SingleInstance(a.path()).serverName(), SingleInstance(b.path()).serverName());
    EXPECT_EQ(SingleInstance(a.path()).serverName(), SingleInstance(a.path() + QStringLiteral("/")).serverName());
    EXPECT_LT(SingleInstance(a.path() + QString(300, u'x')).serverName().toUtf8().size(), 108);
}

// The program: a second start ends with 0 beside the running first; "--new-instance" runs.
TEST(SingleInstance, TheProgramKeepsOneInstance)
{
    QString bin = qEnvironmentVariable("TALLISK_BIN");
    if (bin.isEmpty())
        bin = tallisk::test::binaryDir() + QStringLiteral("/bin/tallisk");
    ASSERT_TRUE(QFile::exists(bin)) << bin.toStdString();
    QTemporaryDir home;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home.path());
    env.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("XDG_DOCUMENTS_DIR"), home.filePath(QStringLiteral("Documents")));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    const QString lock = home.filePath(QStringLiteral("data/Tallisk/Tallisk/instance_coordination/runner.lock"));

    QProcess first;
    first.setProcessEnvironment(env);
    first.start(bin, {});
    ASSERT_TRUE(first.waitForStarted(10000));
    const auto stop = [](QProcess& p) {
        p.terminate();
        if (!p.waitForFinished(10000)) {
            p.kill();
            p.waitForFinished(5000);
        }
    };
    // The first start holds the lock as soon as it runs.
    if (!waitUntil([&] { return QFile::exists(lock); }, 20000)) {
        stop(first);
        FAIL() << "no instance lock at " << lock.toStdString() << ": " << first.readAllStandardError().toStdString();
    }

    QProcess second;
    second.setProcessEnvironment(env);
    second.start(bin, {QStringLiteral("some"), QStringLiteral("arguments")});
    EXPECT_TRUE(waitUntil([&] { return second.state() == QProcess::NotRunning; }, 20000));
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_EQ(first.state(), QProcess::Running);

    QProcess third;
    third.setProcessEnvironment(env);
    third.start(bin, {QStringLiteral("--new-instance")});
    ASSERT_TRUE(third.waitForStarted(10000));
    EXPECT_FALSE(waitUntil([&] { return third.state() == QProcess::NotRunning; }, 2000));
    stop(third);
    stop(first);
    EXPECT_EQ(first.exitCode(), 0);
}
