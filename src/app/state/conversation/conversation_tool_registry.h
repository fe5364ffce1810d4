#pragma once

#include "app/state/conversation/conversation_sources.h"
#include "models/ai_model.h"
#include "types/message.h"
#include "utils/settings/user_settings.h"
#include "utils/state/async_value.h"
#include "utils/state/provider_family.h"

#include <QtCore/QList>
#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <functional>
#include <memory>

namespace tallisk {

class AiTool;
class SkillRegistry;
class StateContainer;
class ToolPathResolver;
class ToolRegistry;
struct CapabilityContext;

inline constexpr char kNoUserForToolsMessage[] = "No authenticated user — cannot execute AI tools.";

// What a core tool of one conversation is built with. Callbacks made from it read the state
// container when they run; the user, the project, the skills and the registry are the build's.
struct CoreToolContext {
    StateContainer* container = nullptr;
    QString conversationId;
    QString userId;
    ResolvedProject project;
    QStringList effectiveDomainIds;
    std::shared_ptr<SkillRegistry> skills;
    std::shared_ptr<const ToolPathResolver> pathResolver;
    // The registry being built (for tools that look other tools up).
    std::function<std::shared_ptr<ToolRegistry>()> registry;
    // What an Agent subagent runs over: an isolated copy of the tools, this conversation's
    // endpoint, project and permissions. Throws kAgentNeedsConversationMessage or
    // kAgentNeedsClientMessage.
    std::function<SubagentRunContext()> agentRunContext;
    // Adds the names ToolSearch loaded to the conversation's discovered tools.
    std::function<void(const QStringList& names)> recordDiscovered;
    // Answers a prompt with the conversation's current model (WebFetch summaries); the signal
    // stops the model call.
    std::function<Task<QString>(QString prompt, std::shared_ptr<AbortSignal> signal)> summarise;
};

inline constexpr char kAgentNeedsConversationMessage[] = "Agent tool requires an active conversation + signed-in user.";
inline constexpr char kAgentNeedsClientMessage[] = "No active chat client for Agent subagent.";
inline constexpr char kNoSummariserClientMessage[] = "No active chat client for web_fetch summariser";

// One user message to the conversation's model as it is now; the answer's text. Fails with
// kNoSummariserClientMessage while the conversation has no model client.
std::function<Task<QString>(QString prompt, std::shared_ptr<AbortSignal> signal)> webFetchSummariser(StateContainer& container, const QString& conversationId);

// The model-facing names of the core tools, in the order they are offered.
const QStringList& coreToolOrder();

// The tools of one conversation as built, and the MCP tools that follow the live servers.
class ConversationToolSet {
public:
    explicit ConversationToolSet(std::shared_ptr<ToolRegistry> registry);

    const std::shared_ptr<ToolRegistry>& registry() const { return registry_; }
    // First registration wins; a tool not enabled for cap is skipped. True when registered.
    bool safeRegister(std::shared_ptr<AiTool> tool, const CapabilityContext* cap = nullptr);
    // Brings the MCP tools in line with the live list: gone ones removed, new ones appended.
    // Only tools this set registered as MCP tools are ever removed.
    void resyncMcpTools(const QList<std::shared_ptr<AiTool>>& live);
    // "[TOOL_DUMP] total=N: a, b, …"
    QString toolDump() const;

private:
    std::shared_ptr<ToolRegistry> registry_;
    QSet<QString> mcpNames_;
};

// Builds every core tool (in coreToolOrder) that this conversation gets; the others are left out.
QList<std::shared_ptr<AiTool>> buildCoreTools(const CoreToolContext& context, const ConversationSources& sources);

// A copy of the registry whose Read, Write and Edit share a new, empty read-file state and keep
// no file history: a subagent reads for itself. Every other tool is the same instance.
std::shared_ptr<ToolRegistry> isolateFileToolState(const ToolRegistry& registry);

// A conversation's tools (its persona's domains first, then the core tools, then MCP tools).
// Fails with kNoUserForToolsMessage while nobody is signed in.
extern const ProviderFamily<AsyncNotifier<std::shared_ptr<ToolRegistry>>, QString> toolRegistryProvider;
// The registry as built so far; null while it loads or failed.
std::shared_ptr<ToolRegistry> currentConversationToolRegistry(StateContainer& container, const QString& conversationId);

// What an Agent subagent is told of the skills: every active one when it may use "Skill",
// nothing otherwise.
QList<MessagePtr> agentSkillListing(const SkillRegistry& skills, const QStringList& allowedToolNames, CompositeMode mode,
                                    const QStringList& domainIds, std::function<std::optional<qint64>()> contextWindowTokens = {});

// The Agent tool's run context of the conversation, built anew at each call (see
// CoreToolContext::agentRunContext).
std::function<SubagentRunContext()> agentRunContextFactory(StateContainer& container, const QString& conversationId,
                                                           std::function<std::shared_ptr<ToolRegistry>()> registry,
                                                           const ResolvedProject& project);

// What a subagent of the conversation runs over; none without an endpoint or a user.
std::optional<SubagentRunContext> subagentRunContext(StateContainer& container, const QString& conversationId,
                                                     std::shared_ptr<ToolRegistry> tools, const ResolvedProject& project);

} // namespace tallisk
