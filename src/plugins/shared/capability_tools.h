#pragma once

#include "plugins/domain_models.h"

namespace tallisk {

class CapabilityToolBuilders {
public:
    // The shared tools of a domain's capabilities, in family order inventory, photo, episodes,
    // schedule. A family whose services or settings are missing adds nothing.
    static AiToolList build(const QString& domainId, const QSet<CapabilityType>& capabilities, StateContainer& container,
                            const CurrentUserIdFn& currentUser, const QString& conversationId);
};

} // namespace tallisk
