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

// A short-lived HTTP listener on 127.0.0.1 that receives the browser's OAuth redirect. Any local
// user can reach the port, so only a redirect carrying the flow's own state counts; others are
// answered and the wait goes on.
class OAuthCallbackServer : public QObject {
    Q_OBJECT
public:
    static constexpr int kWaitMs = 300000;
    static inline const QString kPath = QStringLiteral("/oauth/callback");

    ~OAuthCallbackServer() override;

    // Listens on the port (a free one when none) for redirects carrying expectedState; throws an
    // Error naming the socket failure.
    static std::unique_ptr<OAuthCallbackServer> bind(QString expectedState, std::optional<int> port = std::nullopt);

    quint16 port() const;
    QString redirectUri() const;
    // The first callback with the expected state; a TimeoutError "OAuth callback timed out" after waitMs.
    Task<OAuthCallbackResult> waitForResult(int waitMs = kWaitMs);
    // Stops listening and drops open connections.
    void close();

private:
    explicit OAuthCallbackServer(QString expectedState);
    void onConnection();
    void onReadable(QTcpSocket* socket);

    QString expectedState_;
    std::unique_ptr<QTcpServer> server_;
    Completer<OAuthCallbackResult> result_;
};

} // namespace tallisk
