#pragma once

#include "utils/async/abort_signal.h"
#include "utils/async/completer.h"
#include "utils/async/serial_queue.h"
#include "utils/async/task.h"
#include "utils/async/task_scope.h"
#include "utils/json.h"

#include <QtCore/QDateTime>
#include <QtCore/QHash>
#include <QtCore/QObject>
#include <QtCore/QSet>
#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QUrl>

#include <functional>
#include <memory>
#include <optional>
#include <tuple>
#include <vector>

class QTimer;

namespace tallisk {

class BrowserAgentRuntimeSource;
class BrowserCookieStore;
class BrowserDownloadCooldown;
class BrowserOperationScheduler;
struct BrowserClipboardApproval;
struct BrowserPermissionTarget;
struct BrowserTakeover;
class SecureStore;
class WindowsBrowserAgentBridge;
struct BrowserAgentPage;
struct BrowserApprovalState;

// The URL as the browser tools accept it from the model: http(s) with a host, file with an
// absolute path, or exactly about:blank, never with credentials; fails "InvalidURL".
QString validateBrowserUrl(const QString& text);

// What a page read shows besides the accessibility snapshot.
enum class BrowserPageView { snapshot, map, resources, network };

// The time limits of browser operations; a test shortens them to see them expire.
struct BrowserAgentTimings {
    int raceMs = 15000;          // a raced native call
    int cancelConfirmMs = 5000;  // confirmation of a native input cancellation
    int activationStageMs = 15000;
    int settleMs = 10000;        // settling after an action
    int agentInactiveMs = 3000;  // ending agent control of a page
    int scriptMs = 35000;        // a page script call
};

// Named values of a page operation.
struct BrowserPerformOptions {
    bool compact = false;
    // Checks, right before a file chooser reply, that the approved files did not change.
    std::function<Task<void>()> verifyUpload;
    // A page script the user approved as a sensitive action may activate sensitive controls.
    bool sensitiveApproved = false;
};

// Who bound the browser's UI host; only that binding can unbind it.
struct BrowserHostBinding {};
using BrowserHostToken = std::shared_ptr<const BrowserHostBinding>;

// The agent's side of the browser tabs of one account: the registry of the tabs' pages (shared
// with the agent or not), the bridge to their web views, and the account's saved sign-ins.
class BrowserAgentService : public QObject {
    Q_OBJECT
public:
    // Brings the page's tab to the front.
    using ActivatePage = std::function<Task<void>(QString pageId)>;
    // Opens a new shared tab for the URL, or lets the user choose one without a URL; gives the
    // page id.
    using OpenPage = std::function<Task<QString>(std::optional<QString> url, bool forceNew, AbortSignal signal)>;

    // Without an owner nothing is saved or restored; without a store sign-ins stay unsaved.
    explicit BrowserAgentService(std::optional<QString> owner = std::nullopt, SecureStore* secureStore = nullptr,
                                 std::shared_ptr<BrowserAgentRuntimeSource> runtime = nullptr);
    ~BrowserAgentService() override;

    const std::optional<QString>& owner() const { return owner_; }
    const QString& sessionId() const { return sessionId_; }
    WindowsBrowserAgentBridge& bridge() const { return *bridge_; }

    // The "# Browser State" block for a model request of the conversation: the shared tabs the
    // agent may use, within 4000 characters. None once the service is disposed; never throws.
    std::optional<QString> buildStateText(const QString& conversationId) const;
    // Once: every page unregistered, the browser session ended, the bridge released.
    void dispose();
    bool isDisposed() const { return disposed_; }

    // The UI host keeps the token and hands it back when it goes.
    BrowserHostToken bindHost(ActivatePage activate, OpenPage open);
    // Only the current binding's token unbinds; an older one changes nothing.
    void unbindHost(const BrowserHostToken& token);
    bool hasHost() const { return hostToken_ != nullptr; }

    // Through the bound host; without one, fails with "Unavailable".
    Task<QString> openPage(std::optional<QString> url, bool forceNew, AbortSignal signal);
    Task<void> activatePage(QString pageId);

    // The registry. A tab registers its page once its view is attached; registration installs
    // the page runtime and the network observation, and fails with a BrowserAgentException.
    Task<void> registerPage(std::shared_ptr<BrowserAgentPage> page);
    // Only the current record of the id is removed.
    void unregisterPage(const QString& pageId, const std::shared_ptr<BrowserAgentPage>& page);
    void markPageReady(const QString& pageId, const std::shared_ptr<BrowserAgentPage>& page);
    void pageChanged(const QString& pageId);
    std::shared_ptr<BrowserAgentPage> pageFor(const QString& pageId) const { return pages_.value(pageId); }
    // The page record under pageId; fails "Unavailable", "PageNotFound" or "NotShared".
    std::shared_ptr<BrowserAgentPage> requirePage(const QString& pageId, bool requireShared = true) const;
    QList<std::shared_ptr<BrowserAgentPage>> pages() const;

    // Shares or unshares a registered page; an id not registered yet keeps the wish until its
    // page registers.
    void setShared(const QString& pageId, bool shared);
    bool isShared(const QString& pageId) const;
    // A turn of the conversation (the tools' permission scope) ended, however it ended: what its
    // actions left waiting only for the agent on a page (a dialog, a file chooser) is dismissed.
    void endTurn(const QString& scope);

    // The account's saved sign-ins: restored once into an empty profile before pages load,
    // saved at most every 30 s after changes.
    Task<void> restoreCookies();
    Task<void> persistCookies();
    // Deletes the saved sign-ins and the cookies of the account's browser profile.
    Task<void> clearWebsiteData(bool cookies, bool siteData);

    // Whether the agent may see or act on a page at this URL: only local files are restricted, to
    // the signed-in user's own files that no read exclusion covers. Never throws.
    bool localUrlAllowed(const QString& url) const;
    // The text itself when at most max UTF-16 units long, else its first max units and "…".
    static QString shortText(const QString& text, qsizetype max);
    // The label the model sees for a URL: no credentials or fragment, secrets in the query
    // redacted, long values cut, at most 240 units; "<invalid URL>" when it does not parse.
    static QString displayUrl(const QString& url);

    // Time limits; the queue wait is the scheduler's.
    BrowserAgentTimings timings;
    BrowserOperationScheduler& scheduler() const { return *scheduler_; }

    // Whether the current tool call may go ahead without a fresh approval.
    using BypassApproval = std::function<bool()>;
    using PerformOptions = BrowserPerformOptions;
    // One navigation or input operation of a browser tool on a shared page, queued as the
    // page's foreground operation: browser_navigate, browser_handle_dialog, browser_evaluate,
    // browser_drag, browser_click, browser_hover, browser_type. Ends with the page summary;
    // failures are BrowserAgentExceptions.
    Task<Json> perform(QString operation, Json input, BypassApproval bypass, AbortSignal signal, bool userApproved, PerformOptions options = {});
    // The last 80 console messages of a shared page; not queued, nothing sent.
    Json consoleMessages(const QString& pageId) const;

    // Reading pages. A read ends with the page summary: title, URL, state lines and, for the
    // snapshot view, one bounded page of the accessibility snapshot; snapshotArgs carries the
    // model's "ref", "selector", "offset", "maxLines", "maxChars", "documentId" and
    // "snapshotVersion". Failures are BrowserAgentExceptions.
    Task<Json> readPage(QString pageId, QString scope, AbortSignal signal, BrowserPageView view = BrowserPageView::snapshot,
                        Json snapshotArgs = Json::object());
    // 1 to 8 distinct pages at once; a page's failure becomes its entry.
    Task<Json> readPages(QStringList pageIds, QString scope, AbortSignal signal, QString view);
    // Until the condition of arguments holds or its "timeoutMs" runs out; never acts on the page.
    Task<Json> waitFor(QString pageId, Json arguments, bool compact, QString scope, AbortSignal signal);
    // Once the model received a summary's snapshot: an identical later one is shown unchanged.
    void confirmSnapshotDelivered(const std::optional<QString>& pageId, const QString& key, const QString& text);

    struct SummaryOptions {
        std::optional<QString> actionError;
        bool compact = false;
        bool full = false;
        bool skipSnapshot = false;
        Json snapshotArgs = Json::object();
    };
    // The summary that ends every read and action; called inside an operation that owns the page.
    Task<Json> summary(std::shared_ptr<BrowserAgentPage> page, QString scope, AbortSignal signal, SummaryOptions options);

    // The URL without tracking parameters, as the model sees it.
    static QString pageUrlForModel(const QUrl& url);
    // The text of a runtime page map.
    static QString renderPageMap(const Json& map, const QUrl& pageUrl);

    // --- Opening, listing and capturing pages (browser_page_capture.cpp) ---
    // For the agent: a new shared tab for the URL, a reused shared page of its host, or,
    // without a URL, the tab the user chooses to share; waits until the page registered, is
    // ready and shared, and answers its summary (or the directory when reused).
    Task<Json> openPage(bool forceNew, std::optional<QString> url, AbortSignal signal = {}, QString scope = {});
    // The shared pages, at once; fails only after disposal.
    Json listPages() const;
    // JPEG bytes of the viewport, of the request's "ref"/"selector" target or of the whole page.
    Task<QByteArray> screenshot(Json request, AbortSignal signal = {});
    Task<Json> pageMetrics(QString pageId, AbortSignal signal = {});
    // A sensitive select asks like a click: userApproved and isStillApproved as for actions.
    Task<Json> selectOption(QString pageId, Json request, QString scope, AbortSignal signal = {}, bool userApproved = false,
                            std::function<bool()> isStillApproved = {});
    // Writes bytes under the owner's user folder; answers the absolute path.
    Task<QString> writeAsset(QString pageId, QStringList components, QByteArray bytes, AbortSignal signal = {},
                             std::optional<QString> owner = std::nullopt);

    // --- Sensitive-action approvals (browser_sensitive_actions.cpp) ---
    // The target the call's confirmation shows; one per tool call, at most 100 held.
    Task<std::shared_ptr<const BrowserPermissionTarget>> preparePermission(QString toolName, Json input, AbortSignal signal = {});
    std::shared_ptr<const BrowserPermissionTarget> permissionFor(const QString& toolName, const Json& input) const;
    // Inside the action, right before input: whether the action is sensitive; fails
    // "TargetChanged" when the approved target changed and "ApprovalRequired" without approval.
    Task<bool> verifyPermission(std::shared_ptr<BrowserAgentPage> page, QString toolName, Json input, bool userApproved, AbortSignal signal,
                                std::function<bool()> isStillApproved, std::optional<Json> target = std::nullopt);
    // The guard run right before the input of an action that verifyPermission found sensitive.
    static std::function<void()> approvalGuard(bool sensitive, bool userApproved, std::function<bool()> isStillApproved);
    // Drops what a finished call left.
    void finishToolCall(const std::optional<QString>& toolUseId, const QString& scope);
    qsizetype approvalTargetCount() const { return approvalOrder_.size(); }

    // --- Clipboard operations (browser_clipboard_operations.cpp) ---
    Task<std::shared_ptr<const BrowserClipboardApproval>> prepareClipboard(Json input, AbortSignal signal = {});
    Task<Json> clipboard(std::shared_ptr<const BrowserClipboardApproval> approval, Json input, std::function<bool()> isStillApproved,
                         AbortSignal signal = {});

    // --- User takeover (browser_takeover.cpp) ---
    // Waits until the user finished taking over the page; answers a fresh read of it.
    Task<Json> requestTakeover(QString pageId, QString reason, QString scope, AbortSignal signal = {});
    void completeTakeover(const QString& pageId, bool cancelled);
    std::shared_ptr<BrowserTakeover> takeoverFor(const QString& pageId) const { return takeovers_.value(pageId); }
    bool takeoverPending(const QString& pageId) const { return takeovers_.contains(pageId); }
    bool anyTakeoverPending() const { return !takeovers_.isEmpty(); }

    // --- Saving a page's images (browser_agent_downloads.cpp) ---
    // The images at these indices of the resource list that the page's resources view bound,
    // fetched through the page one after another into a fresh folder below the owner's. An
    // origin that answered 403 or 429 is not asked again while it cools down, for every
    // conversation of the account. Ends with the batch's result map; what ends the whole call
    // (bad indices, no current list, the list read again, the page gone, abort) is a
    // BrowserAgentException.
    Task<Json> downloadResources(QString pageId, QList<int> indices, QString scope, AbortSignal signal = {});
    BrowserDownloadCooldown& downloadCooldown() const { return *downloadCooldown_; }

Q_SIGNALS:
    // Coalesced: at most once per event-loop turn.
    void changed();

private:
    friend class BrowserAgentServiceProbe;

    // Native cancellations not yet confirmed, at most one per page record.
    struct NativeCancel {
        std::shared_ptr<BrowserAgentPage> page;
        quint64 id = 0;
        SharedFuture<void> confirmed;
    };

    // Guards.
    // Fails "Unavailable" once disposed and "Interrupted" once the signal fired.
    void check(const AbortSignal& signal) const;
    // Fails "PermissionDenied", "PageClosed" or "NotShared" unless the page is still the
    // registered, shared record showing an allowed URL.
    void assertCurrent(const std::shared_ptr<BrowserAgentPage>& page) const;
    // The work's value unless abort, page close, unsharing or the limit ends it first; abort,
    // time-out and unsharing start a native cancellation of the page's input. Without a limit
    // (nullopt) only those end it; a negative limit means timings.raceMs.
    Task<Json> race(SharedFuture<Json> work, AbortSignal signal, std::shared_ptr<BrowserAgentPage> page, std::optional<int> timeoutMs = -1,
                    bool cancelPageOnAbort = true);
    Task<void> sleepOnPage(std::shared_ptr<BrowserAgentPage> page, AbortSignal signal, int ms);
    // Asks the native side to stop input on the page; at most one at a time per page.
    void cancelNative(const std::shared_ptr<BrowserAgentPage>& page);

    // Scheduling. An operation of one page: waits for a pending native cancellation of the page,
    // checks the page, then runs; foreground operations also wait for each other.
    using Operation = std::function<Task<Json>()>;
    Task<Json> forPage(QString pageId, Operation operation, AbortSignal signal, bool foreground = true);
    Task<Json> background(QString pageId, Operation operation, AbortSignal signal) { return forPage(std::move(pageId), std::move(operation), std::move(signal), false); }
    // A page-less operation that runs alone: everything queued before it ends first, everything
    // queued after waits for it. Nothing that waits for the user belongs in it: ask first, then
    // queue the rest (a dialog held here would hold every page).
    Task<Json> serial(Operation operation, AbortSignal signal);
    // An exclusive operation that first waits for the user (the sharing dialog): the question is
    // asked outside the queue, raced only against abort, and the work on its answer then queues as
    // a page-less operation.
    using Answered = std::function<Task<Json>(Json answer)>;
    Task<Json> serialAfterAsking(Operation ask, Answered then, AbortSignal signal);
    Task<Json> forPageStep(std::shared_ptr<BrowserAgentPage> page, Operation operation, AbortSignal signal);
    Task<void> forPageCleanup(std::shared_ptr<BrowserAgentPage> page);
    Task<Json> serialStep(Operation operation, AbortSignal signal);
    Task<void> serialCleanup();
    // Watches the page's closing and unsharing for a queued wait.
    std::function<void()> watchReach(const std::shared_ptr<BrowserAgentPage>& page, std::function<void(std::exception_ptr)> fail);
    void endReach(const std::shared_ptr<BrowserAgentPage>& page);
    std::optional<NativeCancel> nativeCancelOf(const std::shared_ptr<BrowserAgentPage>& page) const;
    void forgetNativeCancel(quint64 id);

    // Page operations. perform's work once it owns the page; an exclusive operation that already
    // holds every queue (reusing a page when opening one) calls it directly.
    Task<Json> performOnPage(std::shared_ptr<BrowserAgentPage> page, QString operation, Json input, BypassApproval bypass, AbortSignal signal,
                             bool userApproved, PerformOptions options);
    // Opening a URL on a page reused for it: navigates the page there (as browser_navigate does)
    // and gives its summary. Runs inside the exclusive operation that opens pages.
    Task<Json> navigateReusedPage(std::shared_ptr<BrowserAgentPage> page, QString url, QString scope, AbortSignal signal);
    Task<Json> dispatch(std::shared_ptr<BrowserAgentPage> page, QString operation, Json input, std::shared_ptr<BrowserApprovalState> approval,
                        AbortSignal signal, PerformOptions options);
    Task<Json> navigate(std::shared_ptr<BrowserAgentPage> page, Json input, AbortSignal signal);
    // The entry of the view's own history that going back loads ({id, url}), null when there is none.
    Task<Json> backEntry(std::shared_ptr<BrowserAgentPage> page, AbortSignal signal);
    Task<Json> replyToDialog(std::shared_ptr<BrowserAgentPage> page, Json input, std::shared_ptr<BrowserApprovalState> approval, AbortSignal signal,
                             PerformOptions options);
    Task<Json> evaluate(std::shared_ptr<BrowserAgentPage> page, Json input, AbortSignal signal, PerformOptions options);
    Task<Json> drag(std::shared_ptr<BrowserAgentPage> page, QString operation, Json input, std::shared_ptr<BrowserApprovalState> approval, AbortSignal signal);
    Task<Json> targetAction(std::shared_ptr<BrowserAgentPage> page, QString operation, Json input, std::shared_ptr<BrowserApprovalState> approval,
                            AbortSignal signal);
    Task<void> setAgentActive(std::shared_ptr<BrowserAgentPage> page, bool active, std::optional<int> limitMs);
    // Brings the page's tab to the front: activation, then readiness, each within its limit.
    Task<void> front(std::shared_ptr<BrowserAgentPage> page, AbortSignal signal);
    Task<void> frontStage(QString stage, SharedFuture<void> step, std::shared_ptr<BrowserAgentPage> page, AbortSignal signal);
    // Steps of actions. One call of the page runtime inside its capture; the answer must be a map
    // from the document the call started in.
    Task<Json> jsMap(std::shared_ptr<BrowserAgentPage> page, QString body, AbortSignal signal, int timeoutMs = 10000);
    // After an approved press: fails when the page changed the form's entries as it sent them
    // (the runtime then stopped the submission), or with the press's own failure. A page that went
    // elsewhere sent what was approved.
    Task<void> requireSentAsApproved(std::shared_ptr<BrowserAgentPage> page, std::exception_ptr failed);
    // One press of a judged target: the input action, guarded as above when it was approved.
    Task<void> pressAsApproved(std::shared_ptr<BrowserAgentPage> page, Json arguments, AbortSignal signal, std::shared_ptr<BrowserApprovalState> approval);
    // Finds the action target and waits until it has the states.
    Task<Json> prepare(std::shared_ptr<BrowserAgentPage> page, Json target, AbortSignal signal, QStringList states);
    static QStringList actionStates(const QString& operation, const Json& input);
    static std::optional<Json> hitGuardArgs(const Json& action);
    // One input action through the bridge's guarded input, framed by the hit-target guard;
    // beforeDispatch runs right before the input is sent and throws to stop it.
    Task<void> action(std::shared_ptr<BrowserAgentPage> page, Json arguments, AbortSignal signal, std::function<void()> beforeDispatch);
    // Until the page stopped loading and changing, a dialog opened, or timings.settleMs passed.
    Task<void> settle(std::shared_ptr<BrowserAgentPage> page, AbortSignal signal);
    Task<void> readyForObservation(std::shared_ptr<BrowserAgentPage> page, AbortSignal signal);
    void trackOperation(const std::shared_ptr<BrowserAgentPage>& page, const QString& scope, const QString& operation);
    Task<Json> readNow(std::shared_ptr<BrowserAgentPage> page, QString scope, AbortSignal signal, BrowserPageView view, Json snapshotArgs);
    Task<Json> readEntry(QString pageId, QString scope, AbortSignal signal, BrowserPageView view, Json snapshotArgs);
    Task<Json> structureHint(std::shared_ptr<BrowserAgentPage> page, AbortSignal signal, Json result);
    Task<Json> readResources(std::shared_ptr<BrowserAgentPage> page, QString scope, AbortSignal signal);
    Task<Json> waitNow(std::shared_ptr<BrowserAgentPage> page, Json arguments, bool compact, QString scope, AbortSignal signal);
    Task<Json> checkWaitOnce(std::shared_ptr<BrowserAgentPage> page, Json runtimeArgs, qint64 remainingMs, AbortSignal signal);

    void notify();
    void onEvent(const QString& pageId, const std::shared_ptr<BrowserAgentPage>& page, const Json& event);
    Task<void> registerNow(std::shared_ptr<BrowserAgentPage> page);
    SharedFuture<void> configureNetwork(const std::shared_ptr<BrowserAgentPage>& page);
    Task<void> networkStep(std::shared_ptr<BrowserAgentPage> page, std::optional<QString> id);
    void applyShared(const std::shared_ptr<BrowserAgentPage>& page, bool shared);
    void recordVisit(const std::shared_ptr<BrowserAgentPage>& page, const QString& url);
    void scheduleCookieSave();
    SharedFuture<void> ensureCookiesRestored();
    Task<void> restoreNow();
    Task<void> saveNow(QString owner);

    std::optional<QString> owner_;
    QString sessionId_;
    std::shared_ptr<WindowsBrowserAgentBridge> bridge_;
    std::unique_ptr<BrowserCookieStore> cookieStore_;
    std::shared_ptr<BrowserAgentRuntimeSource> runtime_;
    bool disposed_ = false;
    BrowserHostToken hostToken_;
    ActivatePage activate_;
    OpenPage open_;
    QList<QString> order_;
    QHash<QString, std::shared_ptr<BrowserAgentPage>> pages_;
    QSet<QString> sharedWishes_;
    QHash<qint64, SharedFuture<void>> pendingUninstalls_;
    // Native cancellations not yet confirmed.
    std::vector<NativeCancel> nativeCancels_;
    quint64 nextNativeCancel_ = 0;
    // The last page operation of each conversation: (scope, operation, pageId), oldest first,
    // at most 128.
    QList<std::tuple<QString, QString, QString>> lastOperations_;
    std::unique_ptr<BrowserOperationScheduler> scheduler_;
    std::optional<SharedFuture<void>> sessionStart_;
    bool restoreRequested_ = false;
    SerialQueue cookieSaveChain_;
    std::optional<QDateTime> lastCookieSave_;
    QTimer* cookieSaveTimer_ = nullptr;
    bool notifyPending_ = false;
    // Opening a page: the checks and the reuse of a shared page (null when none fits), then,
    // once the host answered, the wait for the new page.
    Task<Json> openReuse(bool forceNew, std::optional<QString> url, AbortSignal signal, QString scope);
    Task<Json> openRegistered(QString pageId, AbortSignal signal, QString scope);
    Task<Json> clipboardNow(std::shared_ptr<const BrowserClipboardApproval> approval, Json input, std::function<bool()> isStillApproved,
                            AbortSignal signal);
    Task<Json> clipboardState(std::shared_ptr<BrowserAgentPage> page, AbortSignal signal);
    Task<void> clipboardCleanup(std::shared_ptr<BrowserAgentPage> page);
    Task<Json> describeTarget(std::shared_ptr<BrowserAgentPage> page, QString toolName, Json input, AbortSignal signal, bool forPreparation);
    void dropApprovalTargets(const QString& pageId, bool onlyOutsideCalls);
    void endTakeovers();
    // The answer that sends nothing because every asked origin is cooling, when that holds.
    std::optional<Json> coolingOnlyDownload(const QString& pageId, const QList<int>& indices);
    struct PreparedDownload;
    Task<Json> downloadBatch(std::shared_ptr<PreparedDownload> prepared, QList<int> indices, AbortSignal signal);
    Task<Json> fetchResource(std::shared_ptr<BrowserAgentPage> page, QString url, QString requestId, AbortSignal stop, AbortSignal signal);
    void cancelResource(const std::shared_ptr<BrowserAgentPage>& page, const QString& requestId);

    // Approval targets by permission key, in insertion order.
    QHash<QString, std::shared_ptr<const BrowserPermissionTarget>> approvalTargets_;
    QStringList approvalOrder_;
    QHash<QString, std::shared_ptr<BrowserTakeover>> takeovers_;
    // Shared by every conversation of the account; emptied by dispose.
    std::unique_ptr<BrowserDownloadCooldown> downloadCooldown_;
    TaskScope scope_;
};

} // namespace tallisk
