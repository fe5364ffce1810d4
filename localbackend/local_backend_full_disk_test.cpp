// The backend on a small file system of its own that fills up: writes are refused as a full
// disk, sign-in by password or mailed code still gives a working session, a sign-in mail that
// cannot be written fails its request, nothing acknowledged is lost, and once there is room
// again everything goes through, across a restart too.
#include "app/state/sync/sync_providers.h"
#include "localbackend/test_backend_client.h"
#include "platform/backend/backend_auth.h"
#include "platform/backend/backend_client.h"
#include "platform/sqlite/sql_connection.h"
#include "services/auth/auth_controller.h"
#include "services/auth/login_challenge_service.h"
#include "services/sync/generic_sync_service.h"
#include "services/sync/local_db/local_database.h"
#include "tests/support/interface_language.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QProcess>
#include <QtCore/QProcessEnvironment>
#include <QtCore/QStandardPaths>
#include <QtTest/QSignalSpy>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

using namespace tallisk;
using namespace tallisk::localbackend;

namespace {

// Set in the copy of this program that runs in a mount namespace of its own: the folder to
// mount the small file system on.
constexpr char kMountEnv[] = "TALLISK_FULL_DISK_MOUNT";
constexpr char kNoMount[] = "[no small file system here]";

// Writes a file until the file system has no room left; false when it never ran out.
bool fillUp(const QByteArray& path)
{
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const QByteArray chunk(64 * 1024, 'f');
    bool full = false;
    // Bounded: the file system is a few megabytes.
    for (int i = 0; i < 4096 && !full; ++i) {
        const ssize_t n = ::write(fd, chunk.constData(), size_t(chunk.size()));
        full = n < chunk.size() && (n >= 0 || errno == ENOSPC);
    }
    // The last few bytes, so that nothing of a page fits.
    for (int i = 0; i < 4096 && ::write(fd, "f", 1) == 1; ++i) {
    }
    ::close(fd);
    return full;
}

void expectDiskFull(const BackendReply& r, const char* field)
{
    EXPECT_EQ(r.status, 507) << r.raw.constData();
    EXPECT_EQ(r.body.value(field, std::string()), "disk_full") << r.raw.constData();
    EXPECT_NE(r.body.value("message", std::string()).find("disk is full"), std::string::npos) << r.raw.constData();
}

void runOnSmallFileSystem(const QString& mountPoint)
{
    if (::mount("tmpfs", QFile::encodeName(mountPoint).constData(), "tmpfs", 0, "size=4m,mode=0700") != 0)
        GTEST_SKIP() << kNoMount << " mount: " << std::strerror(errno);
    const QString data = mountPoint + QStringLiteral("/data");
    TestBackend server([&](LocalBackendOptions& o) { o.dataDir = data; });
    BackendCaller c(server);
    const Json session = c.signUp(QStringLiteral("full@example.test"));
    const QByteArray bearer = BackendCaller::bearer(session);
    const std::string userId = BackendCaller::userId(session).toStdString();
    const QString objects = QStringLiteral("/storage/v1/object/avatars/") + QString::fromStdString(userId);
    auto insert = [&](const std::string& title, const QByteArray& auth) {
        return c.call("POST", QStringLiteral("/rest/v1/test_items"), toJsonBytes(Json{{"title", title}}), {{"Authorization", auth}});
    };
    auto upload = [&](const QString& name, const QByteArray& bytes) {
        return c.call("POST", objects + QLatin1Char('/') + name, bytes, {{"Authorization", bearer}, {"Content-Type", "image/png"}});
    };

    std::vector<std::string> acknowledged;
    for (int i = 0; i < 5; ++i) {
        acknowledged.push_back("before " + std::to_string(i));
        ASSERT_EQ(insert(acknowledged.back(), bearer).status, 201);
    }
    const QByteArray picture(32 * 1024, 'p');
    ASSERT_EQ(upload(QStringLiteral("kept.png"), picture).status, 200);

    // The app's side: a device of the same user, its own database on the ordinary disk.
    QTemporaryDir deviceDir;
    BackendClient client(BackendConfig{server.backend->url(), server.backend->anonKey()});
    test::runTask(client.auth().signInWithPassword(QStringLiteral("full@example.test"), QStringLiteral("password-1")), 15000);
    auto deviceDb = std::make_shared<LocalDatabase>(deviceDir.filePath(QStringLiteral("local.db")));
    GenericSyncService sync(QString::fromStdString(userId), deviceDb, &client, GenericSyncService::allTables(), [] { return true; }, [] { return QStringList(); });
    const QString projects = QStringLiteral("projects");
    ASSERT_EQ(test::runTask(sync.pushUpsert(Json{{"id", "p-before"}, {"name", "Orchard"}, {"kind", "user"}}, projects), 15000), GenericPushResult::uploaded);

    // A sign-in code mailed while there is room; its mail is the outbox's last line.
    const QString mailbox = data + QStringLiteral("/mail.jsonl");
    const QByteArray otpRequest = R"({"email":"full@example.test","create_user":false})";
    ASSERT_EQ(c.call("POST", QStringLiteral("/auth/v1/otp"), otpRequest).status, 200);
    auto mails = [&] {
        QFile f(mailbox);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    };
    const QByteArray mailed = mails();
    const std::string code = Json::parse(mailed.trimmed().split('\n').last().toStdString()).value("otp", std::string());
    ASSERT_EQ(code.size(), 6u);

    // A code mailed to another address, to be guessed at.
    c.signUp(QStringLiteral("guess@example.test"));
    ASSERT_EQ(c.call("POST", QStringLiteral("/auth/v1/otp"), R"({"email":"guess@example.test","create_user":false})").status, 200);
    const std::string guessCode = Json::parse(mails().trimmed().split('\n').last().toStdString()).value("otp", std::string());
    ASSERT_EQ(guessCode.size(), 6u);
    const std::string wrongCode = guessCode == "000000" ? "000001" : "000000";
    auto verifyBody = [](const char* email, const std::string& token) { return toJsonBytes(Json{{"type", "email"}, {"email", email}, {"token", token}}); };

    // The next mail needs a page of its own, while the database's log is taken from its start
    // again and so has room in its pages: the database has room, the mail none.
    {
        QFile f(mailbox);
        ASSERT_TRUE(f.open(QIODevice::Append));
        const qint64 pad = (4096 - (f.size() + 11) % 4096) % 4096;
        f.write(QByteArray(R"({"pad":")") + QByteArray(pad, 'p') + QByteArray("\"}\n"));
    }
    ASSERT_EQ(mails().size() % 4096, 0);
    server.backend->db().queryOne(QStringLiteral("PRAGMA wal_checkpoint(RESTART)"));
    const QByteArray padded = mails();

    // A sign-in by QR code waiting for its scan.
    BackendClient desktop(BackendConfig{server.backend->url(), server.backend->anonKey()});
    const QString challenge = test::runTask(LoginChallengeService(&desktop).createChallenge(QStringLiteral("Office PC")), 15000);
    LoginChallengeService scan(&client);

    const QByteArray filler = QFile::encodeName(mountPoint + QStringLiteral("/filler"));
    ASSERT_TRUE(fillUp(filler));
    // A mail that cannot be written is not sent: the request says so (even while the database
    // still has room in its log), and the code mailed before stays the live one.
    expectDiskFull(c.call("POST", QStringLiteral("/auth/v1/otp"), otpRequest), "error_code");
    EXPECT_EQ(mails(), padded);
    // The database's log may still have room inside it: rows go in until it needs more, long
    // ones first, then short ones.
    BackendReply refused;
    for (const size_t length : {size_t(1000), size_t(0)}) {
        for (int i = 0; i < 2000; ++i) {
            const std::string title = "while filling " + std::to_string(length) + "/" + std::to_string(i) + std::string(length, 'x');
            refused = insert(title, bearer);
            if (refused.status != 201)
                break;
            acknowledged.push_back(title);
        }
    }
    expectDiskFull(refused, "code");
    // The same for the table the device pushes to next, so that the push does not fit in a page
    // the rows above left free.
    for (int i = 0; i < 2000; ++i) {
        const Json project{{"id", "p-fill-" + std::to_string(10000 + i)}, {"name", "Balcony"}, {"kind", "user"}};
        refused = c.call("POST", QStringLiteral("/rest/v1/projects"), toJsonBytes(project), {{"Authorization", bearer}});
        if (refused.status != 201)
            break;
    }
    SCOPED_TRACE("the disk is full");
    expectDiskFull(refused, "code");
    expectDiskFull(upload(QStringLiteral("new.png"), picture), "error");
    expectDiskFull(c.call("POST", QStringLiteral("/auth/v1/signup"), R"({"email":"late@example.test","password":"password-1"})"), "error_code");
    {
        // What the app says of it, in the interface language: the change waits on the device.
        const auto chinese = test::chineseUntilDone();
        QSignalSpy refusals(&sync, &GenericSyncService::pushRejected);
        EXPECT_EQ(test::runTask(sync.pushUpsert(Json{{"id", "p-full"}, {"name", "Balcony"}, {"kind", "user"}}, projects), 15000), GenericPushResult::queued);
        ASSERT_EQ(refusals.size(), 1);
        const auto refusal = refusals[0][0].value<PushRefusal>();
        EXPECT_EQ(refusal.reason, PushRefusal::Reason::serverFull) << refusal.message.toStdString();
        EXPECT_FALSE(refusal.leftOutbox());
        EXPECT_EQ(pushRefusalText(refusal), QStringLiteral("“Balcony”尚未保存到服务器：服务器磁盘已满。它保留在这台设备上，服务器有空间后会自动上传。"));
        std::exception_ptr signUpFailure;
        try {
            test::runTask(client.auth().signUp(QStringLiteral("later@example.test"), QStringLiteral("password-1")), 15000);
        } catch (...) {
            signUpFailure = std::current_exception();
        }
        ASSERT_TRUE(signUpFailure);
        EXPECT_EQ(AuthController::humanize(signUpFailure), QStringLiteral("服务器磁盘已满，现在无法保存任何内容。请在服务器有空间后重试。"));
        std::exception_ptr mailFailure;
        try {
            test::runTask(client.auth().signInWithOtp(QStringLiteral("full@example.test"), false), 15000);
        } catch (...) {
            mailFailure = std::current_exception();
        }
        ASSERT_TRUE(mailFailure) << "a sign-in mail that was not written is no success";
        EXPECT_EQ(AuthController::humanize(mailFailure), QStringLiteral("服务器磁盘已满，现在无法保存任何内容。请在服务器有空间后重试。"));
        EXPECT_EQ(mails(), padded);
        // The code mailed before signs in as a password does, once.
        const BackendSession byCode = test::runTask(client.auth().verifyOtp(QStringLiteral("full@example.test"), QString::fromStdString(code)), 15000);
        EXPECT_EQ(byCode.email(), QStringLiteral("full@example.test"));
        EXPECT_EQ(c.call("POST", QStringLiteral("/auth/v1/verify"), verifyBody("full@example.test", code)).status, 403) << "a code signs in once";
        // And wrong guesses end a code as they do with room.
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(c.call("POST", QStringLiteral("/auth/v1/verify"), verifyBody("guess@example.test", wrongCode)).status, 403);
        EXPECT_EQ(c.call("POST", QStringLiteral("/auth/v1/verify"), verifyBody("guess@example.test", guessCode)).status, 403);
        // Nor is a scan of the QR code refused as a bad code.
        try {
            test::runTask(scan.confirmChallenge(challenge), 15000);
            ADD_FAILURE() << "a scan confirmed on a full disk";
        } catch (const LoginChallengeException& e) {
            EXPECT_EQ(e.message, QStringLiteral("服务器磁盘已满，现在无法保存任何内容。请在服务器有空间后重试。"));
        }
    }

    // Signing in still works: the session holds without its row, and reads go on.
    const BackendReply signIn = c.call("POST", QStringLiteral("/auth/v1/token?grant_type=password"), R"({"email":"full@example.test","password":"password-1"})");
    ASSERT_EQ(signIn.status, 200) << signIn.raw.constData();
    const QByteArray fresh = BackendCaller::bearer(signIn.body);
    EXPECT_EQ(c.call("GET", QStringLiteral("/auth/v1/user"), {}, {{"Authorization", fresh}}).status, 200);
    const BackendReply read = c.call("GET", QStringLiteral("/rest/v1/test_items?select=title"), {}, {{"Authorization", fresh}});
    ASSERT_EQ(read.status, 200) << read.raw.constData();
    EXPECT_EQ(read.body.size(), acknowledged.size());
    // Its refresh token stays good: refused for now as a full disk, not as unknown.
    const QByteArray refreshBody = toJsonBytes(Json{{"refresh_token", signIn.body["refresh_token"]}});
    expectDiskFull(c.call("POST", QStringLiteral("/auth/v1/token?grant_type=refresh_token"), refreshBody), "error_code");

    // The process ends while the disk is still full, as a crash ends it; room comes before it
    // starts again, and what it acknowledged on the full disk holds.
    const quint16 port = server.backend->port();
    server.stop();
    ASSERT_EQ(::unlink(filler.constData()), 0);
    server.start(port);
    EXPECT_EQ(c.call("GET", QStringLiteral("/auth/v1/user"), {}, {{"Authorization", fresh}}).status, 200) << "the session signed in on the full disk";
    {
        SCOPED_TRACE("there is room again");
        ASSERT_EQ(insert("after", fresh).status, 201);
        acknowledged.push_back("after");
        ASSERT_EQ(upload(QStringLiteral("new.png"), picture).status, 200);
        const BackendReply refreshed = c.call("POST", QStringLiteral("/auth/v1/token?grant_type=refresh_token"), refreshBody);
        ASSERT_EQ(refreshed.status, 200) << refreshed.raw.constData();
        EXPECT_EQ(test::runTask(sync.drainPending(), 15000), 1);
        // What the codes went through on the full disk is written now.
        EXPECT_EQ(c.call("POST", QStringLiteral("/auth/v1/verify"), verifyBody("full@example.test", code)).status, 403);
        test::runTask(scan.confirmChallenge(challenge), 15000);
        EXPECT_TRUE(test::runTask(deviceDb->pendingOps().readPendingKindPrefix(sync.userId()), 15000).empty());
    }

    // A new process on the same data: every acknowledged row and object, the database whole,
    // and the session signed in on the full disk still on.
    server.stop();
    server.start(0);
    const auto integrity = server.backend->db().queryOne(QStringLiteral("PRAGMA integrity_check"));
    ASSERT_TRUE(integrity);
    EXPECT_EQ(integrity->text(u"integrity_check"), QStringLiteral("ok"));
    for (const auto& [email, token] : {std::pair<const char*, std::string>{"full@example.test", code}, {"guess@example.test", guessCode}})
        EXPECT_EQ(c.call("POST", QStringLiteral("/auth/v1/verify"), verifyBody(email, token)).status, 403) << email << " spent on the full disk";
    const BackendReply rows = c.call("GET", QStringLiteral("/rest/v1/test_items?select=title&order=created_at.asc"), {}, {{"Authorization", fresh}});
    ASSERT_EQ(rows.status, 200) << rows.raw.constData();
    std::vector<std::string> titles;
    for (const Json& r : rows.body)
        titles.push_back(r.value("title", std::string()));
    std::sort(titles.begin(), titles.end());
    std::sort(acknowledged.begin(), acknowledged.end());
    EXPECT_EQ(titles, acknowledged);
    const BackendReply synced = c.call("GET", QStringLiteral("/rest/v1/projects?select=name&id=not.like.p-fill-*&order=name.asc"), {}, {{"Authorization", fresh}});
    EXPECT_EQ(synced.body, Json::parse(R"([{"name":"Balcony"},{"name":"Orchard"}])")) << synced.raw.constData();
    test::runTask(deviceDb->close(), 15000);
    for (const char* name : {"kept.png", "new.png"}) {
        const BackendReply got = c.call("GET", objects + QLatin1Char('/') + QLatin1String(name), {}, {{"Authorization", bearer}});
        EXPECT_EQ(got.status, 200) << name;
        EXPECT_EQ(got.raw, picture) << name;
    }
}

} // namespace

// Run again in a mount namespace of its own (as an unprivileged user may through a user
// namespace), so that the small file system is this test's alone and goes with it.
TEST(BackendFullDisk, WritesAreRefusedAsAFullDiskSignInStillWorksAndNothingAcknowledgedIsLost)
{
    const QString mountPoint = qEnvironmentVariable(kMountEnv);
    if (!mountPoint.isEmpty()) {
        runOnSmallFileSystem(mountPoint);
        return;
    }
    const QString unshare = QStandardPaths::findExecutable(QStringLiteral("unshare"));
    if (unshare.isEmpty())
        GTEST_SKIP() << "no unshare program";
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(kMountEnv), dir.path());
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(unshare, {QStringLiteral("--user"), QStringLiteral("--map-root-user"), QStringLiteral("--mount"), QStringLiteral("--"),
                          QCoreApplication::applicationFilePath(),
                          QStringLiteral("--gtest_filter=BackendFullDisk.WritesAreRefusedAsAFullDiskSignInStillWorksAndNothingAcknowledgedIsLost")});
    ASSERT_TRUE(child.waitForStarted());
    ASSERT_TRUE(child.waitForFinished(240000));
    const QByteArray out = child.readAll();
    if (out.contains(kNoMount) || (child.exitCode() != 0 && out.contains("unshare: ")))
        GTEST_SKIP() << "no file system of its own for the test here: " << out.right(400).constData();
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(child.exitCode(), 0) << out.constData();
}
