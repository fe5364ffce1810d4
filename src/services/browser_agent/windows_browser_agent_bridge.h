#pragma once

#include "services/browser_agent/browser_agent_native_bridge.h"
#include "utils/async/completer.h"
#include "utils/async/serial_queue.h"
#include "utils/async/task_scope.h"

#include <QtCore/QDateTime>
#include <QtCore/QObject>
#include <QtCore/QStringList>

#include <memory>

class QTimer;

namespace tallisk {

class WebviewController;
struct WebviewCookie;

// The profile name of an account's browser views: "qv-" and the unpadded base64url SHA-256 of
// the owner id ("guest" without one).
QString windowsBrowserProfile(const std::optional<QString>& owner);
// DevTools key event fields of a description such as "Control+Shift+a"; fails "InvalidInput".
Json windowsBrowserKey(const QString& description);
// Whether a file input's accept attribute admits the file name.
bool windowsUploadAccepts(const QString& accept, const QString& fileName);
// The page runtime's envelope: the value, or its error raised as a BrowserAgentException.
Json unwrapBrowserRuntimeResult(const Json& value);
// A script body that runs code inside the runtime's capture and returns the envelope.
QString browserRuntimeCall(const QString& code);

// What accompanies an input call to the view: the activation it belongs to, the event that undoes
// a press, and the clipboard sequence of a paste.
struct WindowsCdpOptions {
    std::optional<qint64> epoch;
    std::optional<Json> release;
    bool released = false;
    std::optional<qint64> clipboardSequence;
};

// The browser agent over the browser tabs' web views: DevTools calls, the view's agent
// extensions and an isolated script world per page. Every step re-checks that its page is still
// open, of this account and showing the document the operation inspected.
//
// Its work runs in its own task scope: destroying the bridge stops what still runs on it.
class WindowsBrowserAgentBridge : public QObject, public BrowserAgentNativeBridge {
    Q_OBJECT
public:
    using BeforeDispatch = std::function<void()>;

    WindowsBrowserAgentBridge();
    ~WindowsBrowserAgentBridge() override;

    // Attaches a tab's view; a second attach of the same controller returns at once.
    Task<void> attach(WebviewController* controller, std::optional<QString> owner);
    Task<Json> call(QString operation, Json arguments) override;
    void listen(qint64 nativeId, EventCallback callback) override;
    EventCallback unlisten(qint64 nativeId) override;
    // An input action; beforeDispatch runs just before each input event is sent.
    Task<void> actionWithGuard(qint64 nativeId, Json action, BeforeDispatch beforeDispatch);
    // A dialog reply or file selection; beforeDispatch runs just before the native reply.
    Task<void> handleDialogWithGuard(Json arguments, BeforeDispatch beforeDispatch);
    void dispose() override;
    // One check of a wait condition in the page runtime: {"notReady": true} while the main frame
    // loads, else the runtime's answer; fails "Timeout" once remainingMs has passed.
    Task<Json> checkWait(qint64 nativeId, Json runtimeArgs, qint64 remainingMs);

    bool isDisposed() const { return disposed_; }
    bool isAttached(qint64 nativeId) const;

    struct Page;

private:
    Task<Json> checkWaitSteps(qint64 nativeId, Json runtimeArgs, qint64 remainingMs);
    struct PendingScript {
        QDateTime expires;
        qint64 generation = 0;
        qint64 id = 0;
        std::optional<SharedFuture<Json>> result;
    };
    using CdpOptions = WindowsCdpOptions;

    std::shared_ptr<Page> page(qint64 nativeId) const;
    std::shared_ptr<Page> pageFromArguments(const Json& arguments) const;
    Task<Json> cdp(std::shared_ptr<Page> page, QString method, Json params, CdpOptions options = {});
    void emitEvent(const std::shared_ptr<Page>& page, Json event);
    Task<void> cancelPage(std::shared_ptr<Page> page, bool allowDetached = false);
    Task<void> teardown(std::shared_ptr<Page> page);
    Task<Json> dispatchPage(QString operation, std::shared_ptr<Page> page, Json arguments);

    Task<void> install(std::shared_ptr<Page> page, QString source);
    Task<void> observeNetwork(std::shared_ptr<Page> page, std::optional<QString> observationId);
    Task<void> setAgentActive(std::shared_ptr<Page> page, bool active);
    Task<Json> clipboard(std::shared_ptr<Page> page, QString operation, Json arguments);
    Task<QString> writeAsset(std::shared_ptr<Page> page, Json arguments);
    Task<Json> screenshot(std::shared_ptr<Page> page, Json arguments);
    Task<void> uninstall(std::shared_ptr<Page> page);

    // Execution contexts and scripts.
    Task<qint64> context(std::shared_ptr<Page> page);
    Task<qint64> prepareContext(std::shared_ptr<Page> page, qint64 cancelEpoch);
    Task<Json> evaluateIn(std::shared_ptr<Page> page, QString code, std::optional<int> timeoutMs, std::optional<qint64> epoch = std::nullopt,
                          BeforeDispatch beforeDispatch = {});
    Task<bool> isContextRejected(std::shared_ptr<Page> page, std::exception_ptr error);
    void invalidateDocument(Page& page);
    Task<Json> runScript(std::shared_ptr<Page> page, Json arguments);
    Task<Json> settleScript(std::shared_ptr<Page> page, QString code);

    // Input.
    Task<void> action(std::shared_ptr<Page> page, Json action, BeforeDispatch beforeDispatch);
    Task<void> actionSteps(std::shared_ptr<Page> page, Json action, BeforeDispatch beforeDispatch, bool& dispatched);
    Task<void> sendInput(std::shared_ptr<Page> page, std::function<void()> guard, QString method, Json params, CdpOptions options,
                         bool& dispatched);
    Task<void> verifyTarget(std::shared_ptr<Page> page, Json check, qint64 epoch);
    Task<void> releaseInput(std::shared_ptr<Page> page, const char* what);

    // Dialogs, uploads and downloads.
    Task<void> handleDialog(std::shared_ptr<Page> page, Json reply, BeforeDispatch beforeDispatch);
    Task<void> selectUpload(std::shared_ptr<Page> page, Json reply, BeforeDispatch beforeDispatch);
    Task<Json> snapshotUpload(std::shared_ptr<Page> page, Json arguments);
    Task<Json> upload(std::shared_ptr<Page> page, QString operation, Json arguments);
    Task<void> bindResources(std::shared_ptr<Page> page, Json arguments);
    Task<Json> downloadResource(std::shared_ptr<Page> page, Json arguments);
    Task<void> cancelResource(std::shared_ptr<Page> page, QString requestId);

    // Sessions and cookies.
    Json beginSession(const Json& arguments);
    Task<void> endSession(Json arguments);
    Task<Json> exportCookies(Json arguments);
    Task<Json> importCookies(Json arguments);
    QList<std::shared_ptr<Page>> sessionPages() const;
    void checkSession(const QString& session) const;
    Task<void> restorePending(std::shared_ptr<Page> page, std::optional<QString> owner, qint64 sessionEpoch);
    void pollCookies();
    Task<void> pollCookiesNow();

    // Event intake.
    void onDevToolsEvent(const std::weak_ptr<Page>& page, const Json& event);
    void handleDevToolsEvent(const std::shared_ptr<Page>& page, const Json& event);
    Task<void> checkFileChooser(std::shared_ptr<Page> page, Json params, qint64 sequence);

    QHash<qint64, std::shared_ptr<Page>> pages_;
    QHash<qint64, EventCallback> listeners_;
    QHash<QString, QList<Json>> pendingCookies_;
    QHash<QString, PendingScript> pendingScripts_;
    std::optional<QString> owner_;
    std::optional<QString> session_;
    bool disposed_ = false;
    qint64 endedSessions_ = 0;
    qint64 scriptCounter_ = 0;
    SerialQueue cookieChain_;
    QTimer* cookieTimer_ = nullptr;
    bool cookieObserving_ = false;
    std::optional<QString> cookieDigest_;
    TaskScope scope_;
};

} // namespace tallisk
