/*
 * Connects the registered domains to the hooks a conversation calls for tools, capabilities, tool
 * success and the inventory line. Each hook looks its domain up when it is called, so domains
 * registered after the wiring was made are found too, and an unknown domain id yields an empty
 * list or no action. The start-up registration below fills the registries these hooks read.
 */
#include "plugins/domain_tool_wiring.h"

#include "app/state/auth/auth_providers.h"
#include "plugins/browser_agent/browser_agent_feature.h"
#include "plugins/cooking/cooking_domain.h"
#include "plugins/general/general_domain.h"
#include "plugins/orchard/orchard_domain.h"
#include "plugins/shared/capability_providers.h"
#include "plugins/workbench/workbench_domain.h"
#include "utils/state/state_container.h"

namespace tallisk {

DomainToolWiring domainToolWiring(StateContainer& c)
{
    // The closures, and the tools given currentUser and this container, keep a plain pointer, so
    // the container must outlive them.
    StateContainer* container = &c;
    CurrentUserIdFn currentUser = [container]() -> std::optional<QString> {
        std::optional<QString> id = container->read(currentUserIdProvider).value();
        // An empty id counts as signed out, so tools have one case to test for instead of two.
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
        // Asks for the capabilities in a written-out order because a QSet iterates in no defined
        // order. A new CapabilityType has to be added to this list as well, or it will not be
        // reported.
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
    w.inventorySummaryLine = [container] { return currentInventorySummaryLine(*container); };
    return w;
}

// Calling this again is harmless: an id already present is replaced in its place, so order and
// count stay the same.
void registerBuiltInDomains()
{
    // Domains in the order general, orchard, cooking, workbench.
    DomainRegistry::registerDomain(std::make_shared<GeneralDomain>());
    DomainRegistry::registerDomain(std::make_shared<OrchardDomain>());
    DomainRegistry::registerDomain(std::make_shared<CookingDomain>());
    DomainRegistry::registerDomain(std::make_shared<WorkbenchDomain>());
    FeatureRegistry::registerFeature(std::make_shared<GeneralEpisodesFeature>());
    FeatureRegistry::registerFeature(std::make_shared<FriendContactsFeature>());
    FeatureRegistry::registerFeature(browserAgentFeature());
    FeatureRegistry::registerFeature(std::make_shared<PlantLibraryFeature>());
    FeatureRegistry::registerFeature(std::make_shared<PlantCareFeature>());
    FeatureRegistry::registerFeature(std::make_shared<PestControlFeature>());
    FeatureRegistry::registerFeature(std::make_shared<CookingRecipesFeature>());
    FeatureRegistry::registerFeature(std::make_shared<KitchenAppliancesFeature>());
    FeatureRegistry::registerFeature(std::make_shared<CondimentInventoryFeature>());
    FeatureRegistry::registerFeature(std::make_shared<DevToolkitFeature>());
    FeatureRegistry::registerFeature(std::make_shared<WorkEnvironmentDeploymentFeature>());
}

} // namespace tallisk
