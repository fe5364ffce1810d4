#pragma once

#include "plugins/domain_models.h"

#include <functional>

namespace tallisk {

// The domain hooks of a conversation's tool registry, in the shape of the conversation
// sources' members of the same names.
struct DomainToolWiring {
    std::function<AiToolList(const QString& domainId, const QString& conversationId, const QStringList& enabledFeatureIds)> domainTools;
    std::function<QStringList(const QString& domainId)> domainCapabilities;
    std::function<void(const QString& domainId, const QString& toolName, const Json& arguments)> domainToolSucceeded;
    std::function<std::optional<QString>()> inventorySummaryLine;
};

// Over the registered domains; the signed-in user is read at each tool call.
DomainToolWiring domainToolWiring(StateContainer& container);

// The domains and features built so far, in start-up order.
void registerBuiltInDomains();

} // namespace tallisk
