#pragma once

#include "utils/async/completer.h"
#include "utils/async/task.h"
#include "utils/json.h"
#include "webview/webview_types.h"

#include <QtCore/QObject>
#include <QtCore/QString>

#include <functional>
#include <memory>
#include <optional>

namespace tallisk {

class WebviewController;

// A failed load of the page, as the tab's model receives it.
struct BrowserWebResourceError {
    int errorCode = 0;
    QString description;
    bool isForMainFrame = true;
    QString url;
};

// The page callbacks a tab's model registers.
struct WindowsBrowserNavigation {
    std::function<void(const QString& url)> onPageStarted;
    std::function<void(const QString& url)> onPageFinished;
    std::function<void(int percent)> onProgress;
    std::function<void(const QString& url)> onUrlChange;
    std::function<void(const QString& title)> onTitleChange;
    std::function<void(const BrowserWebResourceError& error)> onWebResourceError;
};

// A browser tab's native view: started at once under the tab's profile, plain GET navigation
// only, and every operation behind the tab's session check, so a tab whose session ended can no
// longer touch its view.
class WindowsBrowserController : public QObject {
    Q_OBJECT
public:
    explicit WindowsBrowserController(std::optional<QString> profileName);
    ~WindowsBrowserController() override;

    WebviewController& webview() const { return *webview_; }
    // The model's session check: may close the session or throw.
    std::function<void()> sessionGuard;

    void setNavigationDelegate(std::shared_ptr<WindowsBrowserNavigation> navigation) { navigation_ = std::move(navigation); }

    // A URI with a scheme, loaded as a plain GET.
    Task<void> loadUri(QString uri);
    // A request with headers is refused: only ordinary navigation is offered.
    Task<void> loadRequest(QString uri, bool hasHeaders);
    Task<void> loadFile(QString path);
    Task<void> reload();
    Task<void> clearCache();
    Task<void> goBack();
    Task<void> goForward();
    Task<void> runJavaScript(QString script);
    // The script's value; "" when it had none.
    Task<Json> runJavaScriptReturningResult(QString script);
    Task<void> setUserAgent(std::optional<QString> userAgent);
    Task<void> setBackgroundColor(quint32 argb);

    bool canGoBack() const { return canGoBack_; }
    bool canGoForward() const { return canGoForward_; }
    QString title() const { return currentTitle_; }
    QString currentUrl() const { return currentUrl_; }

    void closeSession();
    bool isClosed() const { return closed_; }
    // Every call gives the same completion; the native view is released once.
    SharedFuture<void> dispose();

    // Runs a native step once the view exists, checking the session before and after.
    template <typename T>
    Task<T> runNative(std::function<Task<T>()> operation)
    {
        checkOpen();
        co_await ready_;
        checkOpen();
        if constexpr (std::is_void_v<T>) {
            co_await operation();
            checkOpen();
        } else {
            T result = co_await operation();
            checkOpen();
            co_return result;
        }
    }

Q_SIGNALS:
    void closedChanged();

private:
    void checkOpen();
    Task<void> after(std::function<Task<void>()> operation) { return runNative<void>(std::move(operation)); }
    Task<void> disposeNative();
    Task<void> loadNow(QString uri, bool hasHeaders);
    Task<void> executeDropped(QString script);

    std::unique_ptr<WebviewController> webview_;
    SharedFuture<void> ready_;
    QString currentUrl_;
    QString currentTitle_;
    bool canGoBack_ = false;
    bool canGoForward_ = false;
    bool closed_ = false;
    std::shared_ptr<WindowsBrowserNavigation> navigation_;
    std::optional<SharedFuture<void>> disposing_;
};

} // namespace tallisk
