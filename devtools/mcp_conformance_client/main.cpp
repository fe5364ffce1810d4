// The MCP client as the conformance runner drives it: `mcp_conformance_client <server url>`
// with the scenario in MCP_CONFORMANCE_SCENARIO. Speaks streamable HTTP; prints what it did
// and exits 0 when every step worked.
#include "services/mcp/mcp_client.h"
#include "services/mcp/transport/mcp_http_transport.h"
#include "utils/async/task.h"
#include "utils/exception_text.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QUrl>

#include <iostream>

using namespace tallisk;
using namespace std::chrono_literals;

namespace {
Task<int> runScenario(QUrl url, QString scenario)
{
    auto transport = std::make_shared<McpHttpTransport>(url);
    McpClient client(transport);
    int code = 0;
    try {
        co_await client.initialize();
        transport->setProtocolVersion(client.protocolVersion().value_or(QString()));
        const auto tools = co_await client.listTools();
        std::cout << "tools: " << tools.size() << std::endl;
        if (scenario == QLatin1String("tools_call")) {
            for (const auto& tool : tools) {
                Json arguments = {{"a", 5}, {"b", 7}};
                const auto result = co_await client.callTool(tool.name, std::move(arguments), AbortSignal(), Json::object(), {}, 30s);
                std::cout << tool.name.toStdString() << ": " << toJsonText(Json(result.content.isEmpty() ? Json() : result.content[0])).toStdString() << std::endl;
            }
        }
    } catch (...) {
        std::cerr << "failed: " << exceptionText(std::current_exception()).toStdString() << std::endl;
        code = 1;
    }
    co_await client.close();
    co_return code;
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
