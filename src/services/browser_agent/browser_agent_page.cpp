#include "services/browser_agent/browser_agent_page.h"

namespace tallisk {

void BrowserAgentPage::invalidateResources()
{
    resourcesInvalidated.complete();
    resourcesInvalidated = Completer<void>();
    resourcesGeneration.reset();
    resourceUrls = QStringList();
}

} // namespace tallisk
