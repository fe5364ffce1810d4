/*
 * Speaks the MCP protocol for one server connection on top of an McpJsonRpc session. initialize()
 * has to succeed first; the list, call, prompt and resource methods throw StateError until then. A
 * list reply is cut to a limit, cleaned of invisible characters on a worker, and then parsed into
 * descriptors on a worker again. Cleaning also records which listed identifier each cleaned one
 * came from, and getPrompt() and readResource() use that record to send the server its own
 * spelling. The parse functions are strict about fields of the wrong type and lenient about
 * missing ones, apart from the identifier an entry needs.
 */
#include "services/mcp/mcp_client.h"

#include "services/mcp/transport/mcp_transport_connection.h"
#include "utils/async/on_worker.h"
#include "utils/failures.h"

#include <QtCore/QUrl>

namespace tallisk {

namespace {
const char* const kClientName = "tallisk";
const char* const kClientVersion = "0.1.0";

// The value must already be known to be a string: get<std::string>() throws on any other type, so
// callers check is_string() first.
QString clientText(const Json& v)
{
    return QString::fromStdString(v.get<std::string>());
}

// The text form of any JSON value: strings as they are, everything else as JSON.
QString valueText(const Json& v)
{
    return v.is_string() ? clientText(v) : QString::fromStdString(v.dump());
}

QString replyText(const Json& v)
{
    return v.is_null() ? QStringLiteral("null") : valueText(v);
}

// Marked noreturn because callers go on to use the value right after the check, without an else
// branch.
[[noreturn]] void typeError(const char* what, const char* key)
{
    throw JsonTypeError(QStringLiteral("%1: \"%2\" has the wrong type").arg(QLatin1String(what), QLatin1String(key)));
}

// A text field: fallback when missing or null; any other type is an error.
QString textField(const Json& o, const char* key, const QString& fallback, const char* what)
{
    auto it = o.find(key);
    if (it == o.end() || it->is_null())
        return fallback;
    if (!it->is_string())
        typeError(what, key);
    return clientText(*it);
}

QString requiredText(const Json& o, const char* key, const char* what)
{
    // Stricter than textField: a missing or null value fails here as well, since an entry without
    // its identifier could not be called or read later.
    auto it = o.find(key);
    if (it == o.end() || !it->is_string())
        typeError(what, key);
    return clientText(*it);
}

// Missing and null both give nullopt, so a caller can tell "not sent" from an empty object. A
// value of another type throws.
std::optional<Json> objectField(const Json& o, const char* key, const char* what)
{
    auto it = o.find(key);
    if (it == o.end() || it->is_null())
        return std::nullopt;
    if (!it->is_object())
        typeError(what, key);
    return std::optional<Json>(std::in_place, *it);
}

bool isDangerous(char32_t c)
{
    // Zero-width characters and direction marks, embeddings and overrides, isolates, the byte
    // order mark, the private use area and the tag characters. The last range lies above U+FFFF,
    // so the caller has to join surrogate pairs before asking.
    return (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF
        || (c >= 0xE000 && c <= 0xF8FF) || (c >= 0xE0000 && c <= 0xE007F);
}
} // namespace

const char* const McpClient::kProtocolVersion = "2025-06-18";

QString mcpTransportText(McpTransport transport)
{
    switch (transport) {
    case McpTransport::stdio: return QStringLiteral("McpTransport.stdio");
    case McpTransport::sse: return QStringLiteral("McpTransport.sse");
    case McpTransport::http: return QStringLiteral("McpTransport.http");
    case McpTransport::ws: return QStringLiteral("McpTransport.ws");
    }
    // Reached only by a value outside the enum. The switch has no default, so a compiler that
    // warns about unhandled enumerators points here when a transport is added.
    return {};
}

McpServerInfo parseMcpServerInfo(const Json& o)
{
    // The struct's own initial values serve as the fallbacks, so an empty object gives "unknown"
    // and "0.0.0".
    McpServerInfo info;
    info.name = textField(o, "name", info.name, "serverInfo");
    info.version = textField(o, "version", info.version, "serverInfo");
    return info;
}

McpServerCapabilities parseMcpServerCapabilities(const Json& o)
{
    // A capability counts only when its value is an object: {"resources": true} reads as not
    // offered. "experimental" is checked but not kept, and a wrong type there fails the whole
    // handshake.
    auto isObject = [&](const char* key) { return o.contains(key) && o[key].is_object(); };
    if (o.contains("experimental") && !o["experimental"].is_object() && !o["experimental"].is_null())
        typeError("capabilities", "experimental");
    return {isObject("tools"), isObject("resources"), isObject("prompts")};
}

McpToolDescriptor parseMcpToolDescriptor(const Json& o)
{
    // Only the name is required. An inputSchema, annotations or _meta that is missing or null
    // becomes an empty object, so readers of the descriptor need no null check.
    McpToolDescriptor d;
    d.name = requiredText(o, "name", "tool");
    d.description = textField(o, "description", {}, "tool");
    d.inputSchema = objectField(o, "inputSchema", "tool").value_or(Json::object());
    d.annotations = objectField(o, "annotations", "tool").value_or(Json::object());
    d.meta = objectField(o, "_meta", "tool").value_or(Json::object());
    return d;
}

McpPromptDescriptor parseMcpPromptDescriptor(const Json& o)
{
    McpPromptDescriptor d;
    d.name = requiredText(o, "name", "prompt");
    d.description = textField(o, "description", {}, "prompt");
    // Entries that are not objects are skipped rather than refused: [1, {"name": "x"}] keeps just
    // the second. Something other than a list is an error.
    if (auto it = o.find("arguments"); it != o.end() && !it->is_null()) {
        if (!it->is_array())
            typeError("prompt", "arguments");
        for (const auto& a : *it)
            if (a.is_object())
                d.arguments.push_back(a);
    }
    return d;
}

McpResourceDescriptor parseMcpResourceDescriptor(const Json& o)
{
    McpResourceDescriptor d;
    d.uri = requiredText(o, "uri", "resource");
    // The URI has to be read first, because it stands in for a missing name.
    d.name = textField(o, "name", d.uri, "resource");
    d.description = textField(o, "description", {}, "resource");
    if (auto it = o.find("mimeType"); it != o.end() && !it->is_null()) {
        if (!it->is_string())
            typeError("resource", "mimeType");
        d.mimeType = clientText(*it);
    }
    return d;
}

// Takes the reply by value so that the content blocks can be moved out of it. After the loop the
// moved blocks in o are no longer usable, but the other fields are still intact for the reads
// below.
McpToolCallResult parseMcpToolCallResult(Json o)
{
    McpToolCallResult r;
    if (auto it = o.find("content"); it != o.end() && !it->is_null()) {
        if (!it->is_array())
            typeError("tools/call result", "content");
        // Moved: a tool's text can be megabytes.
        qsizetype left = 0;
        for (auto& c : *it) {
            if (!c.is_object())
                continue;
            // Only objects count towards the limit. With 1005 of them, 1000 are kept, left ends at
            // 5 and the note is appended as one more block, so content can hold
            // kMcpMaxResultBlocks + 1 entries.
            if (r.content.size() < kMcpMaxResultBlocks)
                r.content << std::move(c);
            else
                ++left;
        }
        // Each block costs a step of its own wherever the result goes (the model's content, the
        // card, the transcript); past the limit they are counted, not kept.
        if (left > 0)
            r.content << Json{{"type", "text"},
                              {"text", QStringLiteral("[%L1 more content blocks of this result were left out: a result keeps at most %L2]")
                                           .arg(left)
                                           .arg(kMcpMaxResultBlocks)
                                           .toStdString()}};
    }
    if (auto it = o.find("isError"); it != o.end() && !it->is_null()) {
        if (!it->is_boolean())
            typeError("tools/call result", "isError");
        r.isError = it->get<bool>();
    }
    r.structuredContent = objectField(o, "structuredContent", "tools/call result");
    r.meta = objectField(o, "_meta", "tools/call result");
    // For toolResult and error, presence alone matters: an explicit null is kept as the text
    // "null", and a number such as 42 as "42". The fields above treat null as missing.
    if (auto it = o.find("toolResult"); it != o.end())
        r.toolResult = valueText(*it);
    if (auto it = o.find("error"); it != o.end())
        r.error = valueText(*it);
    return r;
}

// Percent-encodes the path as UTF-8 and leaves the characters in keep as they are, so slashes and
// the drive colon survive. '#', '?' and '%' are not in keep: left bare they would start a
// fragment, a query or an escape. On posix a backslash is an ordinary file name character and is
// encoded too.
QString mcpRootUri(const QString& path, PathStyle style)
{
    const QByteArray keep = "/:~!$&'()*+,;=@";
    if (style == PathStyle::windows) {
        QString p = path;
        p.replace(QLatin1Char('\\'), QLatin1Char('/'));
        if (p.startsWith(QLatin1String("//?/")) || p.startsWith(QLatin1String("//./")))
            p = p.mid(4);
        // The long form of a share, "\\?\UNC\server\share", is down to "UNC/server/share" here.
        // Giving it back its two slashes sends it through the same branch as a plain share.
        if (p.startsWith(QLatin1String("UNC/"), Qt::CaseInsensitive))
            p = QStringLiteral("//") + p.mid(4);
        if (p.startsWith(QLatin1String("//"))) // \\server\share\x: the server is the authority
            return QStringLiteral("file:") + QString::fromLatin1(QUrl::toPercentEncoding(p, keep));
        // A drive path needs a slash in front, or "C:" would land in the authority part of the
        // URI.
        if (!p.startsWith(QLatin1Char('/')))
            p.prepend(QLatin1Char('/'));
        return QStringLiteral("file://") + QString::fromLatin1(QUrl::toPercentEncoding(p, keep));
    }
    return QStringLiteral("file://") + QString::fromLatin1(QUrl::toPercentEncoding(path, keep));
}

// Walks the text by code points and copies those that isDangerous() does not name. Removing half
// of a surrogate pair would leave broken text, so a pair is judged and copied or dropped as a
// whole.
QString McpClient::sanitizeUnicodeString(const QString& text)
{
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        char32_t code = c.unicode();
        qsizetype width = 1;
        // A surrogate without its partner keeps width 1. Its code lies in none of the filtered
        // ranges, so it is copied unchanged.
        if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            code = QChar::surrogateToUcs4(c, text.at(i + 1));
            width = 2;
        }
        if (!isDangerous(code))
            out += QStringView(text).mid(i, width);
        // Skips the low half of a pair; the loop's own ++i covers the other unit.
        i += width - 1;
    }
    return out;
}

namespace {
// Rebuilds the value recursively, cleaning every string in it; numbers, booleans and null are
// returned as they are. With keys set, object keys are cleaned too, and if two keys clean to the
// same text the one visited later overwrites the earlier.
Json sanitizeDeep(const Json& value, bool keys)
{
    if (value.is_string())
        return McpClient::sanitizeUnicodeString(clientText(value)).toStdString();
    if (value.is_array()) {
        Json out = Json::array();
        for (const auto& e : value)
            out.push_back(sanitizeDeep(e, keys));
        return out;
    }
    if (value.is_object()) {
        Json out = Json::object();
        for (auto it = value.begin(); it != value.end(); ++it)
            out[keys ? McpClient::sanitizeUnicodeString(QString::fromStdString(it.key())).toStdString() : it.key()] =
                sanitizeDeep(it.value(), keys);
        return out;
    }
    return value;
}

// The field a call names an entry of that list by.
const char* identifierKey(const char* listKey)
{
    // Compares the text: == on two char pointers would compare addresses.
    return qstrcmp(listKey, "resources") == 0 ? "uri" : "name";
}
} // namespace

Json McpClient::sanitizeUnicodeDeep(const Json& value)
{
    return sanitizeDeep(value, true);
}

Json McpClient::sanitizeUnicodeValues(const Json& value)
{
    return sanitizeDeep(value, false);
}

QString McpClient::listedId(const char* key, const QString& cleaned) const
{
    // Falls back to the name it was given when that kind has not been listed yet or the name was
    // not in the list, so a caller may also use an identifier it got elsewhere.
    return listedIds_.value(QLatin1String(key)).value(cleaned, cleaned);
}

McpClient::McpClient(std::shared_ptr<McpTransportConnection> transport, RootsCallback roots, PathStyle rootsPathStyle)
    : rpc_(std::make_shared<McpJsonRpc>(std::move(transport))), roots_(std::move(roots)), rootsPathStyle_(rootsPathStyle)
{
    rpc_->onRequest(QStringLiteral("ping"), [](Json) -> Task<Json> { co_return Json::object(); });
    rpc_->onRequest(QStringLiteral("roots/list"), [this](Json) -> Task<Json> {
        Json list = Json::array();
        const QStringList paths = roots_ ? roots_() : QStringList();
        for (const QString& path : paths)
            if (!path.isEmpty())
                list.push_back({{"uri", mcpRootUri(path, rootsPathStyle_).toStdString()}, {"name", path.toStdString()}});
        co_return Json{{"roots", std::move(list)}};
    });
}

McpClient::~McpClient() = default;

void McpClient::requireInitialized(const char* operation) const
{
    // Called at the top of the public operations, before anything is sent; the operation's name
    // goes into the message.
    if (!initialized_)
        throw StateError(QStringLiteral("Cannot call %1 before initialize() succeeds").arg(QLatin1String(operation)));
}

// Sends the handshake and checks the whole reply before it stores anything. A failure at any step
// leaves initialized_ false and the members untouched. Once it has succeeded, further calls return
// the stored capabilities without any traffic.
Task<McpServerCapabilities> McpClient::initialize()
{
    if (initialized_)
        co_return capabilities_;
    // Announces roots, which the constructor's handler answers, and elicitation, which is answered
    // only after onServerRequest() has been given a handler.
    Json params = {{"protocolVersion", kProtocolVersion},
                   {"capabilities", {{"roots", Json::object()}, {"elicitation", Json::object()}}},
                   {"clientInfo", {{"name", kClientName}, {"version", kClientVersion}}}};
    McpRequestOptions options;
    options.params = std::move(params);
    const Json reply = co_await rpc_->request(QStringLiteral("initialize"), kRequestTimeout, std::move(options));
    if (!reply.is_object())
        throw StateError(QStringLiteral("initialize response is not a JSON object: ") + replyText(reply));
    const Json caps = reply.contains("capabilities") && !reply["capabilities"].is_null() ? reply["capabilities"] : Json::object();
    if (!caps.is_object())
        typeError("initialize result", "capabilities");
    McpServerCapabilities capabilities = parseMcpServerCapabilities(caps);
    std::optional<McpServerInfo> info;
    // serverInfo, instructions and protocolVersion are optional here: a missing one, or one of the
    // wrong type, stays empty instead of failing the handshake. The version the server names is
    // stored but not compared with kProtocolVersion.
    if (reply.contains("serverInfo") && reply["serverInfo"].is_object())
        info = parseMcpServerInfo(reply["serverInfo"]);
    std::optional<QString> instructions;
    if (reply.contains("instructions") && reply["instructions"].is_string())
        instructions = clientText(reply["instructions"]);
    std::optional<QString> version;
    if (reply.contains("protocolVersion") && reply["protocolVersion"].is_string())
        version = clientText(reply["protocolVersion"]);
    // Comes after the checks, so a server whose reply was refused never hears that the client is
    // ready, and before the members are set, so a failed send does not leave the client marked as
    // initialized.
    co_await rpc_->notify(QStringLiteral("notifications/initialized"));
    capabilities_ = capabilities;
    serverInfo_ = std::move(info);
    instructions_ = std::move(instructions);
    protocolVersion_ = std::move(version);
    initialized_ = true;
    co_return capabilities_;
}

// Fetches one list, cuts it to the limit and returns its cleaned entries. Only one request is
// made: a cursor for further pages in the reply is not followed.
Task<Json> McpClient::listItems(const char* method, const char* key)
{
    Json reply = co_await rpc_->request(QString::fromLatin1(method), kRequestTimeout);
    // The note and total of the previous list of this kind go away once the new reply is in, so
    // listCutNote() and listCutFrom() do not describe an older list.
    listCutNotes_.remove(QLatin1String(key));
    listCutTotals_.remove(QLatin1String(key));
    if (!reply.is_object() || !reply.contains(key))
        co_return Json::array();
    Json list = std::move(reply[key]);
    if (!list.is_array())
        throw JsonTypeError(QStringLiteral("%1: \"%2\" is not a list").arg(QLatin1String(method), QLatin1String(key)));
    const qsizetype total = static_cast<qsizetype>(list.size());
    // The cut comes before the cleaning, so the worker never handles more than the limit, and
    // entries that are not objects still use up places. For 1005 entries those from index 1000 on
    // are erased, and 1005 is kept as the total.
    if (total > kMcpMaxListedItems) {
        list.erase(list.begin() + kMcpMaxListedItems, list.end());
        listCutTotals_.insert(QLatin1String(key), total);
        listCutNotes_.insert(QLatin1String(key), QStringLiteral("the server listed %L1 %2; only the first %L3 are used")
                                                     .arg(total)
                                                     .arg(QLatin1String(key))
                                                     .arg(kMcpMaxListedItems));
    }
    // Cleaning a long list is work of its own; it runs on a worker.
    // Named first: a temporary inside the co_await expression is destroyed twice by g++ 12.
    using Cleaned = std::pair<Json, QHash<QString, QString>>;
    const char* idKey = identifierKey(key);
    // Works only on what it captured and on static functions, so no member is touched from the
    // worker. idKey may be captured as a bare pointer because it points to a string literal. The
    // identifier table travels back beside the cleaned list and is stored after the co_await.
    std::function<Cleaned()> clean = [list = std::move(list), idKey] {
        Cleaned out{Json::array(), {}};
        for (const auto& entry : list) {
            if (!entry.is_object())
                continue;
            Json cleaned = sanitizeUnicodeDeep(entry);
            // The deep cleaning has also changed the schema's property names. The schema is
            // therefore cleaned again from the original entry, values only, so that arguments
            // built from it carry the names the server expects.
            if (auto schema = entry.find("inputSchema"); schema != entry.end())
                cleaned["inputSchema"] = sanitizeUnicodeValues(*schema);
            if (auto id = entry.find(idKey); id != entry.end() && id->is_string()) {
                const QString listed = clientText(*id);
                const QString shown = sanitizeUnicodeString(listed);
                // The first entry wins: if "b" followed by a zero-width space is listed before a
                // plain "b", the shown "b" maps to the former.
                if (!out.second.contains(shown))
                    out.second.insert(shown, listed);
            }
            out.first.push_back(std::move(cleaned));
        }
        return out;
    };
    Cleaned out = co_await onWorker<Cleaned>(blockingWorkPool(), std::move(clean));
    // Replaces the whole table of this kind, so identifiers from an earlier list are no longer
    // translated.
    listedIds_.insert(QLatin1String(key), std::move(out.second));
    co_return std::move(out.first);
}

// Shared path of the three public lists: the initialization check, listItems(), then parse over
// the entries on a worker. parse throws on a malformed entry, and that fails the whole list
// instead of dropping the one entry.
template <typename T>
Task<QList<T>> McpClient::listParsed(const char* operation, const char* method, const char* key, T (*parse)(const Json&))
{
    requireInitialized(operation);
    Json items = co_await listItems(method, key);
    std::function<QList<T>()> read = [items = std::move(items), parse] {
        QList<T> out;
        for (const auto& e : items)
            out << parse(e);
        return out;
    };
    QList<T> out = co_await onWorker<QList<T>>(blockingWorkPool(), std::move(read));
    co_return out;
}

Task<QList<McpToolDescriptor>> McpClient::listTools()
{
    QList<McpToolDescriptor> tools = co_await listParsed("listTools", "tools/list", "tools", &parseMcpToolDescriptor);
    // listedName stays empty when cleaning changed nothing. callTool() sends the name it is given
    // without translating it, so a caller has to pass listedName where there is one.
    for (McpToolDescriptor& d : tools)
        if (const QString listed = listedId("tools", d.name); listed != d.name)
            d.listedName = listed;
    co_return tools;
}

Task<QList<McpPromptDescriptor>> McpClient::listPrompts()
{
    return listParsed("listPrompts", "prompts/list", "prompts", &parseMcpPromptDescriptor);
}

Task<QList<McpResourceDescriptor>> McpClient::listResources()
{
    return listParsed("listResources", "resources/list", "resources", &parseMcpResourceDescriptor);
}

// Sends tools/call and ties it to the abort signal. An abort can come before the request has an id
// or while the reply is awaited: onRequestId covers the first case and the listener the second,
// and both end in cancelRequest().
Task<McpToolCallResult> McpClient::callTool(QString name, Json arguments, AbortSignal signal, Json extraMeta,
                                            std::function<void(const McpProgress&)> onProgress, std::chrono::milliseconds timeout)
{
    requireInitialized("callTool");
    // The id is known once the session has taken it. The abort is checked there, after any
    // reconnect and just before the request goes out, so an aborted call is never sent.
    auto requestId = std::make_shared<std::optional<qint64>>();
    // Weak, so that a listener still held by the signal does not keep the session alive.
    std::weak_ptr<McpJsonRpc> rpc = rpc_;
    // Cleared before the listener is removed, so a listener that still runs once the call is over
    // cancels nothing.
    auto alive = std::make_shared<bool>(true);
    const AbortListenerId listener = signal.addAbortListener([rpc, requestId, alive] {
        if (auto session = rpc.lock(); session && *alive && *requestId)
            session->cancelRequest(**requestId);
    });
    Json params = {{"name", name.toStdString()}, {"arguments", arguments.is_null() ? Json::object() : std::move(arguments)}};
    const bool hasExtra = extraMeta.is_object() && !extraMeta.empty();
    // With a progress callback _meta is there even when the caller has nothing to put in it, as
    // the place for the progress token. With neither extras nor a callback the key is left out.
    if (hasExtra || onProgress)
        params["_meta"] = hasExtra ? extraMeta : Json::object();
    McpRequestOptions options;
    options.params = std::move(params);
    options.reportProgress = bool(onProgress);
    options.onProgress = std::move(onProgress);
    options.onRequestId = [rpc, requestId, signal](qint64 id) {
        *requestId = id;
        if (auto session = rpc.lock(); session && signal.isAborted())
            session->cancelRequest(id);
    };
    Json reply;
    // The listener has to go on both paths, failure and success; the exception itself is passed on
    // unchanged.
    try {
        reply = co_await rpc_->request(QStringLiteral("tools/call"), timeout, std::move(options));
    } catch (...) {
        *alive = false;
        signal.removeAbortListener(listener);
        throw;
    }
    *alive = false;
    signal.removeAbortListener(listener);
    if (!reply.is_object())
        throw StateError(QStringLiteral("tools/call response is not a JSON object: ") + replyText(reply));
    co_return parseMcpToolCallResult(std::move(reply));
}

Task<Json> McpClient::getPrompt(QString name, std::optional<Json> arguments)
{
    requireInitialized("getPrompt");
    // Turns the cleaned name shown to the user back into the one the server listed, which the
    // server would otherwise not recognize. The arguments key is sent only when the caller gave
    // arguments.
    Json params = {{"name", listedId("prompts", name).toStdString()}};
    if (arguments)
        params["arguments"] = std::move(*arguments);
    McpRequestOptions options;
    options.params = std::move(params);
    const Json reply = co_await rpc_->request(QStringLiteral("prompts/get"), kRequestTimeout, std::move(options));
    if (!reply.is_object())
        throw StateError(QStringLiteral("prompts/get response is not a JSON object: ") + replyText(reply));
    co_return reply;
}

Task<Json> McpClient::readResource(QString uri)
{
    requireInitialized("readResource");
    McpRequestOptions options;
    // The URI is translated back in the same way as a prompt's name.
    options.params = Json{{"uri", listedId("resources", uri).toStdString()}};
    const Json reply = co_await rpc_->request(QStringLiteral("resources/read"), kRequestTimeout, std::move(options));
    if (!reply.is_object())
        throw StateError(QStringLiteral("resources/read response is not a JSON object: ") + replyText(reply));
    co_return reply;
}

void McpClient::onServerRequest(McpJsonRpc::RequestHandler handler)
{
    // Registered for elicitation/create alone; ping and roots/list keep the handlers set in the
    // constructor.
    rpc_->onRequest(QStringLiteral("elicitation/create"), std::move(handler));
}

void McpClient::onServerNotification(const QString& method, McpJsonRpc::NotificationHandler handler)
{
    rpc_->onNotification(method, std::move(handler));
}

Task<void> McpClient::close()
{
    co_await rpc_->close();
}

} // namespace tallisk
