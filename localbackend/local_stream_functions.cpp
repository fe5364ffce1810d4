// Edge functions whose answers stream: they write to the exchange as the reply arrives.
#include "localbackend/backend_http.h"
#include "localbackend/http/http_server.h"
#include "localbackend/llm_proxy.h"
#include "localbackend/local_backend.h"
#include "localbackend/route_table.h"

namespace tallisk::localbackend {

bool LocalBackend::serveStreamingFunction(const HttpRequest& req, http::HttpExchange& exchange)
{
    using Serve = void (*)(LocalBackend&, const HttpRequest&, const Caller&, http::HttpExchange&);
    static const RouteTable<Serve> functions{
        {QStringLiteral("POST"), QStringLiteral("/functions/v1/llm-proxy"),
         [](LocalBackend& b, const HttpRequest& r, const Caller& c, http::HttpExchange& ex) { b.llmProxy_->serve(r, c, ex); }},
    };
    const Serve* serve = functions.find(req.method, req.path);
    if (!serve)
        return false;
    // The signed-in user's bearer token alone admits the call, as the hosted functions do.
    const QByteArray auth = req.headers.value("authorization");
    bool expired = false;
    std::optional<Caller> caller;
    if (auth.startsWith("Bearer ") || auth.startsWith("bearer "))
        caller = callerFromToken(auth.mid(7).trimmed(), &expired);
    if (!caller || caller->role != Caller::Role::Authenticated) {
        exchange.write(HttpResponse::json(401, toJsonBytes(Json{{"error", expired ? "JWT expired" : "unauthorized"}})).toBytes(false));
        exchange.finish();
        return true;
    }
    (*serve)(*this, req, *caller, exchange);
    return true;
}

} // namespace tallisk::localbackend
