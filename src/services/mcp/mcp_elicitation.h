#pragma once

#include "utils/json_schema.h"

#include "utils/async/completer.h"
#include "utils/async/task.h"
#include "utils/async/task_scope.h"
#include "utils/json.h"

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QTimer>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

namespace tallisk {

enum class McpElicitationMode { form, url };
// "form" or "url", as hook inputs write it.
QString mcpElicitationModeText(McpElicitationMode mode);

enum class McpElicitationFieldType { string, number, integer, boolean };

struct McpElicitationRequest {
    QString message;
    McpElicitationMode mode = McpElicitationMode::form;
    Json requestedSchema = Json::object();
    std::optional<QString> url;
    std::optional<QString> elicitationId;

    // Throws FormatError (or JsonSchemaError for a schema that does not compile).
    static McpElicitationRequest fromParams(const Json& params);
};

struct McpElicitationField {
    QString key;
    QString title;
    McpElicitationFieldType type = McpElicitationFieldType::string;
    bool required = false;
    std::optional<QString> description;
    std::optional<QStringList> enumValues;
    std::optional<Json> defaultValue;
    bool operator==(const McpElicitationField&) const = default;
};

// One field per property, in schema order. Throws FormatError for a malformed property.
QList<McpElicitationField> mcpElicitationFields(const Json& schema);

struct McpPendingElicitation {
    QString serverName;
    QString message;
    QList<McpElicitationField> fields;
    Json requestedSchema = Json::object();
    McpElicitationMode mode = McpElicitationMode::form;
    std::optional<QString> url;
    std::optional<QString> elicitationId;
    bool opened = false;
    bool operator==(const McpPendingElicitation&) const = default;
};
using McpPendingElicitationPtr = std::shared_ptr<const McpPendingElicitation>;

// Only web pages are handed to the browser; a server cannot make the app open a file, a
// script or a custom-scheme link.
bool isOpenableElicitationUrl(const QString& url);

// The one pending elicitation of the account: asks the hooks, then the user through the chat
// card and the dialog, one form at a time: a later one waits for the one shown.
class McpElicitationController : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kFormTimeLimit{60000};
    static constexpr std::chrono::milliseconds kUrlTimeLimit{300000};
    // A server's requests under way at once (its hook running, its form shown or waiting to be);
    // past this many, its next one is cancelled at once.
    static constexpr int kMaxRequestsPerServer = 4;

    explicit McpElicitationController(std::chrono::milliseconds formTimeLimit = kFormTimeLimit,
                                      std::chrono::milliseconds urlTimeLimit = kUrlTimeLimit, QObject* parent = nullptr);
    ~McpElicitationController() override;

    // None when idle. The same object while one elicitation stays pending (copies on change).
    McpPendingElicitationPtr state() const { return state_; }

    // An answer object {"action", "content"?}, or none (which the server reads as "decline").
    Task<std::optional<Json>> handle(McpElicitationRequest request, QString serverName);
    // "accept", "decline" or "cancel".
    Task<QString> waitUrlCompletion(QString serverName, QString message, QString url,
                                    std::optional<QString> elicitationId = std::nullopt);
    void completeByElicitationId(const QString& serverName, const QString& elicitationId);

    void submit(Json content);
    void cancel();
    void confirmUrlOpened();
    void confirmUrlCompleted();
    void dispose();

Q_SIGNALS:
    void changed();

private:
    // One at a time: a holder and the requests waiting behind it; the hold of its turn; a
    // server's count of requests under way.
    struct Gate;
    struct GateHold;
    struct RequestCount;
    // The gate's turn; none when the controller went, or when `maxWaiting` already wait.
    static Task<std::optional<GateHold>> enter(std::shared_ptr<Gate> gate, qsizetype maxWaiting);
    std::shared_ptr<Gate> serverGate(const QString& serverName);
    void closeGates();

    Task<std::optional<Json>> hookAnswerBeforeAsking(McpPendingElicitation pending);
    Task<Json> applyResultHooks(Json answer, McpPendingElicitation pending);
    Task<void> finishWithResultHooks(Json answer, bool actionOnly);
    // Through the result hooks, for the wait or the request that is pending.
    void finishByUser(QString action);
    void finish(Json value);
    // Ends that completion; resets the state only while it is still the pending one.
    void finishCompletion(const std::shared_ptr<Completer<Json>>& completion, Json value);
    void publish(McpPendingElicitationPtr next);
    void startTimer(std::chrono::milliseconds limit, Json valueOnTimeout);
    Json timeoutValue_;

    std::chrono::milliseconds formTimeLimit_;
    std::chrono::milliseconds urlTimeLimit_;
    McpPendingElicitationPtr state_;
    // object: an answer; string: an action; null: none.
    std::shared_ptr<Completer<Json>> completion_;
    QTimer timer_;
    bool retry_ = false;
    bool disposed_ = false;
    // Per server, its Elicitation hooks one at a time; and the one form shown, which a later
    // request, of any server, waits for instead of replacing.
    QHash<QString, std::shared_ptr<Gate>> serverGates_;
    std::shared_ptr<Gate> formGate_;
    TaskScope scope_;
};

using McpElicitationHandle = std::function<Task<std::optional<Json>>(McpElicitationRequest request, QString serverName)>;

// The "elicitation/create" handler: parses, asks, and checks the answer against the form's
// schema before it goes back. Throws JsonRpcError(-32602), naming the server for a request
// it cannot show.
Task<Json> handleElicitationCreate(Json params, McpElicitationHandle handle, QString serverName);

// A form asks for at most this many values; a request for more is refused.
inline constexpr qsizetype kMcpElicitationMaxFields = 100;

// Every check of a form's values against the schema its server wrote: the server's patterns
// are held to a step limit each and the whole check to a time budget, so no form holds the
// thread it runs on. Throws JsonSchemaError.
QList<JsonSchemaIssue> mcpElicitationIssues(const Json& schema, const Json& content);

// "<path or # (root)>: <message>" per issue, joined with ", "; empty when valid.
QString mcpElicitationValidationErrors(const Json& schema, const Json& content);

} // namespace tallisk
