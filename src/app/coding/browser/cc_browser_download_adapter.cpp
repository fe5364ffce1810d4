/*
 * Follows the downloads of one browser tab and reports them to the shared download service as JSON
 * records. Web view events enter through onEvent(), which gives each download an id and keeps it
 * in ids_ until the download ends. Cancel requests travel the other way, from the service through
 * a registered callback that turns the id back into a file path. dispose() cuts both directions
 * and closes whatever ids_ still holds.
 */
#include "app/coding/browser/cc_browser_download_adapter.h"

#include "app/coding/browser/cc_browser_windows.h"
#include "services/browser/browser_download_service.h"
#include "webview/webview_controller.h"

#include <QtCore/QUuid>

namespace tallisk {

namespace {

// The last part of a path under Windows rules: either slash separates.
QString lastSegment(const QString& path)
{
    // For C:\dl\a.zip the last separator is at index 5, so mid(6) gives a.zip. With no separator
    // lastIndexOf returns -1 and the whole text is kept.
    const qsizetype cut = std::max(path.lastIndexOf(u'/'), path.lastIndexOf(u'\\'));
    return path.mid(cut + 1);
}

} // namespace

BrowserWindowsDownloadAdapter::BrowserWindowsDownloadAdapter(WindowsBrowserController& controller,
                                                             std::shared_ptr<BrowserDownloadService> service)
    : controller_(&controller), service_(std::move(service))
{
    events_ = connect(&controller.webview(), &WebviewController::downloadEvent, this,
                      [this](const WebviewDownloadEvent& event) { onEvent(event); });
    service_->setCanceller(this, [this](const QString& id) {
        // Reverse lookup by value; an empty key means this tab does not follow the download, and
        // the callback answers false.
        const QString key = ids_.key(id);
        if (disposed_ || key.isEmpty() || !controller_ || controller_->isClosed())
            return false;
        // Takes everything after the first newline of the key, which is the file path. The true
        // below means a cancel was started, not that it has finished.
        spawnDetached(controller_->webview().cancelDownload(key.section(u'\n', 1)), "browser download cancel");
        return true;
    });
}

BrowserWindowsDownloadAdapter::~BrowserWindowsDownloadAdapter() { dispose(); }

void BrowserWindowsDownloadAdapter::onEvent(const WebviewDownloadEvent& event)
{
    if (disposed_ || !controller_ || controller_->isClosed() || service_->isDisposed())
        return;
    const QString key = event.url + u'\n' + event.resultFilePath;
    // A start event replaces an id left under the same key, so fetching the same file again gets a
    // record of its own. An event for an unknown key gets an id too, which covers a download whose
    // start was not seen.
    if (event.kind == WebviewDownloadEventKind::downloadStarted || !ids_.contains(key))
        ids_.insert(key, QUuid::createUuid().toString(QUuid::WithoutBraces));
    const QString id = ids_.value(key);
    const char* state = event.kind == WebviewDownloadEventKind::downloadCompleted     ? "completed"
                        : event.kind == WebviewDownloadEventKind::downloadInterrupted ? "interrupted"
                                                                                      : "running";
    service_->accept(Json{{"owner", service_->owner()},
                          {"session", service_->session()},
                          {"downloadId", id},
                          {"url", event.url},
                          {"name", lastSegment(event.resultFilePath)},
                          {"path", event.kind == WebviewDownloadEventKind::downloadCompleted ? event.resultFilePath : QString()},
                          {"state", state},
                          {"received", event.bytesReceived},
                          {"total", event.totalBytesToReceive}});
    // Final events drop the key, so ids_ holds only downloads still in progress. dispose() relies
    // on this when it marks the rest as interrupted.
    if (event.kind == WebviewDownloadEventKind::downloadCompleted || event.kind == WebviewDownloadEventKind::downloadInterrupted)
        ids_.remove(key);
}

void BrowserWindowsDownloadAdapter::dispose()
{
    if (disposed_)
        return;
    // Set before the calls below, so an event or cancel request arriving during them is turned
    // away. It also makes the destructor's call harmless after an explicit one.
    disposed_ = true;
    disconnect(events_);
    service_->setCanceller(this, {});
    for (const QString& id : std::as_const(ids_)) {
        const BrowserDownload* record = service_->find(id);
        if (!record)
            continue;
        // Repeats the last known name, address and byte counts from the service's record and
        // changes only the state, so the progress reached is kept.
        service_->accept(Json{{"owner", service_->owner()},
                              {"session", service_->session()},
                              {"downloadId", id},
                              {"name", record->name},
                              {"url", record->url},
                              {"state", "interrupted"},
                              {"received", record->received},
                              {"total", record->total}});
    }
    ids_.clear();
}

} // namespace tallisk
