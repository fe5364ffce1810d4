#pragma once

#include "utils/async/task.h"
#include "utils/async/task_scope.h"

#include <QtCore/QObject>
#include <QtCore/QString>

#include <functional>

class QTcpServer;
class QTcpSocket;

namespace tallisk {

// The running instance's activation endpoint: a loopback TCP port and a random token,
// published in endpoint.json of the coordination folder. A request line carrying the token
// asks this instance to come to the front.
class ActivationBroker : public QObject {
    Q_OBJECT
public:
    using Callback = std::function<Task<void>()>;

    // Longest request line accepted; anything longer is dropped without a reply.
    static constexpr int maxRequestBytes = 4096;

    explicit ActivationBroker(QString coordinationDir, QObject* parent = nullptr);
    ~ActivationBroker() override;

    // Listens on 127.0.0.1 with a free port and writes endpoint.json; throws on failure.
    void start();
    // Stops listening and removes endpoint.json when it still carries this broker's token.
    void close();

    // An activation that arrived before the callback is served once it is installed.
    void setOnActivate(Callback callback);

    const QString& token() const { return token_; }
    quint16 port() const;
    QString endpointPath() const;

    static QString newToken();
    // Compares without an early exit, so the time taken does not reveal a matching prefix.
    static bool tokensEqual(const QString& a, const QString& b);

private:
    Task<void> handleSocket(QTcpSocket* socket);
    Task<void> activate();

    QString dir_;
    QString token_;
    QTcpServer* server_ = nullptr;
    Callback callback_;
    bool pending_ = false;
    bool running_ = false;
    TaskScope scope_;
};

} // namespace tallisk
