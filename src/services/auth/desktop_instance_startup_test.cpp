/*
 * Checks that a second start of the program hands its activation to the one already running. It
 * does so at three levels: raw requests over a loopback socket to an ActivationBroker in a
 * temporary folder, DesktopInstanceStartup called twice in this process, and the built program run
 * as child processes. The parties find each other through endpoint.json, which carries the port
 * and the token. runTask drives a coroutine to its end from the plain test body, and waitUntil
 * covers effects that may come after the reply, such as the activation callback.
 */
#include "services/auth/activation_broker.h"
#include "test_paths.h"
#include "services/auth/desktop_instance_startup.h"
#include "tests/support/async_test.h"
#include "tests/support/temp_app_root.h"
#include "utils/async/timeout.h"
#include "utils/json.h"

#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtNetwork/QTcpServer>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#include <QtNetwork/QTcpSocket>

#include <qcoro/qcoroabstractsocket.h>
#include <qcoro/qcoroiodevice.h>

#include <gtest/gtest.h>

using namespace tallisk;
using tallisk::test::runTask;
using tallisk::test::waitUntil;

namespace {

// Sends raw bytes and gives the reply line, or "<closed>" when the broker hung up silently.
Task<QByteArray> exchange(quint16 port, QByteArray bytes)
{
    QTcpSocket socket;
    const bool connected = co_await qCoro(socket).connectToHost(QHostAddress(QHostAddress::LocalHost), port);
    if (!connected)
        co_return QByteArray("<no connection>");
    if (!bytes.isEmpty()) {
        socket.write(bytes);
        socket.flush();
    }
    QByteArray got;
    while (!got.contains('\n') && socket.state() == QAbstractSocket::ConnectedState) {
        // A reply may come in pieces, so the loop goes on until a newline, a disconnect or 5 s
        // without data.
        const bool ready = co_await qCoro(socket).waitForReadyRead(5000);
        got += socket.readAll();
        if (!ready)
            break;
    }
    // Bytes that arrived together with the disconnect can still be buffered when the loop ends;
    // this picks them up.
    got += socket.readAll();
    co_return got.isEmpty() ? QByteArray("<closed>") : got;
}

QByteArray request(const char* op, const QString& token)
{
    Json j = Json::object();
    j["op"] = op;
    j["token"] = token.toStdString();
    return toJsonBytes(j) + '\n';
}

// Counts before it sleeps, so runs is the number of callbacks started, while sleepMs sets how long
// one stays running and can be overlapped.
Task<void> countRun(int* runs, int sleepMs)
{
    ++*runs;
    co_await sleepFor(sleepMs);
}

} // namespace

TEST(ActivationBroker, AnswersOnlyTheRightRequest)
{
    QTemporaryDir dir;
    ActivationBroker broker(dir.path());
    broker.start();
    QFile f(broker.endpointPath());
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const Json published = parseJson(f.readAll());
    EXPECT_EQ(jsonInt(published, "port"), broker.port());
    EXPECT_EQ(jsonString(published, "token"), broker.token());
    EXPECT_EQ(broker.token().size(), 24);

    struct Case {
        const char* name;
        QByteArray bytes;
        QByteArray reply;
    };
    // A well-formed request gets a written verdict; a line that is no JSON object or breaks a
    // limit gets a bare hang-up. left(23) + "x" keeps the 24 characters and replaces the last,
    // left(10) is a true prefix, and "right token" gets ok although no callback is installed yet.
    const std::vector<Case> cases = {
        {"right token", request("activate", broker.token()), "ok\n"},
        {"wrong token", request("activate", broker.token().left(23) + "x"), "denied\n"},
        {"token prefix", request("activate", broker.token().left(10)), "denied\n"},
        {"other op", request("quit", broker.token()), "denied\n"},
        {"not an object", "[1,2]\n", "<closed>"},
        {"not JSON", "activate please\n", "<closed>"},
        {"malformed UTF-8", "{\"op\":\"\xff\xfe\"}\n", "<closed>"},
        {"over-long line", QByteArray(ActivationBroker::maxRequestBytes + 10, 'a') + '\n', "<closed>"},
        {"no line in time", "", "<closed>"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(runTask(exchange(broker.port(), c.bytes)), c.reply) << c.name;
}

TEST(ActivationBroker, OverlappingActivationsRunTheCallbackOneAfterAnother)
{
    QTemporaryDir dir;
    ActivationBroker broker(dir.path());
    broker.start();
    int runs = 0;

    // Remembered until a callback exists, then served once.
    EXPECT_EQ(runTask(exchange(broker.port(), request("activate", broker.token()))), "ok\n");
    // Installing the callback serves the remembered request; its 300 ms keep it running while the
    // three requests below arrive.
    broker.setOnActivate([&runs] { return countRun(&runs, 300); });
    ASSERT_TRUE(waitUntil([&] { return runs == 1; }));

    // Three more while it runs: exactly one further run.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(runTask(exchange(broker.port(), request("activate", broker.token()))), "ok\n");
    // A run for each request would make 1 + 3 = 4 starts, one every 300 ms; merged, the three give
    // one, so the count stops at 2. A second is long enough for extra runs to show.
    runTask(sleepFor(1000));
    EXPECT_EQ(runs, 2);
}

TEST(ActivationBroker, DestroyedWhileItsCallbackRunsStartsNoFurtherRun)
{
    QTemporaryDir dir;
    int runs = 0;
    auto broker = std::make_unique<ActivationBroker>(dir.path());
    broker->start();
    const quint16 port = broker->port();
    broker->setOnActivate([&runs] { return countRun(&runs, 300); });
    EXPECT_EQ(runTask(exchange(port, request("activate", broker->token()))), "ok\n");
    ASSERT_TRUE(waitUntil([&] { return runs == 1; }));
    // Another one is pending when the broker goes; the running callback's end finds nobody.
    EXPECT_EQ(runTask(exchange(port, request("activate", broker->token()))), "ok\n");
    broker.reset();
    // Twice the callback's 300 ms: the first run ends in this time, and a pending one would start
    // and raise runs to 2.
    runTask(sleepFor(600));
    EXPECT_EQ(runs, 1);
}

TEST(ActivationBroker, CloseLeavesAnotherInstancesEndpoint)
{
    QTemporaryDir dir;
    ActivationBroker mine(dir.path());
    mine.start();
    {
        ActivationBroker later(dir.path());
        later.start(); // replaces endpoint.json
        // mine.close() must tell from more than the path that the file now belongs to later, or
        // the newer instance could no longer be found.
        mine.close();
        EXPECT_TRUE(QFile::exists(later.endpointPath()));
        later.close();
    }
    EXPECT_FALSE(QFile::exists(mine.endpointPath()));
}

TEST(ActivationBroker, TokenComparison)
{
    EXPECT_TRUE(ActivationBroker::tokensEqual("abc", "abc"));
    // One other of the same length, then a shorter and a longer one sharing the start, so neither
    // a prefix match nor a length check alone would pass.
    for (const char* other : {"abd", "ab", "abcd", ""})
        EXPECT_FALSE(ActivationBroker::tokensEqual("abc", other)) << other;
}

TEST(DesktopInstanceStartup, SecondStartHandsOverToTheFirst)
{
    test::TempAppRoot root;
    // "--new-instance" touches nothing.
    EXPECT_TRUE(runTask(DesktopInstanceStartup::start({"tallisk", "--new-instance"})).shouldContinue);
    EXPECT_FALSE(QDir(DesktopInstanceStartup::coordinationDir()).exists());

    const DesktopInstanceStartup first = runTask(DesktopInstanceStartup::start({"tallisk"}));
    EXPECT_TRUE(first.shouldContinue);
    EXPECT_TRUE(first.admissionEnabled);
    int activations = 0;
    DesktopInstanceStartup::setOnActivate([&activations] { return countRun(&activations, 0); });

    // The lock belongs to the open file, so a second start in this process finds it busy and
    // talks to the first over loopback.
    const DesktopInstanceStartup second = runTask(DesktopInstanceStartup::start({"tallisk"}));
    EXPECT_FALSE(second.shouldContinue);
    // The handover returns once the first has answered, which can be before its callback has run,
    // hence the wait.
    EXPECT_TRUE(waitUntil([&] { return activations == 1; }));

    const QString endpoint = QDir(DesktopInstanceStartup::coordinationDir()).filePath("endpoint.json");
    EXPECT_TRUE(QFile::exists(endpoint));
    DesktopInstanceStartup::closeBroker();
    EXPECT_FALSE(QFile::exists(endpoint));
    // Once released, the next start in this process holds the instance again.
    DesktopInstanceStartup::release();
    EXPECT_TRUE(runTask(DesktopInstanceStartup::start({"tallisk"})).shouldContinue);
    // The startup state is static, so a lock left held here would carry over to later tests in
    // this process.
    DesktopInstanceStartup::release();
}

TEST(DesktopInstanceStartup, GivesUpWhenNobodyAnswers)
{
    QTemporaryDir dir;
    // A port where nobody listens: bind one, note it, close it.
    quint16 port = 0;
    {
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
        port = probe.serverPort();
    }
    QFile f(QDir(dir.path()).filePath("endpoint.json"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // The file is well formed, with a port and a token, so what is tested is the refused
    // connection and not a bad endpoint file.
    f.write(QStringLiteral("{\"port\":%1,\"token\":\"x\"}").arg(port).toUtf8());
    f.close();
    EXPECT_FALSE(runTask(DesktopInstanceStartup::sendActivation(dir.path()), 20000));
}

// The real program: a second start without "--new-instance" hands over and exits 0.
TEST(DesktopInstanceStartup, SecondProgramExitsAfterHandingOver)
{
    QString bin = qEnvironmentVariable("TALLISK_BIN");
    if (bin.isEmpty())
        bin = (tallisk::test::binaryDir() + QStringLiteral("/bin/tallisk"));
    ASSERT_TRUE(QFile::exists(bin)) << bin.toStdString();
    QTemporaryDir home;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The three processes share this environment, so they meet in one coordination folder and stay
    // apart from an instance the user has running.
    env.insert("HOME", home.path());
    env.insert("XDG_DATA_HOME", home.filePath("data"));
    env.insert("XDG_CONFIG_HOME", home.filePath("config"));
    env.insert("QT_QPA_PLATFORM", "offscreen");

    QProcess first;
    first.setProcessEnvironment(env);
    first.start(bin, {});
    ASSERT_TRUE(first.waitForStarted(10000));
    auto endpointExists = [&] {
        QDirIterator it(home.path(), {"endpoint.json"}, QDir::Files, QDirIterator::Subdirectories);
        return it.hasNext();
    };
    // FAIL() returns from the test, so the first process is stopped before it.
    if (!waitUntil(endpointExists, 10000)) {
        first.kill();
        first.waitForFinished(5000);
        FAIL() << "the first instance published no activation endpoint";
    }

    QProcess second;
    second.setProcessEnvironment(env);
    second.start(bin, {});
    ASSERT_TRUE(second.waitForFinished(20000));
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_EQ(first.state(), QProcess::Running);

    QProcess third;
    third.setProcessEnvironment(env);
    third.start(bin, {"--new-instance"});
    ASSERT_TRUE(third.waitForStarted(10000));
    EXPECT_FALSE(third.waitForFinished(2000)); // keeps running beside the first
    // terminate() asks for a normal exit; a process still there after 5 s is killed, so neither
    // outlives the test.
    for (QProcess* p : {&third, &first}) {
        p->terminate();
        if (!p->waitForFinished(5000)) {
            p->kill();
            p->waitForFinished(5000);
        }
    }
}
