#pragma once

#include "utils/state/provider.h"

#include <QtCore/QHash>
#include <QtCore/QString>

#include <memory>
#include <optional>

namespace tallisk {

// How to resume a finished background subagent; the resume code defines it.
struct AgentResumeDeps;

// The account's background subagents by the name the Agent tool gave them, and how to resume
// each. Entries only grow; a later registration of a key replaces the earlier one.
class AgentNameRegistry {
public:
    void registerName(const QString& name, const QString& agentId);
    void registerResumeDeps(const QString& agentId, std::shared_ptr<const AgentResumeDeps> deps);
    std::optional<QString> resolveName(const QString& name) const;
    std::shared_ptr<const AgentResumeDeps> resumeDepsFor(const QString& agentId) const;

private:
    QHash<QString, QString> names_;
    QHash<QString, std::shared_ptr<const AgentResumeDeps>> resumeDeps_;
};

extern const Provider<std::shared_ptr<AgentNameRegistry>> agentNameRegistryProvider;

} // namespace tallisk
