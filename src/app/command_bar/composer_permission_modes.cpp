/*
 * Loads and switches the permission mode of the conversation the composer shows, and builds the
 * panel that offers the modes. The actions object for the current conversation is cached, and both
 * the panel and the coroutines get it through permissionActions. A coroutine holds its own
 * reference and conversation id, and after waiting checks that this object still exists and that
 * the conversation is still shown before it touches the interface. The switching and loading flags
 * keep out overlapping runs and disable the panel, and changed is emitted whenever one of them
 * flips.
 */
#include "app/command_bar/composer_permission_modes.h"

#include "app/command_bar/command_bar_errors.h"
#include "app/components/app_toast.h"
#include "utils/async/task_scope.h"
#include "utils/i18n/i18n.h"

namespace tallisk {

// The environment and docks are kept by reference and must outlive this object.
// currentConversationId and scopeFor are called unchecked, so the host has to set them, and
// scopeFor must not return null; the other callbacks may be empty.
ComposerPermissionModes::ComposerPermissionModes(ComposerPermissionHost host, PermissionModeEnvironment& environment,
                                                 ComposerDocks& docks, QObject* parent)
    : QObject(parent), host_(std::move(host)), env_(environment), docks_(docks)
{
}

bool ComposerPermissionModes::stillShows(const QString& conversationId) const
{
    return host_.widget && host_.currentConversationId() == conversationId;
}

// The returned reference lasts only until a later call replaces the cached object, so code that
// waits must copy actions_ instead.
SessionPermissionModeActions& ComposerPermissionModes::permissionActions(const QString& conversationId)
{
    if (actions_ && actions_->conversationId() == conversationId && actions_->isCurrent())
        return *actions_;
    const QString project = host_.activeProjectId ? host_.activeProjectId() : QString();
    QPointer<ComposerPermissionModes> self = this;
    // Captures the id and project by value and this object weakly, since the check can run after
    // either has changed. For an empty id begun under project A, a change to project B makes it
    // false and the next lookup builds new actions; with a set id the project does not matter.
    auto isCurrent = [self, conversationId, project] {
        if (!self || !self->host_.widget || (self->host_.hasOwnSend && self->host_.hasOwnSend()))
            return false;
        if (self->host_.currentConversationId() != conversationId)
            return false;
        // A new conversation belongs to the project that was active when it was begun.
        return !conversationId.isEmpty() || !self->host_.activeProjectId || self->host_.activeProjectId() == project;
    };
    actions_ = std::make_shared<SessionPermissionModeActions>(*host_.scopeFor(conversationId), conversationId,
                                                              isCurrent, env_);
    return *actions_;
}

Task<void> ComposerPermissionModes::switchTo(std::shared_ptr<SessionPermissionModeActions> held, QString id,
                                             std::optional<PermissionMode> mode, bool restoreFocus)
{
    QPointer<ComposerPermissionModes> self = this;
    SessionPermissionModeActions& actions = *held;
    co_await actions.prepare();
    if (!self || !stillShows(id))
        co_return;
    // The wanted mode is already active: no switch and no notice, and the panel stays open.
    if (mode && actions.scope().permissionMode() == *mode) {
        if (restoreFocus && host_.restoreFocus)
            host_.restoreFocus();
        co_return;
    }
    // Without a given mode this steps to the next one, worked out after prepare so that it starts
    // from the scope's state at that point.
    const PermissionMode target = mode.value_or(nextPermissionMode(actions.scope()));
    const bool switched = co_await actions.select(host_.widget, target);
    // An unsuccessful select leaves the panel open and shows no notice.
    if (!self || !switched || !stillShows(id))
        co_return;
    if (docks_.permissionPanelOpen())
        docks_.closePanel();
    if (host_.showModeNotice)
        host_.showModeNotice(id);
    if (restoreFocus && host_.restoreFocus)
        host_.restoreFocus();
}

Task<void> ComposerPermissionModes::selectPermissionMode(std::optional<PermissionMode> mode, bool restoreFocus)
{
    // Nothing suspends between this test and setting switching_, so a second call made during the
    // switch returns here.
    if (switching_ || loading_ || (host_.hasOwnSend && host_.hasOwnSend()))
        co_return;
    QPointer<ComposerPermissionModes> self = this;
    const QString id = host_.currentConversationId();
    // Held for the whole switch: a later lookup may replace the cached actions meanwhile.
    permissionActions(id);
    const std::shared_ptr<SessionPermissionModeActions> held = actions_;
    switching_ = true;
    Q_EMIT changed();
    // A failure comes back as text, so the code below runs either way and the flag is cleared.
    const std::optional<QString> failure = co_await failureTextOf(switchTo(held, id, mode, restoreFocus));
    if (!self)
        co_return;
    if (failure && stillShows(id))
        AppToast::error(host_.widget, I(QStringLiteral("Could not switch permission modes: {error}"), {{QStringLiteral("error"), *failure}}));
    // Cleared even when another conversation is shown by now, because the flag belongs to this
    // object and would block every later switch.
    switching_ = false;
    Q_EMIT changed();
}

Task<void> ComposerPermissionModes::openPermissionPanel(bool recording)
{
    if (recording || loading_)
        co_return;
    QPointer<ComposerPermissionModes> self = this;
    const QString id = host_.currentConversationId();
    // Opened before loading, so the panel is there at once, disabled by loading_ until prepare
    // ends.
    docks_.openPermissionPanel();
    loading_ = true;
    Q_EMIT changed();
    permissionActions(id);
    const std::shared_ptr<SessionPermissionModeActions> held = actions_;
    const std::optional<QString> failure = co_await failureTextOf(held->prepare());
    if (!self)
        co_return;
    if (failure && stillShows(id))
        AppToast::error(host_.widget, I(QStringLiteral("Could not load permission modes: {error}"), {{QStringLiteral("error"), *failure}}));
    loading_ = false;
    Q_EMIT changed();
}

// Not const: the lookup may replace the cached actions.
ComposerPermissionModes::PanelContent ComposerPermissionModes::panelContent()
{
    SessionPermissionModeActions& actions = permissionActions(host_.currentConversationId());
    return {actions.options(), actions.scope().permissionMode(), env_.isDesktop() && !switching_ && !loading_};
}

SessionPermissionModePanel* ComposerPermissionModes::permissionPanel(QWidget* parent)
{
    const PanelContent content = panelContent();
    auto* panel = new SessionPermissionModePanel(content.options, content.current, content.enabled, parent);
    panel->setObjectName(QStringLiteral("permission-panel"));
    QPointer<ComposerPermissionModes> self = this;
    // The slot cannot wait, so the switch runs detached. It uses the default restoreFocus, which
    // returns the focus to the composer after a choice.
    connect(panel, &SessionPermissionModePanel::modeSelected, this, [self](PermissionMode mode) {
        if (self)
            spawnDetached(self->selectPermissionMode(mode), "composer: select permission mode");
    });
    return panel;
}

} // namespace tallisk
