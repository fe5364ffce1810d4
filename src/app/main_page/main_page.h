#pragma once

#include "app/app_layout_model.h"
#include "utils/async/task.h"
#include "utils/async/task_scope.h"
#include "utils/state/notifier.h"
#include "utils/state/provider.h"
#include "utils/state/state_subscription.h"

#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

#include <functional>
#include <memory>
#include <optional>

class QGraphicsOpacityEffect;
class QLabel;
class QPropertyAnimation;
class QStackedLayout;

namespace tallisk {

class MainNavBar;
class MainPageAttachments;
class StateContainer;
struct RemoteHostLeases;
struct ChatImageRef;

// Whether the navigation sidebar shows on desktop widths.
extern const Provider<Notifier<bool>> sidebarOpenProvider;

// What the page places in its slots. The chat area and composer come from their own modules;
// the page hands them its handlers.
struct MainPageViews {
    struct ChatHandlers {
        std::function<void(const ChatImageRef&)> onHistoricalPhotoTap;
        std::function<void()> onOpenFeaturePage;
        std::function<void()> onChatBackgroundTap;
    };
    struct ComposerHandlers {
        std::function<void(const QStringList& paths)> onFilesPasted;
        std::function<void(const QByteArray& bytes)> onImagePasted;
    };
    std::function<QWidget*(StateContainer&, const ChatHandlers&)> chatArea;
    std::function<QWidget*(StateContainer&, const ComposerHandlers&)> commandBar;
    std::function<QWidget*(StateContainer&)> codingPanel;
};
// Start-up sets the real views; until then the page uses plain stand-ins.
void setMainPageViews(MainPageViews views);

// The home screen: the conversation with its top bar and composer, the sidebar beside or over
// it, the coding panel on the left while open, and the remote-control banner.
class MainPage : public QWidget {
    Q_OBJECT
    Q_PROPERTY(qreal conversationInset READ conversationInset WRITE setConversationInset)
    Q_PROPERTY(qreal sidebarLeft READ sidebarLeft WRITE setSidebarLeft)
    Q_PROPERTY(qreal scrimOpacity READ scrimOpacity WRITE setScrimOpacity)
public:
    static constexpr int kSidebarSlot = 281;
    static constexpr int kMinimumConversationWidth = 500;
    static constexpr int kSlideMs = 250;
    static constexpr const char* kWorkEnvironmentRoute = "/workbench/work_environment_deployment";

    MainPage(StateContainer& container, std::optional<QString> conversationId, QWidget* parent = nullptr);
    ~MainPage() override;

    // The router shows this page for another conversation.
    void setConversationId(std::optional<QString> conversationId);

    AppLayoutPlan plan() const { return plan_; }
    bool sidebarOverlays() const { return overlay_; }
    bool codingPanelBuilt() const { return codingPanel_ != nullptr; }
    MainPageAttachments& attachments() { return *attachments_; }
    // Where the sliding parts are now; they reach the layout's values 250 ms after a change.
    qreal conversationInset() const { return inset_; }
    qreal sidebarLeft() const { return sidebarLeft_; }
    qreal scrimOpacity() const { return scrimOpacity_; }
    bool animating() const;

    // The two questions asked once per run of the application.
    static bool workEnvironmentPromptShown();
    static bool appUpdateChecked();
    static void resetOneTimePromptsForTests();

protected:
    void resizeEvent(QResizeEvent* event) override;
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void relayout();
    void placeSlidingParts();
    void slide(QPropertyAnimation* animation, qreal current, qreal target);
    void setConversationInset(qreal v);
    void setSidebarLeft(qreal v);
    void setScrimOpacity(qreal v);

    Task<void> startAfterFirstFrame(std::optional<QString> conversationId);
    Task<void> resolveConversation(std::optional<QString> conversationId);
    Task<void> setupSession(QString conversationId);
    Task<void> switchProject(QString projectId, int generation);
    Task<void> promptWorkEnvironmentOnce();
    Task<void> checkAppUpdateOnce();
    void onActiveProjectChanged();
    void onCrashDetected(const QString& sessionId);
    // No dialog over the window and the router's current page is this one.
    bool isTopRoute() const;
    void refreshBanner();
    // This device answers remote-control requests while one of the account's main pages lives.
    void keepRemoteHost();
    void releaseRemoteHost();
    bool onPaneDrag(QEvent* event);
    // The conversation, or on the Friends tab the friends pane.
    void refreshConversationPane();
    QWidget* friendsEmptyPane();
    QWidget* friendChatStandIn(const QString& friendId);
    void setDrawerOpen(bool open);
    void openNavigation();

    StateContainer& container_;
    std::unique_ptr<MainPageAttachments> attachments_;
    AppLayoutPlan plan_;
    bool overlay_ = false;
    bool drawerOpen_ = false;
    QWidget* pane_ = nullptr;
    QWidget* codingPanel_ = nullptr;
    QWidget* divider_ = nullptr;
    QStackedLayout* paneStack_ = nullptr;
    QWidget* conversation_ = nullptr;
    QPointer<QWidget> friends_;
    QWidget* breadcrumbHover_ = nullptr;
    bool watchingFriendNames_ = false;
    QWidget* scrim_ = nullptr;
    MainNavBar* navBar_ = nullptr;
    QLabel* banner_ = nullptr;
    QGraphicsOpacityEffect* scrimFade_ = nullptr;

    qreal inset_ = 0;
    qreal sidebarLeft_ = -kSidebarSlot;
    qreal scrimOpacity_ = 0;
    QPropertyAnimation* insetAnimation_ = nullptr;
    QPropertyAnimation* sidebarAnimation_ = nullptr;
    QPropertyAnimation* scrimAnimation_ = nullptr;
    int left_ = 0;
    int chatWidth_ = 0;

    std::optional<QString> conversationId_;
    QString projectId_;
    std::shared_ptr<RemoteHostLeases> remoteHostLeases_;
    StateSubscription remoteHostWatch_;
    TaskScope tasks_;
};

} // namespace tallisk
