// Until sensitive-action approvals and user takeovers are wired into the service, no action counts
// as sensitive and no takeover is ever pending. Their own implementation replaces this file.
#include "services/browser_agent/browser_agent_service.h"

#include "services/browser_agent/browser_agent_page.h"

namespace tallisk {

Task<bool> BrowserAgentService::verifyPermission(std::shared_ptr<BrowserAgentPage> page, QString operation, Json input, bool userApproved, AbortSignal signal,
                                                 BypassApproval bypass, std::optional<Json> target)
{
    Q_UNUSED(operation);
    Q_UNUSED(input);
    Q_UNUSED(userApproved);
    Q_UNUSED(bypass);
    Q_UNUSED(target);
    check(signal);
    assertCurrent(page);
    co_return false;
}

bool BrowserAgentService::takeoverPending(const QString& pageId) const
{
    Q_UNUSED(pageId);
    return false;
}

bool BrowserAgentService::anyTakeoverPending() const
{
    return false;
}

} // namespace tallisk
