/*
 * Builds the home screen's widgets once and then places them by hand rather than with an outer
 * layout. The constructor creates the conversation pane, divider, scrim, sidebar and banner, and
 * relayout computes the geometry and visibility of each from the window size, the layout snapshot
 * and the sidebar flag. Resizes and changes of those two notifiers run relayout directly, while
 * remote-control changes reach it through refreshBanner. The chosen conversation is not kept here:
 * it is written to the shared current-chat notifier. Work started by drops and pastes runs as
 * tasks owned by the attachments object, which must exist before the widgets that call it.
 */
#include "app/main_page.h"

#include "app/ai_chat_plus_actions.h"
#include "app/app_layout_manager.h"
#include "app/cc_browser_agent_host.h"
#include "app/chat_session/chat_session_providers.h"
#include "app/command_bar/command_bar.h"
#include "app/command_bar/command_bar_agent.h"
#include "app/command_bar/command_bar_providers.h"
#include "app/chat_session/dodedov_chat_session_controller.h"
#include "app/main_nav_bar.h"
#include "app/main_page_attachments.h"
#include "app/main_page_chat_body.h"
#include "app/state/sync/remote_control_providers.h"
#include "app/top_bar.h"
#include "utils/i18n.h"
#include "utils/state/state_container.h"

#include <QtCore/QMimeData>
#include <QtCore/QUrl>
#include <QtGui/QDragEnterEvent>
#include <QtGui/QDropEvent>
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

namespace tallisk {

// Starts closed. Only the wide branch of relayout reads it; the compact width uses the page's own
// drawerOpen_ instead.
const Provider<Notifier<bool>> sidebarOpenProvider(QStringLiteral("sidebarOpenProvider"),
                                                   [](StateContainer&) { return Notifier<bool>(false); });

namespace {

MainPageViews& views()
{
    // A function-local static is built on first use, so installing views does not depend on the
    // initialisation order of globals.
    static MainPageViews v;
    return v;
}

// The composer used when no commandBar factory is installed. Its callbacks hold handlers as a
// plain pointer, which the page owns through attachments_.
QWidget* composerFor(StateContainer& container, MainPageAttachments* handlers, QWidget* parent)
{
    CommandBarOptions options;
    options.onFilesPasted = [handlers](QStringList paths) { return handlers->attachFiles(std::move(paths)); };
    options.onImagePasted = [handlers](QByteArray bytes) { return handlers->attachImageBytes(std::move(bytes)); };
    options.hintText = I(QStringLiteral("Message…"));
    // The photo picker is started through tasks() because the menu's callback returns nothing that
    // could carry the task.
    options.plusActions = aiChatPlusActions(
        container, [handlers] { handlers->tasks().spawn([handlers] { return handlers->onPhotoPickerRequested(); }, "photo picker"); });
    auto* bar = new CommandBar(container, makeSelectedConversationAgent(container), std::move(options), parent);
    bar->setObjectName(QStringLiteral("mainCommandBar"));
    return bar;
}

QWidget* standInCodingPanel(QWidget* parent)
{
    auto* label = new QLabel(I(QStringLiteral("Coding workspace")), parent);
    label->setObjectName(QStringLiteral("codingPanelStandIn"));
    label->setAlignment(Qt::AlignCenter);
    label->setAutoFillBackground(true);
    return label;
}

// Shared by the divider and the scrim, two plain coloured rectangles without content of their own.
QWidget* solid(const QString& name, const QString& style, QWidget* parent)
{
    auto* w = new QWidget(parent);
    w->setObjectName(name);
    w->setAttribute(Qt::WA_StyledBackground);
    w->setStyleSheet(style);
    // An explicitly hidden child stays hidden when its parent is shown, so neither rectangle
    // appears before relayout asks for it.
    w->hide();
    return w;
}

} // namespace

// chatArea and commandBar are looked up in the page's constructor, so a later call does not change
// an existing page. codingPanel is looked up when the panel first opens and can still be replaced
// until then.
void setMainPageViews(MainPageViews v)
{
    views() = std::move(v);
}

// The order matters: attachments_ comes first because the handlers below point to it, and every
// child that relayout touches without a null check must exist before refreshBanner, which already
// runs relayout.
MainPage::MainPage(StateContainer& container, std::optional<QString> conversationId, QWidget* parent)
    : QWidget(parent), container_(container)
{
    setObjectName(QStringLiteral("mainPage"));
    setAcceptDrops(true);

    MainPageAttachments::Hooks hooks;
    hooks.openFileInEditor = [&container](const QString&) {
        spawnDetached(AppLayoutManager::openCodingPanel(container), "open image in editor");
    };
    hooks.dismissCommandBarPanels = [&container] {
        // A counter instead of a flag, so that each request produces a value different from the
        // last one, for example 4 and then 5, and nobody has to reset it.
        const std::shared_ptr<Notifier<int>> tick = container.read(commandBarDismissTickProvider);
        tick->set(tick->value() + 1);
    };
    attachments_ = std::make_unique<MainPageAttachments>(container, this, std::move(hooks));
    new CcBrowserAgentHost(container, this); // binds this window as the browser agent's host until the page goes

    pane_ = new QWidget(this);
    pane_->setObjectName(QStringLiteral("conversationPane"));
    auto* column = new QVBoxLayout(pane_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* topBar = new ChatTopBar(container, std::nullopt, pane_);
    connect(topBar, &ChatTopBar::openDrawerRequested, this, [this] { setDrawerOpen(true); });
    column->addWidget(topBar);

    MainPageViews::ChatHandlers chatHandlers;
    MainPageAttachments* handlers = attachments_.get();
    chatHandlers.onHistoricalPhotoTap = [handlers](const ChatImageRef& ref) { handlers->onHistoricalPhotoTap(ref); };
    chatHandlers.onOpenFeaturePage = [handlers] { handlers->onOpenFeaturePage(); };
    chatHandlers.onChatBackgroundTap = [handlers] { handlers->onChatBackgroundTap(); };
    // The factories receive no parent. Adding the returned widget to the column reparents it to
    // pane_, which then owns it. The built-in body is given only the photo handler.
    QWidget* chat = views().chatArea ? views().chatArea(container, chatHandlers)
                                     : new MainPageChatBody(container, {.onHistoricalPhotoTap = chatHandlers.onHistoricalPhotoTap}, pane_);
    column->addWidget(chat, 1);

    MainPageViews::ComposerHandlers composerHandlers;
    // These callbacks return void, so the task is handed to tasks() to run. The paths are captured
    // by value because the reference is good only for the duration of the call.
    composerHandlers.onFilesPasted = [handlers](const QStringList& paths) {
        handlers->tasks().spawn([handlers, paths] { return handlers->attachFiles(paths); }, "pasted files");
    };
    composerHandlers.onImagePasted = [handlers](const QByteArray& bytes) {
        handlers->tasks().spawn([handlers, bytes] { return handlers->attachImageBytes(bytes); }, "pasted image");
    };
    QWidget* composer = views().commandBar ? views().commandBar(container, composerHandlers) : composerFor(container, handlers, pane_);
    column->addWidget(composer);

    divider_ = solid(QStringLiteral("codingPanelDivider"), QStringLiteral("background: #E2E8F0;"), this);
    scrim_ = solid(QStringLiteral("sidebarScrim"), QStringLiteral("background: rgba(0, 0, 0, 138);"), this);
    // The scrim is a plain widget without a click signal, so its presses are picked up in
    // eventFilter.
    scrim_->installEventFilter(this);
    navBar_ = new MainNavBar(container, this);
    connect(navBar_, &MainNavBar::closeDrawerRequested, this, [this] { setDrawerOpen(false); });
    banner_ = new QLabel(this);
    banner_->setObjectName(QStringLiteral("remoteControlBanner"));
    banner_->setAlignment(Qt::AlignCenter);
    banner_->setStyleSheet(QStringLiteral("background: #EF4444; color: white; padding: 6px;"));
    banner_->hide();

    // The signals report only later changes, which is why the calls below apply the present state
    // once by hand. Qt drops the connections when the page is destroyed.
    connect(&container.read(appLayoutSnapshotProvider), &NotifierBase::changed, this, &MainPage::relayout);
    connect(&container.read(sidebarOpenProvider), &NotifierBase::changed, this, &MainPage::relayout);
    connect(&container.read(remoteControlledByProvider), &NotifierBase::changed, this, &MainPage::refreshBanner);
    refreshBanner();
    resolveConversation(conversationId);
    relayout();
}

// Defined here because the header only forward-declares MainPageAttachments, and unique_ptr needs
// the complete type to delete it.
MainPage::~MainPage() = default;

void MainPage::setConversationId(std::optional<QString> conversationId)
{
    resolveConversation(conversationId);
}

// An absent id and an empty one differ: absent leaves the current chat alone, while an empty
// string is stored like any other id and stands for a new conversation.
void MainPage::resolveConversation(const std::optional<QString>& conversationId)
{
    if (!conversationId)
        return; // "/" keeps whatever is current, a new conversation included
    auto current = container_.read(currentDodedovChatIdProvider);
    // Writing only a different id keeps a repeated route from setting the notifier again.
    if (current->value() != *conversationId)
        current->set(*conversationId);
}

// The text is replaced only while a device is set. relayout follows because it is what sizes the
// banner, and the height depends on the text.
void MainPage::refreshBanner()
{
    const std::optional<QString>& device = container_.read(remoteControlledByProvider).value();
    banner_->setVisible(device.has_value());
    if (device)
        banner_->setText(QStringLiteral("⧉  ") + I(QStringLiteral("Controlled by {device}"), {{QStringLiteral("device"), *device}}));
    relayout();
}

// Has a lasting effect only at compact width, since relayout clears the flag in the wide
// arrangement.
void MainPage::setDrawerOpen(bool open)
{
    drawerOpen_ = open;
    relayout();
}

// Safe to repeat, as everything is derived anew from the current state. Compact width gives the
// pane the whole window with the sidebar as a drawer above it; otherwise the order from the left
// is coding panel, divider, then sidebar and conversation.
void MainPage::relayout()
{
    const int w = width();
    const int h = height();
    const AppLayoutSnapshot& snapshot = container_.read(appLayoutSnapshotProvider).value();
    // Kept as a member because eventFilter needs the mode that is on screen.
    plan_ = AppLayoutPolicy::forWidth(snapshot, w);

    if (plan_.mode == AppMainLayoutMode::compactChat) {
        overlay_ = false;
        if (codingPanel_)
            codingPanel_->hide();
        divider_->hide();
        pane_->setGeometry(0, 0, w, h);
        pane_->show();
        navBar_->setVisible(drawerOpen_);
        scrim_->setVisible(drawerOpen_);
        scrim_->setGeometry(0, 0, w, h);
        navBar_->setGeometry(0, 0, MainNavBar::kWidth, h);
    } else {
        // Forgotten here so that narrowing the window again does not bring back an old drawer.
        drawerOpen_ = false;
        // Built the first time the panel opens, then kept so its editors survive closing.
        if (snapshot.panelOpen && !codingPanel_) {
            codingPanel_ = views().codingPanel ? views().codingPanel(container_) : standInCodingPanel(this);
            codingPanel_->setParent(this);
        }
        // chatHidden counts only while the panel is open; otherwise a flag left set would hide the
        // conversation with nothing in its place.
        const bool chatHidden = snapshot.panelOpen && snapshot.chatHidden;
        const int codingWidth = chatHidden ? w : int(plan_.codingWidth);
        if (codingPanel_) {
            codingPanel_->setGeometry(0, 0, codingWidth, h);
            codingPanel_->setVisible(codingWidth > 0);
        }
        divider_->setVisible(plan_.showDivider);
        divider_->setGeometry(codingWidth, 0, 4, h);
        const int left = codingWidth + (plan_.showDivider ? 4 : 0);
        const int chatWidth = int(plan_.chatWidth);
        const bool sidebarOpen = container_.read(sidebarOpenProvider).value();
        // The sidebar moves the conversation aside only if at least 500 px remain. A chat width of
        // 781 leaves exactly 500 and is inset by 281, while 780 leaves 499, so the sidebar lies
        // over the conversation with the scrim between them.
        overlay_ = sidebarOpen && chatWidth - kSidebarSlot < kMinimumConversationWidth;
        const int inset = sidebarOpen && !overlay_ ? kSidebarSlot : 0;
        pane_->setGeometry(left + inset, 0, std::max(0, chatWidth - inset), h);
        pane_->setVisible(!chatHidden);
        // Covers the chat's part only, so the coding panel stays reachable while the sidebar
        // overlays.
        scrim_->setGeometry(left, 0, chatWidth, h);
        scrim_->setVisible(overlay_ && !chatHidden);
        navBar_->setGeometry(left, 0, MainNavBar::kWidth, h);
        navBar_->setVisible(sidebarOpen && !chatHidden);
        navBar_->setStyleSheet(overlay_ ? QString() : QStringLiteral("#mainNavBar { border-right: 1px solid #E2E8F0; }"));
    }
    // The coding panel is created late and would otherwise stack on top. The calls run from bottom
    // to top: scrim, sidebar, then the banner over everything.
    scrim_->raise();
    navBar_->raise();
    if (banner_->isVisible()) {
        banner_->setGeometry(0, 0, w, banner_->sizeHint().height());
        banner_->raise();
    }
}

void MainPage::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    relayout();
}

// A press on the scrim closes whatever lies above it: the drawer at compact width, else the shared
// sidebar flag, whose change signal runs relayout. Returning true stops the press there.
bool MainPage::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == scrim_ && event->type() == QEvent::MouseButtonPress) {
        if (plan_.mode == AppMainLayoutMode::compactChat)
            setDrawerOpen(false);
        else
            container_.read(sidebarOpenProvider).set(false);
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

// Qt delivers the drop only if the drag was accepted here. Web addresses are accepted too and are
// filtered out in dropEvent.
void MainPage::dragEnterEvent(QDragEnterEvent* event)
{
    if (event->mimeData()->hasUrls())
        event->acceptProposedAction();
}

// The paths are copied out at once because the mime data belongs to the event, while the task may
// go on after it.
void MainPage::dropEvent(QDropEvent* event)
{
    QStringList paths;
    for (const QUrl& url : event->mimeData()->urls()) {
        if (url.isLocalFile())
            paths.append(url.toLocalFile());
    }
    event->acceptProposedAction();
    MainPageAttachments* handlers = attachments_.get();
    handlers->tasks().spawn([handlers, paths] { return handlers->onFilesDropped(paths); }, "dropped files");
}

} // namespace tallisk
