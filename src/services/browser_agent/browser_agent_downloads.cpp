// Saving a shared page's images by their index in the resource list that its resources view
// bound: the checks, one exclusive preparation, then the fetches through the page outside the
// queue, each of which stops as soon as the list it was asked from is no longer current.
#include "services/browser_agent/browser_agent_service.h"

#include "services/browser_agent/browser_agent_exception.h"
#include "services/browser_agent/browser_agent_page.h"
#include "services/browser_agent/browser_download_cooldown.h"
#include "services/browser_agent/browser_resource_downloads.h"
#include "services/browser_agent/windows_browser_agent_bridge.h"
#include "tools/file_tools_sandbox.h"
#include "utils/async/shared_task.h"

#include <QtCore/QDir>
#include <QtCore/QUuid>

namespace tallisk {

namespace {

BrowserAgentException downloadsFailure(const char* code, const QString& message)
{
    return BrowserAgentException(QLatin1String(code), message);
}

// The bridge stays while its call runs, also past the service and the caller's race.
Task<Json> downloadsKeepBridge(std::shared_ptr<WindowsBrowserAgentBridge> bridge, Task<Json> call)
{
    co_return co_await std::move(call);
}

// The cancellation of a fetch is best effort: the fetch ends on its own within its limit.
Task<void> downloadsQuietly(std::shared_ptr<WindowsBrowserAgentBridge> bridge, Task<Json> call)
{
    try {
        co_await std::move(call);
    } catch (...) {
    }
}

// Ends the batch's hooks on the page and on the caller's signal however the batch ends.
struct DownloadBatchHooks {
    std::weak_ptr<BrowserAgentPage> page;
    quint64 watcher = 0;
    AbortSignal signal;
    AbortListenerId relay = 0;

    DownloadBatchHooks() = default;
    DownloadBatchHooks(const DownloadBatchHooks&) = delete;
    DownloadBatchHooks& operator=(const DownloadBatchHooks&) = delete;
    ~DownloadBatchHooks()
    {
        signal.removeAbortListener(relay);
        if (const std::shared_ptr<BrowserAgentPage> p = page.lock())
            p->resourceWatchers.erase(watcher);
    }
};

} // namespace

// What the exclusive preparation found: the list, generation and token the batch asks from.
struct BrowserAgentService::PreparedDownload {
    std::shared_ptr<BrowserAgentPage> page;
    QStringList urls;
    qint64 generation = 0;
    Completer<void> token;
};

std::optional<Json> BrowserAgentService::coolingOnlyDownload(const QString& pageId, const QList<int>& indices)
{
    if (disposed_)
        return std::nullopt;
    const std::shared_ptr<BrowserAgentPage> page = pages_.value(pageId);
    if (!page || !page->shared || (page->url && !localUrlAllowed(page->url().toString())))
        return std::nullopt;
    if (page->resourceUrls.isEmpty() || page->resourcesGeneration != page->navigationGeneration)
        return std::nullopt;
    return browser_downloads::coolingOnlyResult(pageId, page->resourceUrls, indices, *downloadCooldown_, owner_.value_or(QString()));
}

Task<Json> BrowserAgentService::downloadResources(QString pageId, QList<int> indices, QString scope, AbortSignal signal)
{
    // Every asked origin still cools: nothing reaches the page or the sites.
    if (std::optional<Json> cooling = coolingOnlyDownload(pageId, indices)) {
        check(signal);
        co_return std::move(*cooling);
    }
    const auto prepared = std::make_shared<PreparedDownload>();
    Operation prepare = [this, pageId, indices, scope, signal, prepared]() -> Task<Json> {
        const std::shared_ptr<BrowserAgentPage> page = requirePage(pageId);
        co_await front(page, signal);
        if (page->resourceUrls.isEmpty() || page->resourcesGeneration != page->navigationGeneration)
            throw downloadsFailure("NoResources", QStringLiteral("Read browser_snapshot view=resources again before downloading."));
        if (!browser_downloads::validIndices(indices, int(page->resourceUrls.size())))
            throw downloadsFailure("InvalidInput", QString::fromUtf8("Provide 1–80 unique current resource indices."));
        trackOperation(page, scope, QStringLiteral("browser_download_resources"));
        prepared->page = page;
        prepared->urls = page->resourceUrls;
        prepared->generation = page->navigationGeneration;
        prepared->token = page->resourcesInvalidated;
        co_return Json(nullptr);
    };
    // Only the checks hold the queue; the fetches below let the page's other work go on.
    auto preparing = serial(prepare, signal);
    co_await std::move(preparing);
    auto downloading = scope_.runNested([this, prepared, indices, signal] { return downloadBatch(prepared, indices, signal); });
    co_return co_await std::move(downloading);
}

Task<Json> BrowserAgentService::downloadBatch(std::shared_ptr<PreparedDownload> prepared, QList<int> indices, AbortSignal signal)
{
    const std::shared_ptr<BrowserAgentPage> page = prepared->page;
    const qint64 generation = prepared->generation;
    const Completer<void> token = prepared->token;
    const QString owner = owner_.value_or(QString());
    const QString batchId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    QString root;
    try {
        root = QDir::cleanPath(FileToolsSandbox::userRootPath(owner));
    } catch (const std::exception&) {
        // The writes refuse an account without a folder; the result still names where it went.
    }

    // A running fetch stops when the caller aborts or the list it came from is invalidated (a
    // new read, a navigation, unsharing); closing the page ends it through the race itself.
    AbortSignal stop;
    DownloadBatchHooks hooks;
    hooks.page = page;
    hooks.signal = signal;
    hooks.relay = signal.addAbortListener([stop]() mutable { stop.abort(); });
    hooks.watcher = ++page->nextResourceWatcher;
    page->resourceWatchers.emplace(hooks.watcher, [stop]() mutable { stop.abort(); });
    if (token.isCompleted())
        stop.abort();

    browser_downloads::Batch batch;
    batch.pageId = page->pageId;
    batch.resourceUrls = prepared->urls;
    batch.indices = indices;
    batch.owner = owner;
    batch.directory = root + QStringLiteral("/browser_downloads/") + batchId;
    batch.signal = stop;
    batch.check = [this, page, generation, token, signal] {
        check(signal);
        assertCurrent(page);
        if (page->navigationGeneration != generation || page->resourcesGeneration != generation || token.isCompleted())
            throw downloadsFailure("TargetChanged", QStringLiteral("Page resources changed. Read the current resource list before downloading."));
    };
    batch.fetch = [this, page, stop, signal](QString url, QString requestId) { return fetchResource(page, std::move(url), std::move(requestId), stop, signal); };
    batch.cancel = [this, page](QString requestId) { cancelResource(page, requestId); };
    const QString pageId = page->pageId;
    batch.write = [this, pageId, batchId, signal](QString fileName, QByteArray bytes) {
        return writeAsset(pageId, {QStringLiteral("browser_downloads"), batchId, fileName}, std::move(bytes), signal);
    };
    auto running = browser_downloads::run(std::move(batch), *downloadCooldown_);
    co_return co_await std::move(running);
}

Task<Json> BrowserAgentService::fetchResource(std::shared_ptr<BrowserAgentPage> page, QString url, QString requestId, AbortSignal stop, AbortSignal signal)
{
    Json arguments = Json::object();
    arguments["id"] = page->nativeId;
    arguments["url"] = url;
    arguments["requestId"] = requestId;
    const SharedFuture<Json> answer = shareTask(downloadsKeepBridge(bridge_, bridge_->call(QStringLiteral("downloadResource"), std::move(arguments))));
    try {
        // An image fetch is no input: stopping it leaves the page's other work alone.
        auto raced = race(answer, stop, page, browser_downloads::kFetchTimeoutMs, false);
        co_return co_await std::move(raced);
    } catch (const BrowserAgentException& e) {
        if (e.code() != QLatin1String("Interrupted") || signal.isAborted())
            throw;
    }
    // Not the user: the list this image was asked from went stale while it was fetched.
    throw downloadsFailure("Interrupted", QStringLiteral("The page's resources changed during the download. Read the current resource list before downloading."));
}

void BrowserAgentService::cancelResource(const std::shared_ptr<BrowserAgentPage>& page, const QString& requestId)
{
    if (disposed_)
        return;
    Json arguments = Json::object();
    arguments["id"] = page->nativeId;
    arguments["requestId"] = requestId;
    spawnDetached(downloadsQuietly(bridge_, bridge_->call(QStringLiteral("cancelResource"), std::move(arguments))), "browser resource cancel");
}

} // namespace tallisk
