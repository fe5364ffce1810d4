#pragma once

#include "app/command_bar/composer_docks.h"
#include "app/command_bar/session_permission_mode.h"

#include <QtCore/QObject>
#include <QtCore/QPointer>

#include <functional>
#include <memory>
#include <optional>

namespace tallisk {

// What the composer gives its permission-mode side.
struct ComposerPermissionHost {
    QPointer<QWidget> widget;
    std::function<QString()> currentConversationId;
    std::function<QString()> activeProjectId;
    // A composer with its own send callback (friend chat) has no permission modes.
    std::function<bool()> hasOwnSend;
    std::function<SessionScope*(QString conversationId)> scopeFor;
    std::function<void()> restoreFocus;
    // The chat view's "Permissions: {mode}" pill for 3 seconds.
    std::function<void(QString conversationId)> showModeNotice;
};

// The composer's permission dock, its mode switches and the cycle shortcut.
class ComposerPermissionModes : public QObject {
    Q_OBJECT
public:
    ComposerPermissionModes(ComposerPermissionHost host, PermissionModeEnvironment& environment, ComposerDocks& docks,
                            QObject* parent = nullptr);

    bool isSwitching() const { return switching_; }
    bool isLoading() const { return loading_; }

    SessionPermissionModeActions& permissionActions(const QString& conversationId);
    Task<void> selectPermissionMode(std::optional<PermissionMode> mode, bool restoreFocus = true);
    Task<void> openPermissionPanel(bool recording);
    // What the dock's panel shows; a change means a new panel.
    struct PanelContent {
        QList<PermissionMode> options;
        std::optional<PermissionMode> current;
        bool enabled = false;
        bool operator==(const PanelContent&) const = default;
    };
    PanelContent panelContent();
    // The panel for the dock, wired to selectPermissionMode.
    SessionPermissionModePanel* permissionPanel(QWidget* parent);

Q_SIGNALS:
    void changed();

private:
    bool stillShows(const QString& conversationId) const;
    Task<void> switchTo(std::shared_ptr<SessionPermissionModeActions> held, QString conversationId,
                        std::optional<PermissionMode> mode, bool restoreFocus);

    ComposerPermissionHost host_;
    PermissionModeEnvironment& env_;
    ComposerDocks& docks_;
    std::shared_ptr<SessionPermissionModeActions> actions_;
    QString actionsProject_;
    bool switching_ = false;
    bool loading_ = false;
};

} // namespace tallisk
