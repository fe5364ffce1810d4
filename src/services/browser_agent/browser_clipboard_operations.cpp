/*
 * Gives the agent access to the system clipboard in two stages. prepareClipboard records which
 * page, document and clipboard sequence an approval is for; clipboard later takes that record, and
 * clipboardNow checks it again around its waits before it reads, writes, copies or pastes. Both
 * stages go through serial, and the native side is reached through the bridge. When an access
 * stops half way, the error is reworded to say what had already happened, and the page's active
 * state is released whether the access succeeded or failed.
 */
#include "services/browser_agent/browser_clipboard_operations.h"

#include "services/browser_agent/browser_agent_exception.h"
#include "services/browser_agent/browser_agent_page.h"
#include "services/browser_agent/browser_agent_service.h"
#include "services/browser_agent/windows_browser_agent_bridge.h"
#include "utils/async/shared_task.h"
#include "utils/async/timeout.h"

#include <QtCore/QElapsedTimer>

#include <cstdio>

namespace tallisk {

namespace {

// Compared with the length of the UTF-8 string the bridge returned, so it counts bytes, not
// characters. A text of exactly this size still passes.
constexpr qsizetype kMaxClipboardBytes = 1000000;

// A missing key, a value of another type and a map that isn't an object all give an empty string,
// so callers can't tell them from a text that is really empty.
QString clipTextAt(const Json& map, const char* key)
{
    return map.is_object() && map.contains(key) && map.at(key).is_string() ? QString::fromStdString(map.at(key).get<std::string>()) : QString();
}

// Takes JSON integers only: 5 gives 5, while 5.0 and "5" give nullopt. Callers turn nullopt into
// an InvalidResponse error and never fall back to a default number.
std::optional<qint64> clipIntegerAt(const Json& map, const char* key)
{
    if (!map.is_object() || !map.contains(key) || !map.at(key).is_number_integer())
        return std::nullopt;
    return map.at(key).get<qint64>();
}

// For refusals made before anything is sent. The notSent state matters to clipReported, which
// otherwise reports a failure after inputStarted as input that may have gone out.
BrowserAgentException clipVerifyError(const char* code, const QString& message)
{
    return BrowserAgentException(QString::fromLatin1(code), message, QStringLiteral("verify"), QStringLiteral("notSent"));
}

// What already happened when an access stops half way.
struct ClipboardProgress {
    bool writeStarted = false;
    bool writeDone = false;
    bool inputStarted = false;
    bool inputDone = false;
};

// Rewords an error by how far the access got. Say a paste wrote its text and then action failed
// with a state other than notSent: the message begins "The clipboard was updated. Input may have
// been dispatched before the operation stopped:" and the state becomes uncertain. Had approval
// lapsed before the key press, it would say the clipboard was updated but the operation did not
// finish, and keep the error's own state. Code and phase are carried over in both cases.
std::exception_ptr clipReported(std::exception_ptr error, const ClipboardProgress& progress)
{
    try {
        std::rethrow_exception(error);
    } catch (const BrowserAgentException& e) {
        const bool maybeSent = progress.inputDone || (progress.inputStarted && e.dispatchState() != QStringLiteral("notSent"));
        if (maybeSent) {
            QString message = progress.writeDone ? QStringLiteral("The clipboard was updated. ") : QString();
            message += progress.inputDone ? QStringLiteral("Input was dispatched") : QStringLiteral("Input may have been dispatched");
            message += QStringLiteral(" before the operation stopped: ") + e.message();
            return std::make_exception_ptr(
                BrowserAgentException(e.code(), message, e.phase(), progress.inputDone ? QStringLiteral("sent") : QStringLiteral("uncertain")));
        }
        if (!progress.writeStarted)
            return error;
        // A write that ended in ClipboardChanged counts as refused, so the error goes on as it is,
        // without the hint that the clipboard may have been updated.
        if (!progress.writeDone && e.code() == QLatin1String("ClipboardChanged"))
            return error;
        const QString message = (progress.writeDone ? QStringLiteral("The clipboard was updated") : QStringLiteral("The clipboard may have been updated")) +
                                QStringLiteral(", but the operation did not finish: ") + e.message();
        return std::make_exception_ptr(BrowserAgentException(e.code(), message, e.phase(), e.dispatchState()));
    } catch (...) {
        // Errors of other types carry no code, phase or dispatch state to build on, so they pass
        // through unchanged.
        return error;
    }
}

// Returns a JSON null instead of nothing so that the pause can be handed to race, which the copy
// loop uses with a SharedFuture<Json>.
Task<Json> clipPause(int ms)
{
    co_await sleepFor(ms);
    co_return Json(nullptr);
}

} // namespace

// Reads the two numbers that tell whether anything moved: sequence for the clipboard,
// documentGeneration for the native document. The page is checked again after the wait, since it
// may have been replaced meanwhile. Other fields of the answer are dropped.
Task<Json> BrowserAgentService::clipboardState(std::shared_ptr<BrowserAgentPage> page, AbortSignal signal)
{
    Json arguments = Json::object();
    arguments["id"] = page->nativeId;
    const SharedFuture<Json> work = shareTask(bridge_->call(QStringLiteral("clipboardState"), std::move(arguments)));
    auto raced = race(work, signal, page);
    const Json answer = co_await std::move(raced);
    assertCurrent(page);
    const std::optional<qint64> sequence = clipIntegerAt(answer, "sequence");
    const std::optional<qint64> document = clipIntegerAt(answer, "documentGeneration");
    if (!sequence || !document)
        throw BrowserAgentException(QStringLiteral("InvalidResponse"),
                                    QStringLiteral("The system clipboard did not return a valid sequence and document generation."));
    Json state = Json::object();
    state["sequence"] = *sequence;
    state["documentGeneration"] = *document;
    co_return state;
}

Task<std::shared_ptr<const BrowserClipboardApproval>> BrowserAgentService::prepareClipboard(Json input, AbortSignal signal)
{
    // serial runs tasks that yield Json, and an approval isn't Json. The task therefore leaves it
    // in this shared slot and returns null.
    auto result = std::make_shared<std::shared_ptr<const BrowserClipboardApproval>>();
    // This lambda is itself a coroutine, so its captures live in the closure object and not in the
    // coroutine frame; the closure has to outlive the run. The one in clipboard only forwards to
    // clipboardNow, whose parameters are copied into its own frame.
    std::function<Task<Json>()> prepare = [this, input, signal, result]() -> Task<Json> {
        const std::shared_ptr<BrowserAgentPage> page = requirePage(clipTextAt(input, "pageId"));
        co_await front(page, signal);
        // Taken after the page came to the front and before the first look at its content. If the
        // page navigates while it is being described, say from 4 to 5, the comparison below fails,
        // and no approval is made that pairs one document's description with another's state.
        const qint64 generation = page->navigationGeneration;
        const QString action = clipTextAt(input, "action");
        Json description = Json::object();
        // Copy and paste send a key to an element, so the approval must pin down which one. Read
        // and write touch only the clipboard and keep an empty description.
        if (action == QLatin1String("copy") || action == QLatin1String("paste")) {
            auto described = jsMap(page, QStringLiteral("return __browserAgent.describe({});"), signal);
            description = co_await std::move(described);
        }
        auto reading = clipboardState(page, signal);
        const Json state = co_await std::move(reading);
        if (page->navigationGeneration != generation)
            throw BrowserAgentException(QStringLiteral("TargetChanged"), QStringLiteral("The document changed before clipboard approval."));
        auto approval = std::make_shared<BrowserClipboardApproval>();
        approval->page = page;
        approval->navigationGeneration = generation;
        approval->sequence = state["sequence"].get<qint64>();
        approval->documentGeneration = state["documentGeneration"].get<qint64>();
        approval->action = action;
        approval->description = description;
        *result = approval;
        co_return Json(nullptr);
    };
    auto prepared = serial(prepare, signal);
    co_await std::move(prepared);
    co_return *result;
}

Task<Json> BrowserAgentService::clipboard(std::shared_ptr<const BrowserClipboardApproval> approval, Json input, std::function<bool()> isStillApproved,
                                          AbortSignal signal)
{
    std::function<Task<Json>()> access = [this, approval, input, isStillApproved, signal] {
        return clipboardNow(approval, input, isStillApproved, signal);
    };
    auto run = serial(access, signal);
    co_return co_await std::move(run);
}

// Switches off what clipboardNow switched on. A page that was replaced, or a disposed service, is
// left alone, because the native id may no longer belong to this page.
Task<void> BrowserAgentService::clipboardCleanup(std::shared_ptr<BrowserAgentPage> page)
{
    if (disposed_ || pages_.value(page->pageId) != page)
        co_return;
    Json arguments = Json::object();
    arguments["id"] = page->nativeId;
    arguments["active"] = false;
    // The lambda holds the bridge through this copy and not through the service. After 3000 ms
    // without an answer the wait ends in an exception, which both callers handle.
    std::shared_ptr<WindowsBrowserAgentBridge> bridge = bridge_;
    auto release = withTimeoutOrThrow([bridge, arguments] { return bridge->call(QStringLiteral("setAgentActive"), arguments); }, 3000);
    co_await std::move(release);
}

Task<Json> BrowserAgentService::clipboardNow(std::shared_ptr<const BrowserClipboardApproval> approval, Json input, std::function<bool()> isStillApproved,
                                             AbortSignal signal)
{
    const std::shared_ptr<BrowserAgentPage> page = requirePage(clipTextAt(input, "pageId"));
    const QString action = clipTextAt(input, "action");
    // The guard that is repeated around the waits below. During a co_await the page can navigate,
    // the caller can abort or the user can withdraw approval, so an earlier pass proves nothing
    // afterwards. A null approval is reported as TargetChanged, and an empty isStillApproved
    // counts as no approval.
    const std::function<void()> verify = [this, page, approval, action, isStillApproved, signal] {
        assertCurrent(page);
        check(signal);
        if (!approval || approval->page != page || approval->navigationGeneration != page->navigationGeneration || approval->action != action)
            throw clipVerifyError("TargetChanged", QStringLiteral("The approved clipboard page or document changed."));
        if (!isStillApproved || !isStillApproved())
            throw clipVerifyError("ApprovalRequired", QStringLiteral("Clipboard access needs fresh approval."));
    };
    // Checked before front so that a stale approval doesn't even raise the page, and again after
    // it because front suspends.
    verify();
    co_await front(page, signal);
    verify();
    if (page->dialog || takeovers_.contains(page->pageId))
        throw BrowserAgentException(QStringLiteral("TakeoverPending"), QStringLiteral("Finish the pending dialog or user takeover before clipboard access."));
    {
        auto reading = clipboardState(page, signal);
        const Json state = co_await std::move(reading);
        // These comparisons hold for all actions, plain writes included. If approval was given at
        // sequence 41 and another program then copies something, the state reads 42 and the access
        // stops before it touches anything.
        if (state["documentGeneration"].get<qint64>() != approval->documentGeneration)
            throw clipVerifyError("TargetChanged", QStringLiteral("The approved native clipboard document changed."));
        if (state["sequence"].get<qint64>() != approval->sequence)
            throw clipVerifyError("ClipboardChanged", QStringLiteral("The system clipboard changed after approval."));
    }
    verify();
    // The sequence expected next. It starts at the approved value and moves on with each change
    // this access causes: a paste approved at 41 whose write returns 42 sends its key with 42.
    qint64 sequence = approval->sequence;
    {
        Json active = Json::object();
        active["id"] = page->nativeId;
        active["active"] = true;
        co_await bridge_->call(QStringLiteral("setAgentActive"), std::move(active));
    }
    ClipboardProgress progress;
    // A co_await isn't allowed inside a catch handler, so the error is kept here and the cleanup
    // is awaited after the try block.
    std::exception_ptr failed;
    Json result = Json::object();
    try {
        trackOperation(page, clipTextAt(input, "_permission_scope"), QStringLiteral("browser_clipboard"));
        const QString text = clipTextAt(input, "text");
        // Without a snapshot ref the focused element is the target: its role and name would
        // make the runtime look it up by them instead.
        Json description = approval->description;
        if (!description.contains("ref") || !description.at("ref").is_string()) {
            description.erase("role");
            description.erase("name");
        }
        if (action == QLatin1String("write") || action == QLatin1String("paste")) {
            verify();
            // The paste target is confirmed before the write. If focus has moved to another
            // element, the access fails while the user's clipboard still holds its old content.
            if (action == QLatin1String("paste")) {
                Json expected = description;
                expected["requireFocus"] = true;
                expected["focusOnly"] = true;
                // A description without a fingerprint sends an explicit null, so the runtime gets
                // the field either way.
                expected["expectedFingerprint"] = description.contains("fingerprint") ? description.at("fingerprint") : Json(nullptr);
                expected["expectedFocusToken"] = description.contains("focusToken") ? description.at("focusToken") : Json(nullptr);
                auto verifying = jsMap(page, QStringLiteral("return {verified: __browserAgent.verify(") + toJsonText(expected) + QStringLiteral(")};"), signal);
                const Json verified = co_await std::move(verifying);
                // Only a boolean true counts as confirmation; a missing field, a string or a
                // number stops the paste.
                if (!verified.contains("verified") || !verified.at("verified").is_boolean() || !verified.at("verified").get<bool>())
                    throw clipVerifyError("InvalidResponse", QStringLiteral("The page runtime did not confirm the approved paste target."));
                verify();
            }
            progress.writeStarted = true;
            Json write = Json::object();
            write["id"] = page->nativeId;
            write["sequence"] = sequence;
            write["documentGeneration"] = approval->documentGeneration;
            write["text"] = text;
            const SharedFuture<Json> writing = shareTask(bridge_->call(QStringLiteral("clipboardWrite"), std::move(write)));
            auto raced = race(writing, signal, page);
            const Json written = co_await std::move(raced);
            // Set before verify, so that an approval withdrawn during the write is still reported
            // with the clipboard as updated.
            progress.writeDone = true;
            verify();
            // The write itself moved the sequence on. Without the new value the paste key would
            // carry the old one as its expected sequence.
            const std::optional<qint64> next = clipIntegerAt(written, "sequence");
            if (!next)
                throw BrowserAgentException(QStringLiteral("InvalidResponse"), QStringLiteral("Clipboard write returned invalid state."));
            sequence = *next;
        }
        if (action == QLatin1String("copy") || action == QLatin1String("paste")) {
            verify();
            Json key = description;
            key["kind"] = "key";
            key["key"] = action == QLatin1String("copy") ? "Control+c" : "Control+v";
            key["focusOnly"] = true;
            key["expectedFingerprint"] = description.contains("fingerprint") ? description.at("fingerprint") : Json(nullptr);
            key["expectedFocusToken"] = description.contains("focusToken") ? description.at("focusToken") : Json(nullptr);
            // Only copy depends on what is selected, so only copy ties the key to the selection
            // seen at approval.
            if (action == QLatin1String("copy"))
                key["expectedSelectionToken"] = description.contains("selectionToken") ? description.at("selectionToken") : Json(nullptr);
            key["expectedClipboardSequence"] = sequence;
            // Set before the call, since a failure inside action can't show by itself whether the
            // key reached the page; clipReported then goes by the error's dispatch state.
            progress.inputStarted = true;
            // As every input: a dialog the page raises under it ends the wait.
            auto pressing = this->action(page, std::move(key), signal, verify);
            co_await std::move(pressing);
            progress.inputDone = true;
        }
        // The key press can return before the clipboard has changed, so the state is polled every
        // 50 ms until the sequence differs from the expected one. The time limit is tested after a
        // reading, so at least one reading is made. On timeout nothing is read, because the
        // clipboard would still hold content from before the copy.
        if (action == QLatin1String("copy")) {
            QElapsedTimer waited;
            waited.start();
            for (;;) {
                verify();
                auto reading = clipboardState(page, signal);
                const Json state = co_await std::move(reading);
                verify();
                if (state["documentGeneration"].get<qint64>() != approval->documentGeneration)
                    throw BrowserAgentException(QStringLiteral("TargetChanged"), QStringLiteral("The document changed after copy."), QStringLiteral("observe"),
                                                QStringLiteral("sent"));
                // Any new number ends the wait, whichever program caused it. That is why the note
                // returned with a copy asks for the text to be compared with the page.
                if (state["sequence"].get<qint64>() != sequence) {
                    sequence = state["sequence"].get<qint64>();
                    break;
                }
                if (waited.elapsed() > 2000)
                    throw BrowserAgentException(QStringLiteral("CopyUnconfirmed"),
                                                QStringLiteral("Copy did not produce a new clipboard sequence. Old clipboard content was not read."),
                                                QStringLiteral("observe"), QStringLiteral("sent"));
                // Goes through race with the signal and the page instead of a bare sleep, so the
                // pause is tied to both.
                const SharedFuture<Json> wait = shareTask(clipPause(50));
                auto raced = race(wait, signal, page);
                co_await std::move(raced);
            }
        }
        // Filled in before the last steps, but the caller sees it only if nothing below throws,
        // cleanup included.
        result["pageId"] = page->pageId;
        result["action"] = action;
        result["status"] = "completed";
        if (action == QLatin1String("read") || action == QLatin1String("copy")) {
            verify();
            Json read = Json::object();
            read["id"] = page->nativeId;
            // For a read this is the approved sequence, for a copy the one the loop has just seen,
            // so the request names the exact clipboard state it is meant for.
            read["sequence"] = sequence;
            read["documentGeneration"] = approval->documentGeneration;
            const SharedFuture<Json> reading = shareTask(bridge_->call(QStringLiteral("clipboardRead"), std::move(read)));
            auto raced = race(reading, signal, page);
            const Json answer = co_await std::move(raced);
            verify();
            const bool valid = answer.is_object() && answer.contains("hasText") && answer.at("hasText").is_boolean() && answer.contains("text") &&
                               answer.at("text").is_string() && qsizetype(answer.at("text").get_ref<const std::string&>().size()) <= kMaxClipboardBytes;
            if (!valid)
                throw BrowserAgentException(QStringLiteral("InvalidResponse"), QStringLiteral("Clipboard read returned invalid or oversized text."));
            // This is how hasText and text reach the caller. They are merged in only after the
            // check of type and size above.
            for (auto it = answer.begin(); it != answer.end(); ++it)
                result[it.key()] = it.value();
            if (action == QLatin1String("copy")) {
                const QString copied = clipTextAt(answer, "text");
                // textChars is left out for an empty copy. It counts UTF-16 units, so a character
                // outside the basic plane, such as most emoji, counts as 2.
                if (!copied.isEmpty())
                    result["textChars"] = copied.size();
                result["note"] = copied.isEmpty()
                                     ? "Copy was dispatched but the clipboard came back empty, so no page text was captured. The selection was probably not "
                                       "inside the editor (canvas editors keep their own selection) or nothing was selected. Click the editor, select with the "
                                       "page shortcut, then copy again."
                                     : "Text came from the system clipboard after copy. Clipboard changes from another application cannot be ruled out; "
                                       "verify it matches the selected page content.";
            }
        } else {
            // Write and paste report only the length of the text, in UTF-16 units, and don't echo
            // the text itself.
            result["characters"] = text.size();
            if (action == QLatin1String("paste"))
                result["note"] = "Plain text replaced the system clipboard and paste was dispatched. Check the editor content before claiming it was saved.";
        }
        // A last check after the final wait: if approval was withdrawn in the meantime, the result
        // is withheld, even though text was already read.
        verify();
    } catch (...) {
        failed = clipReported(std::current_exception(), progress);
    }
    // The operation's own error takes precedence. A cleanup failure here is only logged, since
    // throwing it would hide why the access stopped and how far it got.
    if (failed) {
        try {
            auto cleanup = clipboardCleanup(page);
            co_await std::move(cleanup);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "Clipboard cleanup failed after an operation error: %s\n", e.what());
        }
        std::rethrow_exception(failed);
    }
    // After a successful access a cleanup failure does become the error. The result is dropped and
    // the state is uncertain, because the page may still be marked active.
    try {
        auto cleanup = clipboardCleanup(page);
        co_await std::move(cleanup);
    } catch (const std::exception& e) {
        // A BrowserAgentException offers its own text; other exceptions have only what().
        const auto* browser = dynamic_cast<const BrowserAgentException*>(&e);
        const QString reason = browser ? browser->text() : QString::fromUtf8(e.what());
        failed = std::make_exception_ptr(BrowserAgentException(QStringLiteral("CleanupFailed"),
                                                               QStringLiteral("Clipboard operation finished but cleanup failed: ") + reason,
                                                               QStringLiteral("cleanup"), QStringLiteral("uncertain")));
    }
    if (failed)
        std::rethrow_exception(failed);
    co_return result;
}

} // namespace tallisk
