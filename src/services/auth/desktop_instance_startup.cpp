/*
 * Keeps one running instance per user. start() tries for a file lock: the winner starts an
 * ActivationBroker and keeps both in held(), while a later process finds the lock busy, sends the
 * running one an activate request over a local socket, and is told not to continue.
 * setOnActivate() has an effect only after start() has won the lock, and release() gives up both
 * broker and lock.
 */
#include "services/auth/desktop_instance_startup.h"

#include "platform/private_temp_folder.h"
#include "platform/standard_folders.h"
#include "utils/async/timeout.h"
#include "utils/error.h"
#include "utils/files/file_lock.h"
#include "utils/json.h"

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtNetwork/QTcpSocket>

#include <qcoro/qcoroabstractsocket.h>
#include <qcoro/qcoroiodevice.h>

#include <memory>
#include <stdexcept>

namespace tallisk {

namespace {

struct Held {
    std::unique_ptr<FileLock> lock;
    std::unique_ptr<ActivationBroker> broker;
};

Held& held()
{
    // Lives as long as the process, because lock and broker must outlast the small result that
    // start() hands back.
    static Held h;
    return h;
}

// One try: "ok" when the running instance accepted; nullopt when it could not be reached.
Task<std::optional<bool>> tryActivation(QString dir)
{
    QFile f(QDir(dir).filePath(QStringLiteral("endpoint.json")));
    if (!f.open(QIODevice::ReadOnly))
        co_return std::nullopt;
    const auto json = tryParseJson(f.readAll());
    f.close();
    if (!json || !json->is_object() || !json->contains("port") || !(*json)["port"].is_number_integer() || !json->contains("token")
        || !(*json)["token"].is_string())
        co_return std::nullopt;
    const int port = (*json)["port"].get<int>();
    // Checked before the cast to quint16, where 70000 would wrap to 4464.
    if (port <= 0 || port > 65535)
        co_return std::nullopt;
    Json request = Json::object();
    request["op"] = "activate";
    request["token"] = (*json)["token"];

    QTcpSocket socket;
    const bool connected = co_await qCoro(socket).connectToHost(QHostAddress(QHostAddress::LocalHost), quint16(port), QIODevice::ReadWrite, std::chrono::milliseconds(250));
    if (!connected)
        co_return std::nullopt;
    socket.write(toJsonBytes(request) + '\n');
    socket.flush();
    QElapsedTimer timer;
    timer.start();
    // A reply may arrive in pieces, so this waits for a whole line, within 500 ms in total: after
    // 200 ms the next wait is at most 300.
    while (!socket.canReadLine() && timer.elapsed() < 500 && socket.state() == QAbstractSocket::ConnectedState) {
        const bool ready = co_await qCoro(socket).waitForReadyRead(int(500 - timer.elapsed()));
        if (!ready)
            break;
    }
    // Judged by the buffer and not by the connection, so an answer followed by a hang-up still
    // counts.
    if (!socket.canReadLine()) {
        socket.abort();
        co_return std::nullopt;
    }
    const QByteArray line = socket.readLine(64).trimmed();
    socket.abort();
    co_return line == "ok";
}

} // namespace

QString DesktopInstanceStartup::coordinationDir()
{
    return QDir(StandardFolders::applicationSupport()).filePath(QStringLiteral("instance_coordination"));
}

Task<bool> DesktopInstanceStartup::sendActivation(QString dir)
{
    // The running instance takes its lock before its broker starts, so early tries may find nobody
    // listening. Each try reads endpoint.json afresh, and the pauses add up to at most 2 seconds.
    for (int attempt = 0; attempt < 20; ++attempt) {
        auto one = tryActivation(dir);
        const std::optional<bool> answer = co_await std::move(one);
        if (answer && *answer)
            co_return true;
        if (!answer)
            co_await sleepFor(100);
    }
    co_return false;
}

Task<DesktopInstanceStartup> DesktopInstanceStartup::start(QStringList arguments)
{
    // Takes no lock and starts no broker, so setOnActivate() and release() find nothing to act on
    // in such a process.
    if (arguments.contains(QStringLiteral("--new-instance")))
        co_return DesktopInstanceStartup{true, true};
    const QString dir = coordinationDir();
    // Only this user's: the lock and the endpoint's token live here.
    try {
        ensurePrivateFolder(dir);
    } catch (const std::runtime_error& refused) {
        throw Error(ErrorKind::file, QString::fromUtf8(refused.what()), QStringLiteral("coordination_folder"));
    }
    auto lock = std::make_unique<FileLock>(QDir(dir).filePath(QStringLiteral("default.lock")));
    switch (lock->tryLock()) {
    case FileLockResult::busy: {
        lock.reset();
        auto send = sendActivation(dir);
        // The answer does not change the result: with the lock taken, this process is not to
        // continue.
        co_await std::move(send);
        co_return DesktopInstanceStartup{false, true};
    }
    case FileLockResult::error:
        throw Error(ErrorKind::file, lock->errorText(), QStringLiteral("instance_lock"));
    case FileLockResult::acquired:
        break;
    }
    auto broker = std::make_unique<ActivationBroker>(dir);
    try {
        broker->start();
    } catch (...) {
        broker->close();
        throw;
    }
    // Stored only once the broker has started, so a failed start leaves held() as it was.
    held().lock = std::move(lock);
    held().broker = std::move(broker);
    co_return DesktopInstanceStartup{true, true};
}

void DesktopInstanceStartup::setOnActivate(ActivationBroker::Callback callback)
{
    if (held().lock && held().broker)
        held().broker->setOnActivate(std::move(callback));
}

void DesktopInstanceStartup::closeBroker()
{
    if (held().broker) {
        held().broker->close();
        held().broker.reset();
    }
}

// The broker closes first, so the next process cannot get the lock while this one still has its
// broker open.
void DesktopInstanceStartup::release()
{
    closeBroker();
    held().lock.reset();
}

Task<std::optional<int>> singleInstanceStartup(QStringList arguments)
{
    auto start = DesktopInstanceStartup::start(std::move(arguments));
    const DesktopInstanceStartup result = co_await std::move(start);
    // 0 is the exit code to end with; nullopt means carry on starting.
    if (!result.shouldContinue)
        co_return 0;
    co_return std::nullopt;
}

} // namespace tallisk
