/*
 * Opens a debugging-protocol connection to a page by attaching the engine's front-end page and
 * using only its bindings. A call is stored in pending_ under its id and its text goes to the
 * relay script, at once or through queued_ until the front end has loaded. Answers and events come
 * back as console messages, which onMessage joins, parses and hands to the waiting call or to
 * onEvent_. When the front end closes, this state is reset and the waiting calls fail; a later
 * call starts a new one.
 */
#include "webview/qt_webview_devtools.h"

#include "webview/webview_plugin.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QTimer>
#include <QtWebEngineCore/QWebEnginePage>
#include <QtWebEngineCore/QWebEngineProfile>
#include <QtWebEngineCore/QWebEngineScript>
#include <QtWebEngineCore/QWebEngineScriptCollection>
#include <QtWebEngineCore/QWebEngineUrlRequestInterceptor>

namespace tallisk::webview_host {

namespace {

WebviewPlatformError devToolsUnavailable(const QString& why)
{
    return WebviewPlatformError(QStringLiteral("Unavailable"), QStringLiteral("DevTools are not available: ") + why);
}

// Carries protocol messages between the engine's front-end bindings and this process. It runs in
// the front end's page before anything else and keeps the bindings' send function to itself; the
// bindings hand replies and events to DevToolsAPI, which only this script defines.
const char kDevToolsRelayScript[] = R"JS(
(function () {
  if (typeof DevToolsHost === 'undefined') return;
  var send = DevToolsHost.sendMessageToEmbedder.bind(DevToolsHost);
  // A console message carries about a million characters at most; a longer message goes in
  // pieces, after a line that says how many. A reply past the largest is answered as an error.
  var PIECE = 1 << 20, LARGEST = 96 * 1024 * 1024;
  var buffer = [], expected = 0, got = 0, refused = false;
  function tooLarge(head, size) {
    var m = /^\{"id":(\d+)/.exec(head.slice(0, 40));
    if (m) console.debug(JSON.stringify({ id: Number(m[1]), error: { code: -32000,
      message: 'The DevTools reply is too large: ' + size + ' bytes, at most ' + LARGEST + '.' } }));
  }
  function deliver(text) {
    if (text.length <= PIECE) { console.debug(text); return; }
    var pieces = [];
    for (var at = 0; at < text.length;) {
      var end = Math.min(at + PIECE, text.length);
      var last = text.charCodeAt(end - 1);
      if (end < text.length && last >= 0xD800 && last <= 0xDBFF) end -= 1; // a pair stays whole
      pieces.push(text.slice(at, end));
      at = end;
    }
    console.debug('\u0001' + pieces.length);
    for (var i = 0; i < pieces.length; i++) console.debug('\u0002' + pieces[i]);
  }
  var api = {
    dispatchMessage: function (text) {
      if (text.length > LARGEST) tooLarge(text, text.length); else deliver(text);
    },
    dispatchMessageChunk: function (chunk, size) {
      if (size) { buffer = []; expected = Number(size); got = 0; refused = expected > LARGEST; if (refused) tooLarge(chunk, expected); }
      got += new TextEncoder().encode(chunk).length;
      if (!refused) buffer.push(chunk);
      if (got >= expected) { var whole = refused ? '' : buffer.join(''); buffer = []; if (!refused) deliver(whole); refused = false; }
    },
    embedderMessageAck: function () {},
    setUseSoftMenu: function () {}
  };
  Object.defineProperty(window, 'DevToolsAPI', { value: Object.freeze(api) });
  Object.defineProperty(window, 'qvDevToolsSend', { value: function (text) {
    send(JSON.stringify({ id: 0, method: 'dispatchProtocolMessage', params: [text] }));
  } });
})();
)JS";

} // namespace

// The engine's own DevTools front end, attached to one page: the way into the debugging protocol
// that needs no port or pipe, so nothing outside this process can reach it. The front-end
// application itself never loads (every request but its document is refused); the relay script
// alone runs there.
class DevToolsFrontend : public QWebEnginePage {
public:
    // The request filter and the relay script are in place before start() attaches this page, so
    // they already hold for its first document. The script runs in the main world, where
    // sendMessage calls the function it defines.
    DevToolsFrontend(QWebEngineProfile* profile, std::function<void(const QString&)> received)
        : QWebEnginePage(profile), received_(std::move(received))
    {
        setUrlRequestInterceptor(&onlyDocument_);
        QWebEngineScript relay;
        relay.setName(QStringLiteral("qv-devtools-relay"));
        relay.setInjectionPoint(QWebEngineScript::DocumentCreation);
        relay.setWorldId(QWebEngineScript::MainWorld);
        relay.setRunsOnSubFrames(false);
        relay.setSourceCode(QString::fromLatin1(kDevToolsRelayScript));
        scripts().insert(relay);
    }

    // Works only once the document has loaded, since the relay script defines qvDevToolsSend; the
    // session keeps texts in queued_ until then.
    void sendMessage(const QString& text)
    {
        // A one-element JSON array without its brackets is a quoted script string: the text a"b
        // becomes ["a\"b"], then "a\"b". Quotes and line breaks in the message therefore cannot
        // end the argument early.
        runJavaScript(QStringLiteral("qvDevToolsSend(%1)").arg(QString::fromUtf8(QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact).mid(1).chopped(1))),
                      QWebEngineScript::MainWorld);
    }

protected:
    // The relay answers through console.debug, so each console message of this page goes to the
    // session, which drops what is no JSON object.
    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString& message, int, const QString&) override { received_(message); }

private:
    class OnlyDocument : public QWebEngineUrlRequestInterceptor {
        void interceptRequest(QWebEngineUrlRequestInfo& info) override
        {
            if (info.resourceType() != QWebEngineUrlRequestInfo::ResourceTypeMainFrame
                || info.requestUrl().scheme() != QLatin1String("devtools"))
                info.block(true);
        }
    };
    OnlyDocument onlyDocument_;
    std::function<void(const QString&)> received_;
};

DevToolsSession::DevToolsSession(QWebEnginePage* page, std::function<void(Json)> onEvent)
    : page_(page), onEvent_(std::move(onEvent))
{
}

DevToolsSession::~DevToolsSession()
{
    // Waiting calls are failed while the members still exist. The front end is a child of this
    // object and is deleted with it, after being detached here.
    fail(QStringLiteral("the web view was disposed"));
    if (page_ && frontend_)
        page_->setDevToolsPage(nullptr);
}

// Bad params or a page already gone throw before an id is taken, so nothing is left in pending_.
// Empty params are sent as {}.
Task<Json> DevToolsSession::call(QString method, QString paramsText, int limitMs)
{
    Json params = Json::object();
    if (!paramsText.isEmpty()) {
        const std::optional<Json> decoded = tryParseJson(paramsText.toUtf8());
        if (!decoded || !decoded->is_object())
            throw WebviewPlatformError(QStringLiteral("BrowserProtocolError"), QStringLiteral("The DevTools params are no JSON object."));
        params = *decoded;
    }
    if (!page_)
        throw devToolsUnavailable(QStringLiteral("the web view was disposed"));
    // Ids count up from 1 and are not reused when a new front end starts, so a late answer cannot
    // reach a newer call.
    const qint64 id = ++lastId_;
    Completer<Json> done;
    pending_.insert(id, done);
    const QString text = toJsonText(Json{{"id", id}, {"method", method}, {"params", params}});
    if (ready_)
        frontend_->sendMessage(text);
    else
        queued_ << text;
    if (!frontend_)
        start();
    // The limit also covers the time the front end takes to load. If the call was answered, its id
    // is gone and take() yields a blank Completer that nobody waits on. With this object as
    // context, the timer does nothing once the session is destroyed.
    QTimer::singleShot(limitMs, this, [this, id, method] {
        if (auto late = pending_.take(id); !late.isCompleted())
            late.completeError(std::make_exception_ptr(
                WebviewPlatformError(QStringLiteral("Timeout"), QStringLiteral("DevTools did not answer %1 in time.").arg(method))));
    });
    // No member is touched after the wait, so the session may be destroyed while the caller is
    // suspended.
    const SharedFuture<Json> reply = done.future();
    co_return co_await reply;
}

void DevToolsSession::failPending(const QString& why)
{
    // The table is emptied before any call is failed: a caller that resumes and calls again then
    // adds to the new table, not to the one being walked. The front end stays attached, unlike in
    // closed().
    const auto pending = std::exchange(pending_, {});
    for (auto done : pending)
        if (!done.isCompleted())
            done.completeError(std::make_exception_ptr(devToolsUnavailable(why)));
}

void DevToolsSession::start()
{
    frontend_ = new DevToolsFrontend(page_->profile(), [this](const QString& text) { onMessage(text); });
    frontend_->setParent(this);
    QObject::connect(frontend_, &QWebEnginePage::loadFinished, this, [this](bool ok) {
        if (!ok) {
            closed(QStringLiteral("its front end did not load"));
            return;
        }
        // Texts held back during loading go out in the order of their calls; later ones are sent
        // directly.
        ready_ = true;
        for (const QString& text : std::exchange(queued_, {}))
            frontend_->sendMessage(text);
    });
    QObject::connect(frontend_, &QWebEnginePage::windowCloseRequested, this, [this] { closed(QStringLiteral("the page closed")); });
    // Attaching makes the engine load its front end into this page, so the handlers are connected
    // first.
    page_->setDevToolsPage(frontend_);
}

void DevToolsSession::closed(const QString& why)
{
    fail(why);
    if (frontend_) {
        if (page_)
            page_->setDevToolsPage(nullptr);
        // This runs inside a signal of the front end itself, so deletion waits for the event loop.
        // The pointer is cleared at once, which lets the next call start another.
        std::exchange(frontend_, nullptr)->deleteLater();
    }
}

void DevToolsSession::onMessage(const QString& text)
{
    // A long message comes in pieces after a line with their count.
    if (text.startsWith(QChar(1))) {
        // A text of 2,500,000 characters comes as a count of 3 and then three pieces of at most
        // 1,048,576. A new count discards whatever was half collected.
        piecesLeft_ = text.mid(1).toInt();
        pieces_.clear();
        return;
    }
    if (text.startsWith(QChar(2))) {
        if (piecesLeft_ <= 0)
            return;
        pieces_ += QStringView(text).mid(1);
        // The buffer is emptied before the joined text is handled as an ordinary message.
        if (--piecesLeft_ == 0)
            onMessage(std::exchange(pieces_, {}));
        return;
    }
    const std::optional<Json> message = tryParseJson(text.toUtf8());
    if (!message || !message->is_object())
        return;
    if (message->contains("id")) {
        const qint64 id = jsonInt(*message, "id", -1);
        // An answer that comes after its timeout finds no entry, and completing the blank
        // Completer reaches no caller.
        auto done = pending_.take(id);
        if (done.isCompleted())
            return;
        if (message->contains("error")) {
            const Json& error = (*message)["error"];
            done.completeError(std::make_exception_ptr(WebviewPlatformError(
                QStringLiteral("BrowserProtocolError"), error.is_object() ? jsonString(error, "message") : QStringLiteral("DevTools error"), error)));
        } else {
            // The result is handed over as JSON text inside a string value, so the caller has to
            // parse it; an answer without a result gives "{}".
            done.complete(Json(toJsonText(message->contains("result") ? (*message)["result"] : Json::object())));
        }
        return;
    }
    // Events carry their params as JSON text too, "{}" when there are none.
    if (message->contains("method"))
        onEvent_(Json{{"type", "devToolsEvent"}, {"method", jsonString(*message, "method")},
                      {"value", toJsonText(message->contains("params") ? (*message)["params"] : Json::object())}});
}

void DevToolsSession::fail(const QString& why)
{
    ready_ = false;
    // The queued texts belong to calls failed below; kept, they would run on the next front end
    // with nobody waiting. Half-collected pieces would likewise mix with its first long message.
    queued_.clear();
    piecesLeft_ = 0;
    pieces_.clear();
    failPending(why);
}

} // namespace tallisk::webview_host
