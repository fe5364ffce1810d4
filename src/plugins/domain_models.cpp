/*
 * Puts together the tools a domain offers and holds the two process-wide registries behind
 * DomainRegistry and FeatureRegistry.
 */
#include "plugins/domain_models.h"

#include "plugins/shared/capability_tools.h"

namespace tallisk {

QString capabilityName(CapabilityType type)
{
    switch (type) {
    case CapabilityType::inventory:
        return QStringLiteral("inventory");
    case CapabilityType::schedule:
        return QStringLiteral("schedule");
    case CapabilityType::episodes:
        return QStringLiteral("episodes");
    case CapabilityType::photo:
        return QStringLiteral("photo");
    }
    return {};
}

AiToolList Domain::allTools(StateContainer& container, const CurrentUserIdFn& currentUser, const QSet<QString>& enabledFeatureIds,
                            const QString& conversationId) const
{
    AiToolList tools = ownTools(container, currentUser, conversationId);
    // Walks the domain's own feature list, not the enabled set: the order stays the domain's, and
    // an enabled feature of another domain adds nothing here. An id without a registered feature
    // is skipped.
    for (const QString& featureId : featureIds()) {
        if (!enabledFeatureIds.contains(featureId))
            continue;
        if (std::shared_ptr<const Feature> feature = FeatureRegistry::get(featureId))
            tools += feature->featureTools(container, currentUser, conversationId);
    }
    tools += CapabilityToolBuilders::build(id(), capabilities(), container, currentUser, conversationId);
    return tools;
}

InsertionRegistry<Domain>& DomainRegistry::instance()
{
    // A function-local static is built on first use, so registration works however early it runs.
    static InsertionRegistry<Domain> registry;
    return registry;
}

InsertionRegistry<Feature>& FeatureRegistry::instance()
{
    static InsertionRegistry<Feature> registry;
    return registry;
}

} // namespace tallisk
