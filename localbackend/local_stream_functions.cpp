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
    HttpResponse error;
    auto caller = authorize(req, error, false);
    if (!caller) {
        exchange.write(error.toBytes(false));
        exchange.finish();
        return true;
    }
    (*serve)(*this, req, *caller, exchange);
    return true;
}

} // namespace tallisk::localbackend
