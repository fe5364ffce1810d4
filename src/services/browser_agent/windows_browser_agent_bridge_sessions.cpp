// Which pages the bridge holds for whom: attaching views, sessions of an account, their cookies
// and the views' DevTools events.

#include "services/browser_agent/windows_browser_agent_bridge.h"

#include "services/browser_agent/windows_browser_agent_bridge_page.h"
#include "utils/failures.h"
#include "webview/webview_controller.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QTimer>

#include <cmath>
#include <cstdio>

namespace tallisk {

using namespace windows_bridge;

namespace {

// A null controller and one without a profile name both give the empty text, which callers compare
// with windowsBrowserProfile.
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
        // Rounds towards minus infinity so that the remainder below is never negative. With ms =
        // -1500 this gives -((1500 + 999) / 1000) = -2, the remainder is 500, and the sum is -1.5;
        // plain division would give -1 with a remainder of -500.
        const qint64 seconds = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
        map["expires"] = double(seconds) + double(ms - seconds * 1000) / 1000.0;
    }
    return map;
}

// Strict reader for the fields a cookie cannot do without: a missing key and a value of another
// type both throw, where optional fields fall back to a default.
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
    // Without a numeric expiry the cookie keeps none and becomes a session cookie.
    if (expires.is_number()) {
        // The map carries seconds with a fraction, QDateTime takes whole milliseconds:
        // 1700000000.1234 becomes 1700000000123.
        const double ms = std::round(expires.get<double>() * 1000);
        // Must come before the cast to qint64, which is undefined for infinities, NaN and values
        // that do not fit.
        if (!std::isfinite(ms) || std::abs(ms) > 8.64e15)
            throw FormatError(QStringLiteral("cookie expiry out of range"));
        cookie.expires = QDateTime::fromMSecsSinceEpoch(qint64(ms), Qt::UTC);
        // Returning here skips the text checks below, so an expired entry does not fail even if
        // its name or value is missing.
        if (*cookie.expires < QDateTime::currentDateTimeUtc())
            return std::nullopt;
    }
    const std::optional<qint64> sameSite = integerOf(at(map, "sameSite"));
    // Clamped so that the cast always gets 0, 1 or 2: a missing value becomes 1, 7 becomes 2 and
    // -4 becomes 0.
    cookie.sameSite = static_cast<WebviewCookieSameSite>(std::clamp<qint64>(sameSite.value_or(1), 0, 2));
    cookie.name = requireText(map, "name");
    cookie.value = requireText(map, "value");
    cookie.domain = requireText(map, "domain");
    cookie.path = requireText(map, "path");
    cookie.isSecure = isTrue(map, "secure");
    cookie.isHttpOnly = isTrue(map, "httpOnly");
    return cookie;
}

// Fingerprint of a whole cookie set, used by pollCookiesNow to notice a change without keeping the
// cookies. Every field of the cookie map form takes part, so a new value or expiry alone changes
// the result.
QString cookieDigestOf(const QList<WebviewCookie>& cookies)
{
    QStringList lines;
    for (const WebviewCookie& c : cookies) {
        // A JSON array keeps the field borders: name "ab" with domain "c" differs from name "a"
        // with domain "bc", which plain joining would merge.
        Json line = Json::array();
        line.push_back(c.name.toStdString());
        line.push_back(c.domain.toStdString());
        line.push_back(c.path.toStdString());
        line.push_back(c.value.toStdString());
        // Null keeps a session cookie apart from one that expires at millisecond 0.
        line.push_back(c.expires ? Json(c.expires->toMSecsSinceEpoch()) : Json(nullptr));
        line.push_back(c.isSecure);
        line.push_back(c.isHttpOnly);
        line.push_back(static_cast<int>(c.sameSite));
        lines << toJsonText(line);
    }
    // Sorting makes the digest independent of the order in which the view lists its cookies.
    lines.sort();
    Json all = Json::array();
    for (const QString& l : lines)
        all.push_back(l.toStdString());
    return QString::fromLatin1(QCryptographicHash::hash(toJsonBytes(all), QCryptographicHash::Sha256).toHex());
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Sessions and cookies

Json WindowsBrowserAgentBridge::beginSession(const Json& arguments)
{
    const QString owner = textOf(arguments, "owner");
    const QString session = textOf(arguments, "session");
    // Repeating the call with the same owner and session succeeds again; another owner or session
    // is refused while one is set. After the first endSession the counter is no longer 0, so this
    // bridge object accepts no further session.
    if (!disposed_ && endedSessions_ == 0 && !(owner_ && *owner_ != owner) && !(session_ && *session_ != session)) {
        // Views can be attached before a session begins. Each one still attached must then belong
        // to the profile of this owner, or the session is refused and neither owner_ nor session_
        // changes.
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

// Closes the session in two passes: first all state is invalidated without suspending, then each
// page is torn down with awaits. Operations that resume during teardown thus already find the
// session gone.
Task<void> WindowsBrowserAgentBridge::endSession(Json arguments)
{
    // A late call for a session that is not the current one does nothing and reports no error.
    if (!session_ || *session_ != textOf(arguments, "session"))
        co_return;
    // From here on checkSession throws for every session name, which stops cookie work that is
    // suspended in an await.
    session_.reset();
    ++endedSessions_;
    if (cookieTimer_) {
        cookieTimer_->stop();
        cookieTimer_->deleteLater();
        cookieTimer_ = nullptr;
    }
    pendingScripts_.clear();
    pendingCookies_.clear();
    // A copy of the list, because other code may change pages_ while teardown is awaited; it also
    // keeps the pages alive.
    const QList<std::shared_ptr<Page>> all = pages_.values();
    // All pages are marked before the first teardown, so an event for a later page is ignored
    // while an earlier one is still closing.
    for (const auto& p : all) {
        p->inputActive = false;
        p->detached = true;
        ++p->cancelEpoch;
        ++p->generation;
    }
    // One failing teardown does not keep the remaining pages from being closed. The first
    // exception is kept and thrown at the end, later ones are dropped.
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

// Attached pages of the current owner's profile whose controller still exists. Callers may use the
// controller of first() right away, but must check it again after an await.
QList<std::shared_ptr<WindowsBrowserAgentBridge::Page>> WindowsBrowserAgentBridge::sessionPages() const
{
    QList<std::shared_ptr<Page>> list;
    const QString profile = windowsBrowserProfile(owner_);
    for (const auto& p : pages_)
        if (!p->detached && p->controller && p->profile == profile)
            list << p;
    // Ordering by nativeId makes first() the same page on each call as long as the set of pages is
    // unchanged.
    std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a->nativeId < b->nativeId; });
    return list;
}

// Called again after each await in the cookie operations, since the session may end or the bridge
// be disposed while they are suspended. Having no session counts as a mismatch.
void WindowsBrowserAgentBridge::checkSession(const QString& session) const
{
    if (disposed_ || !session_ || *session_ != session)
        throw failure("SessionChanged", QStringLiteral("The browser account changed."));
}

// Reads the cookies through one open page of the profile. Like import and restore, the work runs
// through cookieChain_, and the session is checked when the work starts there, not only when it is
// requested.
Task<Json> WindowsBrowserAgentBridge::exportCookies(Json arguments)
{
    const QString session = textOf(arguments, "session");
    auto step22 = cookieChain_.run([this, session]() -> Task<Json> {
        checkSession(session);
        // No open page is an error and not an empty list, which the caller could not tell from a
        // profile without cookies.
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

// Puts saved cookies into the profile, or keeps them for restorePending when no page is open. The
// reply is the number of cookies received, even if some were expired, the profile had its own, or
// the list is only waiting.
Task<Json> WindowsBrowserAgentBridge::importCookies(Json arguments)
{
    const QString session = textOf(arguments, "session");
    QList<Json> cookies;
    // An entry that is not an object becomes an empty one, so it still counts in the reply; it
    // fails in requireText if it gets as far as being set.
    for (const Json& c : at(arguments, "cookies"))
        cookies << (c.is_object() ? c : Json::object());
    auto step23 = cookieChain_.run([this, session, cookies]() -> Task<Json> {
        checkSession(session);
        const QList<std::shared_ptr<Page>> pages = sessionPages();
        if (pages.isEmpty()) {
            // The key must match the one restorePending builds, including "guest" for no owner. A
            // newer list replaces the one already waiting under that key.
            pendingCookies_.insert(owner_.value_or(QStringLiteral("guest")), cookies);
            co_return Json(cookies.size());
        }
        QPointer<WebviewController> controller = pages.first()->controller;
        const QList<WebviewCookie> present = co_await controller->getCookies();
        checkSession(session);
        // Saved cookies never overwrite a profile that has its own.
        if (!present.isEmpty())
            co_return Json(cookies.size());
        // Cookies are set one at a time, with the session checked around each. If an entry is
        // malformed or the session changes midway, the loop throws and the cookies set before stay
        // in the profile.
        for (const Json& map : cookies) {
            checkSession(session);
            if (const std::optional<WebviewCookie> cookie = cookieFromMap(map)) {
                // The view may have been destroyed during the previous setCookie, which turns the
                // QPointer null.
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
    // Registers a view and restores what waits for its profile. The page enters pages_ before the
    // first await, so a second attach of the same view finds it and returns at once, possibly
    // before restoring is finished.
    QPointer<WebviewController> controller(controllerPointer);
    const qint64 sessionEpoch = endedSessions_;
    // Run before anything is registered and again after restoring, because the view, the session
    // or the bridge may have gone in between. An unset owner_ is accepted, which lets a view
    // attach before beginSession.
    auto attachCheck = [this, controller, owner, sessionEpoch] {
        if (disposed_ || endedSessions_ != 0 || endedSessions_ != sessionEpoch || !controller || profileOf(controller) != windowsBrowserProfile(owner)
            || (owner_ && owner_ != owner))
            throw failure("SessionChanged", QStringLiteral("The browser profile does not belong to this session. Reopen the tab."));
    };
    attachCheck();
    const qint64 nativeId = controller->textureId();
    if (const std::shared_ptr<Page> existing = pages_.value(nativeId)) {
        // Only the same live view counts as already attached. A different controller under this
        // id, or a page marked detached, has to be reopened.
        if (existing->controller == controller && !existing->detached)
            co_return;
        throw failure("SessionChanged", QStringLiteral("Reopen the browser tab."));
    }
    auto p = std::make_shared<Page>();
    p->controller = controller;
    p->nativeId = nativeId;
    p->profile = profileOf(controller);
    pages_.insert(nativeId, p);
    // The subscription holds the page weakly so that the connection stored in the page does not
    // keep it alive. With the bridge as context object, the connection also ends when the bridge
    // is destroyed.
    std::weak_ptr<Page> weak = p;
    p->events = connect(controller, &WebviewController::devToolsEvent, this, [this, weak](const Json& e) { onDevToolsEvent(weak, e); });
    std::exception_ptr failed;
    try {
        {
            auto step24 = scope_.run([this, p, owner, sessionEpoch] { return restorePending(p, owner, sessionEpoch); });
            co_await std::move(step24);
        }
        attachCheck();
        // The page may have been detached or replaced under its id during the await, even though
        // the session is still valid.
        if (p->detached || pages_.value(nativeId) != p)
            throw failure("PageClosed", QStringLiteral("The browser tab closed while attaching."));
    } catch (...) {
        failed = std::current_exception();
    }
    if (failed) {
        // Undoes the registration. Setting detached first makes work that still holds the page see
        // it as closed.
        p->detached = true;
        QObject::disconnect(p->events);
        // Removes the entry only if it is still this page, so a page registered later under the
        // same id survives.
        if (pages_.value(nativeId) == p)
            pages_.remove(nativeId);
        std::rethrow_exception(failed);
    }
    // One timer serves all pages. It starts with the first successful attach, ticks every 5
    // seconds and is dropped by endSession.
    if (!cookieTimer_) {
        cookieTimer_ = new QTimer(this);
        cookieTimer_->setInterval(5000);
        connect(cookieTimer_, &QTimer::timeout, this, [this] { pollCookies(); });
        cookieTimer_->start();
    }
}

// Hands a list stored by importCookies to the first view that opens for the profile. If a check or
// a setCookie throws, the removal at the end is not reached and the list keeps waiting.
Task<void> WindowsBrowserAgentBridge::restorePending(std::shared_ptr<Page> p, std::optional<QString> owner, qint64 sessionEpoch)
{
    {
        auto step25 = cookieChain_.run([this, p, owner, sessionEpoch]() -> Task<void> {
        QPointer<WebviewController> controller = p->controller;
        // Applies the conditions of attach again, because the session or view can change while
        // this work waits its turn and during each await.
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
        // A profile with cookies of its own is left as it is; the waiting list is then still
        // removed below.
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

// Entry point of the signal. A page that is gone or detached ignores its events, which covers
// those arriving while teardown is awaited.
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

// Translates DevTools events into the bridge's own events and updates the page state that other
// operations read. An unknown method falls through without effect.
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
        // Network events count only while an observation runs and only if they carry its id, so
        // late ones from an earlier observation are dropped.
        if (!p->observationId || textOf(params, "observationId") != *p->observationId)
            return;
        static const QHash<QString, QString> kinds{{QStringLiteral("Network.requestWillBeSent"), QStringLiteral("request")},
                                                   {QStringLiteral("Network.responseReceived"), QStringLiteral("response")},
                                                   {QStringLiteral("Network.loadingFinished"), QStringLiteral("finished")},
                                                   {QStringLiteral("Network.loadingFailed"), QStringLiteral("failed")},
                                                   {QStringLiteral("Network.requestServedFromCache"), QStringLiteral("cache")}};
        const QString kind = kinds.value(method);
        // Network methods outside the table have no kind and are not passed on.
        if (kind.isEmpty())
            return;
        Json e = Json::object();
        e["type"] = "network";
        e["observationId"] = *p->observationId;
        e["kind"] = kind;
        e["requestId"] = at(params, "requestId");
        e["timestamp"] = at(params, "timestamp");
        // DevTools gives wallTime in seconds, the event carries milliseconds: 1700000000.5 becomes
        // 1700000000500. The field is left out when there is no number.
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
        // A redirect arrives as part of the next request, so its status is reported beside that
        // request's url.
        if (const Json redirect = at(params, "redirectResponse"); redirect.is_object())
            e["redirectStatus"] = at(redirect, "status");
        if (kind == QLatin1String("failed")) {
            // Takes the error text, then the reason for blocking, then a fixed text, so a failed
            // request has a message whenever both are absent.
            e["failure"] = optTextOf(params, "errorText").value_or(optTextOf(params, "blockedReason").value_or(QStringLiteral("Unknown network failure")));
            e["cancelled"] = isTrue(params, "canceled");
        }
        emitEvent(p, std::move(e));
        return;
    }
    if (method == QLatin1String("Page.frameStartedLoading") || method == QLatin1String("Page.frameStoppedLoading")) {
        // Child frames load on their own and must not change the page's flag. Until the main
        // frame's id is known, these events have no effect.
        if (p->mainFrameId && textOf(params, "frameId") == *p->mainFrameId)
            p->loading = method == QLatin1String("Page.frameStartedLoading");
    } else if (method == QLatin1String("Page.frameNavigated")) {
        const Json frame = at(params, "frame");
        // Only a frame without a parent is the main one. Its navigation replaces the document, so
        // the dialog state of the old one is cleared along with it.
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
        // The number marks this opening as the newest. The previous chooser is dropped at once, so
        // none is available until the check below has accepted the new one.
        const qint64 sequence = ++p->chooserSequence;
        p->fileChooser.reset();
        scope_.spawn([this, p, params, sequence] { return checkFileChooser(p, params, sequence); }, "browser file chooser");
    } else if (method == QLatin1String("QV.scriptDialog")) {
        const Json id = at(params, "dialogId");
        // An id that is not a string is kept as its JSON text, so the number 7 becomes "7" and
        // dialogId has one type.
        p->dialogId = id.is_string() ? QString::fromStdString(id.get<std::string>()) : QString::fromUtf8(toJsonBytes(id));
        p->agentDialog = isTrue(params, "agent");
        // Other dialogs are only remembered by id; no event goes out for them here.
        if (p->agentDialog) {
            static const char* const kinds[] = {"alert", "confirm", "prompt", "beforeunload"};
            Json e = make("dialog", textOf(params, "message"));
            // The clamp keeps the index inside the four names: a missing kind gives 0, "alert",
            // and 9 gives 3, "beforeunload".
            e["kind"] = kinds[std::clamp<qint64>(integerOf(at(params, "kind")).value_or(0), 0, 3)];
            e["dialogId"] = *p->dialogId;
            emitEvent(p, std::move(e));
        }
    } else if (method == QLatin1String("QV.dialogClosed") || method == QLatin1String("Page.javascriptDialogClosed")) {
        p->dialogId.reset();
        p->agentDialog = false;
        // Sent for either method, even if no dialog was recorded.
        emitEvent(p, make("dialogClosed", QString()));
    } else if (method == QLatin1String("Runtime.bindingCalled")) {
        // Accepts reports only through the bridge's binding and from the current execution
        // context. The test for an unset context is needed because two empty optionals compare
        // equal.
        if (textOf(params, "name") != kBinding || !p->executionContextId || integerOf(at(params, "executionContextId")) != p->executionContextId)
            return;
        const Json payload = at(params, "payload");
        // The limit counts UTF-16 units after decoding, so 4096 is still accepted and 4097 is
        // dropped before parsing.
        if (!payload.is_string() || QString::fromStdString(payload.get<std::string>()).size() > 4096)
            return;
        const std::optional<Json> report = tryParseJson(QByteArray::fromStdString(payload.get<std::string>()));
        // Reports of any other type, and text that is not a JSON object, are dropped silently.
        if (report && report->is_object() && textOf(*report, "type") == QLatin1String("error"))
            emitEvent(p, *report);
    } else if (method == QLatin1String("Runtime.exceptionThrown")) {
        emitEvent(p, make("error", optTextOf(at(params, "exceptionDetails"), "text").value_or(QStringLiteral("Browser script error"))));
    }
}

// Decides whether an opened chooser can be served and, if so, stores it and announces it. The
// state is written after the last await, so a chooser that was overtaken meanwhile leaves no
// trace.
Task<void> WindowsBrowserAgentBridge::checkFileChooser(std::shared_ptr<Page> p, Json params, qint64 sequence)
{
    try {
        // Read before the first await, so that the comparison below notices anything that raised
        // it since the check began.
        const qint64 generation = p->generation;
        const Json tree = co_await cdp(p, QStringLiteral("Page.getFrameTree"), Json::object());
        // The root of the frame tree is the main frame; a chooser from any other frame is refused.
        if (textOf(params, "frameId") != textOf(at(at(tree, "frameTree"), "frame"), "id"))
            throw failure("Unavailable", QStringLiteral("File uploads from child frames require user takeover."));
        Json describe = Json::object();
        describe["backendNodeId"] = at(params, "backendNodeId");
        const Json node = co_await cdp(p, QStringLiteral("DOM.describeNode"), std::move(describe));
        page(p->nativeId);
        // Stale result: the generation moved on or a newer chooser opened. It ends silently,
        // because the newer opening has its own check.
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
        // An input without a type attribute fails too, since an empty optional differs from
        // "file".
        if (textOf(described, "nodeName") != QLatin1String("INPUT") || type != QLatin1String("file") || directory)
            throw failure("Unavailable", QStringLiteral("Only regular native file inputs are supported."));
        Json chooser = params;
        chooser["accept"] = accept.value_or(QString());
        chooser["attributes"] = toJsonText(attributes);
        // Ties the stored chooser to the generation it was checked in.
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
        // A refusal is reported as an event, since this runs as spawned work with no caller to
        // answer. Exceptions of other types leave this function.
        Json error = Json::object();
        error["type"] = "error";
        error["message"] = QString(QStringLiteral("File chooser unavailable: ") + e.text());
        emitEvent(p, std::move(error));
    }
}

// Skips the tick while a poll is still reading, so slow reads do not pile up behind the 5 second
// timer.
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
    // Set only after the early return above, which would otherwise leave the flag on and stop all
    // later polls.
    cookieObserving_ = true;
    const std::optional<QString> session = session_;
    const qint64 epoch = endedSessions_;
    const std::shared_ptr<Page> first = pages.first();
    try {
        const QList<WebviewCookie> cookies = co_await first->controller->getCookies();
        // Cookies read for a session that ended or a page that closed meanwhile are discarded, and
        // the digest stays as it was.
        if (!disposed_ && session_ == session && endedSessions_ == epoch && !first->detached && first->controller) {
            const QString digest = cookieDigestOf(cookies);
            if (digest != cookieDigest_) {
                // Stored before the event is sent, so an unchanged set is not reported again on
                // the next tick. The event carries no cookies, only the fact that they changed.
                cookieDigest_ = digest;
                Json e = Json::object();
                e["type"] = "cookiesChanged";
                e["message"] = "";
                emitEvent(first, std::move(e));
            }
        }
    } catch (...) {
    }
    // Reached after a failure as well, because the catch above swallows it; the next tick then
    // simply tries again.
    cookieObserving_ = false;
}

} // namespace tallisk
