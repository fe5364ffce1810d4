#include "localbackend/llm_proxy.h"

#include "localbackend/backend_http.h"
#include "localbackend/client_json.h"
#include "localbackend/http/http_response_head.h"
#include "localbackend/http/http_server.h"
#include "localbackend/local_backend.h"
#include "localbackend/local_sql.h"
#include "utils/json.h"
#include "utils/json_limits.h"

#include "services/api/llm_http.h"
#include "utils/async/abort_signal.h"
#include "utils/async/completer.h"
#include "utils/async/timeout.h"
#include "utils/network_error.h"

#include <QtCore/QPointer>
#include <QtCore/QElapsedTimer>
#include <QtCore/QTimer>
#include <QtCore/QUrl>

#include <QtNetwork/QAbstractSocket>

namespace tallisk::localbackend {

QList<TableDef> llmModelTables()
{
    TableDef catalog;
    catalog.name = QStringLiteral("cc_ai_models");
    catalog.columns = {
        {QStringLiteral("id"), ColumnType::Text, true, {}},
        {QStringLiteral("display_name"), ColumnType::Text, false, {}},
        {QStringLiteral("enabled"), ColumnType::Boolean, false, {}},
        {QStringLiteral("sort_order"), ColumnType::Integer, false, {}},
        {QStringLiteral("mode"), ColumnType::Text, true, {}},
        {QStringLiteral("children"), ColumnType::Json, false, {}},
        {QStringLiteral("context_window"), ColumnType::Integer, false, {}},
        {QStringLiteral("max_output_tokens"), ColumnType::Integer, false, {}},
        {QStringLiteral("max_output_tokens_escalated"), ColumnType::Integer, false, {}},
        {QStringLiteral("params"), ColumnType::Json, false, {}},
        {QStringLiteral("is_default_small_fast"), ColumnType::Boolean, false, {}},
    };
    catalog.primaryKey = {QStringLiteral("id")};
    catalog.readableByAll = true;

    TableDef custom;
    custom.name = QStringLiteral("cc_user_custom_models");
    custom.columns = {
        {QStringLiteral("id"), ColumnType::Text, true, QStringLiteral("uuid")},
        {QStringLiteral("user_id"), ColumnType::Text, true, {}},
        {QStringLiteral("display_name"), ColumnType::Text, false, {}},
        {QStringLiteral("mode"), ColumnType::Text, false, {}},
        {QStringLiteral("children"), ColumnType::Json, false, {}},
        {QStringLiteral("context_window"), ColumnType::Integer, false, {}},
        {QStringLiteral("max_output_tokens"), ColumnType::Integer, false, {}},
        {QStringLiteral("max_output_tokens_escalated"), ColumnType::Integer, false, {}},
        {QStringLiteral("created_at"), ColumnType::Timestamp, false, QStringLiteral("now")},
        {QStringLiteral("updated_at"), ColumnType::Timestamp, false, QStringLiteral("now")},
    };
    custom.primaryKey = {QStringLiteral("id")};
    custom.ownerColumn = QStringLiteral("user_id");
    return {catalog, custom};
}

namespace {

// The proxy's own failures carry a code, which the app shows in its interface language, and
// the model's name for its text; "error" says it in English for any other reader.
HttpResponse fail(int status, const char* code, const QString& message, const QString& model = {})
{
    Json body{{"error", message}, {"code", code}};
    if (!model.isEmpty())
        body["model"] = model;
    return HttpResponse::json(status, toJsonBytes(body));
}

void reply(http::HttpExchange& ex, const HttpResponse& r)
{
    ex.write(r.toBytes(false));
    ex.finish();
}

// A provider address as every user sees it: without the credentials a user-info part or a
// query may carry. The proxy alone calls the address as configured.
QString shownAddress(const QString& base)
{
    QUrl url(base);
    if (url.userInfo().isEmpty() && !url.hasQuery() && !url.hasFragment())
        return base;
    url.setUserInfo(QString());
    url.setQuery(QString());
    url.setFragment(QString());
    return url.toString();
}

// The endpoint of a configured model, as the catalogue shows it (which callers name) or in full.
QString endpointOf(const Json& child, bool shown)
{
    QString base = jsonString(child, "base_url");
    if (shown)
        base = shownAddress(base);
    const QString suffix = jsonString(child, "protocol") == QLatin1String("rarudarud") ? QStringLiteral("/v1/messages") : QStringLiteral("/chat/completions");
    QUrl url(base);
    if (!shown && url.hasQuery()) {
        QString path = url.path();
        if (path.endsWith(u'/'))
            path.chop(1);
        url.setPath(path + suffix);
        return url.toString(QUrl::FullyEncoded);
    }
    if (base.endsWith(u'/'))
        base.chop(1);
    return base + suffix;
}

bool isHopByHop(const QByteArray& name)
{
    const QByteArray n = name.toLower();
    return n == "content-length" || n == "transfer-encoding" || n == "connection" || n == "keep-alive" || n == "content-encoding";
}

// A provider's reply waits in the proxy up to this much while its caller is slower, then the
// proxy stops reading it until the caller has taken some.
constexpr qint64 kHeldForCallerBytes = 1024 * 1024;

QByteArray chunk(const QByteArray& bytes)
{
    return QByteArray::number(qlonglong(bytes.size()), 16) + "\r\n" + bytes + "\r\n";
}

} // namespace

LlmProxy::LlmProxy(const Json& settings, QObject* parent) : QObject(parent)
{
    auto list = settings.find("llm_models");
    if (list == settings.end() || !list->is_array())
        return;
    int order = int(list->size());
    for (const Json& m : *list) {
        if (!m.is_object() || jsonString(m, "id").isEmpty())
            continue;
        ProxyModel pm;
        pm.id = jsonString(m, "id");
        Json rowChildren = Json::object();
        auto children = m.find("children");
        if (children != m.end() && children->is_object())
            for (auto c = children->begin(); c != children->end(); ++c) {
                if (!c.value().is_object())
                    continue;
                Json kept = c.value();
                kept.erase("api_key");
                kept.erase("api_key_env");
                Json shown = kept;
                if (shown.contains("base_url"))
                    shown["base_url"] = shownAddress(jsonString(kept, "base_url")).toStdString();
                // A model of the user's own settings is free unless they price it; a price that
                // is there but not a number stays, so the app names the field to fix.
                for (const char* price : {"input_price_per_mtok", "output_price_per_mtok", "cache_read_price_per_mtok", "cache_write_price_per_mtok"})
                    if (!shown.contains(price))
                        shown[price] = 0;
                QString key = jsonString(c.value(), "api_key");
                if (key.isEmpty() && !jsonString(c.value(), "api_key_env").isEmpty())
                    key = qEnvironmentVariable(jsonString(c.value(), "api_key_env").toUtf8().constData());
                pm.childKeys << QString::fromStdString(c.key());
                pm.children << kept;
                pm.apiKeys << key;
                rowChildren[c.key()] = shown;
            }
        pm.row = Json{{"id", pm.id},
                      {"display_name", m.value("display_name", pm.id.toStdString())},
                      {"enabled", m.value("enabled", true)},
                      {"sort_order", m.value("sort_order", Json(order--))},
                      {"mode", m.value("mode", std::string("single"))},
                      {"children", rowChildren},
                      {"context_window", m.value("context_window", Json())},
                      {"max_output_tokens", m.value("max_output_tokens", Json())},
                      {"max_output_tokens_escalated", m.value("max_output_tokens_escalated", Json())},
                      {"params", m.value("params", Json())},
                      {"is_default_small_fast", m.value("is_default_small_fast", false)}};
        models_ << pm;
    }
}

LlmProxy::~LlmProxy() = default;

void LlmProxy::writeCatalog(SqlConnection& db) const
{
    const QList<TableDef> tables = llmModelTables();
    const TableDef& t = tables[0];
    db.transaction([&] {
        db.execute(QStringLiteral("DELETE FROM cc_ai_models"));
        for (const ProxyModel& m : models_) {
            QStringList names;
            QStringList marks;
            SqlParams values;
            for (const ColumnDef& c : t.columns) {
                names << u'"' + c.name + u'"';
                marks << QStringLiteral("?");
                values.push_back(sqlValue(toStored(c, m.row.value(c.name.toStdString(), Json()))));
            }
            db.execute(QStringLiteral("INSERT INTO cc_ai_models (%1) VALUES (%2)").arg(names.join(u','), marks.join(u',')), values);
        }
    });
}

namespace {
// How long a call may go on: the provider's gaps, the whole call, its least average rate.
struct CallLimits {
    int idleMs = 0;
    int totalMs = 0;
    qint64 minBytesPerSecond = 0;
};
Task<void> passOn(LlmHttpRequest upstream, CallLimits limits, http::HttpExchange ex, std::shared_ptr<void> held);

// A call past a cap on calls at once: when one of them ends, this one may go.
HttpResponse tooManyCalls(const std::string& which, int cap)
{
    HttpResponse r = fail(429, "too_many_calls",
                          QString::fromStdString("too many model calls at once " + which + ": at most " + std::to_string(cap) + "; try again when one has ended"));
    r.withHeader("Retry-After", "5");
    return r;
}
}

void LlmProxy::serve(const HttpRequest& req, const Caller& caller, http::HttpExchange ex)
{
    if (caller.role != Caller::Role::Authenticated)
        return reply(ex, fail(401, "unauthorized", QStringLiteral("unauthorized")));
    auto body = parseClientJson(req.body);
    if (!body || !body->is_object() || !body->contains("body") || !(*body)["body"].is_object())
        return reply(ex, fail(400, "invalid_body", QStringLiteral("invalid body")));
    const QString modelId = jsonString(*body, "model_id");
    const QString providerUrl = jsonString(*body, "provider_url");
    const QString authStyle = jsonString(*body, "auth_style");
    const QString role = jsonString(*body, "role");
    if (authStyle != QLatin1String("bearer") && authStyle != QLatin1String("x-api-key"))
        return reply(ex, fail(400, "invalid_body", QStringLiteral("auth_style must be \"bearer\" or \"x-api-key\"")));
    const ProxyModel* model = nullptr;
    for (const ProxyModel& m : models_)
        if (m.id == modelId)
            model = &m;
    if (!model)
        return reply(ex, fail(404, "unknown_model", QStringLiteral("unknown model: ") + modelId, modelId));
    // Only the endpoints the settings name for this model get its key.
    int child = -1;
    for (int i = 0; i < model->children.size(); ++i) {
        const bool roleFits = role == QLatin1String("vision") ? model->childKeys[i] != QLatin1String("chat_tools")
                                                             : model->childKeys[i] != QLatin1String("vision");
        if (roleFits && endpointOf(model->children[i], true) == providerUrl)
            child = i;
    }
    const QString shownName = QString::fromStdString(model->row.value("display_name", modelId.toStdString()));
    if (child < 0)
        return reply(ex, fail(403, "endpoint_refused", QStringLiteral("provider_url is not an endpoint configured for model ") + modelId, shownName));
    const QString key = model->apiKeys[child];
    if (key.isEmpty())
        return reply(ex, fail(424, "no_api_key",
                              QStringLiteral("model %1 has no API key: set api_key or api_key_env for it under llm_models in the local backend's settings.json")
                                  .arg(shownName),
                              shownName));

    LlmHttpRequest upstream;
    upstream.url = QUrl(endpointOf(model->children[child], false));
    upstream.headers = {{"Content-Type", "application/json"}};
    const bool stream = (*body)["body"].value("stream", false);
    if (stream)
        upstream.headers.append({QByteArray("Accept"), QByteArray("text/event-stream")});
    if (authStyle == QLatin1String("bearer")) {
        upstream.headers.append({QByteArray("Authorization"), "Bearer " + key.toUtf8()});
    } else {
        upstream.headers.append({QByteArray("x-api-key"), key.toUtf8()});
        upstream.headers.append({QByteArray("rarudarud-version"), QByteArray("2023-06-01")});
    }
    upstream.body = toJsonBytes((*body)["body"]);
    upstream.timeoutMs = std::min(headTimeoutMs_, totalTimeoutMs_);
    // Each call holds the caller's socket and one to the provider for as long as the provider
    // takes: the calls at once are capped, and the provider's socket counts with the server's.
    if (perAccount_ >= 0 && calls_->byAccount.value(caller.userId) >= perAccount_)
        return reply(ex, tooManyCalls("for one account", perAccount_));
    if (total_ >= 0 && calls_->total >= total_)
        return reply(ex, tooManyCalls("on this server", total_));
    std::shared_ptr<void> descriptors = hold_ ? hold_(1) : std::shared_ptr<void>();
    if (hold_ && !descriptors) {
        HttpResponse full = fail(503, "server_full", QStringLiteral("the server has no room for another provider call now"));
        full.withHeader("Retry-After", "5");
        return reply(ex, full);
    }
    ++calls_->total;
    ++calls_->byAccount[caller.userId];
    std::shared_ptr<void> held(new int(0), [calls = calls_, account = caller.userId, descriptors](int* p) {
        --calls->total;
        if (--calls->byAccount[account] <= 0)
            calls->byAccount.remove(account);
        delete p;
    });
    spawnDetached(passOn(std::move(upstream), {idleTimeoutMs_, totalTimeoutMs_, minBytesPerSecond_}, ex, std::move(held)), "llm proxy");
}

// The provider's reply goes on to the caller as it comes, through the application's own bounded
// client (a connection of its own per call, so one user's stream never waits for another's), and
// only as fast as the caller takes it: the provider is read while the caller holds less than
// kHeldForCallerBytes, so a flood fills the provider's connection, not this process.
namespace {
Task<void> passOn(LlmHttpRequest upstream, CallLimits limits, http::HttpExchange ex, std::shared_ptr<void> held)
{
    // The call's place among the calls at once, and its descriptors, go when it ends.
    const std::shared_ptr<void> place = std::move(held);
    const int idleMs = limits.idleMs;
    QElapsedTimer since;
    since.start();
    qint64 passed = 0;
    auto abort = std::make_shared<AbortSignal>();
    upstream.abort = abort;
    // The caller's connection going away ends the upstream call with it.
    QObject guard;
    QPointer<QObject> socket = ex.context();
    if (socket)
        QObject::connect(socket, &QObject::destroyed, &guard, [abort] { abort->abort(); });
    LlmHttpClient http;
    std::unique_ptr<LlmStreamedBody> reply;
    try {
        reply = co_await http.stream(std::move(upstream));
    } catch (const NetworkError& e) {
        if (ex.alive())
            tallisk::localbackend::reply(ex, e.failure() == NetworkFailure::timeout
                                                 ? fail(504, "provider_timeout", QStringLiteral("the provider did not answer in time"))
                                                 : fail(502, "provider_unreachable", QStringLiteral("the provider could not be reached: ") + e.message()));
        co_return;
    }
    if (!ex.alive())
        co_return;
    http::HeaderList headers;
    for (const auto& [k, v] : reply->headers())
        if (!isHopByHop(k))
            headers.append({k, v});
    ex.write(http::responseHead(reply->status(), headers, -1, http::ConnectionHeader::KeepAlive));
    for (;;) {
        // A caller that is behind is waited for, as long as it keeps taking within the idle time.
        while (ex.alive() && ex.unsent() >= kHeldForCallerBytes) {
            Completer<void> taken;
            QObject waiting;
            if (auto* s = qobject_cast<QAbstractSocket*>(ex.context()))
                QObject::connect(s, &QAbstractSocket::bytesWritten, &waiting, [taken]() mutable { taken.complete(); });
            if (QObject* c = ex.context())
                QObject::connect(c, &QObject::destroyed, &waiting, [taken]() mutable { taken.complete(); });
            auto idle = std::make_shared<bool>(false);
            auto timer = detail::startTimer(idleMs, [taken, idle]() mutable {
                *idle = true;
                taken.complete();
            });
            co_await taken.future();
            if (*idle) {
                ex.close();
                co_return;
            }
        }
        if (!ex.alive())
            co_return;
        bool timedOut = false;
        std::optional<QByteArray> piece;
        const qint64 left = limits.totalMs - since.elapsed();
        if (left <= 0) {
            ex.close();
            co_return;
        }
        try {
            piece = co_await reply->next(int(std::min<qint64>(idleMs, left)), &timedOut);
        } catch (const NetworkError&) {
            // The provider's stream broke: so does the one passed on.
            ex.close();
            co_return;
        }
        if (!ex.alive())
            co_return;
        if (timedOut) {
            ex.close();
            co_return;
        }
        if (!piece) {
            ex.write("0\r\n\r\n");
            ex.finish();
            co_return;
        }
        ex.write(chunk(*piece));
        passed += piece->size();
        // A provider that keeps each gap under the idle time while sending next to nothing.
        if (const qint64 ms = since.elapsed(); ms > idleMs && passed * 1000 < limits.minBytesPerSecond * ms) {
            ex.close();
            co_return;
        }
    }
}
} // namespace

} // namespace tallisk::localbackend
