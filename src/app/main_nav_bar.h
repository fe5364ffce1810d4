#pragma once

#include "app/chat_session/chat_session_providers.h"
#include "utils/state/notifier.h"
#include "utils/state/provider.h"

#include <QtCore/QPointer>
#include <QtCore/QString>
#include <QtWidgets/QWidget>

#include <optional>

class QLineEdit;
class QVBoxLayout;

namespace tallisk {

class StateContainer;

// "ChatSidebarTab." and the value's name.
QString toString(ChatSidebarTab tab);

// The friend whose chat is open in the main page.
extern const Provider<Notifier<std::optional<QString>>> activeFriendChatIdProvider;

// The main page's sidebar: conversations with their search, the features, and the tab bar.
class MainNavBar : public QWidget {
    Q_OBJECT
public:
    static constexpr int kWidth = 280;

    explicit MainNavBar(StateContainer& container, QWidget* parent = nullptr);

Q_SIGNALS:
    // On compact widths, after a choice that shows something in the page.
    void closeDrawerRequested();

private:
    void scheduleRebuild();
    void rebuild();
    void buildAiTab(QVBoxLayout* into);
    void buildFeaturesTab(QVBoxLayout* into);
    void buildBottomBar(QVBoxLayout* into);
    void openConversation(const QString& id);
    void closeDrawerWhenCompact();
    void navigate(const QString& location);

    StateContainer& container_;
    QPointer<QWidget> content_;
    QWidget* aiTop_ = nullptr;
    QLineEdit* aiSearch_ = nullptr;
    bool rebuildQueued_ = false;
};

} // namespace tallisk
