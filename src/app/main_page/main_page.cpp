/*
 * Builds the main page and keeps its coding panel, conversation pane and navigation bar arranged
 * as width, settings and selection change. State lives mostly in container providers; the page
 * listens to them and answers through a few refresh methods, with relayout() settling geometry and
 * three property animations feeding placeSlidingParts(). Once the first frame is over, start-up
 * tasks offer the one-time prompts and choose the conversation, after which setupSession()
 * prepares it. Flags and a counter at file level, and a lease count per container, coordinate
 * pages that overlap while the router swaps one for another. Coroutines therefore check again
 * after each wait whether they still have the right to act.
 */
#include "app/main_page/main_page.h"
#include "utils/shown_failure.h"

#include "app/main_page/ai_chat_plus_actions.h"
#include "app/app_layout_manager.h"
#include "app/breadcrumb_drag_data.h"
#include "app/main_page/coding_panel_divider.h"
#include "app/app_update.h"
#include "app/app_update_dialog.h"
#include "app/state/app_update_notice.h"
#include "app/cc_browser_agent_host.h"
#include "app/chat_session/dodedov_chats_notifier.h"
#include "app/coding/cc_coding_providers.h"
#include "app/coding/cc_coding_panel.h"
#include "app/coding/tabs/cc_open_in_editor_event.h"
#include "app/components/app_dialog_shell.h"
#include "app/components/app_toast.h"
#include "app/chat_session/chat_session_providers.h"
#include "app/chat_session/remote_control_host.h"
#include "app/command_bar/command_bar.h"
#include "app/command_bar/command_bar_agent.h"
#include "app/command_bar/command_bar_providers.h"
#include "app/chat_session/dodedov_chat_session_controller.h"
#include "app/friend_chat/friend_chat_page.h"
#include "app/friend_chat/friend_chat_providers.h"
#include "app/main_page/main_nav_bar.h"
#include "app/main_page/main_page_attachments.h"
#include "app/main_page/main_page_chat_body.h"
#include "app/router/app_router.h"
#include "app/router/app_routes.h"
#include "app/state/auth/auth_providers.h"
#include "app/state/project_providers.h"
#include "app/state/session_scope_providers.h"
#include "app/state/settings_providers.h"
#include "app/state/sync/remote_control_providers.h"
#include "app/state/sync/sync_providers.h"
#include "app/main_page/top_bar.h"
#include "app/work_environment_prompt.h"
#include "platform/outside_text.h"
#include "services/state/session_scope.h"
#include "services/work_environment/work_environment_manager.h"
#include "setup.h"
#include "utils/async/timeout.h"
#include "utils/error.h"
#include "utils/exception_text.h"
#include "utils/hooks/hook_config.h"
#include "utils/i18n/i18n.h"
#include "utils/i18n/i18n_composed.h"
#include "utils/settings/project_layers.h"
#include "utils/state/state_container.h"
#include "webview/webview_plugin.h"

#include <QtCore/QMimeData>
#include <QtCore/QPointer>
#include <QtCore/QPropertyAnimation>
#include <QtCore/QTimer>
#include <QtCore/QUrl>
#include <QtGui/QDragEnterEvent>
#include <QtGui/QDropEvent>
#include <QtWidgets/QGraphicsDropShadowEffect>
#include <QtWidgets/QGraphicsOpacityEffect>
#include <QtWidgets/QLabel>
#include <QtWidgets/QStackedLayout>
#include <QtWidgets/QVBoxLayout>

#include <cstdio>

namespace tallisk {

// Kept in the container and not in the page, so a page built later starts with the sidebar as the
// previous one left it.
const Provider<Notifier<bool>> sidebarOpenProvider(QStringLiteral("sidebarOpenProvider"),
                                                   [](StateContainer&) { return Notifier<bool>(false); });

// How many main pages of one account keep the remote-control host running. Pages may outlive
// their container, so they hold this rather than the container itself.
struct RemoteHostLeases {
    // May be used only while open is true; after the container is disposed of, the pointer is
    // stale.
    StateContainer* container = nullptr;
    int pages = 0;
    // Cleared by the container's dispose callback. It is the flag a surviving page checks before
    // it touches the container.
    bool open = true;
};

namespace {

// Once per run of the application, whichever page or account asks.
bool g_workEnvironmentPromptShown = false;
// Counted across pages: a page the router replaced lives until its deletion and still hears the
// project change, and only the newest switch of all may navigate.
int g_projectSwitchGeneration = 0;
// Set before the check begins, so a second page does not start another one while the first is
// still waiting.
bool g_appUpdateChecked = false;

// Reported on the overlay captured before the deployment began, which outlives the page.
Task<void> deployWorkEnvironment(QPointer<QWidget> overlay)
{
    try {
        co_await WorkEnvironmentManager::instance().deploy();
    } catch (...) {
        // Cancellation is passed on, so that the task ends as cancelled and does not show the user
        // a failed installation.
        if (isCancellation(std::current_exception()))
            throw;
        // The overlay is held weakly; if its window has closed meanwhile, the failure has nowhere
        // to appear and is dropped.
        if (overlay)
            AppToast::showOnOverlay(overlay, I(QStringLiteral("Install failed: {error}"), {{QStringLiteral("error"), shownFailureText(std::current_exception())}}),
                                    {.type = AppToastType::error});
    }
}

// Replacement views, built on first use. An empty entry means that the page creates its own widget
// for that part.
MainPageViews& views()
{
    static MainPageViews v;
    return v;
}

// Builds the standard composer. Pasted files and images are handed back to the command bar as a
// task or a sink that it drives itself, while the photo picker is spawned among the tasks of the
// attachments object.
QWidget* composerFor(StateContainer& container, MainPageAttachments* handlers, QWidget* parent)
{
    CommandBarOptions options;
    options.onFilesPasted = [handlers](QStringList paths) { return handlers->attachFiles(std::move(paths)); };
    options.onImagePasted = [handlers] { return handlers->imageSinkForCurrentConversation(); };
    options.hintText = I18N_NOOP(QStringLiteral("Message…")); // the composer translates it when drawn
    options.plusActions = aiChatPlusActions(
        container, [handlers] { handlers->tasks().spawn([handlers] { return handlers->onPhotoPickerRequested(); }, "photo picker"); }, parent);
    auto* bar = new CommandBar(container, makeSelectedConversationAgent(container), std::move(options), parent);
    bar->setObjectName(QStringLiteral("mainCommandBar"));
    return bar;
}

// Makes a plain widget that its style sheet can paint. It starts hidden; whoever uses it decides
// when it shows.
QWidget* solid(const QString& name, const QString& style, QWidget* parent)
{
    auto* w = new QWidget(parent);
    w->setObjectName(name);
    w->setAttribute(Qt::WA_StyledBackground);
    w->setStyleSheet(style);
    w->hide();
    return w;
}

const Provider<std::shared_ptr<RemoteHostLeases>> remoteHostLeasesProvider(
    QStringLiteral("remoteHostLeasesProvider"), [](StateContainer& c) {
        // Shared ownership lets a page that outlives its container go on reading the open flag.
        // The dispose callback takes a raw pointer, so it does not keep the leases alive itself.
        auto leases = std::make_shared<RemoteHostLeases>();
        leases->container = &c;
        RemoteHostLeases* raw = leases.get();
        c.onDispose([raw] { raw->open = false; });
        return leases;
    });

} // namespace

// A page reads the chat area and composer entries while it is constructed, but the coding panel
// entry when the panel first opens. Replacements should therefore be set before the page is built.
void setMainPageViews(MainPageViews v)
{
    views() = std::move(v);
}

// Creates the widgets first, then connects the providers, then refreshes once. The order matters:
// refreshBanner() ends in relayout(), which uses the pane, divider, scrim, bar and animations
// without checking that they exist.
MainPage::MainPage(StateContainer& container, std::optional<QString> conversationId, QWidget* parent)
    : QWidget(parent), container_(container)
{
    setObjectName(QStringLiteral("mainPage"));

    MainPageAttachments::Hooks hooks;
    hooks.openFileInEditor = [&container](const QString& path) { openFileInEditor(container, path); };
    hooks.dismissCommandBarPanels = [&container] {
        // The number has no meaning beyond changing: adding one gives the listeners a new value
        // each time the panels should close.
        const std::shared_ptr<Notifier<int>> tick = container.read(commandBarDismissTickProvider);
        tick->set(tick->value() + 1);
    };
    attachments_ = std::make_unique<MainPageAttachments>(container, this, std::move(hooks));
    new CcBrowserAgentHost(container, this); // binds this window as the browser agent's host until the page goes
    // The callback is registered outside the page and may be called after it is gone, so it holds
    // the page weakly.
    onWebEngineNotice([page = QPointer<MainPage>(this)](const QString& text) {
        if (page)
            AppToast::show(page, text, {.type = AppToastType::warning});
    });
    attachCodingWorkspace(container, this); // open requests become tabs; back and forward are recorded
    attachCodingShortcuts(container, this); // the explorer's undo and redo, also while the panel is closed

    pane_ = new QWidget(this);
    pane_->setObjectName(QStringLiteral("conversationPane"));
    // Files are dropped on the conversation, never on the coding panel beside it.
    pane_->setAcceptDrops(true);
    // The pane is a plain widget, so its drag and resize events are handled in this page's
    // eventFilter().
    pane_->installEventFilter(this);
    // Shows one child at a time: the conversation column, or the friends widget that
    // refreshConversationPane() adds.
    paneStack_ = new QStackedLayout(pane_);
    conversation_ = new QWidget(pane_);
    conversation_->setObjectName(QStringLiteral("conversationColumn"));
    paneStack_->addWidget(conversation_);
    auto* column = new QVBoxLayout(conversation_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* topBar = new ChatTopBar(container, std::nullopt, conversation_);
    column->addWidget(topBar);

    MainPageViews::ChatHandlers chatHandlers;
    MainPageAttachments* handlers = attachments_.get();
    chatHandlers.onHistoricalPhotoTap = [handlers](const ChatImageRef& ref) { handlers->onHistoricalPhotoTap(ref); };
    chatHandlers.onOpenFeaturePage = [handlers] { handlers->onOpenFeaturePage(); };
    chatHandlers.onChatBackgroundTap = [handlers] { handlers->onChatBackgroundTap(); };
    QWidget* chat = views().chatArea ? views().chatArea(container, chatHandlers)
                                     : new MainPageChatBody(container,
                                                           {.onHistoricalPhotoTap = chatHandlers.onHistoricalPhotoTap,
                                                            .onOpenFeaturePage = chatHandlers.onOpenFeaturePage},
                                                           conversation_);
    column->addWidget(chat, 1);

    MainPageViews::ComposerHandlers composerHandlers;
    // A replacement composer gets handlers that start the work themselves and return nothing,
    // unlike the built-in one, which receives the tasks.
    composerHandlers.onFilesPasted = [handlers](const QStringList& paths) {
        handlers->tasks().spawn([handlers, paths] { return handlers->attachFiles(paths); }, "pasted files");
    };
    composerHandlers.onImagePasted = [handlers](const QByteArray& bytes) {
        handlers->tasks().spawn([handlers, bytes] { return handlers->attachImageBytes(bytes); }, "pasted image");
    };
    QWidget* composer = views().commandBar ? views().commandBar(container, composerHandlers) : composerFor(container, handlers, conversation_);
    column->addWidget(composer);
    breadcrumbHover_ = solid(QStringLiteral("breadcrumbDropBorder"), QStringLiteral("border: 2px solid #22C55E; background: transparent;"), pane_);
    // The border covers the whole pane, so without this it would take the mouse from the
    // conversation underneath.
    breadcrumbHover_->setAttribute(Qt::WA_TransparentForMouseEvents);

    divider_ = new CodingPanelDivider(container, this);
    divider_->hide();
    scrim_ = solid(QStringLiteral("sidebarScrim"), QStringLiteral("background: rgba(0, 0, 0, 138);"), this);
    scrim_->installEventFilter(this);
    scrimFade_ = new QGraphicsOpacityEffect(scrim_);
    scrimFade_->setOpacity(0);
    // The widget takes ownership of the effect. The page keeps a pointer in order to change the
    // opacity.
    scrim_->setGraphicsEffect(scrimFade_);
    navBar_ = new MainNavBar(container, this);
    auto* shadow = new QGraphicsDropShadowEffect(navBar_);
    shadow->setColor(QColor(0, 0, 0, 64));
    shadow->setOffset(4, 0);
    shadow->setBlurRadius(16);
    // Off until relayout() finds the bar lying over the conversation; beside it the bar has a
    // border line instead.
    shadow->setEnabled(false);
    navBar_->setGraphicsEffect(shadow);
    // Animates a property of the page itself, so each step calls the matching setter and through
    // it placeSlidingParts(). The names passed in must match the properties declared on the page.
    auto animation = [this](const char* property) {
        auto* a = new QPropertyAnimation(this, property, this);
        a->setDuration(kSlideMs);
        a->setEasingCurve(QEasingCurve::OutCubic);
        return a;
    };
    insetAnimation_ = animation("conversationInset");
    sidebarAnimation_ = animation("sidebarLeft");
    scrimAnimation_ = animation("scrimOpacity");
    // Starts at a resting position, either fully in or fully out, so a page built while the
    // sidebar is open has nothing to slide.
    sidebarLeft_ = container.read(sidebarOpenProvider).value() ? 0 : -kSidebarSlot;
    connect(navBar_, &MainNavBar::closeDrawerRequested, this, [this] { setDrawerOpen(false); });
    banner_ = new QLabel(this);
    banner_->setTextFormat(Qt::PlainText); // the other device names itself
    banner_->setObjectName(QStringLiteral("remoteControlBanner"));
    banner_->setAlignment(Qt::AlignCenter);
    banner_->setStyleSheet(QStringLiteral("background: #EF4444; color: white; padding: 6px;"));
    banner_->hide();

    connect(&container.read(appLayoutSnapshotProvider), &NotifierBase::changed, this, &MainPage::relayout);
    connect(&container.read(sidebarOpenProvider), &NotifierBase::changed, this, &MainPage::relayout);
    connect(&container.read(remoteControlledByProvider), &NotifierBase::changed, this, &MainPage::refreshBanner);
    // Remembered before connecting, so that a change signal carrying the same project can be told
    // from a real switch.
    projectId_ = container.read(activeProjectIdProvider).value();
    connect(&container.read(activeProjectIdProvider), &NotifierBase::changed, this, &MainPage::onActiveProjectChanged);
    connect(container.read(chatSidebarTabProvider).get(), &NotifierBase::changed, this, &MainPage::refreshConversationPane);
    connect(&container.read(activeFriendChatIdProvider), &NotifierBase::changed, this, &MainPage::refreshConversationPane);
    connect(&container.read(userSettingsEnabledFeatureIdsProvider), &NotifierBase::changed, this, &MainPage::refreshConversationPane);
    // A language change rebuilds the texts that were translated once at creation, such as the hint
    // in the empty friends pane.
    watchI18n(this, [this] { refreshBanner(); refreshConversationPane(); });
    refreshBanner();
    refreshConversationPane();
    relayout();

    remoteHostLeases_ = container.read(remoteHostLeasesProvider);
    // Taken once per page and given back in the destructor through releaseRemoteHost().
    ++remoteHostLeases_->pages;
    // Rebuilt for another user or service: the next frame takes up the new host.
    remoteHostWatch_ = container.watch(remoteHostHandlerProvider, [this] {
                                     QTimer::singleShot(0, this, [this] { keepRemoteHost(); });
                                 }).subscription;

    // Recorded before the start-up task runs, so a setConversationId() call with the same value
    // does nothing.
    conversationId_ = conversationId;
    // Waits for the event loop, so the page can be constructed and shown before any prompt or
    // session work begins. The timer belongs to the page and does not fire once the page is
    // destroyed.
    QTimer::singleShot(0, this, [this, conversationId] {
        tasks_.spawn([this, conversationId] { return startAfterFirstFrame(conversationId); }, "main page start");
    });
}

MainPage::~MainPage()
{
    // The watch ends first, because releasing the host may invalidate the watched provider and
    // would call back into a page being destroyed.
    remoteHostWatch_.cancel();
    releaseRemoteHost();
}

void MainPage::keepRemoteHost()
{
    // The page can outlive its container, and container_ must not be touched then.
    if (!remoteHostLeases_->open)
        return;
    try {
        // Reading the provider is what builds the host; the value itself is not needed here. A
        // failure is logged and the page works on without remote control.
        container_.read(remoteHostHandlerProvider);
    } catch (...) {
        std::fprintf(stderr, "[remote] host failed to start: %s\n", qPrintable(exceptionText(std::current_exception())));
    }
}

void MainPage::releaseRemoteHost()
{
    RemoteHostLeases& leases = *remoteHostLeases_;
    // With two pages the first to leave takes the count from 2 to 1 and stops here; the second
    // reaches 0 and shuts the host down. A replacement page built before the old one is destroyed
    // thus keeps the host running. The count falls even when the container is closed, but nothing
    // more is done then.
    if (--leases.pages > 0 || !leases.open)
        return;
    // The last page is gone: this device stops answering, so nobody controls it any more.
    try {
        leases.container->invalidate(remoteHostHandlerProvider);
        leases.container->read(remoteControlledByProvider).set(std::nullopt);
    } catch (...) {
        std::fprintf(stderr, "[remote] host failed to stop: %s\n", qPrintable(exceptionText(std::current_exception())));
    }
}

bool MainPage::workEnvironmentPromptShown()
{
    return g_workEnvironmentPromptShown;
}

bool MainPage::appUpdateChecked()
{
    return g_appUpdateChecked;
}

// Resets the two flags of this file and nothing else; what the work environment manager itself
// records as prompted is left alone.
void MainPage::resetOneTimePromptsForTests()
{
    g_workEnvironmentPromptShown = false;
    g_appUpdateChecked = false;
}

Task<void> MainPage::startAfterFirstFrame(std::optional<QString> conversationId)
{
    co_await tasks_.enter();
    // The prompts first, neither waited for; then the conversation.
    tasks_.spawn([this] { return promptWorkEnvironmentOnce(); }, "work environment prompt");
    // Spawned and not awaited, so a slow update check does not hold back the conversation.
    tasks_.spawn([this] { return checkAppUpdateOnce(); }, "app update check");
    co_await resolveConversation(std::move(conversationId));
}

// Handles three cases: a given id is selected and set up, an empty id selects a new conversation
// without setup, and no id at all resumes a recent conversation unless something is already
// chosen. The argument is taken by value because the coroutine needs it after it has been
// suspended.
Task<void> MainPage::resolveConversation(std::optional<QString> conversationId)
{
    co_await tasks_.enter();
    std::shared_ptr<CurrentChatIdNotifier> current = container_.read(currentDodedovChatIdProvider);
    if (conversationId) {
        // Setting the same id again is avoided, so the listeners are not woken for nothing.
        if (current->chosen() != conversationId)
            current->set(*conversationId);
        if (!conversationId->isEmpty())
            co_await setupSession(*conversationId);
        co_return;
    }
    // "/" keeps whatever is current, a new conversation included.
    if (current->chosen())
        co_return;
    std::optional<QString> recent;
    try {
        std::shared_ptr<DodedovChatsNotifier> chats = container_.read(dodedovChatsProvider);
        recent = co_await chats->resumeRecentOrNull(container_.read(activeProjectIdProvider).value());
    } catch (...) {
        if (isCancellation(std::current_exception()))
            throw;
        // Leaving the choice open, and not selecting an empty conversation, lets a later visit try
        // the lookup again.
        co_return; // stays unchosen
    }
    // The user may have chosen meanwhile.
    if (current->chosen())
        co_return;
    // Finding nothing recent still counts as a choice: the empty string means a new conversation,
    // which a later visit to "/" will keep.
    current->set(recent.value_or(QString()));
    if (recent)
        co_await setupSession(*recent);
}

void MainPage::setConversationId(std::optional<QString> conversationId)
{
    // "/" differs from every conversation, the new empty one included.
    if (conversationId_ == conversationId)
        return;
    // The page records nullopt and the empty string as different values, but below both become an
    // empty id and select the new conversation.
    conversationId_ = std::move(conversationId);
    const QString id = conversationId_.value_or(QString());
    // Only the last of several quick switches acts.
    QTimer::singleShot(0, this, [this, id] {
        // If A and then B are set before the event loop runs, the timer for A finds B recorded and
        // returns, and the timer for B does the work.
        if (conversationId_.value_or(QString()) != id)
            return;
        std::shared_ptr<CurrentChatIdNotifier> current = container_.read(currentDodedovChatIdProvider);
        if (current->chosen() != id)
            current->set(id);
        if (!id.isEmpty())
            tasks_.spawn([this, id] { return setupSession(id); }, "session setup");
    });
}

// Gathers what a session needs from the providers and passes it on as one request. It runs both
// for a conversation resumed at start and for one selected later.
Task<void> MainPage::setupSession(QString conversationId)
{
    co_await tasks_.enter();
    const std::optional<QString> userId = container_.read(currentUserIdProvider).value();
    // Hooks and session both belong to a user, so with nobody signed in there is nothing to
    // prepare.
    if (!userId)
        co_return;
    // Project and settings are copied before the wait below. The hooks and the request then speak
    // of the same project even if the user switches during the loading.
    const QString projectId = container_.read(activeProjectIdProvider).value();
    const std::optional<UserSettings> settings = container_.read(userSettingsProvider).value();
    std::optional<Json> hooks;
    // Without loaded settings the hooks stay unset, which differs from settings that were loaded
    // and contain no hooks.
    if (settings) {
        std::shared_ptr<SettingsStore> store = container_.read(settingsStoreProvider);
        const Json managed = container_.read(managedSettingsProvider).value();
        const HooksConfig bySource = co_await loadHooksBySource(store, *settings, *userId, projectId, std::optional<Json>(managed));
        hooks = hooksSettingsToJson(bySource);
    }
    std::shared_ptr<SessionScope> scope = container_.read(sessionScopeProvider(conversationId));
    SessionSetupRequest request;
    // Takes the accumulator from the session's own scope, so the setup works with the same cost
    // object as other users of that scope.
    request.accumulator = scope->costAccumulator;
    request.hooksConfig = std::move(hooks);
    request.projectId = projectId;
    request.sessionId = conversationId;
    request.source = QStringLiteral("resume");
    request.userId = userId;
    // The crash callback may arrive after the page has been replaced, so it holds the page weakly
    // and then does nothing.
    QPointer<MainPage> self(this);
    request.onCrashDetected = [self](const QString& sessionId) {
        if (self)
            self->onCrashDetected(sessionId);
    };
    co_await setup(std::move(request));
}

// Changes the selected conversation only; the router's location is left as it is.
void MainPage::onCrashDetected(const QString& sessionId)
{
    container_.read(currentDodedovChatIdProvider)->set(sessionId);
}

void MainPage::onActiveProjectChanged()
{
    const QString projectId = container_.read(activeProjectIdProvider).value();
    // The notifier can report a change that leaves the id as it was; clearing the conversation
    // then would lose the user's place.
    if (projectId == projectId_)
        return;
    projectId_ = projectId;
    // The number is drawn at once and not inside the task, so the order of the switches is fixed
    // before any of the lookups starts.
    const int generation = ++g_projectSwitchGeneration;
    // Leaves the old project's conversation immediately. Until the lookup is done, the page shows
    // an empty new one.
    container_.read(currentDodedovChatIdProvider)->set(QString());
    tasks_.spawn([this, projectId, generation] { return switchProject(projectId, generation); }, "project switch");
}

// Finds the new project's latest conversation and goes there, or to "/" when it has none. Switches
// to P and then Q get, say, generations 4 and 5; when the lookup for P finishes, 4 no longer
// equals 5 and it stops without navigating.
Task<void> MainPage::switchProject(QString projectId, int generation)
{
    co_await tasks_.enter();
    // Never from inside the change itself: a cached list would answer at once and navigate
    // before the change's other listeners, or a switch made right after, had their turn.
    co_await sleepFor(0);
    std::shared_ptr<DodedovChatsNotifier> chats = container_.read(dodedovChatsProvider);
    const std::optional<QString> recent = co_await chats->mostRecentForProjectOrNull(projectId);
    // Only the latest switch acts.
    if (generation != g_projectSwitchGeneration)
        co_return;
    std::shared_ptr<AppRouter> router = container_.read(appRouterProvider);
    if (!recent) {
        router->go(QStringLiteral("/"));
        co_return;
    }
    // Selects the conversation before navigating, while this page is certain to be alive.
    container_.read(currentDodedovChatIdProvider)->set(*recent);
    // Last: the router may replace this page.
    router->go(QStringLiteral("/c/") + *recent);
}

// Tells whether a prompt may appear over this page: it must be visible, no app dialog may be open
// in its window, and the router's current page must be this page or contain it.
bool MainPage::isTopRoute() const
{
    if (!isVisible())
        return false;
    for (const AppDialogRoute* dialog : window()->findChildren<AppDialogRoute*>())
        if (dialog->isVisible())
            return false;
    QWidget* top = container_.read(appRouterProvider)->currentPage();
    return top && (top == this || top->isAncestorOf(this));
}

// Asks once whether to install the work environment. The conditions are tested again after each
// wait, because the user can navigate away or another page can ask in the meantime.
Task<void> MainPage::promptWorkEnvironmentOnce()
{
    co_await tasks_.enter();
    WorkEnvironmentManager& manager = WorkEnvironmentManager::instance();
    if (!isTopRoute() || manager.prompted() || g_workEnvironmentPromptShown)
        co_return;
    std::exception_ptr failed;
    try {
        co_await manager.initialize();
        // Where this build has nothing to install, the question would lead nowhere.
        if (!manager.canDeploy() || !isTopRoute() || manager.prompted() || g_workEnvironmentPromptShown)
            co_return;
        // Counted as asked before the question shows: a run that ends with it open asks no more.
        g_workEnvironmentPromptShown = true;
        co_await manager.markPrompted();
        if (!isTopRoute())
            co_return;
        const bool install = co_await showWorkEnvironmentDeploymentPrompt(this);
        if (!install)
            co_return;
        // The overlay is captured and the deployment detached from the page's tasks, because the
        // navigation below ends the page while the installation goes on.
        const QPointer<QWidget> overlay = AppToast::captureOverlay(this);
        spawnDetached(deployWorkEnvironment(overlay), "work environment deployment");
        // Last: the router replaces this page.
        container_.read(appRouterProvider)->go(QString::fromLatin1(kWorkEnvironmentRoute));
    } catch (...) {
        if (isCancellation(std::current_exception()))
            throw;
        failed = std::current_exception();
    }
    // A failed prompt is reported in the log alone; the start of the page does not depend on it.
    if (failed)
        std::fprintf(stderr, "[work_environment] first prompt failed: %s\n", qPrintable(exceptionText(failed)));
}

Task<void> MainPage::checkAppUpdateOnce()
{
    co_await tasks_.enter();
    if (g_appUpdateChecked)
        co_return;
    // Set before the first wait in the lookup, so two pages starting close together cannot both go
    // past the test above.
    g_appUpdateChecked = true;
    std::shared_ptr<AppUpdateCoordinator> coordinator = container_.read(appUpdateCoordinatorProvider);
    // An update left over from an earlier attempt comes first, and the coordinator is not asked
    // for a new one then.
    const std::optional<AppUpdateInfo> retry = co_await AppUpdateService::pendingRetry();
    std::optional<AppUpdateInfo> notice = retry;
    if (!notice)
        notice = co_await coordinator->check(true);
    if (!notice)
        co_return;
    // Published before the check on visibility, so the notice is recorded even when the dialog
    // cannot be shown now.
    coordinator->setNotice(*notice);
    if (!isTopRoute())
        co_return;
    // The dialog's callbacks hold the coordinator weakly, so an open dialog does not prolong its
    // life and late callbacks do nothing.
    std::weak_ptr<AppUpdateCoordinator> weak = coordinator;
    auto onClear = [weak] {
        if (auto c = weak.lock())
            c->clearNotice();
    };
    auto onUpdating = [weak](bool updating) {
        if (auto c = weak.lock())
            c->setUpdating(updating);
    };
    // A retry starts by itself and cannot be ignored; a newly found update waits for the user and
    // can be.
    const AppUpdateDialogOptions options{.allowIgnore = !retry, .autoStart = retry.has_value()};
    co_await showAppUpdateDialog(this, *notice, onClear, onUpdating, options);
}

void MainPage::refreshBanner()
{
    const std::optional<QString>& device = container_.read(remoteControlledByProvider).value();
    banner_->setVisible(device.has_value());
    // The lambda keeps its own copy of the device name, so the text can be composed again in
    // another language without reading the provider.
    if (device)
        setPlainText(banner_, IComposed([d = *device]() -> QString { return QStringLiteral("⧉  ") + I(QStringLiteral("Controlled by {device}"), {{QStringLiteral("device"), d}}); }));
    // The banner's geometry is set in relayout() alone, and only while the banner is visible, so
    // it must follow the change above.
    relayout();
}

// The top bar's ☰ on a narrow chat column: the page's layout, not the column's width, decides
// whether the bar is a drawer (the chat alone) or the sidebar beside an open workspace.
void MainPage::openNavigation()
{
    if (plan_.mode == AppMainLayoutMode::compactChat)
        setDrawerOpen(true);
    else
        container_.read(sidebarOpenProvider).set(true);
}

void MainPage::setDrawerOpen(bool open)
{
    // The drawer's state belongs to this page, unlike the sidebar's, which is shared. relayout()
    // clears it as soon as the layout is no longer compact.
    drawerOpen_ = open;
    relayout();
}

// Derives the whole arrangement from the width and the layout snapshot. In the compact mode
// everything is placed at once and the bar is a drawer; otherwise the coding panel, divider and
// chat stand side by side and the bar slides. It may be called at any time, since it computes
// everything anew.
void MainPage::relayout()
{
    const int w = width();
    const int h = height();
    const AppLayoutSnapshot& snapshot = container_.read(appLayoutSnapshotProvider).value();
    plan_ = AppLayoutPolicy::forWidth(snapshot, w);
    auto* shadow = qobject_cast<QGraphicsDropShadowEffect*>(navBar_->graphicsEffect());

    if (plan_.mode == AppMainLayoutMode::compactChat) {
        overlay_ = false;
        // An animation still running would go on calling the setters and overwrite the values set
        // below.
        for (QPropertyAnimation* a : {insetAnimation_, sidebarAnimation_, scrimAnimation_})
            a->stop();
        if (codingPanel_)
            codingPanel_->hide();
        divider_->hide();
        pane_->setGeometry(0, 0, w, h);
        pane_->show();
        // The drawer: the bar and a scrim, only while open.
        navBar_->setVisible(drawerOpen_);
        navBar_->setGeometry(0, 0, MainNavBar::kWidth, h);
        shadow->setEnabled(drawerOpen_);
        // There is no fade in this mode, so the scrim is fully on and its visibility alone decides
        // whether it is seen.
        scrimFade_->setOpacity(1);
        scrim_->setAttribute(Qt::WA_TransparentForMouseEvents, false);
        scrim_->setVisible(drawerOpen_);
        scrim_->setGeometry(0, 0, w, h);
        // The sliding values are kept in step with the drawer, so that a later change to the wide
        // mode starts from what is on the screen.
        inset_ = 0;
        sidebarLeft_ = drawerOpen_ ? 0 : -kSidebarSlot;
        scrimOpacity_ = drawerOpen_ ? 1 : 0;
    } else {
        drawerOpen_ = false;
        // Built the first time the panel opens, then kept so its editors survive closing.
        if (snapshot.panelOpen && !codingPanel_) {
            codingPanel_ = views().codingPanel ? views().codingPanel(container_) : new CcCodingPanel(container_, this);
            codingPanel_->setParent(this);
        }
        const bool chatHidden = snapshot.panelOpen && snapshot.chatHidden;
        // With the chat hidden, the coding panel takes the full width and the plan's own share is
        // not used.
        const int codingWidth = chatHidden ? w : int(plan_.codingWidth);
        if (codingPanel_) {
            codingPanel_->setGeometry(0, 0, codingWidth, h);
            codingPanel_->setVisible(codingWidth > 0);
        }
        divider_->setVisible(plan_.showDivider);
        divider_->setGeometry(codingWidth, 0, 4, h);
        // The chat's left edge, with the divider's 4 pixels included: a coding width of 600 gives
        // 604 with the divider and 600 without it.
        left_ = codingWidth + (plan_.showDivider ? 4 : 0);
        chatWidth_ = int(plan_.chatWidth);
        const bool sidebarOpen = container_.read(sidebarOpenProvider).value();
        // The bar lies over the chat when too little would remain beside it. A chat of exactly
        // kSidebarSlot + kMinimumConversationWidth still has room for both; one pixel less turns
        // the overlay on.
        overlay_ = sidebarOpen && chatWidth_ - kSidebarSlot < kMinimumConversationWidth;
        pane_->setVisible(!chatHidden);
        // The scrim catches taps only in overlay mode; while it fades out they pass through.
        scrim_->setAttribute(Qt::WA_TransparentForMouseEvents, !overlay_);
        // The bar waits off-screen while closed, so its own rules act at once.
        navBar_->setVisible(!chatHidden);
        navBar_->setStyleSheet(overlay_ ? QString() : QStringLiteral("#mainNavBar { border-right: 1px solid #E2E8F0; }"));
        shadow->setEnabled(overlay_);
        // The conversation moves aside only when the bar stands beside it. In overlay mode it
        // keeps its place and the scrim darkens it instead.
        slide(insetAnimation_, inset_, sidebarOpen && !overlay_ ? kSidebarSlot : 0);
        slide(sidebarAnimation_, sidebarLeft_, sidebarOpen ? 0 : -kSidebarSlot);
        slide(scrimAnimation_, scrimOpacity_, overlay_ ? 1 : 0);
        // Needed even when nothing slides: slide() returns early for values already at their
        // target, yet the chat's edge, width or height may have changed.
        placeSlidingParts();
    }
    // The order of these calls sets the stack: the scrim covers the page, the bar lies above the
    // scrim, and a visible banner ends up on top.
    scrim_->raise();
    navBar_->raise();
    if (banner_->isVisible()) {
        banner_->setGeometry(0, 0, w, banner_->sizeHint().height());
        banner_->raise();
    }
}

void MainPage::slide(QPropertyAnimation* animation, qreal current, qreal target)
{
    const bool running = animation->state() == QAbstractAnimation::Running;
    // A repeated layout, for example during a resize, must not restart a slide that is already
    // heading for the same target.
    if (running && animation->endValue().toReal() == target)
        return;
    animation->stop();
    if (current == target)
        return;
    // Before the page first shows there is nothing to watch slide.
    if (!isVisible()) {
        // Sets the property directly, which goes through the same setter as an animation step and
        // so places the parts too.
        setProperty(animation->propertyName().constData(), target);
        return;
    }
    // Starts from the present value, so a slide reversed halfway turns round where it is and does
    // not jump to an end first.
    animation->setStartValue(current);
    animation->setEndValue(target);
    animation->start();
}

bool MainPage::animating() const
{
    for (const QPropertyAnimation* a : {insetAnimation_, sidebarAnimation_, scrimAnimation_})
        if (a->state() == QAbstractAnimation::Running)
            return true;
    return false;
}

void MainPage::placeSlidingParts()
{
    // In the compact mode relayout() places the parts itself; a late call from a setter must not
    // undo that.
    if (plan_.mode == AppMainLayoutMode::compactChat)
        return;
    const int h = height();
    const int inset = qRound(inset_);
    // While the inset is wider than the chat the width would turn negative, so it stops at zero.
    pane_->setGeometry(left_ + inset, 0, std::max(0, chatWidth_ - inset), h);
    navBar_->setGeometry(left_ + qRound(sidebarLeft_), 0, MainNavBar::kWidth, h);
    // The bar slides out of the chat's side only: left of it lies the coding panel.
    const int covered = -qRound(sidebarLeft_);
    // Asks isHidden() and not isVisible(), because before the page is first shown nothing is
    // visible although the pane is not hidden. Once the bar has moved out by its full width it is
    // hidden.
    navBar_->setVisible(!pane_->isHidden() && covered < MainNavBar::kWidth);
    // With the sidebar at -100 the bar's first 100 pixels lie left of the chat, over the coding
    // panel. The mask cuts them off, so the bar appears to come out from the chat's edge.
    if (covered > 0)
        navBar_->setMask(QRect(covered, 0, MainNavBar::kWidth - covered, h));
    else
        navBar_->clearMask();
    scrim_->setGeometry(left_, 0, chatWidth_, h);
    scrimFade_->setOpacity(scrimOpacity_);
    // Stays visible while it fades and is hidden at zero, or as soon as the pane is hidden.
    scrim_->setVisible(scrimOpacity_ > 0 && !pane_->isHidden());
}

// Called for every step of the slide. This setter and the two after it store their value first and
// then place all sliding parts together, so the three animations stay consistent.
void MainPage::setConversationInset(qreal v)
{
    inset_ = v;
    placeSlidingParts();
}

void MainPage::setSidebarLeft(qreal v)
{
    sidebarLeft_ = v;
    placeSlidingParts();
}

void MainPage::setScrimOpacity(qreal v)
{
    scrimOpacity_ = v;
    placeSlidingParts();
}

void MainPage::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    relayout();
}

bool MainPage::event(QEvent* event)
{
    // An event of this type asks whoever can to open the navigation; setting taken tells the
    // sender that it was answered.
    if (event->type() == OpenNavigationEvent::type()) {
        static_cast<OpenNavigationEvent*>(event)->taken = true;
        openNavigation();
        return true;
    }
    return QWidget::event(event);
}

bool MainPage::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == pane_ && (event->type() == QEvent::DragEnter || event->type() == QEvent::DragMove || event->type() == QEvent::Drop))
        return onPaneDrag(event);
    if (watched == pane_ && event->type() == QEvent::DragLeave)
        breadcrumbHover_->hide();
    // The border is not part of the pane's layout, so its size has to follow the pane by hand.
    if (watched == pane_ && event->type() == QEvent::Resize)
        breadcrumbHover_->setGeometry(pane_->rect());
    if (watched == scrim_ && event->type() == QEvent::MouseButtonPress) {
        if (plan_.mode == AppMainLayoutMode::compactChat)
            setDrawerOpen(false);
        else
            container_.read(sidebarOpenProvider).set(false);
        // The press is used up here, so a tap meant to close the bar does not also reach what lies
        // under the scrim.
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

// Chooses what the pane shows from the sidebar tab, the friends feature and the active friend. An
// existing friend page is reused for another friend; a change between the empty pane and a chat
// replaces the widget.
void MainPage::refreshConversationPane()
{
    const ChatSidebarTab tab = container_.read(chatSidebarTabProvider)->value();
    const bool friendsOn = container_.read(userSettingsEnabledFeatureIdsProvider).value().contains(QStringLiteral("friend_contacts"));
    // With the friend feature off the sidebar (always built here) puts the tab back to AI after
    // this frame; meanwhile the conversation shows.
    if (tab != ChatSidebarTab::friends || !friendsOn) {
        paneStack_->setCurrentWidget(conversation_);
        return;
    }
    // The drop border belongs to the conversation and could otherwise stay visible over the
    // friends widget.
    breadcrumbHover_->hide();
    const std::optional<QString> friendId = container_.read(activeFriendChatIdProvider).value();
    // Another friend's conversation opens in the same chat page.
    if (auto* chat = qobject_cast<FriendChatPage*>(friends_.data()); chat && friendId) {
        chat->setFriendId(*friendId);
        paneStack_->setCurrentWidget(chat);
        return;
    }
    // The old widget is removed before its successor is added to the stack. On the first visit the
    // pointer is null, and deleting null does nothing.
    delete friends_.data();
    friends_ = friendId ? friendChatStandIn(*friendId) : friendsEmptyPane();
    paneStack_->addWidget(friends_);
    paneStack_->setCurrentWidget(friends_);
}

// The texts are translated once, when the pane is built; after a language change the page builds
// it anew.
QWidget* MainPage::friendsEmptyPane()
{
    auto* box = new QWidget(pane_);
    box->setObjectName(QStringLiteral("friendsPane"));
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* topBar = new ChatTopBar(container_, I(QStringLiteral("Friends")), box);
    column->addWidget(topBar);
    auto* hint = plainLabel(I(QStringLiteral("Select a friend conversation")), box);
    hint->setObjectName(QStringLiteral("friendsSelectHint"));
    hint->setAlignment(Qt::AlignCenter);
    column->addWidget(hint, 1);
    return box;
}

// The conversation with the friend, embedded in the pane.
QWidget* MainPage::friendChatStandIn(const QString& friendId)
{
    return new FriendChatPage(container_, friendId, true, pane_);
}

// Answers drag enter, drag move and drop alike. It returns true in all cases, so the pane itself
// does not process these events further.
bool MainPage::onPaneDrag(QEvent* event)
{
    // The enter and move events derive from QDropEvent, so this cast holds for the three types
    // that eventFilter() passes on.
    auto* drag = static_cast<QDropEvent*>(event);
    // Only a conversation takes drops, not the friends pane.
    if (paneStack_->currentWidget() != conversation_) {
        drag->ignore();
        return true;
    }
    if (const std::optional<BreadcrumbDragData> crumb = BreadcrumbDragData::from(drag->mimeData())) {
        drag->acceptProposedAction();
        // The border shows while the breadcrumb hovers and goes away with the drop. A drag that
        // leaves is handled in eventFilter().
        breadcrumbHover_->setVisible(event->type() != QEvent::Drop);
        breadcrumbHover_->raise();
        if (event->type() == QEvent::Drop && !crumb->path.isEmpty())
            addFileToChat(container_, crumb->path);
        return true;
    }
    // Anything may be dropped: a drop without files is answered with a hint.
    drag->acceptProposedAction();
    if (event->type() != QEvent::Drop)
        return true;
    QStringList paths;
    for (const QUrl& url : drag->mimeData()->urls()) {
        if (url.isLocalFile())
            paths.append(url.toLocalFile());
    }
    MainPageAttachments* handlers = attachments_.get();
    // Started even with an empty list, because the handler is what answers a drop without files.
    handlers->tasks().spawn([handlers, paths] { return handlers->onFilesDropped(paths); }, "dropped files");
    return true;
}

} // namespace tallisk
