#pragma once

#include "utils/files/judged_write.h"
#include "tools/extra_message.h"
#include "utils/async/task.h"
#include "utils/json.h"
#include "utils/permissions/permission_decision.h"
#include "utils/permissions/permission_mode.h"

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <exception>
#include <functional>
#include <vector>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace tallisk {

class AbortSignal;
struct CapabilityContext;
struct SessionToolContext;

enum class ToolDisplayKind { normal, read, search, list, background };

// What a call does to what the user keeps. A tool that deletes, publishes beyond the user or
// cannot be undone is always asked for, on a card naming the rows it acts on: no allow rule and
// no mode answers for it.
enum class ToolEffect { reads, changes, deletes, publishes, irreversible };

// Whether a call of that effect needs the user's own answer, whatever rules and mode say.
inline bool effectNeedsUserAnswer(ToolEffect effect)
{
    return effect == ToolEffect::deletes || effect == ToolEffect::publishes || effect == ToolEffect::irreversible;
}

// One stored row a call that needs the user's answer acts on, as it was when the card was drawn:
// its id and a fingerprint of what it held (for a publish, the content that goes out).
struct ToolSubject {
    QString id;
    QString fingerprint;
    bool operator==(const ToolSubject&) const = default;
};
using ToolSubjects = QList<ToolSubject>;

// A row's subject from its stored form. Times and counters the backend writes back on its own are
// left out, so its echo of an unchanged row is no change.
ToolSubject storedSubject(const QString& id, const Json& stored);

// What a tool's execute returns. A data map holding "ok": false is a failure the tool reports
// itself; any other map is success data.
struct ToolOutcome {
    Json data = Json::object();
    QList<ExtraMessage> extraMessages;
    std::optional<QStringList> snippedUuids;
    std::optional<QString> snipReason;

    static ToolOutcome fromData(Json data)
    {
        ToolOutcome o;
        o.data = std::move(data);
        return o;
    }
};

struct ToolValidation {
    bool isValid = true;
    std::optional<QString> message;
    std::optional<int> errorCode;

    static ToolValidation valid() { return {}; }
    static ToolValidation invalid(std::optional<QString> message = std::nullopt, std::optional<int> code = std::nullopt)
    {
        return {false, std::move(message), code};
    }
};

// Bad arguments; the message is meant for the model ("file_path is required").
class ToolArgumentError : public std::exception {
public:
    explicit ToolArgumentError(QString message);
    const QString& message() const { return message_; }
    const char* what() const noexcept override { return text_.c_str(); }

private:
    QString message_;
    std::string text_;
};

class ToolExecutionError : public std::exception {
public:
    ToolExecutionError(QString toolName, QString message);
    const QString& toolName() const { return toolName_; }
    const QString& message() const { return message_; }
    const char* what() const noexcept override { return text_.c_str(); }

private:
    QString toolName_;
    QString message_;
    std::string text_;
};

// A path a call reads: the file itself, or with `below` every file under it (a search's root).
struct ToolReadPath {
    QString path;
    bool below = false;
};

using ToolResultFormatter = std::function<std::optional<QString>(const Json& data)>;

// The contract of every capability the model can call. Operations are listed in the order
// a call uses them; the defaults are what a tool gets when it says nothing.
class AiTool {
public:
    virtual ~AiTool() = default;

    // Identity and schema.
    virtual QString name() const = 0;
    virtual QString description() const = 0;
    virtual Json parametersSchema() const = 0;
    virtual std::optional<QString> searchHint() const { return std::nullopt; }
    virtual bool shouldDefer() const { return false; }
    Json toOpenAiSchema() const;
    Json toDeferredStubSchema() const;

    // Visibility.
    virtual bool isEnabled(const CapabilityContext& capabilityContext) const { return true; }
    virtual bool isActive(const SessionToolContext& sessionToolContext) const { return true; }

    // Display.
    virtual QString userFacingName(const Json& input) const { return name(); }
    virtual ToolDisplayKind displayKind() const { return ToolDisplayKind::normal; }
    virtual std::optional<QString> getActivityDescription(const Json& input) const { return std::nullopt; }
    virtual std::optional<QString> getToolUseSummary(const Json& input) const { return std::nullopt; }
    virtual std::optional<QString> renderToolUseMessage(const Json& input, bool verbose) const { return QString(); }
    virtual std::optional<QString> getPath(const Json& input) const { return std::nullopt; }
    // What the call reads, as written; Read rules speak for these whichever tool reads them. By
    // default the path of a tool that only reads.
    virtual std::vector<ToolReadPath> readPaths(const Json& input) const;
    QString buildPermissionTitle(const Json& input) const;

    // Validation and permission.
    virtual Task<ToolValidation> validateInput(const Json& input);
    virtual bool isMcpTool() const { return false; }
    virtual bool requiresUserInteraction() const { return false; }
    virtual bool isBrowserTool() const { return false; }
    virtual PermissionDecision checkPermissions(const Json& input) const;
    virtual PermissionDecision checkPermissionsWithContext(const Json& input, bool autoModeActive, PermissionMode mode) const
    {
        return checkPermissions(input);
    }
    virtual Task<std::optional<PermissionDecision>> checkMandatoryPermissions(const Json& input,
                                                                              std::shared_ptr<AbortSignal> signal);
    // The empty text: no classification needed; none or another text: ask the classifier.
    virtual std::optional<QString> toAutoClassifierInput(const Json& input) const { return QString(); }

    // Every tool of the application declares its effect beside its name; the fallback serves
    // stand-ins of tests only.
    virtual ToolEffect effect() const { return readOnly() ? ToolEffect::reads : ToolEffect::changes; }
    // The caller's stored rows this call would act on, read now. A tool whose effect needs the
    // user's answer runs only when these are still what they were before its card was drawn, and
    // acts on those rows alone (currentToolApprovedSubjects()). Throws when they cannot be read.
    virtual Task<ToolSubjects> readSubjects(const Json& input);
    // The argument only the user fills in, by typing a phrase on the card (TypedConfirmation);
    // whatever the model put there is blanked before anything reads the call.
    virtual std::optional<QString> typedConfirmationArgument() const { return std::nullopt; }

    // Scheduling.
    virtual bool readOnly() const = 0;
    virtual bool isReadOnlyCall(const Json& input) const { return readOnly(); }
    virtual bool isConcurrencySafe(const Json& input) const { return readOnly(); }
    virtual bool isDestructive(const Json& input) const { return false; }

    // Execution. May throw ToolArgumentError or any other error; the registry turns both
    // into result maps.
    virtual Task<ToolOutcome> execute(Json input) = 0;
    virtual void observeDispatchFailure(const Json& input, Json& failureMap) {}
    virtual void finishToolCall(const QString& toolUseId) {}

    // Result.
    virtual bool isResultTruncated(const Json& resultMap) const { return false; }
    virtual std::optional<QString> formatToolResult(const Json& data) const;
    ToolResultFormatter formatter() const;
    // Negative: never spill.
    virtual int maxResultSizeChars() const { return 100000; }
    virtual void observeModelContent(const Json& resultMap, const QString& modelText) {}
    // How the result draws is the card's: see ToolCardBuilder in the app layer.
};

// Most tools: validate, then produce a data map.
class DataOnlyAiTool : public AiTool {
public:
    Task<ToolOutcome> execute(Json input) override;
    std::optional<QString> toAutoClassifierInput(const Json& input) const override;

protected:
    virtual Task<Json> executeData(Json input) = 0;
};

// The values a running call sees, bound to its asynchronous context so that overlapping
// calls each see their own.
struct ToolCallValues {
    std::optional<QString> toolUseId;
    std::optional<QString> agentId;
    std::optional<QString> conversationId;
    std::shared_ptr<AbortSignal> turnSignal;
    std::shared_ptr<AbortSignal> callSignal;
    bool userApproved = false;
    std::variant<bool, std::function<bool()>> bypassApproved = false;
    // The rows the user's answer covers; set only for a tool whose effect needs that answer.
    std::optional<ToolSubjects> approvedSubjects;
    // The file the decision judged a change to land in (links followed), if it judged one.
    std::optional<QString> judgedWriteTarget;
};

// Blanks the argument of `tool` that only the user types on its card; whether it held anything.
bool blankTypedConfirmation(const AiTool& tool, Json& input);

// Installs the values for the lifetime of the object; tasks started inside keep them.
class ToolCallScope {
public:
    explicit ToolCallScope(ToolCallValues values);
    ~ToolCallScope();
    ToolCallScope(const ToolCallScope&) = delete;
    ToolCallScope& operator=(const ToolCallScope&) = delete;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

std::optional<QString> currentToolUseId();
std::optional<QString> currentToolAgentId();
std::optional<QString> currentToolConversationId();
std::shared_ptr<AbortSignal> currentToolAbortSignal();
std::shared_ptr<AbortSignal> currentToolCallAbortSignal();
bool currentToolUserApproved();
bool currentToolBypassApproved();
// The file the running call's permission decision judged it to change, or none.
std::optional<QString> currentToolJudgedWriteTarget();
// The rows the running call's card named and the user answered for, or none.
std::optional<ToolSubjects> currentToolApprovedSubjects();
// The ids of those rows, in the card's order; empty when there are none.
QStringList currentToolApprovedIds();

// Aborts the running call with that id; an id not running yet is remembered and its call
// starts aborted. Returns whether a running call was found.
bool cancelToolCall(const QString& toolUseId);
// Cancels remembered for calls that have not started (bounded; the oldest are dropped).
qsizetype pendingEarlyCancelCount();

} // namespace tallisk
