/*
 * Keeps a conversation's permission mode consistent while plan mode, auto mode and bypass are
 * switched on and off around it. Callers set the gates, which are asked again at transitions
 * because their answers can change. An unset bypass gate does not forbid bypass, whereas an unset
 * auto or plan-auto gate counts as closed. Mode changes end in notifyPermissionContextChanged,
 * which tells listeners and has the waiting permission requests checked again. After dispose that
 * notification does nothing.
 */
#include "services/state/session_scope.h"

#include <stdexcept>

namespace tallisk {

void SessionSkillState::addSkill(const QString& commandName, const QString& skillRoot, const QString& content)
{
    // A skill invoked again under the same name replaces its earlier entry, so after a restore
    // from messages the last invocation in the list wins.
    skills_.insert(u':' + commandName, InvokedSkillInfo{commandName, skillRoot, content, QDateTime::currentDateTimeUtc(), std::nullopt});
}

void restoreInvokedSkillsFromMessages(const QList<MessagePtr>& messages, SessionSkillState& skills)
{
    for (const MessagePtr& m : messages)
        if (const auto* u = messageAs<UserMessage>(m); u && u->invokedSkills)
            for (const InvokedSkill& s : *u->invokedSkills)
                skills.addSkill(s.name, s.path, s.content);
}

// fileHistory reads the member conversationId, which is declared earlier and so already set; the
// parameter of the same name has been moved from by then.
SessionScope::SessionScope(QString conversationId, QString accountFolder, QObject* parent)
    : QObject(parent),
      conversationId(std::move(conversationId)),
      sessionRules(std::make_shared<SessionRulesController>()),
      fileHistory(this->conversationId, std::move(accountFolder))
{
    rulesConnection_ = connect(sessionRules.get(), &SessionRulesController::changed, this, [this] { notifyPermissionContextChanged(); });
}

SessionScope::~SessionScope()
{
    if (!disposed_)
        dispose();
}

void SessionScope::notifyPermissionContextChanged()
{
    if (disposed_)
        return;
    // Only a scope without a conversation id refreshes an existing composer snapshot, and does so
    // before the signal so that listeners see the new values.
    if (conversationId.isEmpty() && composerPermissionMode && permissionMode_)
        composerPermissionMode = ComposerPermissionMode{bypassAvailable_, *permissionMode_, prePlanMode_};
    Q_EMIT changed();
    permissionRequests.recheck();
    if (onPermissionContextChanged)
        onPermissionContextChanged();
}

void SessionScope::setPrePlanMode(std::optional<PermissionMode> mode)
{
    // The gate is asked when the mode is stored, so leaving plan mode cannot lead back to a bypass
    // that was already forbidden. This setter does not notify; enterPlanMode does so after calling
    // it.
    if (mode == PermissionMode::bypassPermissions && gateSaysNo(bypassPermissionsGate))
        prePlanMode_ = PermissionMode::defaultMode;
    else
        prePlanMode_ = mode;
}

void SessionScope::initializePermissionMode(PermissionMode mode, bool autoModeActive, bool bypassAvailable)
{
    // The first call wins; later ones are ignored until clearComposerPermissionMode empties the
    // mode.
    if (permissionMode_)
        return;
    const bool allowed = !gateSaysNo(bypassPermissionsGate);
    if (mode == PermissionMode::bypassPermissions && !allowed)
        mode = PermissionMode::defaultMode;
    permissionMode_ = mode;
    bypassAvailable_ = allowed && bypassAvailable;
    autoModeActive_ = autoModeActive;
    notifyPermissionContextChanged();
}

void SessionScope::changePermissionMode(PermissionMode mode)
{
    if (mode == PermissionMode::bypassPermissions && bypassPermissionsGate) {
        if (!bypassPermissionsGate() || !bypassAvailable_) {
            disableBypassPermissions();
            mode = PermissionMode::defaultMode;
        }
    }
    // Read after the bypass check, which may have just changed the mode. If bypass is requested
    // while in bypass and the gate has closed, disableBypassPermissions sets the default mode and
    // notifies, and the comparison below then returns without a second notification.
    const PermissionMode current = permissionMode_.value_or(PermissionMode::defaultMode);
    if (permissionMode_ && *permissionMode_ == mode)
        return;
    if (mode == PermissionMode::plan && current != PermissionMode::plan) {
        enterPlanMode();
        return;
    }
    // In plan mode the flag tells whether auto was running; outside it only the mode counts. Going
    // from plan with auto on to auto mode therefore does not ask the gate again.
    const bool autoWasOn = current == PermissionMode::autoMode ? true : current == PermissionMode::plan ? autoModeActive_ : false;
    if (mode == PermissionMode::autoMode && !autoWasOn) {
        // Thrown before any state has changed, so the caller keeps the old mode.
        if (!autoGateOpen())
            throw std::logic_error("Cannot transition to auto mode: gate is not enabled");
        autoModeActive_ = true;
    } else if (autoWasOn && mode != PermissionMode::autoMode) {
        autoModeActive_ = false;
    }
    // Leaving plan mode this way does the same bookkeeping as exitPlanMode, but goes to the
    // requested mode and ignores the remembered one.
    if (current == PermissionMode::plan) {
        prePlanMode_.reset();
        hasExitedPlanMode = true;
        needsPlanModeExitAttachment = true;
    }
    permissionMode_ = mode;
    notifyPermissionContextChanged();
}

void SessionScope::enterPlanMode()
{
    const PermissionMode current = permissionMode_.value_or(PermissionMode::defaultMode);
    if (current == PermissionMode::plan)
        return;
    const bool planAuto = planAutoModeGate && planAutoModeGate();
    // Coming from auto, the flag survives only if the plan-auto gate is open; coming from bypass
    // it is left as it is; from other modes an open gate turns it on.
    if (current == PermissionMode::autoMode) {
        if (!planAuto)
            autoModeActive_ = false;
    } else if (current != PermissionMode::bypassPermissions && planAuto) {
        autoModeActive_ = true;
    }
    setPrePlanMode(current);
    permissionMode_ = PermissionMode::plan;
    // Entering plan mode again cancels an exit notice that is still pending.
    needsPlanModeExitAttachment = false;
    notifyPermissionContextChanged();
}

void SessionScope::exitPlanMode(std::optional<PermissionMode> mode)
{
    if (permissionMode_ != PermissionMode::plan)
        return;
    PermissionMode target = mode ? *mode : prePlanMode_.value_or(PermissionMode::defaultMode);
    // Bypass may have been withdrawn during planning, so it is checked again even when it was the
    // mode before plan.
    if (target == PermissionMode::bypassPermissions && (!bypassAvailable_ || gateSaysNo(bypassPermissionsGate))) {
        bypassAvailable_ = false;
        target = PermissionMode::defaultMode;
    }
    // Unlike changePermissionMode, a closed auto gate here falls back to the default mode instead
    // of throwing, so plan mode can still be left.
    if (target == PermissionMode::autoMode && !autoGateOpen())
        target = PermissionMode::defaultMode;
    // Auto that ran only for planning ends here: default, then plan with the flag on, then back to
    // default leaves it off.
    autoModeActive_ = target == PermissionMode::autoMode;
    permissionMode_ = target;
    prePlanMode_.reset();
    hasExitedPlanMode = true;
    needsPlanModeExitAttachment = true;
    notifyPermissionContextChanged();
}

void SessionScope::transitionPlanAutoMode()
{
    // Plan mode entered from bypass keeps its flag whatever the plan-auto gate says, as in
    // enterPlanMode.
    if (permissionMode_ != PermissionMode::plan || prePlanMode_ == PermissionMode::bypassPermissions)
        return;
    const bool planAuto = planAutoModeGate && planAutoModeGate();
    if (!planAuto && !autoModeActive_)
        return;
    autoModeActive_ = planAuto;
    notifyPermissionContextChanged();
}

void SessionScope::disableBypassPermissions()
{
    // With nothing left to withdraw this returns silently, so repeated calls do not disturb
    // listeners.
    if (!bypassAvailable_ && permissionMode_ != PermissionMode::bypassPermissions && prePlanMode_ != PermissionMode::bypassPermissions)
        return;
    bypassAvailable_ = false;
    if (permissionMode_ == PermissionMode::bypassPermissions)
        permissionMode_ = PermissionMode::defaultMode;
    if (prePlanMode_ == PermissionMode::bypassPermissions)
        prePlanMode_ = PermissionMode::defaultMode;
    notifyPermissionContextChanged();
}

void SessionScope::clearComposerPermissionMode()
{
    // Cleared before the notification, which would otherwise refresh the snapshot only while both
    // it and a mode exist.
    composerPermissionMode.reset();
    bypassPermissionsGate = nullptr;
    planAutoModeGate = nullptr;
    autoModeGate = nullptr;
    permissionMode_.reset();
    prePlanMode_.reset();
    bypassAvailable_ = false;
    autoModeActive_ = false;
    needsPlanModeExitAttachment = false;
    hasExitedPlanMode = false;
    notifyPermissionContextChanged();
}

void SessionScope::setSessionMode(std::optional<PermissionMode> mode)
{
    // No mode means the default, but a scope that never had a mode stays unset.
    if (mode || permissionMode_)
        changePermissionMode(mode.value_or(PermissionMode::defaultMode));
}

void SessionScope::clearAutoModeActive()
{
    if (!autoModeActive_)
        return;
    autoModeActive_ = false;
    notifyPermissionContextChanged();
}

void SessionScope::makeBypassPermissionsModeAvailable()
{
    if (gateSaysNo(bypassPermissionsGate)) {
        disableBypassPermissions();
        return;
    }
    if (bypassAvailable_)
        return;
    bypassAvailable_ = true;
    notifyPermissionContextChanged();
}

void SessionScope::addSessionDirectories(const QStringList& paths)
{
    for (const QString& p : paths)
        sessionDirectories.insert(p);
    // One notification covers the whole batch.
    notifyPermissionContextChanged();
}

void SessionScope::dispose()
{
    if (disposed_)
        return;
    // Set first, so a notification raised while the requests are being disposed returns at once.
    disposed_ = true;
    disconnect(rulesConnection_);
    permissionRequests.dispose();
    permissionRequestHandler = nullptr;
    onPermissionContextChanged = nullptr;
    planAutoModeGate = nullptr;
    autoModeGate = nullptr;
}

} // namespace tallisk
