#include "services/browser_agent/browser_agent_service.h"

namespace tallisk {

std::optional<QString> BrowserAgentService::buildStateText(const QString& conversationId) const
{
    // This build has no embedded browser, so no conversation ever shares a page.
    Q_UNUSED(conversationId);
    return std::nullopt;
}

} // namespace tallisk
