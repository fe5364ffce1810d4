#include "plugins/domain_tool_wiring.h"

#include "app/state/auth/auth_providers.h"
#include "plugins/general/general_domain.h"
#include "utils/state/state_container.h"

namespace tallisk {

DomainToolWiring domainToolWiring(StateContainer& c)
{
    StateContainer* container = &c;
    CurrentUserIdFn currentUser = [container]() -> std::optional<QString> {
        std::optional<QString> id = container->read(currentUserIdProvider).value();
        if (id && id->isEmpty())
            return std::nullopt;
        return id;
    };
    DomainToolWiring w;
    w.domainTools = [container, currentUser](const QString& domainId, const QString& conversationId, const QStringList& enabled) -> AiToolList {
        std::shared_ptr<const Domain> domain = DomainRegistry::get(domainId);
        if (!domain)
            return {};
        const QSet<QString> enabledSet(enabled.begin(), enabled.end());
        return domain->allTools(*container, currentUser, enabledSet, conversationId);
    };
    w.domainCapabilities = [](const QString& domainId) -> QStringList {
        QStringList out;
        if (std::shared_ptr<const Domain> domain = DomainRegistry::get(domainId))
            for (CapabilityType type : {CapabilityType::inventory, CapabilityType::schedule, CapabilityType::episodes, CapabilityType::photo})
                if (domain->capabilities().contains(type))
                    out << capabilityName(type);
        return out;
    };
    w.domainToolSucceeded = [container](const QString& domainId, const QString& toolName, const Json& arguments) {
        if (std::shared_ptr<const Domain> domain = DomainRegistry::get(domainId))
            domain->onToolSucceeded(*container, toolName, arguments);
    };
    return w;
}

void registerBuiltInDomains()
{
    DomainRegistry::registerDomain(std::make_shared<GeneralDomain>());
    FeatureRegistry::registerFeature(std::make_shared<GeneralEpisodesFeature>());
}

} // namespace tallisk
