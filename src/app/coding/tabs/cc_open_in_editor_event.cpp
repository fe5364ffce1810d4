/*
 * Carries a request to show a file or web page to the coding panel and turns it into a tab. The
 * two open functions start opening a closed panel and pass the request to a process-wide bus,
 * which calls its handler or keeps the request until one registers. applyOpenInEditorEvent does
 * the work on the receiving side: it opens the tab and, for a text tab, leaves a reveal in
 * pendingRevealProvider.
 */
#include "app/coding/tabs/cc_open_in_editor_event.h"

#include "app/app_layout_manager.h"
#include "app/coding/cc_coding_providers.h"
#include "app/coding/tabs/cc_editor_resolver.h"
#include "utils/async/event_loop.h"
#include "utils/state/state_container.h"
#include "utils/time.h"

#include <QtCore/QFileInfo>

namespace tallisk {

EditorOpenNotifier& EditorOpenNotifier::instance()
{
    static EditorOpenNotifier bus;
    return bus;
}

quint64 EditorOpenNotifier::registerHandler(Handler handler)
{
    handler_ = std::move(handler);
    const quint64 token = ++token_;
    if (!pending_)
        return token;
    // The request is taken out before it is posted, so a second registration in the same turn
    // cannot deliver it twice. The posted call reads handler_ only when it runs and so reaches the
    // newest handler.
    OpenInEditorEvent event = *std::exchange(pending_, std::nullopt);
    postToEventLoop([this, event = std::move(event)] {
        if (handler_) {
            Handler h = handler_;
            h(event);
        } else if (!pending_) {
            // The handler went before the request reached it: it waits for the next one.
            pending_ = event;
        }
    });
    return token;
}

void EditorOpenNotifier::unregister(std::optional<quint64> token)
{
    // Tokens only rise, so an older registration's token no longer equals token_ and changes
    // nothing.
    if (!token || *token == token_)
        handler_ = nullptr;
}

void EditorOpenNotifier::notify(const OpenInEditorEvent& event)
{
    if (handler_) {
        // The copy keeps the function alive if the handler replaces or unregisters itself while it
        // runs.
        Handler h = handler_;
        h(event);
        return;
    }
    pending_ = event;
}

bool PendingReveal::isStale(const Clock& clock) const
{
    return createdAt.msecsTo(clock.nowUtc()) > kLifetimeMs;
}

const Provider<PendingRevealNotifier> pendingRevealProvider(QStringLiteral("pendingRevealProvider"),
                                                            [](StateContainer&) { return PendingRevealNotifier(); });

namespace {

void openPanelThenNotify(StateContainer& container, const OpenInEditorEvent& event)
{
    // Opening is not awaited: if no handler is registered yet, the request below waits in the bus.
    if (!container.read(codingPanelOpenProvider).value())
        spawnDetached(AppLayoutManager::openCodingPanel(container), "open coding panel");
    EditorOpenNotifier::instance().notify(event);
}

} // namespace

void openFileInEditor(StateContainer& container, const QString& path, std::optional<int> line, std::optional<int> column,
                      std::optional<bool> pinned)
{
    openPanelThenNotify(container, OpenInEditorEvent{.path = path, .line = line, .column = column, .pinned = pinned});
}

void openUrlInEditor(StateContainer& container, const QString& url)
{
    openPanelThenNotify(container, OpenInEditorEvent{.url = url});
}

void applyOpenInEditorEvent(StateContainer& container, const OpenInEditorEvent& event)
{
    OpenTabsNotifier& tabs = container.read(openTabsProvider);
    if (event.url) {
        tabs.openTab(TabItem::web(editorTabId(editor_ids::web, *event.url), *event.url, *event.url, newTabSessionKey()), true);
    } else if (event.path) {
        const QString& path = *event.path;
        // A missing path or a directory ends here, before a tab or the panel is opened.
        if (!QFileInfo(path).isFile())
            return;
        TabItem tab = EditorResolver::resolveFile(path, currentEditorAssociations(container));
        const bool reveal = event.line && *event.line >= 1;
        // Without a line an open tab of the same file will do, whichever editor shows it. With a
        // line the resolved editor is kept.
        if (!reveal)
            tab = tabs.reuseOpenedResource(tab);
        const int index = tabs.openTab(std::move(tab), event.pinned);
        const TabItem& opened = tabs.value().tabs[index];
        // The kind is read from the tab now in the list, since only a text tab can show a line.
        if (reveal && opened.kind == TabKind::file) {
            container.read(pendingRevealProvider)
                .set(PendingReveal{path, *event.line, event.column, container.read(codingClockProvider)->nowUtc()});
        }
    } else {
        return;
    }
    // A request applied directly, without openPanelThenNotify, gets its panel here.
    if (!container.read(codingPanelOpenProvider).value())
        spawnDetached(AppLayoutManager::openCodingPanel(container), "open coding panel");
}

} // namespace tallisk
