#pragma once

// A loopback front for a server whose replies' Date headers reach the client unreadable: a
// proxy or gateway that mangles them, a server that writes them in its own format. Everything
// else passes as it is, byte for byte.
#include <QtCore/QByteArray>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>

namespace tallisk::test {

class DateRewritingFront : public QObject {
public:
    // `date` replaces each Date value; padded or cut to the length of the one it replaces, so
    // that the head keeps its size.
    DateRewritingFront(quint16 targetPort, QByteArray date) : targetPort_(targetPort), date_(std::move(date))
    {
        connect(&server_, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* client = server_.nextPendingConnection())
                pair(client);
        });
        server_.listen(QHostAddress::LocalHost, 0);
    }

    QString url() const { return QStringLiteral("http://127.0.0.1:%1").arg(server_.serverPort()); }

    // A head's Date line with its value replaced; the other bytes as they are. A head is written
    // by the server in one piece, so a read holds its Date line whole.
    QByteArray rewrite(QByteArray bytes) const
    {
        static const QByteArray key = "\r\nDate: ";
        for (qsizetype at = bytes.indexOf(key); at >= 0; at = bytes.indexOf(key, at + key.size())) {
            const qsizetype start = at + key.size();
            const qsizetype end = bytes.indexOf("\r\n", start);
            if (end < 0)
                break;
            QByteArray value = date_.left(end - start);
            value += QByteArray(end - start - value.size(), ' ');
            bytes.replace(start, end - start, value);
        }
        return bytes;
    }

private:
    void pair(QTcpSocket* client)
    {
        auto* upstream = new QTcpSocket(client);
        client->setParent(this);
        connect(client, &QTcpSocket::readyRead, upstream, [client, upstream] { upstream->write(client->readAll()); });
        connect(upstream, &QTcpSocket::readyRead, client, [this, client, upstream] { client->write(rewrite(upstream->readAll())); });
        connect(client, &QTcpSocket::disconnected, client, [client, upstream] {
            upstream->disconnectFromHost();
            client->deleteLater();
        });
        connect(upstream, &QTcpSocket::disconnected, client, [client] { client->disconnectFromHost(); });
        upstream->connectToHost(QHostAddress::LocalHost, targetPort_);
    }

    QTcpServer server_;
    quint16 targetPort_;
    QByteArray date_;
};

} // namespace tallisk::test
