/*
 * Decides which permission mode a conversation starts in and how it changes afterwards. prepare
 * loads the settings, installs the gates on the scope, corrects the wanted mode against them and
 * initializes the scope; select then asks for consent where it is needed and hands the change to
 * the environment. The gates live in the scope, where nextPermissionMode reads them too, so the
 * keyboard cycle and the list follow the same conditions. Both coroutines check the conversation
 * and its scope again after waiting, because either may have changed meanwhile.
 */
#include "app/command_bar/session_permission_mode.h"

#include "app/components/app_glyphs.h"
#include "app/components/app_dialogs.h"
#include "app/components/app_selection_list.h"
#include "platform/outside_text.h"
#include "services/state/session_scope.h"
#include "utils/i18n/i18n.h"

#include <QtGui/QKeyEvent>
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

namespace tallisk {

// These texts are only marked for translation; the lookup happens in confirmPermissionModeChange
// when the dialog is shown.
const char kBypassConfirmTitle[] = I18N_NOOP("Enable Bypass for this session?");
const char kBypassConfirmBody[] = I18N_NOOP(
    "Bypass skips permission prompts. The AI may delete files, run dangerous commands, or access sensitive "
    "information. Enable it only in an environment you trust; authorization applies to this session only.");
const char kAutoConfirmTitle[] = I18N_NOOP("Enable Auto mode?");
// The opt-in is written to the user settings, so the dialog must not suggest it stays in this project.
const char kAutoConfirmBody[] = I18N_NOOP(
    "In Auto mode an AI classifier decides whether an action that needs confirmation may proceed. The classifier "
    "may allow a dangerous action or block a normal one. Your consent applies to every project, not only this "
    "one: enable it only if you trust all the projects you work in.");

QString permissionModeLabel(PermissionMode mode)
{
    switch (mode) {
    case PermissionMode::defaultMode: return I(QStringLiteral("Default"));
    case PermissionMode::acceptEdits: return I(QStringLiteral("Accept Edits"));
    case PermissionMode::bypassPermissions: return I(QStringLiteral("Bypass"));
    case PermissionMode::plan: return I(QStringLiteral("Plan"));
    case PermissionMode::dontAsk: return I(QStringLiteral("Don't Ask"));
    case PermissionMode::autoMode: return I(QStringLiteral("Auto"));
    }
    return {};
}

namespace {
// An unset gate counts as closed; calling an empty std::function would throw.
bool gateOpen(const SessionScope::Gate& gate)
{
    return gate && gate();
}

// The match is exact and case-sensitive: "plan" gives plan, while "Plan", an empty text or an
// unknown word falls back to the default mode.
PermissionMode parseDefaultMode(const QString& text)
{
    if (text == "acceptEdits")
        return PermissionMode::acceptEdits;
    if (text == "plan")
        return PermissionMode::plan;
    if (text == "dontAsk")
        return PermissionMode::dontAsk;
    if (text == "auto")
        return PermissionMode::autoMode;
    if (text == "bypassPermissions")
        return PermissionMode::bypassPermissions;
    return PermissionMode::defaultMode;
}

const QString kAutoFlag = QStringLiteral("auto_mode");
const QString kBypassFlag = QStringLiteral("bypass_permissions_mode");
} // namespace

// Without a mode the answer is the default one. With everything open the cycle runs default,
// acceptEdits, plan, bypass, auto and back to default; closed modes are skipped, so plan leads
// straight to auto when only auto is open. dontAsk leads out to default, but no step leads into
// it.
PermissionMode nextPermissionMode(const SessionScope& scope)
{
    const auto mode = scope.permissionMode();
    if (!mode)
        return PermissionMode::defaultMode;
    auto fromBypass = [&] {
        return gateOpen(scope.autoModeGate) ? PermissionMode::autoMode : PermissionMode::defaultMode;
    };
    switch (*mode) {
    case PermissionMode::defaultMode: return PermissionMode::acceptEdits;
    case PermissionMode::acceptEdits: return PermissionMode::plan;
    case PermissionMode::plan:
        // Availability is granted at initialization or after the question in select, while the
        // gate tells whether bypass is allowed right now. Both are required, so the cycle never
        // enters bypass unasked.
        if (scope.isBypassPermissionsModeAvailable() && gateOpen(scope.bypassPermissionsGate))
            return PermissionMode::bypassPermissions;
        return fromBypass();
    case PermissionMode::bypassPermissions: return fromBypass();
    case PermissionMode::dontAsk:
    case PermissionMode::autoMode: return PermissionMode::defaultMode;
    }
    return PermissionMode::defaultMode;
}

Task<bool> confirmPermissionModeChange(QWidget* context, QString title, QString body)
{
    AppConfirmDialog::Options options;
    options.detail = I(body);
    options.cancelLabel = I(QStringLiteral("Cancel"));
    const auto answer =
        co_await AppConfirmDialog::show(context, I(QStringLiteral("I understand, enable it")), I(title), options);
    co_return answer && answer->confirmed;
}

// The platform is read once, here, and later changes to it go unnoticed. The environment is held
// by plain pointer and also captured by the gates, so it must still exist whenever this object or
// a gate uses it.
SessionPermissionModeActions::SessionPermissionModeActions(SessionScope& scope, QString conversationId,
                                                           CurrencyCheck isCurrent, PermissionModeEnvironment& environment)
    : scope_(&scope), conversationId_(std::move(conversationId)), isCurrent_(std::move(isCurrent)),
      env_(&environment), desktop_(environment.isDesktop())
{
}

QList<PermissionMode> SessionPermissionModeActions::options() const
{
    QList<PermissionMode> out{PermissionMode::defaultMode, PermissionMode::acceptEdits, PermissionMode::plan,
                              PermissionMode::dontAsk};
    if (!desktop_ || !scope_)
        return out;
    // Auto is listed before the user has opted in, since select asks for that. It also stays
    // listed while it is the current mode, even with the flag off, so that the list can mark it.
    if (env_->flagOn(kAutoFlag) || scope_->permissionMode() == PermissionMode::autoMode)
        out << PermissionMode::autoMode;
    // The gate is unset until prepare has run, so bypass is missing from the list before that
    // unless the scope already carried a gate.
    if (env_->flagOn(kBypassFlag) && gateOpen(scope_->bypassPermissionsGate))
        out << PermissionMode::bypassPermissions;
    return out;
}

// Gates already present in the scope are kept, which makes repeated calls harmless. The lambdas
// capture copies rather than this, so they don't depend on this object staying alive, and they
// read flags and settings on each call, so a change takes effect without installing them again.
void SessionPermissionModeActions::installChecks()
{
    PermissionModeEnvironment* env = env_;
    const bool desktop = desktop_;
    const QString id = conversationId_;
    if (!scope_->bypassPermissionsGate)
        scope_->bypassPermissionsGate = [env, desktop, id] {
            return desktop && env->flagOn(kBypassFlag) && !env->currentSettings(id).bypassDisabled;
        };
    auto autoCheck = [env, desktop, id] {
        return desktop && env->flagOn(kAutoFlag) && env->currentSettings(id).trusted.autoModeOptIn;
    };
    if (!scope_->autoModeGate)
        scope_->autoModeGate = autoCheck;
    if (!scope_->planAutoModeGate)
        scope_->planAutoModeGate = [env, id, autoCheck] {
            return autoCheck() && env->currentSettings(id).trusted.useAutoModeDuringPlan;
        };
}

Task<void> SessionPermissionModeActions::prepare()
{
    // A repeated call does nothing as long as the scope still has its mode; if the scope has none,
    // preparation runs again.
    if (prepared_ && scope_ && scope_->permissionMode())
        co_return;
    const PermissionModeSettings settings = co_await env_->loadSettings(conversationId_);
    // Returning here leaves the scope untouched and prepared_ unchanged, so a later call can start
    // over.
    if (!isCurrent() || !scope_)
        co_return;
    // This must come before the corrections below: with the gates unset, bypass would always be
    // turned into the default mode.
    installChecks();
    SessionScope& scope = *scope_;

    PermissionMode mode = parseDefaultMode(settings.defaultMode);
    // A record carried over from the composer overrides the settings default. With an empty id the
    // record is neither applied nor cleared.
    const std::optional<ComposerPermissionMode> record =
        conversationId_.isEmpty() ? std::nullopt : scope.composerPermissionMode;
    if (record)
        mode = record->mode;
    if (!desktop_)
        mode = PermissionMode::defaultMode;
    // Bypass from the settings needs only the open gate; bypass from a record also needs the
    // record to say it was available.
    if (mode == PermissionMode::bypassPermissions &&
        (!gateOpen(scope.bypassPermissionsGate) || (record && !record->bypassAvailable)))
        mode = PermissionMode::defaultMode;
    if (mode == PermissionMode::autoMode && (!env_->flagOn(kAutoFlag) || !settings.trusted.autoModeOptIn))
        mode = PermissionMode::defaultMode;

    // Starting in bypass makes it available. A record in another mode keeps its availability only
    // while the gate is open: a record of plan with bypass available starts in plan, and the cycle
    // can then move on to bypass without a question.
    bool bypassAvailable = false;
    if (mode == PermissionMode::bypassPermissions)
        bypassAvailable = true;
    else if (record && record->bypassAvailable)
        bypassAvailable = gateOpen(scope.bypassPermissionsGate);
    bool autoActive = false;
    if (mode == PermissionMode::autoMode)
        autoActive = true;
    else if (mode == PermissionMode::plan)
        autoActive = gateOpen(scope.planAutoModeGate);

    // Has to be read before the initialization, which gives the scope a mode. The remembered
    // pre-plan mode is restored only when the scope had none before.
    const bool hadMode = scope.permissionMode().has_value();
    scope.initializePermissionMode(mode, autoActive, bypassAvailable);
    if (record) {
        if (!hadMode && scope.permissionMode() == PermissionMode::plan) {
            std::optional<PermissionMode> pre = record->prePlanMode;
            // Auto may have been closed since the record was made, so the remembered mode is
            // corrected as well.
            if (pre == PermissionMode::autoMode && !gateOpen(scope.autoModeGate))
                pre = PermissionMode::defaultMode;
            scope.setPrePlanMode(pre);
        }
        // The record is used once; left in place, it would override the settings again on another
        // preparation.
        scope.composerPermissionMode.reset();
    }
    env_->bindPermissionSubscriptions(conversationId_);
    prepared_ = true;
}

// Returns true only if the conversation is still current and the scope ends up in the requested
// mode. Choosing the mode already in effect returns false, as does a refusal or a choice that
// isn't offered.
Task<bool> SessionPermissionModeActions::select(QWidget* context, PermissionMode mode)
{
    // The widget may be destroyed while a dialog is open, so after a wait only this guarded
    // pointer is tested.
    QPointer<QWidget> view = context;
    if (!isCurrent() || !desktop_ || !scope_ || !options().contains(mode) || scope_->permissionMode() == mode)
        co_return false;
    if (mode == PermissionMode::bypassPermissions) {
        if (!scope_->isBypassPermissionsModeAvailable()) {
            const bool ok = co_await confirmPermissionModeChange(context, QString::fromUtf8(kBypassConfirmTitle),
                                                                 QString::fromUtf8(kBypassConfirmBody));
            if (!ok || !view || !isCurrent() || !scope_)
                co_return false;
        }
        // Read again because the flag or the settings may have changed while the dialog was open.
        if (!env_->flagOn(kBypassFlag) || !gateOpen(scope_->bypassPermissionsGate))
            co_return false;
        // From here on, coming back to bypass skips the question and the cycle can reach it.
        scope_->makeBypassPermissionsModeAvailable();
    }
    if (mode == PermissionMode::autoMode && !gateOpen(scope_->autoModeGate)) {
        if (!env_->flagOn(kAutoFlag))
            co_return false;
        const bool ok = co_await confirmPermissionModeChange(context, QString::fromUtf8(kAutoConfirmTitle),
                                                             QString::fromUtf8(kAutoConfirmBody));
        // The flag is checked once more before the consent is written, since that write reaches
        // the user settings and not just this session.
        if (!ok || !view || !isCurrent() || !scope_ || !env_->flagOn(kAutoFlag))
            co_return false;
        co_await env_->optInToAutoMode();
    }
    if (!view || !isCurrent() || !scope_)
        co_return false;
    // Auto goes ahead only if the gate now sees the opt-in, so a write that didn't show up in the
    // current settings ends here.
    if (mode == PermissionMode::autoMode && !gateOpen(scope_->autoModeGate))
        co_return false;
    co_await env_->applyMode(conversationId_, mode);
    if (!scope_)
        co_return false;
    // A conversation without an id keeps the choice as a record, which prepare reads once the
    // record is in the scope of a conversation that has an id.
    if (conversationId_.isEmpty() && isCurrent() && scope_->permissionMode() == mode)
        scope_->composerPermissionMode =
            ComposerPermissionMode{scope_->isBypassPermissionsModeAvailable(), mode, scope_->prePlanMode()};
    // applyMode reports no result, so success is judged by the mode the scope holds now.
    co_return isCurrent() && scope_->permissionMode() == mode;
}

// The content is fixed at construction; showing another mode or other options takes a new panel.
// Without a current mode there is only a waiting label, and modeSelected is never emitted.
SessionPermissionModePanel::SessionPermissionModePanel(QList<PermissionMode> options,
                                                       std::optional<PermissionMode> current, bool enabled,
                                                       QWidget* parent)
    : QWidget(parent)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    if (!current) {
        auto* waiting = plainLabel(I(QStringLiteral("Initializing permission mode…")), this);
        waiting->setObjectName(QStringLiteral("permission-initializing"));
        waiting->setAlignment(Qt::AlignCenter);
        layout->addWidget(waiting);
        return;
    }
    AppSelectionList::Options o;
    for (PermissionMode mode : options) {
        AppSelectionOption option;
        option.value = static_cast<int>(mode);
        option.label = permissionModeLabel(mode);
        option.icon = appGlyphIcon(AppGlyph::shield);
        if (mode == *current)
            option.detail = I(QStringLiteral("Current"));
        o.options << option;
    }
    o.selectedValue = static_cast<int>(*current);
    o.enabled = enabled;
    auto* list = new AppSelectionList(o, this);
    const auto rows = list->rows();
    // Names are assigned by position, which relies on the rows standing in the order of the
    // options; the double bound keeps the index inside both lists.
    for (int i = 0; i < rows.size() && i < options.size(); ++i)
        rows[i]->setObjectName("permission-option-" + permissionModeValueName(options[i]));
    layout->addWidget(list);
    connect(list, &AppSelectionList::selected, this,
            [this](const QVariant& v) { Q_EMIT modeSelected(static_cast<PermissionMode>(v.toInt())); });
}

// Qt usually reports Shift+Tab as Key_Backtab, but Key_Tab with Shift is accepted too. Masking the
// modifiers leaves out others, such as the keypad one, before the comparison.
bool isPermissionCycleKey(const QKeyEvent& key)
{
    const auto mods = key.modifiers() & (Qt::ShiftModifier | Qt::ControlModifier | Qt::MetaModifier | Qt::AltModifier);
    return (key.key() == Qt::Key_Backtab || key.key() == Qt::Key_Tab) && mods == Qt::ShiftModifier;
}

// The field becomes the parent, so the filter is deleted with it and callers need not keep the
// pointer.
PermissionCycleShortcut::PermissionCycleShortcut(QWidget* field, std::function<void()> onCycle)
    : QObject(field), onCycle_(std::move(onCycle))
{
    field->installEventFilter(this);
}

bool PermissionCycleShortcut::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() != QEvent::KeyPress && event->type() != QEvent::ShortcutOverride)
        return QObject::eventFilter(watched, event);
    if (!isPermissionCycleKey(*static_cast<QKeyEvent*>(event)))
        return QObject::eventFilter(watched, event);
    // Accepting the override makes Qt deliver the stroke as an ordinary key press instead of
    // triggering a shortcut. The cycle runs only on that key press, so one stroke doesn't count
    // twice.
    if (event->type() == QEvent::ShortcutOverride) {
        event->accept();
        return true;
    }
    if (onCycle_)
        onCycle_();
    // Consumed even without a callback, so the key never reaches the field or moves the focus.
    return true;
}

} // namespace tallisk
