#pragma once

#include "app/coding/browser/cc_browser_emulation.h"
#include "utils/async/completer.h"
#include "utils/async/task.h"
#include "utils/async/task_scope.h"
#include "utils/json.h"

#include <QtCore/QObject>
#include <QtCore/QString>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace tallisk {

class WindowsBrowserController;
struct BrowserWebResourceError;

// What the page area shows instead of a page.
struct BrowserLoadError {
    QString url;
    int code = 0;
    // The engine's or a failure's own words, or, when ours, the catalog text to look up where it
    // is shown, so that a change of language reads it again.
    QString description;
    bool ours = false;
    bool operator==(const BrowserLoadError&) const = default;
    // The description in the interface language when it is ours.
    QString shownDescription() const;
};

struct BrowserFindResult {
    int matches = 0;
    int active = 0; // 1-based; 0 when none
    bool operator==(const BrowserFindResult&) const = default;
};

// The state and navigation of one browser tab. Every navigation first checks that the tab's
// browser session is still current, and no operation fails to its caller: failures become the
// tab's error.
class CcBrowserModel : public QObject {
    Q_OBJECT
public:
    using BeforeNavigate = std::function<Task<void>()>;
    using ReadAccessRoot = std::function<QString(const QString& filePath)>;
    using IsCurrentSession = std::function<bool()>;

    CcBrowserModel(BeforeNavigate beforeNavigate, ReadAccessRoot readAccessRoot, QString initialUrl, IsCurrentSession isCurrentSession,
                   std::optional<QString> profileName);
    ~CcBrowserModel() override;

    const QString& url() const { return url_; }
    const QString& title() const { return title_; }
    bool isLoading() const { return isLoading_; }
    bool canGoBack() const { return canGoBack_; }
    bool canGoForward() const { return canGoForward_; }
    const std::optional<BrowserLoadError>& error() const { return error_; }
    int zoomIndex() const { return zoomIndex_; }
    const std::optional<BrowserDeviceProfile>& device() const { return device_; }
    double emulationScale() const { return emulationScale_; }
    const std::optional<QString>& defaultUserAgent() const { return defaultUserAgent_; }
    bool visible() const { return visible_; }
    bool isDisposed() const { return disposed_; }
    bool sessionClosed() const { return sessionClosed_; }
    WindowsBrowserController& controller() const { return *controller_; }
    // Start-up finished; never fails (a failure became the error).
    SharedFuture<void> ready() const { return ready_; }

    Task<void> loadURL(QString text);
    // With an error shown, retries the failed address.
    Task<void> reload(bool hard = false);
    Task<void> goBack();
    Task<void> goForward();
    void closeSession();
    void setVisible(bool visible);
    void dispose();

    Task<void> zoomIn();
    Task<void> zoomOut();
    Task<void> resetZoom();
    // Multiplies the zoom; does not notify.
    Task<void> setEmulationScale(double scale);
    Task<void> setDevice(std::optional<BrowserDeviceProfile> profile);
    // The result arrives as didFindInPage.
    Task<void> findInPage(QString text, bool forward, bool matchCase, bool recompute);
    void stopFindInPage(bool keepSelection);
    Task<std::optional<QString>> getSelectedText();

Q_SIGNALS:
    void changed();
    void willNavigate(const QString& input);
    void didNavigate(const QString& url);
    void didFindInPage(const tallisk::BrowserFindResult& result);
    void visibilityChanged(bool visible);

private:
    void notify();
    void ensureCurrentSession();
    void setError(BrowserLoadError error);
    void setNavigationError(const std::exception_ptr& failure);
    Task<void> initUserAgent();
    Task<void> loadFile(QString path);
    Task<bool> prepareNavigation();
    Task<void> navigate(std::function<Task<void>()> operation);
    Task<void> setZoomIndex(int index);
    Task<void> applyZoom();
    Task<Json> evalJson(QString script);
    bool inactive() const { return disposed_ || sessionClosed_; }
    void onPageStarted(const QString& url);
    void onPageFinished(const QString& url);
    void onUrlChange(const QString& url);
    void onTitleChange(const QString& title);
    void onWebResourceError(const BrowserWebResourceError& error);
    Task<void> pageFinished(QString url);
    Task<void> urlChange(QString url);
    Task<void> refreshPageState();
    void runPageScript(QString script);
    Task<void> runJsIgnoringFailure(QString script);
    Task<void> reloadStep(bool hard);

    BeforeNavigate beforeNavigate_;
    ReadAccessRoot readAccessRoot_;
    IsCurrentSession isCurrentSession_;
    QString url_;
    QString title_;
    bool isLoading_ = false;
    bool canGoBack_ = false;
    bool canGoForward_ = false;
    std::optional<BrowserLoadError> error_;
    int zoomIndex_;
    std::optional<BrowserDeviceProfile> device_;
    double emulationScale_ = 1.0;
    std::optional<QString> defaultUserAgent_;
    bool visible_ = false;
    bool disposed_ = false;
    bool sessionClosed_ = false;
    std::shared_ptr<WindowsBrowserController> controller_;
    SharedFuture<void> ready_;
    TaskScope scope_;
};

} // namespace tallisk
