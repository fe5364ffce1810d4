#pragma once

#include "services/browser_agent/browser_network_log.h"
#include "utils/async/completer.h"
#include "utils/async/serial_queue.h"
#include "utils/async/task.h"
#include "utils/json.h"

#include <QtCore/QHash>
#include <QtCore/QStringList>
#include <QtCore/QUrl>

#include <functional>
#include <map>
#include <optional>

namespace tallisk {

// One browser tab as the agent knows it. The tab builds it with its model's state and
// navigation; the service owns it while it is registered.
struct BrowserAgentPage {
    QString pageId;
    qint64 nativeId = 0;
    std::function<QString()> title;
    // Parsed where the tab reads it; every origin and address shown is taken from this value.
    std::function<QUrl()> url;
    std::function<bool()> loading;
    std::function<bool()> foreground;
    std::function<std::optional<QString>()> pageError;
    std::function<Task<void>(QString url)> load;
    std::function<Task<void>()> goBack;
    std::function<Task<void>()> goForward;
    std::function<Task<void>()> reload;

    Completer<void> ready;
    Completer<void> closed;
    // Replaced by a fresh one when the page is shared again after it completed.
    Completer<void> unshared;
    bool shared = false;
    qint64 navigationGeneration = 0;
    std::optional<QString> snapshot;
    // Delivery key to snapshot text, at most 32, oldest first.
    Json deliveredSnapshots = Json::object();
    // Reader key to [documentId, snapshotVersion], at most 8, oldest first.
    Json snapshotCursors = Json::object();
    std::optional<qint64> resourcesGeneration;
    Completer<void> resourcesInvalidated;
    std::optional<Json> dialog;
    // The conversation whose action left the dialog open: the end of its turn lets go of it.
    // Taken from actingScope when the agent's dialog opens, whichever action raised it.
    QString dialogScope;
    // The conversation of the latest operation on the page (trackOperation).
    QString actingScope;
    QList<Json> events;      // newest last, at most 50
    QStringList recentUrls;  // at most 6
    QStringList resourceUrls;
    QStringList console;     // at most 200
    BrowserNetworkLog network;
    SharedFuture<void> networkReady = completedFuture();
    SerialQueue networkChain;

    // Called when the page closes or stops being shared, after closed or unshared completed:
    // queued waits and races end on it without parking a coroutine per wait on the page.
    std::map<quint64, std::function<void()>> reachWatchers;
    quint64 nextReachWatcher = 0;
    // Called when a dialog opens: the page's scripts and input wait on it, so a race on the page
    // ends instead of waiting for a reply that comes only once the dialog is answered.
    std::map<quint64, std::function<void()>> dialogWatchers;
    quint64 nextDialogWatcher = 0;
    // Called when the resource list is invalidated, after resourcesInvalidated completed: a
    // download batch stops its running fetch on it.
    std::map<quint64, std::function<void()>> resourceWatchers;
    quint64 nextResourceWatcher = 0;

    void invalidateResources();
};

} // namespace tallisk
