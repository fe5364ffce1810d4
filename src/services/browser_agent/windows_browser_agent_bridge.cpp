/*
 * Runs the browser agent's operations on WebView2 pages by turning operation names into DevTools
 * and controller calls. call finds the page by its id and hands over to dispatchPage; many
 * operations then go through cdp, which checks that the page is still open both before and after
 * the wait. The shared Page object carries the state that has to survive those waits: cancel,
 * uninstall and dispose change its flags and raise its counters before they wait for clean-up.
 * Clean-up calls the controller directly, because cdp refuses a page already marked detached, and
 * it gathers failures so that later steps still run.
 */
#include "services/browser_agent/windows_browser_agent_bridge.h"

#include "platform/app_data_layout.h"
#include "services/browser_agent/browser_page_content.h"
#include "services/browser_agent/browser_sensitive_actions.h"
#include "services/browser_agent/windows_browser_agent_bridge_page.h"
#include "utils/async/timeout.h"
#include "utils/failures.h"
#include "utils/files/owner_only_files.h"
#include "webview/webview_controller.h"
#include "webview/webview_plugin.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QDir>
#include <QtCore/QTimer>

#include <cmath>
#include <cstdint>
#include <cstdio>

namespace tallisk {

namespace windows_bridge {

BrowserAgentException failure(const char* code, const QString& message, std::optional<QString> phase, std::optional<QString> dispatchState)
{
    return BrowserAgentException(QLatin1String(code), message, std::move(phase), std::move(dispatchState));
}

// A missing key and a value that is not a string both come back as an empty QString; optTextOf is
// for callers that must tell absent from empty.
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

// Returns a copy, with null for a missing key or a map that is no object, so lookups can be
// chained without a check at each level.
Json at(const Json& map, const char* key)
{
    return map.is_object() && map.contains(key) ? map.at(key) : Json(nullptr);
}

// Compares with the JSON value true, so 1 and "true" count as false.
bool isTrue(const Json& map, const char* key)
{
    return at(map, key) == Json(true);
}

// Finite fractions are cut toward zero (3.9 gives 3, -3.9 gives -3); NaN, infinity and values that
// are not numbers give nullopt.
std::optional<qint64> integerOf(const Json& value)
{
    if (value.is_number_integer())
        return value.get<qint64>();
    if (value.is_number_float() && std::isfinite(value.get<double>()))
        return qint64(value.get<double>());
    return std::nullopt;
}

// Goes by the wording of the error and needs both "context" and one of the listed words. "Cannot
// find context with specified id" matches through "cannot find", while "Invalid parameters" does
// not, as it names no context.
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

// Rethrows to get at the type. The agent's own exception is caught first so that its QString text
// is used rather than what(). The pointer must hold an exception: std::rethrow_exception has no
// defined behaviour for a null one.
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

} // namespace windows_bridge

using namespace windows_bridge;

namespace {

// The view's own failure: the host's code and details, with a default message.
[[noreturn]] void rethrowPlatform(const WebviewPlatformError& e, const QString& fallback)
{
    const QString message = e.message().isEmpty() ? fallback : e.message();
    throw BrowserAgentException::fromDetails(e.platformCode(), message, e.platformDetails());
}

// Clean-up uses this to tell a view that is already gone, with nothing left to release, from a
// step that really failed.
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

// Fits a task with a result to the Task<void> that the clean-up steps take. An exception from the
// task still passes through.
template <typename T>
Task<void> dropValue(Task<T> task)
{
    co_await std::move(task);
}

// dispose starts clean-up without waiting for its outcome, so a failure ends here in the log
// instead of travelling on as an exception.
Task<void> logCleanupFailure(Task<void> cleanup)
{
    try {
        co_await std::move(cleanup);
    } catch (...) {
        std::fprintf(stderr, "Browser cleanup failed: %s\n", describeFailure(std::current_exception()).toUtf8().constData());
    }
}

// The page's own cancel script. A navigation that destroyed the context it was sent to took the
// context's scripts and fetches with it: nothing is left to cancel there.
Task<void> cancelInContext(Task<Json> evaluate)
{
    try {
        co_await std::move(evaluate);
    } catch (...) {
        const QString why = describeFailure(std::current_exception());
        // Other errors, a timeout among them, are passed on so that releaseStep records them.
        if (!why.contains(QLatin1String("Cannot find context with specified id")) && !why.contains(QLatin1String("Execution context was destroyed")))
            throw;
    }
}

// Clean-up steps: each is tried within 3 s unless the view is known gone; the first failure is
// kept and the rest still run.
struct ReleaseState {
    // cancelPage throws this after its last step, as the reason inside CleanupFailed.
    std::exception_ptr first;
    // Once set, the remaining steps return at once instead of calling a view that no longer
    // exists.
    bool gone = false;
    // True treats a missing view as cleaned up; false turns it into a failure.
    bool allowDetached = false;
};

// state is a plain pointer, so the caller must keep it alive until the step ends; cancelPage holds
// it in its own frame and awaits the steps one after another.
Task<void> releaseStep(ReleaseState* state, QPointer<WebviewController> controller, std::function<Task<void>()> step)
{
    if (state->gone)
        co_return;
    // The view may go while an earlier step waits: it is gone then, not called.
    if (!controller) {
        if (!state->allowDetached && !state->first)
            state->first = std::make_exception_ptr(failure("PageClosed", QStringLiteral("The browser page was closed.")));
        state->gone = true;
        co_return;
    }
    try {
        co_await withTimeoutOrThrow(step, 3000);
    } catch (...) {
        // Without allowDetached even a missing view is recorded as an ordinary failure here, and
        // the next step is still tried.
        if (state->allowDetached && isMissingPlugin(std::current_exception()))
            state->gone = true;
        else if (!state->first)
            state->first = std::current_exception();
    }
}

// Reduces any exception to a flag so that teardown can go on to its next step. The flag is never
// cleared here, so one failure among several steps is enough to mark the whole run as failed.
Task<void> attemptStep(bool* failed, std::function<Task<void>()> step)
{
    try {
        co_await withTimeoutOrThrow(step, 7000);
    } catch (...) {
        *failed = true;
    }
}

} // namespace

// page() compares this result with the profile stored in a page to tell whether the page belongs
// to the current account, so the same owner must keep giving the same string.
QString windowsBrowserProfile(const std::optional<QString>& owner)
{
    return AppDataLayout::accountTreeEntry(AccountTree::browserProfile, owner ? *owner : QStringLiteral("guest"));
}

// Builds the key fields of a DevTools key event from a text such as "ctrl+shift+a": modifiers 2 |
// 8 = 10, code 65, key "a" and no text. Modifier names ignore case but key names do not, so
// "Ctrl+Enter" works and "ctrl+enter" is refused.
Json windowsBrowserKey(const QString& description)
{
    static const QHash<QString, int> keys{{QStringLiteral("Enter"), 13},    {QStringLiteral("Tab"), 9},         {QStringLiteral("Backspace"), 8},
                                          {QStringLiteral("Delete"), 46},   {QStringLiteral("Escape"), 27},     {QStringLiteral("ArrowLeft"), 37},
                                          {QStringLiteral("ArrowUp"), 38},  {QStringLiteral("ArrowRight"), 39}, {QStringLiteral("ArrowDown"), 40},
                                          {QStringLiteral("Home"), 36},     {QStringLiteral("End"), 35},        {QStringLiteral("PageUp"), 33},
                                          {QStringLiteral("PageDown"), 34}, {QStringLiteral("Space"), 32}};
    // The values are the bits of the DevTools modifier mask. They are combined with OR, so naming
    // one twice, as in "ctrl+control", still gives 2.
    static const QHash<QString, int> modifiers{{QStringLiteral("alt"), 1},  {QStringLiteral("ctrl"), 2},    {QStringLiteral("control"), 2},
                                               {QStringLiteral("controlormeta"), 2}, {QStringLiteral("meta"), 4}, {QStringLiteral("cmd"), 4},
                                               {QStringLiteral("command"), 4}, {QStringLiteral("shift"), 8}};
    const QStringList parts = description.split(u'+');
    int bits = 0;
    // Everything before the last plus is a modifier. The plus key itself cannot be written: "+"
    // splits into two empty parts, and the first fails as an unknown modifier.
    for (qsizetype i = 0; i + 1 < parts.size(); ++i) {
        const auto it = modifiers.constFind(parts[i].toLower());
        if (it == modifiers.constEnd())
            throw failure("InvalidInput", QStringLiteral("Unknown keyboard modifier."));
        bits |= it.value();
    }
    // split returns at least one part even for an empty description, so last() has something to
    // return; an empty key is then refused below.
    const QString key = parts.last();
    int code = 0;
    if (const auto it = keys.constFind(key); it != keys.constEnd()) {
        code = it.value();
    } else if (key.size() == 1 && key[0].unicode() < 128 && key[0].isLetterOrNumber()) {
        // For ASCII letters and digits the Windows virtual-key code equals the upper-case
        // character, so "a" and "A" both give 65 and "7" gives 55. The limit of 128 keeps out
        // letters such as "é", for which this does not hold.
        code = key[0].toUpper().unicode();
    } else {
        throw failure("InvalidInput", QStringLiteral("Unsupported Windows keyboard key."));
    }
    Json fields = Json::object();
    fields["key"] = key == QLatin1String("Space") ? QStringLiteral(" ") : key;
    fields["windowsVirtualKeyCode"] = code;
    fields["modifiers"] = bits;
    // Enter carries a carriage return whatever the modifiers. A single character carries text only
    // when pressed alone, so "ctrl+a" is sent as a shortcut and does not type an "a".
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
    // Both separators are reduced to one so that the name is cut after the last folder; a dot in a
    // folder name is then not taken for an extension.
    name.replace(u'\\', u'/');
    name = name.section(u'/', -1);
    const qsizetype dot = name.lastIndexOf(u'.');
    // The last dot counts: "a.tar.gz" has the extension ".gz". A name without a dot has none and
    // so cannot match an extension such as ".txt".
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

// Unpacks the envelope marked with browserRuntimeResult 1; anything without that marker is
// returned unchanged. An error object takes precedence over a value and is thrown as an exception,
// with code ScriptError if it names none.
Json unwrapBrowserRuntimeResult(const Json& value)
{
    if (!value.is_object() || at(value, "browserRuntimeResult") != Json(1))
        return value;
    const Json error = at(value, "error");
    if (!error.is_object())
        return at(value, "value");
    QString message = optTextOf(error, "message").value_or(QStringLiteral("Browser runtime failed."));
    // What the page put into the failure (an element's name or markup) is the page's text.
    if (const std::optional<QString> pageText = optTextOf(error, "pageText"))
        message += u'\n' + browserPageContentBlock(browserPageAddress(optTextOf(error, "pageUrl").value_or(QString())), *pageText);
    throw BrowserAgentException::fromDetails(optTextOf(error, "code").value_or(QStringLiteral("ScriptError")), message, error);
}

// The line break before the closing brackets matters: if the code ends in a // comment, the
// brackets would otherwise become part of it.
QString browserRuntimeCall(const QString& code)
{
    return QStringLiteral("return await __browserAgent.capture(async () => { ") + code + QStringLiteral("\n});");
}

WindowsBrowserAgentBridge::WindowsBrowserAgentBridge() = default;

WindowsBrowserAgentBridge::~WindowsBrowserAgentBridge()
{
    // A running operation can hold a Page longer than the bridge lives, so the event connections
    // are cut here and not left to the end of the map.
    for (const auto& p : std::as_const(pages_))
        QObject::disconnect(p->events);
}

// Looks at the map and the detached flag alone. Unlike page(), it checks neither the controller
// nor the account, so true does not mean that page() will succeed.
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
    // A closed page is reported before the account is compared, so PageClosed wins when both
    // apply.
    if (disposed_ || !p || p->detached || !p->controller)
        throw failure("PageClosed", QStringLiteral("The Windows browser page was closed."));
    if (owner_ && p->profile != windowsBrowserProfile(owner_))
        throw failure("SessionChanged", QStringLiteral("The page belongs to a different browser account."));
    return p;
}

std::shared_ptr<WindowsBrowserAgentBridge::Page> WindowsBrowserAgentBridge::pageFromArguments(const Json& arguments) const
{
    // An id that is missing or not a number is looked up as 0, and so ends like any id that is not
    // in the map.
    return page(integerOf(at(arguments, "id")).value_or(0));
}

// Takes the page as a shared pointer by value, which keeps it alive through the wait even if it is
// removed from the map meanwhile. Errors of the host come out as BrowserAgentException, and the
// reply is guaranteed to be an object.
Task<Json> WindowsBrowserAgentBridge::cdp(std::shared_ptr<Page> p, QString method, Json params, CdpOptions options)
{
    if (p->detached || disposed_ || !p->controller)
        throw failure("PageClosed", QStringLiteral("The browser page was closed."));
    Json reply;
    try {
        reply = co_await p->controller->callDevTools(method, std::move(params), options.epoch, options.release, options.released,
                                                     options.clipboardSequence);
    } catch (const WebviewPlatformError& e) {
        // Only a protocol error whose text points to a lost context becomes TargetChanged. The
        // cached document is invalidated before the throw, so that the caller's next attempt does
        // not start from it.
        if (e.platformCode() == QLatin1String("BrowserProtocolError") && looksLikeDetachedDocument(e.message())) {
            invalidateDocument(*p);
            throw failure("TargetChanged", QStringLiteral("The page changed while ") + method +
                                               QStringLiteral(" was running. Inspect the current document before retrying."));
        }
        rethrowPlatform(e, QStringLiteral("Windows browser operation failed."));
    }
    // The page can be closed or the bridge disposed while the call waits; the reply is dropped
    // then, even if the call itself succeeded.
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
    // Works on a copy, so the callback stays alive while it runs even if it calls unlisten or
    // registers another one for this page.
    const EventCallback callback = listeners_.value(p->nativeId);
    if (!callback)
        return;
    Json full = Json::object();
    full["id"] = p->nativeId;
    // The page's own id is kept: an "id" inside the event is skipped instead of overwriting the
    // one set above.
    for (auto it = event.begin(); it != event.end(); ++it)
        if (it.key() != "id")
            full[it.key()] = it.value();
    callback(full);
}

// One listener is held per page: a second call for the same id replaces the first.
void WindowsBrowserAgentBridge::listen(qint64 nativeId, EventCallback callback)
{
    listeners_.insert(nativeId, std::move(callback));
}

// Removes the listener and hands it back, so the caller can register it again later; without one
// the result is an empty callback.
BrowserAgentNativeBridge::EventCallback WindowsBrowserAgentBridge::unlisten(qint64 nativeId)
{
    return listeners_.take(nativeId);
}

// ---------------------------------------------------------------------------------------------
// Dispatch

Task<Json> WindowsBrowserAgentBridge::call(QString operation, Json arguments)
{
    // Anything that is not an object is replaced by an empty one, so the lookups that follow treat
    // its fields as missing.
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
    // Session and cookie operations are handled above, as they need no page id. From here the page
    // is looked up first, so an unknown operation on a closed page fails with PageClosed, not
    // Unavailable.
    std::shared_ptr<Page> p = pageFromArguments(arguments);
    auto step4 = scope_.run([this, operation, p, arguments] { return dispatchPage(operation, p, arguments); });
    co_return co_await std::move(step4);
}

// Operations without a result fall through to the null at the end. notify is accepted and does
// nothing; a name that matches no branch throws Unavailable.
Task<Json> WindowsBrowserAgentBridge::dispatchPage(QString op, std::shared_ptr<Page> p, Json args)
{
    if (op == QLatin1String("install")) {
        co_await install(p, textOf(args, "source"));
    } else if (op == QLatin1String("observeNetwork")) {
        co_await observeNetwork(p, optTextOf(args, "observationId"));
    } else if (op == QLatin1String("backEntry")) {
        // What back loads is the view's history, whatever the page pushed or replaced in it.
        const Json history = co_await cdp(p, QStringLiteral("Page.getNavigationHistory"), Json::object());
        const std::optional<qint64> current = integerOf(at(history, "currentIndex"));
        const Json entries = at(history, "entries");
        // At index 0 there is nothing to go back to, and the result is null. With index 1 of 2
        // entries, entry 0 is returned and compared with entry 1. An index equal to the size is
        // still let through, which is why the comparison checks the bound once more.
        if (!current || *current < 1 || !entries.is_array() || std::size_t(*current) > entries.size())
            co_return nullptr;
        const Json& entry = entries[std::size_t(*current - 1)];
        // An entry of the same address steps a frame back (or the page's own state): what it
        // loads is not told by the address.
        const bool sameAddress = std::size_t(*current) < entries.size() && at(entry, "url") == at(entries[std::size_t(*current)], "url");
        co_return Json{{"id", at(entry, "id")}, {"url", at(entry, "url")}, {"sameAddress", sameAddress}};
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
        // These fields change before cancelPage first waits, so operations already under way can
        // see the cancellation while clean-up is still running.
        p->inputActive = false;
        ++p->cancelEpoch;
        ++p->generation;
        // Drops this page's pending scripts only; those of other pages stay.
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
    // The Page and Runtime domains are enabled before the binding and the script are added. Both
    // are tied to the same named world, so the script can reach the binding.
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
    // Kept so that uninstall can remove the script again. This and the fields below are set after
    // all calls have succeeded, so a failure on the way leaves their earlier values in place.
    p->scriptIdentifier = optTextOf(reply, "identifier");
    p->runtimeSource = source;
    // A context found earlier was not set up with this source, so its id is dropped and the epoch
    // marks the change.
    p->executionContextId.reset();
    ++p->contextEpoch;
}

// Without an id the controller is told to stop observing, the same call that uninstall makes.
Task<void> WindowsBrowserAgentBridge::observeNetwork(std::shared_ptr<Page> p, std::optional<QString> observationId)
{
    p->observationId = observationId;
    try {
        co_await p->controller->observeNetwork(observationId);
    } catch (const WebviewPlatformError& e) {
        // The id was recorded before the wait, so it is taken back when the host refuses;
        // otherwise the page would claim an observation that never began.
        p->observationId.reset();
        rethrowPlatform(e, QStringLiteral("Passive network observation is unavailable."));
    }
}

Task<void> WindowsBrowserAgentBridge::setAgentActive(std::shared_ptr<Page> p, bool active)
{
    p->inputActive = active;
    // A cancel or another call can change inputActive during this wait, so the code below reads
    // the field again instead of trusting the active argument.
    const qint64 epoch = co_await p->controller->agentState(p->inputActive);
    // Interception is changed when the agent is active, or when it was switched on earlier and has
    // to be switched off. It is left alone while the agent's dialog is open.
    if ((p->inputActive || p->chooserIntercepted) && !p->agentDialog) {
        Json params = Json::object();
        params["enabled"] = p->inputActive;
        CdpOptions options;
        options.epoch = epoch;
        // Remembers the value that was sent. inputActive may change during the wait of up to 3 s,
        // and chooserIntercepted has to record what the page was told.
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
    // Asking for the clipboard state is allowed at any time, but reading and writing need active
    // input, so after a cancel they end as Interrupted.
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
    makeOwnerOnlyFolders(textOf(arguments, "root"));
    p = page(p->nativeId);
    if (p->generation != generation)
        throw failure("Interrupted", QStringLiteral("Browser output was cancelled before writing."));
    try {
        co_return co_await p->controller->writeBrowserAsset(std::move(arguments));
    } catch (const WebviewPlatformError& e) {
        rethrowPlatform(e, QStringLiteral("Windows browser operation failed."));
    }
}

// Returns the JPEG as binary JSON. A full page takes precedence over a given rect; with neither
// there is no clip, so the size check is skipped and the viewport is captured.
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
        // The limit is inclusive: 8000 by 4000 gives exactly 32000000 and passes, 8000 by 4001
        // does not. An empty or negative area is refused with the same error.
        if (width <= 0 || height <= 0 || width * height > 32000000)
            throw failure("SnapshotLimit", QStringLiteral("Screenshot area exceeds 32 megapixels. Capture a smaller region."));
    }
    Json params = Json::object();
    params["format"] = "jpeg";
    params["quality"] = 80;
    params["captureBeyondViewport"] = fullPage;
    if (clip) {
        Json box = *clip;
        // DevTools requires a scale in a clip, and neither a rect nor the content size has to
        // bring one; 1 keeps the size unchanged.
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
    // Stopping the observation is kept as a task of its own and awaited after the other clean-up;
    // its failure is at most logged and does not fail the uninstall. A view that is gone is
    // replaced by an empty wait.
    Task<bool> stopping = withTimeout([controller] { return controller ? controller->observeNetwork(std::nullopt) : sleepFor(0); }, 3000);
    p->inputActive = false;
    // Set before the first wait, so page() and cdp refuse new work on this page at once. It is
    // also the reason why the steps below call the controller directly.
    p->detached = true;
    ++p->cancelEpoch;
    ++p->generation;
    pendingScripts_.removeIf([id = p->nativeId](const auto& it) { return it.value().id == id; });
    // A failure is held back so that the page is still taken out of the map below, and it is
    // rethrown at the end. A view that is already gone is not counted as a failure.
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
    // Needs only the page, so it comes before the test whether the bridge still exists. From that
    // test on members are used, and with the bridge gone the function returns without them.
    QObject::disconnect(p->events);
    if (!self)
        co_return;
    // The id may have been given to another page during the waits; that page's entry and listener
    // must stay.
    if (pages_.value(p->nativeId) == p) {
        pages_.remove(p->nativeId);
        listeners_.remove(p->nativeId);
    }
    if (failed)
        std::rethrow_exception(failed);
}

// Ends everything the agent has running on a page. The page's fields are reset first, without a
// wait, then the view is released step by step. A first failure does not stop the later steps and
// is thrown at the end as CleanupFailed.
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
    // Read before the reset below, because the decision about cancelling uploads further down
    // still needs it.
    const bool chooserPending = p->fileChooser.has_value();
    p->fileChooser.reset();
    if (!controller) {
        if (!allowDetached)
            state.first = std::make_exception_ptr(failure("PageClosed", QStringLiteral("The browser page was closed.")));
        // With gone preset every step returns at once; whether that counts as a failure was
        // decided just above by allowDetached.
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
    // A page whose dialog is open runs no script until it is answered, and a call would wait.
    if (p->executionContextId && !p->dialogId) {
        Json params = Json::object();
        // The optional chaining makes the script do nothing in a context that lacks these objects,
        // instead of raising an error that would count as failed clean-up.
        params["expression"] = "globalThis.__browserAgent?.cancelPrepare(); globalThis.__browserDownloads?.forEach(c=>c.abort());";
        params["contextId"] = *p->executionContextId;
        params["returnByValue"] = true;
        {
            auto step9 = releaseStep(&state, controller, [controller, params] { return cancelInContext(controller->callDevTools(QStringLiteral("Runtime.evaluate"), params)); });
            co_await std::move(step9);
        }
    }
    // Skipped when the page has had nothing to do with file choosers or uploads since the last
    // successful clean-up.
    if (p->chooserIntercepted || chooserPending || p->uploadSelected)
        {
            auto step10 = releaseStep(&state, controller, [controller] { return dropValue(controller->uploadOperation(QStringLiteral("cancelUploads"), Json::object())); });
            co_await std::move(step10);
        }
    // Thrown before the flags below are cleared, so after a failed clean-up they still tell a
    // later call that uploads have to be cancelled.
    if (state.first)
        throw failure("CleanupFailed", QStringLiteral("Browser cleanup failed: ") + describeFailure(state.first) + QStringLiteral(". Close the tab before continuing."));
    p->chooserIntercepted = false;
    p->uploadSelected = false;
    p->dialogId.reset();
    p->agentDialog = false;
    Json closed = Json::object();
    // Sent whether or not a dialog was open, so a listener must cope with it unasked. On a
    // detached page emitEvent drops it, so uninstall and dispose send none.
    closed["type"] = "dialogClosed";
    closed["message"] = "";
    emitEvent(p, std::move(closed));
}

// Cancels the agent's work, stops loading and replaces the content. Each step is tried even if an
// earlier one failed, and the failures are reported together as a single CleanupFailed.
Task<void> WindowsBrowserAgentBridge::teardown(std::shared_ptr<Page> p)
{
    bool failed = false;
    // A QPointer becomes null when the view is destroyed, and the steps test it when they run, as
    // the view may go during an earlier one. Stopping and loading then count as done, but
    // cancelPage, called without allowDetached, still reports a missing view.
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

void WindowsBrowserAgentBridge::dispose()
{
    // A second call returns here, so pages are not cleaned up twice.
    if (disposed_)
        return;
    disposed_ = true;
    ++endedSessions_;
    if (cookieTimer_) {
        cookieTimer_->stop();
        cookieTimer_->deleteLater();
        cookieTimer_ = nullptr;
    }
    // A copy of the list: the loop does not depend on pages_ staying unchanged while clean-up is
    // started.
    const QList<std::shared_ptr<Page>> all = pages_.values();
    for (const auto& p : all) {
        QObject::disconnect(p->events);
        // A detached page, such as one that uninstall is working on, already has its flags set and
        // gets no second clean-up.
        if (p->detached)
            continue;
        p->inputActive = false;
        p->detached = true;
        ++p->cancelEpoch;
        ++p->generation;
        // The lambda holds the page, so it survives the clearing of the map below. cancelPage
        // still works although disposed_ is set, because it goes to the controller and not through
        // cdp.
        scope_.spawn([this, p] { return logCleanupFailure(cancelPage(p, true)); }, "browser cleanup");
    }
    pages_.clear();
    listeners_.clear();
    pendingScripts_.clear();
    pendingCookies_.clear();
    // Comes last, after the clean-up has been spawned and the bridge's own maps are empty.
    BrowserAgentNativeBridge::dispose();
}

} // namespace tallisk
