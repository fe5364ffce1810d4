#pragma once

#include "utils/async/completer.h"
#include "utils/async/task.h"
#include "utils/async/task_scope.h"
#include "utils/error.h"
#include "utils/json.h"

#include <QtCore/QMetaObject>
#include <QtCore/QString>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace tallisk {

class McpTransportConnection;

// One progress notification of a request.
struct McpProgress {
    std::optional<double> progress;
    std::optional<double> total;
    std::optional<QString> message;

    bool operator==(const McpProgress&) const = default;
};

// The error object of a response. what() is its text form "JsonRpcError(<code>): <message>".
class JsonRpcError : public Error {
public:
    JsonRpcError(qint64 code, QString message, std::optional<Json> data = std::nullopt);

    qint64 code() const noexcept { return code_; }
    const QString& message() const noexcept { return message_; }
    const std::optional<Json>& data() const noexcept { return data_; }

private:
    qint64 code_;
    QString message_;
    std::optional<Json> data_;
};

// A request the application cancelled; what() is "MCP request <id> cancelled: <reason>".
class McpRequestCancelled : public Error {
public:
    McpRequestCancelled(qint64 requestId, QString reason);

    qint64 requestId() const noexcept { return requestId_; }
    const QString& reason() const noexcept { return reason_; }

private:
    qint64 requestId_;
    QString reason_;
};

struct McpRequestOptions {
    std::optional<Json> params; // an object; no "params" key when absent
    bool reportProgress = false;
    std::function<void(const McpProgress&)> onProgress;
    // Called with the id synchronously, before anything is sent; a cancelRequest from here
    // keeps the request from going out at all.
    std::function<void(qint64)> onRequestId;
};

// The JSON-RPC 2.0 layer of one MCP connection: requests with a time limit, progress and
// cancellation; notifications; answers to the server's requests; dispatch of its notifications.
class McpJsonRpc {
public:
    using RequestHandler = std::function<Task<Json>(Json params)>;
    using NotificationHandler = std::function<void(const Json& params)>;

    static constexpr qint64 kMethodNotFound = -32601;
    static constexpr qint64 kInternalError = -32603;
    // A server's request is answered only when its id is an integer or a string of at most
    // this many bytes: the reply carries the id back, and a huge one would cost its size again.
    static constexpr qsizetype kMaxServerRequestIdBytes = 256;
    // The server's requests being answered at once; past it one is refused at once.
    static constexpr int kMaxServerRequestsInFlight = 16;

    explicit McpJsonRpc(std::shared_ptr<McpTransportConnection> transport);
    ~McpJsonRpc();
    McpJsonRpc(const McpJsonRpc&) = delete;
    McpJsonRpc& operator=(const McpJsonRpc&) = delete;

    // The response's "result" (null when it had none). Fails with JsonRpcError, TimeoutError,
    // McpRequestCancelled, McpTransportClosedError, the transport's send error, or
    // "McpJsonRpc is closed".
    Task<Json> request(QString method, std::chrono::milliseconds timeout, McpRequestOptions options = {});
    Task<void> notify(QString method);

    void onRequest(const QString& method, RequestHandler handler);
    void onNotification(const QString& method, NotificationHandler handler);

    // Fails the call with McpRequestCancelled; the server hears of it only when the request
    // went out.
    void cancelRequest(qint64 id);
    Task<void> close();

    bool isClosed() const noexcept { return closed_; }
    McpTransportConnection& transport() const { return *transport_; }

private:
    struct PendingCall {
        Completer<Json> result;
        std::shared_ptr<void> timer;
        bool sent = false; // handed to the transport
    };

    void onMessage(const Json& message);
    void onTransportError(std::exception_ptr error);
    void onTransportDone();
    void handleResponse(const Json& message);
    void handleNotification(const Json& message);
    void handleServerRequest(const Json& message);
    Task<void> answerServerRequest(Json id, QString method, Json params, RequestHandler handler);
    static Task<void> watchSend(std::weak_ptr<McpJsonRpc*> self, qint64 id, Task<void> send);
    void sendQuietly(Json message, const char* context);
    // Removes the call and its progress handler; its result, when it was still pending.
    std::optional<Completer<Json>> takePending(qint64 id);
    void failAllPending(const std::exception_ptr& error);
    void disconnectTransport();

    std::shared_ptr<McpTransportConnection> transport_;
    QList<QMetaObject::Connection> connections_;
    qint64 nextId_ = 1;
    std::map<qint64, PendingCall> pending_;
    std::map<qint64, std::function<void(const McpProgress&)>> progressHandlers_;
    std::map<QString, RequestHandler> requestHandlers_;
    std::map<QString, NotificationHandler> notificationHandlers_;
    bool closed_ = false;
    int serverRequestsInFlight_ = 0;
    std::shared_ptr<McpJsonRpc*> self_ = std::make_shared<McpJsonRpc*>(this);
    TaskScope scope_;
};

} // namespace tallisk
