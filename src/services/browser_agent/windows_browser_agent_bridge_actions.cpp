// What the agent does inside an attached page: scripts in its isolated world, input events,
// dialogs, uploads and resource downloads.

#include "services/browser_agent/windows_browser_agent_bridge.h"

#include "services/browser_agent/windows_browser_agent_bridge_page.h"
#include "utils/async/shared_task.h"
#include "utils/async/timeout.h"
#include "webview/webview_controller.h"
#include "webview/webview_plugin.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QSet>
#include <QtCore/QUrl>

#include <cmath>
#include <cstdint>
#include <cstdio>

namespace tallisk {

using namespace windows_bridge;

namespace {

// Matches on the error code or on a status text inside the message. Callers take a match as a hint
// that the execution context is gone, not as proof: prepareContext starts another round and
// isContextRejected probes with a fresh context.
bool isProtocolRejection(const Error& error)
{
    return error.code() == QLatin1String("BrowserProtocolError") || error.message().contains(QLatin1String("0x80070057"));
}

// Runs behind the constants id, url and signature, which downloadResource puts in front of it. The
// image list is compared with signature before the fetch and again after the last chunk, so bytes
// are returned only if the list is the same at both points. The abort controller is filed under id
// for cancelResource to find. A reply that is not a 200 image comes back without base64. The size
// is counted while streaming because the length header may be absent, and the 8192-byte slices
// keep the argument list of String.fromCharCode short.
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

// Follows the focus down through shadow roots and reachable iframes, at most 20 levels, because
// document.activeElement names just the outer host or frame. Elements without select(), such as
// contenteditable ones, get a range over their contents instead.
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
Task<void> settled(SharedFuture<T> future, Completer<void> done)
{
    // The failure is dropped here on purpose: this watcher reports only that the future is
    // finished, and whoever awaits the same shared future still receives the exception.
    try {
        co_await future;
    } catch (...) {
    }
    done.complete();
}

// The page's script, unless the download is cancelled first.
Task<Json> unlessCancelled(SharedFuture<Json> evaluation, SharedFuture<void> cancelled)
{
    // Both watchers complete the same completer, so whichever future finishes first wakes the
    // await below. Neither watcher stops the other, and a cancelled evaluation keeps running until
    // the page side is aborted by cancelResource.
    Completer<void> first;
    spawnDetached(settled(cancelled, first), "page download cancel watch");
    spawnDetached(settled(evaluation, first), "page download watch");
    co_await first.future();
    // Asks whether the script is finished, not which future came first: if both are done by now,
    // the script's result or error wins over the cancellation.
    if (!evaluation.isCompleted())
        throw failure("Interrupted", QStringLiteral("Page download was cancelled."));
    co_return co_await evaluation;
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

// ---------------------------------------------------------------------------------------------
// Execution contexts and scripts

void WindowsBrowserAgentBridge::invalidateDocument(Page& p)
{
    // Dropping the context id and raising contextEpoch makes a prepareContext round in flight
    // discard what it has and start over. Raising generation makes operations that recorded the
    // old number fail with TargetChanged at their next check.
    p.executionContextId.reset();
    ++p.contextEpoch;
    ++p.generation;
    ++p.chooserSequence;
    p.fileChooser.reset();
    p.resourceUrls.reset();
    p.resourceSignature.reset();
    const qint64 id = p.nativeId;
    // The map holds scripts of all pages, so entries are matched by page id and those of other
    // pages stay.
    pendingScripts_.removeIf([id](const auto& it) { return it.value().id == id; });
    p.completeDownloads();
}

// Callers that arrive while a context is being prepared share that one preparation instead of each
// creating a world. A failure reaches all of them and empties the slot, so the next call tries
// afresh.
Task<qint64> WindowsBrowserAgentBridge::context(std::shared_ptr<Page> p)
{
    if (p->executionContextId)
        co_return *p->executionContextId;
    if (!p->pendingContext) {
        p->pendingContext = shareTask(prepareContext(p, p->cancelEpoch));
        ++p->pendingContextSerial;
    }
    // Copied out with its serial because another waiter may reset or replace the slot during the
    // await.
    const SharedFuture<qint64> preparing = *p->pendingContext;
    const qint64 serial = p->pendingContextSerial;
    try {
        const qint64 id = co_await preparing;
        // Clears the slot only if it still holds the preparation awaited here. Example: two
        // callers wait on serial 7, the first to resume clears the slot, a new call stores serial
        // 8, and the second must then leave 8 alone.
        if (p->pendingContextSerial == serial)
            p->pendingContext.reset();
        co_return id;
    } catch (...) {
        if (p->pendingContextSerial == serial)
            p->pendingContext.reset();
        throw;
    }
}

// Makes up to three rounds of frame tree, isolated world and runtime source, all within one budget
// of 10 seconds. A round is repeated when the document changed under it or the error points to a
// lost document; other errors go to the caller at once.
Task<qint64> WindowsBrowserAgentBridge::prepareContext(std::shared_ptr<Page> p, qint64 cancelEpoch)
{
    QElapsedTimer clock;
    clock.start();
    auto request = [this, p, clock](QString method, Json params) -> Task<Json> {
        // Each request gets what remains of the common budget: if the frame tree took 4000 ms,
        // creating the world may take at most 6000 ms.
        const qint64 left = 10000 - clock.elapsed();
        if (left <= 0)
            throw failure("Timeout", QStringLiteral("Browser runtime preparation timed out."));
        auto step14 = withTimeout([this, p, method, params] { return cdp(p, method, params); }, int(left));
        std::optional<Json> reply = co_await std::move(step14);
        if (!reply)
            throw failure("Timeout", QStringLiteral("Browser runtime preparation timed out."));
        co_return std::move(*reply);
    };
    // Run after each await. The page lookup is made for its check alone, and a cancelEpoch other
    // than the one recorded by the caller ends the preparation with Interrupted instead of another
    // round.
    auto checkCancellation = [this, p, cancelEpoch] {
        page(p->nativeId);
        if (p->cancelEpoch != cancelEpoch)
            throw failure("Interrupted", QStringLiteral("Browser preparation was cancelled."));
    };
    for (int attempt = 0; attempt < 3; ++attempt) {
        checkCancellation();
        // Taken before the first request. If it differs after an await, the ids received belong to
        // a document or context that was dropped meanwhile, so the round is abandoned; that still
        // uses up one of the three attempts.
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
            // The spelling of this key is the DevTools protocol's own; a corrected one would not
            // be recognised.
            worldParams["grantUniveralAccess"] = false;
            const Json world = co_await request(QStringLiteral("Page.createIsolatedWorld"), std::move(worldParams));
            checkCancellation();
            if (p->contextEpoch != epoch)
                continue;
            const qint64 contextId = integerOf(at(world, "executionContextId")).value_or(0);
            // The runtime goes into the new world before its id is published, since later scripts
            // call __browserAgent without checking that it exists.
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
            // Published last, after the final epoch check, so that a caller who finds an id also
            // finds the runtime source evaluated in it.
            p->executionContextId = contextId;
            co_return contextId;
        } catch (const BrowserAgentException&) {
            failed = std::current_exception();
        }
        // Cancellation and a changed epoch are looked at before the error itself: an error caused
        // by the old document going away says nothing about the new one.
        checkCancellation();
        if (p->contextEpoch != epoch)
            continue;
        try {
            std::rethrow_exception(failed);
        } catch (const BrowserAgentException& e) {
            if (!looksLikeDetachedDocument(e.message()) && !isProtocolRejection(e))
                throw;
        }
        // This also raises generation, so an operation that recorded it before asking for the
        // context, as evaluateIn does, ends with TargetChanged even if the next round succeeds.
        invalidateDocument(*p);
    }
    throw failure("TargetChanged", QStringLiteral("The document is still navigating. Wait for it to finish before retrying."));
}

// Runs code as the body of an async function in the page's isolated world and returns its value.
// The generation is compared before dispatch, after a failure and after the reply, so a result is
// not handed out for a document other than the one the call began with.
Task<Json> WindowsBrowserAgentBridge::evaluateIn(std::shared_ptr<Page> p, QString code, std::optional<int> timeoutMs,
                                                 std::optional<qint64> epoch, BeforeDispatch beforeDispatch)
{
    // Recorded before context(), which may wait through a navigation or invalidate the document
    // itself.
    const qint64 generation = p->generation;
    const qint64 contextId = co_await context(p);
    if (p->generation != generation)
        throw failure("TargetChanged", QStringLiteral("The document changed before script dispatch. Read the page again."));
    // Called after the last await before the request is made, so a check that throws here still
    // prevents the script from being sent.
    if (beforeDispatch)
        beforeDispatch();
    Json params = Json::object();
    // The line break before the closing brace keeps a trailing // comment in code from swallowing
    // it. The function wrapper is what lets code use return and await.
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
            // The outer limit is one second longer than the one given to DevTools, for instance
            // 11000 ms against 10000 ms, so that the protocol's own timeout can answer first.
            auto step15 = withTimeout([this, p, params, options] { return cdp(p, QStringLiteral("Runtime.evaluate"), params, options); },
                                                         *timeoutMs + 1000);
            std::optional<Json> r = co_await std::move(step15);
            if (!r)
                throw failure("Timeout", QStringLiteral("Browser script timed out. Inspect state before retrying."));
            reply = std::move(*r);
        } else {
            // Without timeoutMs nothing here bounds the script. runScript and downloadResource
            // rely on that and limit their own waiting.
            reply = co_await cdp(p, QStringLiteral("Runtime.evaluate"), params, options);
        }
    } catch (const BrowserAgentException&) {
        // Kept and handled below because a catch block cannot contain co_await, and
        // isContextRejected has to be awaited.
        failed = std::current_exception();
    }
    if (failed) {
        // A changed generation already explains the failure, so the probe is made only while the
        // document looks unchanged. If the context turns out to be sound, the original error goes
        // on as it was.
        bool rejected = p->generation != generation;
        if (!rejected)
            rejected = co_await isContextRejected(p, failed);
        if (!rejected)
            std::rethrow_exception(failed);
        invalidateDocument(*p);
        throw failure("TargetChanged", QStringLiteral("The page changed while reading it. Inspect the current document before retrying."));
    }
    // The script may have run to its end, but its value describes a document that is gone, so it
    // is dropped and the caller is told to inspect the state.
    if (p->generation != generation)
        throw failure("TargetChanged", QStringLiteral("The document changed during the operation. Inspect state before retrying."));
    if (!reply.contains("exceptionDetails"))
        co_return at(at(reply, "result"), "value");
    // The description of the thrown object is preferred because it carries the message; the
    // general text of the details serves when the thrown value has none, such as a plain string.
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
    // Preparing the context can outlast a navigation, so both the page and its loading state are
    // read again.
    p = page(nativeId);
    if (p->loading)
        co_return notReady;
    // Preparation counts against the wait: with remainingMs 3000 and 800 ms spent on the context,
    // the check has 2200 ms left.
    const qint64 left = remainingMs - clock.elapsed();
    if (left < 1)
        throw failure("Timeout", QStringLiteral("The wait deadline expired while preparing the document."));
    // Handed to evaluateIn as its beforeDispatch, because that call may itself wait for a context
    // after the remaining time was worked out. The captured clock is a copy with the same starting
    // point.
    auto deadline = [clock, remainingMs] {
        if (clock.elapsed() >= remainingMs)
            throw failure("Timeout", QStringLiteral("The wait deadline expired before checking the condition."));
    };
    const QString code = QStringLiteral("return __browserAgent.checkWait(") + toJsonText(runtimeArgs) + QStringLiteral(");");
    // The cap of 600000 ms is applied before the conversion, so a very large deadline cannot
    // overflow int.
    auto evaluation = evaluateIn(p, code, int(std::min<qint64>(left, 600000)), std::nullopt, deadline);
    Json answer = co_await std::move(evaluation);
    // An answer that arrives after the page began to load again is replaced by notReady, so that
    // the caller asks the next document.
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
        // Rethrown just to read its message and code. An exception of another type would leave
        // this method; evaluateIn passes only BrowserAgentException.
        std::rethrow_exception(error);
    } catch (const BrowserAgentException& e) {
        message = e.message();
        rejection = isProtocolRejection(e);
    }
    // Such a message is enough by itself, without a probe. An error that is neither this nor a
    // protocol rejection leaves the context in place.
    if (looksLikeDetachedDocument(message))
        co_return true;
    if (!rejection)
        co_return false;
    // Declared rejected only when a fresh context works.
    p->executionContextId.reset();
    // Makes any preparation in flight start over. The generation is not raised here: if the probe
    // fails, the caller rethrows the original error and need not have lost its pending scripts and
    // file chooser.
    ++p->contextEpoch;
    try {
        const qint64 fresh = co_await prepareContext(p, p->cancelEpoch);
        Json probe = Json::object();
        probe["expression"] = "1";
        probe["contextId"] = fresh;
        probe["returnByValue"] = true;
        const Json reply = co_await cdp(p, QStringLiteral("Runtime.evaluate"), std::move(probe));
        // If a trivial expression works in the new context, the old context was the cause. If it
        // fails as well, the fault lies elsewhere and the answer is false.
        co_return reply.contains("result");
    } catch (const BrowserAgentException&) {
        co_return false;
    }
}

// Turns every outcome into a value, {"result": ...} or {"error": ...}, so the shared future in
// pendingScripts_ can be collected by a later call without an exception.
Task<Json> WindowsBrowserAgentBridge::settleScript(std::shared_ptr<Page> p, QString code)
{
    Json outcome = Json::object();
    try {
        // No time limit is passed, since the script may run on after the call that started it has
        // stopped waiting.
        outcome["result"] = co_await evaluateIn(p, code, std::nullopt);
    } catch (...) {
        outcome = Json::object();
        outcome["error"] = describeFailure(std::current_exception());
    }
    co_return outcome;
}

// Starts a script, or takes up an earlier one by deferredResultId, and waits a limited time for
// it. A script still running then yields its id, and a later call with that id waits for the same
// run instead of starting the code again.
Task<Json> WindowsBrowserAgentBridge::runScript(std::shared_ptr<Page> p, Json arguments)
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // Expired entries go first, so that they do not count against the limit of 32 below and cannot
    // be taken up again.
    pendingScripts_.removeIf([now](const auto& it) { return it.value().expires <= now; });
    const std::optional<QString> given = optTextOf(arguments, "deferredResultId");
    QString id;
    if (given) {
        id = *given;
        const auto it = pendingScripts_.constFind(id);
        // An id is valid only on the page that started the script and only while its document
        // lasts, even if the entry is still in the map.
        if (it == pendingScripts_.constEnd() || it->id != p->nativeId || it->generation != p->generation)
            throw failure("TargetChanged", QStringLiteral("The pending script no longer belongs to this document. Do not rerun it automatically."));
    } else {
        // The limit applies to all pages together, as they share one map. Taking up an existing
        // script is not subject to it.
        if (pendingScripts_.size() >= 32)
            throw failure("ScriptLimit", QStringLiteral("Too many pending scripts."));
        id = QStringLiteral("script-") + QString::number(++scriptCounter_);
        PendingScript record;
        // Counted from the start of the script; a later call that collects or waits does not
        // extend it.
        record.expires = now.addSecs(300);
        record.generation = p->generation;
        record.id = p->nativeId;
        record.result = shareTask(settleScript(p, textOf(arguments, "code")));
        pendingScripts_.insert(id, record);
    }
    // A copy, because the entry can be removed while this call waits, for example by
    // invalidateDocument or by another call's expiry sweep.
    const PendingScript record = pendingScripts_.value(id);
    // A missing value means 5000 ms; 0 becomes 1 and 60000 becomes 30000. This limits the wait,
    // not the script.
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
    // Checked again after the wait. A finished outcome is removed as it is handed out, so it can
    // be collected once; an unfinished one keeps its entry. If the document changed or the entry
    // expired, even a finished outcome is withheld.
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
    // Lives in this coroutine's frame and is set by sendInput through a reference, so it is still
    // readable after actionSteps has thrown.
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
        // Once any event was acknowledged the page may have reacted, so the state is "uncertain"
        // whatever the later error says. Otherwise the error's own state counts, then "notSent".
        // Example: a press that went through followed by a failed check before the release gives
        // "uncertain".
        throw e.atDispatch(dispatched ? QStringLiteral("uncertain") : e.dispatchState().value_or(QStringLiteral("notSent")),
                           e.phase().value_or(QStringLiteral("input")));
    }
}

Task<void> WindowsBrowserAgentBridge::releaseInput(std::shared_ptr<Page> p, const char* what)
{
    // Cleared before the await, so that the guard of any other input step running on this page
    // throws from now on.
    p->inputActive = false;
    // The pointer clears itself if the controller is destroyed; the call below is then skipped.
    QPointer<WebviewController> controller = p->controller;
    if (!controller)
        co_return;
    // Errors and a timeout after 3 seconds are only logged, because callers are about to rethrow
    // the failure that brought them here and it must not be replaced.
    try {
        {
            auto step18 = withTimeoutOrThrow([controller] { return controller->agentState(false); }, 3000);
            co_await std::move(step18);
        }
    } catch (...) {
        std::fprintf(stderr, "%s: %s\n", what, describeFailure(std::current_exception()).toUtf8().constData());
    }
}

// Has the page runtime compare the target with what the caller expects. The returned value is not
// used: a mismatch arrives as an error in the envelope, and unwrapping raises it.
Task<void> WindowsBrowserAgentBridge::verifyTarget(std::shared_ptr<Page> p, Json check, qint64 epoch)
{
    const Json value = co_await evaluateIn(p, browserRuntimeCall(QStringLiteral("return __browserAgent.verify(") + toJsonText(check) + QStringLiteral(");")),
                                           10000, epoch);
    unwrapBrowserRuntimeResult(value);
}

// Sends one event and, if anything fails, deactivates input before passing the error on. The guard
// runs directly before the call with no await between, so nothing can change on this thread after
// the check.
Task<void> WindowsBrowserAgentBridge::sendInput(std::shared_ptr<Page> p, std::function<void()> guard, QString method, Json params,
                                                CdpOptions options, bool& dispatched)
{
    bool issued = false;
    std::exception_ptr failed;
    try {
        guard();
        // issued means the event may have left, dispatched that the call for it returned. The gap
        // between them is the case in which nobody knows whether the page saw the event.
        issued = true;
        co_await cdp(p, method, std::move(params), options);
        dispatched = true;
        co_return;
    } catch (...) {
        failed = std::current_exception();
    }
    co_await releaseInput(p, "Browser input cleanup failed");
    // An issued event without a state of its own is marked "uncertain". A guard failure stays
    // unmarked, and action() then reports "notSent" unless an earlier event of the same action
    // went through.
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

// Runs one action under one activation: activate input, verify the target, then send the events of
// its kind. Everything is tied to the generation recorded on entry and to the epoch returned by
// the activation, and guard() is repeated around awaits because the page can change during each.
Task<void> WindowsBrowserAgentBridge::actionSteps(std::shared_ptr<Page> p, Json a, BeforeDispatch beforeDispatch, bool& dispatched)
{
    const qint64 generation = p->generation;
    const qint64 nativeId = p->nativeId;
    // The caller's check runs last, when page, document and activation are known to match. It runs
    // on every guard call, including those not followed by an event, so it must bear repetition.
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
    // A key without ref and fingerprint has no element to compare, so only the focus is checked.
    // With either of them the target itself is verified, unless the caller asked for focusOnly.
    check["focusOnly"] = isTrue(a, "focusOnly") || (kind == QLatin1String("key") && !a.contains("expectedFingerprint") && !a.contains("ref"));
    co_await verifyTarget(p, check, epoch);
    if (!p->inputActive)
        throw failure("Interrupted", QStringLiteral("Browser input was cancelled."));
    CdpOptions base;
    base.epoch = epoch;
    if (const std::optional<qint64> sequence = integerOf(at(a, "expectedClipboardSequence")))
        base.clipboardSequence = sequence;
    // The press carries the event that undoes it, so that the release is known before the button
    // or key goes down.
    auto press = [base](const Json& release) {
        CdpOptions o = base;
        o.release = release;
        return o;
    };
    // Marks the event as the release of the earlier press. The clipboard sequence is taken out, as
    // it belongs to the press that pastes.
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
        // Verified again because selecting the text runs in the page and may have moved the focus;
        // the insertion goes to whatever has the focus.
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
            // The key-up event repeats the fields of the key-down except text, which belongs to
            // the press that produces the character.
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
        // Everything is checked before the first event. The coordinates must be finite numbers,
        // since the path below is calculated from them.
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
            // The drop target is verified before the button goes down, so a stale one fails
            // without anything having been picked up.
            co_await verifyTarget(p, drop, epoch);
            guard();
            const Json move = mouseEvent("mouseMoved", x, y);
            co_await sendInput(p, guard, mouse, move, base, dispatched);
            // Undoes the press outside the viewport, so that an interrupted drag does not drop on
            // an element at the pointer's position.
            const Json releaseAway = mouseEvent("mouseReleased", -1, -1, QStringLiteral("left"), 0, 0);
            const Json down = mouseEvent("mousePressed", x, y, QStringLiteral("left"), 1, 1);
            const CdpOptions options3 = press(releaseAway);
            co_await sendInput(p, guard, mouse, down, options3, dispatched);
            const double x0 = x.get<double>(), y0 = y.get<double>(), x1 = toX.get<double>(), y1 = toY.get<double>();
            // Twelve equal steps with the left button held: from x 100 to 220 the pointer visits
            // 110, 120 and so on, and i = 12 gives exactly 220, the drop point.
            for (int i = 1; i <= 12; ++i) {
                const Json step = mouseEvent("mouseMoved", x0 + (x1 - x0) * i / 12, y0 + (y1 - y0) * i / 12, QStringLiteral("left"), 1);
                co_await sendInput(p, guard, mouse, step, base, dispatched);
            }
            // The page may have rearranged itself in response to the moves, so the drop target is
            // verified once more before the button is released over it.
            co_await verifyTarget(p, drop, epoch);
            guard();
            const CdpOptions options4 = released();
            co_await sendInput(p, guard, mouse, dropEvent, options4, dispatched);
        } catch (...) {
            failed = std::current_exception();
        }
        if (failed) {
            // Needed for failures of verifyTarget and guard, which do not pass through sendInput's
            // own clean-up. After a failed event it runs a second time.
            co_await releaseInput(p, "Browser drag cleanup failed");
            std::rethrow_exception(failed);
        }
    } else {
        // This branch takes every kind not named above as a single click. For a double click the
        // pairs carry clickCount 1 and then 2, which is how the second pair is recognised as part
        // of a double click.
        const int presses = kind == QLatin1String("dblClick") ? 2 : 1;
        const QString button = a.contains("button") && a["button"].is_string() ? textOf(a, "button") : QStringLiteral("left");
        for (int i = 1; i <= presses; ++i) {
            guard();
            // Repeated for each press, because the first click of a double click can already have
            // changed or moved the target.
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
    // All conditions must still hold after each await. An empty dialogId is refused first, since
    // otherwise a reply without an id would match a page without a dialog.
    auto check = [this, nativeId, dialogId, generation, replyId, beforeDispatch] {
        std::shared_ptr<Page> current = page(nativeId);
        if (!dialogId || !current->agentDialog || current->dialogId != dialogId || replyId != dialogId || current->generation != generation)
            throw failure("TargetChanged", QStringLiteral("The browser dialog changed."));
        if (beforeDispatch)
            beforeDispatch();
    };
    check();
    // Passes the current state back in, which yields the epoch for the reply without switching
    // input on or off.
    const qint64 epoch = co_await p->controller->agentState(p->inputActive);
    check();
    const std::optional<QString> prompt = optTextOf(reply, "promptText");
    co_await p->controller->replyScriptDialog(dialogId->toLongLong(), isTrue(reply, "acceptModal"), prompt, epoch);
    // A page can open its next dialog while the reply is under way; its id must then stay.
    if (p->dialogId == dialogId) {
        p->dialogId.reset();
        p->agentDialog = false;
    }
}

// Answers an open file chooser. The chooser and its serial are recorded on entry and compared
// after each await, so files chosen for one input cannot be given to another that opened in the
// meantime.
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
    // At most 20 files, none named twice, and more than one only if the input allows several. The
    // comparison is by exact text. An empty list passes.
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
    // If the chooser changed during the native call, this throws before the state below is touched
    // and before dialogClosed is sent.
    check();
    // An empty selection closes the chooser too, but does not count as a selected upload.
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
    // Only these two fields are passed on; anything else in the arguments is left out.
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
        // Platform errors become BrowserAgentException, the type that the handlers in this file
        // catch and annotate. The platform's code is kept, and an empty message gets a general
        // one.
        throw BrowserAgentException(e.platformCode(), e.message().isEmpty() ? QStringLiteral("The native file selection failed.") : e.message());
    }
    if (reply)
        co_return std::move(*reply);
    // The outcome of a timed-out selection is unknown, so input, preparations in progress and
    // recorded generations are all made invalid before the await, and whatever resumes during
    // cancelPage already fails its check.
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
        // The lists must agree in order, number and spelling; a repeated image has to be repeated
        // in urls as well. On a mismatch an earlier binding stays in place.
        if (toJsonText(sources) == toJsonText(given)) {
            // A new object on each binding. downloadResource compares the pointer, so binding
            // again ends running downloads even if the addresses are the same. The signature
            // covers the whole items, not just their addresses.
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
    // An address must come from the list bound last and use http or https; data and blob addresses
    // are refused even if the page lists them.
    if (!bound || !bound->contains(url) || (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
        throw failure("NoResources", QStringLiteral("Read current page resources before downloading."));
    if (p->downloads.size() >= 4 || p->downloads.contains(requestId))
        throw failure("ResourceLimit", QStringLiteral("Too many concurrent page downloads."));
    // The map and the code below hold copies of one completer: cancelResource completes the copy
    // in the map, and the checks here see it.
    Completer<void> cancelled;
    p->downloads.insert(requestId, cancelled);
    const qint64 nativeId = p->nativeId;
    std::exception_ptr failed;
    Json result;
    try {
        // The values are inserted as JSON literals, so quotes or backslashes in an address stay
        // inside the string.
        const QString script = QStringLiteral("const id=") + toJsonText(Json(requestId)) + QStringLiteral(",url=") + toJsonText(Json(url)) +
                               QStringLiteral(",signature=") + toJsonText(Json(p->resourceSignature.value_or(QString()))) + QStringLiteral(";\n") +
                               QLatin1String(kDownloadBody);
        // Runs inside evaluateIn after the context is ready, the last moment at which a cancelled
        // or outdated download can be stopped before the page fetches anything.
        auto dispatchCheck = [this, nativeId, cancelled, generation, bound] {
            std::shared_ptr<Page> current = page(nativeId);
            if (cancelled.isCompleted())
                throw failure("Interrupted", QStringLiteral("Page download was cancelled before dispatch."));
            if (current->generation != generation || current->resourceUrls != bound)
                throw failure("TargetChanged", QStringLiteral("Page resources changed before download dispatch."));
        };
        // Shared because the watcher and the final await both need it. The script has no limit of
        // its own here: the page aborts the fetch after 20 seconds, and the 21 seconds below leave
        // time for that error to arrive.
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
            // 10000000 bytes take 3333334 groups of four characters, which is 13333336. Longer
            // text is refused before memory is spent on decoding it.
            if (text.size() > 13333336)
                throw failure("ResourceLimit", QStringLiteral("Resource exceeds 10 MB."));
            const QByteArray bytes = QByteArray::fromBase64(text);
            // Needed in addition to the text limit, because 13333336 characters without padding
            // decode to 10000002 bytes.
            if (bytes.isEmpty() || bytes.size() > 10000000)
                throw failure("ResourceLimit", QStringLiteral("Invalid resource size."));
            result["bytes"] = Json::binary(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
        }
    } catch (...) {
        failed = std::current_exception();
    }
    try {
        // Runs after success too. The script has then removed its own entry, so the abort finds
        // nothing; after a timeout or cancellation it stops the fetch still running in the page.
        co_await cancelResource(p, requestId);
    } catch (...) {
        failed = std::current_exception();
    }
    // Removed after the clean-up, so the download keeps its place among the four and its id cannot
    // be used again until the page side has been dealt with.
    p->downloads.remove(requestId);
    if (failed)
        std::rethrow_exception(failed);
    co_return result;
}

Task<void> WindowsBrowserAgentBridge::cancelResource(std::shared_ptr<Page> p, QString requestId)
{
    if (!p->downloads.contains(requestId))
        co_return;
    // Completed before the page is contacted, so the waiting download wakes even if the abort
    // script fails or there is no page left to run it in.
    p->downloads[requestId].complete();
    if (p->detached || disposed_)
        co_return;
    // An unknown id or a missing map is passed over by the optional calls, which makes a late or
    // repeated cancellation harmless in the page.
    const QString abort = QStringLiteral("globalThis.__browserDownloads?.get(") + toJsonText(Json(requestId)) + QStringLiteral(")?.abort(); return true;");
    co_await evaluateIn(p, abort, 2000);
}

} // namespace tallisk
