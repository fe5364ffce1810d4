#include "tests/support/loopback_tls_front.h"

#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#include <QtNetwork/QSslCertificate>
#include <QtNetwork/QSslConfiguration>
#include <QtNetwork/QSslKey>
#include <QtNetwork/QSslServer>
#include <QtNetwork/QSslSocket>
#include <QtNetwork/QTcpSocket>

namespace tallisk::test {

struct LoopbackTlsFront::Impl {
    quint16 backendPort = 0;
    QSslServer server;
    QSslCertificate certificate;
    QString error;
};

namespace {
// A throw-away self-signed certificate for 127.0.0.1, made with the openssl program.
bool makeCertificate(QSslCertificate& cert, QSslKey& key, QString& error)
{
    // Removed with its files on return, so certificate and key are read into memory before that.
    QTemporaryDir dir;
    const QString certPath = dir.filePath(QStringLiteral("cert.pem"));
    const QString keyPath = dir.filePath(QStringLiteral("key.pem"));
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"),
                  {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", keyPath, "-out", certPath, "-days", "2",
                   "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
    // A program that cannot be started also ends here, since waitForFinished then returns false.
    if (!openssl.waitForFinished(30000) || openssl.exitCode() != 0) {
        error = QStringLiteral("openssl failed: ") + QString::fromUtf8(openssl.readAllStandardError());
        return false;
    }
    QFile c(certPath);
    QFile k(keyPath);
    if (!c.open(QIODevice::ReadOnly) || !k.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("cannot read the certificate");
        return false;
    }
    cert = QSslCertificate(c.readAll(), QSsl::Pem);
    key = QSslKey(k.readAll(), QSsl::Rsa, QSsl::Pem);
    return !cert.isNull() && !key.isNull();
}
} // namespace

LoopbackTlsFront::LoopbackTlsFront(quint16 backendPort) : d_(std::make_unique<Impl>())
{
    d_->backendPort = backendPort;
    QSslKey key;
    if (!makeCertificate(d_->certificate, key, d_->error))
        return;
    QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
    conf.setLocalCertificate(d_->certificate);
    conf.setPrivateKey(key);
    conf.setPeerVerifyMode(QSslSocket::VerifyNone);
    d_->server.setSslConfiguration(conf);
    QObject::connect(&d_->server, &QSslServer::pendingConnectionAvailable, &d_->server, [this] {
        while (QTcpSocket* next = d_->server.nextPendingConnection()) {
            auto* tls = qobject_cast<QSslSocket*>(next);
            // A child of the TLS socket, so deleting that one frees both.
            auto* backend = new QTcpSocket(tls);
            // Bytes that arrive before the backend connection is up wait in the TLS socket.
            auto forward = [tls, backend] {
                // Does nothing until the backend is connected; its connected signal then runs this
                // again and sends all that has gathered.
                if (backend->state() == QAbstractSocket::ConnectedState)
                    backend->write(tls->readAll());
            };
            QObject::connect(tls, &QSslSocket::readyRead, backend, forward);
            QObject::connect(backend, &QTcpSocket::connected, tls, forward);
            QObject::connect(backend, &QTcpSocket::readyRead, tls, [tls, backend] { tls->write(backend->readAll()); });
            // Carries a close by the backend, such as a scripted drop, on to the client;
            // disconnectFromHost first sends bytes still waiting to be written.
            QObject::connect(backend, &QTcpSocket::disconnected, tls, [tls] { tls->disconnectFromHost(); });
            QObject::connect(tls, &QSslSocket::disconnected, tls, [tls, backend] {
                backend->disconnectFromHost();
                tls->deleteLater();
            });
            backend->connectToHost(QHostAddress::LocalHost, d_->backendPort);
        }
    });
    if (!d_->server.listen(QHostAddress::LocalHost, 0))
        d_->error = d_->server.errorString();
}

LoopbackTlsFront::~LoopbackTlsFront() = default;

bool LoopbackTlsFront::isListening() const
{
    return d_->server.isListening();
}

QString LoopbackTlsFront::error() const
{
    return d_->error;
}

quint16 LoopbackTlsFront::port() const
{
    return d_->server.serverPort();
}

QUrl LoopbackTlsFront::url(const QString& pathAndQuery) const
{
    // The path goes in last, so a %20 in it is not taken for a place marker; it needs a leading
    // slash to part it from the port.
    return QUrl(QStringLiteral("https://127.0.0.1:%1%2").arg(port()).arg(pathAndQuery));
}

void LoopbackTlsFront::trustForProcess() const
{
    // Sockets that already exist keep their configuration, so call this before making the
    // client's.
    QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
    conf.addCaCertificate(d_->certificate);
    QSslConfiguration::setDefaultConfiguration(conf);
}

} // namespace tallisk::test
