// The web view host over QtWebEngine: one page and view per texture id, the channel calls
// performed on them, and the page's signals sent back as channel events.
#include "webview/webview_plugin.h"

#include "webview/page_lifecycle.h"
#include "webview/qt_webview_devtools.h"
#include "webview/qt_webview_page_access.h"

#include "utils/async/completer.h"
#include "utils/failures.h"
#include "utils/open_url.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QDir>
#include <QtCore/QEventLoop>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QHash>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QPointer>
#include <QtCore/QRegularExpression>
#include <QtCore/QTimer>
#include <QtGui/QWindow>
#include <QtNetwork/QNetworkCookie>
#include <QtWebChannel/QWebChannel>
#include <QtWebEngineCore/QWebEngineCertificateError>
#include <QtWebEngineCore/QWebEngineCookieStore>
#include <QtWebEngineCore/QWebEngineDownloadRequest>
#include <QtWebEngineCore/QWebEngineFullScreenRequest>
#include <QtWebEngineCore/QWebEngineHistory>
#include <QtWebEngineCore/QWebEngineLoadingInfo>
#include <QtWebEngineCore/QWebEnginePage>
#include <QtWebEngineCore/QWebEngineProfile>
#include <QtWebEngineCore/QWebEngineScript>
#include <QtWebEngineCore/QWebEngineScriptCollection>
#include <QtWebEngineCore/QWebEngineSettings>
#include <QtWebEngineWidgets/QWebEngineView>
#include <QtWidgets/QApplication>

#include <memory>

#include <signal.h>
#include <sys/types.h>
namespace tallisk {

using namespace webview_host;

namespace {

class HostView;

// Chromium's network error numbers as the web view enumeration names them.
int webErrorNumberOf(const QWebEngineLoadingInfo& info)
{
    if (info.errorDomain() == QWebEngineLoadingInfo::HttpStatusCodeDomain) {
        if (info.errorCode() == 401)
            return 17;
        if (info.errorCode() == 407)
            return 18;
        return -1; // the server's own error page is shown as it came
    }
    switch (info.errorCode()) {
    case -3: return 14;                 // aborted, e.g. by a newer navigation
    case -105: case -137: return 13;    // name not resolved
    case -102: case -104: return 12;    // refused, failed
    case -109: case -111: case -130: return 6;
    case -7: case -118: return 7;
    case -100: case -103: return 9;
    case -101: return 10;
    case -106: return 11;
    case -303: case -310: return 15;
    case -320: case -324: case -325: case -370: return 8;
    case -200: return 1;
    case -201: return 2;
    case -110: case -203: return 3;
    case -206: return 4;
    case -127: case -115: return 18;
    default: break;
    }
    if (info.errorCode() <= -200 && info.errorCode() > -300)
        return 5;
    return 0;
}

QByteArray replyText(const QVariant& value)
{
    if (!value.isValid() || value.isNull())
        return {};
    const QByteArray array = QJsonDocument(QJsonArray{QJsonValue::fromVariant(value)}).toJson(QJsonDocument::Compact);
    return array.mid(1, array.size() - 2);
}

// Schemes the engine shows itself; any other would go to a program of the desktop's.
bool engineScheme(const QUrl& url)
{
    static const QSet<QString> schemes{QStringLiteral("http"),       QStringLiteral("https"),       QStringLiteral("file"),
                                       QStringLiteral("about"),      QStringLiteral("data"),        QStringLiteral("blob"),
                                       QStringLiteral("javascript"), QStringLiteral("ws"),          QStringLiteral("wss"),
                                       QStringLiteral("qrc"),        QStringLiteral("view-source"), QStringLiteral("chrome-error"),
                                       QStringLiteral("filesystem"), QStringLiteral("devtools"),    QStringLiteral("chrome")};
    return url.scheme().isEmpty() || schemes.contains(url.scheme().toLower());
}

class HostChannel : public WebviewViewChannel {
public:
    explicit HostChannel(HostView* view) : view_(view) {}
    Task<Json> invoke(QString method, Json argument) override;
    void emitEvent(const Json& e) { Q_EMIT event(e); }

private:
    HostView* view_;
};

// Where a pop-up of a page may open in its place: the engine's own rules for a page's
// navigation do not hold for a load the application makes. A file page stays on files (under
// its root, which the request filter keeps), a web page on the web.
bool popupTargetAllowed(const QUrl& opener, const QUrl& target)
{
    if (isFileScheme(opener))
        return isFileScheme(target);
    const QString scheme = target.scheme().toLower();
    return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}

struct DialogAnswer {
    bool accepted = false;
    QString text;
};

// A script dialog the page waits on, until the application answers or the view goes.
struct PendingDialog {
    QEventLoop loop;
    DialogAnswer answer;
    bool done = false; // an answer may come while the dialog is announced, before the wait

    void finish()
    {
        done = true;
        loop.quit();
    }
};

class HostPage : public QWebEnginePage {
public:
    HostPage(QWebEngineProfile* profile, HostView* view) : QWebEnginePage(profile), view_(view) {}
    int popupPolicy = 0;

protected:
    QWebEnginePage* createWindow(WebWindowType) override;
    // A file page's own navigations stay on files (the request filter refuses the rest too,
    // but then the engine would show its error page in place of the file).
    bool acceptNavigationRequest(const QUrl& target, NavigationType type, bool) override;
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
    HostView* view_;
    QPointer<QWebEnginePage> pendingPopup_;
};

Task<void> askPermission(WebviewViewChannel* channel, QPointer<QWebEnginePage> target, QUrl origin, QWebEnginePage::Feature feature, int kind)
{
    Json reply;
    Json request = Json::object();
    request["url"] = origin.toString();
    request["permissionKind"] = kind;
    request["isUserInitiated"] = false;
    try {
        reply = co_await channel->handleCall(QStringLiteral("permissionRequested"), std::move(request));
    } catch (...) {
    }
    // No decision leaves the engine's default for an unanswered request: refused.
    if (target)
        target->setFeaturePermission(origin, feature,
                                     reply.is_boolean() && reply.get<bool>() ? QWebEnginePage::PermissionGrantedByUser
                                                                             : QWebEnginePage::PermissionDeniedByUser);
}

// What the page's window.chrome.webview.postMessage reaches: the value's JSON text.
class WebMessagePort : public QObject {
    Q_OBJECT
public:
    explicit WebMessagePort(std::function<void(QString)> received) : received_(std::move(received)) {}
    Q_INVOKABLE void postMessage(const QString& json) { received_(json); }

private:
    std::function<void(QString)> received_;
};

// Installed at document creation. The channel to the application lives in a world of the
// application's own: a page's scripts never see its transport or the object behind it. The
// page's world gets only chrome.webview.postMessage, which hands the value's JSON text over as
// an event; messages posted before the channel is up wait for it.
const char kWebMessageEvent[] = "qv-web-message";

QString webMessageChannelScript()
{
    static const QString script = []() -> QString {
        QFile library(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
        library.open(QIODevice::ReadOnly);
        return QString::fromUtf8(library.readAll()) + QStringLiteral(R"JS(
(function () {
  if (!window.qt || !qt.webChannelTransport) return;
  var port = null, waiting = [];
  new QWebChannel(qt.webChannelTransport, function (channel) {
    port = channel.objects.qvWebMessages;
    waiting.forEach(function (t) { port.postMessage(t); });
    waiting = [];
  });
  window.addEventListener('%1', function (e) {
    var text = typeof e.detail === 'string' ? e.detail : 'null';
    if (port) port.postMessage(text); else waiting.push(text);
  }, true);
})();
)JS").arg(QLatin1String(kWebMessageEvent));
    }();
    return script;
}

QString webMessagePageScript()
{
    return QStringLiteral(R"JS(
(function () {
  if (window.chrome && window.chrome.webview) return;
  window.chrome = window.chrome || {};
  window.chrome.webview = { postMessage: function (value) {
    var text = JSON.stringify(value);
    if (text === undefined) text = 'null';
    window.dispatchEvent(new CustomEvent('%1', { detail: text }));
  } };
})();
)JS").arg(QLatin1String(kWebMessageEvent));
}

// The cursor name of a shape the engine set; shapes without a name are the arrow.
QString cursorNameOf(Qt::CursorShape shape)
{
    switch (shape) {
    case Qt::BlankCursor: return QStringLiteral("none");
    case Qt::PointingHandCursor: return QStringLiteral("click");
    case Qt::ForbiddenCursor: return QStringLiteral("forbidden");
    case Qt::WaitCursor: return QStringLiteral("wait");
    case Qt::BusyCursor: return QStringLiteral("progress");
    case Qt::WhatsThisCursor: return QStringLiteral("help");
    case Qt::IBeamCursor: return QStringLiteral("text");
    case Qt::CrossCursor: return QStringLiteral("precise");
    case Qt::SizeAllCursor: return QStringLiteral("move");
    case Qt::OpenHandCursor: return QStringLiteral("grab");
    case Qt::ClosedHandCursor: return QStringLiteral("grabbing");
    case Qt::DragLinkCursor: return QStringLiteral("alias");
    case Qt::DragCopyCursor: return QStringLiteral("copy");
    case Qt::SizeHorCursor: return QStringLiteral("resizeLeftRight");
    case Qt::SizeVerCursor: return QStringLiteral("resizeUpDown");
    case Qt::SizeFDiagCursor: return QStringLiteral("resizeUpLeftDownRight");
    case Qt::SizeBDiagCursor: return QStringLiteral("resizeUpRightDownLeft");
    case Qt::SplitHCursor: return QStringLiteral("resizeColumn");
    case Qt::SplitVCursor: return QStringLiteral("resizeRow");
    default: return QStringLiteral("basic");
    }
}

// How far a page's address can be trusted: its scheme, and whether its host's certificate failed.
QString securityStateOf(const QUrl& url, bool certificateFailed)
{
    const QString scheme = url.scheme();
    if (scheme == QLatin1String("https") || scheme == QLatin1String("wss"))
        return certificateFailed ? QStringLiteral("insecure-broken") : QStringLiteral("secure");
    if (scheme == QLatin1String("http") || scheme == QLatin1String("ws"))
        return QStringLiteral("insecure");
    return QStringLiteral("neutral");
}

class HostView : public QObject {
public:
    HostView(qint64 id, QWebEngineProfile* profile)
        : id(id), channel(this), messagePort([this](QString json) { send("webMessageReceived", json); })
    {
        page = new HostPage(profile, this);
        interceptor.page = page;
        page->setUrlRequestInterceptor(&interceptor);
        widget = std::make_unique<QWebEngineView>();
        widget->setPage(page);
        lifecycle = new PageLifecycle(page);
        QObject::connect(page, &QWebEnginePage::urlChanged, this, [this](const QUrl& url) {
            send("urlChanged", url.toString());
            sendHistory();
            sendSecurityState(url);
        });
        // The engine refuses a bad certificate itself; the origin stays marked for this view.
        QObject::connect(page, &QWebEnginePage::certificateError, this, [this](const QWebEngineCertificateError& error) {
            const QString origin = originOf(error.url());
            failedOrigins.insert(origin);
            // A sub-resource's failure elsewhere says nothing about the page being loaded.
            if (origin == originOf(page->requestedUrl()))
                sendSecurityState(page->requestedUrl());
        });
        QObject::connect(page, &QWebEnginePage::titleChanged, this, [this](const QString& title) { send("titleChanged", title); });
        // A renderer that died takes its page with it: the tab shows its error view, and what
        // waited on the page hears so.
        QObject::connect(page, &QWebEnginePage::renderProcessTerminated, this, [this](QWebEnginePage::RenderProcessTerminationStatus status, int) {
            if (status == QWebEnginePage::NormalTerminationStatus)
                return;
            failScripts(QStringLiteral("The page's renderer ended."));
            if (devTools)
                devTools->failPending(QStringLiteral("the page's renderer ended"));
            send("onLoadError", 16);
            send("loadingStateChanged", 2);
        });
        QObject::connect(page, &QWebEnginePage::loadingChanged, this, [this](const QWebEngineLoadingInfo& info) { onLoading(info); });
        QObject::connect(page, &QWebEnginePage::featurePermissionRequested, this,
                         [this](const QUrl& origin, QWebEnginePage::Feature feature) { onPermission(origin, feature); });
        // A pop-up opens only from what the user did (a click, a key); the engine refuses the rest.
        page->settings()->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
        // The engine refuses full screen unless it is on; the view itself stays where it is.
        page->settings()->setAttribute(QWebEngineSettings::FullScreenSupportEnabled, true);
        QObject::connect(page, &QWebEnginePage::fullScreenRequested, this, [this](QWebEngineFullScreenRequest request) {
            request.accept();
            send("containsFullScreenElementChanged", request.toggleOn());
        });
        webChannel.registerObject(QStringLiteral("qvWebMessages"), &messagePort);
        page->setWebChannel(&webChannel, QWebEngineScript::ApplicationWorld);
        for (const bool inPage : {false, true}) {
            QWebEngineScript messages;
            messages.setName(inPage ? QStringLiteral("qv-web-messages") : QStringLiteral("qv-web-message-channel"));
            messages.setInjectionPoint(QWebEngineScript::DocumentCreation);
            messages.setWorldId(inPage ? QWebEngineScript::MainWorld : QWebEngineScript::ApplicationWorld);
            messages.setRunsOnSubFrames(false);
            messages.setSourceCode(inPage ? webMessagePageScript() : webMessageChannelScript());
            page->scripts().insert(messages);
        }
        // A peer connection reaches the network outside the request filter: documents of a file
        // page (its frames and the opaque-origin documents it makes included) get none.
        QWebEngineScript noPeers;
        noPeers.setName(QStringLiteral("qv-file-page-no-peer-connections"));
        noPeers.setInjectionPoint(QWebEngineScript::DocumentCreation);
        noPeers.setWorldId(QWebEngineScript::MainWorld);
        noPeers.setRunsOnSubFrames(true);
        // A frame's first blank document gets no script of ours, so the page's frames are cleared
        // as they arrive (their load and insertion events come during the insertion itself) and
        // after every document write, and so are the windows it opens. What it calls was taken
        // before the page could change it.
        noPeers.setSourceCode(QStringLiteral(
            "(function () { var o = self.origin; if (location.protocol !== 'file:' && o !== 'file://' && o !== 'null') return;"
            " var apply = Reflect.apply, hooks = new WeakMap(), get = WeakMap.prototype.get, set = WeakMap.prototype.set;"
            " var lengthOf = Object.getOwnPropertyDescriptor(self, 'length').get;"
            " var names = ['RTCPeerConnection', 'webkitRTCPeerConnection'];"
            " function sweep(w) { try { var n = apply(lengthOf, w, []); for (var i = 0; i < n; i++) guard(w[i]); } catch (e) {} }"
            " function guard(w) { try {"
            "  for (var k = 0; k < names.length; k++) { try { delete w[names[k]]; } catch (e) {} }"
            "  var seen = apply(get, hooks, [w]);"
            "  if (!seen) { seen = function () { sweep(w); }; apply(set, hooks, [w, seen]);"
            "   var D = w.Document.prototype, calls = ['open', 'write', 'writeln'];"
            "   for (var m = 0; m < calls.length; m++) (function (f) { D[calls[m]] = function () {"
            "    try { return apply(f, this, arguments); } finally { guard(self); } }; })(D[calls[m]]);"
            "   var open = w.open; w.open = function () { var r = apply(open, this, arguments); if (r) guard(r); return r; }; }"
            "  w.addEventListener('load', seen, true); w.document.addEventListener('DOMNodeInserted', seen, true);"
            "  sweep(w); } catch (e) {} }"
            " guard(self); })();"));
        page->scripts().insert(noPeers);
        widget->installEventFilter(this);
        QObject::connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
            const bool focused = now && (now == widget.get() || widget->isAncestorOf(now));
            if (focused != hasFocus) {
                hasFocus = focused;
                send("focus", focused);
            }
        });
    }

    ~HostView() override
    {
        // A tab's downloads end with it, as their records do.
        for (const QPointer<QWebEngineDownloadRequest>& download : std::as_const(downloads))
            if (download && download->state() == QWebEngineDownloadRequest::DownloadInProgress)
                download->cancel();
        widget->removeEventFilter(this);
        if (watchedWindow)
            watchedWindow->removeEventFilter(this);
        devTools.reset();
        for (auto& pending : pendingScripts)
            if (!pending.isCompleted())
                pending.completeError(std::make_exception_ptr(StateError(QStringLiteral("The web view was disposed."))));
        widget.reset();
        delete page;
    }

    void send(const char* type, Json value) { channel.emitEvent(Json{{"type", type}, {"value", std::move(value)}}); }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        const QEvent::Type type = event->type();
        if (watched == widget.get()) {
            // A surface taking a view that is shown off screen puts it on screen from then on.
            if (type == QEvent::ParentChange && widget->parentWidget() && std::exchange(shownOffScreen, false))
                widget->setAttribute(Qt::WA_DontShowOnScreen, false);
            if (type == QEvent::Show || type == QEvent::ParentChange || type == QEvent::WinIdChange)
                watchWindow();
        } else if (widget && watched == watchedWindow && type == QEvent::CursorChange && widget->underMouse()) {
            const QString name = cursorNameOf(watchedWindow->cursor().shape());
            if (name != lastCursor) {
                lastCursor = name;
                send("cursorChanged", name);
            }
        }
        return false;
    }

    // The engine's render widget puts its cursor on the window it sits in, not on itself.
    void watchWindow()
    {
        QWindow* now = widget->window()->windowHandle();
        if (now == watchedWindow)
            return;
        if (watchedWindow)
            watchedWindow->removeEventFilter(this);
        watchedWindow = now;
        if (now)
            now->installEventFilter(this);
    }

    static QString originOf(const QUrl& url) { return url.adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::RemoveUserInfo).toString(); }

    void sendSecurityState(const QUrl& url)
    {
        const QString state = securityStateOf(url, failedOrigins.contains(originOf(url)));
        if (state == lastSecurityState)
            return;
        lastSecurityState = state;
        send("securityStateChanged", state);
    }

    void sendHistory()
    {
        const HistoryState now{page->history()->canGoBack(), page->history()->canGoForward()};
        if (now == lastHistory)
            return;
        lastHistory = now;
        send("historyChanged", Json{{"canGoBack", now.first}, {"canGoForward", now.second}});
    }

    void onLoading(const QWebEngineLoadingInfo& info)
    {
        switch (info.status()) {
        case QWebEngineLoadingInfo::LoadStartedStatus:
            ++documentGeneration;
            send("loadingStateChanged", 1);
            break;
        case QWebEngineLoadingInfo::LoadFailedStatus:
            if (const int number = webErrorNumberOf(info); number >= 0)
                send("onLoadError", number);
            [[fallthrough]];
        case QWebEngineLoadingInfo::LoadSucceededStatus:
        case QWebEngineLoadingInfo::LoadStoppedStatus:
            sendHistory();
            send("loadingStateChanged", 2);
            break;
        }
    }

    void onPermission(const QUrl& origin, QWebEnginePage::Feature feature)
    {
        int kind = 0;
        switch (feature) {
        case QWebEnginePage::MediaAudioCapture: kind = 1; break;
        case QWebEnginePage::MediaVideoCapture:
        case QWebEnginePage::MediaAudioVideoCapture: kind = 2; break;
        case QWebEnginePage::Geolocation: kind = 3; break;
        case QWebEnginePage::Notifications: kind = 4; break;
        default: break;
        }
        QPointer<QWebEnginePage> target(page);
        spawnDetached(askPermission(&channel, target, origin, feature, kind), "web view permission");
    }

    // A call on the page ends within this limit. A page that does not answer by then while no
    // dialog holds it is hung: its renderer is ended, and the tab shows its error view.
    static constexpr int kPageCallMs = 20000;

    Task<Json> runScript(const QString& script)
    {
        Completer<Json> done;
        pendingScripts.removeIf([](const Completer<Json>& c) { return c.isCompleted(); });
        pendingScripts << done;
        page->runJavaScript(script, QWebEngineScript::MainWorld, [done](const QVariant& value) mutable {
            if (done.isCompleted())
                return;
            const QByteArray text = replyText(value);
            done.complete(text.isNull() ? Json(nullptr) : Json(QString::fromUtf8(text)));
        });
        QTimer::singleShot(kPageCallMs, this, [this, done]() mutable {
            if (done.isCompleted())
                return;
            done.completeError(std::make_exception_ptr(
                WebviewPlatformError(QStringLiteral("Timeout"), QStringLiteral("The page did not answer in time."))));
            if (dialogs.isEmpty())
                endHungRenderer();
        });
        const SharedFuture<Json> result = done.future();
        co_return co_await result;
    }

    void endHungRenderer()
    {
        const qint64 pid = page->renderProcessPid();
        if (pid > 0 && pid != QCoreApplication::applicationPid())
            ::kill(pid_t(pid), SIGKILL);
    }

    void failScripts(const QString& why)
    {
        for (auto& pending : std::exchange(pendingScripts, {}))
            if (!pending.isCompleted())
                pending.completeError(std::make_exception_ptr(WebviewPlatformError(QStringLiteral("Unavailable"), why)));
    }

    void setUserAgent(const QString& userAgent)
    {
        interceptor.userAgent = userAgent.toUtf8();
        auto scripts = page->scripts().find(QStringLiteral("qv-user-agent"));
        for (const auto& script : scripts)
            page->scripts().remove(script);
        if (userAgent.isEmpty())
            return;
        QWebEngineScript script;
        script.setName(QStringLiteral("qv-user-agent"));
        script.setInjectionPoint(QWebEngineScript::DocumentCreation);
        script.setWorldId(QWebEngineScript::MainWorld);
        script.setSourceCode(QStringLiteral("Object.defineProperty(Navigator.prototype,'userAgent',{get:function(){return %1;},configurable:true});")
                                 .arg(QString::fromUtf8(QJsonDocument(QJsonArray{userAgent}).toJson(QJsonDocument::Compact).mid(1).chopped(1))));
        page->scripts().insert(script);
    }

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

    void askLaunch(const QUrl& target)
    {
        const int dialogId = ++dialogSerial;
        pendingLaunch = std::make_pair(dialogId, target);
        channel.emitEvent(Json{{"type", "externalLaunch"}, {"dialogId", dialogId}, {"url", target.toString(QUrl::FullyEncoded)},
                               {"scheme", target.scheme().toLower()}, {"origin", page->url().toString()}});
    }

    // A download waits, paused, until the user saw its name and where it comes from and said
    // yes; a refused one is cancelled. The engine takes a download or drops it before its
    // request signal returns, so it is taken at once and held.
    QHash<int, std::function<void(bool)>> downloadQuestions;

    void askDownload(const QString& name, const QUrl& url, std::function<void(bool)> answered)
    {
        const int dialogId = ++dialogSerial;
        downloadQuestions.insert(dialogId, std::move(answered));
        channel.emitEvent(Json{{"type", "downloadRequest"}, {"dialogId", dialogId}, {"name", name}, {"url", url.toString(QUrl::FullyEncoded)},
                               {"origin", page->url().toString()}});
    }

    void answerDialog(int dialogId, bool accepted, const QString& text)
    {
        if (auto answered = downloadQuestions.take(dialogId)) {
            answered(accepted);
            return;
        }
        if (pendingLaunch && pendingLaunch->first == dialogId) {
            const QUrl target = std::exchange(pendingLaunch, std::nullopt)->second;
            if (accepted)
                openUrlWithDesktopHandler(target);
            return;
        }
        if (PendingDialog* pending = dialogs.value(dialogId)) {
            pending->answer = {accepted, text};
            pending->finish();
        }
    }
    void dialogEnded()
    {
        if (closing && dialogs.isEmpty() && release)
            QTimer::singleShot(0, qApp, std::exchange(release, nullptr));
    }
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

    DevToolsSession& devToolsSession()
    {
        if (!devTools)
            devTools = std::make_unique<DevToolsSession>(page, [this](Json e) { onDevToolsEvent(std::move(e)); });
        return *devTools;
    }

    void onDevToolsEvent(Json e)
    {
        const QString method = jsonString(e, "method");
        const bool network = method.startsWith(QLatin1String("Network."));
        if (network && observationId.isEmpty())
            return;
        if (network || method == QLatin1String("Page.fileChooserOpened")) {
            std::optional<Json> params = tryParseJson(jsonString(e, "value").toUtf8());
            if (!params || !params->is_object())
                return;
            if (network) {
                (*params)["observationId"] = observationId;
            } else {
                const QString dialogId = QString::number(++chooserSerial);
                choosers.insert(dialogId, jsonInt(*params, "backendNodeId"));
                (*params)["dialogId"] = dialogId;
            }
            e["value"] = toJsonText(*params);
        }
        channel.emitEvent(e);
    }

    // A DevTools call ends within the page call's limit, or a little after the time the caller
    // gave its script, at most ten minutes.
    static int devToolsLimitMs(const QString& paramsText)
    {
        const std::optional<Json> params = tryParseJson(paramsText.toUtf8());
        const double timeout = params && params->is_object() ? jsonNumber(*params, "timeout", 0) : 0;
        return timeout > 0 ? int(std::min(timeout + 5000.0, 600000.0)) : kPageCallMs;
    }

    Task<Json> callAgentDevTools(const Json& argument)
    {
        if (argument.contains("epoch") && jsonInt(argument, "epoch") != agentEpoch)
            throw WebviewPlatformError(QStringLiteral("Interrupted"), QStringLiteral("The input authorization is no longer active."));
        // A paste carries the clipboard it was approved with: another program's copy since then stops it.
        if (argument.contains("clipboardSequence") && jsonInt(argument, "clipboardSequence") != clipboardSequence())
            throw WebviewPlatformError(QStringLiteral("ClipboardChanged"), QStringLiteral("The system clipboard changed after approval."),
                                       Json{{"phase", "verify"}, {"dispatchState", "notSent"}});
        const QString method = jsonString(argument, "method");
        // A capture waits for a frame the engine draws only for a shown page.
        const bool capture = method == QLatin1String("Page.captureScreenshot");
        if (capture)
            holdRendering(true);
        QPointer<HostView> self(this);
        Json reply;
        std::exception_ptr failed;
        try {
            reply = co_await devToolsSession().call(method, jsonString(argument, "params"), devToolsLimitMs(jsonString(argument, "params")));
        } catch (...) {
            failed = std::current_exception();
        }
        if (!self) {
            if (failed)
                std::rethrow_exception(failed);
            throw WebviewPlatformError(QStringLiteral("Unavailable"), QStringLiteral("The web view was disposed."));
        }
        if (capture)
            holdRendering(false);
        if (failed)
            std::rethrow_exception(failed);
        if (jsonBool(argument, "released"))
            pendingRelease.reset();
        else if (argument.contains("release"))
            pendingRelease = std::make_pair(method, jsonString(argument, "release"));
        co_return reply;
    }

    // The agent acts on and captures pages the user may not be looking at: a tab whose view no
    // surface holds yet, or one behind another. The engine drops input to a hidden page and draws
    // no frame of it, so while the agent holds the view it is rendered as shown: off screen when
    // no surface holds it, else as a shown page inside its hidden surface.
    void holdRendering(bool hold)
    {
        renderHolds += hold ? 1 : -1;
        if (renderHolds == 1 && hold && !widget->isVisible()) {
            if (!widget->parentWidget()) {
                // Shown as it is laid out now: a first show would size it anew and move the
                // targets the agent has read.
                widget->resize(widget->size());
                widget->setAttribute(Qt::WA_DontShowOnScreen);
                widget->show();
                shownOffScreen = true;
            } else {
                page->setVisible(true);
            }
        } else if (renderHolds == 0) {
            if (std::exchange(shownOffScreen, false)) {
                widget->hide();
                widget->setAttribute(Qt::WA_DontShowOnScreen, false);
            } else if (page->isVisible() != widget->isVisible()) {
                page->setVisible(widget->isVisible());
            }
        }
    }

    Task<Json> setAgentState(bool active)
    {
        if (active != agentActive)
            holdRendering(active);
        agentActive = active;
        const qint64 epoch = ++agentEpoch;
        if (!active) {
            if (const auto release = std::exchange(pendingRelease, std::nullopt)) {
                try {
                    co_await devToolsSession().call(release->first, release->second, kPageCallMs);
                } catch (const WebviewPlatformError&) {
                }
            }
        }
        co_return Json(epoch);
    }

    Task<void> observeNetwork(const Json& argument)
    {
        observationId = argument.is_string() ? QString::fromStdString(argument.get<std::string>()) : QString();
        const QString method = observationId.isEmpty() ? QStringLiteral("Network.disable") : QStringLiteral("Network.enable");
        co_await devToolsSession().call(method, QString(), kPageCallMs);
    }

    // A file the agent hands to a page must be a regular file where its links lead.
    static QString uploadableFile(const QString& path)
    {
        const QFileInfo info(path);
        const QString target = info.canonicalFilePath();
        if (!info.isAbsolute() || target.isEmpty() || !QFileInfo(target).isFile() || !QFileInfo(target).isReadable())
            throw WebviewPlatformError(QStringLiteral("InvalidInput"), QStringLiteral("Not a readable regular file: ") + path);
        return target;
    }

    Task<Json> upload(const QString& operation, const Json& argument)
    {
        if (operation == QLatin1String("cancelUploads")) {
            choosers.clear();
            co_return nullptr;
        }
        const QString dialogId = jsonString(argument, "dialogId");
        if (!choosers.contains(dialogId))
            throw WebviewPlatformError(QStringLiteral("TargetChanged"), QStringLiteral("The native file chooser changed."));
        if (operation == QLatin1String("snapshotUpload")) {
            const QString file = uploadableFile(jsonString(argument, "path"));
            const QFileInfo info(file);
            Json reply = Json::object();
            reply["path"] = file;
            reply["size"] = info.size();
            reply["modifiedMs"] = info.lastModified().toMSecsSinceEpoch();
            co_return reply;
        }
        if (jsonInt(argument, "epoch", -1) != agentEpoch || !agentActive)
            throw WebviewPlatformError(QStringLiteral("Interrupted"), QStringLiteral("The input authorization is no longer active."));
        Json files = Json::array();
        if (argument.contains("files") && argument.at("files").is_array())
            for (const Json& f : argument.at("files"))
                files.push_back(uploadableFile(f.is_string() ? QString::fromStdString(f.get<std::string>()) : QString()));
        Json params = Json::object();
        params["files"] = files;
        params["backendNodeId"] = choosers.value(dialogId);
        const QString text = toJsonText(params);
        co_await devToolsSession().call(QStringLiteral("DOM.setFileInputFiles"), text, kPageCallMs);
        choosers.remove(dialogId);
        co_return nullptr;
    }
};

// The page a pop-up gets: it loads nothing itself (its requests are refused, whatever the
// opener writes into it) and hands its first address over, then goes.
class PopupPage : public QWebEnginePage {
public:
    PopupPage(QWebEngineProfile* profile, QObject* parent, std::function<void(const QUrl&)> opened)
        : QWebEnginePage(profile, parent), opened_(std::move(opened))
    {
        setUrlRequestInterceptor(&refuseAll_);
        connect(this, &QWebEnginePage::windowCloseRequested, this, &QObject::deleteLater);
    }

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType, bool isMainFrame) override
    {
        if (isMainFrame && !url.isEmpty() && url != QUrl(QStringLiteral("about:blank")) && opened_) {
            std::exchange(opened_, nullptr)(url);
            deleteLater();
        }
        return false;
    }

private:
    class RefuseAll : public QWebEngineUrlRequestInterceptor {
        void interceptRequest(QWebEngineUrlRequestInfo& info) override { info.block(true); }
    };
    RefuseAll refuseAll_;
    std::function<void(const QUrl&)> opened_;
};

QWebEnginePage* HostPage::createWindow(WebWindowType)
{
    if (popupPolicy == 1)
        return nullptr;
    // The pop-up's first address opens here instead. One pop-up waits for its address at a
    // time: a newer one releases the older.
    if (pendingPopup_)
        pendingPopup_->deleteLater();
    QPointer<HostPage> self(this);
    const QUrl openerUrl = url();
    pendingPopup_ = new PopupPage(profile(), this, [self, openerUrl](const QUrl& target) {
        if (self && popupTargetAllowed(openerUrl, target))
            self->load(target);
    });
    return pendingPopup_;
}

// A file page's own navigations stay on files (the request filter refuses the rest too, but
// then the engine would show its error page in place of the file). A link to a scheme the
// engine does not show asks the user before a desktop program gets it; a file page's never
// leaves.
bool HostPage::acceptNavigationRequest(const QUrl& target, NavigationType type, bool)
{
    if (!engineScheme(target)) {
        if (!isFileScheme(url()))
            view_->askLaunch(target);
        return false;
    }
    if (type == NavigationTypeTyped || type == NavigationTypeBackForward || type == NavigationTypeReload)
        return true;
    return !isFileScheme(url()) || isFileScheme(target);
}

// The origin is the frame's whose script asked, which a dialog must name.
DialogAnswer HostPage::askDialog(int kind, const QString& message, const QString& defaultText, const QUrl& origin)
{
    HostView* view = view_;
    if (view->closing)
        return {};
    const int dialogId = ++view->dialogSerial;
    PendingDialog pending;
    view->dialogs.insert(dialogId, &pending);
    view->channel.emitEvent(Json{{"type", "scriptDialog"}, {"dialogId", dialogId}, {"kind", kind}, {"message", message},
                                 {"defaultText", defaultText}, {"agent", false}, {"origin", origin.toString()}});
    if (!pending.done)
        pending.loop.exec();
    view->dialogs.remove(dialogId);
    view->channel.emitEvent(Json{{"type", "devToolsEvent"}, {"method", "QV.dialogClosed"}, {"value", toJsonText(Json{{"dialogId", dialogId}}).toStdString()}});
    // A refused leave-page question keeps the page: the address shown goes back to it.
    if (!pending.answer.accepted && kind == 1)
        view->send("urlChanged", url().toString());
    view->dialogEnded();
    return pending.answer;
}

Json cookieMap(const QNetworkCookie& cookie)
{
    double expires = -1;
    if (!cookie.isSessionCookie())
        expires = double(cookie.expirationDate().toMSecsSinceEpoch()) / 1000.0;
    int sameSite = 1;
    switch (cookie.sameSitePolicy()) {
    case QNetworkCookie::SameSite::None: sameSite = 0; break;
    case QNetworkCookie::SameSite::Strict: sameSite = 2; break;
    default: break;
    }
    return Json{{"name", QString::fromUtf8(cookie.name())}, {"value", QString::fromUtf8(cookie.value())}, {"domain", cookie.domain()},
                {"path", cookie.path()}, {"expires", expires}, {"isSecure", cookie.isSecure()}, {"isHttpOnly", cookie.isHttpOnly()},
                {"sameSite", sameSite}};
}

// The cookies of a profile as the engine reports them: its store only tells of changes.
struct ProfileCookies {
    QList<QNetworkCookie> cookies;
};

class QtWebviewHost : public WebviewPlugin {
public:
    Task<Json> invoke(QString method, Json argument) override
    {
        if (method == QLatin1String("initialize")) {
            const std::optional<QString> name = argument.is_object() ? jsonOptString(argument, "profileName") : std::nullopt;
            const qint64 id = ++lastId_;
            views_.insert(id, std::make_shared<HostView>(id, profileFor(name)));
            Json reply = Json::object();
            reply["textureId"] = id;
            co_return reply;
        }
        if (method == QLatin1String("dispose")) {
            if (!argument.is_number_integer())
                co_return nullptr;
            std::shared_ptr<HostView> view = views_.take(argument.get<qint64>());
            if (view && !view->dialogs.isEmpty()) {
                // The page is inside a dialog's wait: end it, and release the view after.
                view->closing = true;
                view->release = [view] {};
                for (PendingDialog* pending : std::as_const(view->dialogs))
                    pending->finish();
            }
            co_return nullptr;
        }
        if (method == QLatin1String("clearBrowsingData")) {
            // The profile's HTTP cache, or its cookies and site data; the profile is made when no
            // view made it yet, so data stored in an earlier run goes too.
            if (!argument.is_object())
                throw WebviewPlatformError(QStringLiteral("BadArguments"), QStringLiteral("clearBrowsingData needs a map."));
            QWebEngineProfile* profile = profileFor(jsonOptString(argument, "profileName"));
            if (jsonBool(argument, "cache"))
                profile->clearHttpCache();
            if (jsonBool(argument, "cookies")) {
                profile->cookieStore()->deleteAllCookies();
                profile->cookieStore()->deleteSessionCookies();
                cookies_[profile].cookies.clear();
                co_await clearSiteData(profile);
            }
            co_return nullptr;
        }
        if (method == QLatin1String("reclaimFocus")) {
            if (QWidget* focused = QApplication::focusWidget())
                for (const auto& view : std::as_const(views_))
                    if (focused == view->widget.get() || view->widget->isAncestorOf(focused))
                        focused->clearFocus();
            co_return nullptr;
        }
        throw WebviewMissingMethodError(method);
    }

    WebviewViewChannel* viewChannel(qint64 id) override
    {
        const auto view = views_.value(id);
        return view ? &view->channel : nullptr;
    }

    QWidget* viewWidget(qint64 id) override
    {
        const auto view = views_.value(id);
        return view ? view->widget.get() : nullptr;
    }

    Json cookiesOf(QWebEngineProfile* profile)
    {
        Json list = Json::array();
        for (const QNetworkCookie& cookie : cookies_[profile].cookies)
            list.push_back(cookieMap(cookie));
        return list;
    }

private:
    // Local storage, IndexedDB and the rest of the site data go through the debugging protocol
    // (the engine has no other way to remove them while the profile is open), by a page of the
    // profile: an open one, or one made for it. An empty origin is the engine's "every origin",
    // so what earlier runs stored goes too, however the engine's databases keep their keys.
    Task<void> clearSiteData(QWebEngineProfile* profile)
    {
        std::shared_ptr<HostView> view;
        for (const auto& candidate : std::as_const(views_))
            if (candidate->page->profile() == profile && !candidate->closing)
                view = candidate;
        if (!view)
            view = std::make_shared<HostView>(0, profile);
        const QString params = toJsonText(Json{{"origin", ""}, {"storageTypes", "all"}});
        co_await view->devToolsSession().call(QStringLiteral("Storage.clearDataForOrigin"), params, HostView::kPageCallMs);
    }

    QWebEngineProfile* profileFor(const std::optional<QString>& name)
    {
        // The name becomes a folder of the engine's: anything but a plain name is hashed.
        static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9._-]{1,80}$"));
        QString storage;
        if (name && !name->isEmpty())
            storage = plain.match(*name).hasMatch() && *name != QLatin1String(".") && *name != QLatin1String("..")
                ? *name
                : QString::fromLatin1(QCryptographicHash::hash(name->toUtf8(), QCryptographicHash::Sha256).toHex());
        if (auto* existing = profiles_.value(storage))
            return existing;
        auto* profile = storage.isEmpty() ? new QWebEngineProfile(qApp) : new QWebEngineProfile(storage, qApp);
        profiles_.insert(storage, profile);
        QWebEngineCookieStore* store = profile->cookieStore();
        QObject::connect(store, &QWebEngineCookieStore::cookieAdded, qApp, [this, profile](const QNetworkCookie& cookie) {
            auto& list = cookies_[profile].cookies;
            list.removeIf([&](const QNetworkCookie& c) { return c.hasSameIdentifier(cookie); });
            list << cookie;
        });
        QObject::connect(store, &QWebEngineCookieStore::cookieRemoved, qApp, [this, profile](const QNetworkCookie& cookie) {
            cookies_[profile].cookies.removeIf([&](const QNetworkCookie& c) { return c.hasSameIdentifier(cookie); });
        });
        store->loadAllCookies();
        QObject::connect(profile, &QWebEngineProfile::downloadRequested, qApp, [this, profile](QWebEngineDownloadRequest* download) { onDownload(profile, download); });
        return profile;
    }

    // The engine resolves the name a server suggests against the download folder as it came:
    // "../../x" would land outside it. The folder is the profile's and only the name's last
    // part is kept, without the controls that would show it in another order ("exe.pdf" for
    // a program). An existing file is never replaced, and the name is taken on disk before
    // the engine writes: downloads of one name at once each get a file of their own.
    static QString downloadName(QWebEngineDownloadRequest* download)
    {
        QString name = QFileInfo(download->downloadFileName().replace(u'\\', u'/')).fileName();
        name.removeIf([](QChar c) {
            const char16_t u = c.unicode();
            return u == 0x061C || u == 0x200E || u == 0x200F || (u >= 0x202A && u <= 0x202E) || (u >= 0x2066 && u <= 0x2069);
        });
        while (name.startsWith(u'.'))
            name.remove(0, 1);
        return name.isEmpty() ? QStringLiteral("download") : name;
    }

    static constexpr int kWaitingDownloadQuestions = 3;

    static void keepInsideFolder(QWebEngineDownloadRequest* download, QWebEngineProfile* profile, const QString& name)
    {
        download->setDownloadDirectory(profile->downloadPath());
        const QDir folder(download->downloadDirectory());
        folder.mkpath(QStringLiteral("."));
        const QString stem = QFileInfo(name).completeBaseName();
        const QString suffix = QFileInfo(name).suffix();
        QString candidate = name;
        for (int n = 1; n < 10000; ++n) {
            QFile reserved(folder.filePath(candidate));
            if (reserved.open(QIODevice::WriteOnly | QIODevice::NewOnly))
                break;
            candidate = suffix.isEmpty() ? QStringLiteral("%1 (%2)").arg(stem).arg(n) : QStringLiteral("%1 (%2).%3").arg(stem).arg(n).arg(suffix);
        }
        download->setDownloadFileName(candidate);
    }

    // Downloads the user agreed to go into the profile's download folder; the view that started
    // one hears how it goes.
    void onDownload(QWebEngineProfile* profile, QWebEngineDownloadRequest* download)
    {
        HostView* view = nullptr;
        for (QObject* page = download->page(); page && !view; page = page->parent())
            for (const auto& candidate : std::as_const(views_))
                if (candidate->page == page)
                    view = candidate.get();
        // A download no tab of ours started has no one who saw it; a page that starts more while
        // its questions wait unanswered gets no more questions.
        if (!view || view->downloadQuestions.size() >= kWaitingDownloadQuestions) {
            download->cancel();
            return;
        }
        const QString name = downloadName(download);
        keepInsideFolder(download, profile, name);
        download->accept();
        view->downloads.removeIf([](const QPointer<QWebEngineDownloadRequest>& d) { return !d || d->isFinished(); });
        view->downloads << download;
        auto agreed = std::make_shared<bool>(false);
        QObject::connect(download, &QWebEngineDownloadRequest::stateChanged, download, [download, agreed](QWebEngineDownloadRequest::DownloadState state) {
            if (state == QWebEngineDownloadRequest::DownloadInProgress && !*agreed && !download->isPaused())
                download->pause();
        });
        // A download that ends without its file gives the name it reserved back.
        QObject::connect(download, &QWebEngineDownloadRequest::stateChanged, download, [download](QWebEngineDownloadRequest::DownloadState state) {
            if (state != QWebEngineDownloadRequest::DownloadCancelled && state != QWebEngineDownloadRequest::DownloadInterrupted)
                return;
            const QFileInfo reserved(QDir(download->downloadDirectory()).filePath(download->downloadFileName()));
            if (reserved.isFile() && reserved.size() == 0)
                QFile::remove(reserved.filePath());
        });
        auto send = [view, download](int kind) {
            view->send("downloadEvent", Json{{"kind", kind}, {"url", download->url().toString()},
                                             {"resultFilePath", QDir(download->downloadDirectory()).filePath(download->downloadFileName())},
                                             {"bytesReceived", download->receivedBytes()}, {"totalBytesToReceive", download->totalBytes()}});
        };
        QPointer<QWebEngineDownloadRequest> request(download);
        view->askDownload(name, download->url(), [view, request, agreed, send](bool yes) {
            if (!request)
                return;
            QWebEngineDownloadRequest* download = request;
            if (!yes) {
                // A small file may have arrived whole before the pause: it goes as well.
                if (download->state() == QWebEngineDownloadRequest::DownloadCompleted)
                    QFile::remove(QDir(download->downloadDirectory()).filePath(download->downloadFileName()));
                else if (!download->isFinished())
                    download->cancel();
                return;
            }
            *agreed = true;
            send(0);
            if (download->isFinished()) {
                send(download->state() == QWebEngineDownloadRequest::DownloadCompleted ? 1 : 3);
                return;
            }
            QObject::connect(download, &QWebEngineDownloadRequest::receivedBytesChanged, view, [send, download] {
                if (download->state() == QWebEngineDownloadRequest::DownloadInProgress)
                    send(2);
            });
            QObject::connect(download, &QWebEngineDownloadRequest::stateChanged, view, [send](QWebEngineDownloadRequest::DownloadState state) {
                if (state == QWebEngineDownloadRequest::DownloadCompleted)
                    send(1);
                else if (state == QWebEngineDownloadRequest::DownloadCancelled || state == QWebEngineDownloadRequest::DownloadInterrupted)
                    send(3);
            });
            if (download->isPaused())
                download->resume();
        });
    }

    qint64 lastId_ = 0;
    QHash<qint64, std::shared_ptr<HostView>> views_;
    QHash<QString, QWebEngineProfile*> profiles_;
    QHash<QWebEngineProfile*, ProfileCookies> cookies_;
};

QtWebviewHost& host()
{
    static QtWebviewHost* instance = new QtWebviewHost;
    return *instance;
}

QNetworkCookie cookieFromMap(const Json& map)
{
    QNetworkCookie cookie(jsonString(map, "name").toUtf8(), jsonString(map, "value").toUtf8());
    cookie.setDomain(jsonString(map, "domain"));
    cookie.setPath(jsonString(map, "path"));
    const double expires = jsonNumber(map, "expires", -1);
    if (expires >= 0)
        cookie.setExpirationDate(QDateTime::fromMSecsSinceEpoch(qint64(expires * 1000), Qt::UTC));
    cookie.setSecure(jsonBool(map, "isSecure"));
    cookie.setHttpOnly(jsonBool(map, "isHttpOnly"));
    switch (jsonInt(map, "sameSite", 1)) {
    case 0: cookie.setSameSitePolicy(QNetworkCookie::SameSite::None); break;
    case 2: cookie.setSameSitePolicy(QNetworkCookie::SameSite::Strict); break;
    default: cookie.setSameSitePolicy(QNetworkCookie::SameSite::Lax); break;
    }
    return cookie;
}

Task<Json> HostChannel::invoke(QString method, Json argument)
{
    HostView* view = view_;
    HostPage* page = view->page;
    // Every call reaches a running page: a hidden tab's frozen one runs again for it.
    view->lifecycle->wake();
    auto text = [&] { return argument.is_string() ? QString::fromStdString(argument.get<std::string>()) : QString(); };
    if (method == QLatin1String("loadUrl")) {
        const QUrl url(text());
        view->interceptor.loading(url);
        page->load(url);
    } else if (method == QLatin1String("loadStringContent")) {
        page->setHtml(text());
    } else if (method == QLatin1String("reload")) {
        page->triggerAction(QWebEnginePage::Reload);
    } else if (method == QLatin1String("stop")) {
        page->triggerAction(QWebEnginePage::Stop);
    } else if (method == QLatin1String("goBack")) {
        page->triggerAction(QWebEnginePage::Back);
    } else if (method == QLatin1String("goForward")) {
        page->triggerAction(QWebEnginePage::Forward);
    } else if (method == QLatin1String("executeScript")) {
        co_return co_await view->runScript(text());
    } else if (method == QLatin1String("addScriptToExecuteOnDocumentCreated")) {
        QWebEngineScript script;
        const QString name = QStringLiteral("qv-start-%1").arg(++view->scriptSerial);
        script.setName(name);
        script.setInjectionPoint(QWebEngineScript::DocumentCreation);
        script.setWorldId(QWebEngineScript::MainWorld);
        script.setSourceCode(text());
        page->scripts().insert(script);
        co_return Json(name);
    } else if (method == QLatin1String("setUserAgent")) {
        view->setUserAgent(text());
    } else if (method == QLatin1String("setZoomFactor")) {
        page->setZoomFactor(argument.is_number() ? argument.get<double>() : 1.0);
    } else if (method == QLatin1String("setBackgroundColor")) {
        page->setBackgroundColor(QColor::fromRgba(QRgb(argument.is_number_integer() ? argument.get<qint64>() : 0xFFFFFFFF)));
    } else if (method == QLatin1String("setPopupWindowPolicy")) {
        page->popupPolicy = argument.is_number_integer() ? int(argument.get<qint64>()) : 0;
    } else if (method == QLatin1String("clearCache")) {
        page->profile()->clearHttpCache();
    } else if (method == QLatin1String("moveFocus")) {
        view->widget->setFocus();
    } else if (method == QLatin1String("setSize")) {
        if (argument.is_array() && argument.size() == 5)
            view->widget->resize(int(argument[0].get<double>()), int(argument[1].get<double>()));
    } else if (method == QLatin1String("setCursorPos") || method == QLatin1String("setPointerButton")
               || method == QLatin1String("setPointerUpdate") || method == QLatin1String("setScrollDelta")) {
        // The view is a widget of the window: it takes its input from the window itself.
    } else if (method == QLatin1String("getCookies")) {
        co_return host().cookiesOf(page->profile());
    } else if (method == QLatin1String("setCookie")) {
        QNetworkCookie cookie = cookieFromMap(argument);
        QString domain = cookie.domain();
        if (domain.startsWith(u'.'))
            domain.remove(0, 1);
        else
            // A cookie of one host carries no domain, as its site set it: with one it would reach
            // every subdomain, and the engine refuses a "__Host-" cookie that has one.
            cookie.setDomain(QString());
        page->profile()->cookieStore()->setCookie(
            cookie, QUrl(QStringLiteral("%1://%2%3").arg(cookie.isSecure() ? QStringLiteral("https") : QStringLiteral("http"), domain, cookie.path())));
    } else if (method == QLatin1String("cancelDownload")) {
        for (const QPointer<QWebEngineDownloadRequest>& download : std::as_const(view->downloads))
            if (download && !download->isFinished() && QDir(download->downloadDirectory()).filePath(download->downloadFileName()) == text())
                download->cancel();
    } else if (method == QLatin1String("setFileRoot")) {
        view->interceptor.setNextRoot(text());
    } else if (method == QLatin1String("callDevTools")) {
        if (!argument.is_object())
            throw WebviewPlatformError(QStringLiteral("BrowserProtocolError"), QStringLiteral("callDevTools needs a map."));
        co_return co_await view->callAgentDevTools(argument);
    } else if (method == QLatin1String("agentState")) {
        co_return co_await view->setAgentState(argument.is_boolean() && argument.get<bool>());
    } else if (method == QLatin1String("observeNetwork")) {
        co_await view->observeNetwork(argument);
    } else if (method == QLatin1String("snapshotUpload") || method == QLatin1String("selectUploadFiles") || method == QLatin1String("cancelUploads")) {
        co_return co_await view->upload(method, argument);
    } else if (method == QLatin1String("clipboardState") || method == QLatin1String("clipboardRead") || method == QLatin1String("clipboardWrite")) {
        co_return hostClipboardCall(method, argument, view->documentGeneration);
    } else if (method == QLatin1String("writeBrowserAsset")) {
        co_return Json(hostWriteAsset(argument));
    } else if (method == QLatin1String("replyScriptDialog")) {
        view->answerDialog(int(jsonInt(argument, "dialogId", -1)), jsonBool(argument, "accept"), jsonString(argument, "promptText"));
    } else if (method == QLatin1String("dismissAgentDialog")) {
    } else {
        throw WebviewPlatformError(QStringLiteral("Unavailable"), QStringLiteral("The web view host does not offer ") + method + u'.');
    }
    co_return nullptr;
}

} // namespace

} // namespace tallisk

#include "qt_webview_host.moc"

extern "C" Q_DECL_EXPORT tallisk::WebviewPlugin* tallisk_webview_host()
{
    return &tallisk::host();
}
