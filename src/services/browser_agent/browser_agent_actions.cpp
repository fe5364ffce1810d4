// Page operations of the browser tools: navigation, dialog replies, page scripts and input
// actions, each a foreground operation of its page, with the steps they are built from.
#include "services/browser_agent/browser_agent_service.h"

#include "services/browser_agent/browser_agent_exception.h"
#include "services/browser_agent/browser_agent_page.h"
#include "services/browser_agent/browser_sensitive_actions.h"
#include "services/browser_agent/windows_browser_agent_bridge.h"
#include "utils/async/shared_task.h"
#include "utils/async/timeout.h"

#include <QtCore/QDateTime>
#include <QtCore/QElapsedTimer>

#include <cstdio>
#include <type_traits>
#include <vector>

namespace tallisk {

// The approval of one perform call, re-checked right before every input.
struct BrowserApprovalState {
    // False until an operation's permission check sets it. While it is false, check() passes at
    // once and the bypass is not consulted.
    bool needed = false;
    // Fixed when performOnPage creates the state; approval given later in the same call does not
    // reach it.
    bool userApproved = false;
    // May be empty, which check() treats as no bypass. Otherwise it is called again at each check
    // that needs approval and has none from the user, so a bypass that turns false between two
    // steps stops the next one.
    BrowserAgentService::BypassApproval bypass;

    // Passes when no approval is needed, when the user approved, or when the bypass holds at this
    // moment. With needed true, userApproved false and a bypass that has just begun to return
    // false, it throws ApprovalRequired, even if the same call passed a moment earlier.
    void check() const
    {
        if (needed && !userApproved && !(bypass && bypass()))
            throw BrowserAgentException(QStringLiteral("ApprovalRequired"), QStringLiteral("Browser approval was revoked before the action. Request fresh approval."));
    }
};

namespace {

BrowserAgentException actionFailure(const char* code, const QString& message)
{
    return BrowserAgentException(QLatin1String(code), message);
}

// A non-object map, a missing key and an explicit null read alike as null, so is_null() on the
// result means "not given" throughout these methods. The value is returned as a copy.
Json fieldOf(const Json& map, const char* key)
{
    return map.is_object() && map.contains(key) ? map.at(key) : Json(nullptr);
}

// A value of another type is not converted: the number 5 reads as an empty string, just as a
// missing key does.
QString fieldText(const Json& map, const char* key)
{
    const Json value = fieldOf(map, key);
    return value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString();
}

// Keeps the bridge alive for as long as its call runs: a race may give up on the call, and the
// service (and its bridge) may go before the call ends.
template <typename T>
Task<T> heldBy(std::shared_ptr<WindowsBrowserAgentBridge> bridge, Task<T> call)
{
    // The bridge is a by-value parameter, so its reference sits in this coroutine's frame and is
    // released with the frame, not when the caller stops waiting. The void case needs its own
    // branch because there is no value to return.
    if constexpr (std::is_void_v<T>)
        co_await std::move(call);
    else
        co_return co_await std::move(call);
}

// Gives a void step a Json result, so that navigations and dialog replies can go through the same
// race over SharedFuture<Json> as bridge calls. An exception from the step passes through
// unchanged.
Task<Json> nullAfter(Task<void> step)
{
    co_await std::move(step);
    co_return Json(nullptr);
}

// The same adaptation for a future that is already shared, such as the page's ready future, which
// others may be waiting on too.
Task<Json> nullWhenDone(SharedFuture<void> future)
{
    co_await future;
    co_return Json(nullptr);
}

// An exception_ptr can't be inspected directly, so it is rethrown to find its type. The pointer
// must not be null: rethrowing a null one is undefined behaviour.
QString failureText(std::exception_ptr error)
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

// Returns nothing for exceptions that are not BrowserAgentException, which lets performOnPage
// leave foreign errors as they are. The pointer must not be null here either.
std::optional<QString> failureCode(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const BrowserAgentException& e) {
        return e.code();
    } catch (...) {
        return std::nullopt;
    }
}

// Integers and fractions are both accepted and widened to double. An absent or non-numeric value
// yields nothing, so the caller picks the default: 5000 for a script's time limit, 0 for a drag
// coordinate.
std::optional<double> fieldNumber(const Json& map, const char* key)
{
    const Json value = fieldOf(map, key);
    if (value.is_number())
        return value.get<double>();
    return std::nullopt;
}

// The stage ("activate" or "pageReady") that did not finish in time.
BrowserAgentException activationTimeout(const QString& stage)
{
    return BrowserAgentException(QStringLiteral("ActivationTimeout"),
                                 QStringLiteral("The browser page could not be brought to the foreground (stage: ") + stage +
                                     QStringLiteral("). Nothing was sent to the page, so retrying once is safe. If it fails again, ask the user to bring the app "
                                                    "window to the front instead of retrying repeatedly."));
}

// Keys of the second map win over equal keys of the first: merging {"a":2,"b":3} into {"a":1}
// gives {"a":2,"b":3}. A source that is not an object changes nothing, so a null result can be
// merged without a test.
void mergeInto(Json& into, const Json& from)
{
    if (from.is_object())
        for (auto it = from.begin(); it != from.end(); ++it)
            into[it.key()] = it.value();
}

} // namespace

// ---------------------------------------------------------------------------------------------
// perform

Task<Json> BrowserAgentService::perform(QString operation, Json input, BypassApproval bypass, AbortSignal signal, bool userApproved, PerformOptions options)
{
    const QString pageId = fieldText(input, "pageId");
    // The page is looked up inside the queued work rather than here, so the lookup reflects the
    // pages that exist when the work runs, not when the call was made. Everything is captured by
    // value because the work may run after the arguments' originals have changed.
    auto work = [this, pageId, operation, input, bypass, signal, userApproved, options] {
        return performOnPage(requirePage(pageId), operation, input, bypass, signal, userApproved, options);
    };
    auto queued = forPage(pageId, work, signal, true);
    co_return co_await std::move(queued);
}

// Brings the page to the front, refuses or answers early if a dialog or takeover is in the way,
// marks the agent active, dispatches, and then ends the active state whether or not the action
// failed. Errors are held back until that last step is done. A dialog that interrupted the action
// turns the error into an ordinary result carrying an actionError.
Task<Json> BrowserAgentService::performOnPage(std::shared_ptr<BrowserAgentPage> page, QString operation, Json input, BypassApproval bypass, AbortSignal signal,
                                              bool userApproved, PerformOptions options)
{
    const QString scope = fieldText(input, "_permission_scope");
    {
        auto fronting = front(page, signal);
        co_await std::move(fronting);
    }
    trackOperation(page, scope, operation);
    // With a dialog open, other operations are answered with a page summary and an actionError
    // rather than an exception, so the caller also gets to see the page's state. The dialog reply
    // itself must pass, or the dialog could not be closed through here.
    if (page->dialog && operation != QLatin1String("browser_handle_dialog")) {
        SummaryOptions blocked;
        blocked.actionError = QStringLiteral("A dialog is open. Use browser_handle_dialog before another action.");
        auto summarising = summary(page, scope, signal, std::move(blocked));
        co_return co_await std::move(summarising);
    }
    if (takeoverPending(page->pageId))
        throw actionFailure("TakeoverPending", QStringLiteral("Wait for the user to finish taking over this page."));
    {
        auto activating = setAgentActive(page, true, -1);
        co_await std::move(activating);
    }
    // Shared rather than copied because dispatch sets needed later, and the checks handed to the
    // bridge must see that value and may outlive this call's wait.
    const auto approval = std::make_shared<BrowserApprovalState>();
    approval->userApproved = userApproved;
    approval->bypass = bypass;

    Json result;
    // The exception is stored because co_await is not allowed inside a catch handler, and both the
    // summary and the cleanup below have to be awaited before the error may leave.
    std::exception_ptr failed;
    try {
        auto dispatching = dispatch(page, operation, input, approval, signal, options);
        result = co_await std::move(dispatching);
    } catch (...) {
        failed = std::current_exception();
    }
    // A dialog that opened meanwhile explains the failure better than the failure itself.
    bool dialogResult = false;
    std::optional<QString> interruption;
    // An "Interrupted" error and exceptions of foreign types are kept as they are. For other coded
    // failures the open dialog becomes the explanation, except for a failed dialog reply, which
    // keeps its own message because telling the caller to use the dialog tool would explain
    // nothing.
    if (failed && page->dialog) {
        const std::optional<QString> code = failureCode(failed);
        if (code && *code != QLatin1String("Interrupted")) {
            try {
                std::rethrow_exception(failed);
            } catch (const BrowserAgentException& e) {
                interruption = operation == QLatin1String("browser_handle_dialog")
                                   ? e.message()
                                   : QStringLiteral("A dialog interrupted the action. Use browser_handle_dialog; do not repeat the original action.");
            }
        }
    }
    if (interruption) {
        SummaryOptions interrupted;
        interrupted.actionError = interruption;
        // If the summary fails as well, dialogResult stays false and the action's own error is
        // rethrown at the end.
        try {
            auto summarising = summary(page, scope, signal, std::move(interrupted));
            result = co_await std::move(summarising);
            dialogResult = true;
        } catch (...) {
        }
    }
    const bool succeeded = !failed;
    // Compares the page object and not just its id: if the page was closed, or another object now
    // holds the id, there is no active state of this page left to end.
    if (!disposed_ && pages_.value(page->pageId) == page) {
        std::exception_ptr cleanup;
        try {
            auto ending = setAgentActive(page, false, timings.agentInactiveMs);
            co_await std::move(ending);
        } catch (...) {
            cleanup = std::current_exception();
        }
        // A cleanup failure after a successful action is reported as uncertain, because the input
        // did take effect and must not be blindly repeated. After a failed action it is just
        // logged, so that it doesn't hide the first error or the dialog summary.
        if (cleanup) {
            if (succeeded)
                throw BrowserAgentException(QStringLiteral("CleanupFailed"), QStringLiteral("Input finished, but browser cleanup failed: ") + failureText(cleanup),
                                            QStringLiteral("cleanup"), QStringLiteral("uncertain"));
            std::fprintf(stderr, "Browser cleanup failed after an operation error: %s\n", qPrintable(failureText(cleanup)));
        }
    }
    if (failed && !dialogResult)
        std::rethrow_exception(failed);
    co_return result;
}

// Goes straight to performOnPage, without the forPage queueing that perform does. It passes no
// bypass and no user approval, so the navigation still goes through the permission check in
// dispatch and fails there if approval turns out to be needed.
Task<Json> BrowserAgentService::navigateReusedPage(std::shared_ptr<BrowserAgentPage> page, QString url, QString scope, AbortSignal signal)
{
    Json input = Json::object();
    input["pageId"] = page->pageId;
    input["type"] = "url";
    input["url"] = url;
    input["_permission_scope"] = scope;
    auto navigating = performOnPage(page, QStringLiteral("browser_navigate"), std::move(input), {}, signal, false, {});
    co_return co_await std::move(navigating);
}

// The call is shared so that race can stop waiting at the limit while the call itself runs on,
// with heldBy keeping the bridge alive. The caller's abort signal is not used: an aborted
// operation must still be able to end the active state.
Task<void> BrowserAgentService::setAgentActive(std::shared_ptr<BrowserAgentPage> page, bool active, std::optional<int> limitMs)
{
    Json arguments = Json::object();
    arguments["id"] = page->nativeId;
    arguments["active"] = active;
    std::shared_ptr<WindowsBrowserAgentBridge> bridge = bridge_;
    const SharedFuture<Json> call = shareTask(heldBy(bridge, bridge->call(QStringLiteral("setAgentActive"), std::move(arguments))));
    // Ending control must not depend on the page still being shared.
    auto raced = active ? race(call, AbortSignal(), page, limitMs, false) : race(call, AbortSignal(), nullptr, limitMs, false);
    co_await std::move(raced);
}

// Runs one operation and returns its result. Scripts and navigations are checked for permission
// here, while the other operations do it themselves once they know their target. Apart from
// scripts, operations then share the same ending: wait for the page to settle, then summarise it.
Task<Json> BrowserAgentService::dispatch(std::shared_ptr<BrowserAgentPage> page, QString operation, Json input, std::shared_ptr<BrowserApprovalState> approval,
                                         AbortSignal signal, PerformOptions options)
{
    const bool script = operation == QLatin1String("browser_evaluate");
    if (script || operation == QLatin1String("browser_navigate")) {
        // A page script can submit a form and a navigation can trigger an action: the approval
        // rules see them too, and they have no element target.
        auto verifying = verifyPermission(page, operation, input, approval->userApproved, signal, approval->bypass, std::nullopt);
        // The answer is stored in the shared state before check() runs, since check() passes
        // without looking further while needed is false.
        approval->needed = co_await std::move(verifying);
        approval->check();
    }
    if (script) {
        // Reached after check() passed, so needed being true here means that approval was required
        // and is present. A script that needed no approval runs with this flag false, and the
        // runtime keeps holding back sensitive controls.
        options.sensitiveApproved = approval->needed;
        auto evaluating = evaluate(page, input, signal, options);
        co_return co_await std::move(evaluating);
    }
    if (operation == QLatin1String("browser_navigate")) {
        auto navigating = navigate(page, input, signal);
        co_await std::move(navigating);
    } else if (operation == QLatin1String("browser_handle_dialog")) {
        auto replying = replyToDialog(page, input, approval, signal, options);
        co_await std::move(replying);
    } else if (operation == QLatin1String("browser_drag")) {
        auto dragging = drag(page, operation, input, approval, signal);
        co_await std::move(dragging);
    } else {
        auto acting = targetAction(page, operation, input, approval, signal);
        co_await std::move(acting);
    }
    {
        auto settling = settle(page, signal);
        co_await std::move(settling);
    }
    auto summarising = summary(page, fieldText(input, "_permission_scope"), signal, {});
    co_return co_await std::move(summarising);
}

// Starts the requested navigation and waits for it in a race with the abort signal and the page.
// The page's handlers are optional, so each one is tested before its call and an absent one is
// reported as Unavailable.
Task<Json> BrowserAgentService::navigate(std::shared_ptr<BrowserAgentPage> page, Json input, AbortSignal signal)
{
    const Json typeValue = fieldOf(input, "type");
    // A missing type, or one that is not a string, counts as "url"; an unknown string is refused
    // below.
    const QString type = typeValue.is_string() ? QString::fromStdString(typeValue.get<std::string>()) : QStringLiteral("url");
    std::optional<SharedFuture<Json>> work;
    auto unavailable = [] { return actionFailure("Unavailable", QStringLiteral("The browser workspace is not available.")); };
    if (type == QLatin1String("url")) {
        // What gets loaded is the value returned by the validation, not the raw input.
        const QString url = validateBrowserUrl(fieldText(input, "url"));
        if (!page->load)
            throw unavailable();
        work = shareTask(nullAfter(page->load(url)));
    } else if (type == QLatin1String("back")) {
        if (!page->goBack)
            throw unavailable();
        work = shareTask(nullAfter(page->goBack()));
    } else if (type == QLatin1String("forward")) {
        if (!page->goForward)
            throw unavailable();
        work = shareTask(nullAfter(page->goForward()));
    } else if (type == QLatin1String("reload")) {
        if (!page->reload)
            throw unavailable();
        work = shareTask(nullAfter(page->reload()));
    } else {
        throw actionFailure("InvalidInput", QStringLiteral("Unknown navigation type."));
    }
    // Dereferencing is valid here because each branch above either filled work or threw.
    auto raced = race(*work, signal, page);
    co_return co_await std::move(raced);
}

Task<Json> BrowserAgentService::backEntry(std::shared_ptr<BrowserAgentPage> page, AbortSignal signal)
{
    Json arguments = Json::object();
    arguments["id"] = page->nativeId;
    std::shared_ptr<WindowsBrowserAgentBridge> bridge = bridge_;
    const SharedFuture<Json> call = shareTask(heldBy(bridge, bridge->call(QStringLiteral("backEntry"), std::move(arguments))));
    // Waits at most 5000 ms. The call may go on after that, which is why it is shared and holds
    // the bridge.
    auto raced = race(call, signal, page, 5000);
    co_return co_await std::move(raced);
}

// Answers the open dialog. The dialog's id is remembered before the upload check is awaited,
// compared again before sending, and sent along with the reply, so an answer meant for one dialog
// is not given to another that replaced it.
Task<Json> BrowserAgentService::replyToDialog(std::shared_ptr<BrowserAgentPage> page, Json input, std::shared_ptr<BrowserApprovalState> approval, AbortSignal signal,
                                              PerformOptions options)
{
    {
        auto verifying = verifyPermission(page, QStringLiteral("browser_handle_dialog"), input, approval->userApproved, signal, approval->bypass, std::nullopt);
        approval->needed = co_await std::move(verifying);
    }
    const Json files = fieldOf(input, "selectFiles");
    // Choosing files needs approval even when the permission check did not ask for it. An empty
    // list selects nothing and leaves the check's answer as it was.
    if (!approval->needed && files.is_array() && !files.empty())
        approval->needed = true;
    // Reads the id afresh at each call and gives null when no dialog is open, so a dialog that has
    // closed differs from a remembered id just as a replaced one does.
    auto dialogId = [page] { return page->dialog ? fieldOf(*page->dialog, "dialogId") : Json(nullptr); };
    const Json remembered = dialogId();
    if (options.verifyUpload) {
        auto verifying = options.verifyUpload();
        co_await std::move(verifying);
    }
    // Run once here and handed to the bridge as the guard of the reply, because page, signal,
    // approval and dialog can all change between the two moments. Its captures are by value so
    // that it stays usable while the bridge holds it.
    auto recheck = [this, page, signal, approval, dialogId, remembered] {
        assertCurrent(page);
        check(signal);
        approval->check();
        if (dialogId() != remembered)
            throw actionFailure("TargetChanged", QStringLiteral("The pending dialog changed before its reply."));
    };
    recheck();
    Json arguments = Json::object();
    arguments["id"] = page->nativeId;
    // Fields that were not given are left out rather than sent as null. An explicit false for
    // accept is not null, so a dismissal is still sent.
    if (!fieldOf(input, "accept").is_null())
        arguments["acceptModal"] = input["accept"];
    if (!fieldOf(input, "promptText").is_null())
        arguments["promptText"] = input["promptText"];
    if (!files.is_null())
        arguments["selectFiles"] = files;
    arguments["dialogId"] = remembered;
    std::shared_ptr<WindowsBrowserAgentBridge> bridge = bridge_;
    const SharedFuture<Json> reply = shareTask(nullAfter(heldBy(bridge, bridge->handleDialogWithGuard(std::move(arguments), recheck))));
    {
        auto raced = race(reply, signal, page);
        co_await std::move(raced);
    }
    // Cleared after the reply has succeeded; a failed reply leaves the dialog in place for
    // performOnPage to find. It must be cleared before dispatch calls settle, whose loop does not
    // run while a dialog is set.
    page->dialog.reset();
    co_return Json(nullptr);
}

// Starts a script, or asks again for the result of an earlier one, and merges the script's answer
// into a page summary. The permission check has already been made by dispatch, which passes its
// outcome in options.sensitiveApproved.
Task<Json> BrowserAgentService::evaluate(std::shared_ptr<BrowserAgentPage> page, Json input, AbortSignal signal, PerformOptions options)
{
    Json arguments = Json::object();
    arguments["id"] = page->nativeId;
    // A deferred result belongs to a script that was already started, so no code is sent and the
    // controls are not listed again.
    if (!fieldOf(input, "deferredResultId").is_null()) {
        arguments["deferredResultId"] = input["deferredResultId"];
    } else {
        // The controls the script could activate are judged like clicks on them; the runtime
        // holds the sensitive ones back unless the user approved this script as such.
        Json listed;
        {
            auto listing = jsMap(page, QStringLiteral("return __browserAgent.actionables();"), signal);
            listed = co_await std::move(listing);
        }
        const Json sensitive = browserSensitiveControls(listed);
        // The line break before the closing brackets matters: without it, a script ending in a //
        // comment would comment out the end of the wrapper.
        arguments["code"] = QString(QStringLiteral("return await __browserAgent.guardedScript(") + toJsonText(sensitive) + QStringLiteral(", ") +
                                    (options.sensitiveApproved ? QStringLiteral("true") : QStringLiteral("false")) + QStringLiteral(", async () => { ") +
                                    fieldText(input, "code") + QStringLiteral("\n});"));
    }
    const std::optional<double> limit = fieldNumber(input, "timeoutMs");
    // The script's own limit, 5000 ms by default, with fractions cut off: 2500.7 becomes 2500. It
    // is separate from timings.scriptMs, which bounds the wait for the bridge's answer below.
    arguments["timeoutMs"] = limit ? qint64(*limit) : qint64(5000);
    std::shared_ptr<WindowsBrowserAgentBridge> bridge = bridge_;
    const SharedFuture<Json> call = shareTask(heldBy(bridge, bridge->call(QStringLiteral("runScript"), std::move(arguments))));
    Json script;
    {
        auto raced = race(call, signal, page, timings.scriptMs);
        script = co_await std::move(raced);
    }
    if (!script.is_object())
        throw actionFailure("InvalidResponse", QStringLiteral("Invalid page script result."));
    // A result id in the answer means the script is still running, so waiting for the page to
    // become quiet is skipped and the summary shows the page as it is now.
    const bool deferred = !fieldOf(script, "deferredResultId").is_null();
    if (!deferred) {
        auto settling = settle(page, signal);
        co_await std::move(settling);
    }
    SummaryOptions summaryOptions;
    summaryOptions.compact = options.compact;
    Json summaryMap;
    {
        auto summarising = summary(page, fieldText(input, "_permission_scope"), signal, std::move(summaryOptions));
        summaryMap = co_await std::move(summarising);
    }
    const Json error = fieldOf(script, "error");
    const bool scriptFailed = !error.is_null();
    const QString execution = scriptFailed ? QStringLiteral("failed") : deferred ? QStringLiteral("pending") : QStringLiteral("completed");
    // Read before the merge, because the script's answer may carry a status of its own that would
    // overwrite the page's.
    const QString pageStatus = fieldText(summaryMap, "status");
    Json result = summaryMap;
    // The script's fields win over equal ones of the summary. The status fields are set after the
    // merge, so they win over both.
    mergeInto(result, script);
    result["executionStatus"] = execution;
    result["pageStatus"] = pageStatus;
    // The first match decides: a failed script, then a blocked page, then anything pending. For
    // example, a script that returned a deferred id on a completed page gives executionStatus
    // "pending", pageStatus "completed" and status "pending". The same script on a blocked page
    // gives status "blocked".
    result["status"] = scriptFailed                                                                     ? QStringLiteral("failed")
                       : pageStatus == QLatin1String("blocked")                                          ? QStringLiteral("blocked")
                       : execution == QLatin1String("pending") || pageStatus == QLatin1String("pending") ? QStringLiteral("pending")
                                                                                                         : QStringLiteral("completed");
    if (scriptFailed) {
        // The raw error moves to message, as plain text if it was a string and as JSON text
        // otherwise, and error takes the fixed code ScriptError so that callers can test for it.
        result["ok"] = false;
        result["error"] = "ScriptError";
        result["message"] = error.is_string() ? QString::fromStdString(error.get<std::string>()) : toJsonText(error);
        result["details"] = QString(QStringLiteral("pageId: ") + toJsonText(Json(page->pageId)));
    }
    co_return result;
}

// Prepares both ends, checks permission for both, and sends a single drag action. The order of the
// preparations matters because preparing one element can scroll the other out of place.
Task<Json> BrowserAgentService::drag(std::shared_ptr<BrowserAgentPage> page, QString operation, Json input, std::shared_ptr<BrowserApprovalState> approval,
                                     AbortSignal signal)
{
    const QStringList states{QStringLiteral("stable"), QStringLiteral("visible")};
    // Leaves out what was not given, so that the runtime doesn't see null refs or selectors.
    auto described = [](const Json& ref, const Json& selector) {
        Json target = Json::object();
        if (!ref.is_null())
            target["ref"] = ref;
        if (!selector.is_null())
            target["selector"] = selector;
        return target;
    };
    Json source;
    {
        auto preparing = prepare(page, described(fieldOf(input, "fromRef"), fieldOf(input, "fromSelector")), signal, states);
        source = co_await std::move(preparing);
    }
    Json drop;
    {
        auto preparing = prepare(page, described(fieldOf(input, "toRef"), fieldOf(input, "toSelector")), signal, states);
        drop = co_await std::move(preparing);
    }
    // Preparing the drop target may have scrolled the source.
    {
        // Uses the ref found by the first preparation instead of the caller's selector, so the
        // second pass returns to the same element even if the selector would now match another.
        auto preparing = prepare(page, described(fieldOf(source, "ref"), Json(nullptr)), signal, states);
        source = co_await std::move(preparing);
    }
    Json rect;
    {
        // Measured after the source was prepared for the second time, since that may have scrolled
        // the page and made the drop target's earlier position stale.
        Json ref = Json::object();
        ref["ref"] = fieldOf(drop, "ref");
        auto measuring = jsMap(page, QStringLiteral("return __browserAgent.rect(") + toJsonText(ref) + QStringLiteral(")"), signal);
        rect = co_await std::move(measuring);
    }
    // Dragging a sensitive element (or onto one) asks like clicking it.
    const std::vector<Json> targets{source, drop};
    // The answers are combined: needed is set to true but not back to false, so a harmless drop
    // target can't cancel the approval required by a sensitive source.
    for (const Json& target : targets) {
        auto verifying = verifyPermission(page, operation, input, approval->userApproved, signal, approval->bypass, std::optional<Json>(std::in_place, target));
        if (co_await std::move(verifying))
            approval->needed = true;
    }
    Json arguments = Json::object();
    arguments["kind"] = "drag";
    mergeInto(arguments, source);
    arguments["toRef"] = fieldOf(drop, "ref");
    arguments["toFingerprint"] = fieldOf(drop, "fingerprint");
    // The drop point is the centre of the measured rectangle: x 100 and width 40 give 120. Missing
    // numbers count as 0.
    arguments["toX"] = fieldNumber(rect, "x").value_or(0) + fieldNumber(rect, "width").value_or(0) / 2;
    arguments["toY"] = fieldNumber(rect, "y").value_or(0) + fieldNumber(rect, "height").value_or(0) / 2;
    arguments["expectedFingerprint"] = fieldOf(source, "fingerprint");
    approval->check();
    // Approval is checked once before the action starts and again through this callback, because
    // starting the hit guard takes time in which the approval may lapse.
    auto acting = action(page, std::move(arguments), signal, [approval] { approval->check(); });
    co_await std::move(acting);
    co_return Json(nullptr);
}

// Handles clicks, hovers, typing and key presses on one target: resolve the element, check
// permission for exactly that element, then turn it into the arguments of the press. The prepared
// target is the base of those arguments, so its position and ref travel with the action.
Task<Json> BrowserAgentService::targetAction(std::shared_ptr<BrowserAgentPage> page, QString operation, Json input, std::shared_ptr<BrowserApprovalState> approval,
                                             AbortSignal signal)
{
    // An empty string still counts as naming a target, since the test is for null alone.
    const bool named = !fieldOf(input, "ref").is_null() || !fieldOf(input, "selector").is_null() || !fieldOf(input, "role").is_null() ||
                       !fieldOf(input, "name").is_null();
    const bool typing = operation == QLatin1String("browser_type");
    // When both key and text are given, key wins and the text is not sent.
    const bool key = typing && !fieldOf(input, "key").is_null();
    Json target;
    if (typing && !named) {
        auto describing = jsMap(page, QStringLiteral("return __browserAgent.describe({})"), signal);
        target = co_await std::move(describing);
    } else {
        // The whole input is passed on as the target description. Key presses ask for focus as
        // text does, but not for an editable element, so a key can go to a button or a list.
        Json description = input.is_object() ? input : Json::object();
        description["focus"] = typing;
        description["editable"] = typing && !key;
        auto preparing = prepare(page, std::move(description), signal, actionStates(operation, input));
        target = co_await std::move(preparing);
    }
    {
        auto verifying = verifyPermission(page, operation, input, approval->userApproved, signal, approval->bypass, std::optional<Json>(std::in_place, target));
        approval->needed = co_await std::move(verifying);
    }
    Json arguments = target;
    // A key press without a named target is not tied to an element: the ref is removed and no
    // expected fingerprint is set. In the other cases the fingerprint from preparation goes along,
    // so that a target which changed since can be told apart.
    if (key && !named)
        arguments.erase("ref");
    else if (!fieldOf(target, "fingerprint").is_null())
        arguments["expectedFingerprint"] = target["fingerprint"];
    if (operation == QLatin1String("browser_click")) {
        // Needs the JSON value true; the string "true" gives a single click.
        arguments["kind"] = fieldOf(input, "dblClick") == Json(true) ? "dblClick" : "click";
        arguments["button"] = fieldOf(input, "button").is_string() ? input["button"] : Json("left");
    } else if (operation == QLatin1String("browser_hover")) {
        arguments["kind"] = "hover";
    } else if (typing && !key) {
        arguments["kind"] = "type";
        arguments["text"] = fieldOf(input, "text").is_string() ? input["text"] : Json("");
        // Existing content is selected first for a field the caller named, so the text replaces
        // it. Without a named target the text is sent without that selection.
        arguments["selectAll"] = named;
        // Set when the target's tag is anything other than "input", so single-line inputs go
        // without the flag.
        if (fieldText(target, "tag") != QLatin1String("input"))
            arguments["newlines"] = true;
    } else if (key) {
        arguments["kind"] = "key";
        arguments["key"] = input["key"];
        // A clipboard chord names the clipboard it was approved with.
        if (!fieldOf(input, "expectedClipboardSequence").is_null())
            arguments["expectedClipboardSequence"] = input["expectedClipboardSequence"];
    } else {
        throw actionFailure("InvalidInput", QStringLiteral("Unknown browser action."));
    }
    // Preparation and the permission check may have taken a while, so approval is tested here
    // before anything is set up in the page, and again inside the press.
    approval->check();
    {
        auto acting = pressAsApproved(page, std::move(arguments), signal, approval);
        co_await std::move(acting);
    }
    // If the typing opened a dialog, Enter is not sent, and the dialog shows up in the summary
    // that dispatch makes.
    if (typing && !key && fieldOf(input, "submit") == Json(true) && !page->dialog) {
        Json focused;
        {
            // The element is described again because the first description predates the text. The
            // comparison below uses ref, identity and otherData, and leaves out the fingerprint,
            // which the typing itself may have changed.
            auto describing = jsMap(page, QStringLiteral("return __browserAgent.describe({})"), signal);
            focused = co_await std::move(describing);
        }
        // The typing changed the field; the control, where it sends and the rest of the form must not have.
        if (fieldOf(focused, "ref") != fieldOf(target, "ref") || fieldOf(focused, "identity") != fieldOf(target, "identity") ||
            fieldOf(focused, "otherData") != fieldOf(target, "otherData"))
            throw actionFailure("TargetChanged", QStringLiteral("The form target changed while typing; submission was not sent."));
        approval->check();
        Json enter = focused;
        enter["kind"] = "key";
        enter["key"] = "Enter";
        // Taken from the fresh description; the one in target is from before the typing and could
        // reject the very field that was just filled.
        enter["expectedFingerprint"] = fieldOf(focused, "fingerprint");
        auto submitting = pressAsApproved(page, std::move(enter), signal, approval);
        co_await std::move(submitting);
    }
    co_return Json(nullptr);
}

// ---------------------------------------------------------------------------------------------
// Foreground

Task<void> BrowserAgentService::front(std::shared_ptr<BrowserAgentPage> page, AbortSignal signal)
{
    // Makes the page the visible one in two stages, activation and then readiness, and confirms
    // the result. performOnPage relies on this to have finished before it reads the dialog state
    // or sends anything.
    check(signal);
    assertCurrent(page);
    // A takeover of this same page passes here; performOnPage refuses it after its dialog check.
    if (anyTakeoverPending() && !takeoverPending(page->pageId))
        throw actionFailure("TakeoverPending", QStringLiteral("The user is taking over another page. Wait before switching browser pages."));
    if (!activate_)
        throw actionFailure("Unavailable", QStringLiteral("The browser workspace is not available."));
    // The local copy keeps the callable alive while its task is awaited, even if activate_ is
    // replaced in the meantime.
    const ActivatePage activate = activate_;
    {
        auto activating = frontStage(QStringLiteral("activate"), shareTask(activate(page->pageId)), page, signal);
        co_await std::move(activating);
    }
    {
        auto readying = frontStage(QStringLiteral("pageReady"), page->ready.future(), page, signal);
        co_await std::move(readying);
    }
    assertCurrent(page);
    // The earlier check may be out of date after two waits, so currency and visibility are tested
    // again. A page without a foreground callback counts as not visible. A page showing an error
    // is let through regardless, so that it can still be navigated or summarised.
    const bool visible = page->foreground && page->foreground();
    if (!visible && !(page->pageError && page->pageError()))
        throw actionFailure("NotVisible", QStringLiteral("The browser page is not visible."));
}

// Gives one stage its own limit of timings.activationStageMs, so both stages together can take up
// to twice that. A Timeout becomes an ActivationTimeout naming the stage; other errors, such as an
// abort, pass unchanged.
Task<void> BrowserAgentService::frontStage(QString stage, SharedFuture<void> step, std::shared_ptr<BrowserAgentPage> page, AbortSignal signal)
{
    QElapsedTimer elapsed;
    elapsed.start();
    bool timedOut = false;
    try {
        auto raced = race(shareTask(nullWhenDone(step)), signal, page, timings.activationStageMs);
        co_await std::move(raced);
    } catch (const BrowserAgentException& e) {
        if (e.code() != QLatin1String("Timeout"))
            throw;
        timedOut = true;
    }
    if (timedOut) {
        std::fprintf(stderr, "[browser_agent] activation timeout stage=%s after %lldms\n", qPrintable(stage), static_cast<long long>(elapsed.elapsed()));
        throw activationTimeout(stage);
    }
}

Json BrowserAgentService::consoleMessages(const QString& pageId) const
{
    const std::shared_ptr<BrowserAgentPage> page = requirePage(pageId);
    Json messages = Json::array();
    // The sizes are signed, so a short log gives a negative difference that is raised to 0. With
    // 200 entries it starts at index 120 and returns 80 of them, while count still reports 200.
    // With 30 entries it returns all 30.
    const qsizetype first = std::max<qsizetype>(0, page->console.size() - 80);
    for (qsizetype i = first; i < page->console.size(); ++i)
        messages.push_back(shortText(page->console[i], 500));
    Json result = Json::object();
    result["pageId"] = pageId;
    result["url"] = page->url ? page->url().toString() : QString();
    result["count"] = page->console.size();
    result["messages"] = std::move(messages);
    result["note"] = page->console.size() > 80 ? "Only the most recent 80 messages are returned." : "";
    return result;
}

// ---------------------------------------------------------------------------------------------
// Steps of actions

Task<Json> BrowserAgentService::jsMap(std::shared_ptr<BrowserAgentPage> page, QString body, AbortSignal signal, int timeoutMs)
{
    // Runs a body in the page runtime and returns its answer, which must be an object; callers
    // therefore wrap plain values or return {}. The page and the signal are checked before the
    // call and again after it, because both can change during the wait.
    check(signal);
    assertCurrent(page);
    // Remembered before sending. If the document is replaced while the call is pending, the answer
    // can't be tied to the document the caller meant, so it is thrown away and reported as
    // uncertain.
    const qint64 generation = page->navigationGeneration;
    Json arguments = Json::object();
    arguments["id"] = page->nativeId;
    arguments["code"] = browserRuntimeCall(body);
    arguments["timeoutMs"] = timeoutMs;
    std::shared_ptr<WindowsBrowserAgentBridge> bridge = bridge_;
    const SharedFuture<Json> work = shareTask(heldBy(bridge, bridge->call(QStringLiteral("evaluate"), std::move(arguments))));
    Json value;
    {
        // The outer wait is 2000 ms longer than the limit given to the bridge, so the bridge's own
        // timeout normally answers first: a 3000 ms call is waited on for 5000 ms.
        auto raced = race(work, signal, page, timeoutMs + 2000);
        value = co_await std::move(raced);
    }
    const Json answer = unwrapBrowserRuntimeResult(value);
    assertCurrent(page);
    check(signal);
    if (page->navigationGeneration != generation)
        throw BrowserAgentException(QStringLiteral("TargetChanged"),
                                    QStringLiteral("The document changed while the runtime call was pending. Inspect its current state before retrying."),
                                    QStringLiteral("observe"), QStringLiteral("uncertain"));
    if (!answer.is_object())
        throw actionFailure("InvalidResponse", QStringLiteral("The page runtime returned an invalid response."));
    co_return answer;
}

// Asks the runtime to bring an element into the given states and returns its description. The
// limits are nested so that the innermost expires first with the most exact error: 6000 ms in the
// page, 9000 ms at the bridge and 11000 ms for the wait in jsMap.
Task<Json> BrowserAgentService::prepare(std::shared_ptr<BrowserAgentPage> page, Json target, AbortSignal signal, QStringList states)
{
    Json arguments = target.is_object() ? target : Json::object();
    arguments["timeoutMs"] = 6000;
    Json list = Json::array();
    for (const QString& state : states)
        list.push_back(state);
    arguments["states"] = std::move(list);
    auto preparing = jsMap(page, QStringLiteral("return await __browserAgent.prepare(") + toJsonText(arguments) + QStringLiteral(");"), signal, 9000);
    co_return co_await std::move(preparing);
}

// The states an element must reach before input. Typing text asks for the most, including
// "editable". A key press or hover asks just for "stable" and "visible", so it also works on a
// disabled element. Other operations, such as clicks, add "enabled" to those two.
QStringList BrowserAgentService::actionStates(const QString& operation, const Json& input)
{
    if (operation == QLatin1String("browser_hover"))
        return {QStringLiteral("stable"), QStringLiteral("visible")};
    if (operation == QLatin1String("browser_type")) {
        if (!fieldOf(input, "key").is_null())
            return {QStringLiteral("stable"), QStringLiteral("visible")};
        return {QStringLiteral("stable"), QStringLiteral("visible"), QStringLiteral("enabled"), QStringLiteral("editable")};
    }
    return {QStringLiteral("stable"), QStringLiteral("visible"), QStringLiteral("enabled")};
}

// Builds the arguments of the hit guard, or nothing when the action has no pointer target to
// protect, as with typing and keys. A click with a ref, x 120, y 40 and no local values gives the
// guard action "mouse" at 120, 40.
std::optional<Json> BrowserAgentService::hitGuardArgs(const Json& action)
{
    const QString kind = fieldText(action, "kind");
    QString guard;
    if (kind == QLatin1String("click") || kind == QLatin1String("dblClick"))
        guard = QStringLiteral("mouse");
    else if (kind == QLatin1String("hover"))
        guard = QStringLiteral("hover");
    else if (kind == QLatin1String("drag"))
        guard = QStringLiteral("drag");
    else
        return std::nullopt;
    // The local coordinates are preferred where present, each axis falling back on its own.
    // Without a ref or a number for both axes there is nothing to test against, and the action
    // goes unguarded.
    const Json x = fieldOf(action, "localX").is_null() ? fieldOf(action, "x") : fieldOf(action, "localX");
    const Json y = fieldOf(action, "localY").is_null() ? fieldOf(action, "y") : fieldOf(action, "localY");
    if (!fieldOf(action, "ref").is_string() || !x.is_number() || !y.is_number())
        return std::nullopt;
    Json args = Json::object();
    args["ref"] = action["ref"];
    args["action"] = guard;
    args["x"] = x;
    args["y"] = y;
    return args;
}

// Sends one input, framed by a hit guard for pointer actions: begin the guard, send, end the
// guard, then judge the outcome. Errors before the send say that nothing was sent; an interception
// found afterwards is reported as uncertain, because the input has landed somewhere.
Task<void> BrowserAgentService::action(std::shared_ptr<BrowserAgentPage> page, Json arguments, AbortSignal signal, std::function<void()> beforeDispatch)
{
    assertCurrent(page);
    check(signal);
    bool guarded = false;
    if (const std::optional<Json> guard = hitGuardArgs(arguments)) {
        // The guard library answers some refusals as a bare text; they refuse all the same.
        auto beginning = jsMap(page,
                               QStringLiteral("return (r => typeof r === 'string' ? (r === 'done' ? {ok: true} : {error: r}) : r)(__browserAgent.beginHitGuard(") +
                                   toJsonText(*guard) + QStringLiteral("));"),
                               signal, 3000);
        // After the wrapping above, the text "done" reads as {ok: true} and any other text as
        // {error: text}, so one set of tests covers both forms of answer.
        const Json begun = co_await std::move(beginning);
        if (!fieldOf(begun, "error").is_null())
            throw actionFailure("TargetChanged", (begun["error"].is_string() ? QString::fromStdString(begun["error"].get<std::string>()) : toJsonText(begun["error"])) +
                                                    QStringLiteral(" Nothing was sent to the page."));
        if (!fieldOf(begun, "hitTargetDescription").is_null())
            throw BrowserAgentException(QStringLiteral("Obscured"),
                                        fieldText(begun, "hitTargetDescription") + QStringLiteral(" intercepts pointer events. Nothing was sent; dismiss it and retry."),
                                        QStringLiteral("prepare"), QStringLiteral("notSent"));
        // Remembers whether a guard was really started, since it is ended below just in that case.
        guarded = fieldOf(begun, "ok") == Json(true);
    }
    // Held back so that the guard can be ended after a failed send too; otherwise it would stay
    // active in the page.
    std::exception_ptr failed;
    try {
        // Handed to the bridge so the page, the signal and the caller's approval are tested again
        // at dispatch. The local name hides the member function, hence this->check inside.
        auto check = [this, page, signal, beforeDispatch] {
            assertCurrent(page);
            this->check(signal);
            if (beforeDispatch)
                beforeDispatch();
        };
        std::shared_ptr<WindowsBrowserAgentBridge> bridge = bridge_;
        const SharedFuture<Json> sent = shareTask(nullAfter(heldBy(bridge, bridge->actionWithGuard(page->nativeId, arguments, check))));
        auto raced = race(sent, signal, page);
        co_await std::move(raced);
    } catch (...) {
        failed = std::current_exception();
    }
    Json ended;
    if (guarded) {
        // An empty abort signal is used so that the guard is ended even when the operation was
        // aborted. If ending it fails, ended stays null and the send counts as not intercepted.
        try {
            // The end answer is wrapped, so that a plain "done" still reads as a map.
            auto ending = jsMap(page, QStringLiteral("return {result: __browserAgent.endHitGuard()};"), AbortSignal(), 3000);
            ended = co_await std::move(ending);
        } catch (...) {
        }
    }
    // The send's own error comes first; the guard's verdict matters for an input that went
    // through.
    if (failed)
        std::rethrow_exception(failed);
    // An answer of {"result": "done"} gives a string here and counts as success, while {"result":
    // {"hitTargetDescription": "..."}} leads to the Obscured error.
    Json result = fieldOf(ended, "result");
    // Without the wrapping runtime the guard's own answer arrives one level down.
    if (result.is_object() && fieldOf(result, "hitTargetDescription").is_null() && fieldOf(result, "result").is_object())
        result = result["result"];
    if (result.is_object() && !fieldOf(result, "hitTargetDescription").is_null())
        throw BrowserAgentException(QStringLiteral("Obscured"),
                                    fieldText(result, "hitTargetDescription") +
                                        QStringLiteral(" intercepted the input while it was being sent, so the input landed on the wrong element. Check the page "
                                                       "state before repeating the action; do not assume it did nothing."),
                                    QStringLiteral("input"), QStringLiteral("uncertain"));
}

// Sends a press through action with the approval check attached. When approval was needed, it then
// asks the runtime whether the form went out as approved.
Task<void> BrowserAgentService::pressAsApproved(std::shared_ptr<BrowserAgentPage> page, Json arguments, AbortSignal signal,
                                                 std::shared_ptr<BrowserApprovalState> approval)
{
    // An approved press is sent with the runtime's guard on what its form sends.
    arguments["guardSend"] = approval->needed;
    // Stored instead of thrown at once, because the runtime must still be asked for its outcome
    // after a failed press.
    std::exception_ptr failed;
    try {
        auto acting = action(page, std::move(arguments), signal, [approval] { approval->check(); });
        co_await std::move(acting);
    } catch (...) {
        failed = std::current_exception();
    }
    // The stored error is handed over and rethrown there after the question has been asked, so
    // both branches report a failed press.
    if (approval->needed) {
        auto sending = requireSentAsApproved(page, failed);
        co_await std::move(sending);
    } else if (failed) {
        std::rethrow_exception(failed);
    }
}

Task<void> BrowserAgentService::requireSentAsApproved(std::shared_ptr<BrowserAgentPage> page, std::exception_ptr failed)
{
    // Asked even when the press failed: the answer also ends the runtime's guard.
    Json outcome;
    try {
        // Uses an empty signal so that an aborted press still ends the runtime's guard.
        auto asking = jsMap(page, QStringLiteral("return __browserAgent.sendOutcome();"), AbortSignal(), 3000);
        outcome = co_await std::move(asking);
    } catch (const BrowserAgentException&) {
        // No answer is treated as no refusal. This is the usual course when the press submitted
        // the form and the page navigated: jsMap then throws TargetChanged, and the press must not
        // be reported as failed for that.
        outcome = Json::object();
    }
    // An error of the press itself takes precedence over a refusal reported by the runtime.
    if (failed)
        std::rethrow_exception(failed);
    if (fieldOf(outcome, "refused") == Json(true))
        throw actionFailure("TargetChanged", QStringLiteral("The page changed the form's data as it was being sent, so the form was not sent. Read the page "
                                                            "and request fresh approval."));
}

// Waits for the page to calm down after an action, as a best effort: running out of time ends it
// quietly. Exceptions leave it for an abort or for a page that is gone or no longer shared.
Task<void> BrowserAgentService::settle(std::shared_ptr<BrowserAgentPage> page, AbortSignal signal)
{
    // The first pause of 100 ms counts towards this limit. That pause gives the action time to
    // start a load or open a dialog before the loop looks for either.
    const qint64 deadline = QDateTime::currentMSecsSinceEpoch() + timings.settleMs;
    {
        auto pausing = sleepOnPage(page, signal, 100);
        co_await std::move(pausing);
    }
    // A dialog ends the wait at once, since it needs an answer before the page can go on.
    while (!page->dialog) {
        if (page->pageError && page->pageError())
            co_return;
        assertCurrent(page);
        check(signal);
        // While the page is loading, the runtime is not called and the loop looks again every 50
        // ms.
        if (!(page->loading && page->loading())) {
            std::exception_ptr failed;
            try {
                Json arguments = Json::object();
                arguments["id"] = page->nativeId;
                std::shared_ptr<WindowsBrowserAgentBridge> bridge = bridge_;
                // Requested in each round, because a navigation during the previous one leaves a
                // new document in which the runtime has to be prepared before quiet() can be
                // called.
                const SharedFuture<Json> preparing = shareTask(heldBy(bridge, bridge->call(QStringLiteral("prepareRuntime"), std::move(arguments))));
                {
                    auto raced = race(preparing, signal, page);
                    co_await std::move(raced);
                }
                auto quieting = jsMap(page, QStringLiteral("await __browserAgent.quiet(); return {};"), signal);
                co_await std::move(quieting);
                co_return;
            } catch (const BrowserAgentException&) {
                failed = std::current_exception();
            }
            // Reached just after a caught failure, as success returns above, so the stored
            // exception is not null.
            const QString code = failureCode(failed).value_or(QString());
            if (code == QLatin1String("Interrupted") || code == QLatin1String("PageClosed") || code == QLatin1String("NotShared"))
                std::rethrow_exception(failed);
            // TargetChanged means a new document arrived while waiting, so the loop tries again
            // with that one. Other failures, such as a timeout, end the wait without an error, and
            // the caller goes on with the page as it is.
            if (code != QLatin1String("TargetChanged"))
                co_return;
        }
        // Tested after a round rather than before, so at least one attempt is made, and a round
        // already under way may run past the limit.
        if (QDateTime::currentMSecsSinceEpoch() >= deadline)
            co_return;
        auto waiting = sleepOnPage(page, signal, 50);
        co_await std::move(waiting);
    }
}

} // namespace tallisk
