/*
 * Turns the application's calls on a web view into messages to the web view host, and the host's
 * events into Qt signals. Creation asks the plugin for a view, and the texture id it answers leads
 * to the channel that carries calls out and events and permission requests in. initialize must
 * have finished before a view's calls are made, as there is no channel until then; clearing a
 * profile's cookies and releasing the focus go to the plugin itself and need no view. Once
 * disposed, calls made through send do nothing, while a bare call throws.
 */
#include "webview/webview_controller.h"

#include "utils/async/shared_task.h"
#include "utils/failures.h"
#include "webview/webview_plugin.h"

#include <QtCore/QHash>
#include <QtCore/QTimeZone>

#include <cmath>
#include <stdexcept>

namespace tallisk {

namespace {

const QString kNotInitialized = QStringLiteral("WebviewController is not initialized. Call initialize() first.");

// Reports an operation name outside the fixed lists below, before anything is sent. For the name
// foo the text reads: Invalid argument (method): foo.
class WebviewArgumentError : public std::invalid_argument {
public:
    WebviewArgumentError(const QString& name, const QString& value)
        : std::invalid_argument(QString(QStringLiteral("Invalid argument (") + name + QStringLiteral("): ") + value).toStdString())
    {
    }
};

// uploadOperation takes the channel method's name from its caller, so this list is what keeps it
// from reaching other host methods.
const QStringList& uploadOperations()
{
    static const QStringList names{QStringLiteral("snapshotUpload"), QStringLiteral("selectUploadFiles"), QStringLiteral("cancelUploads")};
    return names;
}

// hostClipboardCall takes any name but clipboardState and clipboardWrite as a read, so a name
// added here needs its own branch there.
const QStringList& clipboardOperations()
{
    static const QStringList names{QStringLiteral("clipboardState"), QStringLiteral("clipboardRead"), QStringLiteral("clipboardWrite")};
    return names;
}

// A result arrives as JSON text inside a JSON string: the text [1,2] becomes an array of two
// numbers. A null reply stays null without parsing, and a reply of another type is an error, not a
// value.
Json decodeScriptReply(const Json& reply)
{
    if (reply.is_null())
        return nullptr;
    if (!reply.is_string())
        throw FormatError(QStringLiteral("A script reply must be a JSON text."));
    return parseJson(QString::fromStdString(reply.get<std::string>()));
}

// The tests run in this order because contains and at only make sense on an object that has the
// key. The result refers into the map, so the map has to outlive it.
const Json& requireType(const Json& map, const char* key, bool (Json::*check)() const noexcept)
{
    if (!map.is_object() || !map.contains(key) || !(map.at(key).*check)())
        throw JsonTypeError(QStringLiteral("cookie field \"%1\" has the wrong type").arg(QLatin1String(key)));
    return map.at(key);
}

} // namespace

// The bounds are those of the name table below, which has 19 entries, 0 to 18. A number let
// through beyond them would make webErrorStatusName read past its end.
WebErrorStatus webErrorStatusOf(qint64 number)
{
    if (number < 0 || number > 18)
        return WebErrorStatus::unknown;
    return static_cast<WebErrorStatus>(number);
}

// The status is used directly as the index, so the names must stay in the enum's numeric order:
// status 7 reads timeout, 13 hostNameNotResolved. A new status needs its name at the same position
// and a wider range in webErrorStatusOf.
QString webErrorStatusName(WebErrorStatus status)
{
    static const char* const names[] = {"unknown",
                                        "certificateCommonNameIsIncorrect",
                                        "certificateExpired",
                                        "clientCertificateContainsErrors",
                                        "certificateRevoked",
                                        "certificateIsInvalid",
                                        "serverUnreachable",
                                        "timeout",
                                        "errorHttpInvalidServerResponse",
                                        "connectionAborted",
                                        "connectionReset",
                                        "disconnected",
                                        "cannotConnect",
                                        "hostNameNotResolved",
                                        "operationCanceled",
                                        "redirectFailed",
                                        "unexpectedError",
                                        "validAuthenticationCredentialsRequired",
                                        "validProxyAuthenticationRequired"};
    return QLatin1String(names[static_cast<int>(status)]);
}

// Where Qt has no shape of its own a near one stands in: both zoom cursors show a cross, and a
// one-sided resize shows the two-headed arrow of its axis, so resizeUp and resizeDown look alike.
Qt::CursorShape webviewCursorByName(const QString& name)
{
    static const QHash<QString, Qt::CursorShape> shapes{
        {QStringLiteral("none"), Qt::BlankCursor},
        {QStringLiteral("basic"), Qt::ArrowCursor},
        {QStringLiteral("click"), Qt::PointingHandCursor},
        {QStringLiteral("forbidden"), Qt::ForbiddenCursor},
        {QStringLiteral("wait"), Qt::WaitCursor},
        {QStringLiteral("progress"), Qt::BusyCursor},
        {QStringLiteral("contextMenu"), Qt::ArrowCursor},
        {QStringLiteral("help"), Qt::WhatsThisCursor},
        {QStringLiteral("text"), Qt::IBeamCursor},
        {QStringLiteral("verticalText"), Qt::IBeamCursor},
        {QStringLiteral("cell"), Qt::CrossCursor},
        {QStringLiteral("precise"), Qt::CrossCursor},
        {QStringLiteral("move"), Qt::SizeAllCursor},
        {QStringLiteral("grab"), Qt::OpenHandCursor},
        {QStringLiteral("grabbing"), Qt::ClosedHandCursor},
        {QStringLiteral("noDrop"), Qt::ForbiddenCursor},
        {QStringLiteral("alias"), Qt::DragLinkCursor},
        {QStringLiteral("copy"), Qt::DragCopyCursor},
        {QStringLiteral("disappearing"), Qt::ArrowCursor},
        {QStringLiteral("allScroll"), Qt::SizeAllCursor},
        {QStringLiteral("resizeLeftRight"), Qt::SizeHorCursor},
        {QStringLiteral("resizeUpDown"), Qt::SizeVerCursor},
        {QStringLiteral("resizeUpLeftDownRight"), Qt::SizeFDiagCursor},
        {QStringLiteral("resizeUpRightDownLeft"), Qt::SizeBDiagCursor},
        {QStringLiteral("resizeUp"), Qt::SizeVerCursor},
        {QStringLiteral("resizeDown"), Qt::SizeVerCursor},
        {QStringLiteral("resizeLeft"), Qt::SizeHorCursor},
        {QStringLiteral("resizeRight"), Qt::SizeHorCursor},
        {QStringLiteral("resizeUpLeft"), Qt::SizeFDiagCursor},
        {QStringLiteral("resizeUpRight"), Qt::SizeBDiagCursor},
        {QStringLiteral("resizeDownLeft"), Qt::SizeBDiagCursor},
        {QStringLiteral("resizeDownRight"), Qt::SizeFDiagCursor},
        {QStringLiteral("resizeColumn"), Qt::SplitHCursor},
        {QStringLiteral("resizeRow"), Qt::SplitVCursor},
        {QStringLiteral("zoomIn"), Qt::CrossCursor},
        {QStringLiteral("zoomOut"), Qt::CrossCursor},
    };
    // A name not in the table, the empty one included, shows the ordinary arrow, so an unfamiliar
    // cursor name never fails an event.
    return shapes.value(name, Qt::ArrowCursor);
}

WebviewController::WebviewController() = default;

// The host's view is not closed here, as that takes an awaited call; dispose makes it.
WebviewController::~WebviewController()
{
    if (channel_)
        QObject::disconnect(eventConnection_);
}

Task<void> WebviewController::initialize()
{
    if (disposed_)
        throw StateError(QStringLiteral("WebviewController.initialize() called after dispose."));
    if (initialized_)
        co_return;
    // Callers that arrive while creation runs join it instead of asking the host for a second
    // view.
    if (!creation_)
        creation_ = shareTask(scope_.run([this] { return create(); }));
    // The local copy keeps the shared result alive while this call waits, because a failing create
    // resets creation_ in the meantime.
    const SharedFuture<void> creation = *creation_;
    co_await creation;
}

Task<void> WebviewController::create()
{
    try {
        Json argument = Json::object();
        // Without a profile name the key is still sent, with null as its value.
        argument["profileName"] = profileName ? Json(*profileName) : Json(nullptr);
        const Json reply = co_await webviewPlugin().invoke(QStringLiteral("initialize"), std::move(argument));
        // The id is checked before use, since the channel lookup, the dispose message and the
        // error text below all depend on it.
        if (!reply.is_object() || !reply.contains("textureId") || !reply.at("textureId").is_number_integer())
            throw FormatError(QStringLiteral("The web view host gave no texture id."));
        textureId_ = reply.at("textureId").get<qint64>();
        channel_ = webviewPlugin().viewChannel(textureId_);
        if (!channel_)
            throw StateError(QStringLiteral("The web view host has no channel for view %1.").arg(textureId_));
        eventConnection_ = connect(channel_, &WebviewViewChannel::event, this, [this](const Json& e) { handleEvent(e); });
        channel_->setCallHandler([this](QString method, Json argument) { return handleMethodCall(std::move(method), std::move(argument)); });
        // Set only once the channel, the event connection and the call handler are in place, and
        // before the signal, so that a slot of initializedChanged can already make calls. Whoever
        // waits on ready_ is released last.
        initialized_ = true;
        Q_EMIT initializedChanged();
        ready_.complete();
    } catch (...) {
        // Forgetting the failed attempt lets a later initialize start a new one; otherwise it
        // would get the same failure again.
        creation_.reset();
        throw;
    }
}

Task<void> WebviewController::dispose()
{
    if (disposed_)
        co_return;
    // Set before the first await, so a second dispose returns at once, without waiting for the
    // first to finish, and initialize is refused from here on.
    disposed_ = true;
    // A creation under way is waited for, because the id needed to close the host's view is known
    // only at its end. If it fails, initialized_ stays false and the block below is skipped, so
    // its error is of no more use here.
    if (creation_) {
        try {
            co_await SharedFuture<void>(*creation_);
        } catch (...) {
        }
    }
    // Releases those waiting on ready_ even when creation failed or was never asked for; they
    // would otherwise wait forever.
    ready_.complete();
    if (initialized_) {
        // Events and host calls are cut off before the host is told, so nothing reaches this
        // object while the view is being torn down.
        QObject::disconnect(eventConnection_);
        if (channel_)
            channel_->setCallHandler(nullptr);
        // The host destroys the view's channel with the view: later calls fail instead of using it.
        channel_ = nullptr;
        // A refusal from the host is dropped because this side has already let go of the view.
        // Errors of other types still reach the caller.
        try {
            co_await webviewPlugin().invoke(QStringLiteral("dispose"), Json(textureId_));
        } catch (const WebviewPlatformError&) {
        }
    }
}

// The channel is the only test: it is missing before creation has got that far and again after
// dispose, and both cases throw the same StateError.
Task<Json> WebviewController::call(QString method, Json argument)
{
    if (!channel_)
        throw StateError(kNotInitialized);
    co_return co_await channel_->invoke(std::move(method), std::move(argument));
}

// For calls whose loss after dispose does not matter: they end quietly then, but before initialize
// they still throw through call. The name is kept as a bare pointer, so it must outlive the task;
// the callers here pass literals.
Task<void> WebviewController::send(const char* method, Json argument)
{
    if (disposed_)
        co_return;
    co_await call(QLatin1String(method), std::move(argument));
}

Task<void> WebviewController::loadUrl(QString url) { return send("loadUrl", Json(url)); }
Task<void> WebviewController::loadStringContent(QString html) { return send("loadStringContent", Json(html)); }
Task<void> WebviewController::reload() { return send("reload"); }
Task<void> WebviewController::stop() { return send("stop"); }
Task<void> WebviewController::goBack() { return send("goBack"); }
Task<void> WebviewController::goForward() { return send("goForward"); }

Task<Json> WebviewController::executeScript(QString script)
{
    // Null after dispose looks the same as a script whose result was null, so a caller that must
    // tell them apart has to know whether it disposed the view.
    if (disposed_)
        co_return nullptr;
    co_return decodeScriptReply(co_await call(QStringLiteral("executeScript"), Json(script)));
}

Task<Json> WebviewController::addScriptToExecuteOnDocumentCreated(QString script)
{
    if (disposed_)
        co_return nullptr;
    // The reply is passed on as it came; it is not unpacked as JSON text the way executeScript's
    // is.
    co_return co_await call(QStringLiteral("addScriptToExecuteOnDocumentCreated"), Json(script));
}

Task<void> WebviewController::setUserAgent(QString userAgent) { return send("setUserAgent", Json(userAgent)); }
Task<void> WebviewController::setZoomFactor(double factor) { return send("setZoomFactor", Json(factor)); }
// Widening to 64 bits keeps the colour positive: 0xFFFFFFFF travels as 4294967295, not as -1.
Task<void> WebviewController::setBackgroundColor(quint32 argb) { return send("setBackgroundColor", Json(qint64(argb))); }
Task<void> WebviewController::setPopupWindowPolicy(WebviewPopupWindowPolicy policy)
{
    return send("setPopupWindowPolicy", Json(static_cast<int>(policy)));
}
Task<void> WebviewController::clearCache() { return send("clearCache"); }
Task<void> WebviewController::focus() { return send("moveFocus"); }

Task<void> WebviewController::setSize(QSizeF size, QPointF offset, double ratio)
{
    // The values are told apart by position alone, and the ratio comes before the offset, unlike
    // in the parameters: 800 by 600 at offset 10, 20 with ratio 2 is sent as [800, 600, 2, 10,
    // 20].
    return send("setSize", Json::array({size.width(), size.height(), ratio, offset.x(), offset.y()}));
}

Task<void> WebviewController::setCursorPos(QPointF position) { return send("setCursorPos", Json::array({position.x(), position.y()})); }

Task<void> WebviewController::setPointerButtonState(PointerButton button, bool isDown)
{
    return send("setPointerButton", Json{{"button", static_cast<int>(button)}, {"isDown", isDown}});
}

Task<void> WebviewController::setPointerUpdate(WebviewPointerEventKind kind, qint64 pointer, QPointF position, double size, double pressure)
{
    // Here too the position gives the meaning: the pointer's id goes first and the kind second,
    // the reverse of the parameters.
    return send("setPointerUpdate", Json::array({pointer, static_cast<int>(kind), position.x(), position.y(), size, pressure}));
}

Task<void> WebviewController::setScrollDelta(double dx, double dy) { return send("setScrollDelta", Json::array({dx, dy})); }

Task<QList<WebviewCookie>> WebviewController::getCookies()
{
    QList<WebviewCookie> cookies;
    if (disposed_)
        co_return cookies;
    const Json reply = co_await call(QStringLiteral("getCookies"), nullptr);
    if (reply.is_null())
        co_return cookies;
    if (!reply.is_array())
        throw JsonTypeError(QStringLiteral("getCookies must answer a list"));
    // One malformed cookie throws and the whole list is lost with it; there is no partial result.
    // A null reply, by contrast, counts as no cookies.
    for (const Json& map : reply)
        cookies << cookieFromNative(map);
    co_return cookies;
}

Task<void> WebviewController::setCookie(WebviewCookie cookie) { return send("setCookie", cookieToNative(cookie)); }
Task<void> WebviewController::dismissAgentDialog() { return send("dismissAgentDialog"); }

// Uses call and not send, so after dispose it throws instead of passing quietly, and the caller
// cannot take the root as set.
Task<void> WebviewController::setFileRoot(QString root)
{
    co_await call(QStringLiteral("setFileRoot"), Json(root));
}

Task<void> WebviewController::cancelDownload(QString resultFilePath)
{
    co_await call(QStringLiteral("cancelDownload"), Json(resultFilePath));
}

Task<void> WebviewController::observeNetwork(std::optional<QString> observationId)
{
    // Built before the await: a conditional inside it is miscompiled and read the empty optional.
    Json argument = nullptr;
    if (observationId)
        argument = *observationId;
    co_await call(QStringLiteral("observeNetwork"), std::move(argument));
}

// The number answered is the epoch that replyScriptDialog and callDevTools accept. Calls that
// carry an older one are refused by the host, so it has to be kept for the calls that follow.
Task<qint64> WebviewController::agentState(bool active)
{
    const Json reply = co_await call(QStringLiteral("agentState"), Json(active));
    if (!reply.is_number_integer())
        throw FormatError(QStringLiteral("agentState must answer the native epoch."));
    co_return reply.get<qint64>();
}

Task<void> WebviewController::replyScriptDialog(qint64 dialogId, bool accept, std::optional<QString> promptText, std::optional<qint64> epoch)
{
    // Built key by key: braced lists inside coroutines are miscompiled by this compiler.
    Json argument = Json::object();
    argument["dialogId"] = dialogId;
    argument["accept"] = accept;
    // Without a text the key is left out, so an empty answer to a prompt stays distinct from no
    // answer text at all. The epoch is treated the same way.
    if (promptText)
        argument["promptText"] = *promptText;
    if (epoch)
        argument["epoch"] = *epoch;
    co_await call(QStringLiteral("replyScriptDialog"), std::move(argument));
}

Task<Json> WebviewController::uploadOperation(QString operation, Json arguments)
{
    // Checked before the channel is used, so a wrong name gives the same error whether or not a
    // view exists.
    if (!uploadOperations().contains(operation))
        throw WebviewArgumentError(QStringLiteral("method"), operation);
    co_return co_await call(operation, std::move(arguments));
}

Task<Json> WebviewController::clipboardOperation(QString operation, Json arguments)
{
    if (!clipboardOperations().contains(operation))
        throw WebviewArgumentError(QStringLiteral("method"), operation);
    co_return co_await call(operation, std::move(arguments));
}

Task<QString> WebviewController::writeBrowserAsset(Json arguments)
{
    const Json reply = co_await call(QStringLiteral("writeBrowserAsset"), std::move(arguments));
    if (!reply.is_string())
        throw FormatError(QStringLiteral("writeBrowserAsset must answer the written path."));
    co_return QString::fromStdString(reply.get<std::string>());
}

// params and release are sent as JSON text inside strings rather than as nested objects, and the
// answer comes back in that form, which is why it goes through decodeScriptReply. The optional
// keys appear only when given, and released only when true.
Task<Json> WebviewController::callDevTools(QString method, Json params, std::optional<qint64> epoch, std::optional<Json> release,
                                           bool released, std::optional<qint64> clipboardSequence)
{
    Json argument = Json::object();
    argument["method"] = method;
    argument["params"] = toJsonText(params).toStdString();
    if (epoch)
        argument["epoch"] = *epoch;
    if (release)
        argument["release"] = toJsonText(*release).toStdString();
    if (released)
        argument["released"] = true;
    if (clipboardSequence)
        argument["clipboardSequence"] = *clipboardSequence;
    co_return decodeScriptReply(co_await call(QStringLiteral("callDevTools"), std::move(argument)));
}

Task<void> WebviewController::deleteProfileCookies(QString profileName)
{
    // Only cookies are cleared and the profile's cache stays. The profile is named in the message,
    // so it need not be the one this controller was created with.
    Json argument{{"profileName", profileName}, {"cookies", true}, {"cache", false}};
    co_await webviewPlugin().invoke(QStringLiteral("clearBrowsingData"), std::move(argument));
}

Task<void> WebviewController::releaseFocus()
{
    // Asked of the plugin and not the channel, so it also works without a view. A platform error
    // is dropped, so callers cannot learn from this call whether the focus came back.
    try {
        co_await webviewPlugin().invoke(QStringLiteral("reclaimFocus"), nullptr);
    } catch (const WebviewPlatformError&) {
    }
}

// The expiry travels as seconds with a fraction: 1700000000500 milliseconds become 1700000000.5. A
// cookie without an expiry is sent as -1, which cookieFromNative turns back into none.
Json WebviewController::cookieToNative(const WebviewCookie& cookie)
{
    double expires = -1;
    if (cookie.expires)
        expires = double(cookie.expires->toMSecsSinceEpoch()) / 1000.0;
    return Json{{"name", cookie.name},         {"value", cookie.value},           {"domain", cookie.domain},
                {"path", cookie.path},         {"expires", expires},              {"isSecure", cookie.isSecure},
                {"isHttpOnly", cookie.isHttpOnly}, {"sameSite", static_cast<int>(cookie.sameSite)}};
}

// Every field is required and a missing or mistyped one throws, naming the key, so a half-filled
// cookie is never returned.
WebviewCookie WebviewController::cookieFromNative(const Json& map)
{
    WebviewCookie cookie;
    cookie.name = QString::fromStdString(requireType(map, "name", &Json::is_string).get<std::string>());
    cookie.value = QString::fromStdString(requireType(map, "value", &Json::is_string).get<std::string>());
    cookie.domain = QString::fromStdString(requireType(map, "domain", &Json::is_string).get<std::string>());
    cookie.path = QString::fromStdString(requireType(map, "path", &Json::is_string).get<std::string>());
    const double expires = requireType(map, "expires", &Json::is_number).get<double>();
    // Zero is a real date, the epoch itself; only negative numbers mean no expiry. Rounding
    // matters because the product can land just below a whole millisecond, and cutting it off
    // would lose one on the way back.
    if (expires >= 0)
        cookie.expires = QDateTime::fromMSecsSinceEpoch(qint64(std::llround(expires * 1000)), Qt::UTC);
    cookie.isSecure = requireType(map, "isSecure", &Json::is_boolean).get<bool>();
    cookie.isHttpOnly = requireType(map, "isHttpOnly", &Json::is_boolean).get<bool>();
    const qint64 sameSite = requireType(map, "sameSite", &Json::is_number_integer).get<qint64>();
    // A number outside 0 to 2 is read as lax instead of failing, unlike a value that is no
    // integer, which has thrown already.
    cookie.sameSite = sameSite >= 0 && sameSite <= 2 ? static_cast<WebviewCookieSameSite>(sameSite) : WebviewCookieSameSite::lax;
    return cookie;
}

void WebviewController::handleEvent(const Json& e)
{
    // Both tests come first: an event may still arrive while dispose waits for creation, and the
    // lookups below need an object. A type that matches no branch is ignored.
    if (disposed_ || !e.is_object())
        return;
    const QString type = jsonString(e, "type");
    const Json value = e.value("value", Json(nullptr));
    // Gives an empty string for a value that is not a string, so a malformed event still raises
    // its signal, with empty text.
    auto text = [&] { return value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString(); };
    if (type == QLatin1String("urlChanged")) {
        // Strict parsing is tried first and the tolerant one, which repairs small mistakes, only
        // after it fails. If neither gives a valid address, the signal carries the host's raw text
        // while address_ stays invalid.
        address_ = QUrl(text(), QUrl::StrictMode);
        if (!address_.isValid())
            address_ = QUrl(text());
        Q_EMIT urlChanged(address_.isValid() ? address_.toString() : text());
    } else if (type == QLatin1String("titleChanged")) {
        Q_EMIT titleChanged(text());
    } else if (type == QLatin1String("loadingStateChanged")) {
        const qint64 n = value.is_number_integer() ? value.get<qint64>() : 0;
        // Numbers are brought into the enum's range before the cast: a state of 5 is reported as
        // none. A value that is no integer was taken as 0 above.
        Q_EMIT loadingStateChanged(n >= 0 && n <= 2 ? static_cast<LoadingState>(n) : LoadingState::none);
    } else if (type == QLatin1String("onLoadError")) {
        Q_EMIT loadError(webErrorStatusOf(value.is_number_integer() ? value.get<qint64>() : 0));
    } else if (type == QLatin1String("historyChanged")) {
        Q_EMIT historyChanged(HistoryChanged{jsonBool(value, "canGoBack"), jsonBool(value, "canGoForward")});
    } else if (type == QLatin1String("downloadEvent")) {
        const qint64 kind = jsonInt(value, "kind");
        // Out-of-range kinds move to the nearest end here instead of to a fixed fallback: 7
        // becomes 3 and -1 becomes 0.
        Q_EMIT downloadEvent(WebviewDownloadEvent{static_cast<WebviewDownloadEventKind>(std::clamp<qint64>(kind, 0, 3)),
                                                  jsonString(value, "url"), jsonString(value, "resultFilePath"),
                                                  jsonInt(value, "bytesReceived"), jsonInt(value, "totalBytesToReceive")});
    } else if (type == QLatin1String("securityStateChanged")) {
        Q_EMIT securityStateChanged(text());
    } else if (type == QLatin1String("cursorChanged")) {
        Q_EMIT cursorChanged(webviewCursorByName(text()));
    } else if (type == QLatin1String("webMessageReceived")) {
        // The value is the message's JSON text. Text that does not parse gets a signal of its own
        // rather than an exception, which would leave through the event connection.
        if (const auto decoded = tryParseJson(text().toUtf8()))
            Q_EMIT webMessage(*decoded);
        else
            Q_EMIT webMessageError(QStringLiteral("FormatException: the web message is no valid JSON"));
    } else if (type == QLatin1String("containsFullScreenElementChanged")) {
        Q_EMIT containsFullScreenElementChanged(value.is_boolean() && value.get<bool>());
    } else if (type == QLatin1String("focus")) {
        // Stored before the signal, so slots that ask the controller for the focus see the new
        // state.
        hasNativeFocus_ = value.is_boolean() && value.get<bool>();
        Q_EMIT focusChanged(hasNativeFocus_);
    } else if (type == QLatin1String("devToolsEvent")) {
        const QString raw = text();
        const auto params = tryParseJson(raw.toUtf8());
        // The method name sits on the event itself, and only the parameters are in its value, as
        // text. If they do not parse, the event is still passed on with null parameters.
        Q_EMIT devToolsEvent(Json{{"method", jsonString(e, "method")}, {"params", params ? *params : Json(nullptr)}});
    } else if (type == QLatin1String("scriptDialog")) {
        Json params = Json::object();
        // A dialog's fields also lie on the event and not in its value. Each key is filled in,
        // with null where the host sent none, so listeners can read them without testing for
        // presence.
        for (const char* key : {"dialogId", "kind", "message", "defaultText", "agent", "origin"})
            params[key] = e.value(key, Json(nullptr));
        // Only a missing default text becomes an empty string; one sent as null stays null.
        if (!e.contains("defaultText"))
            params["defaultText"] = "";
        // Dialogs, launch questions and download questions share the devToolsEvent signal under
        // names starting with QV., so a listener has to tell them from the browser's own events by
        // method.
        Q_EMIT devToolsEvent(Json{{"method", "QV.scriptDialog"}, {"params", params}});
    } else if (type == QLatin1String("externalLaunch")) {
        // This and a download's question are answered with replyScriptDialog under their
        // dialog id, like a page's dialog.
        Json params = Json::object();
        for (const char* key : {"dialogId", "url", "scheme", "origin"})
            params[key] = e.value(key, Json(nullptr));
        Q_EMIT devToolsEvent(Json{{"method", "QV.externalLaunch"}, {"params", params}});
    } else if (type == QLatin1String("downloadRequest")) {
        Json params = Json::object();
        for (const char* key : {"dialogId", "name", "url", "origin"})
            params[key] = e.value(key, Json(nullptr));
        Q_EMIT devToolsEvent(Json{{"method", "QV.downloadRequest"}, {"params", params}});
    }
}

Task<Json> WebviewController::handleMethodCall(QString method, Json argument)
{
    // The host asks only this one thing of the controller. Another name gets an error instead of a
    // null, which would read as an undecided permission.
    if (method != QLatin1String("permissionRequested"))
        throw WebviewMissingMethodError(method);
    // Without a handler, or with a field missing, the answer is null, the same as the handler's
    // own none: neither allowed nor denied.
    if (!permissionRequested || !argument.is_object() || !argument.contains("url") || !argument.contains("permissionKind")
        || !argument.contains("isUserInitiated"))
        co_return nullptr;
    const qint64 kind = jsonInt(argument, "permissionKind");
    // The handler may take its time, as the host's call stays open until it answers. A kind
    // outside 0 to 6 is put to it as unknown and not dropped, so it can still be refused.
    const WebviewPermissionDecision decision = co_await permissionRequested(
        jsonString(argument, "url"), kind >= 0 && kind <= 6 ? static_cast<WebviewPermissionKind>(kind) : WebviewPermissionKind::unknown,
        jsonBool(argument, "isUserInitiated"));
    switch (decision) {
    case WebviewPermissionDecision::deny: co_return false;
    case WebviewPermissionDecision::allow: co_return true;
    case WebviewPermissionDecision::none: break;
    }
    co_return nullptr;
}

} // namespace tallisk
