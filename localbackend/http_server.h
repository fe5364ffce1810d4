/*
 * Describes an HTTP exchange as plain values and declares the server that runs it. A Handler takes
 * one parsed request and returns its response by value; an UpgradeHandler takes the raw socket
 * instead.
 */
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QPair>
#include <QtCore/QString>

#include <functional>

class QTcpServer;
class QTcpSocket;

namespace tallisk::localbackend {

struct HttpRequest {
    QString method;
    QString path;  // percent-decoded
    QList<QPair<QString, QString>> query;  // decoded, in order
    QHash<QByteArray, QByteArray> headers;  // lower-case names
    QByteArray body;

    // The name must be lower case like the stored keys: "Content-Type" finds nothing. A missing
    // header reads as an empty string.
    QString header(const char* name) const { return QString::fromUtf8(headers.value(QByteArray(name))); }
    QString queryValue(const QString& key) const;
    bool hasQuery(const QString& key) const;
};

struct HttpResponse {
    int status = 200;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;

    static HttpResponse json(int status, const QByteArray& body);
    HttpResponse& withHeader(const QByteArray& name, const QByteArray& value)
    {
        // Appends without replacing, so the same name added twice is listed twice.
        headers.append({name, value});
        return *this;
    }
};

// HTTP/1.1 over QTcpServer with keep-alive; requests that ask for a WebSocket upgrade are
// handed over untouched.
class HttpServer : public QObject {
    Q_OBJECT
public:
    using Handler = std::function<HttpResponse(const HttpRequest&)>;
    using UpgradeHandler = std::function<void(QTcpSocket*)>;

    HttpServer(Handler handler, UpgradeHandler upgrade, QObject* parent = nullptr);
    ~HttpServer() override;

    bool listen(quint16 port);
    quint16 port() const;

    static constexpr qsizetype kMaxBody = 64 * 1024 * 1024;

private:
    void onConnection();
    void onReadable(QTcpSocket* socket);

    QTcpServer* server_;
    Handler handler_;
    UpgradeHandler upgrade_;
    // Keyed by connection, so the bytes of one never mix with another's; the hash does not own the
    // sockets.
    QHash<QTcpSocket*, QByteArray> buffers_;
};

} // namespace tallisk::localbackend
