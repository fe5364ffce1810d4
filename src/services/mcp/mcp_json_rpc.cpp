/*
 * Runs a JSON-RPC session over one transport connection, in both directions. A call is entered in
 * pending_ under its id, sent by a detached task, and then waits on a completer. A response,
 * timeout, cancellation, failed send or transport failure each settles it by first removing it
 * from pending_, so whichever comes first wins and later ones find nothing. Incoming messages are
 * sorted by whether they carry an id and a method. Server requests run as counted tasks in scope_,
 * and closed_ bars new calls and suppresses late replies.
 */
#include "services/mcp/mcp_json_rpc.h"

#include "services/mcp/transport/mcp_transport_connection.h"
#include "utils/async/timeout.h"
#include "utils/failures.h"

namespace tallisk {

namespace {
// Used both for the error the local caller gets and for the reason sent to the server.
const QString kCancelReason = QStringLiteral("cancelled by the host app");

QString jsonRpcErrorText(qint64 code, const QString& message, const std::optional<Json>& data)
{
    QString text = QStringLiteral("JsonRpcError(%1): %2").arg(code).arg(message);
    if (data)
        text += QStringLiteral(" data=") + toJsonText(*data);
    return text;
}

// An id as an integer, or the text form of another value read as a decimal integer.
std::optional<qint64> integerId(const Json& value)
{
    if (value.is_number_integer())
        return value.get<qint64>();
    // The string "7" and the number 7 both give 7, while 7.0 is dumped as "7.0", which does not
    // parse, and so gives none, as do null and objects.
    const QString text = value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString::fromStdString(value.dump());
    bool ok = false;
    const qint64 id = text.toLongLong(&ok);
    return ok ? std::optional(id) : std::nullopt;
}

// Whether a server's request id may be carried back in a reply.
bool answerableId(const Json& id)
{
    // The limit counts the bytes of the string. Fractions, null, arrays and objects are refused
    // too, and the caller then sends no reply at all.
    return id.is_number_integer()
        || (id.is_string() && qsizetype(id.get_ref<const std::string&>().size()) <= McpJsonRpc::kMaxServerRequestIdBytes);
}

std::optional<double> optNumber(const Json& obj, const char* key)
{
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null())
        return std::nullopt;
    // A wrong type throws instead of counting as absent; handleNotification catches it, so that
    // progress report never reaches its handler.
    if (!it->is_number())
        throw JsonTypeError(QStringLiteral("progress field %1 is not a number").arg(QLatin1String(key)));
    return it->get<double>();
}

// Params of an incoming request or notification: the object, {} for missing or null, none
// for any other type.
std::optional<Json> incomingParams(const Json& message)
{
    auto it = message.find("params");
    if (it == message.end() || it->is_null())
        return Json::object();
    // Built in place because Json converts implicitly from many types, which leaves room for an
    // unwanted conversion on the way into the optional.
    if (it->is_object())
        return std::optional<Json>(std::in_place, *it);
    return std::nullopt;
}
} // namespace

// The base is initialised before the members, so the text is made from message and data before
// they are moved from.
JsonRpcError::JsonRpcError(qint64 code, QString message, std::optional<Json> data)
    : Error(ErrorKind::generic, jsonRpcErrorText(code, message, data), QStringLiteral("json_rpc")),
      code_(code), message_(std::move(message)), data_(std::move(data))
{
}

McpRequestCancelled::McpRequestCancelled(qint64 requestId, QString reason)
    : Error(ErrorKind::cancelled, QStringLiteral("MCP request %1 cancelled: %2").arg(requestId).arg(reason), QStringLiteral("mcp_cancelled")),
      requestId_(requestId), reason_(std::move(reason))
{
}

McpJsonRpc::McpJsonRpc(std::shared_ptr<McpTransportConnection> transport) : transport_(std::move(transport))
{
    McpTransportConnection* t = transport_.get();
    // These lambdas hold a bare this, so they must be disconnected before the session goes. A
    // refused message comes with a reason but no id, so every waiting call fails with it, while
    // closed_ stays false and new calls can follow.
    connections_ << QObject::connect(t, &McpTransportConnection::message, [this](const Json& m) { onMessage(m); })
                 << QObject::connect(t, &McpTransportConnection::incomingError, [this](std::exception_ptr e) { onTransportError(e); })
                 << QObject::connect(t, &McpTransportConnection::incomingDone, [this] { onTransportDone(); })
                 << QObject::connect(t, &McpTransportConnection::messageRefused,
                                     [this](const QString& reason) { failAllPending(std::make_exception_ptr(FormatError(reason))); });
}

McpJsonRpc::~McpJsonRpc()
{
    // Comes first so that no transport signal can reach the session while it is being torn down.
    disconnectTransport();
    // Callers still waiting must not hang on a session that no longer exists.
    failAllPending(std::make_exception_ptr(McpTransportClosedError(QStringLiteral("McpJsonRpc closed"))));
}

void McpJsonRpc::disconnectTransport()
{
    for (const auto& c : connections_)
        QObject::disconnect(c);
    // Emptied so that the destructor can run this again after close() has done so.
    connections_.clear();
}

// The entry goes into pending_ before anything is sent, so even an answer that arrives during the
// send finds its call.
Task<Json> McpJsonRpc::request(QString method, std::chrono::milliseconds timeout, McpRequestOptions options)
{
    if (closed_)
        throw StateError(QStringLiteral("McpJsonRpc is closed"));
    const qint64 id = nextId_++;
    Completer<Json> result;
    {
        PendingCall call;
        call.result = result;
        const qint64 ms = timeout.count();
        call.timer = detail::startTimer(int(ms), [this, id, method, ms] {
            // Empty when the call was already settled; the timer then neither reports an error nor
            // abandons anything on the transport.
            if (auto r = takePending(id)) {
                r->completeError(std::make_exception_ptr(
                    TimeoutError(QStringLiteral("MCP request \"%1\" timed out after %2ms").arg(method).arg(ms))));
                transport_->abandon(Json(id));
            }
        });
        pending_.emplace(id, std::move(call));
    }
    std::optional<Json> params = std::move(options.params);
    // The request id doubles as the progress token, and other _meta keys are kept: request 7 with
    // params {"a":1} goes out with {"a":1,"_meta":{"progressToken":7}}.
    if (options.reportProgress && options.onProgress) {
        progressHandlers_[id] = options.onProgress;
        Json p = params && params->is_object() ? *params : Json::object();
        Json meta = p.contains("_meta") && p["_meta"].is_object() ? p["_meta"] : Json::object();
        meta["progressToken"] = id;
        p["_meta"] = std::move(meta);
        params = std::move(p);
    }
    // Called before the send, so the callback may already cancel this id. That is why the entry is
    // looked up again afterwards instead of being remembered from the insertion.
    if (options.onRequestId)
        options.onRequestId(id);
    // Cancelled (or closed) before it went out: it never goes, and the server never hears of it.
    const auto call = pending_.find(id);
    if (call == pending_.end())
        co_return co_await result.future().takeValue();
    // From here on cancelRequest must also tell the transport and the server; before this it only
    // settles the caller.
    call->second.sent = true;
    Json message = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method.toStdString()}};
    if (params)
        message["params"] = std::move(*params);
    {
        // Outside every task scope, so that the send's outcome is always taken, also when the
        // caller or this session is gone by then.
        AsyncContext::Installed unbound(nullptr);
        // A successful send settles nothing, as only the response does. The weak self_ lets the
        // send outlive the session.
        spawnDetached(watchSend(self_, id, transport_->send(std::move(message))), "McpJsonRpc: request send");
    }
    // After this wait only the coroutine's own result is used, never a member, so the session may
    // be destroyed while the caller still waits.
    co_return co_await result.future().takeValue();
}

// Turns a failed send into the failure of its request, unless that was settled meanwhile. With an
// empty self, as sendQuietly passes, the failure is swallowed.
Task<void> McpJsonRpc::watchSend(std::weak_ptr<McpJsonRpc*> self, qint64 id, Task<void> send)
{
    std::exception_ptr failure;
    try {
        co_await std::move(send);
    } catch (...) {
        failure = std::current_exception();
    }
    if (auto session = self.lock(); session && failure)
        if (auto r = (*session)->takePending(id))
            r->completeError(failure);
}

// The way a single call leaves pending_: the caller that receives the completer must settle it,
// and a later one for the same id gets none. The progress handler goes too, so progress arriving
// afterwards is ignored.
std::optional<Completer<Json>> McpJsonRpc::takePending(qint64 id)
{
    progressHandlers_.erase(id);
    auto it = pending_.find(id);
    if (it == pending_.end())
        return std::nullopt;
    Completer<Json> result = it->second.result;
    pending_.erase(it);
    return result;
}

Task<void> McpJsonRpc::notify(QString method)
{
    if (closed_)
        throw StateError(QStringLiteral("McpJsonRpc is closed"));
    // A copy in the coroutine keeps the transport alive if the session goes during the send.
    // Unlike in request, a failed send is thrown straight to the caller.
    auto transport = transport_;
    Json message = {{"jsonrpc", "2.0"}, {"method", method.toStdString()}};
    co_await transport->send(std::move(message));
}

void McpJsonRpc::onRequest(const QString& method, RequestHandler handler)
{
    // One handler per method: a later registration replaces the earlier one, but requests already
    // accepted keep their own copy.
    requestHandlers_[method] = std::move(handler);
}

void McpJsonRpc::onNotification(const QString& method, NotificationHandler handler)
{
    notificationHandlers_[method] = std::move(handler);
}

void McpJsonRpc::onMessage(const Json& message)
{
    if (!message.is_object())
        return;
    // An id alone marks a response, an id with a method a server request, and a method alone a
    // notification. An object with neither is dropped, as is anything that is not an object.
    const bool hasId = message.contains("id");
    const bool hasMethod = message.contains("method");
    if (hasId && !hasMethod)
        handleResponse(message);
    else if (hasId && hasMethod)
        handleServerRequest(message);
    else if (hasMethod)
        handleNotification(message);
}

void McpJsonRpc::handleResponse(const Json& message)
{
    const auto id = integerId(message["id"]);
    if (!id)
        return;
    // Late answers to timed-out or cancelled calls, duplicates and unknown ids all end here
    // without effect.
    auto pending = takePending(*id);
    if (!pending || pending->isCompleted())
        return;
    Completer<Json> result = *pending;
    auto error = message.find("error");
    // Only an object counts as an error, so a response with "error": null beside a result still
    // succeeds.
    if (error != message.end() && error->is_object()) {
        auto code = error->find("code");
        auto text = error->find("message");
        auto data = error->find("data");
        result.completeError(std::make_exception_ptr(JsonRpcError(
            code != error->end() && code->is_number() ? qint64(code->get<double>()) : kInternalError,
            text != error->end() && text->is_string() ? QString::fromStdString(text->get<std::string>()) : QStringLiteral("Unknown JSON-RPC error"),
            data != error->end() ? std::optional<Json>(*data) : std::nullopt)));
        return;
    }
    auto value = message.find("result");
    // A response without a result completes the call with JSON null instead of leaving it to time
    // out.
    result.complete(value != message.end() ? *value : Json());
}

void McpJsonRpc::handleNotification(const Json& message)
{
    const Json& methodValue = message["method"];
    if (!methodValue.is_string())
        return;
    const auto params = incomingParams(message);
    if (!params)
        return;
    const QString method = QString::fromStdString(methodValue.get<std::string>());
    // Progress is first routed by token to the request's own handler, then falls through to any
    // handler registered for the method.
    if (method == QLatin1String("notifications/progress")) {
        try {
            auto token = params->find("progressToken");
            std::optional<qint64> id = token != params->end() ? integerId(*token) : std::nullopt;
            if (id) {
                auto handler = progressHandlers_.find(*id);
                if (handler != progressHandlers_.end()) {
                    McpProgress progress;
                    progress.progress = optNumber(*params, "progress");
                    progress.total = optNumber(*params, "total");
                    if (auto m = params->find("message"); m != params->end() && !m->is_null()) {
                        if (!m->is_string())
                            throw JsonTypeError(QStringLiteral("progress message is not text"));
                        progress.message = QString::fromStdString(m->get<std::string>());
                    }
                    // Copied because the handler may cancel its own request, which erases the map
                    // entry it would otherwise be running from.
                    auto fn = handler->second;
                    fn(progress);
                }
            }
        } catch (...) {
            // A bad progress notification or a failing handler must not end the session.
        }
    }
    auto handler = notificationHandlers_.find(method);
    if (handler == notificationHandlers_.end())
        return;
    try {
        // A copy again, since the handler may register another for the same method while it runs.
        // What it throws is dropped here, so it does not reach the transport's signal.
        auto fn = handler->second;
        fn(*params);
    } catch (...) {
    }
}

void McpJsonRpc::handleServerRequest(const Json& message)
{
    const Json& methodValue = message["method"];
    const Json& id = message["id"];
    // Without a usable method and id nothing is answered, nor is a request whose params are
    // neither an object, null nor absent.
    if (!methodValue.is_string() || !answerableId(id))
        return;
    auto params = incomingParams(message);
    if (!params)
        return;
    const QString method = QString::fromStdString(methodValue.get<std::string>());
    auto handler = requestHandlers_.find(method);
    if (handler == requestHandlers_.end()) {
        sendQuietly(Json{{"jsonrpc", "2.0"},
                         {"id", id},
                         {"error", {{"code", kMethodNotFound}, {"message", QString(QStringLiteral("Method not found: ") + method).toStdString()}}}},
                    "McpJsonRpc: method-not-found reply");
        return;
    }
    // Beyond the limit the server gets an error at once and no task is started, which bounds the
    // handlers and params held at one time.
    if (serverRequestsInFlight_ >= kMaxServerRequestsInFlight) {
        sendQuietly(Json{{"jsonrpc", "2.0"},
                         {"id", id},
                         {"error", {{"code", kInternalError}, {"message", "Too many requests from the server at once"}}}},
                    "McpJsonRpc: busy reply");
        return;
    }
    // Counted here and not in the task, which yields before calling its handler; otherwise a run
    // of requests could pass the check before any was counted.
    ++serverRequestsInFlight_;
    scope_.spawn([this, id, method, params = std::move(*params), fn = handler->second]() mutable {
        return answerServerRequest(id, method, std::move(params), std::move(fn));
    }, "McpJsonRpc: server request");
}

Task<void> McpJsonRpc::answerServerRequest(Json id, QString method, Json params, RequestHandler handler)
{
    // Counted until the reply is handed on, also when the task ends early.
    struct InFlight {
        // Weak, because the task's frame may be destroyed after the session, when there is no
        // counter left to lower.
        std::weak_ptr<McpJsonRpc*> session;
        ~InFlight()
        {
            if (auto s = session.lock())
                --(*s)->serverRequestsInFlight_;
        }
    } inFlight{self_};
    // The handler runs in a task of its own, after the message that carried the request.
    co_await sleepFor(0);
    Json reply;
    try {
        Json result = co_await handler(std::move(params));
        if (closed_)
            co_return;
        reply = Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
    } catch (const CancelledError&) {
        // Cancellation must end the task; the handler below would turn it into an error reply to
        // the server.
        throw;
    } catch (...) {
        if (closed_)
            co_return;
        reply = Json{{"jsonrpc", "2.0"},
                     {"id", id},
                     {"error", {{"code", kInternalError}, {"message", failureText(std::current_exception()).toStdString()}}}};
    }
    auto transport = transport_;
    QString sendFailure;
    try {
        // Sent as a copy, because reply is inspected again if the send fails.
        co_await transport->send(reply);
        co_return;
    } catch (const CancelledError&) {
        throw;
    } catch (...) {
        // Only the text is kept here, as a coroutine cannot await inside a catch block; the second
        // send has to follow outside it.
        sendFailure = failureText(std::current_exception());
    }
    // Only a result that could not be sent is followed by an error, so the server's request still
    // gets an answer. A failed error reply is not tried again.
    if (closed_ || !reply.contains("result"))
        co_return;
    Json failed = {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", kInternalError}, {"message", sendFailure.toStdString()}}}};
    co_await transport->send(std::move(failed));
}

void McpJsonRpc::sendQuietly(Json message, const char* context)
{
    // With no task scope installed, the message does not depend on the task that happened to
    // trigger it. The empty session and id 0 mean that a failure settles no call.
    AsyncContext::Installed unbound(nullptr);
    spawnDetached(watchSend({}, 0, transport_->send(std::move(message))), context);
}

void McpJsonRpc::cancelRequest(qint64 id)
{
    const auto call = pending_.find(id);
    if (call == pending_.end())
        return;
    // Read before takePending erases the entry that call points to.
    const bool sent = call->second.sent;
    auto result = takePending(id);
    result->completeError(std::make_exception_ptr(McpRequestCancelled(id, kCancelReason)));
    if (sent)
        transport_->abandon(Json(id));
    // A request that never went out is unknown to the server, so no cancellation is announced for
    // it.
    if (sent && !closed_)
        sendQuietly(Json{{"jsonrpc", "2.0"},
                         {"method", "notifications/cancelled"},
                         {"params", {{"requestId", id}, {"reason", kCancelReason.toStdString()}}}},
                    "McpJsonRpc: cancel notification");
}

void McpJsonRpc::failAllPending(const std::exception_ptr& error)
{
    // Moved out first, so that a call started or cancelled while these are being failed changes
    // the fresh map and not the one being walked.
    auto calls = std::move(pending_);
    pending_.clear();
    progressHandlers_.clear();
    for (auto& [id, call] : calls) {
        // Stopped before the call completes, so that its timeout can no longer fire.
        call.timer.reset();
        call.result.completeError(error);
    }
}

void McpJsonRpc::onTransportError(std::exception_ptr error)
{
    // Fails the waiting calls only; closed_ is untouched, so later requests are still accepted.
    failAllPending(error);
}

void McpJsonRpc::onTransportDone()
{
    failAllPending(std::make_exception_ptr(McpTransportClosedError(QStringLiteral("MCP transport closed before request completed"))));
    closed_ = true;
}

Task<void> McpJsonRpc::close()
{
    if (closed_)
        co_return;
    // Set before the calls are failed, so that a repeated close returns at once and a server
    // request still in its handler sends no reply.
    closed_ = true;
    failAllPending(std::make_exception_ptr(McpTransportClosedError(QStringLiteral("McpJsonRpc closed"))));
    // Done before the transport closes, so that its closing signals no longer come back here.
    disconnectTransport();
    auto transport = transport_;
    co_await transport->close();
}

} // namespace tallisk
