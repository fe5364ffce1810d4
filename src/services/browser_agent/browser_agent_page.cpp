#include "services/browser_agent/browser_agent_page.h"

namespace tallisk {

void BrowserAgentPage::invalidateResources()
{
    resourcesInvalidated.complete();
    resourcesInvalidated = Completer<void>();
    resourcesGeneration.reset();
    resourceUrls = QStringList();
    // A watcher may remove others (and itself); call a copy.
    const std::map<quint64, std::function<void()>> watchers = resourceWatchers;
    for (const auto& [id, watcher] : watchers)
        if (resourceWatchers.count(id))
            watcher();
}

} // namespace tallisk
