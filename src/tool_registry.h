#pragma once

#include "tool.h"
#include "types/tool_call.h"

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace tallisk {

class AbortSignal;
struct CapabilityContext;

struct SessionToolContext {
    bool isHeadless = false;
    Json featureFlags = Json::object();
};

struct ToolFilterContext {
    // Names the permission rules deny as a whole; may hold "*" and MCP server entries.
    QSet<QString> blanketDeniedTools;
    SessionToolContext sessionToolContext;

    bool isBlanketDenied(const QString& name) const;
};

struct DispatchResult {
    Json result = Json::object();
    QList<ExtraMessage> extraMessages;
    std::optional<QStringList> snippedUuids;
    std::optional<QString> snipReason;
};

struct DispatchOptions {
    std::optional<QString> agentId;
    // The conversation the call runs for: what the tool keeps of it lands in that
    // conversation's own folders.
    std::optional<QString> conversationId;
    // A bool or a function asked at each read; none reads as false.
    std::variant<bool, std::function<bool()>> bypassApprovalProvider = false;
    bool userApproved = false;
    // For a tool whose effect needs the user's answer: the rows read (readSubjects) before its
    // card was drawn. Without them, or when the rows are no longer those, the call does nothing.
    std::optional<ToolSubjects> approvedSubjects;
    // The file the permission decision judged the call to change (PermissionOutcome's): the
    // call runs only while its name still leads there, and a save checks it again as it writes.
    std::optional<JudgedWrite> judgedWrite;
};

// The tools of one conversation (or subagent) and the one way the engine reaches them.
// dispatch is the boundary where a tool's outcome or exception becomes a tool result map.
class ToolRegistry {
public:
    using SucceededCallback = std::function<void(const QString& name, const Json& input, const Json& data)>;
    using BeforeDispatchCallback = std::function<void(const QString& name)>;

    SucceededCallback onToolSucceeded;
    BeforeDispatchCallback onBeforeDispatch;

    // Skips a tool that is not enabled for cap; throws std::logic_error on a duplicate name.
    void registerTool(std::shared_ptr<AiTool> tool, const CapabilityContext* cap = nullptr);
    // Removes the tool of exactly that name; the rest keep their order. The removed tool, or null.
    std::shared_ptr<AiTool> unregisterTool(const QString& name);
    // By name, else through the lower-case alias table.
    std::shared_ptr<AiTool> lookup(const QString& name) const;
    // The name a call of name runs under: its tool's own ("write" runs Write), so hooks, guards,
    // cards and the transcript never go by an alias the model sent. An unknown name stays.
    QString toolNameOf(const QString& name) const;
    // Gives each call of a reply its tool's own name, before anything of the reply is kept.
    void nameCallsByTheirTools(QList<ToolCall>& calls) const;

    QList<std::shared_ptr<AiTool>> tools() const;
    QStringList toolNames() const;
    int toolCount() const { return int(tools_.size()); }
    QList<std::shared_ptr<AiTool>> visibleTools(const ToolFilterContext& context) const;

    // (concurrency-safe, destructive); (false, false) whenever the call cannot be judged.
    std::pair<bool, bool> classify(const QString& argumentText, const QString& name) const;
    PermissionDecision checkPermissions(const QString& argumentText, const QString& name) const;
    // None: the call may proceed.
    Task<std::optional<DispatchResult>> validateInputAsResult(const QString& argumentText, const QString& name) const;
    // The rows a call of a tool whose effect needs the user's answer acts on, read now; none for
    // any other tool, an unknown one, or rows that could not be read. Read before the call's
    // arguments are checked, so that its card can only show what they were then or later.
    Task<std::optional<ToolSubjects>> readSubjects(const QString& argumentText, const QString& name) const;
    // Never throws for a tool's failure.
    Task<DispatchResult> dispatch(std::shared_ptr<AbortSignal> turnSignal, QString argumentText, QString name,
                                  QString toolUseId, DispatchOptions options = {});

private:
    // The result of a call that needs the user's answer and lacks it, or whose rows are no longer
    // those read before its card; none when it may run.
    Task<std::optional<Json>> approvalRefusal(QString argumentText, QString name, std::optional<ToolSubjects> approved, bool needsAnswer) const;

    std::vector<std::shared_ptr<AiTool>> tools_;
    QHash<QString, int> index_;
};

// The issues of value against a JSON schema, for the subset tools use: type, enum, required,
// additionalProperties false, properties, minItems, maxItems, items.
QStringList toolSchemaIssues(const Json& value, const Json& schema);

// The phase diagnostics file a tool under: "read", "write", "bash", "agent", "task", "mcp", "other".
QString diagnosticToolPhase(const QString& name);

// Runs body with currentToolUseId and currentToolAgentId set.
template <typename F>
decltype(auto) withToolUseId(const QString& toolUseId, F&& body, std::optional<QString> agentId = std::nullopt)
{
    ToolCallValues values;
    values.toolUseId = toolUseId;
    values.agentId = std::move(agentId);
    ToolCallScope scope(std::move(values));
    return std::forward<F>(body)();
}

} // namespace tallisk
