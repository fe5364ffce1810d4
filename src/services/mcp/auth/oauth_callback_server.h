#pragma once

#include "utils/async/completer.h"
#include "utils/async/task.h"

#include <QtCore/QObject>
#include <QtCore/QString>

#include <memory>
#include <optional>

class QTcpServer;
class QTcpSocket;

namespace tallisk {

struct OAuthCallbackResult {
    std::optional<QString> code;
    std::optional<QString> state;
    std::optional<QString> error;
    std::optional<QString> errorDescription;

    bool operator==(const OAuthCallbackResult&) const = default;
};

// A short-lived HTTP listener on 127.0.0.1 that receives the browser's OAuth redirect.
class OAuthCallbackServer : public QObject {
    Q_OBJECT
public:
    static constexpr int kWaitMs = 300000;
    static inline const QString kPath = QStringLiteral("/oauth/callback");

    ~OAuthCallbackServer() override;

    // Listens on the port (a free one when none); throws an Error naming the socket failure.
    static std::unique_ptr<OAuthCallbackServer> bind(std::optional<int> port = std::nullopt);

    quint16 port() const;
    QString redirectUri() const;
    // The first callback; a TimeoutError "OAuth callback timed out" after waitMs.
    Task<OAuthCallbackResult> waitForResult(int waitMs = kWaitMs);
    // Stops listening and drops open connections.
    void close();

private:
    OAuthCallbackServer();
    void onConnection();
    void onReadable(QTcpSocket* socket);

    std::unique_ptr<QTcpServer> server_;
    Completer<OAuthCallbackResult> result_;
};

} // namespace tallisk
