/*
 * Listens on a loopback port, publishes the port and a token in endpoint.json, and turns a valid
 * request line into a run of the activation callback. A request sets pending_, and activate()
 * clears it just before it calls the callback. Together with running_ this joins requests that
 * arrive during a run into one further run, and it keeps a request that comes before the callback
 * is installed. Connections and activations run as coroutines in scope_, while close() withdraws
 * the endpoint.
 */
#include "services/auth/activation_broker.h"

#include "platform/private_temp_folder.h"
#include "utils/json.h"
#include "utils/network_error.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QPointer>
#include <QtCore/QRandomGenerator>
#include <QtCore/QStringDecoder>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>

#include <qcoro/qcoroabstractsocket.h>
#include <qcoro/qcoroiodevice.h>

namespace tallisk {

ActivationBroker::ActivationBroker(QString coordinationDir, QObject* parent) : QObject(parent), dir_(std::move(coordinationDir)), token_(newToken()) {}

ActivationBroker::~ActivationBroker() { close(); }

QString ActivationBroker::newToken()
{
    // The 16 bytes are filled as four 32-bit words and give 24 Base64 characters, padding
    // included.
    QByteArray bytes(16, Qt::Uninitialized);
    QRandomGenerator::system()->generate(reinterpret_cast<quint32*>(bytes.data()), reinterpret_cast<quint32*>(bytes.data() + 16));
    return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding));
}

bool ActivationBroker::tokensEqual(const QString& a, const QString& b)
{
    const QByteArray x = a.toUtf8();
    const QByteArray y = b.toUtf8();
    // The lengths count as a difference of their own. The shorter text is padded with zeros below,
    // so without this "ab" would equal "ab" followed by a zero byte.
    unsigned diff = unsigned(x.size() ^ y.size());
    const qsizetype n = std::max(x.size(), y.size());
    for (qsizetype i = 0; i < n; ++i) {
        const unsigned char cx = i < x.size() ? uchar(x[i]) : 0;
        const unsigned char cy = i < y.size() ? uchar(y[i]) : 0;
        diff |= unsigned(cx ^ cy);
    }
    return diff == 0;
}

QString ActivationBroker::endpointPath() const { return QDir(dir_).filePath(QStringLiteral("endpoint.json")); }

quint16 ActivationBroker::port() const { return server_ ? server_->serverPort() : 0; }

void ActivationBroker::start()
{
    server_ = new QTcpServer(this);
    if (!server_->listen(QHostAddress::LocalHost, 0))
        throw NetworkError(NetworkError::failureOf(server_->serverError()), QStringLiteral("activation endpoint cannot listen: ") + server_->errorString());
    connect(server_, &QTcpServer::newConnection, this, [this] {
        // One signal can stand for several waiting connections, so the queue is emptied.
        while (QTcpSocket* s = server_->nextPendingConnection())
            scope_.spawn([this, s] { return handleSocket(s); }, "activation request");
    });

    Json endpoint = Json::object();
    endpoint["port"] = int(server_->serverPort());
    endpoint["token"] = token_.toStdString();
    const QString tmp = endpointPath() + QStringLiteral(".%1.tmp").arg(QCoreApplication::applicationPid());
    // QFile::rename does not replace an existing file, so the old one has to go first. Readers
    // then find either no endpoint.json or a complete one.
    QFile::remove(endpointPath());
    // The token is this user's: a new file only this user reads, never one found at the name.
    QFile::remove(tmp);
    if (!writePrivateFile(tmp, toJsonBytes(endpoint)).isEmpty())
        throw Error(ErrorKind::file, QStringLiteral("cannot write ") + tmp, QStringLiteral("endpoint_write"));
    if (!QFile::rename(tmp, endpointPath())) {
        QFile::remove(tmp);
        throw Error(ErrorKind::file, QStringLiteral("cannot publish ") + endpointPath(), QStringLiteral("endpoint_publish"));
    }
}

void ActivationBroker::close()
{
    if (server_) {
        server_->close();
        server_->deleteLater();
        server_ = nullptr;
    }
    // Reached even when start() never ran or close() ran before; the token comparison decides
    // whether the file is this broker's.
    QFile f(endpointPath());
    if (!f.open(QIODevice::ReadOnly))
        return;
    const auto json = tryParseJson(f.readAll());
    f.close();
    // A later instance may have replaced the file; then it stays.
    if (json && json->is_object() && tokensEqual(jsonString(*json, "token"), token_))
        QFile::remove(endpointPath());
}

void ActivationBroker::setOnActivate(Callback callback)
{
    callback_ = std::move(callback);
    if (pending_)
        scope_.spawn([this] { return activate(); }, "activation");
}

Task<void> ActivationBroker::handleSocket(QTcpSocket* socket)
{
    co_await scope_.enter();
    // The socket is the server's child: it may go away with the connection.
    QPointer<QTcpSocket> guard(socket);
    QElapsedTimer timer;
    timer.start();
    QByteArray buffer;
    bool haveLine = false;
    // The whole request has 1000 ms, however many pieces it comes in. Waiting stops as well once
    // more than maxRequestBytes have arrived without a line end.
    while (guard && !haveLine && buffer.size() <= maxRequestBytes) {
        buffer += socket->readAll();
        if (buffer.contains('\n')) {
            haveLine = true;
            break;
        }
        const qint64 left = 1000 - timer.elapsed();
        if (left <= 0 || socket->state() != QAbstractSocket::ConnectedState)
            break;
        const bool ready = co_await qCoro(socket).waitForReadyRead(int(left));
        // The socket may be gone after the wait, so guard is tested before the socket is touched.
        if (!ready && guard && socket->bytesAvailable() == 0)
            break;
    }
    if (!guard)
        co_return;
    QByteArray reply;
    if (haveLine) {
        const QByteArray line = buffer.left(buffer.indexOf('\n'));
        // A single read can bring an overlong line together with its line end, which the loop's
        // limit does not catch.
        if (line.size() <= maxRequestBytes) {
            QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
            // Decoding happens during this conversion, so hasError() has an answer only
            // afterwards.
            const QString text = decoder(line);
            const auto json = decoder.hasError() ? std::nullopt : tryParseJson(text.toUtf8());
            if (json && json->is_object()) {
                // A JSON object with the wrong op or token gets "denied"; input that is not a JSON
                // object gets no reply.
                if (jsonString(*json, "op") == QLatin1String("activate") && tokensEqual(jsonString(*json, "token"), token_)) {
                    reply = "ok\n";
                    pending_ = true;
                    if (callback_)
                        scope_.spawn([this] { return activate(); }, "activation");
                } else {
                    reply = "denied\n";
                }
            }
        }
    }
    if (!reply.isEmpty()) {
        socket->write(reply);
        socket->flush();
        if (socket->bytesToWrite() > 0)
            co_await qCoro(socket).waitForBytesWritten(500);
    }
    if (guard) {
        socket->disconnectFromHost();
        socket->deleteLater();
    }
}

Task<void> ActivationBroker::activate()
{
    co_await scope_.enter();
    // If a run is under way, its loop sees pending_ and serves this request too.
    if (running_ || !callback_)
        co_return;
    running_ = true;
    try {
        do {
            // Cleared before the call, so a request arriving during the run sets it again. Three
            // such requests cause one more run, not three.
            pending_ = false;
            // The copy keeps the callable alive if setOnActivate() replaces it during the run.
            Callback cb = callback_;
            auto run = cb();
            co_await std::move(run);
        } while (pending_);
    } catch (const CancelledError&) {
        throw;
    } catch (...) {
        // Without this reset, one failed callback would block later activations.
        running_ = false;
        throw;
    }
    running_ = false;
}

} // namespace tallisk
