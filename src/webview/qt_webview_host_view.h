#pragma once

// One page's view in the web view host: the engine's page and widget, the channel to the
// application, and the page's state the channel's calls read and change.

#include "utils/async/completer.h"
#include "webview/qt_webview_page_access.h"
#include "webview/webview_plugin.h"

#include <QtCore/QHash>
#include <QtCore/QPointer>
#include <QtCore/QSet>
#include <QtWebChannel/QWebChannel>
#include <QtWebEngineCore/QWebEngineDownloadRequest>
#include <QtWebEngineCore/QWebEnginePage>

#include <functional>
#include <memory>
#include <optional>

class QWebEngineLoadingInfo;
class QWebEngineView;
class QWindow;

namespace tallisk {

class PageLifecycle;

namespace webview_host {

class DevToolsSession;
class HostView;
struct PendingDialog;

class HostChannel : public WebviewViewChannel {
public:
    explicit HostChannel(HostView* view) : view_(view) {}
    Task<Json> invoke(QString method, Json argument) override;
    void emitEvent(const Json& e) { Q_EMIT event(e); }

private:
    HostView* view_;
};

struct DialogAnswer {
    bool accepted = false;
    QString text;
};

class HostPage : public QWebEnginePage {
public:
    HostPage(QWebEngineProfile* profile, HostView* view) : QWebEnginePage(profile), view_(view) {}
    int popupPolicy = 0;

protected:
    QWebEnginePage* createWindow(WebWindowType) override;
    // A file page's own navigations stay on files (the request filter refuses the rest too,
    // but then the engine would show its error page in place of the file).
    bool acceptNavigationRequest(const QUrl& target, NavigationType type, bool isMainFrame) override;
    // Script dialogs never open a window of the engine's own: they are announced on the
    // channel and the page waits (as it would on the engine's own dialog) for the answer the
    // application replies. A leave-page question arrives as a confirmation.
    void javaScriptAlert(const QUrl& origin, const QString& msg) override { askDialog(0, msg, {}, origin); }
    bool javaScriptConfirm(const QUrl& origin, const QString& msg) override { return askDialog(1, msg, {}, origin).accepted; }
    bool javaScriptPrompt(const QUrl& origin, const QString& msg, const QString& defaultValue, QString* result) override
    {
        const DialogAnswer answer = askDialog(2, msg, defaultValue, origin);
        if (answer.accepted && result)
            *result = answer.text;
        return answer.accepted;
    }
    // A page's console is its own: the engine would print it into the application's log, where
    // a line break in it makes lines of the application's.
    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString&, int, const QString&) override {}

private:
    DialogAnswer askDialog(int kind, const QString& message, const QString& defaultText, const QUrl& origin);
    // Leaves a document that ran without scripts for one that runs them: see the definition.
    Task<void> leaveScriptlessDocument(QUrl target, NavigationType type);
    HostView* view_;
    bool leaving_ = false;
    QPointer<QWebEnginePage> pendingPopup_;
};

// What the page's window.chrome.webview.postMessage reaches: the value's JSON text.
class WebMessagePort : public QObject {
    Q_OBJECT
public:
    explicit WebMessagePort(std::function<void(QString)> received) : received_(std::move(received)) {}
    Q_INVOKABLE void postMessage(const QString& json) { received_(json); }

private:
    std::function<void(QString)> received_;
};

class HostView : public QObject {
public:
    HostView(qint64 id, QWebEngineProfile* profile);
    ~HostView() override;
    void send(const char* type, Json value);
    bool eventFilter(QObject* watched, QEvent* event) override;

    // The engine's render widget puts its cursor on the window it sits in, not on itself.
    void watchWindow();
    static QString originOf(const QUrl& url);
    void sendSecurityState(const QUrl& url);
    void sendHistory();
    void onLoading(const QWebEngineLoadingInfo& info);
    void onPermission(const QUrl& origin, QWebEnginePage::Feature feature);

    // A call on the page ends within this limit. A page that does not answer by then while no
    // dialog holds it is hung: its renderer is ended, and the tab shows its error view.
    static constexpr int kPageCallMs = 20000;
    Task<Json> runScript(const QString& script);
    // The value a Runtime.evaluate of the debugging protocol answered with; none for undefined or
    // an exception.
    static std::optional<Json> evaluatedValue(const Json& reply);
    void endHungRenderer();
    void failScripts(const QString& why);
    void setUserAgent(const QString& userAgent);

    using HistoryState = std::pair<bool, bool>;
    qint64 id;
    HostChannel channel;
    WebMessagePort messagePort;
    QWebChannel webChannel;
    HostPage* page = nullptr;
    PageLifecycle* lifecycle = nullptr; // the page's child
    std::unique_ptr<QWebEngineView> widget;
    HostInterceptor interceptor;
    HistoryState lastHistory{false, false};
    bool hasFocus = false;
    QPointer<QWindow> watchedWindow;
    QString lastCursor = QStringLiteral("basic");
    QString lastSecurityState;
    QSet<QString> failedOrigins;
    int scriptSerial = 0;
    int dialogSerial = 0;
    QHash<int, PendingDialog*> dialogs;
    // Disposed while a dialog's wait ran inside the page: it goes once the page is out of it.
    bool closing = false;
    std::function<void()> release;

    // A link to a program of the desktop's waits for the user, who sees its scheme and target;
    // the page goes on meanwhile. A newer one replaces the question of an older.
    std::optional<std::pair<int, QUrl>> pendingLaunch;
    QList<QPointer<QWebEngineDownloadRequest>> downloads;
    void askLaunch(const QUrl& target);

    // A download starts only once the user saw its name and where it comes from and said yes;
    // until then nothing of it is on disk. The addresses agreed to, with the names shown, wait
    // here for the engine's new request of each.
    QHash<int, std::function<void(bool)>> downloadQuestions;
    QHash<QUrl, QStringList> agreedDownloads;
    void askDownload(const QString& name, const QUrl& url, std::function<void(bool)> answered);
    void answerDialog(int dialogId, bool accepted, const QString& text);
    void dialogEnded();
    qint64 agentEpoch = 0;
    QList<Completer<Json>> pendingScripts;
    std::unique_ptr<DevToolsSession> devTools;

    // The agent's hold on the view: calls that carry an older epoch are refused, and a press
    // whose release never came is undone when the agent lets go.
    bool agentActive = false;
    // The agent's calls that need the page rendered, and whether that showed the view off screen.
    int renderHolds = 0;
    bool shownOffScreen = false;
    std::optional<std::pair<QString, QString>> pendingRelease;
    // Intercepted file choosers by the dialog id given to them, and the network observation.
    qint64 chooserSerial = 0;
    QHash<QString, qint64> choosers;
    QString observationId;
    // Changes with every document the view loads; clipboard calls name the one they were approved on.
    qint64 documentGeneration = 0;
    DevToolsSession& devToolsSession();
    void onDevToolsEvent(Json e);

    // A DevTools call ends within the page call's limit, or a little after the time the caller
    // gave its script, at most ten minutes.
    static int devToolsLimitMs(const QString& paramsText);
    Task<Json> callAgentDevTools(const Json& argument);

    // The agent acts on and captures pages the user may not be looking at: a tab whose view no
    // surface holds yet, or one behind another. The engine drops input to a hidden page and draws
    // no frame of it, so while the agent holds the view it is rendered as shown: off screen when
    // no surface holds it, else as a shown page inside its hidden surface.
    void holdRendering(bool hold);
    Task<Json> setAgentState(bool active);
    Task<void> observeNetwork(const Json& argument);

    // A file the agent hands to a page must be a regular file where its links lead.
    static QString uploadableFile(const QString& path);
    Task<Json> upload(const QString& operation, const Json& argument);
};

} // namespace webview_host

} // namespace tallisk
