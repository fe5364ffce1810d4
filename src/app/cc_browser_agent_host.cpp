/*
 * Carries out the browser agent's requests on the coding workspace's tab list: opening a page,
 * letting the user choose one to share, and bringing one to the front. The service reaches the
 * host through two callbacks installed in the constructor, which report a closed workspace once
 * the host is gone. openPage first shows the workspace, then adds a tab or hands over to
 * choosePage, which activates the chosen page before marking it shared. Disposal, an abort or a
 * project switch can happen while a coroutine waits, so the state is checked again afterwards.
 * activateBrowserTab is a separate route for header taps that works on the container without a
 * host.
 */
#include "app/cc_browser_agent_host.h"

#include "app/app_layout_manager.h"
#include "app/choice_sheet.h"
#include "app/coding/cc_coding_providers.h"
#include "app/components/app_dialog_shell.h"
#include "app/components/app_dialogs.h"
#include "app/state/mcp/browser_agent_providers.h"
#include "app/state/project_providers.h"
#include "services/settings_sync/active_project_id_controller.h"
#include "utils/async/timeout.h"
#include "utils/failures.h"
#include "utils/i18n/i18n.h"
#include "utils/i18n/i18n_composed.h"
#include "utils/state/state_container.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QTimer>
#include <QtCore/QUrl>

#include <cstdio>

namespace tallisk {

namespace {

// One wording for a disposed host, a destroyed widget and a deleted host, so the service gets the
// same error whichever of them came first.
StateError closedError()
{
    return StateError(QStringLiteral("The browser workspace was closed."));
}

bool isBrowserTab(const BrowserWorkspaceTab& tab)
{
    return tab.kind == BrowserWorkspaceTab::Kind::web || tab.kind == BrowserWorkspaceTab::Kind::html;
}

// The service's callbacks outlive no host: once it is gone they fail as a closed workspace.
template <typename T>
Task<T> whileHostLives(QPointer<CcBrowserAgentHost> host, std::function<Task<T>()> call)
{
    // The call's lambda dereferences the host, so a deleted one has to be caught before the call
    // is made.
    if (!host)
        throw closedError();
    // Only a cancellation is held back for the decision below; other errors go straight on to the
    // service.
    std::exception_ptr stopped;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await call();
            co_return;
        } else {
            co_return co_await call();
        }
    } catch (const CancelledError&) {
        stopped = std::current_exception();
    }
    // With the host still alive the cancellation goes on unchanged; with the host gone the caller
    // learns that the workspace closed.
    if (host)
        std::rethrow_exception(stopped);
    throw closedError();
}

// The share dialog's rows: the browser tabs in tab order.
QList<ChoiceSheetRow> shareRows(const QList<BrowserWorkspaceTab>& tabs)
{
    QList<ChoiceSheetRow> rows;
    for (const BrowserWorkspaceTab& tab : tabs) {
        // The same id that activatePage searches for, so a chosen row can be handed to it as it
        // is.
        const QString id = browserAgentPageIdForTab(tab);
        if (tab.kind == BrowserWorkspaceTab::Kind::web) {
            // An untitled web tab shows its address on both lines.
            rows.append({id, tab.title.isEmpty() ? tab.url : tab.title, tab.url});
        } else if (tab.kind == BrowserWorkspaceTab::Kind::html) {
            const QString uri = QUrl::fromLocalFile(tab.filePath).toString();
            const QString name = QFileInfo(tab.filePath).fileName();
            rows.append({id, name.isEmpty() ? uri : name, uri});
        }
    }
    return rows;
}

} // namespace

QString browserAgentPageIdForTab(const BrowserWorkspaceTab& tab)
{
    return tab.sessionKey.isEmpty() ? tab.id : tab.sessionKey;
}

const Provider<std::shared_ptr<BrowserWorkspaceTabs>> browserWorkspaceTabsProvider(
    QStringLiteral("browserWorkspaceTabsProvider"), [](StateContainer& c) { return makeBrowserWorkspaceTabs(c); });

// Both tests are applied to one tab before the next is looked at, so an earlier tab on the same
// host and port comes before a later one with exactly the same text.
int indexOfWebTab(const QList<BrowserWorkspaceTab>& tabs, const QString& url)
{
    // The address as the agent's tools would have it; a refused one is compared as given.
    QString normalized = url;
    try {
        normalized = validateBrowserUrl(url);
    } catch (const std::exception&) {
    }
    const QUrl wanted(normalized);
    for (int i = 0; i < tabs.size(); ++i) {
        const BrowserWorkspaceTab& tab = tabs[i];
        if (tab.kind != BrowserWorkspaceTab::Kind::web)
            continue;
        // Equal text is the only match for an address without a host, such as about:blank, because
        // the test below wants a host on both sides.
        if (tab.url == url || tab.url == normalized)
            return i;
        const QUrl shown(tab.url);
        if (wanted.isValid() && shown.isValid() && !wanted.host().isEmpty() && !shown.host().isEmpty() &&
            wanted.host().compare(shown.host(), Qt::CaseInsensitive) == 0 && wanted.port() == shown.port())
            return i;
    }
    return -1;
}

namespace {

// Tries the page id, then the address, then reopening with the user's consent. Failures are thrown
// from here; activateBrowserTab logs them.
Task<void> bringBrowserTabForward(StateContainer& container, std::optional<QString> pageId, std::optional<QString> url,
                                  QPointer<QWidget> context)
{
    if (!container.read(appLayoutSnapshotProvider).value().panelOpen)
        co_await AppLayoutManager::openCodingPanel(container);
    std::shared_ptr<BrowserWorkspaceTabs> list = container.read(browserWorkspaceTabsProvider);
    if (!list)
        throw StateError(QStringLiteral("The workspace is not ready."));
    co_await list->ensureRestored();
    // A copy of the list. When a tab is found, nothing is awaited between this copy and
    // switchToTab, so the index still fits the live list.
    const QList<BrowserWorkspaceTab> all = list->tabs();
    int index = -1;
    for (int i = 0; pageId && i < all.size() && index < 0; ++i)
        if (isBrowserTab(all[i]) && browserAgentPageIdForTab(all[i]) == *pageId)
            index = i;
    const QString address = url.value_or(QString());
    if (index < 0 && !address.isEmpty())
        index = indexOfWebTab(all, address);
    if (index < 0) {
        // Only a page id was given and its tab is gone, so there is no address to reopen and the
        // tap ends quietly.
        if (address.isEmpty())
            co_return;
        // A closed page comes back shared with the agent only when the user says so.
        if (!context)
            throw StateError(QStringLiteral("Nobody can be asked to share the page again."));
        AppConfirmDialogOptions ask;
        // The address is appended outside I(), so the translated part stays a fixed text. The
        // lambda holds its own copy of the address.
        ask.detail = IComposed([address]() -> QString {
            return I(QStringLiteral("This page was closed. Reopening it opens a new tab shared with the agent: the agent can read and operate it.\n")) + address;
        });
        ask.cancelLabel = I(QStringLiteral("Cancel"));
        Task<std::optional<ConfirmResult>> asking =
            AppConfirmDialog::show(context, I(QStringLiteral("Open and Share")), I(QStringLiteral("Reopen this page?")), ask);
        const std::optional<ConfirmResult> answer = co_await std::move(asking);
        // A dialog that ends without an answer counts as a refusal.
        if (!answer || !answer->confirmed)
            co_return;
        std::shared_ptr<BrowserAgentService> service = container.read(browserAgentServiceProvider);
        if (!service)
            throw StateError(QStringLiteral("The browser workspace is not available."));
        // The tap belongs to no agent turn, so it passes a fresh signal that nothing here aborts.
        co_await service->openPage(address, true, AbortSignal());
        co_return;
    }
    list->switchToTab(index);
    co_await sleepFor(16);
}

} // namespace

Task<void> activateBrowserTab(StateContainer& container, std::optional<QString> pageId, std::optional<QString> url, QWidget* context)
{
    // An empty URL counts as no URL. A page id goes on to the search even if no tab has it.
    if (!pageId && url.value_or(QString()).isEmpty())
        co_return;
    try {
        // The widget is held weakly because it can be destroyed while the panel opens or the tabs
        // are restored; the reopening step then finds null and asks nobody.
        Task<void> forward = bringBrowserTabForward(container, std::move(pageId), std::move(url), QPointer<QWidget>(context));
        co_await std::move(forward);
    } catch (const CancelledError&) {
        // Cancellation is passed on to whoever awaits the tap and is not logged as a failure.
        throw;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "[browser_agent] header tap activation failed: %s\n", e.what());
    }
}

Error browserActivationTimeout(const QString& stage)
{
    return Error(ErrorKind::timeout,
                 QStringLiteral("The browser page could not be brought to the foreground (stage: ") + stage +
                     QStringLiteral("). Nothing was sent to the page, so retrying once is safe. If it fails again, ask the user to bring the "
                                    "app window to the front instead of retrying repeatedly."),
                 QStringLiteral("ActivationTimeout"));
}

// The widget becomes the QObject parent, so deleting the page also deletes the host and ends its
// binding.
CcBrowserAgentHost::CcBrowserAgentHost(StateContainer& container, QWidget* element)
    : QObject(element), container_(container), element_(element), service_(container.read(browserAgentServiceProvider))
{
    // Without a service nothing is bound, and dispose() skips the unbinding for the same reason.
    if (!service_)
        return;
    QPointer<CcBrowserAgentHost> self(this);
    owner_ = service_->bindHost(
        [self](QString pageId) {
            return whileHostLives<void>(self, [self, pageId] { return self->activatePage(pageId); });
        },
        [self](std::optional<QString> url, bool forceNew, AbortSignal signal) {
            return whileHostLives<QString>(self, [self, url, forceNew, signal] { return self->openPage(url, forceNew, signal); });
        });
}

CcBrowserAgentHost::~CcBrowserAgentHost()
{
    dispose();
}

// May be called by the owner and again by the destructor; the second call does nothing. The flag
// is set first, so a coroutine that resumes later fails at its next check().
void CcBrowserAgentHost::dispose()
{
    if (disposed_)
        return;
    disposed_ = true;
    // The token stands for this host's own binding. If a newer host has bound since, unbinding
    // with the older token leaves the newer one in place.
    if (service_)
        service_->unbindHost(owner_);
    // Closing waits for the event loop, as dispose() may run while the page is being destroyed.
    // The dialog is the timer's context, so the timer is dropped if the dialog goes first.
    if (QPointer<AppDialogRoute> route = shareRoute_)
        QTimer::singleShot(0, route, [route] {
            if (route)
                route->close();
        });
}

// Disposal is tested before the abort, so a request that meets both reports the closed workspace.
// A null signal means the caller has no abort to watch.
void CcBrowserAgentHost::check(const AbortSignal* signal) const
{
    if (disposed_ || !element_)
        throw closedError();
    if (signal && signal->isAborted())
        throw StateError(QStringLiteral("The browser request was interrupted by the user."));
}

Task<void> CcBrowserAgentHost::nextFrame()
{
    // One display frame; never longer than the frame limit.
    co_await sleepFor(std::min(16, kFrameWaitMs));
}

QString CcBrowserAgentHost::activeProjectId() const
{
    return container_.read(activeProjectIdProvider).value();
}

// Read anew on each call, because the provider can be invalidated and then give another list or
// null.
std::shared_ptr<BrowserWorkspaceTabs> CcBrowserAgentHost::tabs() const
{
    return container_.read(browserWorkspaceTabsProvider);
}

// Opens the panel if needed, restores the tabs and waits one frame. Each wait is followed by
// check(), so a stopped turn or closed page ends the request at the next step.
Task<void> CcBrowserAgentHost::showWorkspace(const AbortSignal* signal)
{
    co_await scope_.enter();
    check(signal);
    if (!container_.read(appLayoutSnapshotProvider).value().panelOpen) {
        co_await AppLayoutManager::openCodingPanel(container_);
        check(signal);
    }
    std::shared_ptr<BrowserWorkspaceTabs> list = tabs();
    if (!list)
        throw StateError(QStringLiteral("The workspace is not ready."));
    co_await list->ensureRestored();
    check(signal);
    co_await nextFrame();
    check(signal);
}

// Asks without waiting or changing anything. The index is range-checked because no tab may be
// active, and a tab of another kind in front does not count as a page.
bool CcBrowserAgentHost::isForeground(const QString& pageId) const
{
    if (!container_.read(appLayoutSnapshotProvider).value().panelOpen)
        return false;
    std::shared_ptr<BrowserWorkspaceTabs> list = tabs();
    if (!list || !list->isRestored())
        return false;
    const QList<BrowserWorkspaceTab> all = list->tabs();
    const int active = list->activeIndex();
    return active >= 0 && active < all.size() && isBrowserTab(all[active]) && browserAgentPageIdForTab(all[active]) == pageId;
}

Task<void> CcBrowserAgentHost::activatePage(QString pageId)
{
    co_await scope_.enter();
    check(nullptr);
    if (isForeground(pageId))
        co_return;
    // Remembered before the wait: after a project switch the tab list may be a different one, and
    // the page must not be looked up there.
    const QString project = activeProjectId();
    // The limit of 8000 ms covers opening the panel and restoring the tabs, not the switch below.
    // An error from showWorkspace passes through with its own text.
    Task<bool> shown = withTimeout([this] { return showWorkspace(nullptr); }, kActivationLimitMs);
    const bool inTime = co_await std::move(shown);
    if (!inTime) {
        std::fprintf(stderr, "[browser_agent] activation timeout stage=workspace\n");
        throw browserActivationTimeout(QStringLiteral("workspace"));
    }
    if (activeProjectId() != project)
        throw StateError(QStringLiteral("The workspace changed while activating the browser."));
    std::shared_ptr<BrowserWorkspaceTabs> list = tabs();
    // A list that has become null is treated as empty, so the search fails and the throw below
    // comes before the pointer is used.
    const QList<BrowserWorkspaceTab> all = list ? list->tabs() : QList<BrowserWorkspaceTab>();
    int index = -1;
    for (int i = 0; i < all.size() && index < 0; ++i)
        if (isBrowserTab(all[i]) && browserAgentPageIdForTab(all[i]) == pageId)
            index = i;
    if (index < 0)
        throw StateError(QStringLiteral("The browser page was closed: ") + pageId + QStringLiteral("."));
    list->switchToTab(index);
    co_await nextFrame();
    check(nullptr);
    // Read again after the frame, since the user may have picked another tab meanwhile. Input
    // meant for this page must not go to that one.
    const QList<BrowserWorkspaceTab> now = list->tabs();
    const int active = list->activeIndex();
    if (active < 0 || active >= now.size() || browserAgentPageIdForTab(now[active]) != pageId)
        throw StateError(QStringLiteral("The active browser page changed before the action."));
}

Task<QString> CcBrowserAgentHost::openPage(std::optional<QString> url, bool forceNew, AbortSignal signal)
{
    Q_UNUSED(forceNew); // the service decided about reuse before asking
    co_await scope_.enter();
    const QString project = activeProjectId();
    co_await showWorkspace(&signal);
    if (activeProjectId() != project)
        throw StateError(QStringLiteral("The workspace changed while opening the browser."));
    // No URL means that the user picks one of the open pages.
    if (!url) {
        QString chosen = co_await choosePage(signal);
        co_return chosen;
    }
    // One key serves as both id and session key, so browserAgentPageIdForTab gives exactly the id
    // returned here.
    const QString key = newTabSessionKey();
    tabs()->openTab(BrowserWorkspaceTab{.id = key, .sessionKey = key, .kind = BrowserWorkspaceTab::Kind::web, .url = *url, .title = *url,
                                        .agentShared = true},
                    true);
    co_await nextFrame();
    check(&signal);
    if (activeProjectId() != project)
        throw StateError(QStringLiteral("The workspace changed while opening the browser."));
    co_return key;
}

Task<QString> CcBrowserAgentHost::choosePage(AbortSignal signal)
{
    co_await scope_.enter();
    check(&signal);
    // One dialog at a time. The pointer is weak, so a dialog destroyed along with its page does
    // not block later requests.
    if (shareRoute_)
        throw StateError(QStringLiteral("Another browser sharing request is already open."));
    std::shared_ptr<BrowserWorkspaceTabs> list = tabs();
    const QList<ChoiceSheetRow> rows = list ? shareRows(list->tabs()) : QList<ChoiceSheetRow>();
    AppDialogRoute* route = ChoiceSheet::open(
        element_, ChoiceSheet::Options{.title = I(QStringLiteral("Share Browser Pages")),
                                       .subtitle = I(QStringLiteral("Only the chosen page is shared: the agent can read and operate it, other tabs are left alone. Stop sharing at any time in the page's ⋯ menu.")),
                                       .rows = rows,
                                       .emptyText = I(QStringLiteral("No page to share. Open a browser page first.")),
                                       .cancelLabel = I(QStringLiteral("Cancel")),
                                       .width = 480,
                                       .listMaxHeight = 280});
    route->setObjectName(QStringLiteral("browserShareDialog"));
    shareRoute_ = route;
    // The dialog goes when the turn is stopped, the project changes or the coding panel closes.
    QPointer<AppDialogRoute> guard(route);
    // Closing without a choice wakes the wait for the result below with no value. The guard covers
    // a signal that fires after the dialog is gone.
    auto closeRoute = [guard] {
        if (guard)
            guard->close();
    };
    const AbortListenerId abortId = signal.addAbortListener(closeRoute);
    // The lambda is stored in the list's own connection, so it holds the list weakly; a strong
    // pointer would keep the list alive for as long as the dialog exists. With the dialog as
    // context the connection ends with it.
    if (list)
        connect(list.get(), &BrowserWorkspaceTabs::changed, route, [route, weak = std::weak_ptr<BrowserWorkspaceTabs>(list)] {
            if (std::shared_ptr<BrowserWorkspaceTabs> now = weak.lock())
                ChoiceSheet::setRows(route, shareRows(now->tabs()));
        });
    connect(&container_.read(activeProjectIdProvider), &NotifierBase::changed, route, closeRoute);
    Notifier<AppLayoutSnapshot>* layout = &container_.read(appLayoutSnapshotProvider);
    // The layout also changes for other reasons, and the panel may be closed at the start, so only
    // a step from open to closed counts: closed, open, closed ends the dialog at the third state.
    connect(layout, &NotifierBase::changed, route, [layout, closeRoute, wasOpen = layout->value().panelOpen]() mutable {
        const bool open = layout->value().panelOpen;
        if (wasOpen && !open)
            closeRoute();
        wasOpen = open;
    });
    const std::optional<QString> chosen = co_await ChoiceSheet::result(route);
    signal.removeAbortListener(abortId);
    // Cleared by hand because a closed dialog can live on until its deferred deletion and would
    // make the next request fail as a second one.
    if (shareRoute_ == route)
        shareRoute_ = nullptr;
    // Comes before the look at the choice: an abort also closes the dialog without a choice and
    // must be reported as an interruption, not as a refusal.
    check(&signal);
    if (!chosen)
        throw StateError(QStringLiteral("The user declined to share a browser page."));
    // Sharing comes last. If the chosen tab was closed meanwhile, activatePage throws and nothing
    // is shared.
    co_await activatePage(*chosen);
    check(&signal);
    service_->setShared(*chosen, true);
    co_return *chosen;
}

} // namespace tallisk
