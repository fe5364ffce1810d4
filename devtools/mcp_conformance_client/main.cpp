// The MCP client as the conformance runner drives it: `mcp_conformance_client <server url>`
// with the scenario in MCP_CONFORMANCE_SCENARIO. Speaks streamable HTTP, calls every tool the
// server lists with arguments built from the tool's input schema, answers the server's
// elicitations through the application's elicitation controller as a user who accepts the
// form as it opens, and meets a 401 with the application's OAuth flow. Prints what it did and
// exits 0 when every step worked.
#include "app/components/mcp_elicitation_dialog.h"
#include "platform/in_memory_secure_store.h"
#include "services/api/llm_http.h"
#include "services/mcp/auth/mcp_oauth_provider.h"
#include "services/mcp/auth/mcp_oauth_token_store.h"
#include "services/mcp/mcp_client.h"
#include "services/mcp/mcp_elicitation.h"
#include "services/mcp/transport/mcp_http_transport.h"
#include "utils/async/task.h"
#include "utils/exception_text.h"
#include "utils/json_schema.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QTimer>
#include <QtCore/QUrl>

#include <algorithm>
#include <cmath>
#include <iostream>

using namespace tallisk;
using namespace std::chrono_literals;

namespace {

constexpr int kMaxSchemaDepth = 8;

std::optional<Json> member(const Json& schema, const char* key)
{
    if (!schema.is_object())
        return std::nullopt;
    const auto it = schema.find(key);
    if (it == schema.end() || it->is_null())
        return std::nullopt;
    return std::optional<Json>(std::in_place, *it);
}

QString typeOf(const Json& schema)
{
    const std::optional<Json> type = member(schema, "type");
    if (type && type->is_string())
        return QString::fromStdString(type->get<std::string>());
    // A list of types: the first that is not null.
    if (type && type->is_array())
        for (const Json& t : *type)
            if (t.is_string() && t != "null")
                return QString::fromStdString(t.get<std::string>());
    return member(schema, "properties") ? QStringLiteral("object") : QString();
}

// A value the schema accepts: what the schema itself offers (const, default, an example, the
// first enum member) before a plain value of its type. Numbers count up, so two number
// arguments differ and a result shows which went where.
Json sampleValue(const Json& schema, int depth, int& counter)
{
    for (const char* key : {"const", "default"})
        if (const std::optional<Json> v = member(schema, key))
            return *v;
    if (const std::optional<Json> examples = member(schema, "examples"); examples && examples->is_array() && !examples->empty())
        return examples->front();
    if (const std::optional<Json> values = member(schema, "enum"); values && values->is_array() && !values->empty())
        return values->front();
    for (const char* key : {"anyOf", "oneOf"})
        if (const std::optional<Json> options = member(schema, key); options && options->is_array() && !options->empty())
            return sampleValue(options->front(), depth + 1, counter);
    const QString type = typeOf(schema);
    if (type == u"object") {
        Json out = Json::object();
        if (depth >= kMaxSchemaDepth)
            return out;
        const std::optional<Json> properties = member(schema, "properties");
        const std::optional<Json> required = member(schema, "required");
        if (!properties || !properties->is_object())
            return out;
        for (auto p = properties->begin(); p != properties->end(); ++p) {
            const bool needed = required && required->is_array()
                && std::find(required->begin(), required->end(), Json(p.key())) != required->end();
            // Optional members go only when the schema offers a value for them.
            if (needed || member(p.value(), "default") || member(p.value(), "const") || member(p.value(), "examples"))
                out[p.key()] = sampleValue(p.value(), depth + 1, counter);
        }
        return out;
    }
    if (type == u"array") {
        Json out = Json::array();
        const std::optional<Json> minItems = member(schema, "minItems");
        const std::optional<Json> items = member(schema, "items");
        const qint64 count = minItems && minItems->is_number_integer() ? std::min<qint64>(minItems->get<qint64>(), 16) : 0;
        for (qint64 i = 0; i < count && depth < kMaxSchemaDepth; ++i)
            out.push_back(sampleValue(items.value_or(Json::object()), depth + 1, counter));
        return out;
    }
    if (type == u"integer" || type == u"number") {
        qint64 n = ++counter;
        if (const std::optional<Json> minimum = member(schema, "minimum"); minimum && minimum->is_number())
            n = std::max<qint64>(n, qint64(std::ceil(minimum->get<double>())));
        return n;
    }
    if (type == u"boolean")
        return true;
    if (type == u"null")
        return Json();
    return "sample";
}

Json argumentsFor(const McpToolDescriptor& tool)
{
    int counter = 0;
    Json arguments = sampleValue(tool.inputSchema, 0, counter);
    return arguments.is_object() ? arguments : Json::object();
}

QString schemaIssues(const Json& schema, const Json& instance)
{
    QStringList parts;
    for (const JsonSchemaIssue& issue : JsonSchemaValidator(schema).validate(instance))
        parts << (issue.instancePath.isEmpty() ? QStringLiteral("(root)") : issue.instancePath) + QStringLiteral(": ") + issue.message;
    return parts.join(QStringLiteral("; "));
}

// The user's browser on the authorisation page: the scenario's server approves at once, and its
// redirects lead to the app's callback listener.
Task<void> openLikeABrowser(QUrl url)
{
    LlmHttpClient http;
    for (int hop = 0; hop < 5; ++hop) {
        LlmHttpRequest request;
        request.url = url;
        request.method = "GET";
        request.timeoutMs = 20000;
        const LlmHttpResponse response = co_await http.post(std::move(request));
        std::optional<QByteArray> location;
        for (const auto& [name, value] : response.headers)
            if (name.compare("location", Qt::CaseInsensitive) == 0)
                location = value;
        if (response.status < 300 || response.status >= 400 || !location)
            co_return;
        url = url.resolved(QUrl::fromEncoded(*location));
    }
}

// One connection: the handshake, then every tool the server lists. A 401 comes out as
// McpHttpException for the caller to authorise.
Task<int> runSession(QUrl url, McpHeaders headers, QString scenario)
{
    auto transport = std::make_shared<McpHttpTransport>(url, std::move(headers));
    McpClient client(transport);
    auto elicitation = std::make_shared<McpElicitationController>();
    // The user accepts the form as it opens: the values the dialog starts from.
    QObject::connect(elicitation.get(), &McpElicitationController::changed, elicitation.get(), [controller = elicitation.get()] {
        const McpPendingElicitationPtr pending = controller->state();
        if (!pending || pending->mode != McpElicitationMode::form)
            return;
        std::cout << "elicitation: " << pending->message.toStdString() << std::endl;
        const Json values = mcpElicitationInitialJson(pending->fields);
        QTimer::singleShot(0, controller, [controller, values] { controller->submit(values); });
    });
    McpElicitationHandle ask = [elicitation](McpElicitationRequest request, QString serverName) {
        return elicitation->handle(std::move(request), std::move(serverName));
    };
    client.onServerRequest([ask](Json params) { return handleElicitationCreate(std::move(params), ask, QStringLiteral("conformance")); });

    int code = 0;
    std::exception_ptr failure;
    try {
        co_await client.initialize();
        transport->setProtocolVersion(client.protocolVersion().value_or(QString()));
        // As the connection manager does: server requests not tied to a call come on this stream.
        std::exception_ptr noStream;
        try {
            co_await transport->openServerStream();
        } catch (...) {
            noStream = std::current_exception();
        }
        if (noStream)
            std::cout << "server push stream unavailable: " << exceptionText(noStream).toStdString() << std::endl;
        const auto tools = co_await client.listTools();
        std::cout << scenario.toStdString() << ": " << tools.size() << " tools" << std::endl;
        for (const auto& tool : tools) {
            Json arguments = argumentsFor(tool);
            std::cout << tool.name.toStdString() << " " << toJsonText(arguments).toStdString() << std::endl;
            // The suite's servers take any arguments; the schema is what says they are right.
            if (const QString errors = schemaIssues(tool.inputSchema, arguments); !errors.isEmpty()) {
                std::cerr << "failed: the arguments for " << tool.name.toStdString() << " do not fit its schema: " << errors.toStdString() << std::endl;
                code = 1;
                continue;
            }
            const auto result = co_await client.callTool(tool.name, std::move(arguments), AbortSignal(), Json::object(), {}, 30s);
            std::cout << "  -> " << toJsonText(Json(result.content.isEmpty() ? Json() : result.content[0])).toStdString() << std::endl;
            if (result.isError) {
                std::cerr << "failed: " << tool.name.toStdString() << " answered with an error" << std::endl;
                code = 1;
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    elicitation->dispose();
    co_await client.close();
    if (failure)
        std::rethrow_exception(failure);
    co_return code;
}

Task<int> runScenario(QUrl url, QString scenario)
{
    McpServerConfig config;
    config.type = McpTransport::http;
    config.url = url.toString();
    config.oauth = McpOAuthConfig{};
    const QString serverName = QStringLiteral("conformance");
    McpOAuthProvider oauth(std::make_shared<McpOAuthTokenStore>(std::make_shared<InMemorySecureStore>()), &openLikeABrowser);
    McpHeaders headers;
    for (int attempt = 0;; ++attempt) {
        bool unauthorised = false;
        try {
            co_return co_await runSession(url, headers, scenario);
        } catch (const McpHttpException& e) {
            if (e.statusCode() != 401 || attempt > 0) {
                std::cerr << "failed: " << e.what() << std::endl;
                co_return 1;
            }
            unauthorised = true;
        } catch (...) {
            std::cerr << "failed: " << exceptionText(std::current_exception()).toStdString() << std::endl;
            co_return 1;
        }
        if (!unauthorised)
            co_return 1;
        // As the user's "authenticate" does: the app's OAuth flow, then a new connection.
        std::optional<QString> authorization;
        try {
            co_await oauth.authorize(config, serverName);
            authorization = co_await oauth.buildAuthorizationHeader(config, serverName);
        } catch (...) {
            std::cerr << "failed: authorisation: " << exceptionText(std::current_exception()).toStdString() << std::endl;
            co_return 1;
        }
        if (!authorization) {
            std::cerr << "failed: no token after authorisation" << std::endl;
            co_return 1;
        }
        std::cout << "authorised" << std::endl;
        headers = {{QStringLiteral("Authorization"), *authorization}};
    }
}

Task<void> runAndQuit(QUrl url, QString scenario)
{
    const int code = co_await runScenario(std::move(url), std::move(scenario));
    QCoreApplication::exit(code);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 2) {
        std::cerr << "usage: mcp_conformance_client <server url>" << std::endl;
        return 2;
    }
    spawnDetached(runAndQuit(QUrl(args.last()), qEnvironmentVariable("MCP_CONFORMANCE_SCENARIO")), "conformance client");
    return app.exec();
}
