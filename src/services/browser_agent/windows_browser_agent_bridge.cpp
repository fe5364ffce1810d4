#include "services/browser_agent/windows_browser_agent_bridge.h"

#include "services/browser_agent/browser_agent_exception.h"
#include "utils/async/shared_task.h"
#include "utils/async/timeout.h"
#include "utils/failures.h"
#include "webview/webview_controller.h"
#include "webview/webview_plugin.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFileInfo>
#include <QtCore/QPointer>
#include <QtCore/QSet>
#include <QtCore/QTimeZone>
#include <QtCore/QTimer>
#include <QtCore/QUrl>

#include <cmath>
#include <cstdint>
#include <cstdio>

namespace tallisk {

namespace {

const QString kWorld = QStringLiteral("qv.browser_agent");
const QString kBinding = QStringLiteral("__qvBrowserReport");

BrowserAgentException failure(const char* code, const QString& message, std::optional<QString> phase = std::nullopt,
                              std::optional<QString> dispatchState = std::nullopt)
{
    return BrowserAgentException(QLatin1String(code), message, std::move(phase), std::move(dispatchState));
}

QString textOf(const Json& map, const char* key)
{
    return map.is_object() && map.contains(key) && map.at(key).is_string() ? QString::fromStdString(map.at(key).get<std::string>()) : QString();
}

std::optional<QString> optTextOf(const Json& map, const char* key)
{
    if (map.is_object() && map.contains(key) && map.at(key).is_string())
        return QString::fromStdString(map.at(key).get<std::string>());
    return std::nullopt;
}

Json at(const Json& map, const char* key)
{
    return map.is_object() && map.contains(key) ? map.at(key) : Json(nullptr);
}

bool isTrue(const Json& map, const char* key)
{
    return at(map, key) == Json(true);
}

std::optional<qint64> integerOf(const Json& value)
{
    if (value.is_number_integer())
        return value.get<qint64>();
    if (value.is_number_float() && std::isfinite(value.get<double>()))
        return qint64(value.get<double>());
    return std::nullopt;
}

bool looksLikeDetachedDocument(const QString& message)
{
    const QString lower = message.toLower();
    if (!lower.contains(QLatin1String("context")))
        return false;
    for (const char* word : {"not found", "cannot find", "does not exist", "was not found", "invalid", "navigated", "disconnected", "detached", "destroyed"})
        if (lower.contains(QLatin1String(word)))
            return true;
    return false;
}

bool isProtocolRejection(const Error& error)
{
    return error.code() == QLatin1String("BrowserProtocolError") || error.message().contains(QLatin1String("0x80070057"));
}

QString describeFailure(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const BrowserAgentException& e) {
        return e.text();
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

// The view's own failure: the host's code and details, with a default message.
[[noreturn]] void rethrowPlatform(const WebviewPlatformError& e, const QString& fallback)
{
    const QString message = e.message().isEmpty() ? fallback : e.message();
    throw BrowserAgentException::fromDetails(e.platformCode(), message, e.platformDetails());
}

bool isMissingPlugin(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const WebviewMissingMethodError&) {
        return true;
    } catch (const StateError&) {
        // A controller that is gone or was never created behaves like a view without its host.
        return true;
    } catch (...) {
        return false;
    }
}

QString profileOf(WebviewController* controller)
{
    return controller ? controller->profileName.value_or(QString()) : QString();
}

// The cookie map form that crosses between the bridge and the service.
Json cookieMap(const WebviewCookie& cookie)
{
    Json map = Json::object();
    map["name"] = cookie.name;
    map["value"] = cookie.value;
    map["domain"] = cookie.domain;
    map["path"] = cookie.path;
    map["secure"] = cookie.isSecure;
    map["httpOnly"] = cookie.isHttpOnly;
    map["sameSite"] = static_cast<int>(cookie.sameSite);
    if (cookie.expires) {
        const qint64 ms = cookie.expires->toMSecsSinceEpoch();
        const qint64 seconds = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
        map["expires"] = double(seconds) + double(ms - seconds * 1000) / 1000.0;
    }
    return map;
}

QString requireText(const Json& map, const char* key)
{
    if (!map.contains(key) || !map.at(key).is_string())
        throw JsonTypeError(QStringLiteral("cookie field \"%1\" is not a text").arg(QLatin1String(key)));
    return QString::fromStdString(map.at(key).get<std::string>());
}

// None when the cookie expired: it is skipped, not set.
std::optional<WebviewCookie> cookieFromMap(const Json& map)
{
    WebviewCookie cookie;
    const Json expires = at(map, "expires");
    if (expires.is_number()) {
        const double ms = std::round(expires.get<double>() * 1000);
        if (!std::isfinite(ms) || std::abs(ms) > 8.64e15)
            throw FormatError(QStringLiteral("cookie expiry out of range"));
        cookie.expires = QDateTime::fromMSecsSinceEpoch(qint64(ms), Qt::UTC);
        if (*cookie.expires < QDateTime::currentDateTimeUtc())
            return std::nullopt;
    }
    const std::optional<qint64> sameSite = integerOf(at(map, "sameSite"));
    cookie.sameSite = static_cast<WebviewCookieSameSite>(std::clamp<qint64>(sameSite.value_or(1), 0, 2));
    cookie.name = requireText(map, "name");
    cookie.value = requireText(map, "value");
    cookie.domain = requireText(map, "domain");
    cookie.path = requireText(map, "path");
    cookie.isSecure = isTrue(map, "secure");
    cookie.isHttpOnly = isTrue(map, "httpOnly");
    return cookie;
}

QString cookieDigestOf(const QList<WebviewCookie>& cookies)
{
    QStringList lines;
    for (const WebviewCookie& c : cookies) {
        Json line = Json::array();
        line.push_back(c.name.toStdString());
        line.push_back(c.domain.toStdString());
        line.push_back(c.path.toStdString());
        line.push_back(c.value.toStdString());
        line.push_back(c.expires ? Json(c.expires->toMSecsSinceEpoch()) : Json(nullptr));
        line.push_back(c.isSecure);
        line.push_back(c.isHttpOnly);
        line.push_back(static_cast<int>(c.sameSite));
        lines << toJsonText(line);
    }
    lines.sort();
    Json all = Json::array();
    for (const QString& l : lines)
        all.push_back(l.toStdString());
    return QString::fromLatin1(QCryptographicHash::hash(toJsonBytes(all), QCryptographicHash::Sha256).toHex());
}

const char* const kDownloadBody = R"JS(
const items0=__browserAgent.resources().items;
if(JSON.stringify(items0)!==signature||!items0.some(i=>i&&i.src===url)) throw new Error('The resource changed');
const downloads=globalThis.__browserDownloads||(globalThis.__browserDownloads=new Map());
const abort=new AbortController();
downloads.set(id,abort);
const timer=setTimeout(()=>abort.abort(),20000);
try{
  const response=await fetch(url,{credentials:'include',redirect:'error',signal:abort.signal});
  const type=(response.headers.get('content-type')||'').split(';')[0].trim().toLowerCase();
  if(response.status!==200||!type.startsWith('image/')){
    try{await response.body?.cancel();}catch(e){}
    return {statusCode:response.status,type,retryAfter:response.headers.get('retry-after')};
  }
  if(Number(response.headers.get('content-length'))>10000000){
    try{await response.body?.cancel();}catch(e){}
    throw new Error('Resource exceeds 10 MB');
  }
  const reader=response.body.getReader();
  const chunks=[];
  let total=0;
  for(;;){
    const part=await reader.read();
    if(part.done) break;
    total+=part.value.length;
    if(total>10000000){try{await reader.cancel();}catch(e){} throw new Error('Resource exceeds 10 MB');}
    chunks.push(part.value);
  }
  if(total===0) throw new Error('Empty resource response');
  const bytes=new Uint8Array(total);
  let offset=0;
  for(const c of chunks){bytes.set(c,offset);offset+=c.length;}
  let binary='';
  for(let i=0;i<bytes.length;i+=8192) binary+=String.fromCharCode.apply(null,bytes.subarray(i,i+8192));
  const base64=btoa(binary);
  if(JSON.stringify(__browserAgent.resources().items)!==signature) throw new Error('The resource changed during download');
  return {statusCode:200,type,base64};
}finally{clearTimeout(timer);downloads.delete(id);}
)JS";

const char* const kSelectAll = R"JS(
let el=document.activeElement;
for(let i=0;i<20&&el;i++){
  let next=null;
  if(el.shadowRoot&&el.shadowRoot.activeElement) next=el.shadowRoot.activeElement;
  else if(el.tagName==='IFRAME'){try{next=el.contentDocument&&el.contentDocument.activeElement;}catch(e){next=null;}}
  if(!next||next===el) break;
  el=next;
}
if(el){
  if(typeof el.select==='function') el.select();
  else{const range=el.ownerDocument.createRange();range.selectNodeContents(el);const s=el.ownerDocument.getSelection();s.removeAllRanges();s.addRange(range);}
}
return true;
)JS";

template <typename T>
Task<void> dropValue(Task<T> task)
{
    co_await std::move(task);
}

Task<void> logCleanupFailure(Task<void> cleanup)
{
    try {
        co_await std::move(cleanup);
    } catch (...) {
        std::fprintf(stderr, "Browser cleanup failed: %s\n", describeFailure(std::current_exception()).toUtf8().constData());
    }
}

template <typename T>
Task<void> settled(SharedFuture<T> future, Completer<void> done)
{
    try {
        co_await future;
    } catch (...) {
    }
    done.complete();
}

// The page's script, unless the download is cancelled first.
Task<Json> unlessCancelled(SharedFuture<Json> evaluation, SharedFuture<void> cancelled)
{
    Completer<void> first;
    spawnDetached(settled(cancelled, first), "page download cancel watch");
    spawnDetached(settled(evaluation, first), "page download watch");
    co_await first.future();
    if (!evaluation.isCompleted())
        throw failure("Interrupted", QStringLiteral("Page download was cancelled."));
    co_return co_await evaluation;
}

// Clean-up steps: each is tried within 3 s unless the view is known gone; the first failure is
// kept and the rest still run.
struct ReleaseState {
    std::exception_ptr first;
    bool gone = false;
    bool allowDetached = false;
};

Task<void> releaseStep(ReleaseState* state, QPointer<WebviewController> controller, std::function<Task<void>()> step)
{
    if (state->gone)
        co_return;
    // The tab can close while an earlier step waits; its view went with it.
    if (!controller) {
        state->gone = true;
        if (!state->allowDetached && !state->first)
            state->first = std::make_exception_ptr(failure("PageClosed", QStringLiteral("The browser page was closed.")));
        co_return;
    }
    try {
        co_await withTimeoutOrThrow(step, 3000);
    } catch (...) {
        if (state->allowDetached && isMissingPlugin(std::current_exception()))
            state->gone = true;
        else if (!state->first)
            state->first = std::current_exception();
    }
}

Task<void> attemptStep(bool* failed, std::function<Task<void>()> step)
{
    try {
        co_await withTimeoutOrThrow(step, 7000);
    } catch (...) {
        *failed = true;
    }
}

// An input event of the mouse; absent fields stay out.
Json mouseEvent(const char* type, const Json& x, const Json& y, const QString& button = {}, std::optional<int> buttons = std::nullopt,
                std::optional<int> clickCount = std::nullopt)
{
    Json event = Json::object();
    event["type"] = type;
    event["x"] = x;
    event["y"] = y;
    if (!button.isEmpty())
        event["button"] = button;
    if (buttons)
        event["buttons"] = *buttons;
    if (clickCount)
        event["clickCount"] = *clickCount;
    return event;
}

} // namespace

struct WindowsBrowserAgentBridge::Page {
    QPointer<WebviewController> controller;
    qint64 nativeId = 0;
    QString profile;
    QMetaObject::Connection events;
    std::optional<QString> scriptIdentifier;
    std::optional<qint64> executionContextId;
    std::optional<QString> mainFrameId;
    bool loading = false;
    std::optional<SharedFuture<qint64>> pendingContext;
    qint64 pendingContextSerial = 0;
    std::optional<QString> runtimeSource;
    qint64 contextEpoch = 0;
    qint64 cancelEpoch = 0;
    qint64 generation = 0;
    bool inputActive = false;
    bool detached = false;
    std::optional<QString> dialogId;
    std::optional<QString> observationId;
    bool agentDialog = false;
    std::optional<Json> fileChooser;
    qint64 fileChooserSerial = 0; // identity of the chooser map
    bool chooserIntercepted = false;
    bool uploadSelected = false;
    qint64 chooserSequence = 0;
    std::shared_ptr<const QStringList> resourceUrls;
    std::optional<QString> resourceSignature;
    QHash<QString, Completer<void>> downloads;

    void completeDownloads()
    {
        for (auto& done : downloads)
            done.complete();
    }
};

QString windowsBrowserProfile(const std::optional<QString>& owner)
{
    const QByteArray digest = QCryptographicHash::hash((owner ? *owner : QStringLiteral("guest")).toUtf8(), QCryptographicHash::Sha256);
    return QStringLiteral("qv-") + QString::fromLatin1(digest.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

Json windowsBrowserKey(const QString& description)
{
    static const QHash<QString, int> keys{{QStringLiteral("Enter"), 13},    {QStringLiteral("Tab"), 9},         {QStringLiteral("Backspace"), 8},
                                          {QStringLiteral("Delete"), 46},   {QStringLiteral("Escape"), 27},     {QStringLiteral("ArrowLeft"), 37},
                                          {QStringLiteral("ArrowUp"), 38},  {QStringLiteral("ArrowRight"), 39}, {QStringLiteral("ArrowDown"), 40},
                                          {QStringLiteral("Home"), 36},     {QStringLiteral("End"), 35},        {QStringLiteral("PageUp"), 33},
                                          {QStringLiteral("PageDown"), 34}, {QStringLiteral("Space"), 32}};
    static const QHash<QString, int> modifiers{{QStringLiteral("alt"), 1},  {QStringLiteral("ctrl"), 2},    {QStringLiteral("control"), 2},
                                               {QStringLiteral("controlormeta"), 2}, {QStringLiteral("meta"), 4}, {QStringLiteral("cmd"), 4},
                                               {QStringLiteral("command"), 4}, {QStringLiteral("shift"), 8}};
    const QStringList parts = description.split(u'+');
    int bits = 0;
    for (qsizetype i = 0; i + 1 < parts.size(); ++i) {
        const auto it = modifiers.constFind(parts[i].toLower());
        if (it == modifiers.constEnd())
            throw failure("InvalidInput", QStringLiteral("Unknown keyboard modifier."));
        bits |= it.value();
    }
    const QString key = parts.last();
    int code = 0;
    if (const auto it = keys.constFind(key); it != keys.constEnd()) {
        code = it.value();
    } else if (key.size() == 1 && key[0].unicode() < 128 && key[0].isLetterOrNumber()) {
        code = key[0].toUpper().unicode();
    } else {
        throw failure("InvalidInput", QStringLiteral("Unsupported Windows keyboard key."));
    }
    Json fields = Json::object();
    fields["key"] = key == QLatin1String("Space") ? QStringLiteral(" ") : key;
    fields["windowsVirtualKeyCode"] = code;
    fields["modifiers"] = bits;
    if (key == QLatin1String("Enter"))
        fields["text"] = "\r";
    else if (key.size() == 1 && parts.size() == 1)
        fields["text"] = key;
    return fields;
}

bool windowsUploadAccepts(const QString& accept, const QString& fileName)
{
    static const QHash<QString, QString> types{
        {QStringLiteral(".txt"), QStringLiteral("text/plain")},       {QStringLiteral(".csv"), QStringLiteral("text/csv")},
        {QStringLiteral(".json"), QStringLiteral("application/json")}, {QStringLiteral(".pdf"), QStringLiteral("application/pdf")},
        {QStringLiteral(".png"), QStringLiteral("image/png")},         {QStringLiteral(".jpg"), QStringLiteral("image/jpeg")},
        {QStringLiteral(".jpeg"), QStringLiteral("image/jpeg")},       {QStringLiteral(".gif"), QStringLiteral("image/gif")},
        {QStringLiteral(".webp"), QStringLiteral("image/webp")},       {QStringLiteral(".svg"), QStringLiteral("image/svg+xml")},
        {QStringLiteral(".avif"), QStringLiteral("image/avif")},       {QStringLiteral(".mp3"), QStringLiteral("audio/mpeg")},
        {QStringLiteral(".wav"), QStringLiteral("audio/wav")},         {QStringLiteral(".mp4"), QStringLiteral("video/mp4")},
        {QStringLiteral(".webm"), QStringLiteral("video/webm")}};
    if (accept.trimmed().isEmpty())
        return true;
    QString name = fileName;
    name.replace(u'\\', u'/');
    name = name.section(u'/', -1);
    const qsizetype dot = name.lastIndexOf(u'.');
    const QString extension = dot >= 0 ? name.mid(dot).toLower() : QString();
    const QString type = types.value(extension);
    for (QString item : accept.toLower().split(u',')) {
        item = item.trimmed();
        if (item.startsWith(u'.')) {
            if (item == extension)
                return true;
            continue;
        }
        if (type.isEmpty())
            continue;
        if (item == type || (item.endsWith(QLatin1String("/*")) && type.startsWith(item.chopped(1))))
            return true;
    }
    return false;
}

Json unwrapBrowserRuntimeResult(const Json& value)
{
    if (!value.is_object() || at(value, "browserRuntimeResult") != Json(1))
        return value;
    const Json error = at(value, "error");
    if (!error.is_object())
        return at(value, "value");
    throw BrowserAgentException::fromDetails(optTextOf(error, "code").value_or(QStringLiteral("ScriptError")),
                                             optTextOf(error, "message").value_or(QStringLiteral("Browser runtime failed.")), error);
}

QString browserRuntimeCall(const QString& code)
{
    return QStringLiteral("return await __browserAgent.capture(async () => { ") + code + QStringLiteral("\n});");
}

WindowsBrowserAgentBridge::WindowsBrowserAgentBridge() = default;

WindowsBrowserAgentBridge::~WindowsBrowserAgentBridge()
{
    for (const auto& p : std::as_const(pages_))
        QObject::disconnect(p->events);
}

bool WindowsBrowserAgentBridge::isAttached(qint64 nativeId) const
{
    const auto p = pages_.value(nativeId);
    return p && !p->detached;
}

// ---------------------------------------------------------------------------------------------
// Lookup, DevTools calls, events

std::shared_ptr<WindowsBrowserAgentBridge::Page> WindowsBrowserAgentBridge::page(qint64 nativeId) const
{
    const std::shared_ptr<Page> p = pages_.value(nativeId);
    if (disposed_ || !p || p->detached || !p->controller)
        throw failure("PageClosed", QStringLiteral("The Windows browser page was closed."));
    if (owner_ && p->profile != windowsBrowserProfile(owner_))
        throw failure("SessionChanged", QStringLiteral("The page belongs to a different browser account."));
    return p;
}

std::shared_ptr<WindowsBrowserAgentBridge::Page> WindowsBrowserAgentBridge::pageFromArguments(const Json& arguments) const
{
    return page(integerOf(at(arguments, "id")).value_or(0));
}

Task<Json> WindowsBrowserAgentBridge::cdp(std::shared_ptr<Page> p, QString method, Json params, CdpOptions options)
{
    if (p->detached || disposed_ || !p->controller)
        throw failure("PageClosed", QStringLiteral("The browser page was closed."));
    Json reply;
    try {
        reply = co_await p->controller->callDevTools(method, std::move(params), options.epoch, options.release, options.released,
                                                     options.clipboardSequence);
    } catch (const WebviewPlatformError& e) {
        if (e.platformCode() == QLatin1String("BrowserProtocolError") && looksLikeDetachedDocument(e.message())) {
            invalidateDocument(*p);
            throw failure("TargetChanged", QStringLiteral("The page changed while ") + method +
                                               QStringLiteral(" was running. Inspect the current document before retrying."));
        }
        rethrowPlatform(e, QStringLiteral("Windows browser operation failed."));
    }
    if (p->detached || disposed_)
        throw failure("PageClosed", QStringLiteral("The browser page was closed."));
    if (!reply.is_object())
        throw failure("InvalidResponse", QStringLiteral("Invalid WebView2 response."));
    co_return reply;
}

void WindowsBrowserAgentBridge::emitEvent(const std::shared_ptr<Page>& p, Json event)
{
    if (disposed_ || p->detached)
        return;
    const EventCallback callback = listeners_.value(p->nativeId);
    if (!callback)
        return;
    Json full = Json::object();
    full["id"] = p->nativeId;
    for (auto it = event.begin(); it != event.end(); ++it)
        if (it.key() != "id")
            full[it.key()] = it.value();
    callback(full);
}

void WindowsBrowserAgentBridge::listen(qint64 nativeId, EventCallback callback)
{
    listeners_.insert(nativeId, std::move(callback));
}

BrowserAgentNativeBridge::EventCallback WindowsBrowserAgentBridge::unlisten(qint64 nativeId)
{
    return listeners_.take(nativeId);
}

// ---------------------------------------------------------------------------------------------
// Dispatch

Task<Json> WindowsBrowserAgentBridge::call(QString operation, Json arguments)
{
    if (!arguments.is_object())
        arguments = Json::object();
    if (operation == QLatin1String("beginSession"))
        co_return beginSession(arguments);
    if (operation == QLatin1String("endSession")) {
        {
            auto step1 = scope_.run([this, arguments] { return endSession(arguments); });
            co_await std::move(step1);
        }
        co_return nullptr;
    }
    if (operation == QLatin1String("exportCookies")) {
        auto step2 = scope_.run([this, arguments] { return exportCookies(arguments); });
        co_return co_await std::move(step2);
    }
    if (operation == QLatin1String("importCookies")) {
        auto step3 = scope_.run([this, arguments] { return importCookies(arguments); });
        co_return co_await std::move(step3);
    }
    std::shared_ptr<Page> p = pageFromArguments(arguments);
    auto step4 = scope_.run([this, operation, p, arguments] { return dispatchPage(operation, p, arguments); });
    co_return co_await std::move(step4);
}

Task<Json> WindowsBrowserAgentBridge::dispatchPage(QString op, std::shared_ptr<Page> p, Json args)
{
    if (op == QLatin1String("install")) {
        co_await install(p, textOf(args, "source"));
    } else if (op == QLatin1String("observeNetwork")) {
        co_await observeNetwork(p, optTextOf(args, "observationId"));
    } else if (op == QLatin1String("prepareRuntime")) {
        co_await context(p);
    } else if (op == QLatin1String("evaluate")) {
        const int limit = int(integerOf(at(args, "timeoutMs")).value_or(10000));
        co_return co_await evaluateIn(p, textOf(args, "code"), limit);
    } else if (op == QLatin1String("setAgentActive")) {
        co_await setAgentActive(p, isTrue(args, "active"));
    } else if (op == QLatin1String("clipboardState") || op == QLatin1String("clipboardRead") || op == QLatin1String("clipboardWrite")) {
        co_return co_await clipboard(p, op, args);
    } else if (op == QLatin1String("snapshotUpload")) {
        co_return co_await snapshotUpload(p, args);
    } else if (op == QLatin1String("bindResources")) {
        co_await bindResources(p, args);
    } else if (op == QLatin1String("downloadResource")) {
        co_return co_await downloadResource(p, args);
    } else if (op == QLatin1String("cancelResource")) {
        co_await cancelResource(p, textOf(args, "requestId"));
    } else if (op == QLatin1String("cancel")) {
        p->inputActive = false;
        ++p->cancelEpoch;
        ++p->generation;
        pendingScripts_.removeIf([id = p->nativeId](const auto& it) { return it.value().id == id; });
        co_await cancelPage(p);
    } else if (op == QLatin1String("writeAsset")) {
        co_return Json(co_await writeAsset(p, args));
    } else if (op == QLatin1String("metrics")) {
        co_return co_await evaluateIn(p, QStringLiteral("return {width:innerWidth,height:innerHeight,devicePixelRatio:devicePixelRatio};"), 10000);
    } else if (op == QLatin1String("action")) {
        co_await action(p, args, {});
    } else if (op == QLatin1String("screenshot")) {
        co_return co_await screenshot(p, args);
    } else if (op == QLatin1String("runScript")) {
        co_return co_await runScript(p, args);
    } else if (op == QLatin1String("handleDialog")) {
        co_await handleDialog(p, args, {});
    } else if (op == QLatin1String("notify")) {
    } else if (op == QLatin1String("uninstall")) {
        co_await uninstall(p);
    } else {
        throw failure("Unavailable", op + QStringLiteral(" is not yet supported by the Windows browser backend."));
    }
    co_return nullptr;
}

Task<void> WindowsBrowserAgentBridge::install(std::shared_ptr<Page> p, QString source)
{
    co_await cdp(p, QStringLiteral("Page.enable"), Json::object());
    co_await cdp(p, QStringLiteral("Runtime.enable"), Json::object());
    Json binding = Json::object();
    binding["name"] = kBinding;
    binding["executionContextName"] = kWorld;
    co_await cdp(p, QStringLiteral("Runtime.addBinding"), std::move(binding));
    Json script = Json::object();
    script["source"] = source;
    script["worldName"] = kWorld;
    const Json reply = co_await cdp(p, QStringLiteral("Page.addScriptToEvaluateOnNewDocument"), std::move(script));
    p->scriptIdentifier = optTextOf(reply, "identifier");
    p->runtimeSource = source;
    p->executionContextId.reset();
    ++p->contextEpoch;
}

Task<void> WindowsBrowserAgentBridge::observeNetwork(std::shared_ptr<Page> p, std::optional<QString> observationId)
{
    p->observationId = observationId;
    try {
        co_await p->controller->observeNetwork(observationId);
    } catch (const WebviewPlatformError& e) {
        p->observationId.reset();
        rethrowPlatform(e, QStringLiteral("Passive network observation is unavailable."));
    }
}

Task<void> WindowsBrowserAgentBridge::setAgentActive(std::shared_ptr<Page> p, bool active)
{
    p->inputActive = active;
    const qint64 epoch = co_await p->controller->agentState(p->inputActive);
    if ((p->inputActive || p->chooserIntercepted) && !p->agentDialog) {
        Json params = Json::object();
        params["enabled"] = p->inputActive;
        CdpOptions options;
        options.epoch = epoch;
        const bool on = p->inputActive;
        {
            auto step5 = withTimeoutOrThrow([this, p, params, options] { return cdp(p, QStringLiteral("Page.setInterceptFileChooserDialog"), params, options); },
                                    3000);
            co_await std::move(step5);
        }
        p->chooserIntercepted = on;
    }
}

Task<Json> WindowsBrowserAgentBridge::clipboard(std::shared_ptr<Page> p, QString operation, Json arguments)
{
    if (operation != QLatin1String("clipboardState") && !p->inputActive)
        throw failure("Interrupted", QStringLiteral("Clipboard operation is no longer active."));
    try {
        co_return co_await p->controller->clipboardOperation(operation, std::move(arguments));
    } catch (const WebviewPlatformError& e) {
        rethrowPlatform(e, QStringLiteral("Clipboard operation failed."));
    }
}

Task<QString> WindowsBrowserAgentBridge::writeAsset(std::shared_ptr<Page> p, Json arguments)
{
    const qint64 generation = p->generation;
    QDir().mkpath(textOf(arguments, "root"));
    p = page(p->nativeId);
    if (p->generation != generation)
        throw failure("Interrupted", QStringLiteral("Browser output was cancelled before writing."));
    try {
        co_return co_await p->controller->writeBrowserAsset(std::move(arguments));
    } catch (const WebviewPlatformError& e) {
        rethrowPlatform(e, QStringLiteral("Windows browser operation failed."));
    }
}

Task<Json> WindowsBrowserAgentBridge::screenshot(std::shared_ptr<Page> p, Json arguments)
{
    std::optional<Json> clip;
    if (at(arguments, "rect").is_object())
        clip = at(arguments, "rect");
    const bool fullPage = isTrue(arguments, "fullPage");
    if (fullPage) {
        const Json metrics = co_await cdp(p, QStringLiteral("Page.getLayoutMetrics"), Json::object());
        clip = at(metrics, "cssContentSize");
    }
    if (clip) {
        const double width = jsonNumber(*clip, "width"), height = jsonNumber(*clip, "height");
        if (width <= 0 || height <= 0 || width * height > 32000000)
            throw failure("SnapshotLimit", QStringLiteral("Screenshot area exceeds 32 megapixels. Capture a smaller region."));
    }
    Json params = Json::object();
    params["format"] = "jpeg";
    params["quality"] = 80;
    params["captureBeyondViewport"] = fullPage;
    if (clip) {
        Json box = *clip;
        box["scale"] = 1;
        params["clip"] = std::move(box);
    }
    const Json reply = co_await cdp(p, QStringLiteral("Page.captureScreenshot"), std::move(params));
    const QByteArray bytes = QByteArray::fromBase64(textOf(reply, "data").toLatin1());
    co_return Json::binary(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

Task<void> WindowsBrowserAgentBridge::uninstall(std::shared_ptr<Page> p)
{
    // The clean-up may outlive the bridge (a disposed service goes at once): it stops there.
    QPointer<WindowsBrowserAgentBridge> self(this);
    p->observationId.reset();
    QPointer<WebviewController> controller = p->controller;
    Task<bool> stopping = withTimeout([controller] { return controller ? controller->observeNetwork(std::nullopt) : sleepFor(0); }, 3000);
    p->inputActive = false;
    p->detached = true;
    ++p->cancelEpoch;
    ++p->generation;
    pendingScripts_.removeIf([id = p->nativeId](const auto& it) { return it.value().id == id; });
    std::exception_ptr failed;
    try {
        co_await cancelPage(p, true);
        if (p->scriptIdentifier && controller) {
            Json params = Json::object();
            params["identifier"] = *p->scriptIdentifier;
            {
                auto step6 = withTimeoutOrThrow([controller, params] { return controller->callDevTools(QStringLiteral("Page.removeScriptToEvaluateOnNewDocument"), params); },
                                        3000);
                co_await std::move(step6);
            }
        }
    } catch (...) {
        if (!isMissingPlugin(std::current_exception()))
            failed = std::current_exception();
    }
    try {
        co_await std::move(stopping);
    } catch (...) {
        if (!isMissingPlugin(std::current_exception()))
            std::fprintf(stderr, "Browser network observation cleanup failed: %s\n", describeFailure(std::current_exception()).toUtf8().constData());
    }
    QObject::disconnect(p->events);
    if (!self)
        co_return;
    if (pages_.value(p->nativeId) == p) {
        pages_.remove(p->nativeId);
        listeners_.remove(p->nativeId);
    }
    if (failed)
        std::rethrow_exception(failed);
}

Task<void> WindowsBrowserAgentBridge::cancelPage(std::shared_ptr<Page> p, bool allowDetached)
{
    ReleaseState state;
    state.allowDetached = allowDetached;
    QPointer<WebviewController> controller = p->controller;
    p->inputActive = false;
    p->resourceUrls.reset();
    p->resourceSignature.reset();
    ++p->chooserSequence;
    p->completeDownloads();
    const bool chooserPending = p->fileChooser.has_value();
    p->fileChooser.reset();
    if (!controller) {
        if (!allowDetached)
            state.first = std::make_exception_ptr(failure("PageClosed", QStringLiteral("The browser page was closed.")));
        state.gone = true;
    }
    {
        auto step7 = releaseStep(&state, controller, [controller] { return dropValue(controller->agentState(false)); });
        co_await std::move(step7);
    }
    {
        auto step8 = releaseStep(&state, controller, [controller] { return controller->dismissAgentDialog(); });
        co_await std::move(step8);
    }
    if (p->executionContextId) {
        Json params = Json::object();
        params["expression"] = "globalThis.__browserAgent?.cancelPrepare(); globalThis.__browserDownloads?.forEach(c=>c.abort());";
        params["contextId"] = *p->executionContextId;
        params["returnByValue"] = true;
        {
            auto step9 = releaseStep(&state, controller, [controller, params] { return dropValue(controller->callDevTools(QStringLiteral("Runtime.evaluate"), params)); });
            co_await std::move(step9);
        }
    }
    if (p->chooserIntercepted || chooserPending || p->uploadSelected)
        {
            auto step10 = releaseStep(&state, controller, [controller] { return dropValue(controller->uploadOperation(QStringLiteral("cancelUploads"), Json::object())); });
            co_await std::move(step10);
        }
    if (state.first)
        throw failure("CleanupFailed", QStringLiteral("Browser cleanup failed: ") + describeFailure(state.first) + QStringLiteral(". Close the tab before continuing."));
    p->chooserIntercepted = false;
    p->uploadSelected = false;
    p->dialogId.reset();
    p->agentDialog = false;
    Json closed = Json::object();
    closed["type"] = "dialogClosed";
    closed["message"] = "";
    emitEvent(p, std::move(closed));
}

Task<void> WindowsBrowserAgentBridge::teardown(std::shared_ptr<Page> p)
{
    bool failed = false;
    QPointer<WebviewController> controller = p->controller;
    {
        auto step11 = attemptStep(&failed, [this, p] { return cancelPage(p); });
        co_await std::move(step11);
    }
    {
        auto step12 = attemptStep(&failed, [controller] { return controller ? controller->stop() : sleepFor(0); });
        co_await std::move(step12);
    }
    {
        auto step13 = attemptStep(&failed, [controller] { return controller ? controller->loadStringContent(QString()) : sleepFor(0); });
        co_await std::move(step13);
    }
    if (failed)
        throw failure("CleanupFailed", QStringLiteral("Browser session cleanup failed. Close the old tab."));
}

// ---------------------------------------------------------------------------------------------
// Execution contexts and scripts

void WindowsBrowserAgentBridge::invalidateDocument(Page& p)
{
    p.executionContextId.reset();
    ++p.contextEpoch;
    ++p.generation;
    ++p.chooserSequence;
    p.fileChooser.reset();
    p.resourceUrls.reset();
    p.resourceSignature.reset();
    const qint64 id = p.nativeId;
    pendingScripts_.removeIf([id](const auto& it) { return it.value().id == id; });
    p.completeDownloads();
}

Task<qint64> WindowsBrowserAgentBridge::context(std::shared_ptr<Page> p)
{
    if (p->executionContextId)
        co_return *p->executionContextId;
    if (!p->pendingContext) {
        p->pendingContext = shareTask(prepareContext(p, p->cancelEpoch));
        ++p->pendingContextSerial;
    }
    const SharedFuture<qint64> preparing = *p->pendingContext;
    const qint64 serial = p->pendingContextSerial;
    try {
        const qint64 id = co_await preparing;
        if (p->pendingContextSerial == serial)
            p->pendingContext.reset();
        co_return id;
    } catch (...) {
        if (p->pendingContextSerial == serial)
            p->pendingContext.reset();
        throw;
    }
}

Task<qint64> WindowsBrowserAgentBridge::prepareContext(std::shared_ptr<Page> p, qint64 cancelEpoch)
{
    QElapsedTimer clock;
    clock.start();
    auto request = [this, p, clock](QString method, Json params) -> Task<Json> {
        const qint64 left = 10000 - clock.elapsed();
        if (left <= 0)
            throw failure("Timeout", QStringLiteral("Browser runtime preparation timed out."));
        auto step14 = withTimeout([this, p, method, params] { return cdp(p, method, params); }, int(left));
        std::optional<Json> reply = co_await std::move(step14);
        if (!reply)
            throw failure("Timeout", QStringLiteral("Browser runtime preparation timed out."));
        co_return std::move(*reply);
    };
    auto checkCancellation = [this, p, cancelEpoch] {
        page(p->nativeId);
        if (p->cancelEpoch != cancelEpoch)
            throw failure("Interrupted", QStringLiteral("Browser preparation was cancelled."));
    };
    for (int attempt = 0; attempt < 3; ++attempt) {
        checkCancellation();
        const qint64 epoch = p->contextEpoch;
        std::exception_ptr failed;
        try {
            const Json tree = co_await request(QStringLiteral("Page.getFrameTree"), Json::object());
            checkCancellation();
            if (p->contextEpoch != epoch)
                continue;
            const QString frameId = textOf(at(at(tree, "frameTree"), "frame"), "id");
            p->mainFrameId = frameId;
            Json worldParams = Json::object();
            worldParams["frameId"] = frameId;
            worldParams["worldName"] = kWorld;
            worldParams["grantUniveralAccess"] = false;
            const Json world = co_await request(QStringLiteral("Page.createIsolatedWorld"), std::move(worldParams));
            checkCancellation();
            if (p->contextEpoch != epoch)
                continue;
            const qint64 contextId = integerOf(at(world, "executionContextId")).value_or(0);
            if (p->runtimeSource && !p->runtimeSource->isEmpty()) {
                Json evaluate = Json::object();
                evaluate["expression"] = *p->runtimeSource;
                evaluate["contextId"] = contextId;
                evaluate["returnByValue"] = true;
                const Json result = co_await request(QStringLiteral("Runtime.evaluate"), std::move(evaluate));
                checkCancellation();
                if (p->contextEpoch != epoch)
                    continue;
                if (result.contains("exceptionDetails"))
                    throw failure("ScriptError", QStringLiteral("The browser runtime could not initialize."));
            }
            p->executionContextId = contextId;
            co_return contextId;
        } catch (const BrowserAgentException&) {
            failed = std::current_exception();
        }
        checkCancellation();
        if (p->contextEpoch != epoch)
            continue;
        try {
            std::rethrow_exception(failed);
        } catch (const BrowserAgentException& e) {
            if (!looksLikeDetachedDocument(e.message()) && !isProtocolRejection(e))
                throw;
        }
        invalidateDocument(*p);
    }
    throw failure("TargetChanged", QStringLiteral("The document is still navigating. Wait for it to finish before retrying."));
}

Task<Json> WindowsBrowserAgentBridge::evaluateIn(std::shared_ptr<Page> p, QString code, std::optional<int> timeoutMs,
                                                 std::optional<qint64> epoch, BeforeDispatch beforeDispatch)
{
    const qint64 generation = p->generation;
    const qint64 contextId = co_await context(p);
    if (p->generation != generation)
        throw failure("TargetChanged", QStringLiteral("The document changed before script dispatch. Read the page again."));
    if (beforeDispatch)
        beforeDispatch();
    Json params = Json::object();
    params["expression"] = QString(QStringLiteral("(async()=>{ ") + code + QStringLiteral("\n})()"));
    params["contextId"] = contextId;
    params["awaitPromise"] = true;
    params["returnByValue"] = true;
    if (timeoutMs)
        params["timeout"] = *timeoutMs;
    CdpOptions options;
    options.epoch = epoch;
    Json reply;
    std::exception_ptr failed;
    try {
        if (timeoutMs) {
            auto step15 = withTimeout([this, p, params, options] { return cdp(p, QStringLiteral("Runtime.evaluate"), params, options); },
                                                         *timeoutMs + 1000);
            std::optional<Json> r = co_await std::move(step15);
            if (!r)
                throw failure("Timeout", QStringLiteral("Browser script timed out. Inspect state before retrying."));
            reply = std::move(*r);
        } else {
            reply = co_await cdp(p, QStringLiteral("Runtime.evaluate"), params, options);
        }
    } catch (const BrowserAgentException&) {
        failed = std::current_exception();
    }
    if (failed) {
        bool rejected = p->generation != generation;
        if (!rejected)
            rejected = co_await isContextRejected(p, failed);
        if (!rejected)
            std::rethrow_exception(failed);
        invalidateDocument(*p);
        throw failure("TargetChanged", QStringLiteral("The page changed while reading it. Inspect the current document before retrying."));
    }
    if (p->generation != generation)
        throw failure("TargetChanged", QStringLiteral("The document changed during the operation. Inspect state before retrying."));
    if (!reply.contains("exceptionDetails"))
        co_return at(at(reply, "result"), "value");
    const Json details = reply["exceptionDetails"];
    const Json description = at(at(details, "exception"), "description");
    throw failure("ScriptError", description.is_string() ? QString::fromStdString(description.get<std::string>()) : textOf(details, "text"));
}

Task<Json> WindowsBrowserAgentBridge::checkWait(qint64 nativeId, Json runtimeArgs, qint64 remainingMs)
{
    // In the bridge's own scope: a wait the caller stopped racing ends with the bridge.
    auto step = scope_.run([this, nativeId, runtimeArgs, remainingMs] { return checkWaitSteps(nativeId, runtimeArgs, remainingMs); });
    co_return co_await std::move(step);
}

Task<Json> WindowsBrowserAgentBridge::checkWaitSteps(qint64 nativeId, Json runtimeArgs, qint64 remainingMs)
{
    std::shared_ptr<Page> p = page(nativeId);
    Json notReady = Json::object();
    notReady["notReady"] = true;
    if (p->loading)
        co_return notReady;
    QElapsedTimer clock;
    clock.start();
    {
        auto preparing = context(p);
        co_await std::move(preparing);
    }
    p = page(nativeId);
    if (p->loading)
        co_return notReady;
    const qint64 left = remainingMs - clock.elapsed();
    if (left < 1)
        throw failure("Timeout", QStringLiteral("The wait deadline expired while preparing the document."));
    auto deadline = [clock, remainingMs] {
        if (clock.elapsed() >= remainingMs)
            throw failure("Timeout", QStringLiteral("The wait deadline expired before checking the condition."));
    };
    const QString code = QStringLiteral("return __browserAgent.checkWait(") + toJsonText(runtimeArgs) + QStringLiteral(");");
    auto evaluation = evaluateIn(p, code, int(std::min<qint64>(left, 600000)), std::nullopt, deadline);
    Json answer = co_await std::move(evaluation);
    p = page(nativeId);
    if (p->loading)
        co_return notReady;
    co_return answer;
}

Task<bool> WindowsBrowserAgentBridge::isContextRejected(std::shared_ptr<Page> p, std::exception_ptr error)
{
    QString message;
    bool rejection = false;
    try {
        std::rethrow_exception(error);
    } catch (const BrowserAgentException& e) {
        message = e.message();
        rejection = isProtocolRejection(e);
    }
    if (looksLikeDetachedDocument(message))
        co_return true;
    if (!rejection)
        co_return false;
    // Declared rejected only when a fresh context works.
    p->executionContextId.reset();
    ++p->contextEpoch;
    try {
        const qint64 fresh = co_await prepareContext(p, p->cancelEpoch);
        Json probe = Json::object();
        probe["expression"] = "1";
        probe["contextId"] = fresh;
        probe["returnByValue"] = true;
        const Json reply = co_await cdp(p, QStringLiteral("Runtime.evaluate"), std::move(probe));
        co_return reply.contains("result");
    } catch (const BrowserAgentException&) {
        co_return false;
    }
}

Task<Json> WindowsBrowserAgentBridge::settleScript(std::shared_ptr<Page> p, QString code)
{
    Json outcome = Json::object();
    try {
        outcome["result"] = co_await evaluateIn(p, code, std::nullopt);
    } catch (...) {
        outcome = Json::object();
        outcome["error"] = describeFailure(std::current_exception());
    }
    co_return outcome;
}

Task<Json> WindowsBrowserAgentBridge::runScript(std::shared_ptr<Page> p, Json arguments)
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    pendingScripts_.removeIf([now](const auto& it) { return it.value().expires <= now; });
    const std::optional<QString> given = optTextOf(arguments, "deferredResultId");
    QString id;
    if (given) {
        id = *given;
        const auto it = pendingScripts_.constFind(id);
        if (it == pendingScripts_.constEnd() || it->id != p->nativeId || it->generation != p->generation)
            throw failure("TargetChanged", QStringLiteral("The pending script no longer belongs to this document. Do not rerun it automatically."));
    } else {
        if (pendingScripts_.size() >= 32)
            throw failure("ScriptLimit", QStringLiteral("Too many pending scripts."));
        id = QStringLiteral("script-") + QString::number(++scriptCounter_);
        PendingScript record;
        record.expires = now.addSecs(300);
        record.generation = p->generation;
        record.id = p->nativeId;
        record.result = shareTask(settleScript(p, textOf(arguments, "code")));
        pendingScripts_.insert(id, record);
    }
    const PendingScript record = pendingScripts_.value(id);
    const int wait = int(std::clamp<qint64>(integerOf(at(arguments, "timeoutMs")).value_or(5000), 1, 30000));
    const SharedFuture<Json> result = *record.result;
    auto step16 = withTimeout([result] { return awaitShared(result); }, wait);
    std::optional<Json> value = co_await std::move(step16);
    Json outcome;
    if (value) {
        outcome = std::move(*value);
    } else {
        outcome = Json::object();
        outcome["deferredResultId"] = id;
    }
    p = page(p->nativeId);
    if (record.generation == p->generation && record.expires > QDateTime::currentDateTimeUtc()) {
        if (!outcome.contains("deferredResultId"))
            pendingScripts_.remove(id);
        co_return outcome;
    }
    pendingScripts_.remove(id);
    throw failure("TargetChanged", QStringLiteral("The pending script expired or its document changed. Do not rerun it automatically."));
}

// ---------------------------------------------------------------------------------------------
// Input

Task<void> WindowsBrowserAgentBridge::actionWithGuard(qint64 nativeId, Json actionMap, BeforeDispatch beforeDispatch)
{
    std::shared_ptr<Page> p = page(nativeId);
    {
        auto step17 = scope_.run([this, p, actionMap, beforeDispatch] { return action(p, actionMap, beforeDispatch); });
        co_await std::move(step17);
    }
}

Task<void> WindowsBrowserAgentBridge::action(std::shared_ptr<Page> p, Json actionMap, BeforeDispatch beforeDispatch)
{
    bool dispatched = false;
    std::exception_ptr failed;
    try {
        co_await actionSteps(p, std::move(actionMap), std::move(beforeDispatch), dispatched);
        co_return;
    } catch (const BrowserAgentException&) {
        failed = std::current_exception();
    }
    try {
        std::rethrow_exception(failed);
    } catch (const BrowserAgentException& e) {
        throw e.atDispatch(dispatched ? QStringLiteral("uncertain") : e.dispatchState().value_or(QStringLiteral("notSent")),
                           e.phase().value_or(QStringLiteral("input")));
    }
}

Task<void> WindowsBrowserAgentBridge::releaseInput(std::shared_ptr<Page> p, const char* what)
{
    p->inputActive = false;
    QPointer<WebviewController> controller = p->controller;
    if (!controller)
        co_return;
    try {
        {
            auto step18 = withTimeoutOrThrow([controller] { return controller->agentState(false); }, 3000);
            co_await std::move(step18);
        }
    } catch (...) {
        std::fprintf(stderr, "%s: %s\n", what, describeFailure(std::current_exception()).toUtf8().constData());
    }
}

Task<void> WindowsBrowserAgentBridge::verifyTarget(std::shared_ptr<Page> p, Json check, qint64 epoch)
{
    const Json value = co_await evaluateIn(p, browserRuntimeCall(QStringLiteral("return __browserAgent.verify(") + toJsonText(check) + QStringLiteral(");")),
                                           10000, epoch);
    unwrapBrowserRuntimeResult(value);
}

Task<void> WindowsBrowserAgentBridge::sendInput(std::shared_ptr<Page> p, std::function<void()> guard, QString method, Json params,
                                                CdpOptions options, bool& dispatched)
{
    bool issued = false;
    std::exception_ptr failed;
    try {
        guard();
        issued = true;
        co_await cdp(p, method, std::move(params), options);
        dispatched = true;
        co_return;
    } catch (...) {
        failed = std::current_exception();
    }
    co_await releaseInput(p, "Browser input cleanup failed");
    if (issued) {
        try {
            std::rethrow_exception(failed);
        } catch (const BrowserAgentException& e) {
            if (!e.dispatchState())
                throw e.atDispatch(QStringLiteral("uncertain"), QStringLiteral("input"));
        } catch (...) {
        }
    }
    std::rethrow_exception(failed);
}

Task<void> WindowsBrowserAgentBridge::actionSteps(std::shared_ptr<Page> p, Json a, BeforeDispatch beforeDispatch, bool& dispatched)
{
    const qint64 generation = p->generation;
    const qint64 nativeId = p->nativeId;
    const std::function<void()> guard = [this, nativeId, generation, beforeDispatch] {
        std::shared_ptr<Page> current = page(nativeId);
        if (current->generation != generation)
            throw failure("TargetChanged", QStringLiteral("The document changed. Read the page again."));
        if (!current->inputActive)
            throw failure("Interrupted", QStringLiteral("Browser input is no longer active."));
        if (beforeDispatch)
            beforeDispatch();
    };
    guard();
    const qint64 epoch = co_await p->controller->agentState(true);
    guard();
    const QString kind = textOf(a, "kind");
    Json check = a;
    check["requireFocus"] = kind == QLatin1String("type") || kind == QLatin1String("key");
    check["editable"] = kind == QLatin1String("type");
    check["focusOnly"] = isTrue(a, "focusOnly") || (kind == QLatin1String("key") && !a.contains("expectedFingerprint") && !a.contains("ref"));
    co_await verifyTarget(p, check, epoch);
    if (!p->inputActive)
        throw failure("Interrupted", QStringLiteral("Browser input was cancelled."));
    CdpOptions base;
    base.epoch = epoch;
    if (const std::optional<qint64> sequence = integerOf(at(a, "expectedClipboardSequence")))
        base.clipboardSequence = sequence;
    auto press = [base](const Json& release) {
        CdpOptions o = base;
        o.release = release;
        return o;
    };
    auto released = [base] {
        CdpOptions o = base;
        o.released = true;
        o.clipboardSequence.reset();
        return o;
    };
    const QString mouse = QStringLiteral("Input.dispatchMouseEvent");
    const Json x = at(a, "x"), y = at(a, "y");
    if (kind == QLatin1String("type")) {
        if (isTrue(a, "selectAll"))
            co_await evaluateIn(p, QLatin1String(kSelectAll), 10000, epoch);
        co_await verifyTarget(p, check, epoch);
        Json params = Json::object();
        params["text"] = textOf(a, "text");
        const QString method = QStringLiteral("Input.insertText");
        co_await sendInput(p, guard, method, std::move(params), base, dispatched);
    } else if (kind == QLatin1String("key")) {
        const Json fields = windowsBrowserKey(textOf(a, "key"));
        Json down = Json::object();
        down["type"] = "keyDown";
        Json up = Json::object();
        up["type"] = "keyUp";
        for (auto it = fields.begin(); it != fields.end(); ++it) {
            down[it.key()] = it.value();
            if (it.key() != "text")
                up[it.key()] = it.value();
        }
        const CdpOptions options1 = press(up);
        co_await sendInput(p, guard, QStringLiteral("Input.dispatchKeyEvent"), std::move(down), options1, dispatched);
        const CdpOptions options2 = released();
        co_await sendInput(p, guard, QStringLiteral("Input.dispatchKeyEvent"), up, options2, dispatched);
    } else if (kind == QLatin1String("hover")) {
        const Json move = mouseEvent("mouseMoved", x, y);
        co_await sendInput(p, guard, mouse, move, base, dispatched);
    } else if (kind == QLatin1String("drag")) {
        const Json toX = at(a, "toX"), toY = at(a, "toY");
        auto finite = [](const Json& v) { return v.is_number() && std::isfinite(v.get<double>()); };
        if (!finite(x) || !finite(y) || !finite(toX) || !finite(toY) || !a.contains("toRef") || !a.contains("toFingerprint"))
            throw failure("InvalidInput", QStringLiteral("A drag requires two current visible targets."));
        Json drop = Json::object();
        drop["ref"] = a["toRef"];
        drop["expectedFingerprint"] = a["toFingerprint"];
        drop["x"] = toX;
        drop["y"] = toY;
        const Json dropEvent = mouseEvent("mouseReleased", toX, toY, QStringLiteral("left"), 0, 0);
        std::exception_ptr failed;
        try {
            co_await verifyTarget(p, drop, epoch);
            guard();
            const Json move = mouseEvent("mouseMoved", x, y);
            co_await sendInput(p, guard, mouse, move, base, dispatched);
            const Json releaseAway = mouseEvent("mouseReleased", -1, -1, QStringLiteral("left"), 0, 0);
            const Json down = mouseEvent("mousePressed", x, y, QStringLiteral("left"), 1, 1);
            const CdpOptions options3 = press(releaseAway);
            co_await sendInput(p, guard, mouse, down, options3, dispatched);
            const double x0 = x.get<double>(), y0 = y.get<double>(), x1 = toX.get<double>(), y1 = toY.get<double>();
            for (int i = 1; i <= 12; ++i) {
                const Json step = mouseEvent("mouseMoved", x0 + (x1 - x0) * i / 12, y0 + (y1 - y0) * i / 12, QStringLiteral("left"), 1);
                co_await sendInput(p, guard, mouse, step, base, dispatched);
            }
            co_await verifyTarget(p, drop, epoch);
            guard();
            const CdpOptions options4 = released();
            co_await sendInput(p, guard, mouse, dropEvent, options4, dispatched);
        } catch (...) {
            failed = std::current_exception();
        }
        if (failed) {
            co_await releaseInput(p, "Browser drag cleanup failed");
            std::rethrow_exception(failed);
        }
    } else {
        const int presses = kind == QLatin1String("dblClick") ? 2 : 1;
        const QString button = a.contains("button") && a["button"].is_string() ? textOf(a, "button") : QStringLiteral("left");
        for (int i = 1; i <= presses; ++i) {
            guard();
            co_await verifyTarget(p, check, epoch);
            guard();
            const Json down = mouseEvent("mousePressed", x, y, button, std::nullopt, i);
            const Json releaseAway = mouseEvent("mouseReleased", -1, -1, button, std::nullopt, 0);
            const CdpOptions options5 = press(releaseAway);
            co_await sendInput(p, guard, mouse, down, options5, dispatched);
            const Json up = mouseEvent("mouseReleased", x, y, button, std::nullopt, i);
            const CdpOptions options6 = released();
            co_await sendInput(p, guard, mouse, up, options6, dispatched);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Dialogs, uploads and resource downloads

Task<void> WindowsBrowserAgentBridge::handleDialogWithGuard(Json arguments, BeforeDispatch beforeDispatch)
{
    std::shared_ptr<Page> p = pageFromArguments(arguments);
    {
        auto step19 = scope_.run([this, p, arguments, beforeDispatch] { return handleDialog(p, arguments, beforeDispatch); });
        co_await std::move(step19);
    }
}

Task<void> WindowsBrowserAgentBridge::handleDialog(std::shared_ptr<Page> p, Json reply, BeforeDispatch beforeDispatch)
{
    if (reply.contains("selectFiles")) {
        co_await selectUpload(p, std::move(reply), std::move(beforeDispatch));
        co_return;
    }
    const std::optional<QString> dialogId = p->dialogId;
    const qint64 generation = p->generation;
    const qint64 nativeId = p->nativeId;
    const std::optional<QString> replyId = optTextOf(reply, "dialogId");
    auto check = [this, nativeId, dialogId, generation, replyId, beforeDispatch] {
        std::shared_ptr<Page> current = page(nativeId);
        if (!dialogId || !current->agentDialog || current->dialogId != dialogId || replyId != dialogId || current->generation != generation)
            throw failure("TargetChanged", QStringLiteral("The browser dialog changed."));
        if (beforeDispatch)
            beforeDispatch();
    };
    check();
    const qint64 epoch = co_await p->controller->agentState(p->inputActive);
    check();
    const std::optional<QString> prompt = optTextOf(reply, "promptText");
    co_await p->controller->replyScriptDialog(dialogId->toLongLong(), isTrue(reply, "acceptModal"), prompt, epoch);
    if (p->dialogId == dialogId) {
        p->dialogId.reset();
        p->agentDialog = false;
    }
}

Task<void> WindowsBrowserAgentBridge::selectUpload(std::shared_ptr<Page> p, Json reply, BeforeDispatch beforeDispatch)
{
    const std::optional<Json> chooser = p->fileChooser;
    const qint64 serial = p->fileChooserSerial;
    const qint64 nativeId = p->nativeId;
    const QString replyId = textOf(reply, "dialogId");
    auto check = [this, nativeId, chooser, serial, replyId, beforeDispatch] {
        std::shared_ptr<Page> current = page(nativeId);
        if (!current->inputActive || !chooser || !current->fileChooser || current->fileChooserSerial != serial
            || jsonInt(*chooser, "generation", -1) != current->generation || textOf(*chooser, "dialogId") != replyId)
            throw failure("TargetChanged", QStringLiteral("The native file chooser changed or was cancelled."));
        if (beforeDispatch)
            beforeDispatch();
    };
    check();
    QStringList files;
    for (const Json& f : at(reply, "selectFiles"))
        if (f.is_string())
            files << QString::fromStdString(f.get<std::string>());
    if (files.size() > 20 || QSet<QString>(files.begin(), files.end()).size() != files.size()
        || (files.size() > 1 && textOf(*chooser, "mode") != QLatin1String("selectMultiple")))
        throw failure("InvalidInput", QStringLiteral("The chooser does not allow this file selection."));
    for (const QString& file : files)
        if (!windowsUploadAccepts(textOf(*chooser, "accept"), file))
            throw failure("InvalidInput", QStringLiteral("A selected file does not match the input file type restriction."));
    const qint64 contextId = co_await context(p);
    check();
    const qint64 epoch = co_await p->controller->agentState(true);
    check();
    Json arguments = Json::object();
    arguments["dialogId"] = replyId;
    arguments["files"] = files;
    arguments["epoch"] = epoch;
    arguments["accept"] = textOf(*chooser, "accept");
    arguments["attributes"] = textOf(*chooser, "attributes");
    arguments["contextId"] = contextId;
    co_await upload(p, QStringLiteral("selectUploadFiles"), std::move(arguments));
    check();
    if (!files.isEmpty())
        p->uploadSelected = true;
    p->fileChooser.reset();
    Json closed = Json::object();
    closed["type"] = "dialogClosed";
    closed["message"] = "";
    emitEvent(p, std::move(closed));
}

Task<Json> WindowsBrowserAgentBridge::snapshotUpload(std::shared_ptr<Page> p, Json arguments)
{
    if (!p->fileChooser || jsonInt(*p->fileChooser, "generation", -1) != p->generation
        || textOf(*p->fileChooser, "dialogId") != textOf(arguments, "dialogId"))
        throw failure("TargetChanged", QStringLiteral("The native file chooser changed."));
    Json map = Json::object();
    map["dialogId"] = at(arguments, "dialogId");
    map["path"] = at(arguments, "path");
    co_return co_await upload(p, QStringLiteral("snapshotUpload"), std::move(map));
}

Task<Json> WindowsBrowserAgentBridge::upload(std::shared_ptr<Page> p, QString operation, Json arguments)
{
    QPointer<WebviewController> controller = p->controller;
    std::optional<Json> reply;
    try {
        auto step20 = withTimeout([controller, operation, arguments] { return controller->uploadOperation(operation, arguments); }, 10000);
        reply = co_await std::move(step20);
    } catch (const WebviewPlatformError& e) {
        throw BrowserAgentException(e.platformCode(), e.message().isEmpty() ? QStringLiteral("The native file selection failed.") : e.message());
    }
    if (reply)
        co_return std::move(*reply);
    p->inputActive = false;
    ++p->cancelEpoch;
    ++p->generation;
    co_await cancelPage(p);
    throw failure("Timeout", QStringLiteral("Native file selection timed out and was cancelled. Inspect the page before retrying."));
}

Task<void> WindowsBrowserAgentBridge::bindResources(std::shared_ptr<Page> p, Json arguments)
{
    QStringList urls;
    for (const Json& u : at(arguments, "urls"))
        if (u.is_string())
            urls << QString::fromStdString(u.get<std::string>());
    const Json value = co_await evaluateIn(p, QStringLiteral("const items=__browserAgent.resources().items; return {items,signature:JSON.stringify(items)};"), 10000);
    if (value.is_object() && at(value, "items").is_array()) {
        Json sources = Json::array();
        for (const Json& item : value["items"])
            sources.push_back(at(item, "src"));
        Json given = Json::array();
        for (const QString& u : urls)
            given.push_back(u.toStdString());
        if (toJsonText(sources) == toJsonText(given)) {
            p->resourceUrls = std::make_shared<const QStringList>(urls);
            p->resourceSignature = textOf(value, "signature");
            co_return;
        }
    }
    throw failure("TargetChanged", QStringLiteral("Page images changed while binding the resource list."));
}

Task<Json> WindowsBrowserAgentBridge::downloadResource(std::shared_ptr<Page> p, Json arguments)
{
    const QString requestId = textOf(arguments, "requestId");
    const QString url = textOf(arguments, "url");
    const qint64 generation = p->generation;
    const std::shared_ptr<const QStringList> bound = p->resourceUrls;
    const QString scheme = QUrl(url).scheme().toLower();
    if (!bound || !bound->contains(url) || (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
        throw failure("NoResources", QStringLiteral("Read current page resources before downloading."));
    if (p->downloads.size() >= 4 || p->downloads.contains(requestId))
        throw failure("ResourceLimit", QStringLiteral("Too many concurrent page downloads."));
    Completer<void> cancelled;
    p->downloads.insert(requestId, cancelled);
    const qint64 nativeId = p->nativeId;
    std::exception_ptr failed;
    Json result;
    try {
        const QString script = QStringLiteral("const id=") + toJsonText(Json(requestId)) + QStringLiteral(",url=") + toJsonText(Json(url)) +
                               QStringLiteral(",signature=") + toJsonText(Json(p->resourceSignature.value_or(QString()))) + QStringLiteral(";\n") +
                               QLatin1String(kDownloadBody);
        auto dispatchCheck = [this, nativeId, cancelled, generation, bound] {
            std::shared_ptr<Page> current = page(nativeId);
            if (cancelled.isCompleted())
                throw failure("Interrupted", QStringLiteral("Page download was cancelled before dispatch."));
            if (current->generation != generation || current->resourceUrls != bound)
                throw failure("TargetChanged", QStringLiteral("Page resources changed before download dispatch."));
        };
        SharedFuture<Json> evaluation = shareTask(evaluateIn(p, script, std::nullopt, std::nullopt, dispatchCheck));
        const SharedFuture<void> stop = cancelled.future();
        auto step21 = withTimeoutOrThrow([evaluation, stop] { return unlessCancelled(evaluation, stop); }, 21000);
        std::optional<Json> value = co_await std::move(step21);
        std::shared_ptr<Page> current = page(nativeId);
        if (current->generation != generation || current->resourceUrls != bound || cancelled.isCompleted())
            throw failure("TargetChanged", QStringLiteral("Page resources changed during download."));
        if (!value || !value->is_object())
            throw failure("InvalidResponse", QStringLiteral("Invalid page download result."));
        result = *value;
        if (result.contains("base64") && result["base64"].is_string()) {
            const QByteArray text = QByteArray::fromStdString(result["base64"].get<std::string>());
            result.erase("base64");
            if (text.size() > 13333336)
                throw failure("ResourceLimit", QStringLiteral("Resource exceeds 10 MB."));
            const QByteArray bytes = QByteArray::fromBase64(text);
            if (bytes.isEmpty() || bytes.size() > 10000000)
                throw failure("ResourceLimit", QStringLiteral("Invalid resource size."));
            result["bytes"] = Json::binary(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
        }
    } catch (...) {
        failed = std::current_exception();
    }
    try {
        co_await cancelResource(p, requestId);
    } catch (...) {
        failed = std::current_exception();
    }
    p->downloads.remove(requestId);
    if (failed)
        std::rethrow_exception(failed);
    co_return result;
}

Task<void> WindowsBrowserAgentBridge::cancelResource(std::shared_ptr<Page> p, QString requestId)
{
    if (!p->downloads.contains(requestId))
        co_return;
    p->downloads[requestId].complete();
    if (p->detached || disposed_)
        co_return;
    const QString abort = QStringLiteral("globalThis.__browserDownloads?.get(") + toJsonText(Json(requestId)) + QStringLiteral(")?.abort(); return true;");
    co_await evaluateIn(p, abort, 2000);
}

// ---------------------------------------------------------------------------------------------
// Sessions and cookies

Json WindowsBrowserAgentBridge::beginSession(const Json& arguments)
{
    const QString owner = textOf(arguments, "owner");
    const QString session = textOf(arguments, "session");
    if (!disposed_ && endedSessions_ == 0 && !(owner_ && *owner_ != owner) && !(session_ && *session_ != session)) {
        bool foreign = false;
        for (const auto& p : std::as_const(pages_))
            if (!p->detached && p->profile != windowsBrowserProfile(owner))
                foreign = true;
        if (!foreign) {
            owner_ = owner;
            session_ = session;
            Json reply = Json::object();
            reply["restore"] = true;
            return reply;
        }
    }
    throw failure("SessionChanged", QStringLiteral("This browser session has ended. Reopen the tab."));
}

Task<void> WindowsBrowserAgentBridge::endSession(Json arguments)
{
    if (!session_ || *session_ != textOf(arguments, "session"))
        co_return;
    session_.reset();
    ++endedSessions_;
    if (cookieTimer_) {
        cookieTimer_->stop();
        cookieTimer_->deleteLater();
        cookieTimer_ = nullptr;
    }
    pendingScripts_.clear();
    pendingCookies_.clear();
    const QList<std::shared_ptr<Page>> all = pages_.values();
    for (const auto& p : all) {
        p->inputActive = false;
        p->detached = true;
        ++p->cancelEpoch;
        ++p->generation;
    }
    std::exception_ptr first;
    for (const auto& p : all) {
        try {
            co_await teardown(p);
        } catch (...) {
            if (!first)
                first = std::current_exception();
        }
    }
    if (first)
        std::rethrow_exception(first);
}

QList<std::shared_ptr<WindowsBrowserAgentBridge::Page>> WindowsBrowserAgentBridge::sessionPages() const
{
    QList<std::shared_ptr<Page>> list;
    const QString profile = windowsBrowserProfile(owner_);
    for (const auto& p : pages_)
        if (!p->detached && p->controller && p->profile == profile)
            list << p;
    std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a->nativeId < b->nativeId; });
    return list;
}

void WindowsBrowserAgentBridge::checkSession(const QString& session) const
{
    if (disposed_ || !session_ || *session_ != session)
        throw failure("SessionChanged", QStringLiteral("The browser account changed."));
}

Task<Json> WindowsBrowserAgentBridge::exportCookies(Json arguments)
{
    const QString session = textOf(arguments, "session");
    auto step22 = cookieChain_.run([this, session]() -> Task<Json> {
        checkSession(session);
        const QList<std::shared_ptr<Page>> pages = sessionPages();
        if (pages.isEmpty())
            throw failure("Unavailable", QStringLiteral("No browser profile is open; its login snapshot was not changed."));
        QPointer<WebviewController> controller = pages.first()->controller;
        const QList<WebviewCookie> cookies = co_await controller->getCookies();
        checkSession(session);
        Json list = Json::array();
        for (const WebviewCookie& c : cookies)
            list.push_back(cookieMap(c));
        co_return list;
    });
    co_return co_await std::move(step22);
}

Task<Json> WindowsBrowserAgentBridge::importCookies(Json arguments)
{
    const QString session = textOf(arguments, "session");
    QList<Json> cookies;
    for (const Json& c : at(arguments, "cookies"))
        cookies << (c.is_object() ? c : Json::object());
    auto step23 = cookieChain_.run([this, session, cookies]() -> Task<Json> {
        checkSession(session);
        const QList<std::shared_ptr<Page>> pages = sessionPages();
        if (pages.isEmpty()) {
            pendingCookies_.insert(owner_.value_or(QStringLiteral("guest")), cookies);
            co_return Json(cookies.size());
        }
        QPointer<WebviewController> controller = pages.first()->controller;
        const QList<WebviewCookie> present = co_await controller->getCookies();
        checkSession(session);
        // Saved cookies never overwrite a profile that has its own.
        if (!present.isEmpty())
            co_return Json(cookies.size());
        for (const Json& map : cookies) {
            checkSession(session);
            if (const std::optional<WebviewCookie> cookie = cookieFromMap(map)) {
                if (!controller)
                    throw failure("PageClosed", QStringLiteral("The browser page was closed."));
                co_await controller->setCookie(*cookie);
            }
            checkSession(session);
        }
        co_return Json(cookies.size());
    });
    co_return co_await std::move(step23);
}

// ---------------------------------------------------------------------------------------------
// Attachment and event intake

Task<void> WindowsBrowserAgentBridge::attach(WebviewController* controllerPointer, std::optional<QString> owner)
{
    QPointer<WebviewController> controller(controllerPointer);
    const qint64 sessionEpoch = endedSessions_;
    auto attachCheck = [this, controller, owner, sessionEpoch] {
        if (disposed_ || endedSessions_ != 0 || endedSessions_ != sessionEpoch || !controller || profileOf(controller) != windowsBrowserProfile(owner)
            || (owner_ && owner_ != owner))
            throw failure("SessionChanged", QStringLiteral("The browser profile does not belong to this session. Reopen the tab."));
    };
    attachCheck();
    const qint64 nativeId = controller->textureId();
    if (const std::shared_ptr<Page> existing = pages_.value(nativeId)) {
        if (existing->controller == controller && !existing->detached)
            co_return;
        throw failure("SessionChanged", QStringLiteral("Reopen the browser tab."));
    }
    auto p = std::make_shared<Page>();
    p->controller = controller;
    p->nativeId = nativeId;
    p->profile = profileOf(controller);
    pages_.insert(nativeId, p);
    std::weak_ptr<Page> weak = p;
    p->events = connect(controller, &WebviewController::devToolsEvent, this, [this, weak](const Json& e) { onDevToolsEvent(weak, e); });
    std::exception_ptr failed;
    try {
        {
            auto step24 = scope_.run([this, p, owner, sessionEpoch] { return restorePending(p, owner, sessionEpoch); });
            co_await std::move(step24);
        }
        attachCheck();
        if (p->detached || pages_.value(nativeId) != p)
            throw failure("PageClosed", QStringLiteral("The browser tab closed while attaching."));
    } catch (...) {
        failed = std::current_exception();
    }
    if (failed) {
        p->detached = true;
        QObject::disconnect(p->events);
        if (pages_.value(nativeId) == p)
            pages_.remove(nativeId);
        std::rethrow_exception(failed);
    }
    if (!cookieTimer_) {
        cookieTimer_ = new QTimer(this);
        cookieTimer_->setInterval(5000);
        connect(cookieTimer_, &QTimer::timeout, this, [this] { pollCookies(); });
        cookieTimer_->start();
    }
}

Task<void> WindowsBrowserAgentBridge::restorePending(std::shared_ptr<Page> p, std::optional<QString> owner, qint64 sessionEpoch)
{
    {
        auto step25 = cookieChain_.run([this, p, owner, sessionEpoch]() -> Task<void> {
        QPointer<WebviewController> controller = p->controller;
        auto check = [this, controller, owner, sessionEpoch] {
            if (disposed_ || endedSessions_ != 0 || endedSessions_ != sessionEpoch || !controller || profileOf(controller) != windowsBrowserProfile(owner)
                || (owner_ && owner_ != owner))
                throw failure("SessionChanged", QStringLiteral("The browser profile does not belong to this session. Reopen the tab."));
        };
        check();
        const QString key = owner.value_or(QStringLiteral("guest"));
        if (!pendingCookies_.contains(key))
            co_return;
        const QList<Json> waiting = pendingCookies_.value(key);
        const QList<WebviewCookie> present = co_await controller->getCookies();
        check();
        if (present.isEmpty())
            for (const Json& map : waiting) {
                check();
                if (const std::optional<WebviewCookie> cookie = cookieFromMap(map))
                    co_await controller->setCookie(*cookie);
                check();
            }
        // Only when no newer list replaced it meanwhile.
        if (pendingCookies_.contains(key) && pendingCookies_.value(key) == waiting)
            pendingCookies_.remove(key);
    });
        co_await std::move(step25);
    }
}

void WindowsBrowserAgentBridge::onDevToolsEvent(const std::weak_ptr<Page>& weak, const Json& event)
{
    const std::shared_ptr<Page> p = weak.lock();
    if (!p || disposed_ || p->detached)
        return;
    // A failing handler costs this one event, never the view's subscription.
    try {
        handleDevToolsEvent(p, event);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "[browser_agent] page event failed: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "[browser_agent] page event failed\n");
    }
}

void WindowsBrowserAgentBridge::handleDevToolsEvent(const std::shared_ptr<Page>& p, const Json& event)
{
    const QString method = textOf(event, "method");
    const Json params = at(event, "params").is_object() ? event.at("params") : Json::object();
    auto make = [](const char* type, const QString& message) {
        Json e = Json::object();
        e["type"] = type;
        e["message"] = message;
        return e;
    };
    if (method.startsWith(QLatin1String("Network."))) {
        if (!p->observationId || textOf(params, "observationId") != *p->observationId)
            return;
        static const QHash<QString, QString> kinds{{QStringLiteral("Network.requestWillBeSent"), QStringLiteral("request")},
                                                   {QStringLiteral("Network.responseReceived"), QStringLiteral("response")},
                                                   {QStringLiteral("Network.loadingFinished"), QStringLiteral("finished")},
                                                   {QStringLiteral("Network.loadingFailed"), QStringLiteral("failed")},
                                                   {QStringLiteral("Network.requestServedFromCache"), QStringLiteral("cache")}};
        const QString kind = kinds.value(method);
        if (kind.isEmpty())
            return;
        Json e = Json::object();
        e["type"] = "network";
        e["observationId"] = *p->observationId;
        e["kind"] = kind;
        e["requestId"] = at(params, "requestId");
        e["timestamp"] = at(params, "timestamp");
        if (at(params, "wallTime").is_number())
            e["observedAt"] = params["wallTime"].get<double>() * 1000;
        e["frameId"] = at(params, "frameId");
        e["resourceType"] = at(params, "type");
        if (const Json request = at(params, "request"); request.is_object()) {
            e["url"] = at(request, "url");
            e["method"] = at(request, "method");
        }
        if (const Json response = at(params, "response"); response.is_object()) {
            e["status"] = at(response, "status");
            e["fromCache"] = isTrue(response, "fromDiskCache");
            e["fromServiceWorker"] = isTrue(response, "fromServiceWorker");
        }
        if (const Json redirect = at(params, "redirectResponse"); redirect.is_object())
            e["redirectStatus"] = at(redirect, "status");
        if (kind == QLatin1String("failed")) {
            e["failure"] = optTextOf(params, "errorText").value_or(optTextOf(params, "blockedReason").value_or(QStringLiteral("Unknown network failure")));
            e["cancelled"] = isTrue(params, "canceled");
        }
        emitEvent(p, std::move(e));
        return;
    }
    if (method == QLatin1String("Page.frameStartedLoading") || method == QLatin1String("Page.frameStoppedLoading")) {
        if (p->mainFrameId && textOf(params, "frameId") == *p->mainFrameId)
            p->loading = method == QLatin1String("Page.frameStartedLoading");
    } else if (method == QLatin1String("Page.frameNavigated")) {
        const Json frame = at(params, "frame");
        if (frame.is_object() && !frame.contains("parentId")) {
            p->mainFrameId = textOf(frame, "id");
            p->loading = false;
            invalidateDocument(*p);
            p->dialogId.reset();
            p->agentDialog = false;
            emitEvent(p, make("navigation", textOf(frame, "url")));
        }
    } else if (method == QLatin1String("Runtime.executionContextsCleared")) {
        invalidateDocument(*p);
    } else if (method == QLatin1String("Page.fileChooserOpened")) {
        const qint64 sequence = ++p->chooserSequence;
        p->fileChooser.reset();
        scope_.spawn([this, p, params, sequence] { return checkFileChooser(p, params, sequence); }, "browser file chooser");
    } else if (method == QLatin1String("QV.scriptDialog")) {
        const Json id = at(params, "dialogId");
        p->dialogId = id.is_string() ? QString::fromStdString(id.get<std::string>()) : QString::fromUtf8(toJsonBytes(id));
        p->agentDialog = isTrue(params, "agent");
        if (p->agentDialog) {
            static const char* const kinds[] = {"alert", "confirm", "prompt", "beforeunload"};
            Json e = make("dialog", textOf(params, "message"));
            e["kind"] = kinds[std::clamp<qint64>(integerOf(at(params, "kind")).value_or(0), 0, 3)];
            e["dialogId"] = *p->dialogId;
            emitEvent(p, std::move(e));
        }
    } else if (method == QLatin1String("QV.dialogClosed") || method == QLatin1String("Page.javascriptDialogClosed")) {
        p->dialogId.reset();
        p->agentDialog = false;
        emitEvent(p, make("dialogClosed", QString()));
    } else if (method == QLatin1String("Runtime.bindingCalled")) {
        if (textOf(params, "name") != kBinding || !p->executionContextId || integerOf(at(params, "executionContextId")) != p->executionContextId)
            return;
        const Json payload = at(params, "payload");
        if (!payload.is_string() || QString::fromStdString(payload.get<std::string>()).size() > 4096)
            return;
        const std::optional<Json> report = tryParseJson(QByteArray::fromStdString(payload.get<std::string>()));
        if (report && report->is_object() && textOf(*report, "type") == QLatin1String("error"))
            emitEvent(p, *report);
    } else if (method == QLatin1String("Runtime.exceptionThrown")) {
        emitEvent(p, make("error", optTextOf(at(params, "exceptionDetails"), "text").value_or(QStringLiteral("Browser script error"))));
    }
}

Task<void> WindowsBrowserAgentBridge::checkFileChooser(std::shared_ptr<Page> p, Json params, qint64 sequence)
{
    try {
        const qint64 generation = p->generation;
        const Json tree = co_await cdp(p, QStringLiteral("Page.getFrameTree"), Json::object());
        if (textOf(params, "frameId") != textOf(at(at(tree, "frameTree"), "frame"), "id"))
            throw failure("Unavailable", QStringLiteral("File uploads from child frames require user takeover."));
        Json describe = Json::object();
        describe["backendNodeId"] = at(params, "backendNodeId");
        const Json node = co_await cdp(p, QStringLiteral("DOM.describeNode"), std::move(describe));
        page(p->nativeId);
        if (p->generation != generation || p->chooserSequence != sequence)
            co_return;
        const Json described = at(node, "node");
        const Json attributes = at(described, "attributes").is_array() ? described["attributes"] : Json::array();
        std::optional<QString> type, accept;
        bool directory = false;
        for (size_t i = 0; i + 1 < attributes.size(); i += 2) {
            const QString name = attributes[i].is_string() ? QString::fromStdString(attributes[i].get<std::string>()).toLower() : QString();
            const QString value = attributes[i + 1].is_string() ? QString::fromStdString(attributes[i + 1].get<std::string>()) : QString();
            if (name == QLatin1String("type"))
                type = value.toLower();
            else if (name == QLatin1String("accept"))
                accept = value;
            else if (name == QLatin1String("webkitdirectory"))
                directory = true;
        }
        if (textOf(described, "nodeName") != QLatin1String("INPUT") || type != QLatin1String("file") || directory)
            throw failure("Unavailable", QStringLiteral("Only regular native file inputs are supported."));
        Json chooser = params;
        chooser["accept"] = accept.value_or(QString());
        chooser["attributes"] = toJsonText(attributes);
        chooser["generation"] = generation;
        p->fileChooser = chooser;
        ++p->fileChooserSerial;
        Json e = Json::object();
        e["type"] = "fileChooser";
        e["dialogId"] = at(params, "dialogId");
        e["message"] = "File upload";
        e["accept"] = accept.value_or(QString());
        e["multiple"] = textOf(params, "mode") == QLatin1String("selectMultiple");
        emitEvent(p, std::move(e));
    } catch (const BrowserAgentException& e) {
        Json error = Json::object();
        error["type"] = "error";
        error["message"] = QString(QStringLiteral("File chooser unavailable: ") + e.text());
        emitEvent(p, std::move(error));
    }
}

void WindowsBrowserAgentBridge::pollCookies()
{
    if (disposed_ || cookieObserving_ || !session_)
        return;
    scope_.spawn([this] { return pollCookiesNow(); }, "browser cookie poll");
}

Task<void> WindowsBrowserAgentBridge::pollCookiesNow()
{
    const QList<std::shared_ptr<Page>> pages = sessionPages();
    if (pages.isEmpty())
        co_return;
    cookieObserving_ = true;
    const std::optional<QString> session = session_;
    const qint64 epoch = endedSessions_;
    const std::shared_ptr<Page> first = pages.first();
    try {
        const QList<WebviewCookie> cookies = co_await first->controller->getCookies();
        if (!disposed_ && session_ == session && endedSessions_ == epoch && !first->detached && first->controller) {
            const QString digest = cookieDigestOf(cookies);
            if (digest != cookieDigest_) {
                cookieDigest_ = digest;
                Json e = Json::object();
                e["type"] = "cookiesChanged";
                e["message"] = "";
                emitEvent(first, std::move(e));
            }
        }
    } catch (...) {
    }
    cookieObserving_ = false;
}

// ---------------------------------------------------------------------------------------------

void WindowsBrowserAgentBridge::dispose()
{
    if (disposed_)
        return;
    disposed_ = true;
    ++endedSessions_;
    if (cookieTimer_) {
        cookieTimer_->stop();
        cookieTimer_->deleteLater();
        cookieTimer_ = nullptr;
    }
    const QList<std::shared_ptr<Page>> all = pages_.values();
    for (const auto& p : all) {
        QObject::disconnect(p->events);
        if (p->detached)
            continue;
        p->inputActive = false;
        p->detached = true;
        ++p->cancelEpoch;
        ++p->generation;
        scope_.spawn([this, p] { return logCleanupFailure(cancelPage(p, true)); }, "browser cleanup");
    }
    pages_.clear();
    listeners_.clear();
    pendingScripts_.clear();
    pendingCookies_.clear();
    BrowserAgentNativeBridge::dispose();
}

} // namespace tallisk
