/*
 * Fills a conversation's sources with what the registered domains and the MCP servers offer, and
 * makes the two MCP resource tools by name. The remote tool list is pushed into the sources on
 * each change. Server states, pending approvals and the connection manager are instead looked up
 * in the container when asked for, so they show the state of that moment.
 */
#include "app/state/mcp/mcp_domain_sources.h"

#include "app/state/conversation/conversation_sources.h"
#include "app/state/mcp/mcp_providers.h"
#include "plugins/domain_tool_wiring.h"
#include "services/mcp/mcp_connection_manager.h"
#include "tools/mcp_resource_tools.h"
#include "tools/mcp_skill_access.h"
#include "utils/state/state_container.h"

namespace tallisk {

namespace {

// There is no default case, so a compiler that checks switches over enums can point out a status
// added later. Pending leaves the switch and shares the final return.
McpServerState::Status stateStatusOf(McpConnectionStatus status)
{
    switch (status) {
    case McpConnectionStatus::connected: return McpServerState::Status::connected;
    case McpConnectionStatus::failed: return McpServerState::Status::failed;
    case McpConnectionStatus::needsAuth: return McpServerState::Status::needsAuth;
    case McpConnectionStatus::disabled: return McpServerState::Status::disabled;
    case McpConnectionStatus::pending: break;
    }
    return McpServerState::Status::pending;
}

} // namespace

void attachMcpAndDomainSources(StateContainer& container, ConversationSources& sources)
{
    // The callbacks below keep this pointer, so the container must outlive any call to them.
    StateContainer* c = &container;
    const DomainToolWiring domains = domainToolWiring(container);
    sources.domainTools = domains.domainTools;
    sources.domainCapabilities = domains.domainCapabilities;
    sources.domainToolSucceeded = domains.domainToolSucceeded;
    sources.inventorySummaryLine = domains.inventorySummaryLine;

    McpRemoteToolsNotifier& remote = container.read(mcpRemoteToolsProvider);
    std::shared_ptr<Notifier<QList<std::shared_ptr<AiTool>>>> tools = sources.mcpTools;
    // The signal reports only later changes, so the present list is copied first.
    tools->set(remote.value());
    // The connection captures a raw pointer and has the target as its context: it ends with the
    // target, while a captured shared_ptr would have kept the target alive.
    Notifier<QList<std::shared_ptr<AiTool>>>* target = tools.get();
    QObject::connect(&remote, &NotifierBase::changed, target, [target, r = &remote] { target->set(r->value()); });

    sources.mcpServers = [c] {
        QList<McpServerState> out;
        const std::shared_ptr<const McpConnectionsSnapshot>& snapshot = c->read(mcpSnapshotProvider).value();
        // Before the first snapshot the conversation sees no servers, which is not an error.
        if (!snapshot)
            return out;
        for (const McpConnectionState& s : snapshot->states) {
            McpServerState state;
            state.name = s.name;
            state.status = stateStatusOf(s.status);
            state.instructions = s.instructions;
            state.error = s.error;
            state.hasCommand = s.config.command.has_value();
            out << state;
        }
        return out;
    };
    // The access object is made once and the same one is returned at each call; only the manager
    // behind it is looked up through the getter.
    sources.skillMcp = [access = mcpSkillAccess([c] { return c->read(mcpConnectionManagerProvider); })] { return access; };
    sources.mcpPendingApprovals = [c] {
        const std::optional<McpConfig>& config = c->read(mcpConfigStreamProvider).value();
        return config ? config->pendingApproval.names() : QStringList();
    };
}

std::shared_ptr<AiTool> mcpCoreToolOf(StateContainer* container, const QString& name)
{
    // The tools get a getter, not the manager itself, so making a tool here does not build the
    // manager.
    McpManagerGetter manager = [container] { return container->read(mcpConnectionManagerProvider); };
    if (name == u"list_mcp_resources")
        return std::make_shared<ListMcpResourcesTool>(std::move(manager));
    if (name == u"read_mcp_resource")
        return std::make_shared<ReadMcpResourceTool>(std::move(manager));
    return nullptr;
}

} // namespace tallisk
