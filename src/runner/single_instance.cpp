#include "runner/single_instance.h"

#include "app/coding/cc_launch_targets.h"
#include "platform/private_temp_folder.h"
#include "platform/standard_folders.h"
#include "utils/files/file_lock.h"
#include "utils/i18n/i18n.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QDataStream>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QPointer>
#include <QtCore/QStandardPaths>
#include <QtCore/QStringDecoder>
#include <QtCore/QThread>
#include <QtCore/QTimer>
#include <QtCore/QUuid>
#include <QtNetwork/QLocalServer>
#include <QtNetwork/QLocalSocket>

#include <algorithm>
#include <climits>
#include <stdexcept>

namespace tallisk {

namespace {

constexpr int kConnectMs = 200;
// The running instance decides before the bound; its answer is written at once and may still
// be on its way when the bound passes.
constexpr int kAnswerGraceMs = 500;
// A peer that connects and then says nothing is dropped after this.
constexpr int kRequestIdleMs = 2000;
// How many request ids the running instance remembers.
constexpr qsizetype kHandledIds = 256;
// Leads a request with an id and a bound. Not UTF-8: an instance that knows only bare
// arguments refuses it whole rather than opening its parts.
const QByteArray kRequestMark = QByteArrayLiteral("\xFFtallisk-request");

QByteArray argumentBlock(const QStringList& arguments)
{
    QByteArray block;
    for (const QString& a : arguments) {
        block += a.toUtf8();
        block += '\0';
    }
    return block;
}

QByteArray framed(const QByteArray& block)
{
    QByteArray frame;
    QDataStream(&frame, QIODevice::WriteOnly) << quint32(block.size());
    return frame + block;
}

// The request block: the mark, the id, the bound (the monotonic clock every process of the
// machine shares, in nanoseconds) and the arguments, each part NUL-ended.
QByteArray requestBlock(const QByteArray& id, const QDeadlineTimer& bound, const QStringList& arguments)
{
    return kRequestMark + '\0' + id + '\0' + QByteArray::number(bound.deadlineNSecs()) + '\0' + argumentBlock(arguments);
}

int remainingMs(const QDeadlineTimer& deadline, int most)
{
    return int(std::clamp<qint64>(deadline.remainingTime(), 0, most));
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

SingleInstance::SingleInstance(QString folder, QObject* parent, std::chrono::milliseconds handOverBound)
    : QObject(parent), folder_(std::move(folder)), handOverBound_(handOverBound)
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
        const QDeadlineTimer bound(handOverBound_);
        const QByteArray request = framed(requestBlock(QUuid::createUuid().toByteArray(QUuid::Id128), bound, handed));
        // Cut short, the arguments would open something else than what was asked for.
        if (const qint64 size = request.size() - 4; size > kMaxRequestBytes) {
            error_ = I(QStringLiteral("The arguments ({size} bytes) are more than the running instance takes ({most} bytes); nothing was handed over."),
                       {{QStringLiteral("size"), size}, {QStringLiteral("most"), kMaxRequestBytes}});
            return 1;
        }
        // One request, sent again only when no answer can come on its connection: the running
        // instance acts on it once whatever it received.
        while (!forward(request, bound)) {
            if (bound.hasExpired())
                return kNoAnswer;
            QThread::msleep(ulong(remainingMs(bound, kLookupPauseMs)));
        }
        return 0;
    }
    case FileLockResult::acquired:
        break;
    }
    lock_ = std::move(lock);
    serve();
    return std::nullopt;
}

// Blocking on purpose: a later start runs this before it has any window or event loop.
bool SingleInstance::forward(const QByteArray& request, const QDeadlineTimer& bound)
{
    QLocalSocket socket;
    socket.connectToServer(serverName_);
    if (!socket.waitForConnected(remainingMs(bound, kConnectMs)))
        return false;
    socket.write(request);
    socket.flush();
    const QDeadlineTimer answer(std::max<qint64>(bound.remainingTime(), 0) + kAnswerGraceMs);
    while (socket.bytesToWrite() > 0 && !answer.hasExpired() && socket.waitForBytesWritten(remainingMs(answer, INT_MAX))) {
    }
    while (!socket.canReadLine() && !answer.hasExpired() && socket.waitForReadyRead(remainingMs(answer, INT_MAX))) {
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
            QByteArray block = socket->read(length);
            socket->setProperty("done", true);
            // A request with an id and a bound; a bare block of arguments (an older start) is
            // acted on as it comes.
            QByteArray id;
            if (block.startsWith(QByteArray(kRequestMark + '\0'))) {
                const qsizetype idEnd = block.indexOf('\0', kRequestMark.size() + 1);
                const qsizetype boundEnd = idEnd < 0 ? -1 : block.indexOf('\0', idEnd + 1);
                bool numeric = false;
                const qint64 boundNs = boundEnd < 0 ? 0 : block.mid(idEnd + 1, boundEnd - idEnd - 1).toLongLong(&numeric);
                id = idEnd < 0 ? QByteArray() : block.mid(kRequestMark.size() + 1, idEnd - kRequestMark.size() - 1);
                // Past its bound the later start has said that nothing answered: nothing is done.
                if (!numeric || id.isEmpty() || QDeadlineTimer::current().deadlineNSecs() > boundNs) {
                    socket->abort();
                    return;
                }
                block = block.mid(boundEnd + 1);
            }
            const std::optional<QStringList> arguments = SingleInstance::decodeArguments(block);
            if (!arguments) {
                socket->abort();
                return;
            }
            // Answered before it is acted on, so the answer is on its way within the bound.
            socket->write("ok\n");
            socket->flush();
            socket->disconnectFromServer();
            if (!id.isEmpty()) {
                if (handled_.contains(id))
                    return;
                handled_.append(id);
                if (handled_.size() > kHandledIds)
                    handled_.removeFirst();
            }
            Q_EMIT activated(*arguments);
        });
    }
}

} // namespace tallisk
