/*
 * Drives one web view for a browser tab. The constructor starts initialization as a shared task
 * and connects the view's signals, which update the cached address, title and history flags and
 * are passed on to the callbacks in navigation_. Closing has two stages: closeSession() drops the
 * callbacks and marks the tab closed at once, and dispose() then releases the native view
 * asynchronously.
 */
#include "app/coding/browser/cc_browser_windows.h"

#include "utils/async/shared_task.h"
#include "utils/failures.h"
#include "webview/webview_controller.h"

#include <QtCore/QUrl>

#include <stdexcept>

namespace tallisk {

namespace {

class UnsupportedOperationError : public Error {
public:
    explicit UnsupportedOperationError(const QString& message) : Error(ErrorKind::generic, message, QStringLiteral("unsupported")) {}
};

Task<void> initializeView(WebviewController* webview)
{
    co_await webview->initialize();
}

} // namespace

WindowsBrowserController::WindowsBrowserController(std::optional<QString> profileName)
    : webview_(std::make_unique<WebviewController>()), ready_(completedFuture())
{
    // Set before initialization is started on the next line, so the view has its profile name from
    // the beginning.
    webview_->profileName = std::move(profileName);
    ready_ = shareTask(initializeView(webview_.get()));
    connect(webview_.get(), &WebviewController::urlChanged, this, [this](const QString& url) {
        // Signals can still arrive between closeSession() and the disconnect in disposeNative();
        // they must not change a closed tab.
        if (closed_)
            return;
        currentUrl_ = url;
        if (navigation_ && navigation_->onUrlChange)
            navigation_->onUrlChange(url);
    });
    connect(webview_.get(), &WebviewController::titleChanged, this, [this](const QString& title) {
        if (closed_)
            return;
        currentTitle_ = title;
        // A page may set its title long after it loaded; the tab follows it then too.
        if (navigation_ && navigation_->onTitleChange)
            navigation_->onTitleChange(title);
    });
    connect(webview_.get(), &WebviewController::historyChanged, this, [this](const HistoryChanged& history) {
        if (closed_)
            return;
        canGoBack_ = history.canGoBack;
        canGoForward_ = history.canGoForward;
    });
    connect(webview_.get(), &WebviewController::loadingStateChanged, this, [this](LoadingState state) {
        // Works on a copy, because a callback may close the session and so reset navigation_ while
        // the later callbacks are still to be called. After closing it is empty, which also serves
        // as the closed check.
        const auto navigation = navigation_;
        if (!navigation)
            return;
        // Progress is known only at the two ends, so it jumps from 0 to 100. Other states are
        // ignored.
        if (state == LoadingState::loading) {
            if (navigation->onPageStarted)
                navigation->onPageStarted(currentUrl_);
            if (navigation->onProgress)
                navigation->onProgress(0);
        } else if (state == LoadingState::navigationCompleted) {
            if (navigation->onProgress)
                navigation->onProgress(100);
            if (navigation->onPageFinished)
                navigation->onPageFinished(currentUrl_);
        }
    });
    connect(webview_.get(), &WebviewController::loadError, this, [this](WebErrorStatus status) {
        // A cancelled navigation was replaced by a newer one or stopped on purpose: no error.
        if (status == WebErrorStatus::operationCanceled)
            return;
        if (navigation_ && navigation_->onWebResourceError)
            navigation_->onWebResourceError(BrowserWebResourceError{static_cast<int>(status), webErrorStatusName(status), true, currentUrl_});
    });
}

WindowsBrowserController::~WindowsBrowserController() = default;

// Throws once the tab is closed. The guard may itself close the session, so the flag is tested
// again after it has run.
void WindowsBrowserController::checkOpen()
{
    if (!closed_) {
        if (sessionGuard)
            sessionGuard();
        if (!closed_)
            return;
    }
    throw StateError(QStringLiteral("This browser tab is closed."));
}

// Wants a full address: a bare docs.example has no scheme and fails here, before the view is asked
// to load anything.
Task<void> WindowsBrowserController::loadUri(QString uri)
{
    if (QUrl(uri).scheme().isEmpty())
        throw std::invalid_argument(QString(QStringLiteral("Missing scheme in uri: ") + uri).toStdString());
    co_await loadRequest(std::move(uri), false);
}

Task<void> WindowsBrowserController::loadRequest(QString uri, bool hasHeaders)
{
    // The step is made before it is awaited: this compiler releases the captures of a lambda
    // that is a temporary of an awaited expression twice.
    Task<void> step = after([this, uri, hasHeaders] { return loadNow(uri, hasHeaders); });
    co_await std::move(step);
}

Task<void> WindowsBrowserController::loadNow(QString uri, bool hasHeaders)
{
    if (hasHeaders)
        throw UnsupportedOperationError(QStringLiteral("Only ordinary browser GET navigation is supported."));
    // Recorded before the load starts, so onPageStarted can report the new address even if the
    // view has not yet announced it.
    currentUrl_ = uri;
    co_await webview_->loadUrl(uri);
}

Task<void> WindowsBrowserController::loadFile(QString path)
{
    // Full encoding keeps special characters in a path intact as an address: a space becomes %20.
    co_await loadRequest(QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded), false);
}

Task<void> WindowsBrowserController::reload()
{
    return after([this] { return webview_->reload(); });
}
Task<void> WindowsBrowserController::clearCache()
{
    return after([this] { return webview_->clearCache(); });
}
Task<void> WindowsBrowserController::goBack()
{
    return after([this] { return webview_->goBack(); });
}
Task<void> WindowsBrowserController::goForward()
{
    return after([this] { return webview_->goForward(); });
}

Task<void> WindowsBrowserController::runJavaScript(QString script)
{
    Task<void> step = after([this, script] { return executeDropped(script); });
    co_await std::move(step);
}

// Waits for the script to finish but discards its value, which turns it into a plain void step for
// runJavaScript().
Task<void> WindowsBrowserController::executeDropped(QString script)
{
    co_await webview_->executeScript(script);
}

Task<Json> WindowsBrowserController::runJavaScriptReturningResult(QString script)
{
    Task<Json> step = runNative<Json>([this, script] { return webview_->executeScript(script); });
    const Json value = co_await std::move(step);
    // A script that yields null is reported as an empty string, so callers do not receive a JSON
    // null.
    co_return value.is_null() ? Json("") : value;
}

Task<void> WindowsBrowserController::setUserAgent(std::optional<QString> userAgent)
{
    return after([this, text = userAgent.value_or(QString())] { return webview_->setUserAgent(text); });
}

Task<void> WindowsBrowserController::setBackgroundColor(quint32 argb)
{
    return after([this, argb] { return webview_->setBackgroundColor(argb); });
}

// Takes effect once; further calls return early and emit nothing. The flag is set before the
// signal, so listeners already see the tab as closed.
void WindowsBrowserController::closeSession()
{
    if (closed_)
        return;
    canGoForward_ = false;
    canGoBack_ = false;
    navigation_.reset();
    closed_ = true;
    Q_EMIT closedChanged();
}

// May be called repeatedly: the first call starts the teardown and later ones get the same future.
SharedFuture<void> WindowsBrowserController::dispose()
{
    closeSession();
    if (!disposing_)
        disposing_ = shareTask(disposeNative());
    return *disposing_;
}

// Cuts the signals first, then lets initialization end, so the view is not disposed halfway
// through it. A failed initialization is swallowed, because the view has to be disposed either
// way.
Task<void> WindowsBrowserController::disposeNative()
{
    disconnect(webview_.get(), nullptr, this, nullptr);
    try {
        co_await ready_;
    } catch (...) {
    }
    co_await webview_->dispose();
}

} // namespace tallisk
