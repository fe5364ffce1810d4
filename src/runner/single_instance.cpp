#include "runner/single_instance.h"

#include "app/coding/cc_launch_targets.h"
#include "platform/private_temp_folder.h"
#include "platform/standard_folders.h"
#include "utils/files/file_lock.h"
#include "utils/i18n/i18n.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QDataStream>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QPointer>
#include <QtCore/QStandardPaths>
#include <QtCore/QStringDecoder>
#include <QtCore/QThread>
#include <QtCore/QTimer>
#include <QtNetwork/QLocalServer>
#include <QtNetwork/QLocalSocket>

#include <stdexcept>

namespace tallisk {

namespace {

constexpr int kConnectMs = 200;
constexpr int kAnswerMs = 2000;
// A peer that connects and then says nothing is dropped after this.
constexpr int kRequestIdleMs = 2000;

QByteArray encodeArguments(const QStringList& arguments)
{
    QByteArray block;
    for (const QString& a : arguments) {
        block += a.toUtf8();
        block += '\0';
    }
    QByteArray frame;
    QDataStream(&frame, QIODevice::WriteOnly) << quint32(block.size());
    return frame + block;
}

} // namespace

std::optional<QStringList> SingleInstance::decodeArguments(const QByteArray& block)
{
    QStringList arguments;
    if (block.isEmpty())
        return arguments;
    if (!block.endsWith('\0'))
        return std::nullopt;
    QList<QByteArray> parts = block.split('\0');
    parts.removeLast();
    for (const QByteArray& part : parts) {
        QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        QString text = utf8.decode(part);
        if (utf8.hasError())
            return std::nullopt;
        arguments << std::move(text);
    }
    return arguments;
}

QStringList SingleInstance::handOverArguments(const QStringList& arguments, const QString& workingFolder)
{
    QStringList out;
    out.reserve(arguments.size());
    const QDir here(workingFolder);
    // After "--" every argument is a name; before it, one led by '-' is an option unless a file
    // of that name is there.
    bool namesOnly = false;
    for (const QString& a : arguments) {
        const bool option = !namesOnly && a.startsWith(QLatin1Char('-')) && !QFileInfo::exists(here.filePath(a));
        if (!namesOnly && a == QLatin1String("--"))
            namesOnly = true;
        if (a.isEmpty() || option || QDir::isAbsolutePath(a) || (isAddressArgument(a) && !QFileInfo::exists(here.filePath(a))))
            out << a;
        else
            out << QDir::cleanPath(here.absoluteFilePath(a));
    }
    return out;
}

SingleInstance::SingleInstance(QString folder, QObject* parent) : QObject(parent), folder_(std::move(folder))
{
    // Socket paths are short on Unix: the name lives in the user's private runtime folder and
    // stands for the instance folder by its digest.
    const QByteArray digest = QCryptographicHash::hash(QDir(folder_).absolutePath().toUtf8(), QCryptographicHash::Sha256).toHex().left(16);
    QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (runtime.isEmpty())
        runtime = folder_;
    serverName_ = QDir(runtime).filePath(QStringLiteral("tallisk-") + QString::fromLatin1(digest));
}

SingleInstance::~SingleInstance()
{
    if (server_)
        server_->close();
}

bool SingleInstance::wantsNewInstance(const QStringList& arguments)
{
    return arguments.contains(QStringLiteral("--new-instance"), Qt::CaseSensitive);
}

std::optional<QStringList> SingleInstance::commandLineArguments(int argc, const char* const* argv)
{
    QStringList arguments;
    for (int i = 1; i < argc; ++i) {
        const QByteArrayView raw(argv[i]);
        QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        QString text = utf8(raw);
        if (utf8.hasError())
            return std::nullopt;
        arguments << std::move(text);
    }
    return arguments;
}

QString SingleInstance::defaultFolder()
{
    return QDir(StandardFolders::applicationSupport()).filePath(QStringLiteral("instance_coordination"));
}

std::optional<int> SingleInstance::claim(const QStringList& arguments)
{
    // The lock's folder is this user's alone: in a folder others can write to, they could
    // plant the lock file or hold it.
    try {
        ensurePrivateFolder(folder_);
    } catch (const std::runtime_error& refused) {
        error_ = QString::fromUtf8(refused.what());
        return 1;
    }
    auto lock = std::make_unique<FileLock>(QDir(folder_).filePath(QStringLiteral("runner.lock")));
    switch (lock->tryLock()) {
    case FileLockResult::error:
        error_ = lock->errorText();
        return 1;
    case FileLockResult::busy: {
        const QStringList handed = handOverArguments(arguments, QDir::currentPath());
        // Cut short, the arguments would open something else than what was asked for.
        if (const qint64 size = encodeArguments(handed).size() - 4; size > kMaxRequestBytes) {
            error_ = I(QStringLiteral("The arguments ({size} bytes) are more than the running instance takes ({most} bytes); nothing was handed over."),
                       {{QStringLiteral("size"), size}, {QStringLiteral("most"), kMaxRequestBytes}});
            return 1;
        }
        for (int i = 0; i < kLookups; ++i) {
            if (forward(handed))
                return 0;
            QThread::msleep(kLookupPauseMs);
        }
        return kNoAnswer;
    }
    case FileLockResult::acquired:
        break;
    }
    lock_ = std::move(lock);
    serve();
    return std::nullopt;
}

// Blocking on purpose: a later start runs this before it has any window or event loop.
bool SingleInstance::forward(const QStringList& arguments)
{
    QLocalSocket socket;
    socket.connectToServer(serverName_);
    if (!socket.waitForConnected(kConnectMs))
        return false;
    socket.write(encodeArguments(arguments));
    socket.flush();
    while (socket.bytesToWrite() > 0 && socket.waitForBytesWritten(kAnswerMs)) {
    }
    while (!socket.canReadLine() && socket.waitForReadyRead(kAnswerMs)) {
    }
    // Handed over only when the instance says it took them.
    const bool taken = socket.canReadLine() && socket.readLine(16).trimmed() == "ok";
    socket.abort();
    return taken;
}

void SingleInstance::serve()
{
    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_->listen(serverName_)) {
        // A socket left by an instance that died: the lock says it is ours now.
        QLocalServer::removeServer(serverName_);
        if (!server_->listen(serverName_))
            return;
    }
    connect(server_, &QLocalServer::newConnection, this, &SingleInstance::acceptConnections);
}

void SingleInstance::acceptConnections()
{
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
        auto* idle = new QTimer(socket);
        idle->setSingleShot(true);
        connect(idle, &QTimer::timeout, socket, [socket] { socket->abort(); });
        idle->start(kRequestIdleMs);
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            if (socket->property("done").toBool())
                return;
            if (socket->bytesAvailable() < 4)
                return;
            quint32 length = 0;
            {
                const QByteArray head = socket->peek(4);
                QDataStream(head) >> length;
            }
            if (length > kMaxRequestBytes) {
                socket->abort();
                return;
            }
            if (socket->bytesAvailable() < 4 + qint64(length))
                return;
            socket->read(4);
            const QByteArray block = socket->read(length);
            socket->setProperty("done", true);
            const std::optional<QStringList> arguments = SingleInstance::decodeArguments(block);
            if (!arguments) {
                socket->abort();
                return;
            }
            socket->write("ok\n");
            socket->flush();
            socket->disconnectFromServer();
            Q_EMIT activated(*arguments);
        });
    }
}

} // namespace tallisk
