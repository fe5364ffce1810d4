/*
 * Runs one browser tab: it builds the page model and controller, stacks the bars over the content
 * area, and ties the page to the account's agent service. Model, controller and agent changes all
 * end in refreshChrome() and layoutContent(), which derive what is visible from current state.
 * Commands and context keys are registered just while the tab is active and on screen. Writes to
 * the shared tab list and loading set made in answer to model or agent signals are put off to a
 * later event loop turn and look the tab up again by id. The service read at construction
 * identifies the account, and a different one later closes the session for good.
 */
#include "app/coding/browser/cc_browser_editor.h"

#include "app/components/app_toast.h"

#include "app/coding/browser/cc_browser_agent_page.h"
#include "app/components/app_action_button.h"
#include "app/coding/browser/cc_browser_auto_reload.h"
#include "app/coding/browser/cc_browser_editor_controller.h"
#include "app/coding/browser/cc_browser_emulation_toolbar.h"
#include "app/coding/browser/cc_browser_error.h"
#include "app/coding/browser/cc_browser_find_bar.h"
#include "app/coding/browser/cc_browser_model.h"
#include "app/coding/browser/cc_browser_navbar.h"
#include "app/coding/browser/cc_browser_start_page.h"
#include "app/coding/browser/cc_browser_takeover_bar.h"
#include "app/coding/browser/cc_browser_workspace_bar.h"
#include "app/coding/browser/cc_browser_windows.h"
#include "app/coding/browser/cc_browser_zoom.h"
#include "app/coding/cc_coding_providers.h"
#include "app/state/mcp/browser_agent_providers.h"
#include "app/state/project_providers.h"
#include "app/state/user_settings_field_providers.h"
#include "keybindings/app_contribution_scope.h"
#include "services/browser_agent/browser_agent_exception.h"
#include "services/browser_agent/browser_agent_page.h"
#include "services/browser_agent/browser_agent_service.h"
#include "services/browser_agent/browser_takeover.h"
#include "services/browser_agent/windows_browser_agent_bridge.h"
#include "utils/i18n/i18n.h"
#include "utils/state/state_container.h"
#include "webview/webview_controller.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QTimer>
#include <QtCore/QUrl>
#include <QtGui/QPainter>
#include <QtWidgets/QVBoxLayout>

namespace tallisk {

void BrowserLoadingTabsNotifier::setLoading(const QString& tabId, bool loading)
{
    // Repeated reports of the same state stop here, so set() is called for real changes alone.
    if (value().contains(tabId) == loading)
        return;
    QSet<QString> next = value();
    if (loading)
        next.insert(tabId);
    else
        next.remove(tabId);
    set(std::move(next));
}

const Provider<BrowserLoadingTabsNotifier> browserLoadingTabsProvider(QStringLiteral("browserLoadingTabsProvider"),
                                                                      [](StateContainer&) { return BrowserLoadingTabsNotifier(); });

// Picks the folder a local page may read from. The deepest root holding the file wins: with roots
// "/a" and "/a/b", "/a/b/c.html" gives "/a/b". When no root holds it, the file's own folder is
// used, so "/x/y.html" gives "/x".
QString browserReadAccessRootFor(const QString& filePath, const QStringList& roots)
{
    // Both sides are made absolute and cleaned the same way, because the test below compares plain
    // text.
    const QString file = QDir::cleanPath(QFileInfo(filePath).absoluteFilePath());
    QString best;
    for (const QString& root : roots) {
        if (root.isEmpty())
            continue;
        const QString clean = QDir::cleanPath(QFileInfo(root).absoluteFilePath());
        // A root such as "/" already ends with a slash; adding another would give "//", which no
        // cleaned path starts with.
        const QString prefix = clean.endsWith(u'/') ? clean : clean + u'/';
        // Containment by path segments: "/a/bc" is not inside "/a/b".
        if (file.startsWith(prefix) && file.size() > prefix.size() && clean.size() > best.size())
            best = clean;
    }
    return best.isEmpty() ? QFileInfo(file).absolutePath() : best;
}

namespace {

// The first address a tab loads: a web tab's stored URL, a file URL for an HTML tab, and a blank
// page for other kinds.
QString initialUrlOf(const TabItem& tab)
{
    if (tab.kind == TabKind::web)
        return tab.url;
    if (tab.kind == TabKind::html)
        return QUrl::fromLocalFile(tab.filePath).toString();
    return QStringLiteral("about:blank");
}

// A tab's page belongs to the account it was opened under: the account's sign-ins come back
// before each navigation, and another account's tab may not browse at all.
Task<void> checkAccountBeforeNavigate(StateContainer* container, QPointer<CcBrowserModel> model)
{
    // Read afresh on each call, since the account may have changed after the tab was opened. With
    // no service there is no account to compare, and navigation goes on.
    std::shared_ptr<BrowserAgentService> now = container->read(browserAgentServiceProvider);
    if (!now)
        co_return;
    // The page's profile name shows which account it was created for. A page created without a
    // profile holds nullopt, which equals no name, so it is refused once a service exists. A model
    // that is already gone is refused too.
    if (model && model->controller().webview().profileName == std::optional<QString>(windowsBrowserProfile(now->owner()))) {
        Task<void> restoring = now->restoreCookies();
        co_await std::move(restoring);
        co_return;
    }
    throw BrowserAgentException(QStringLiteral("SessionChanged"),
                                I(QStringLiteral("This tab belongs to a previous account. Close and reopen it before browsing.")));
}

// Gives steps that finish at once the same Task return type as the asynchronous ones.
Task<void> nothingToAwait()
{
    co_return;
}

// Both parameters are taken by value, so the coroutine frame keeps the guarded pointer and the
// step until the task ends. A command that fires after the editor is destroyed does nothing.
Task<void> runOnEditor(QPointer<CcBrowserEditor> editor, std::function<Task<void>(CcBrowserEditor&)> step)
{
    if (!editor)
        co_return;
    Task<void> task = step(*editor);
    co_await std::move(task);
}

const AppRawContextKey kEditorActive{QStringLiteral("browserEditorActive"), false};
const AppRawContextKey kFocused{QStringLiteral("browserFocused"), false};
const AppRawContextKey kHasUrl{QStringLiteral("browserHasUrl"), false};
const AppRawContextKey kHasError{QStringLiteral("browserHasError"), false};
const AppRawContextKey kCanGoBack{QStringLiteral("browserCanGoBack"), false};
const AppRawContextKey kCanGoForward{QStringLiteral("browserCanGoForward"), false};
const AppRawContextKey kCanZoomIn{QStringLiteral("browserCanZoomIn"), true};
const AppRawContextKey kCanZoomOut{QStringLiteral("browserCanZoomOut"), true};
const AppRawContextKey kFindVisible{QStringLiteral("browserFindWidgetVisible"), false};
const AppRawContextKey kEmulationVisible{QStringLiteral("browserEmulationToolbarVisible"), false};

} // namespace

// The page area: the page placed by the container layout, with the start page or the error
// view over it, and the resize handles while a device is emulated.
class CcBrowserEditor::Content : public QWidget {
public:
    Content(CcBrowserEditor& editor, QWidget* parent) : QWidget(parent), editor_(editor) { setObjectName(QStringLiteral("browser-content")); }
    // The layout last handed to the controller; layoutContent() compares against it to avoid
    // reporting the same one twice.
    std::optional<BrowserContainerLayout> layout;
    // Where the page sits, in this widget's coordinates. layoutContent() writes it before asking
    // for a repaint.
    QRectF pageRect;

protected:
    void resizeEvent(QResizeEvent*) override { editor_.layoutContent(); }
    void paintEvent(QPaintEvent*) override
    {
        // Without an emulated device there is no backdrop or frame to draw.
        if (!editor_.model_->device())
            return;
        QPainter p(this);
        p.fillRect(rect(), QColor(0xEE, 0xEE, 0xEE));
        if (!editor_.model_->error() && !pageRect.isEmpty()) {
            p.setPen(QColor(0xBD, 0xBD, 0xBD));
            // The frame falls just outside the page, which would otherwise cover it. A page at
            // (10, 10) sized 100 by 50 gives a rectangle from (9, 9) sized 101 by 51, so the lines
            // run at x 9 and 110 while the page fills 10 to 109.
            p.drawRect(pageRect.adjusted(-1, -1, 0, 0));
        }
    }

private:
    CcBrowserEditor& editor_;
};

CcBrowserEditor::CcBrowserEditor(StateContainer& container, TabItem tab, QWidget* parent) : QWidget(parent), container_(container), tab_(std::move(tab))
{
    setObjectName(QStringLiteral("browser-editor"));
    // The key for sharing, takeovers and page lookup in the agent service. The session key comes
    // first; the tab id stands in when there is none.
    pageId_ = tab_.sessionKey.isEmpty() ? tab_.id : tab_.sessionKey;
    const QString firstUrl = initialUrlOf(tab_);
    // Kept for the editor's whole life as the mark of the account the tab was opened under.
    // agentService_ is the handle that gets dropped when the account changes.
    browserSession_ = container.read(browserAgentServiceProvider);
    const std::optional<QString> profile =
        browserSession_ ? std::optional<QString>(windowsBrowserProfile(browserSession_->owner())) : std::nullopt;

    StateContainer* c = &container;
    // model_ does not exist yet at this point, so the lambda fetches the pointer when it is
    // called, not when it is made.
    auto beforeNavigate = [c, this] { return checkAccountBeforeNavigate(c, model_.get()); };
    auto readAccessRoot = [c](const QString& filePath) {
        // The project is looked up at each call, so a project switched after the tab opened is
        // taken into account.
        const ResolvedProject project = c->read(activeProjectProvider);
        QStringList roots;
        if (project.local.rootPath)
            roots << *project.local.rootPath;
        roots << project.additionalWorkingDirectories();
        return browserReadAccessRootFor(filePath, roots);
    };
    // Compares the service object itself, so a replaced service ends the session whoever owns the
    // new one.
    auto isCurrentSession = [c, session = browserSession_] { return c->read(browserAgentServiceProvider) == session; };
    model_ = std::make_unique<CcBrowserModel>(beforeNavigate, readAccessRoot, firstUrl, isCurrentSession, profile);
    controller_ = std::make_unique<CcBrowserEditorController>(*model_);
    connect(controller_.get(), &CcBrowserEditorController::externalOpenFailed, this, [this](const QString& message) { AppToast::show(this, message); });
    scope_ = std::make_unique<AppContributionScope>(container);
    autoReloadEnabled_ = autoReloadSetting();
    autoReload_ = std::make_unique<BrowserAutoReloadWatcher>(*model_, autoReloadEnabled_);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    navBar_ = new CcBrowserNavBar(container, *controller_, this);
    column->addWidget(navBar_);
    // The bookmarks bar records the tab's visits and downloads.
    workspaceBar_ = new CcBrowserWorkspaceBar(container, *controller_, isWebTab(), this);
    workspaceBar_->setObjectName(QStringLiteral("browser-workspace-bar"));
    column->addWidget(workspaceBar_);
    takeover_ = new CcBrowserTakeoverBar(this);
    takeover_->hide();
    connect(takeover_, &CcBrowserTakeoverBar::done, this, [this] { Q_EMIT takeoverFinished(false); });
    // Both buttons leave through takeoverFinished; the flag says whether the user cancelled, false
    // for done and true for giving up.
    connect(takeover_, &CcBrowserTakeoverBar::gaveUp, this, [this] { Q_EMIT takeoverFinished(true); });
    // The user's answer goes to the agent waiting on this page.
    connect(this, &CcBrowserEditor::takeoverFinished, this, [this](bool cancelled) {
        if (agentService_)
            agentService_->completeTakeover(pageId_, cancelled);
    });
    column->addWidget(takeover_);
    emulation_ = new CcBrowserEmulationToolbar(*controller_, this);
    emulation_->hide();
    column->addWidget(emulation_);
    findBar_ = new CcBrowserFindBar(*controller_, this);
    findBar_->hide();
    column->addWidget(findBar_);
    content_ = new Content(*this, this);
    column->addWidget(content_, 1);
    page_ = new WindowsBrowserWidget(model_->controller(), content_);
    page_->setObjectName(QStringLiteral("browser-container"));
    widthSash_ = new BrowserEmulationSash(BrowserEmulationSash::Axis::horizontal, *controller_, content_);
    heightSash_ = new BrowserEmulationSash(BrowserEmulationSash::Axis::vertical, *controller_, content_);
    // Callbacks stored in other objects hold this guarded pointer and check it, as they may run
    // after the editor is gone.
    QPointer<CcBrowserEditor> self(this);
    makeStartPage();
    errorView_ = new CcBrowserErrorView(content_);
    errorView_->reloadButton()->onPressed([self] {
        if (self)
            spawnDetached(self->model_->reload(), "browser error reload");
    });

    connect(model_.get(), &CcBrowserModel::changed, this, &CcBrowserEditor::onModelChanged);
    connect(controller_.get(), &CcBrowserEditorController::changed, this, &CcBrowserEditor::onControllerChanged);
    // A navigation about to start pins the tab at once, while didNavigate below lets the first
    // page pass.
    connect(model_.get(), &CcBrowserModel::willNavigate, this, [this] { pinTab(); });
    connect(model_.get(), &CcBrowserModel::didNavigate, this, [this] {
        // The first page of a preview tab keeps it a preview.
        if (!pageEventSeen_) {
            pageEventSeen_ = true;
            return;
        }
        pinTab();
    });
    container.watch(browserAgentServiceProvider, this, [this] { onServiceProvided(); });
    container.watch(userSettingsBrowserAutoReloadProvider, this, [this] {
        autoReloadEnabled_ = autoReloadSetting();
        autoReload_->setEnabled(autoReloadEnabled_);
        navBar_->setAutoReloadEnabled(autoReloadEnabled_);
    });
    // Switching tabs changes the open-tabs state; together with the show and hide events this
    // keeps active_ up to date.
    connect(&container.read(openTabsProvider), &NotifierBase::changed, this, &CcBrowserEditor::syncActive);
    navBar_->setAutoReloadEnabled(autoReloadEnabled_);

    const bool shared = isWebTab() && tab_.agentShared;
    link_ = std::make_unique<CcBrowserAgentPageLink>(browserSession_, *model_, pageId_, shared, [self] { return self && self->active_; });
    // Must come after every child widget is built, since layoutContent() touches the page, the
    // sashes, the start page and the error view.
    refreshChrome();
    // After the current event, as the first frame would be.
    QTimer::singleShot(0, this, [this, firstUrl] {
        // The account may have changed between construction and this turn; a closed session must
        // not start a page or attach to the agent.
        if (model_->sessionClosed())
            return;
        // Until this assignment agentReady() is false, so the navigation bar offers no sharing
        // before the page start is under way.
        agentService_ = browserSession_;
        if (agentService_)
            agentConnection_ = connect(agentService_.get(), &BrowserAgentService::changed, this, &CcBrowserEditor::onAgentChanged);
        QPointer<CcBrowserEditor> alive(this);
        // The lambda has no captures on purpose. It is a temporary that dies at the end of this
        // statement, while its arguments are copied into the coroutine frame and outlast any
        // suspension.
        spawnDetached([](QPointer<CcBrowserEditor> editor, QString url) -> Task<void> {
            if (!editor)
                co_return;
            Task<void> started = editor->link_->start(url);
            co_await std::move(started);
            // The tab can be closed while the page is starting, so the pointer is checked again
            // after the wait.
            if (editor)
                editor->refreshChrome();
        }(alive, firstUrl), "browser page start");
    });
}

CcBrowserEditor::~CcBrowserEditor()
{
    // Cut first, so a change signalled while the page unregisters cannot reach onAgentChanged() in
    // a half-destroyed editor.
    disconnect(agentConnection_);
    link_.reset(); // unregisters the page
    scope_->dispose();
    autoReload_->dispose();
    disconnect(model_.get(), nullptr, this, nullptr);
    disconnect(controller_.get(), nullptr, this, nullptr);
    // The tab never stays marked as loading; the container may already be going.
    try {
        // Done directly, not through setLoadingIndicator(), whose timer is tied to this object and
        // would be dropped with it. The catch keeps an exception from leaving the destructor.
        container_.read(browserLoadingTabsProvider).setLoading(tab_.id, false);
    } catch (...) {
    }
    // The views go before the objects they show.
    delete content_;
    // layoutContent() returns early on null. The page, sashes, start page and error view went with
    // their parent.
    content_ = nullptr;
    delete findBar_;
    delete emulation_;
    delete workspaceBar_;
    delete navBar_;
    // The controller was built on a reference to the model, so it has to go first.
    controller_->dispose();
    controller_.reset();
    model_->dispose();
    model_.reset();
}

void CcBrowserEditor::makeStartPage()
{
    // Deferred deletion lets the old page finish an event it may still be handling.
    if (startPage_)
        startPage_->deleteLater();
    startPage_ = nullptr;
    // The content area goes before the model, so the page's reference to it stays good.
    CcBrowserModel* model = model_.get();
    startPage_ = new CcBrowserStartPage(container_, [model](QString url) { return model->loadURL(std::move(url)); }, active_, content_);
    startPage_->setObjectName(QStringLiteral("browser-start-page"));
    startPage_->hide();
}

QWidget* CcBrowserEditor::contentArea() const
{
    return content_;
}

bool CcBrowserEditor::autoReloadSetting() const
{
    return container_.read(userSettingsBrowserAutoReloadProvider).value();
}

bool CcBrowserEditor::agentReady() const
{
    // Needs the service attached, the link built, and the link itself reporting ready; during
    // construction and after an account change the service is null.
    return agentService_ && link_ && link_->agentReady();
}

bool CcBrowserEditor::agentShared() const
{
    return agentService_ && agentService_->isShared(pageId_);
}

void CcBrowserEditor::setTab(TabItem tab)
{
    // pageId_ is not worked out again, so the page stays known to the agent under the key it was
    // opened with.
    tab_ = std::move(tab);
}

void CcBrowserEditor::setTakeover(std::optional<QString> reason)
{
    if (reason)
        takeover_->setReason(*reason);
    // An empty reason hides the bar.
    takeover_->setVisible(reason.has_value());
}

void CcBrowserEditor::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    syncActive();
}

void CcBrowserEditor::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    syncActive();
}

void CcBrowserEditor::syncActive()
{
    // Active takes two things: this tab is the selected one, and the widget is really visible.
    const std::optional<TabItem> active = container_.read(openTabsProvider).value().activeTab();
    // A subtree parked off screen (a hidden coding panel) counts as inactive.
    const bool on = active && active->id == tab_.id && isVisible();
    if (on != active_)
        setActive(on);
}

void CcBrowserEditor::setActive(bool active)
{
    if (active == active_)
        return;
    // Set before the handlers and keys below, because syncContextKeys() does nothing while active_
    // is false.
    active_ = active;
    model_->setVisible(active);
    if (!active) {
        // Drops this tab's commands and keys, so an editor in the background does not answer
        // shortcuts meant for the active one.
        scope_->clear();
        return;
    }
    QPointer<CcBrowserEditor> self(this);
    // Turns a step into a command handler. The command's optional argument is ignored.
    auto run = [self](std::function<Task<void>(CcBrowserEditor&)> step) -> AppCommandTargets::Handler {
        return [self, step](std::optional<Json>) { return runOnEditor(self, step); };
    };
    // Adapts a step with no waiting to the asynchronous shape that run expects.
    auto now = [](std::function<void(CcBrowserEditor&)> step) -> std::function<Task<void>(CcBrowserEditor&)> {
        return [step](CcBrowserEditor& e) {
            step(e);
            return nothingToAwait();
        };
    };
    const QString p = QStringLiteral("workbench.action.browser.");
    scope_->handle(p + QStringLiteral("goBack"), run([](CcBrowserEditor& e) { return e.model_->goBack(); }));
    scope_->handle(p + QStringLiteral("goForward"), run([](CcBrowserEditor& e) { return e.model_->goForward(); }));
    scope_->handle(p + QStringLiteral("reload"), run([](CcBrowserEditor& e) { return e.model_->reload(); }));
    scope_->handle(p + QStringLiteral("hardReload"), run([](CcBrowserEditor& e) { return e.model_->reload(true); }));
    scope_->handle(p + QStringLiteral("focusUrlInput"), run(now([](CcBrowserEditor& e) { e.controller_->requestUrlFocus(); })));
    scope_->handle(p + QStringLiteral("openExternal"), run([](CcBrowserEditor& e) { return e.controller_->openExternal(); }));
    scope_->handle(p + QStringLiteral("zoomIn"), run([](CcBrowserEditor& e) { return e.controller_->zoomIn(); }));
    scope_->handle(p + QStringLiteral("zoomOut"), run([](CcBrowserEditor& e) { return e.controller_->zoomOut(); }));
    scope_->handle(p + QStringLiteral("resetZoom"), run([](CcBrowserEditor& e) { return e.controller_->resetZoom(); }));
    scope_->handle(p + QStringLiteral("showFind"), run([](CcBrowserEditor& e) { return e.controller_->showFind(); }));
    scope_->handle(p + QStringLiteral("hideFind"), run(now([](CcBrowserEditor& e) { e.controller_->hideFind(); })));
    // The flag means backwards: false steps to the next match, true to the previous one.
    scope_->handle(p + QStringLiteral("findNext"), run(now([](CcBrowserEditor& e) { e.controller_->findStep(false); })));
    scope_->handle(p + QStringLiteral("findPrevious"), run(now([](CcBrowserEditor& e) { e.controller_->findStep(true); })));
    scope_->handle(p + QStringLiteral("toggleDeviceEmulation"),
                   run([](CcBrowserEditor& e) { return e.controller_->setEmulationVisible(!e.controller_->emulationVisible()); }));
    syncContextKeys();
}

void CcBrowserEditor::syncContextKeys()
{
    if (!active_)
        return;
    const CcBrowserModel& m = *model_;
    // Index of the last zoom step. With five steps it is 4, so zooming in is off at index 4 and
    // zooming out is off at index 0.
    const int top = int(kBrowserZoomSteps.size()) - 1;
    scope_->setKey(kEditorActive, Json(true));
    // Follows the tab being active, not where the keyboard focus is.
    scope_->setKey(kFocused, Json(true));
    scope_->setKey(kHasUrl, Json(!m.url().isEmpty()));
    scope_->setKey(kHasError, Json(m.error().has_value()));
    scope_->setKey(kCanGoBack, Json(m.canGoBack()));
    scope_->setKey(kCanGoForward, Json(m.canGoForward()));
    scope_->setKey(kCanZoomIn, Json(m.zoomIndex() < top));
    scope_->setKey(kCanZoomOut, Json(m.zoomIndex() > 0));
    scope_->setKey(kFindVisible, Json(controller_->findVisible()));
    scope_->setKey(kEmulationVisible, Json(m.device().has_value()));
}

void CcBrowserEditor::onModelChanged()
{
    syncContextKeys();
    setLoadingIndicator(model_->isLoading());
    refreshChrome();
    // Title and address are stored once loading has ended, which spares the tab list the values
    // passing by in between.
    if (!isWebTab() || model_->isLoading())
        return;
    // The model also signals changes such as zoom or errors; those end here when title and address
    // are as last seen.
    if (model_->title() == lastTitle_ && model_->url() == lastUrl_)
        return;
    lastTitle_ = model_->title();
    lastUrl_ = model_->url();
    const OpenTabsState& state = container_.read(openTabsProvider).value();
    const int index = state.indexOfId(tab_.id);
    if (index < 0 || state.tabs[index].kind != TabKind::web)
        return;
    // A page without a title shows its address in the tab.
    const QString title = model_->title().isEmpty() ? model_->url() : model_->title();
    if (state.tabs[index].url == model_->url() && state.tabs[index].title == title)
        return;
    QPointer<CcBrowserEditor> self(this);
    QTimer::singleShot(0, this, [this, title] {
        // The tab may have been closed, moved or updated since the timer was set, so its index is
        // looked up again. The session key and sharing flag come from the fresh entry, so this
        // write does not undo a newer change to them.
        const OpenTabsState& now = container_.read(openTabsProvider).value();
        const int at = now.indexOfId(tab_.id);
        if (at < 0 || now.tabs[at].kind != TabKind::web)
            return;
        const TabItem& current = now.tabs[at];
        container_.read(openTabsProvider).updateTab(TabItem::web(current.id, model_->url(), title, current.sessionKey, current.agentShared));
    });
}

void CcBrowserEditor::onControllerChanged()
{
    autoReload_->setEnabled(autoReloadSetting());
    syncContextKeys();
    refreshChrome();
}

void CcBrowserEditor::onAgentChanged()
{
    refreshChrome();
    persistAgentSharing();
    // With no service or no takeover pending for this page, the bar is hidden.
    const std::shared_ptr<BrowserTakeover> takeover = agentService_ ? agentService_->takeoverFor(pageId_) : nullptr;
    setTakeover(takeover ? std::optional<QString>(takeover->reason) : std::nullopt);
}

void CcBrowserEditor::onServiceProvided()
{
    // The switch is one-way: once sessionDead_ is set, even the return of the first service does
    // not revive the tab.
    if (container_.read(browserAgentServiceProvider) == browserSession_ || sessionDead_)
        return;
    // Another account: this tab's page may no longer browse or reach the agent.
    sessionDead_ = true;
    disconnect(agentConnection_);
    // Released before refreshChrome(), which then finds the agent not ready and removes the
    // sharing callback.
    agentService_.reset();
    model_->closeSession();
    refreshChrome();
}

void CcBrowserEditor::persistAgentSharing()
{
    // The flag is trusted only while the service's page for this id is the one this editor linked;
    // a page registered by someone else must not change this tab.
    if (!agentService_ || !link_ || !link_->page() || agentService_->pageFor(pageId_) != link_->page())
        return;
    const bool shared = link_->page()->shared;
    const OpenTabsState& state = container_.read(openTabsProvider).value();
    const int index = state.indexOfId(tab_.id);
    if (index < 0 || state.tabs[index].kind != TabKind::web || state.tabs[index].agentShared == shared)
        return;
    QTimer::singleShot(0, this, [this, shared] {
        // If sharing flipped again before this ran, the write is stale and dropped. For example, a
        // queued true finds the page at false and returns.
        if (!link_ || !link_->page() || link_->page()->shared != shared)
            return;
        const OpenTabsState& now = container_.read(openTabsProvider).value();
        const int at = now.indexOfId(tab_.id);
        if (at < 0 || now.tabs[at].kind != TabKind::web || now.tabs[at].agentShared == shared)
            return;
        // Address and title are taken from the current entry, so a title stored in the meantime
        // survives.
        const TabItem& current = now.tabs[at];
        container_.read(openTabsProvider).updateTab(TabItem::web(current.id, current.url, current.title, current.sessionKey, shared));
    });
}

void CcBrowserEditor::setLoadingIndicator(bool loading)
{
    // Copied now, so the queued write names the tab as it was at the call even if setTab() runs
    // first.
    const QString id = tab_.id;
    StateContainer* c = &container_;
    QTimer::singleShot(0, this, [c, id, loading] {
        try {
            c->read(browserLoadingTabsProvider).setLoading(id, loading);
        } catch (...) {
        }
    });
}

void CcBrowserEditor::pinTab()
{
    container_.read(openTabsProvider).pinTab(tab_.id);
}

void CcBrowserEditor::refreshChrome()
{
    const bool ready = agentReady() && !sessionDead_;
    navBar_->setAgentShared(ready && agentShared());
    if (ready) {
        QPointer<CcBrowserEditor> self(this);
        navBar_->setOnAgentShareChanged([self](bool shared) {
            if (self && self->agentService_)
                self->agentService_->setShared(self->pageId_, shared);
        });
    } else {
        // An empty callback takes sharing away from the bar while there is no agent to receive it.
        navBar_->setOnAgentShareChanged({});
    }
    const bool emulating = controller_->emulationVisible();
    // The toolbar is brought up to date before it appears.
    if (emulating)
        emulation_->sync();
    emulation_->setVisible(emulating);
    findBar_->setVisible(controller_->findVisible());
    // Without an error the old text can stay, as layoutContent() hides the view.
    if (model_->error())
        errorView_->setError(*model_->error());
    layoutContent();
}

void CcBrowserEditor::layoutContent()
{
    if (!content_)
        return;
    const QSize area = content_->size();
    const bool error = model_->error().has_value();
    // Applies to web tabs alone; an HTML tab never gets the start page.
    const bool blank = isWebTab() && model_->url() == QLatin1String("about:blank");
    const BrowserContainerLayout layout =
        computeBrowserContainerLayout(model_->device(), controller_->emulationScale(), double(area.width()), double(area.height()));
    content_->pageRect = QRectF(layout.left, layout.top, layout.width, layout.height);
    page_->setGeometry(content_->pageRect.toRect());
    // Hidden, not gone: the view lives on under the start page and the error.
    page_->setVisible(!error && !blank);
    const bool sashes = model_->device().has_value() && !error;
    if (sashes) {
        placeBrowserEmulationSashes(widthSash_, heightSash_, layout, area.width(), area.height());
        // The handles overlap the content area and must lie above the page to receive the mouse.
        widthSash_->raise();
        heightSash_->raise();
    }
    widthSash_->setVisible(sashes);
    heightSash_->setVisible(sashes);
    const bool start = !error && blank;
    // Built anew each time it shows, so its suggestions are fresh.
    if (start && !startPage_->isVisible() && startPageShownOnce_)
        makeStartPage();
    startPageShownOnce_ = startPageShownOnce_ || start;
    startPage_->setGeometry(content_->rect());
    startPage_->setVisible(start);
    errorView_->setGeometry(content_->rect());
    errorView_->setVisible(error);
    content_->update();
    // Ends the cycle in which a report changes the controller, which refreshes the chrome and
    // lands here again with the same layout.
    if (content_->layout == layout)
        return;
    // Stored before the report goes out, so further calls with this layout queue nothing more.
    content_->layout = layout;
    QPointer<CcBrowserEditor> self(this);
    // Reporting waits for the next turn, so the controller is not changed from inside a resize
    // event or its own change signal.
    QTimer::singleShot(0, this, [this, layout] {
        if (controller_)
            controller_->reportLayout(layout);
    });
}

} // namespace tallisk
