#pragma once

#include <QtCore/QHash>

#include "services/mcp/mcp_json_rpc.h"
#include "utils/async/abort_signal.h"
#include "utils/json.h"
#include "utils/files/path_style.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace tallisk {

// The most tools, prompts or resources one server's list may offer; the rest are left out with a
// note, so that a server cannot flood every turn's tool list or the memory with its entries.
inline constexpr qsizetype kMcpMaxListedItems = 1000;
// The most content blocks a tool's result keeps; a note after them says how many were left out.
inline constexpr qsizetype kMcpMaxResultBlocks = 1000;

class McpTransportConnection;

enum class McpTransport { stdio, sse, http, ws };
// Every transport, in the order the configuration's reader tries their names; what reads or
// tests every transport walks this.
inline constexpr std::array kMcpTransports{McpTransport::stdio, McpTransport::sse, McpTransport::http, McpTransport::ws};
// "McpTransport.stdio" and so on.
QString mcpTransportText(McpTransport transport);

struct McpServerInfo {
    QString name = QStringLiteral("unknown");
    QString version = QStringLiteral("0.0.0");

    bool operator==(const McpServerInfo&) const = default;
};

struct McpServerCapabilities {
    bool tools = false;
    bool resources = false;
    bool prompts = false;

    bool operator==(const McpServerCapabilities&) const = default;
};

struct McpToolDescriptor {
    // Cleaned of invisible and direction characters: what is shown and named to the model.
    QString name;
    QString description;
    Json inputSchema = Json::object();
    Json annotations = Json::object();
    Json meta = Json::object();
    // As the server listed it, where cleaning changed it: what a call sends.
    QString listedName;

    bool operator==(const McpToolDescriptor&) const = default;
};

struct McpPromptDescriptor {
    QString name;
    QString description;
    Json arguments = Json::array(); // objects only

    bool operator==(const McpPromptDescriptor&) const = default;
};

struct McpResourceDescriptor {
    QString uri;
    QString name;
    QString description;
    std::optional<QString> mimeType;

    bool operator==(const McpResourceDescriptor&) const = default;
};

struct McpToolCallResult {
    QList<Json> content;
    bool isError = false;
    std::optional<Json> structuredContent;
    std::optional<Json> meta;
    std::optional<QString> toolResult;
    std::optional<QString> error;

    bool operator==(const McpToolCallResult&) const = default;
};

// The MCP protocol client of one server connection: the handshake, tools, prompts and
// resources; answers the server's ping and roots/list itself.
class McpClient {
public:
    using RootsCallback = std::function<QStringList()>;

    static constexpr std::chrono::milliseconds kRequestTimeout{30000};
    static const char* const kProtocolVersion;

    explicit McpClient(std::shared_ptr<McpTransportConnection> transport, RootsCallback roots = {},
                       PathStyle rootsPathStyle = hostPathStyle());
    ~McpClient();
    McpClient(const McpClient&) = delete;
    McpClient& operator=(const McpClient&) = delete;

    Task<McpServerCapabilities> initialize();
    Task<QList<McpToolDescriptor>> listTools();
    Task<QList<McpPromptDescriptor>> listPrompts();
    Task<QList<McpResourceDescriptor>> listResources();
    Task<McpToolCallResult> callTool(QString name, Json arguments, AbortSignal signal, Json extraMeta,
                                     std::function<void(const McpProgress&)> onProgress, std::chrono::milliseconds timeout);
    Task<Json> getPrompt(QString name, std::optional<Json> arguments = std::nullopt);
    Task<Json> readResource(QString uri);

    // Handles the server's "elicitation/create".
    void onServerRequest(McpJsonRpc::RequestHandler handler);
    void onServerNotification(const QString& method, McpJsonRpc::NotificationHandler handler);

    Task<void> close();
    bool isClosed() const noexcept { return rpc_->isClosed(); }
    bool isInitialized() const noexcept { return initialized_; }

    const McpServerCapabilities& capabilities() const { return capabilities_; }
    const std::optional<McpServerInfo>& serverInfo() const { return serverInfo_; }
    const std::optional<QString>& instructions() const { return instructions_; }
    const std::optional<QString>& protocolVersion() const { return protocolVersion_; }
    McpJsonRpc& session() { return *rpc_; }

    static Json sanitizeUnicodeDeep(const Json& value);
    // The same over values only: object keys stay as given (a schema's property names are
    // what the server reads back).
    static Json sanitizeUnicodeValues(const Json& value);
    static QString sanitizeUnicodeString(const QString& text);

    // What the last list of that kind ("tools", "prompts", "resources") left out past
    // kMcpMaxListedItems, as a note for the user; empty when it kept everything.
    QString listCutNote(const char* key) const { return listCutNotes_.value(QLatin1String(key)); }
    // How many entries that list had when it was cut; none when it kept everything.
    std::optional<qsizetype> listCutFrom(const char* key) const
    {
        const auto it = listCutTotals_.constFind(QLatin1String(key));
        return it == listCutTotals_.constEnd() ? std::nullopt : std::optional(*it);
    }

private:
    void requireInitialized(const char* operation) const;
    Task<Json> listItems(const char* method, const char* key);
    template <typename T>
    Task<QList<T>> listParsed(const char* operation, const char* method, const char* key, T (*parse)(const Json&));

    std::shared_ptr<McpJsonRpc> rpc_;
    RootsCallback roots_;
    PathStyle rootsPathStyle_;
    bool initialized_ = false;
    McpServerCapabilities capabilities_;
    std::optional<McpServerInfo> serverInfo_;
    std::optional<QString> instructions_;
    std::optional<QString> protocolVersion_;
    // Per kind, the identifier ("name", "uri") each cleaned one was listed under; a call names
    // the listed one. The first entry cleaning to a text keeps it, as the tool list does.
    QHash<QString, QHash<QString, QString>> listedIds_;
    QString listedId(const char* key, const QString& cleaned) const;
    QHash<QString, QString> listCutNotes_;
    QHash<QString, qsizetype> listCutTotals_;
};

// A folder as a file URI of roots/list: "file:///home/a%20b", "file:///C:/Users/x",
// "file://server/share/x" for a UNC path.
QString mcpRootUri(const QString& path, PathStyle style);

McpServerInfo parseMcpServerInfo(const Json& object);
McpServerCapabilities parseMcpServerCapabilities(const Json& object);
McpToolDescriptor parseMcpToolDescriptor(const Json& object);
McpPromptDescriptor parseMcpPromptDescriptor(const Json& object);
McpResourceDescriptor parseMcpResourceDescriptor(const Json& object);
McpToolCallResult parseMcpToolCallResult(Json object);

} // namespace tallisk
