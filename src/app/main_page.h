#pragma once

#include "app/app_layout_model.h"
#include "utils/state/notifier.h"
#include "utils/state/provider.h"

#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

#include <functional>
#include <memory>
#include <optional>

class QLabel;

namespace tallisk {

class MainNavBar;
class MainPageAttachments;
class StateContainer;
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
public:
    static constexpr int kSidebarSlot = 281;
    static constexpr int kMinimumConversationWidth = 500;

    MainPage(StateContainer& container, std::optional<QString> conversationId, QWidget* parent = nullptr);
    ~MainPage() override;

    // The router shows this page for another conversation.
    void setConversationId(std::optional<QString> conversationId);

    AppLayoutPlan plan() const { return plan_; }
    bool sidebarOverlays() const { return overlay_; }
    bool codingPanelBuilt() const { return codingPanel_ != nullptr; }
    MainPageAttachments& attachments() { return *attachments_; }

protected:
    void resizeEvent(QResizeEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void relayout();
    void resolveConversation(const std::optional<QString>& conversationId);
    void refreshBanner();
    void setDrawerOpen(bool open);

    StateContainer& container_;
    std::unique_ptr<MainPageAttachments> attachments_;
    AppLayoutPlan plan_;
    bool overlay_ = false;
    bool drawerOpen_ = false;
    QWidget* pane_ = nullptr;
    QWidget* codingPanel_ = nullptr;
    QWidget* divider_ = nullptr;
    QWidget* scrim_ = nullptr;
    MainNavBar* navBar_ = nullptr;
    QLabel* banner_ = nullptr;
};

} // namespace tallisk
