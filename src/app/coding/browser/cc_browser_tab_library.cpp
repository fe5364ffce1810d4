/*
 * Feeds one tab's activity into the account's library. A navigation reported by the model passes
 * through recordVisit() to a detached write, and where a download service exists an adapter is
 * attached to the web view's controller for as long as this object lives.
 */
#include "app/coding/browser/cc_browser_tab_library.h"

#include "app/coding/browser/cc_browser_download_adapter.h"
#include "app/coding/browser/cc_browser_library_providers.h"
#include "app/coding/browser/cc_browser_model.h"
#include "services/browser/browser_download_service.h"
#include "services/browser/browser_library_repository.h"
#include "utils/failures.h"
#include "utils/state/state_container.h"

#include <QtCore/QDebug>

namespace tallisk {

namespace {

// Owns its strings and holds the library weakly, so it can finish after the tab has closed. A
// library that is gone raises an error, which is logged like a failed write and goes no further.
Task<void> writeVisit(QPointer<BrowserLibraryController> library, QString url, QString title)
{
    try {
        if (!library)
            throw StateError(QStringLiteral("This browser account is no longer active."));
        auto work = library->mutateHistory(
            [url, title](BrowserLibraryRepository& repository) { return repository.recordVisit(url, title); });
        co_await std::move(work);
    } catch (...) {
        qDebug().noquote() << "[browser-library] history write failed: " + failureText(std::current_exception());
    }
}

} // namespace

CcBrowserTabLibrary::CcBrowserTabLibrary(StateContainer& container, CcBrowserModel& model, bool recordHistory)
    : model_(&model), library_(&container.read(browserLibraryProvider))
{
    if (const auto service = container.read(browserDownloadServiceProvider))
        downloads_ = std::make_unique<BrowserWindowsDownloadAdapter>(model.controller(), service);
    if (recordHistory)
        visits_ = connect(&model, &CcBrowserModel::didNavigate, this, [this](const QString& url) { recordVisit(url); });
}

CcBrowserTabLibrary::~CcBrowserTabLibrary()
{
    disconnect(visits_);
    if (downloads_)
        downloads_->dispose();
}

void CcBrowserTabLibrary::recordVisit(const QString& url)
{
    // Pages still loading, pages in error and disallowed addresses leave no entry. The title is
    // the one known at this moment.
    if (!model_ || model_->isLoading() || model_->error() || !browserHistoryUrlAllowed(url))
        return;
    spawnDetached(writeVisit(library_, url, model_->title()), "browser history visit");
}

} // namespace tallisk
