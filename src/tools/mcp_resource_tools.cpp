/*
 * Lets the model list and read the resources that MCP servers publish. A listing call goes from
 * serversOf, which turns the input into server names, to executeData, which asks those servers one
 * after another and merges their answers into one JSON object; a reading call goes to one server
 * for one URI. Both tools fetch the manager anew through their getter, and a null manager counts
 * as nothing connected. The names that reachJudgedFor stores in judged_ under the call id matter
 * only if it runs before executeData, and finishToolCall drops them afterwards.
 */
#include "tools/mcp_resource_tools.h"

#include "services/mcp/mcp_connection_manager.h"
#include "services/mcp/mcp_content_transform.h"
#include "services/mcp/mcp_result_display.h"
#include "services/mcp/mcp_tool_names.h"
#include "utils/failures.h"

namespace tallisk {

namespace {

// Missing and null both give an empty string, so callers test isEmpty() for "not given". A value
// of another type is turned into its JSON text, so the number 5 becomes "5" instead of raising a
// type error.
QString textOf(const Json& input, const char* key)
{
    auto it = input.find(key);
    if (it == input.end() || it->is_null())
        return {};
    if (it->is_string())
        return QString::fromStdString(it->get<std::string>());
    return QString::fromStdString(it->dump());
}

// The failure is handed back as ordinary result data with ok set to false, not thrown, so the
// model gets a message it can act on.
Json notConnected(const QString& server)
{
    Json out = Json::object();
    out["ok"] = false;
    out["error"] = QString(QStringLiteral("MCP server \"") + server + QStringLiteral("\" is not connected. Check MCP settings and retry.")).toStdString();
    return out;
}

// Without a manager nothing is reached but the name as given.
QStringList serverRuleNames(const McpConnectionManager* manager, const QString& server)
{
    return manager ? manager->serverRuleNames(server) : QStringList{mcpServerRuleName(server)};
}

// Takes either a stored number or the length of an array: a "count" of 3 and a "content" array of
// three blocks both give 3. A missing key or another type gives 0, which the card summaries show
// as nothing found.
qint64 countOf(const Json& data, const char* key)
{
    auto it = data.find(key);
    if (it == data.end())
        return 0;
    if (it->is_number_integer())
        return it->get<qint64>();
    if (it->is_array())
        return qint64(it->size());
    return 0;
}

} // namespace

ListMcpResourcesTool::ListMcpResourcesTool(McpManagerGetter manager) : manager_(std::move(manager)) {}

// A named server is returned even if it is not connected; executeData does that check. A name of
// blanks only is trimmed to empty and so means all connected servers. Without a manager and
// without a name the list is empty.
QStringList ListMcpResourcesTool::serversOf(const Json& input) const
{
    const QString server = textOf(input, "server_name").trimmed();
    if (!server.isEmpty())
        return {server};
    const std::shared_ptr<McpConnectionManager> manager = manager_();
    return manager ? manager->connectedServerNames() : QStringList();
}

// One server can stand for several rule names, so the result may be longer than the list of
// servers.
QStringList ListMcpResourcesTool::mcpServersReached(const Json& input) const
{
    const std::shared_ptr<McpConnectionManager> manager = manager_();
    QStringList out;
    for (const QString& name : serversOf(input))
        out << serverRuleNames(manager.get(), name);
    return out;
}

void ListMcpResourcesTool::reachJudgedFor(const QString& toolUseId, const Json& input) const
{
    // A second judgement of the same call id replaces the first. The method is const, which is why
    // judged_ is mutable.
    judged_.insert(toolUseId, serversOf(input));
}

void ListMcpResourcesTool::finishToolCall(const QString& toolUseId)
{
    // Without this the table would keep one entry for each judged call for as long as the tool
    // lives.
    judged_.remove(toolUseId);
}

QString ListMcpResourcesTool::description() const
{
    return QStringLiteral("List resources exposed by connected MCP servers. Use this before reading a specific MCP resource URI. Useful when you "
                          "need docs, files, or dataset-like resources advertised by those servers. Omit server_name to list resources across "
                          "ALL connected servers.");
}

Json ListMcpResourcesTool::parametersSchema() const
{
    return parseJson(QByteArrayLiteral(R"({"type": "object", "properties": {"server_name": {"type": "string", "description": "Optional MCP server name filter (e.g. \"notion\", \"time\"). Omit to aggregate every connected server."}}, "additionalProperties": false})"));
}

std::optional<QString> ListMcpResourcesTool::renderToolUseMessage(const Json& input, bool) const
{
    // The key is tested before it is indexed because indexing a const JSON object with an absent
    // key is not allowed. The empty string stands for a call over all servers.
    if (!input.contains("server_name") || input["server_name"].is_null())
        return QString();
    return QStringLiteral("server: \"") + textOf(input, "server_name") + QLatin1Char('"');
}

std::optional<QString> ListMcpResourcesTool::toAutoClassifierInput(const Json& input) const
{
    return textOf(input, "server_name");
}

QString ListMcpResourcesTool::cardSummary(const Json& data)
{
    const qint64 n = countOf(data, "count");
    if (n == 0)
        return QStringLiteral("(No resources found)");
    return QStringLiteral("Found %1 %2").arg(n).arg(n == 1 ? QStringLiteral("resource") : QStringLiteral("resources"));
}

// Servers are asked in turn, and one that fails, is gone or offers no resources is skipped without
// an entry in the result. Only a server asked for by name is reported as not connected.
Task<Json> ListMcpResourcesTool::executeData(Json input)
{
    const QString server = textOf(input, "server_name").trimmed();
    std::shared_ptr<McpConnectionManager> manager = manager_();
    // A call that was judged runs over the servers it was judged on; one that no permission
    // step saw (no call id) over those connected now.
    const std::optional<QString> callId = currentToolUseId();
    // A call without an id and a call id without an entry both end at constEnd(), and so fall back
    // to serversOf. The list is copied into visit, so the iterator is not used once the coroutine
    // has been suspended and judged_ may have changed.
    const auto judged = callId ? judged_.constFind(*callId) : judged_.constEnd();
    QStringList visit = judged != judged_.constEnd() ? *judged : serversOf(input);
    if (!server.isEmpty() && (!manager || !manager->tryGetClient(server)))
        co_return notConnected(server);
    // The loop below uses manager without a test, so the list has to be empty when there is none.
    if (!manager)
        visit.clear();
    Json resources = Json::array();
    Json notes = Json::array();
    for (const QString& name : visit) {
        std::shared_ptr<McpClient> client = manager->tryGetClient(name);
        if (!client || !client->capabilities().resources)
            continue;
        QList<McpResourceDescriptor> listed;
        bool ok = true;
        try {
            listed = co_await client->listResources();
        } catch (const CancelledError&) {
            // Cancellation must leave the coroutine; the catch-all below would otherwise take it
            // for a failed server and go on to the next one.
            throw;
        } catch (...) {
            ok = false; // one server's failure leaves the others
        }
        if (!ok)
            continue;
        // The note is put beside the resources under the server's name, so a reader can tell whose
        // listing it belongs to.
        if (const QString note = client->listCutNote("resources"); !note.isEmpty())
            notes.push_back(QStringLiteral("MCP server \"%1\": %2").arg(name, note).toStdString());
        for (const McpResourceDescriptor& r : listed) {
            Json e = Json::object();
            e["server"] = name.toStdString();
            e["uri"] = r.uri.toStdString();
            // A resource without a name is listed under its URI, so the "name" field is not empty
            // while a URI is there. Description and MIME type are left out when absent.
            e["name"] = (r.name.isEmpty() ? r.uri : r.name).toStdString();
            if (!r.description.isEmpty())
                e["description"] = r.description.toStdString();
            if (r.mimeType)
                e["mime_type"] = r.mimeType->toStdString();
            resources.push_back(std::move(e));
        }
    }
    Json out = Json::object();
    if (!server.isEmpty())
        out["server_name"] = server.toStdString();
    // The count has to be taken before the next line moves the array away.
    out["count"] = resources.size();
    out["resources"] = std::move(resources);
    if (!notes.empty())
        out["notes"] = std::move(notes);
    co_return out;
}

ReadMcpResourceTool::ReadMcpResourceTool(McpManagerGetter manager) : manager_(std::move(manager)) {}

QStringList ReadMcpResourceTool::mcpServersReached(const Json& input) const
{
    // The name is trimmed as in executeData, so the rules are matched against the same server that
    // is read.
    return serverRuleNames(manager_().get(), textOf(input, "server_name").trimmed());
}

QString ReadMcpResourceTool::description() const
{
    return QStringLiteral("Read one MCP resource by URI from a connected MCP server. Use after list_mcp_resources. Returns normalized content "
                          "blocks plus a plain text summary for quick reasoning.");
}

Json ReadMcpResourceTool::parametersSchema() const
{
    return parseJson(QByteArrayLiteral(R"({"type": "object", "properties": {"server_name": {"type": "string", "description": "Configured MCP server name."}, "uri": {"type": "string", "description": "Resource URI returned by list_mcp_resources."}}, "required": ["server_name", "uri"], "additionalProperties": false})"));
}

std::optional<QString> ReadMcpResourceTool::renderToolUseMessage(const Json& input, bool) const
{
    const QString uri = textOf(input, "uri");
    if (uri.isEmpty())
        return QString();
    QString out = QStringLiteral("uri: \"") + uri + QLatin1Char('"');
    const QString server = textOf(input, "server_name");
    if (!server.isEmpty())
        out += QStringLiteral(", server: \"") + server + QLatin1Char('"');
    return out;
}

std::optional<QString> ReadMcpResourceTool::toAutoClassifierInput(const Json& input) const
{
    return textOf(input, "server_name") + QLatin1Char(' ') + textOf(input, "uri");
}

// Adds the first non-blank line of the summary to the block count. With two blocks and the summary
// "\n  \nTitle\nBody" the card reads "Read 2 block(s) — Title".
QString ReadMcpResourceTool::cardSummary(const Json& data)
{
    const qint64 blocks = countOf(data, "content");
    if (blocks == 0)
        return QStringLiteral("(No content)");
    QString out = QStringLiteral("Read %1 block(s)").arg(blocks);
    for (const QString& line : textOf(data, "summary").split(QLatin1Char('\n')))
        if (!line.trimmed().isEmpty()) {
            out += QStringLiteral(" — ") + line;
            break;
        }
    return out;
}

Task<Json> ReadMcpResourceTool::executeData(Json input)
{
    const QString server = textOf(input, "server_name").trimmed();
    const QString uri = textOf(input, "uri").trimmed();
    // A missing argument is the caller's mistake and is thrown; a server that is not connected is
    // a state that can change and is returned as data below.
    if (server.isEmpty())
        throw ToolArgumentError(QStringLiteral("server_name is required"));
    if (uri.isEmpty())
        throw ToolArgumentError(QStringLiteral("uri is required"));
    std::shared_ptr<McpConnectionManager> manager = manager_();
    std::shared_ptr<McpClient> client = manager ? manager->tryGetClient(server) : nullptr;
    if (!client)
        co_return notConnected(server);
    // Nothing is caught here, so a failed read ends the call with its exception.
    const Json reply = co_await client->readResource(uri);
    QList<Json> blocks;
    auto contents = reply.find("contents");
    // A reply without a "contents" array gives an empty block list, and entries that are not
    // objects are dropped.
    if (contents != reply.end() && contents->is_array())
        for (const Json& entry : *contents)
            if (entry.is_object())
                blocks.append(stripMcpBinaryPayload(entry));
    // What the model reads of the resource keeps every block it can, and says which it could not.
    const QList<Json> normalized = normalizeMcpContent(mcpReadableBlocks(blocks, [&](const QString& reason) {
        // A text block takes the place of the one left out. The three values go into a single
        // arg() call, so a "%1" inside a URI is not taken for a placeholder.
        return Json{{"type", "text"},
                    {"text", QStringLiteral("[a content block of %1 at %2 was left out: %3]").arg(server, uri, reason).toStdString()}};
    }));
    Json content = Json::array();
    for (const Json& b : normalized)
        content.push_back(b);
    Json out = Json::object();
    out["server_name"] = server.toStdString();
    out["uri"] = uri.toStdString();
    out["content"] = std::move(content);
    out["summary"] = summarizeMcpContent(normalized).toStdString();
    co_return out;
}

} // namespace tallisk
