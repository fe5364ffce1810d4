/*
 * Runs one tool of an MCP server and shapes its answer for the transcript and the model. execute
 * validates the input, links the abort signals and makes at most two attempts; an attempt goes
 * through callWithUrlElicitation, which repeats callOnce while the server asks for a browser step,
 * and then through buildOutcome. buildOutcome stores the model's text under model_text, which
 * formatToolResult prefers when it renders the data. Session and login failures are reported
 * through onSessionFailure, if set, before the second attempt, which then asks for the client
 * again. The remaining overrides derive names, hints and summaries from the server's descriptor.
 */
#include "tools/mcp_remote_tool.h"

#include "utils/i18n/i18n.h"
#include "services/mcp/mcp_content_transform.h"
#include "services/mcp/mcp_progress_reporter.h"
#include "services/mcp/mcp_result_display.h"
#include "services/mcp/mcp_tool_names.h"
#include "services/mcp/transport/mcp_http_transport.h"
#include "services/mcp/transport/mcp_sse_transport.h"
#include "services/mcp/transport/mcp_transport_connection.h"
#include "utils/async/abort_signal.h"
#include "utils/async/on_worker.h"
#include "utils/exception_text.h"
#include "utils/failures.h"

#include <QtCore/QDebug>
#include <QtCore/QElapsedTimer>
#include <QtCore/QStringList>
#include <QtCore/QTimer>

namespace tallisk {

namespace {

constexpr qint64 kSessionExpired = -32001;
constexpr qint64 kConnectionClosed = -32000;
constexpr qint64 kUrlElicitationRequired = -32042;
// Counts browser rounds, not calls: after three accepted rounds the call is sent a fourth time,
// and a -32042 from that one is passed on to the caller.
constexpr int kMaxElicitationRounds = 3;

// The type behind an exception_ptr can only be tested by rethrowing it, so the pointer must not be
// null. An HTTP error counts only with status 401; a 403, for example, gives false.
bool isAuthFailure(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const McpHttpException& e) {
        return e.statusCode() == 401;
    } catch (const McpSseAuthException&) {
        return true;
    } catch (...) {
        return false;
    }
}

// The same test for a single type E; classes derived from E match too.
template <typename E>
bool isError(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const E&) {
        return true;
    } catch (...) {
        return false;
    }
}

// The registry's form of a call the user or the turn stopped.
Json interruptedMap()
{
    return Json{{"ok", false},
                {"error", "Interrupted"},
                {"message", "[Request interrupted by user for tool use]"},
                {"content", Json::array()}};
}

// Finds images both as plain image blocks and as embedded resources. A resource counts only if it
// has a string blob and one of the listed MIME types, so a PDF blob gives false.
bool hasImages(const QList<Json>& blocks)
{
    static const QStringList imageMimes = {"image/jpeg", "image/png", "image/gif", "image/webp"};
    for (const Json& b : blocks) {
        if (mcpTextField(b, "type") == u"image")
            return true;
        const auto r = b.is_object() ? b.find("resource") : b.end();
        if (b.is_object() && r != b.end() && r->is_object() && r->contains("blob") && r->at("blob").is_string() &&
            imageMimes.contains(mcpTextField(*r, "mimeType")))
            return true;
    }
    return false;
}

// Cancels of both the call and the turn reach the server.
std::shared_ptr<AbortSignal> listenedSignal(std::shared_ptr<AbortSignal> source, AbortSignal target)
{
    // A null source links nothing. The listener holds its own copy of target, so cancelling relies
    // on copies of an AbortSignal sharing one state.
    if (source)
        source->addAbortListener([target]() mutable { target.abort(); });
    return source;
}

} // namespace

// Reads the browser steps out of a -32042 error. The elicitations list is tried first; if it
// yields no usable entry, a single step is read from the top level of the data. For example, a
// list holding only a "form" entry beside a top-level url gives one step made from that url. An
// empty result means that there is nothing to show the user.
QList<McpUrlElicitation> mcpUrlElicitationsFromErrorData(const std::optional<Json>& data, const QString& serverName)
{
    // Absent data and data that is not an object are both treated as an empty object, so the
    // lookups below need no further check.
    const Json d = data && data->is_object() ? *data : Json::object();
    QList<McpUrlElicitation> out;
    if (const auto list = d.find("elicitations"); list != d.end() && list->is_array()) {
        for (const Json& e : *list) {
            if (!e.is_object() || e.value("mode", Json()) != "url")
                continue;
            // An entry must have all three fields as strings. An incomplete one is skipped without
            // discarding the others.
            if (!e.contains("url") || !e.at("url").is_string() || !e.contains("elicitationId") ||
                !e.at("elicitationId").is_string() || !e.contains("message") || !e.at("message").is_string())
                continue;
            out.append({mcpTextField(e, "url"), mcpTextField(e, "message"), mcpTextField(e, "elicitationId")});
        }
        if (!out.isEmpty())
            return out;
    }
    const QString url = d.contains("url") && d.at("url").is_string() ? mcpTextField(d, "url").trimmed() : QString();
    if (url.isEmpty())
        return out;
    // The top-level form is looser than a list entry: only the url is required. A missing or blank
    // message gets a default text, and a missing id stays empty.
    QString message = d.contains("message") && d.at("message").is_string() ? mcpTextField(d, "message").trimmed() : QString();
    if (message.isEmpty())
        message = QStringLiteral("Server \"") + serverName +
                  QStringLiteral("\" needs you to complete a step in the browser before this call can continue.");
    const QString id = d.contains("elicitationId") && d.at("elicitationId").is_string() ? mcpTextField(d, "elicitationId") : QString();
    out.append({url, message, id});
    return out;
}

// name_ is built from config_ because the parameter has been moved from. Members are initialised
// in declaration order, so config_ must stay declared before name_.
McpRemoteTool::McpRemoteTool(McpRemoteToolConfig config)
    : config_(std::move(config)), name_(buildMcpToolName(config_.serverName, config_.descriptor.name))
{
}

// Rebuilds the tool's name under each former server name. A name equal to the current one is left
// out, and duplicates are removed because two server names may lead to the same tool name.
QStringList McpRemoteTool::formerNames() const
{
    QStringList out;
    for (const QString& server : config_.formerServerNames)
        if (const QString former = buildMcpToolName(server, config_.descriptor.name); former != name_)
            out << former;
    out.removeDuplicates();
    return out;
}

void McpRemoteTool::log(const QString& line) const
{
    qInfo().noquote() << line;
}

QString McpRemoteTool::description() const
{
    const QString& d = config_.descriptor.description;
    // The limit counts QString's UTF-16 units and excludes the marker, so a longer description
    // comes out as 2048 + 13 = 2061 units.
    if (d.size() > 2048)
        return d.left(2048) + QStringLiteral("\u2026 [truncated]");
    return d;
}

Json McpRemoteTool::parametersSchema() const
{
    const Json& s = config_.descriptor.inputSchema;
    // A server that gives no usable schema gets an object schema without properties, so callers
    // receive an object schema in this case too.
    if (!s.is_object() || s.empty())
        return Json{{"type", "object"}, {"properties", Json::object()}};
    return s;
}

std::optional<QString> McpRemoteTool::searchHint() const
{
    const Json& meta = config_.descriptor.meta;
    if (!meta.is_object() || !meta.contains("rarudarud/searchHint") || !meta.at("rarudarud/searchHint").is_string())
        return std::nullopt;
    // simplified() trims the hint and turns inner runs of whitespace, line breaks included, into
    // one space. A hint of whitespace alone therefore becomes empty and counts as absent.
    const QString hint = mcpTextField(meta, "rarudarud/searchHint").simplified();
    if (hint.isEmpty())
        return std::nullopt;
    return hint;
}

QString McpRemoteTool::userFacingName(const Json&) const
{
    const Json& a = config_.descriptor.annotations;
    // A title is the server's to choose, so the server is always named beside it.
    if (a.is_object() && a.contains("title") && a.at("title").is_string() && !a.at("title").get_ref<const std::string&>().empty())
        return I(QStringLiteral("{server} · {title}"), {{QStringLiteral("server"), config_.serverName}, {QStringLiteral("title"), mcpTextField(a, "title")}});
    return config_.serverName + QStringLiteral(" \u00B7 ") + config_.descriptor.name;
}

namespace {
// Only a JSON boolean true counts. A missing key, annotations that are not an object, or the
// string "true" all give false.
bool annotationTrue(const Json& annotations, const char* key)
{
    return annotations.is_object() && annotations.contains(key) && annotations.at(key) == true;
}
} // namespace

ToolDisplayKind McpRemoteTool::displayKind() const
{
    return annotationTrue(config_.descriptor.annotations, "readOnlyHint") ? ToolDisplayKind::read : ToolDisplayKind::normal;
}

bool McpRemoteTool::isConcurrencySafe(const Json&) const
{
    // Rests on the server's own readOnlyHint, the same one that selects the display kind. Without
    // it the answer is false.
    return annotationTrue(config_.descriptor.annotations, "readOnlyHint");
}

bool McpRemoteTool::isDestructive(const Json&) const
{
    return annotationTrue(config_.descriptor.annotations, "destructiveHint");
}

// Lists the arguments as "key: value" pairs for display. Unless verbose, a value's JSON text is
// cut at 80 characters: one of 81 keeps its first 80 and gains an ellipsis, while one of exactly
// 80 stays whole.
std::optional<QString> McpRemoteTool::renderToolUseMessage(const Json& input, bool verbose) const
{
    if (!input.is_object() || input.empty())
        return QString();
    QStringList items;
    for (auto it = input.begin(); it != input.end(); ++it) {
        QString value = toJsonText(it.value());
        if (!verbose && value.size() > 80) {
            value = value.left(80);
            // Spaces left at the cut are removed so that the ellipsis follows the last visible
            // character.
            while (!value.isEmpty() && value.back().isSpace())
                value.chop(1);
            value += QStringLiteral("\u2026");
        }
        items << QString::fromStdString(it.key()) + QStringLiteral(": ") + value;
    }
    return items.join(QStringLiteral(", "));
}

// Unlike renderToolUseMessage, this keeps values at full length, so the classifier input does not
// lose the end of a long argument. With no arguments the bare tool name is used instead.
std::optional<QString> McpRemoteTool::toAutoClassifierInput(const Json& input) const
{
    if (!input.is_object() || input.empty())
        return config_.descriptor.name;
    QStringList items;
    for (auto it = input.begin(); it != input.end(); ++it)
        items << QString::fromStdString(it.key()) + u'=' + mcpTextForm(it.value());
    return items.join(u' ');
}

std::optional<QString> McpRemoteTool::formatToolResult(const Json& data) const
{
    // model_text is set by buildOutcome on success, already passed through the large output
    // policy. Error data has none and falls through to the content summary.
    if (data.is_object() && data.contains("model_text") && data.at("model_text").is_string()) {
        const QString text = mcpTextField(data, "model_text");
        if (!text.isEmpty())
            return text;
    }
    if (data.is_object() && data.contains("content") && data.at("content").is_array()) {
        QList<Json> blocks;
        for (const Json& b : data.at("content"))
            if (b.is_object())
                blocks << b;
        const QString summary = summarizeMcpContent(blocks, 100000);
        if (!summary.isEmpty())
            return summary;
    }
    // Returns an empty string, not nullopt, when neither source gives any text.
    return QString();
}

// Decides whether a failure means that the session is gone. Code -32001 is enough by itself;
// -32000 counts only on streamable HTTP and only when the message contains "Connection closed", so
// the same code with another text is not treated as expiry.
bool McpRemoteTool::isSessionExpiry(std::exception_ptr error) const
{
    try {
        std::rethrow_exception(error);
    } catch (const JsonRpcError& e) {
        return e.code() == kSessionExpired ||
               (config_.isStreamableHttp && e.code() == kConnectionClosed && e.message().contains(QStringLiteral("Connection closed")));
    } catch (...) {
        return false;
    }
}

// Sends the call once, with no retry of its own. The tool use id travels in the extra object and
// also keys the progress reports; without an id or a reporter, onProgress stays empty.
Task<McpToolCallResult> McpRemoteTool::callOnce(std::shared_ptr<McpClient> client, Json arguments, AbortSignal signal,
                                                std::optional<QString> toolUseId)
{
    Json extra = Json::object();
    if (toolUseId)
        extra["zavezerozo/toolUseId"] = toolUseId->toStdString();
    std::function<void(const McpProgress&)> onProgress;
    if (config_.progressReporter && toolUseId) {
        // The QPointer becomes null when the reporter is destroyed, so progress that arrives later
        // is dropped instead of reaching a dead object.
        QPointer<McpProgressReporter> reporter = config_.progressReporter;
        const QString id = *toolUseId;
        onProgress = [reporter, id](const McpProgress& p) {
            if (reporter)
                reporter->report(id, p.message, p.progress, p.total);
        };
    }
    const auto timeout = config_.timeout.value_or(kDefaultTimeout);
    // The server is called by listedName when there is one; descriptor.name, used in the logs and
    // in name_, is only the fallback.
    McpToolCallResult result =
        co_await client->callTool(config_.descriptor.listedName.isEmpty() ? config_.descriptor.name : config_.descriptor.listedName,
                                  std::move(arguments), signal, std::move(extra), std::move(onProgress), timeout);
    co_return result;
}

// Repeats the call as long as the server answers -32042 and the user accepts every step it lists.
// Other errors pass straight through to execute, while a step that is not accepted ends in a
// normal result.
Task<McpToolCallResult> McpRemoteTool::callWithUrlElicitation(std::shared_ptr<McpClient> client, Json arguments, AbortSignal signal,
                                                              std::optional<QString> toolUseId)
{
    int rounds = 0;
    while (true) {
        // Holds the error beyond the handler, since C++ does not allow co_await inside a catch
        // block and the steps below have to wait for the user.
        std::optional<JsonRpcError> demand;
        try {
            // arguments is copied, not moved, because a later round sends it again.
            McpToolCallResult result = co_await callOnce(client, arguments, signal, toolUseId);
            co_return result;
        } catch (const JsonRpcError& e) {
            if (e.code() != kUrlElicitationRequired || rounds >= kMaxElicitationRounds)
                throw;
            demand = e;
        }
        const QList<McpUrlElicitation> elicitations = mcpUrlElicitationsFromErrorData(demand->data(), config_.serverName);
        // Without a step to show, or without a callback to show it, another call could not get
        // further, so the server's error is thrown on.
        if (elicitations.isEmpty() || !config_.waitUrlCompletion) {
            log(QStringLiteral("[mcp/") + config_.serverName + u'/' + config_.descriptor.name + QStringLiteral("] Tool \"") +
                config_.descriptor.name + QStringLiteral("\" returned -32042 but no valid elicitations in error data"));
            throw *demand;
        }
        for (const McpUrlElicitation& e : elicitations) {
            const QString action = co_await config_.waitUrlCompletion(config_.serverName, e.message, e.url,
                                                                      std::optional<QString>(e.elicitationId));
            if (action == u"accept") {
                log(QStringLiteral("[mcp/") + config_.serverName + QStringLiteral("] Elicitation ") + e.elicitationId +
                    QStringLiteral(" completed, retrying tool call"));
                // Moves on to the next step in the list, not to the call. The call is sent again
                // only after all steps were accepted.
                continue;
            }
            // The first step not accepted ends the whole call, and later steps are not shown.
            // isError is not set here; the text tells the model why the tool did not finish. Any
            // action other than "accept" and "decline" is worded as canceled.
            McpToolCallResult declined;
            declined.content << Json{{"type", "text"},
                                     {"text", QString(QStringLiteral("URL elicitation was ") +
                                                      (action == u"decline" ? QStringLiteral("declined") : QStringLiteral("canceled")) +
                                                      QStringLiteral(" by the user. The tool \"") + config_.descriptor.name +
                                                      QStringLiteral("\" could not complete because it requires the user to open a URL."))
                                                  .toStdString()}};
            co_return declined;
        }
        ++rounds;
    }
}

namespace {
// A result as the transcript keeps it, and an error as the model and the log get it. An error's
// text and each of its blocks' texts keep within the result budget; a success's card keeps its
// whole text, since what the model reads of it is stored apart and cut there.
struct McpResultShape {
    QString message;
    Json content;
};

// Works only on its arguments and touches no member of the tool, which lets buildOutcome run it on
// a worker thread.
McpResultShape shapeMcpResult(const QList<Json>& blocks, bool isError, const std::optional<QString>& error)
{
    McpResultShape shape;
    if (isError) {
        shape.message = QStringLiteral("Unknown error");
        // The separate error text is used only when there are no blocks. Otherwise the first block
        // supplies the message, and if that is not a text block the message stays "Unknown error".
        if (blocks.isEmpty())
            shape.message = error.value_or(QStringLiteral("Unknown error"));
        else if (mcpTextField(blocks.front(), "type") == u"text" && blocks.front().contains("text"))
            shape.message = mcpTextForm(blocks.front().at("text"));
        shape.message = withinMcpResultBudget(std::move(shape.message));
    }
    shape.content = Json::array();
    // One budget shared by all the text blocks of an error. With 100 characters left, a text of 60
    // leaves 40 for the next block.
    qsizetype left = kMcpTruncatedChars;
    for (const Json& b : blocks) {
        Json block = stripMcpBinaryPayload(b);
        if (isError && block.is_object() && block.contains("text") && block["text"].is_string() && !block["text"].get_ref<const std::string&>().empty()) {
            // The clamp to zero covers the case where an earlier text came back longer than its
            // allowance and made left negative.
            const QString text = withinMcpResultBudget(mcpTextForm(block["text"]), std::max<qsizetype>(left, 0));
            left -= text.size();
            block["text"] = text.toStdString();
        }
        shape.content.push_back(std::move(block));
    }
    return shape;
}

// What the log keeps of an error's text: its start and how long it was.
constexpr qsizetype kMcpLoggedErrorChars = 2000;
} // namespace

// Turns the server's result into the data kept in the transcript, plus the text for the model. The
// blocks are held in a shared_ptr because the worker reads them first and the content branch
// further down reads them again.
Task<ToolOutcome> McpRemoteTool::buildOutcome(McpToolCallResult result)
{
    // Shaped on a worker: reading and cutting a result of megabytes held the loop.
    auto received = std::make_shared<const QList<Json>>(std::move(result.content));
    Task<McpResultShape> shaping = onWorker<McpResultShape>(blockingWorkPool(), [received, isError = result.isError, error = result.error] {
        return shapeMcpResult(*received, isError, error);
    });
    McpResultShape shape = co_await std::move(shaping);
    Json map = Json::object();
    if (result.isError) {
        // A message of 2500 characters is logged as its first 2000 followed by "[500 more
        // characters not logged]". The message in the data is not shortened by this.
        const QString logged = shape.message.size() > kMcpLoggedErrorChars
            ? shape.message.left(kMcpLoggedErrorChars) + QStringLiteral(" [%1 more characters not logged]").arg(shape.message.size() - kMcpLoggedErrorChars)
            : shape.message;
        log(QStringLiteral("[mcp/") + config_.serverName + QStringLiteral("] ") + logged);
        map = Json{{"ok", false}, {"error", "McpToolError"}, {"message", shape.message.toStdString()}, {"content", std::move(shape.content)}};
    } else {
        map["content"] = std::move(shape.content);
    }
    if (result.structuredContent)
        map["structured"] = *result.structuredContent;
    if (result.meta)
        map["meta"] = *result.meta;
    ToolOutcome outcome;
    // An error stops here: it gets no model_text and no image message, and its texts were already
    // cut in shapeMcpResult.
    if (result.isError) {
        outcome.data = std::move(map);
        co_return outcome;
    }
    const QString server = config_.serverName;
    const QString tool = config_.descriptor.name;
    // Only one source becomes model_text, in the order toolResult, structuredContent, content
    // blocks. The structured value and the content stay in the data whichever is chosen.
    if (result.toolResult) {
        const QString text = co_await applyMcpLargeOutputPolicy(*result.toolResult, std::nullopt, McpResultType::toolResult, {},
                                                                config_.binaryStore, server, tool);
        map["model_text"] = text.toStdString();
    } else if (result.structuredContent) {
        const QString schema = inferCompactSchema(*result.structuredContent);
        const QString text = co_await applyMcpLargeOutputPolicy(toJsonText(*result.structuredContent), schema,
                                                                McpResultType::structuredContent, {}, config_.binaryStore, server, tool);
        map["model_text"] = text.toStdString();
    } else {
        const McpTransformResult transformed = co_await transformMcpResultBlocks(*received, config_.binaryStore, server);
        if (!transformed.text.isEmpty()) {
            Json blocks = Json::array();
            for (const Json& b : transformed.blocks)
                blocks.push_back(b);
            McpLargeOutputOptions options;
            options.persistPayloadBlocks = transformed.blocks;
            options.imageCount = int(transformed.photoRefs.size());
            // Looks at the blocks as received, not at the transformed ones.
            options.hasImages = hasImages(*received);
            const QString text = co_await applyMcpLargeOutputPolicy(transformed.text, inferCompactSchema(blocks),
                                                                    McpResultType::contentArray, options, config_.binaryStore, server, tool);
            map["model_text"] = text.toStdString();
        }
        // Images go in a separate extra message, which is added even when the blocks gave no text
        // and model_text was left unset.
        if (!transformed.photoRefs.isEmpty()) {
            ExtraMessage m;
            m.caption = QStringLiteral("<image: mcp ") + server + u'/' + tool + u'>';
            m.isMeta = true;
            m.isToolDelivery = false;
            m.photoRefs = transformed.photoRefs;
            outcome.extraMessages << m;
        }
    }
    outcome.data = std::move(map);
    co_return outcome;
}

// Runs the call from validation to outcome. Invalid input throws before any timer, progress entry
// or connection exists, so there is nothing to clean up at that point.
Task<ToolOutcome> McpRemoteTool::execute(Json input)
{
    const ToolValidation v = co_await validateInput(input);
    if (!v.isValid)
        throw ToolArgumentError(v.message.value_or(QStringLiteral("validateInput failed")));

    Json arguments = input.is_object() ? input : Json::object();
    std::optional<QString> toolUseId;
    // The id is taken out of the arguments so that the server does not receive it as a tool
    // parameter. It has to be read before erase, which invalidates the iterator.
    if (const auto it = arguments.find("_tool_use_id"); it != arguments.end()) {
        if (it->is_string())
            toolUseId = mcpTextForm(*it);
        arguments.erase(it);
    }

    // One signal serves both attempts, and it is fired by the turn, by the call's own signal or by
    // the reporter's cancel action.
    AbortSignal callSignal;
    listenedSignal(currentToolAbortSignal(), callSignal);
    // The two signals can be the same object; the comparison avoids adding a second listener to
    // it.
    if (auto own = currentToolCallAbortSignal(); own && own != currentToolAbortSignal())
        listenedSignal(own, callSignal);

    QPointer<McpProgressReporter> reporter = config_.progressReporter;
    if (reporter && toolUseId) {
        reporter->start(*toolUseId);
        reporter->registerCancel(*toolUseId, [callSignal]() mutable { callSignal.abort(); });
    }

    QElapsedTimer started;
    started.start();
    auto ticker = std::make_unique<QTimer>();
    ticker->setInterval(30000);
    // The lambda captures copies, not this, so a tick does not touch the tool object. A notice is
    // logged every 30 seconds.
    QObject::connect(ticker.get(), &QTimer::timeout, [server = config_.serverName, tool = config_.descriptor.name, started] {
        qInfo().noquote() << QStringLiteral("[mcp/") + server + QStringLiteral("] Tool '") + tool + QStringLiteral("' still running (") +
                                 QString::number(started.elapsed() / 1000) + QStringLiteral(" elapsed)");
    });
    ticker->start();

    // However the call ends: the notice stops and the progress entry goes.
    struct EndOfCall {
        std::unique_ptr<QTimer> ticker;
        QPointer<McpProgressReporter> reporter;
        std::optional<QString> id;
        ~EndOfCall()
        {
            // Runs on return, on an exception and when the coroutine is destroyed early. The
            // reporter is checked again because it may have gone away during the call.
            ticker.reset();
            if (reporter && id)
                reporter->clear(*id);
        }
    } end{std::move(ticker), reporter, toolUseId};

    for (int attempt = 1;; ++attempt) {
        std::exception_ptr failure;
        try {
            // The client is fetched inside the loop so that the second attempt can pick up a
            // connection renewed after the first failure.
            std::shared_ptr<McpClient> client;
            if (config_.ensureConnected)
                client = co_await config_.ensureConnected();
            else
                client = config_.clientGetter();
            McpToolCallResult result = co_await callWithUrlElicitation(client, arguments, callSignal, toolUseId);
            ToolOutcome outcome = co_await buildOutcome(std::move(result));
            co_return outcome;
        } catch (const McpRequestCancelled&) {
            // A cancelled request becomes ordinary data with ok set to false. It is neither
            // retried nor reported as a session failure.
            co_return ToolOutcome::fromData(interruptedMap());
        } catch (...) {
            failure = std::current_exception();
        }
        const bool recoverable = isSessionExpiry(failure) || isAuthFailure(failure);
        // Only the first attempt may be repeated. The second sends the same arguments again and
        // starts its browser rounds from zero; if it fails too, the error is rethrown below.
        if (attempt == 1 && recoverable) {
            log(QStringLiteral("[mcp/") + config_.serverName + QStringLiteral("] Retrying tool '") + config_.descriptor.name +
                QStringLiteral("' after session recovery"));
            if (config_.onSessionFailure)
                config_.onSessionFailure(config_.serverName, failure);
            continue;
        }
        // Reached when no retry follows. A recoverable failure is reported a second time here, so
        // the callback can run twice in one call. A closed transport that does not count as
        // recoverable is reported once and not retried.
        if ((recoverable || isError<McpTransportClosedError>(failure)) && config_.onSessionFailure)
            config_.onSessionFailure(config_.serverName, failure);
        log(QStringLiteral("[mcp/") + config_.serverName + u'/' + config_.descriptor.name + QStringLiteral("] call failed: ") +
            failureText(failure));
        std::rethrow_exception(failure);
    }
}

} // namespace tallisk
