/*
 * Answers MCP servers that ask the user for input, by a form checked against a JSON schema or by a
 * web page to open. A request is parsed, offered to hooks that may answer in the user's place, and
 * otherwise queued until it can be shown. handle() serves a server's request and returns an answer
 * object, waitUrlCompletion() serves a tool and returns the action's text, and retry_ tells the
 * two apart. Both put their state and completer into shared members, which the user's actions, the
 * timer or shutdown then complete. A gate per server takes hooks in turn, and one common gate
 * takes forms in turn.
 */
#include "services/mcp/mcp_elicitation.h"

#include "services/mcp/mcp_json_rpc.h"
#include "services/mcp/mcp_result_display.h"
#include "utils/async/on_worker.h"
#include "utils/async/task_scope.h"
#include "utils/exception_text.h"
#include "utils/failures.h"
#include "utils/hooks/hook_input.h"
#include "utils/hooks/outside_loop.h"
#include "utils/json_schema.h"

#include <QtCore/QDebug>
#include <QtCore/QUrl>

#include <limits>

namespace tallisk {

namespace {

// Ten minutes, given to the hooks before asking and to those on the result; the notification hooks
// are dispatched without it.
constexpr int kHookTimeLimitMs = 600000;
// JSON-RPC's code for invalid params. It is also used when the responder's own answer does not
// hold up.
constexpr qint64 kInvalidParams = -32602;

// A missing key, a value that is not text and blank text all come out empty, so callers need a
// single isEmpty() test.
QString trimmedText(const Json& object, const char* key)
{
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return QString();
    return QString::fromStdString(it->get<std::string>()).trimmed();
}

// A present key of another type than text fails the request.
std::optional<QString> optionalPropertyText(const Json& property, const char* key)
{
    const auto it = property.find(key);
    if (it == property.end() || it->is_null())
        return std::nullopt;
    if (!it->is_string())
        throw FormatError(QStringLiteral("requestedSchema property ") + QLatin1String(key) + QStringLiteral(" must be a string"));
    return QString::fromStdString(it->get<std::string>());
}

// The fallback carries the caller's meaning: decline for a server's request left without an
// answer, cancel for a user's answer, empty text where a hook named no action.
QString actionOf(const Json& answer, const QString& fallback)
{
    if (answer.is_object() && answer.contains("action") && answer.at("action").is_string())
        return QString::fromStdString(answer.at("action").get<std::string>());
    return fallback;
}

QString currentSessionId()
{
    return lastRegisteredSessionId().value_or(QString());
}

void notifyHooks(QString message, QString type)
{
    auto input = std::make_shared<NotificationInput>();
    input->sessionId = currentSessionId();
    input->message = std::move(message);
    input->notificationType = type;
    // The lambda captures nothing and takes its values as parameters: a coroutine copies those
    // into its frame, while captures would live in the temporary lambda and could be gone once it
    // suspends.
    spawnDetached(
        [](HookInputPtr in, QString query) -> Task<void> {
            try {
                co_await dispatchOutsideLoop(std::move(in), std::move(query));
            } catch (...) {
            }
        }(input, type),
        "McpElicitation: notification hook");
}

// Unlike notifyHooks this holds the caller until the hooks are done. Their failures are swallowed,
// so the answer still goes out.
Task<void> notifyHooksAndWait(QString message, QString type)
{
    auto input = std::make_shared<NotificationInput>();
    input->sessionId = currentSessionId();
    input->message = std::move(message);
    input->notificationType = type;
    try {
        co_await dispatchOutsideLoop(input, type);
    } catch (...) {
    }
}

} // namespace

QString mcpElicitationModeText(McpElicitationMode mode)
{
    return mode == McpElicitationMode::url ? QStringLiteral("url") : QStringLiteral("form");
}

bool isOpenableElicitationUrl(const QString& url)
{
    const QUrl parsed(url, QUrl::StrictMode);
    const QString scheme = parsed.scheme().toLower();
    return parsed.isValid() && (scheme == u"http" || scheme == u"https") && !parsed.host().isEmpty();
}

// Throws FormatError before a hook or the user sees a malformed request. Only the exact mode "url"
// takes the first branch; a missing or other mode is read as a form.
McpElicitationRequest McpElicitationRequest::fromParams(const Json& params)
{
    McpElicitationRequest r;
    r.message = trimmedText(params, "message");
    if (r.message.isEmpty())
        throw FormatError(QStringLiteral("elicitation/create missing message"));
    if (params.is_object() && params.contains("mode") && params.at("mode") == "url") {
        r.mode = McpElicitationMode::url;
        const QString url = trimmedText(params, "url");
        if (url.isEmpty())
            throw FormatError(QStringLiteral("elicitation/create (url mode) missing url"));
        // The user is asked to open it: only a web page may come from a server.
        if (!isOpenableElicitationUrl(url))
            throw FormatError(QStringLiteral("elicitation/create (url mode) url must be an http or https address"));
        r.url = url;
        if (params.contains("elicitationId") && params.at("elicitationId").is_string())
            r.elicitationId = QString::fromStdString(params.at("elicitationId").get<std::string>());
        return r;
    }
    // A missing schema becomes an empty object and fails the type test just below, so one message
    // covers both cases.
    const Json schema = params.is_object() && params.contains("requestedSchema") ? params.at("requestedSchema") : Json::object();
    if (!schema.is_object() || !schema.contains("type") || schema.at("type") != "object")
        throw FormatError(QStringLiteral("requestedSchema.type must be object"));
    if (!schema.contains("properties") || !schema.at("properties").is_object())
        throw FormatError(QStringLiteral("requestedSchema.properties must be an object"));
    if (const qsizetype n = qsizetype(schema.at("properties").size()); n > kMcpElicitationMaxFields)
        throw FormatError(QStringLiteral("requestedSchema asks for %1 fields; at most %2 are shown").arg(n).arg(kMcpElicitationMaxFields));
    // Built and dropped: whatever the constructor throws for a schema comes up here, before the
    // user has filled in anything.
    JsonSchemaValidator compiled(schema);
    r.requestedSchema = schema;
    return r;
}

// Turns the schema's properties into form fields, in the order the JSON object gives them. A
// schema without properties yields no fields, while a property that is not an object throws.
QList<McpElicitationField> mcpElicitationFields(const Json& schema)
{
    QList<McpElicitationField> fields;
    if (!schema.is_object() || !schema.contains("properties") || !schema.at("properties").is_object())
        return fields;
    QStringList required;
    if (const auto it = schema.find("required"); it != schema.end() && !it->is_null()) {
        if (!it->is_array())
            throw FormatError(QStringLiteral("requestedSchema.required must be a list"));
        // Entries are matched against keys as text, so each is turned into its text form first.
        for (const Json& r : *it)
            required << mcpTextForm(r);
    }
    const Json& props = schema.at("properties");
    for (auto p = props.begin(); p != props.end(); ++p) {
        // A null property counts as one without details and gives a field titled with its key.
        const Json property = p.value().is_null() ? Json::object() : p.value();
        if (!property.is_object())
            throw FormatError(QStringLiteral("requestedSchema property ") + QString::fromStdString(p.key()) +
                              QStringLiteral(" must be an object"));
        McpElicitationField f;
        f.key = QString::fromStdString(p.key());
        const std::optional<QString> title = optionalPropertyText(property, "title");
        // A blank title would leave the field without a label, so the key stands in: a title of
        // spaces on the key "age" shows "age".
        f.title = title && !title->trimmed().isEmpty() ? title->trimmed() : f.key;
        const std::optional<QString> type = optionalPropertyText(property, "type");
        // Other types, and none at all, leave the field type at its default.
        if (type == u"boolean")
            f.type = McpElicitationFieldType::boolean;
        else if (type == u"number")
            f.type = McpElicitationFieldType::number;
        else if (type == u"integer")
            f.type = McpElicitationFieldType::integer;
        f.required = required.contains(f.key);
        if (const std::optional<QString> d = optionalPropertyText(property, "description"))
            f.description = d->trimmed();
        // An enum that is not a list is passed over here, not refused.
        if (const auto e = property.find("enum"); e != property.end() && e->is_array()) {
            QStringList values;
            for (const Json& v : *e)
                values << mcpTextForm(v);
            f.enumValues = values;
        }
        if (const auto d = property.find("default"); d != property.end())
            f.defaultValue = *d;
        fields << f;
    }
    return fields;
}

QList<JsonSchemaIssue> mcpElicitationIssues(const Json& schema, const Json& content)
{
    // About a millisecond a value for a pattern that backtracks without end; the budget keeps
    // a form of many such well inside a frame's worth of waiting.
    constexpr JsonSchemaValidator::PatternLimits limits{.matchLimit = 50000, .budgetMs = 50};
    return JsonSchemaValidator(schema, limits).validate(content);
}

// Empty text means that the content fits, which is what handleElicitationCreate tests for. An
// issue with the content as a whole has an empty path and is shown as "# (root)".
QString mcpElicitationValidationErrors(const Json& schema, const Json& content)
{
    QStringList parts;
    for (const JsonSchemaIssue& issue : mcpElicitationIssues(schema, content))
        parts << (issue.instancePath.isEmpty() ? QStringLiteral("# (root)") : issue.instancePath) + QStringLiteral(": ") +
                     issue.message;
    return parts.join(QStringLiteral(", "));
}

Task<Json> handleElicitationCreate(Json params, McpElicitationHandle handle, QString serverName)
{
    McpElicitationRequest request;
    try {
        request = McpElicitationRequest::fromParams(params);
    } catch (const FormatError& e) {
        throw JsonRpcError(kInvalidParams, QStringLiteral("elicitation from MCP server \"%1\" refused: %2").arg(serverName, e.message()));
    }
    const std::optional<Json> answer = co_await handle(request, serverName);
    const QString action = answer ? actionOf(*answer, QStringLiteral("decline")) : QStringLiteral("decline");
    // A misspelled action is an error and not a decline. A hook's response without an action text
    // arrives as an empty one and ends here as well.
    if (action != u"accept" && action != u"decline" && action != u"cancel")
        throw JsonRpcError(kInvalidParams, QStringLiteral("elicitation responder returned invalid action"));
    // Content matters only when a form is accepted. Otherwise just the action is sent, so content
    // that came with a decline or a url request is dropped.
    if (request.mode == McpElicitationMode::form && action == u"accept") {
        const Json content = answer->contains("content") ? answer->at("content") : Json();
        if (!content.is_object())
            throw JsonRpcError(kInvalidParams, QStringLiteral("elicitation accept requires content object"));
        // Off this thread: the schema and, through its defaults, the values are the server's.
        std::function<QString()> check = [schema = request.requestedSchema, content] { return mcpElicitationValidationErrors(schema, content); };
        // The closure owns copies of schema and content, so the worker reads nothing from this
        // coroutine's frame.
        const QString errors = co_await onWorker<QString>(std::move(check));
        if (!errors.isEmpty())
            throw JsonRpcError(kInvalidParams, QStringLiteral("elicitation content validation failed: ") + errors);
        co_return Json{{"action", "accept"}, {"content", content}};
    }
    co_return Json{{"action", action}};
}

// --- controller

// Shared with the requests, so that one that wakes after the controller went learns it from
// `closed`.
struct McpElicitationController::Gate {
    // Set while a GateHold has the turn. It stays set across a handover, so a newcomer queues
    // behind those already waiting.
    bool busy = false;
    bool closed = false;
    std::deque<Completer<void>> waiting;
    // Of a server's gate: its requests under way.
    int requests = 0;
};
// Takes one request off the count however its coroutine ends, by return or by exception. The
// caller does the increment, so there must be exactly one of these for each: a copy would take off
// two.
struct McpElicitationController::RequestCount {
    std::shared_ptr<Gate> gate;
    ~RequestCount() { --gate->requests; }
};
// Ownership of a gate's turn. Moving empties the source, whose destructor then does nothing, and
// copying is ruled out, so a turn is given up once.
struct McpElicitationController::GateHold {
    std::shared_ptr<Gate> gate;
    GateHold(std::shared_ptr<Gate> g) : gate(std::move(g)) {}
    GateHold(GateHold&& other) noexcept : gate(std::move(other.gate)) {}
    GateHold(const GateHold&) = delete;
    ~GateHold();
};

McpElicitationController::McpElicitationController(std::chrono::milliseconds formTimeLimit,
                                                   std::chrono::milliseconds urlTimeLimit, QObject* parent)
    : QObject(parent), formTimeLimit_(formTimeLimit), urlTimeLimit_(urlTimeLimit), formGate_(std::make_shared<Gate>())
{
    timer_.setSingleShot(true);
    connect(&timer_, &QTimer::timeout, this, [this] { finish(timeoutValue_); });
}

McpElicitationController::~McpElicitationController()
{
    // Waiters are woken first; they read closed through their own reference to the gate and leave
    // without touching the controller.
    closeGates();
    // The object serves a tool's wait too: waitUrlCompletion reads a value that is not text as
    // cancel.
    if (completion_)
        completion_->complete(Json{{"action", "cancel"}});
}

// The state is replaced as a whole and not edited, so a listener that kept the earlier pointer
// still sees a consistent request. Null means that nothing is shown.
void McpElicitationController::publish(McpPendingElicitationPtr next)
{
    state_ = std::move(next);
    Q_EMIT changed();
}

// Replaces limit and value of a timer already running. The value must suit the waiter: an object
// for handle(), plain text for waitUrlCompletion().
void McpElicitationController::startTimer(std::chrono::milliseconds limit, Json valueOnTimeout)
{
    timeoutValue_ = std::move(valueOnTimeout);
    timer_.start(limit);
}

void McpElicitationController::finish(Json value)
{
    finishCompletion(completion_, std::move(value));
}

void McpElicitationController::finishCompletion(const std::shared_ptr<Completer<Json>>& completion, Json value)
{
    // A copy: resetting completion_ below may drop the last other reference.
    const std::shared_ptr<Completer<Json>> target = completion;
    // Result hooks may finish after their wait has ended and another form has taken its place. The
    // completers then differ, and the new form and its timer are left alone.
    if (target == completion_) {
        timer_.stop();
        completion_.reset();
        retry_ = false;
        // The form is cleared before the waiter is completed, so the code that resumes does not
        // find the old one still up.
        if (state_)
            publish(nullptr);
    }
    if (target)
        target->complete(std::move(value));
}

// None means that the user is to be asked. That is also the outcome when the dispatch fails, so a
// broken hook does not hold back the question.
Task<std::optional<Json>> McpElicitationController::hookAnswerBeforeAsking(McpPendingElicitation pending)
{
    auto input = std::make_shared<PreElicitationInput>();
    input->sessionId = currentSessionId();
    input->mcpServerName = pending.serverName;
    input->message = pending.message;
    input->mode = mcpElicitationModeText(pending.mode);
    input->url = pending.url;
    input->elicitationId = pending.elicitationId;
    if (pending.mode == McpElicitationMode::form && !pending.requestedSchema.empty())
        input->requestedSchema = pending.requestedSchema;
    std::optional<AggregatedHookResult> result;
    try {
        result = co_await dispatchOutsideLoop(input, pending.serverName, kHookTimeLimitMs);
    } catch (...) {
        co_return std::nullopt;
    }
    if (!result)
        co_return std::nullopt;
    // Tested before the response, so a blocking error wins over an answer.
    if (!result->blockingErrors.isEmpty())
        co_return Json{{"action", "decline"}};
    if (result->elicitationResponse && result->elicitationResponse->is_object()) {
        const Json& response = *result->elicitationResponse;
        Json answer{{"action", actionOf(response, QString()).toStdString()}};
        if (response.contains("content") && response.at("content").is_object())
            answer["content"] = response.at("content");
        co_return answer;
    }
    co_return std::nullopt;
}

// Gives hooks the last word: a blocking error makes the answer a decline, a response replaces it,
// and otherwise, or when the dispatch fails, it passes as it is.
Task<Json> McpElicitationController::applyResultHooks(Json answer, McpPendingElicitation pending)
{
    const QString action = actionOf(answer, QStringLiteral("cancel"));
    auto input = std::make_shared<ElicitationResultInput>();
    input->sessionId = currentSessionId();
    input->mcpServerName = pending.serverName;
    input->action = action;
    if (answer.contains("content") && answer.at("content").is_object())
        input->content = answer.at("content");
    input->mode = mcpElicitationModeText(pending.mode);
    input->elicitationId = pending.elicitationId;
    std::optional<AggregatedHookResult> result;
    try {
        result = co_await dispatchOutsideLoop(input, pending.serverName, kHookTimeLimitMs);
    } catch (...) {
        result.reset();
    }
    Json final = answer;
    if (result && !result->blockingErrors.isEmpty()) {
        final = Json{{"action", "decline"}};
    } else if (result && result->elicitationResponse && result->elicitationResponse->is_object()) {
        const Json& response = *result->elicitationResponse;
        final = Json{{"action", actionOf(response, QString()).toStdString()}};
        // A response without content keeps the user's: if the user accepted with {"a": 1} and the
        // hook replies just {"action": "accept"}, the result still carries {"a": 1}.
        if (response.contains("content") && !response.at("content").is_null())
            final["content"] = response.at("content");
        else if (answer.contains("content"))
            final["content"] = answer.at("content");
    }
    const QString note = QStringLiteral("Elicitation response for server \"") + pending.serverName + QStringLiteral("\": ") +
                         actionOf(final, QStringLiteral("cancel"));
    const QString noteType = QStringLiteral("elicitation_response");
    co_await notifyHooksAndWait(note, noteType);
    co_return final;
}

// Where the user's actions end: runs the result hooks, then completes the wait. The form's state
// stays published meanwhile.
Task<void> McpElicitationController::finishWithResultHooks(Json answer, bool actionOnly)
{
    co_await scope_.enter();
    // Tested after the await, since the form may have ended in between.
    if (!state_ || !completion_)
        co_return;
    // Stopped before the hooks run: they may take minutes, and a timeout then would cancel in
    // spite of the user's answer.
    timer_.stop();
    // Held as locals because the members can change while the hooks run; the answer still goes to
    // the wait it was given for.
    const std::shared_ptr<Completer<Json>> completion = completion_;
    const McpPendingElicitation pending = *state_;
    Json final = co_await applyResultHooks(std::move(answer), pending);
    // A tool's wait takes the action alone.
    if (actionOnly)
        final = Json(actionOf(final, QStringLiteral("cancel")).toStdString());
    finishCompletion(completion, std::move(final));
}

McpElicitationController::GateHold::~GateHold()
{
    if (!gate)
        return;
    gate->busy = false;
    if (!gate->waiting.empty()) {
        Completer<void> next = std::move(gate->waiting.front());
        gate->waiting.pop_front();
        // Set again before the waiter wakes, so a request arriving in between queues instead of
        // entering beside it. The entry is off the queue by then because woken code may use the
        // queue.
        gate->busy = true;
        next.complete();
    }
}

// Returns the turn as a hold, or none if the gate is closed or maxWaiting are already in line. The
// callers here pass the largest number, so for them none means closed.
Task<std::optional<McpElicitationController::GateHold>> McpElicitationController::enter(std::shared_ptr<Gate> gate, qsizetype maxWaiting)
{
    if (gate->closed || (gate->busy && qsizetype(gate->waiting.size()) >= maxWaiting))
        co_return std::nullopt;
    if (gate->busy) {
        Completer<void> turn;
        // The queue gets a copy that shares its outcome with turn, so completing the queued one
        // wakes this coroutine.
        gate->waiting.push_back(turn);
        co_await turn.future();
        // The turn was handed over with busy kept set; a closed gate hands none.
        if (gate->closed)
            co_return std::nullopt;
    } else {
        gate->busy = true;
    }
    co_return GateHold(gate);
}

// operator[] adds a null entry for a new name, and the reference lets the next lines fill it in
// place.
std::shared_ptr<McpElicitationController::Gate> McpElicitationController::serverGate(const QString& serverName)
{
    std::shared_ptr<Gate>& gate = serverGates_[serverName];
    if (!gate)
        gate = std::make_shared<Gate>();
    return gate;
}

void McpElicitationController::closeGates()
{
    QList<std::shared_ptr<Gate>> gates = serverGates_.values();
    gates << formGate_;
    for (const auto& gate : gates) {
        gate->closed = true;
        // The queue is moved out before anyone is woken, because woken code may reach the gate
        // while the loop runs. closed is already set, so those woken see it.
        auto waiting = std::move(gate->waiting);
        gate->waiting.clear();
        for (auto& w : waiting)
            w.complete();
    }
}

Task<std::optional<Json>> McpElicitationController::handle(McpElicitationRequest request, QString serverName)
{
    McpPendingElicitation pending;
    pending.serverName = serverName;
    pending.message = request.message;
    pending.mode = request.mode;
    if (request.mode == McpElicitationMode::url) {
        pending.url = request.url;
        pending.elicitationId = request.elicitationId;
    } else {
        pending.requestedSchema = request.requestedSchema;
        pending.fields = mcpElicitationFields(request.requestedSchema);
    }
    // A burst of a server's requests neither starts a hook each nor piles up forms.
    const std::shared_ptr<Gate> server = serverGate(serverName);
    // The count covers requests in their hooks, in a queue and on screen. One over the limit is
    // cancelled at once, not queued.
    if (server->requests >= kMaxRequestsPerServer)
        co_return Json{{"action", "cancel"}};
    ++server->requests;
    RequestCount counted{server};
    std::optional<Json> hook;
    {
        // The enclosing braces end this turn once the hooks are done, so the server's next request
        // can run its hooks while this one waits for the form.
        std::optional<GateHold> hookTurn = co_await enter(server, std::numeric_limits<qsizetype>::max());
        if (!hookTurn)
            co_return Json{{"action", "cancel"}};
        hook = co_await hookAnswerBeforeAsking(pending);
    }
    if (hook)
        co_return hook;
    if (disposed_)
        co_return Json{{"action", "cancel"}};
    // The form shown stays until it is answered, whoever asks next; this one is shown after it.
    std::optional<GateHold> formTurn = co_await enter(formGate_, std::numeric_limits<qsizetype>::max());
    // formTurn is tested first: if the destructor closed the gate, disposed_ must not be read any
    // more.
    if (!formTurn || disposed_)
        co_return Json{{"action", "cancel"}};
    auto completion = std::make_shared<Completer<Json>>();
    completion_ = completion;
    retry_ = false;
    // Read now because the next line moves pending away.
    const bool urlMode = pending.mode == McpElicitationMode::url;
    publish(std::make_shared<const McpPendingElicitation>(std::move(pending)));
    startTimer(urlMode ? urlTimeLimit_ : formTimeLimit_, Json{{"action", "cancel"}});
    // Only locals after this point: the controller may be gone when the answer comes.
    Json value = co_await completion->future();
    if (value.is_object())
        co_return std::optional<Json>(std::move(value));
    co_return std::nullopt;
}

// The tool's counterpart of handle(), for url mode only, with the bare action as its result. The
// address is checked here since it did not come through fromParams.
Task<QString> McpElicitationController::waitUrlCompletion(QString serverName, QString message, QString url,
                                                          std::optional<QString> elicitationId)
{
    if (!isOpenableElicitationUrl(url)) {
        qWarning().noquote() << "[mcp/" + serverName + "] Elicitation URL refused, not a web address:" << url;
        co_return QStringLiteral("decline");
    }
    McpPendingElicitation pending;
    pending.serverName = serverName;
    pending.message = message;
    pending.mode = McpElicitationMode::url;
    pending.url = url;
    pending.elicitationId = elicitationId;
    // A burst of a server's requests neither starts a hook each nor piles up forms.
    const std::shared_ptr<Gate> server = serverGate(serverName);
    if (server->requests >= kMaxRequestsPerServer)
        co_return QStringLiteral("cancel");
    ++server->requests;
    RequestCount counted{server};
    std::optional<Json> hook;
    {
        std::optional<GateHold> hookTurn = co_await enter(server, std::numeric_limits<qsizetype>::max());
        if (!hookTurn)
            co_return QStringLiteral("cancel");
        hook = co_await hookAnswerBeforeAsking(pending);
    }
    if (hook)
        co_return actionOf(*hook, QStringLiteral("cancel"));
    if (disposed_)
        co_return QStringLiteral("cancel");
    // The form shown stays until it is answered, whoever asks next; this one is shown after it.
    std::optional<GateHold> formTurn = co_await enter(formGate_, std::numeric_limits<qsizetype>::max());
    if (!formTurn || disposed_)
        co_return QStringLiteral("cancel");
    auto completion = std::make_shared<Completer<Json>>();
    completion_ = completion;
    // Set before publish, because a slot on changed() may call back at once and the user's actions
    // branch on it.
    retry_ = true;
    publish(std::make_shared<const McpPendingElicitation>(std::move(pending)));
    startTimer(urlTimeLimit_, Json("cancel"));
    const Json value = co_await completion->future();
    if (value.is_string())
        co_return QString::fromStdString(value.get<std::string>());
    co_return QStringLiteral("cancel");
}

// The hooks are told even when no shown request matches and the rest is skipped.
void McpElicitationController::completeByElicitationId(const QString& serverName, const QString& elicitationId)
{
    notifyHooks(QStringLiteral("MCP server \"") + serverName + QStringLiteral("\" confirmed elicitation ") + elicitationId +
                    QStringLiteral(" complete"),
                QStringLiteral("elicitation_complete"));
    // Only the server that asked may complete its elicitation.
    if (!state_ || state_->mode != McpElicitationMode::url || state_->elicitationId != elicitationId ||
        state_->serverName != serverName)
        return;
    // A tool's wait ends as if the user had accepted, result hooks included; a server's own
    // request is finished directly, without them.
    if (retry_)
        finishByUser(QStringLiteral("accept"));
    else
        finish(Json());
}

void McpElicitationController::submit(Json content)
{
    if (!state_)
        return;
    // The lambda is no coroutine itself: it calls the member, whose parameters live in that
    // coroutine's own frame, so the task does not depend on the captures.
    scope_.spawn([this, content = std::move(content)] { return finishWithResultHooks(Json{{"action", "accept"}, {"content", content}}, false); },
                 "McpElicitation: submit");
}

void McpElicitationController::cancel()
{
    // With nothing shown, finishWithResultHooks would return without completing anything, so a
    // wait still left is ended directly.
    if (!retry_ && !state_) {
        finish(Json{{"action", "cancel"}});
        return;
    }
    finishByUser(QStringLiteral("cancel"));
}

void McpElicitationController::finishByUser(QString action)
{
    // A tool's wait ends with the action alone; a server's request with an answer object.
    const bool actionOnly = retry_;
    // The flag is taken before the task starts, because the wait may end and reset retry_ before
    // the hooks are through.
    scope_.spawn([this, action, actionOnly] { return finishWithResultHooks(Json{{"action", action.toStdString()}}, actionOnly); },
                 "McpElicitation: user action");
}

// For a server's request, opening the page is the acceptance. For a tool it is only a step, and
// the wait goes on until completion is confirmed.
void McpElicitationController::confirmUrlOpened()
{
    if (!state_ || state_->mode != McpElicitationMode::url)
        return;
    if (retry_) {
        auto next = std::make_shared<McpPendingElicitation>(*state_);
        next->opened = true;
        publish(std::move(next));
        // The full limit starts over from the moment the page was opened.
        startTimer(urlTimeLimit_, Json("cancel"));
        return;
    }
    finishByUser(QStringLiteral("accept"));
}

void McpElicitationController::confirmUrlCompleted()
{
    if (!state_ || state_->mode != McpElicitationMode::url)
        return;
    finishByUser(QStringLiteral("accept"));
}

// Cancels the form shown and wakes the queued requests, which give up. disposed_ is needed beside
// the closed gates because a server first seen later gets a fresh, open gate; unless a hook
// answers its request, that request stops on disposed_.
void McpElicitationController::dispose()
{
    finish(Json{{"action", "cancel"}});
    disposed_ = true;
    closeGates();
}

} // namespace tallisk
