#pragma once

#include "utils/async/completer.h"
#include "utils/async/task_scope.h"
#include "utils/async/task.h"
#include "utils/json.h"
#include "webview/webview_types.h"

#include <QtCore/QList>
#include <QtCore/QMetaObject>
#include <QtCore/QObject>
#include <QtCore/QPointF>
#include <QtCore/QSizeF>
#include <QtCore/QUrl>

#include <functional>
#include <optional>

namespace tallisk {

class WebviewViewChannel;

// One native web view: creates it through the web view host, then offers typed operations on
// the view's own channel and turns the view's events into signals.
class WebviewController : public QObject {
    Q_OBJECT
public:
    using PermissionRequested = std::function<Task<WebviewPermissionDecision>(QString url, WebviewPermissionKind kind, bool userInitiated)>;

    WebviewController();
    ~WebviewController() override;

    std::optional<QString> profileName;
    PermissionRequested permissionRequested;

    bool isInitialized() const { return initialized_; }
    qint64 textureId() const { return textureId_; }
    bool isDisposed() const { return disposed_; }
    bool hasNativeFocus() const { return hasNativeFocus_; }
    // The page's address as the view last reported it, parsed from the encoded form the view
    // sends (urlChanged carries it as the tab shows it, decoded for reading).
    const QUrl& address() const { return address_; }
    // Completes once the view exists, or at the latest when the controller is disposed.
    SharedFuture<void> ready() const { return ready_.future(); }

    // Concurrent calls share one creation; a failed creation can be retried.
    Task<void> initialize();
    // Only the first call acts.
    Task<void> dispose();

    Task<void> loadUrl(QString url);
    Task<void> loadStringContent(QString html);
    Task<void> reload();
    Task<void> stop();
    Task<void> goBack();
    Task<void> goForward();
    // The script's completion value, decoded from its JSON text; null after dispose.
    Task<Json> executeScript(QString script);
    Task<Json> addScriptToExecuteOnDocumentCreated(QString script);
    Task<void> setUserAgent(QString userAgent);
    Task<void> setZoomFactor(double factor);
    Task<void> setBackgroundColor(quint32 argb);
    Task<void> setPopupWindowPolicy(WebviewPopupWindowPolicy policy);
    Task<void> clearCache();
    Task<void> focus();
    Task<void> setSize(QSizeF size, QPointF offset, double ratio);
    Task<void> setCursorPos(QPointF position);
    Task<void> setPointerButtonState(PointerButton button, bool isDown);
    Task<void> setPointerUpdate(WebviewPointerEventKind kind, qint64 pointer, QPointF position, double size, double pressure);
    Task<void> setScrollDelta(double dx, double dy);
    Task<QList<WebviewCookie>> getCookies();
    Task<void> setCookie(WebviewCookie cookie);
    Task<void> dismissAgentDialog();
    Task<void> setFileRoot(QString root);
    // Stops the view's running download into that file.
    Task<void> cancelDownload(QString resultFilePath);
    Task<void> observeNetwork(std::optional<QString> observationId);
    Task<qint64> agentState(bool active);
    Task<void> replyScriptDialog(qint64 dialogId, bool accept, std::optional<QString> promptText, std::optional<qint64> epoch);
    Task<Json> uploadOperation(QString operation, Json arguments);
    Task<Json> clipboardOperation(QString operation, Json arguments);
    Task<QString> writeBrowserAsset(Json arguments);
    Task<Json> callDevTools(QString method, Json params, std::optional<qint64> epoch = std::nullopt,
                            std::optional<Json> release = std::nullopt, bool released = false,
                            std::optional<qint64> clipboardSequence = std::nullopt);

    // Deletes every cookie of a profile, also while none of its views is open.
    static Task<void> deleteProfileCookies(QString profileName);
    // Gives the keyboard back to the app from whichever native view holds it.
    static Task<void> releaseFocus();

    // The native map form of a cookie, both directions; reading fails on a wrong type.
    static Json cookieToNative(const WebviewCookie& cookie);
    static WebviewCookie cookieFromNative(const Json& map);

Q_SIGNALS:
    void initializedChanged();
    void devToolsEvent(const tallisk::Json& event);
    void urlChanged(const QString& url);
    void loadingStateChanged(tallisk::LoadingState state);
    void downloadEvent(const tallisk::WebviewDownloadEvent& event);
    void loadError(tallisk::WebErrorStatus status);
    void historyChanged(const tallisk::HistoryChanged& history);
    void securityStateChanged(const QString& state);
    void titleChanged(const QString& title);
    void cursorChanged(Qt::CursorShape cursor);
    void webMessage(const tallisk::Json& message);
    // A web message that was no valid JSON.
    void webMessageError(const QString& error);
    void containsFullScreenElementChanged(bool contains);
    void focusChanged(bool focused);

private:
    Task<void> create();
    Task<Json> call(QString method, Json argument);
    Task<void> send(const char* method, Json argument = nullptr);
    void handleEvent(const Json& event);
    Task<Json> handleMethodCall(QString method, Json argument);

    bool initialized_ = false;
    bool disposed_ = false;
    bool hasNativeFocus_ = false;
    qint64 textureId_ = 0;
    QUrl address_;
    WebviewViewChannel* channel_ = nullptr;
    QMetaObject::Connection eventConnection_;
    std::optional<SharedFuture<void>> creation_;
    Completer<void> ready_;
    TaskScope scope_;
};

// The cursor of a name the native view sends; unknown names are the arrow.
Qt::CursorShape webviewCursorByName(const QString& name);

} // namespace tallisk
