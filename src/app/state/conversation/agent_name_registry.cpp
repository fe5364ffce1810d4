/*
 * Keeps two independent tables, name to agent id and agent id to resume data, so resuming by name
 * takes resolveName first and then resumeDepsFor with its result.
 */
#include "app/state/conversation/agent_name_registry.h"

namespace tallisk {

void AgentNameRegistry::registerName(const QString& name, const QString& agentId)
{
    // An empty name is dropped without an error.
    if (!name.isEmpty())
        names_.insert(name, agentId);
}

void AgentNameRegistry::registerResumeDeps(const QString& agentId, std::shared_ptr<const AgentResumeDeps> deps)
{
    resumeDeps_.insert(agentId, std::move(deps));
}

std::optional<QString> AgentNameRegistry::resolveName(const QString& name) const
{
    const auto it = names_.constFind(name);
    if (it == names_.cend())
        return std::nullopt;
    return *it;
}

std::shared_ptr<const AgentResumeDeps> AgentNameRegistry::resumeDepsFor(const QString& agentId) const
{
    // An unknown id gives QHash's default value, here a null pointer.
    return resumeDeps_.value(agentId);
}

const Provider<std::shared_ptr<AgentNameRegistry>> agentNameRegistryProvider(
    QStringLiteral("agentNameRegistryProvider"), [](StateContainer&) { return std::make_shared<AgentNameRegistry>(); });

} // namespace tallisk
