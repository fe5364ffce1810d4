// One page's view: its set-up, the page's signals sent on as channel events, its scripts, and the
// agent's calls on it (DevTools, rendering holds, the network observation, uploads).

#include "webview/qt_webview_host_view.h"

#include "utils/delay_timer.h"
#include "utils/failures.h"
#include "webview/page_lifecycle.h"
#include "webview/qt_webview_devtools.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtGui/QWindow>
#include <QtWebEngineCore/QWebEngineCertificateError>
#include <QtWebEngineCore/QWebEngineFullScreenRequest>
#include <QtWebEngineCore/QWebEngineHistory>
#include <QtWebEngineCore/QWebEngineLoadingInfo>
#include <QtWebEngineCore/QWebEngineProfile>
#include <QtWebEngineCore/QWebEngineScript>
#include <QtWebEngineCore/QWebEngineScriptCollection>
#include <QtWebEngineCore/QWebEngineSettings>
#include <QtWebEngineWidgets/QWebEngineView>
#include <QtWidgets/QApplication>

#include <signal.h>
#include <sys/types.h>

namespace tallisk::webview_host {

namespace {

// Chromium's network error numbers as the web view enumeration names them.
int webErrorNumberOf(const QWebEngineLoadingInfo& info)
{
    // In this domain the code is a positive HTTP status, so it is sorted out before the switch on
    // negative network numbers. A 404 gives -1, for which onLoading sends no onLoadError; only 401
    // and 407 are reported.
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
    // Takes what the cases above left of -299 to -200: -202 gives 5, while -200 has already
    // returned 1 and -300 falls through to 0. That 0 is still reported, since onLoading holds back
    // only negative results.
    if (info.errorCode() <= -200 && info.errorCode() > -300)
        return 5;
    return 0;
}

// Gives the value's JSON text, or a null byte array when there is no value. runScript tells the
// two apart with isNull, so an empty string, whose text is two quotes, still counts as an answer.
QByteArray replyText(const QVariant& value)
{
    if (!value.isValid() || value.isNull())
        return {};
    // A JSON document holds only an array or an object at its top, so a bare value is wrapped in
    // an array and the brackets cut off again: 5 becomes [5], three characters, and mid(1, 1)
    // leaves 5.
    const QByteArray array = QJsonDocument(QJsonArray{QJsonValue::fromVariant(value)}).toJson(QJsonDocument::Compact);
    return array.mid(1, array.size() - 2);
}

// Runs detached from onPermission and may wait long for the user. The origin is taken by value so
// that it outlasts the signal that brought it, and the page is held by a QPointer because it may
// be deleted before the answer comes.
Task<void> askPermission(WebviewViewChannel* channel, QPointer<QWebEnginePage> target, QUrl origin, QWebEnginePage::Feature feature, int kind)
{
    // Stays null if the call throws; the is_boolean test below then turns it into a denial, as it
    // does a reply of some other type.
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

// Installed at document creation. The channel to the application lives in a world of the
// application's own: a page's scripts never see its transport or the object behind it. The
// page's world gets only chrome.webview.postMessage, which hands the value's JSON text over as
// an event; messages posted before the channel is up wait for it.
const char kWebMessageEvent[] = "qv-web-message";

// Builds the application world's script: Qt's own qwebchannel.js followed by the code that opens
// the channel and listens for the page's events. It is the same for every view, so it is put
// together once and kept.
QString webMessageChannelScript()
{
    static const QString script = []() -> QString {
        QFile library(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
        library.open(QIODevice::ReadOnly);
        // The arg call binds to the literal alone, before the two texts are joined, so percent
        // signs in the library's source are left as they are.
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

// Builds the page world's script. JSON.stringify gives undefined for a function or for undefined
// itself, and this is sent as the text null, so the listener in the other world gets a string in
// each case. An existing chrome.webview is left alone.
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
    // QUrl keeps schemes in lower case, so plain comparisons do. A failed certificate matters only
    // to https and wss; about:blank, for one, is neutral.
    const QString scheme = url.scheme();
    if (scheme == QLatin1String("https") || scheme == QLatin1String("wss"))
        return certificateFailed ? QStringLiteral("insecure-broken") : QStringLiteral("secure");
    if (scheme == QLatin1String("http") || scheme == QLatin1String("ws"))
        return QStringLiteral("insecure");
    return QStringLiteral("neutral");
}

// A script run through the debugging protocol.
QString evaluateCall(const QString& expression)
{
    // returnByValue makes the engine send the result itself, not a handle to an object in the
    // page; evaluatedValue relies on finding it under "value".
    return toJsonText(Json{{"expression", expression.toStdString()}, {"returnByValue", true}});
}

} // namespace

// Sets up the page, then the widget that shows it, then the handlers and scripts. Nothing is
// loaded here, so the scripts inserted below are in place before the first navigation the view is
// asked for.
HostView::HostView(qint64 id, QWebEngineProfile* profile)
    : id(id), channel(this), messagePort([this](QString json) { send("webMessageReceived", json); })
{
    page = new HostPage(profile, this);
    interceptor.page = page;
    page->setUrlRequestInterceptor(&interceptor);
    widget = std::make_unique<QWebEngineView>();
    widget->setPage(page);
    lifecycle = new PageLifecycle(page);
    // A move within one document can change the address and the history, so the history is sent
    // here as well as at the end of a load. sendHistory and sendSecurityState drop repeats, which
    // keeps the double calls from reaching the channel.
    QObject::connect(page, &QWebEnginePage::urlChanged, this, [this](const QUrl& url) {
        send("urlChanged", url.toString(QUrl::FullyEncoded));
        sendHistory();
        sendSecurityState(url);
    });
    // The engine refuses a bad certificate itself; the origin stays marked for this view.
    QObject::connect(page, &QWebEnginePage::certificateError, this, [this](const QWebEngineCertificateError& error) {
        // The origin must be in failedOrigins before sendSecurityState runs, because that is where
        // the state is looked up; the other way round, the failing page would be reported as
        // secure.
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
        // Also reached after endHungRenderer has killed the process: the script that timed out has
        // its error by then, and this fails the others still waiting.
        failScripts(QStringLiteral("The page's renderer ended."));
        if (devTools)
            devTools->failPending(QStringLiteral("the page's renderer ended"));
        // The 2 is what onLoading sends when a load ends, so a load cut short by the crash does
        // not stay at 1.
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
    // The engine asks both on entering and on leaving full screen; toggleOn tells which, so one
    // handler reports both.
    QObject::connect(page, &QWebEnginePage::fullScreenRequested, this, [this](QWebEngineFullScreenRequest request) {
        request.accept();
        send("containsFullScreenElementChanged", request.toggleOn());
    });
    // The name must match channel.objects.qvWebMessages in webMessageChannelScript. The transport
    // is put in the application world only, so the channel script has to run there too, and does
    // nothing where it finds no transport.
    webChannel.registerObject(QStringLiteral("qvWebMessages"), &messagePort);
    page->setWebChannel(&webChannel, QWebEngineScript::ApplicationWorld);
    // The first pass installs the channel script, the second the page's postMessage. Both run at
    // document creation, so the listener and the function exist before the page's own scripts can
    // post, and only in the main frame.
    for (const bool inPage : {false, true}) {
        QWebEngineScript messages;
        messages.setName(inPage ? QStringLiteral("qv-web-messages") : QStringLiteral("qv-web-message-channel"));
        messages.setInjectionPoint(QWebEngineScript::DocumentCreation);
        messages.setWorldId(inPage ? QWebEngineScript::MainWorld : QWebEngineScript::ApplicationWorld);
        messages.setRunsOnSubFrames(false);
        messages.setSourceCode(inPage ? webMessagePageScript() : webMessageChannelScript());
        page->scripts().insert(messages);
    }
    widget->installEventFilter(this);
    QObject::connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
        // Focus on a child of the view counts as the view's, so moving between its inner widgets
        // sends nothing. A null widget, as when the application loses focus, counts as unfocused.
        const bool focused = now && (now == widget.get() || widget->isAncestorOf(now));
        if (focused != hasFocus) {
            hasFocus = focused;
            send("focus", focused);
        }
    });
}

HostView::~HostView()
{
    // A tab's downloads end with it, as their records do.
    for (const QPointer<QWebEngineDownloadRequest>& download : std::as_const(downloads))
        if (download && download->state() == QWebEngineDownloadRequest::DownloadInProgress)
            download->cancel();
    // The filters come off before the widget is torn down, so events raised while it goes do not
    // reach eventFilter on a half-destroyed object.
    widget->removeEventFilter(this);
    if (watchedWindow)
        watchedWindow->removeEventFilter(this);
    // The session was made from the page, so it ends before the page is deleted below.
    devTools.reset();
    // Whoever still awaits runScript is woken with an error here; the page callback and the timer
    // cannot be counted on once the view is gone.
    for (auto& pending : pendingScripts)
        if (!pending.isCompleted())
            pending.completeError(std::make_exception_ptr(StateError(QStringLiteral("The web view was disposed."))));
    widget.reset();
    // Deleted in the body, not left to later clean-up: the page was given the addresses of
    // interceptor and webChannel, which are members and are destroyed once this body ends.
    delete page;
}

void HostView::send(const char* type, Json value)
{
    channel.emitEvent(Json{{"type", type}, {"value", std::move(value)}});
}

// Watches the widget, to learn which window it is in, and that window, to learn its cursor. It
// only observes: returning false lets each event go on to its receiver.
bool HostView::eventFilter(QObject* watched, QEvent* event)
{
    const QEvent::Type type = event->type();
    if (watched == widget.get()) {
        // A surface taking a view that is shown off screen puts it on screen from then on.
        if (type == QEvent::ParentChange && widget->parentWidget() && std::exchange(shownOffScreen, false))
            widget->setAttribute(Qt::WA_DontShowOnScreen, false);
        // Each of these can put the widget into another native window, or give it its first one,
        // and the cursor filter has to follow.
        if (type == QEvent::Show || type == QEvent::ParentChange || type == QEvent::WinIdChange)
            watchWindow();
    } else if (widget && watched == watchedWindow && type == QEvent::CursorChange && widget->underMouse()) {
        // The cursor is read from the window, which other widgets may share; the underMouse test
        // above keeps out changes made while the pointer is elsewhere. Shapes that map to the same
        // name send one event.
        const QString name = cursorNameOf(watchedWindow->cursor().shape());
        if (name != lastCursor) {
            lastCursor = name;
            send("cursorChanged", name);
        }
    }
    return false;
}

// Moves the filter to the window the widget is in now. Before a native window exists the handle is
// null; then nothing is watched until a later Show or WinIdChange brings the call again.
void HostView::watchWindow()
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

// Leaves scheme, host and port, so a certificate failure on one port does not mark another. Both
// the insert into failedOrigins and the lookup go through here, which keeps the two strings alike.
QString HostView::originOf(const QUrl& url)
{
    return url.adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::RemoveUserInfo).toString();
}

void HostView::sendSecurityState(const QUrl& url)
{
    const QString state = securityStateOf(url, failedOrigins.contains(originOf(url)));
    if (state == lastSecurityState)
        return;
    lastSecurityState = state;
    send("securityStateChanged", state);
}

void HostView::sendHistory()
{
    const HistoryState now{page->history()->canGoBack(), page->history()->canGoForward()};
    if (now == lastHistory)
        return;
    lastHistory = now;
    send("historyChanged", Json{{"canGoBack", now.first}, {"canGoForward", now.second}});
}

void HostView::onLoading(const QWebEngineLoadingInfo& info)
{
    switch (info.status()) {
    case QWebEngineLoadingInfo::LoadStartedStatus:
        // Counted when a load starts, so one that later fails or is stopped has counted too.
        ++documentGeneration;
        send("loadingStateChanged", 1);
        break;
    case QWebEngineLoadingInfo::LoadFailedStatus:
        // The error goes out before the state change, so a listener knows of the failure when it
        // hears that loading ended. A negative number, such as the -1 for a 404, skips only the
        // error; history and state are still sent.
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

void HostView::onPermission(const QUrl& origin, QWebEnginePage::Feature feature)
{
    // Features without a number of their own keep 0 and are still put to the application, not
    // refused here.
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

// Unpacks a Runtime.evaluate reply, which arrives as JSON text inside a string.
// {"result":{"type":"number","value":3}} gives 3. A script that threw, or whose result has no
// value, as with undefined, gives nullopt.
std::optional<Json> HostView::evaluatedValue(const Json& reply)
{
    const std::optional<Json> message = reply.is_string() ? tryParseJson(QByteArray::fromStdString(reply.get<std::string>())) : std::nullopt;
    if (!message || !message->is_object() || message->contains("exceptionDetails") || !message->contains("result"))
        return std::nullopt;
    const Json& result = (*message)["result"];
    if (!result.is_object() || !result.contains("value"))
        return std::nullopt;
    // Built in place so that a JSON null from the script stays a present value holding null,
    // distinct from nullopt.
    return std::optional<Json>(std::in_place, result["value"]);
}

// Answers with the result's JSON text as a string, or with JSON null when there is none. The
// page's callback, the timer, failScripts and the destructor can each settle the call; the first
// one wins, and the others check isCompleted before they act.
Task<Json> HostView::runScript(const QString& script)
{
    // A file page runs no script of its own; the application's calls still reach its documents
    // through the debugging protocol, which runs whatever the page's switch says.
    if (!page->settings()->testAttribute(QWebEngineSettings::JavascriptEnabled)) {
        const Json reply = co_await devToolsSession().call(QStringLiteral("Runtime.evaluate"), evaluateCall(script), kPageCallMs);
        const std::optional<Json> value = evaluatedValue(reply);
        co_return value ? Json(toJsonText(*value)) : Json(nullptr);
    }
    Completer<Json> done;
    // Settled calls are cleared out whenever a new one comes, so the list does not grow over the
    // life of the view.
    pendingScripts.removeIf([](const Completer<Json>& c) { return c.isCompleted(); });
    pendingScripts << done;
    page->runJavaScript(script, QWebEngineScript::MainWorld, [done](const QVariant& value) mutable {
        if (done.isCompleted())
            return;
        const QByteArray text = replyText(value);
        done.complete(text.isNull() ? Json(nullptr) : Json(QString::fromUtf8(text)));
    });
    DelayTimer::singleShot(kPageCallMs, this, [this, done]() mutable {
        if (done.isCompleted())
            return;
        done.completeError(std::make_exception_ptr(
            WebviewPlatformError(QStringLiteral("Timeout"), QStringLiteral("The page did not answer in time."))));
        // An open dialog stops the page's scripts while the user decides, so silence then does not
        // mean a hang. Without a dialog the renderer is taken as hung and ended.
        if (dialogs.isEmpty())
            endHungRenderer();
    });
    const SharedFuture<Json> result = done.future();
    co_return co_await result;
}

void HostView::endHungRenderer()
{
    const qint64 pid = page->renderProcessPid();
    // A pid of 0 or below would make kill signal a whole process group, and the application's own
    // pid would end the application; neither is let through.
    if (pid > 0 && pid != QCoreApplication::applicationPid())
        ::kill(pid_t(pid), SIGKILL);
}

void HostView::failScripts(const QString& why)
{
    // The list is emptied before any call is failed: code woken by the error may call runScript
    // again, and its new entry must not land in the list being walked.
    for (auto& pending : std::exchange(pendingScripts, {}))
        if (!pending.isCompleted())
            pending.completeError(std::make_exception_ptr(WebviewPlatformError(QStringLiteral("Unavailable"), why)));
}

// Gives the agent to the interceptor and also redefines navigator.userAgent for the page's
// scripts. The script runs at document creation, so a document already open keeps its old value
// until the next load. An empty agent only removes the earlier script.
void HostView::setUserAgent(const QString& userAgent)
{
    interceptor.userAgent = userAgent.toUtf8();
    // The old script is found by its name and removed; otherwise each change would add one more
    // definition to every new document.
    auto scripts = page->scripts().find(QStringLiteral("qv-user-agent"));
    for (const auto& script : scripts)
        page->scripts().remove(script);
    if (userAgent.isEmpty())
        return;
    QWebEngineScript script;
    script.setName(QStringLiteral("qv-user-agent"));
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::MainWorld);
    // JSON encoding turns the agent into a quoted, escaped string literal, so a quote or backslash
    // in it cannot break the script: A"b becomes ["A\"b"], and cutting the first and last
    // character leaves "A\"b".
    script.setSourceCode(QStringLiteral("Object.defineProperty(Navigator.prototype,'userAgent',{get:function(){return %1;},configurable:true});")
                             .arg(QString::fromUtf8(QJsonDocument(QJsonArray{userAgent}).toJson(QJsonDocument::Compact).mid(1).chopped(1))));
    page->scripts().insert(script);
}

// Only the latest launch question is kept: a second one replaces the first. The ids come from the
// same counter as askDownload's, so a launch and a download do not share one.
void HostView::askLaunch(const QUrl& target)
{
    const int dialogId = ++dialogSerial;
    pendingLaunch = std::make_pair(dialogId, target);
    channel.emitEvent(Json{{"type", "externalLaunch"}, {"dialogId", dialogId}, {"url", target.toString(QUrl::FullyEncoded)},
                           {"scheme", target.scheme().toLower()}, {"origin", page->url().toString()}});
}

void HostView::askDownload(const QString& name, const QUrl& url, std::function<void(bool)> answered)
{
    const int dialogId = ++dialogSerial;
    // Stored before the event goes out, so an answer finds its question however soon it comes.
    downloadQuestions.insert(dialogId, std::move(answered));
    channel.emitEvent(Json{{"type", "downloadRequest"}, {"dialogId", dialogId}, {"name", name}, {"url", url.toString(QUrl::FullyEncoded)},
                           {"origin", page->url().toString()}});
}

// Makes the session on first use, so a view that needs no debugging protocol has none; this is why
// the renderer's end handler tests devTools first.
DevToolsSession& HostView::devToolsSession()
{
    if (!devTools)
        devTools = std::make_unique<DevToolsSession>(page, [this](Json e) { onDevToolsEvent(std::move(e)); });
    return *devTools;
}

void HostView::onDevToolsEvent(Json e)
{
    const QString method = jsonString(e, "method");
    const bool network = method.startsWith(QLatin1String("Network."));
    // Disabling takes a round trip, so events may still come in after observeNetwork has cleared
    // the id; they belong to no observation and are dropped.
    if (network && observationId.isEmpty())
        return;
    // The event's value is JSON text, so adding a field means parsing it, changing it and writing
    // it back. Other events go on unchanged.
    if (network || method == QLatin1String("Page.fileChooserOpened")) {
        std::optional<Json> params = tryParseJson(jsonString(e, "value").toUtf8());
        if (!params || !params->is_object())
            return;
        if (network) {
            (*params)["observationId"] = observationId;
        } else {
            // The engine names the chooser by its DOM node; the application gets a dialog id
            // instead, and upload finds the node through it. An entry stays until its files are
            // set or cancelUploads clears them all.
            const QString dialogId = QString::number(++chooserSerial);
            choosers.insert(dialogId, jsonInt(*params, "backendNodeId"));
            (*params)["dialogId"] = dialogId;
        }
        e["value"] = toJsonText(*params);
    }
    channel.emitEvent(e);
}

// A call that names its own timeout, in milliseconds, gets 5000 more, so the engine can report
// that timeout before this limit cuts in: 30000 gives 35000, and 700000 is capped at 600000. A
// timeout that is missing, zero, negative or unreadable gives kPageCallMs.
int HostView::devToolsLimitMs(const QString& paramsText)
{
    const std::optional<Json> params = tryParseJson(paramsText.toUtf8());
    const double timeout = params && params->is_object() ? jsonNumber(*params, "timeout", 0) : 0;
    return timeout > 0 ? int(std::min(timeout + 5000.0, 600000.0)) : kPageCallMs;
}

Task<Json> HostView::callAgentDevTools(const Json& argument)
{
    // setAgentState raises agentEpoch on every call, so an epoch handed out before the last change
    // is refused before anything is sent. A call without an epoch is not checked.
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
    // The view may be deleted during the wait, after which no member may be touched; self tells.
    // The exception is kept, not passed on at once, so that a capture's hold is given back on
    // failure too.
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
    // Reached only when the call succeeded. "release" holds the parameters that undo this call
    // with the same method, such as letting go of a pressed button; setAgentState sends them if
    // the agent stops first. "released" says that this has been done.
    if (jsonBool(argument, "released"))
        pendingRelease.reset();
    else if (argument.contains("release"))
        pendingRelease = std::make_pair(method, jsonString(argument, "release"));
    co_return reply;
}

// Holds are counted, so a capture may run while the agent is active: 1 for the agent, 2 during the
// capture, back to 1 with no change to the view, and 0 when the agent stops, which undoes the
// showing. Each true needs its own false.
void HostView::holdRendering(bool hold)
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
            // Inside a parent, showing the widget would change what the user sees, so only the
            // page is told that it is visible.
            page->setVisible(true);
        }
    } else if (renderHolds == 0) {
        // The flag is already down if a surface took the widget meanwhile (see eventFilter); it is
        // then on screen for real and must not be hidden.
        if (std::exchange(shownOffScreen, false)) {
            widget->hide();
            widget->setAttribute(Qt::WA_DontShowOnScreen, false);
        } else if (page->isVisible() != widget->isVisible()) {
            // Brings the page back in line with its widget, which may have been shown or hidden
            // during the hold.
            page->setVisible(widget->isVisible());
        }
    }
}

Task<Json> HostView::setAgentState(bool active)
{
    // Only a real change takes or gives back a hold; a repeated true would otherwise leave the
    // count too high for the view to be let go.
    if (active != agentActive)
        holdRendering(active);
    agentActive = active;
    // Copied because another call may raise agentEpoch during the wait below; each caller gets the
    // number of its own change. It goes up even when the state stays the same, which ends the
    // earlier authorization.
    const qint64 epoch = ++agentEpoch;
    // An open dialog holds the page's input: a release sent now would wait on it, and the press
    // it undoes already reached the page, whose handler raised the dialog.
    if (!active) {
        // Taken out before the wait, so a second call coming in meanwhile cannot send the same
        // release twice. If the release fails, the agent is stopped all the same and the epoch
        // returned.
        if (const auto release = std::exchange(pendingRelease, std::nullopt); release && dialogs.isEmpty()) {
            try {
                co_await devToolsSession().call(release->first, release->second, kPageCallMs);
            } catch (const WebviewPlatformError&) {
            }
        }
    }
    co_return Json(epoch);
}

// A string starts an observation under that id; anything else, or an empty string, ends it. The id
// is set before the call, so the first events after enabling already carry it.
Task<void> HostView::observeNetwork(const Json& argument)
{
    observationId = argument.is_string() ? QString::fromStdString(argument.get<std::string>()) : QString();
    const QString method = observationId.isEmpty() ? QStringLiteral("Network.disable") : QStringLiteral("Network.enable");
    co_await devToolsSession().call(method, QString(), kPageCallMs);
}

// Resolves links first and tests the file they lead to, which is also the path returned. The
// canonical path is empty for a file that does not exist, and a directory fails isFile. Relative
// paths are refused, as they depend on the working directory.
QString HostView::uploadableFile(const QString& path)
{
    const QFileInfo info(path);
    const QString target = info.canonicalFilePath();
    if (!info.isAbsolute() || target.isEmpty() || !QFileInfo(target).isFile() || !QFileInfo(target).isReadable())
        throw WebviewPlatformError(QStringLiteral("InvalidInput"), QStringLiteral("Not a readable regular file: ") + path);
    return target;
}

Task<Json> HostView::upload(const QString& operation, const Json& argument)
{
    if (operation == QLatin1String("cancelUploads")) {
        choosers.clear();
        co_return nullptr;
    }
    const QString dialogId = jsonString(argument, "dialogId");
    // Each operation but cancelUploads needs a chooser that is still open; an id already used or
    // cancelled ends here.
    if (!choosers.contains(dialogId))
        throw WebviewPlatformError(QStringLiteral("TargetChanged"), QStringLiteral("The native file chooser changed."));
    // Only reads the file's facts, so it needs no active agent; the epoch is checked below, before
    // files are set.
    if (operation == QLatin1String("snapshotUpload")) {
        const QString file = uploadableFile(jsonString(argument, "path"));
        const QFileInfo info(file);
        Json reply = Json::object();
        reply["path"] = file;
        reply["size"] = info.size();
        reply["modifiedMs"] = info.lastModified().toMSecsSinceEpoch();
        co_return reply;
    }
    // A missing epoch reads as -1 and is refused, whereas callAgentDevTools lets a call without
    // one through.
    if (jsonInt(argument, "epoch", -1) != agentEpoch || !agentActive)
        throw WebviewPlatformError(QStringLiteral("Interrupted"), QStringLiteral("The input authorization is no longer active."));
    // Every path is checked before anything is sent, so one bad entry stops the whole upload. An
    // entry that is not a string becomes an empty path, which uploadableFile refuses.
    Json files = Json::array();
    if (argument.contains("files") && argument.at("files").is_array())
        for (const Json& f : argument.at("files"))
            files.push_back(uploadableFile(f.is_string() ? QString::fromStdString(f.get<std::string>()) : QString()));
    Json params = Json::object();
    params["files"] = files;
    params["backendNodeId"] = choosers.value(dialogId);
    const QString text = toJsonText(params);
    co_await devToolsSession().call(QStringLiteral("DOM.setFileInputFiles"), text, kPageCallMs);
    // Removed only once the engine has taken the files; if the call throws, the chooser stays and
    // the upload can be tried again.
    choosers.remove(dialogId);
    co_return nullptr;
}

} // namespace tallisk::webview_host
