/*
 * Reads, guards and writes the default permission mode for new conversations. The view is built
 * from the writer's shown values and sends a choice back to the writer, which runs it as a task:
 * confirmations first, then the write, then a signal to rebuild. One flag admits a single write at
 * a time for both the mode and the plan toggle, and a held copy of the old value covers the
 * document while it changes. A failed write puts the old value back in the document and shows a
 * toast.
 */
#include "app/settings/permissions/permission_mode_controls.h"

#include "app/components/app_dialogs.h"
#include "app/components/app_select.h"
#include "app/components/app_toast.h"
#include "app/settings/settings_group.h"
#include "app/settings/settings_rows.h"
#include "app/state/auth/auth_providers.h"
#include "app/state/settings_providers.h"
#include "feature_flags.h"
#include "services/auth/current_user_id_cache.h"
#include "services/settings_sync/permission_update_applier.h"
#include "services/settings_sync/user_settings_controller.h"
#include "utils/error.h"
#include "utils/failures.h"
#include "utils/i18n/i18n.h"
#include "utils/permissions/capability_context.h"
#include "utils/permissions/permission_context.h"
#include "utils/state/state_container.h"
#include "utils/shown_failure.h"

#include <QtWidgets/QVBoxLayout>

namespace tallisk {

namespace {

// Ties the text kept in the settings to the English label and the enum value. The label is
// translated where it is used, so the table does not depend on the current language.
struct PermissionModeEntry {
    const char* stored;
    const char* label;
    PermissionMode mode;
};

// The order here is also the order of the select's options. Stored texts are compared exactly,
// including case.
const PermissionModeEntry kPermissionModes[] = {
    {"default", "Default", PermissionMode::defaultMode},   {"plan", "Plan", PermissionMode::plan},
    {"acceptEdits", "Accept Edits", PermissionMode::acceptEdits}, {"dontAsk", "Don't Ask", PermissionMode::dontAsk},
    {"auto", "Auto", PermissionMode::autoMode},            {"bypassPermissions", "Bypass", PermissionMode::bypassPermissions},
};

// Stored text of the mode the select shows: anything outside the table shows as Default.
QString modeParsedStored(const QString& stored)
{
    // Stored "plan" comes back as "plan", while "weird" matches no entry and falls through to
    // "default".
    for (const PermissionModeEntry& e : kPermissionModes)
        if (stored == QLatin1String(e.stored))
            return stored;
    return QStringLiteral("default");
}

// Uses the same fallback as modeParsedStored, so the written mode and the shown one agree for an
// unknown text.
PermissionMode modeOfStored(const QString& stored)
{
    for (const PermissionModeEntry& e : kPermissionModes)
        if (stored == QLatin1String(e.stored))
            return e.mode;
    return PermissionMode::defaultMode;
}

// Empty while the provider has no document. The callers then refuse to write and the select is
// disabled.
std::optional<UserSettings> modeDocument(StateContainer& c)
{
    return c.read(userSettingsProvider).value();
}

// Either the feature flag or an earlier opt-in is enough, so a user who opted in keeps Auto when
// the flag is off.
bool modeAutoAvailable(const std::optional<UserSettings>& doc)
{
    return isAutoModeEnabled() || (doc && doc->permissions.autoModeOptIn);
}

// An empty string stands for an unknown or missing user, which confirmBypassDefault treats as a
// refusal.
QString modeCurrentUser(StateContainer& c)
{
    return c.read(currentUserIdProvider).value().value_or(QString());
}

QString modeErrorText(const std::exception_ptr& e)
{
    return shownFailureText(e);
}

} // namespace

// Unlike the select, this keeps an unknown text visible: "weird" gives "weird" and not "Default".
QString permissionDefaultModeLabel(const QString& stored)
{
    for (const PermissionModeEntry& e : kPermissionModes)
        if (stored == QLatin1String(e.stored))
            return I(QString::fromLatin1(e.label));
    return stored;
}

// All gates must agree: a desktop host, the feature flag, and settings that do not disable the
// mode. With a project id, that project's permissions take part in the last check.
bool canSelectBypassDefault(StateContainer& container, const QString& projectId)
{
    if (!isDesktopPlatform(detectHostPlatform()))
        return false;
    if (!isBypassPermissionsEnabled())
        return false;
    if (!projectId.isEmpty()) {
        const AsyncValue<PermissionsSettings>& project = container.read(projectPermissionsProvider(projectId)).value();
        // A project whose permissions are still loading or failed to load counts as not allowed,
        // because a rule that disables Bypass could not be seen yet.
        if (project.kind != AsyncValue<PermissionsSettings>::Kind::data || !project.value)
            return false;
        return !readBypassPermissionsModeDisabled(container, project.value);
    }
    return !readBypassPermissionsModeDisabled(container);
}

// The texts and the widget pointer are taken by value because they are used after the wait. The
// container is a reference and must outlive the task.
Task<bool> confirmBypassDefault(QPointer<QWidget> context, StateContainer& container, QString projectId, QString scope)
{
    // Remembered before the dialog opens, so a confirmation given under one account cannot count
    // for another that signed in meanwhile.
    const QString user = modeCurrentUser(container);
    if (user.isEmpty() || !canSelectBypassDefault(container, projectId) || !context)
        co_return false;
    AppConfirmDialog::Options o;
    o.detail = I(QStringLiteral("Applies to: {scope}.\nBypass skips the normal permission prompts, so the AI may delete files, run dangerous "
                                "commands, or access sensitive information. Only use it in an environment you trust. It affects new "
                                "conversations only and stays subject to the platform, feature flags, and managed policy."),
                 {{QStringLiteral("scope"), scope}});
    o.cancelLabel = I(QStringLiteral("Cancel"));
    auto shown = AppConfirmDialog::show(context, I(QStringLiteral("I understand, enable it")),
                                        I(QStringLiteral("Use Bypass as the default mode for new conversations?")), o);
    const std::optional<ConfirmResult> r = co_await std::move(shown);
    // The gate is asked again: a flag, a policy or the account may have changed meanwhile.
    if (!context || !r || !r->confirmed || modeCurrentUser(container) != user)
        co_return false;
    co_return canSelectBypassDefault(container, projectId);
}

// ---- writer ----

PermissionModeWriter::PermissionModeWriter(StateContainer& container, QWidget* screen) : QObject(screen), container_(container), screen_(screen) {}

PermissionModeWriter::~PermissionModeWriter() = default;

// The held value wins over the document, because the document may already carry a new mode that is
// not stored yet.
QString PermissionModeWriter::shownMode() const
{
    if (heldMode_)
        return *heldMode_;
    const std::optional<UserSettings> doc = modeDocument(container_);
    return doc ? doc->permissions.defaultMode : QStringLiteral("default");
}

// Reads as on when there is no document.
bool PermissionModeWriter::shownUseAutoDuringPlan() const
{
    if (heldPlanAuto_)
        return *heldPlanAuto_;
    const std::optional<UserSettings> doc = modeDocument(container_);
    return doc ? doc->useAutoModeDuringPlan : true;
}

// The comparison uses the mode as shown. If the document holds "weird", the select shows Default,
// and choosing "default" writes nothing.
void PermissionModeWriter::choose(const QString& storedText)
{
    if (writing_ || !modeDocument(container_) || storedText == modeParsedStored(shownMode()))
        return;
    // Set before the task is spawned, so a second choice made while a confirmation is open is
    // refused.
    writing_ = true;
    scope_.spawn([this, storedText] { return runChoose(storedText); }, "permission default mode");
}

void PermissionModeWriter::setUseAutoDuringPlan(bool on)
{
    // Shares writing_ with choose(), so the toggle and the mode are not written at the same time.
    if (writing_ || !modeDocument(container_))
        return;
    writing_ = true;
    scope_.spawn([this, on] { return runPlanToggle(on); }, "auto mode during plan");
}

// The screen may have been closed during the write, and then there is nowhere to show the message.
void PermissionModeWriter::failed(const std::exception_ptr& error)
{
    if (screen_)
        AppToast::warning(screen_, I(QStringLiteral("Save failed: {error}"), {{QStringLiteral("error"), modeErrorText(error)}}));
}

// True means the mode may be written. Modes other than Auto, and Auto after an earlier opt-in,
// pass without a dialog. Otherwise the opt-in has to be confirmed and stored first, so Auto is not
// written without it.
Task<bool> PermissionModeWriter::ensureAutoOptIn(QString storedText)
{
    const std::optional<UserSettings> doc = modeDocument(container_);
    if (storedText != QLatin1String("auto") || (doc && doc->permissions.autoModeOptIn))
        co_return true;
    AppConfirmDialog::Options o;
    o.detail = I(QStringLiteral("In Auto mode an AI classifier decides whether an action that needs confirmation may proceed. The classifier "
                                "may allow a dangerous action or block a normal one. Only enable it in projects you trust."));
    o.cancelLabel = I(QStringLiteral("Cancel"));
    auto shown = AppConfirmDialog::show(screen_, I(QStringLiteral("I understand, enable it")), I(QStringLiteral("Enable Auto mode?")), o);
    const std::optional<ConfirmResult> r = co_await std::move(shown);
    if (!r || !r->confirmed || !screen_)
        co_return false;
    UserSettingsController* controller = container_.read(userSettingsControllerProvider).get();
    UserSettingsController::Change change = [](const UserSettings& s) -> std::optional<UserSettings> {
        UserSettings next = s;
        next.permissions.autoModeOptIn = true;
        return next;
    };
    try {
        auto store = controller->updateAndStore(std::move(change));
        co_await std::move(store);
    } catch (const CancelledError&) {
        // A cancelled task is not a failed save: it passes on without a toast and without taking
        // the change back.
        throw;
    } catch (...) {
        // Only a stored opt-in counts; the document goes back to what is stored.
        const std::exception_ptr e = std::current_exception();
        controller->update([](const UserSettings& s) -> std::optional<UserSettings> {
            UserSettings next = s;
            next.permissions.autoModeOptIn = false;
            return next;
        });
        failed(e);
        co_return false;
    }
    // The screen is checked once more, since it may have closed while the opt-in was being stored.
    // The opt-in then stays, but the mode is not written.
    co_return static_cast<bool>(screen_);
}

// Runs the confirmations before touching anything, then the write. A refusal at either question
// skips the write but still reaches the end, where the writer is released and the view is told.
Task<void> PermissionModeWriter::runChoose(QString storedText)
{
    co_await scope_.enter();
    // Read before heldMode_ is set, so it is the stored text as it stands, even one outside the
    // table, and a failed write restores exactly that.
    const QString previous = shownMode();
    bool confirmed = true;
    if (storedText == QLatin1String("bypassPermissions"))
    {
        // The empty project id selects the global layer for the Bypass checks.
        auto confirm = confirmBypassDefault(screen_, container_, QString(), I(QStringLiteral("Global settings, for every project without its own override")));
        confirmed = co_await std::move(confirm);
    }
    if (confirmed && screen_) {
        auto optIn = ensureAutoOptIn(storedText);
        confirmed = co_await std::move(optIn);
    }
    if (confirmed && screen_) {
        // The select keeps the stored mode until the new one is stored.
        heldMode_ = previous;
        // The controls read the writer only while they are built, so a listener has to rebuild
        // them to show the held mode and the disabled select.
        Q_EMIT changed();
        std::exception_ptr error;
        try {
            const PermissionUpdate update = SetModeUpdate{UserSource{}, modeOfStored(storedText)};
            auto applied = container_.read(permissionUpdateApplierProvider)->apply(update);
            co_await std::move(applied);
        } catch (const CancelledError&) {
            throw;
        } catch (...) {
            error = std::current_exception();
        }
        if (error) {
            // Takes the mode back in the document and leaves the other settings as they are now,
            // since the change starts from the current document and not from an old copy.
            container_.read(userSettingsControllerProvider)->update([previous](const UserSettings& s) -> std::optional<UserSettings> {
                UserSettings next = s;
                next.permissions.defaultMode = previous;
                return next;
            });
            failed(error);
        }
    }
    writing_ = false;
    // Both the flag and the held mode are cleared before the signal, so a rebuild that it triggers
    // reads the document and finds the select enabled.
    heldMode_.reset();
    Q_EMIT changed();
}

// Follows the same path as runChoose but asks nothing: hold the old value, store the new one, and
// on failure put the old one back.
Task<void> PermissionModeWriter::runPlanToggle(bool on)
{
    co_await scope_.enter();
    const bool previous = shownUseAutoDuringPlan();
    // Holding the old value before updateAndStore keeps the switch where it was until the outcome
    // is known.
    heldPlanAuto_ = previous;
    Q_EMIT changed();
    UserSettingsController* controller = container_.read(userSettingsControllerProvider).get();
    UserSettingsController::Change change = [on](const UserSettings& s) -> std::optional<UserSettings> {
        UserSettings next = s;
        next.useAutoModeDuringPlan = on;
        return next;
    };
    std::exception_ptr error;
    try {
        auto store = controller->updateAndStore(std::move(change));
        co_await std::move(store);
    } catch (const CancelledError&) {
        throw;
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        controller->update([previous](const UserSettings& s) -> std::optional<UserSettings> {
            UserSettings next = s;
            next.useAutoModeDuringPlan = previous;
            return next;
        });
        failed(error);
    }
    writing_ = false;
    heldPlanAuto_.reset();
    Q_EMIT changed();
}

// ---- view ----

PermissionDefaultModeControls::PermissionDefaultModeControls(StateContainer& container, PermissionModeWriter* writer, QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("permissionDefaultModeControls"));
    const std::optional<UserSettings> doc = modeDocument(container);
    const QString stored = writer->shownMode();
    // The select needs one of its own options as its value, so an unknown stored text becomes
    // "default" here.
    const QString shown = modeParsedStored(stored);

    AppSelect::Options so;
    so.value = shown;
    for (const PermissionModeEntry& e : kPermissionModes) {
        const QString s = QString::fromLatin1(e.stored);
        // Auto stays in the list when it is the current mode even if its gate is closed. Otherwise
        // the select would hold a value that has no option.
        if (s == QLatin1String("auto") && !(modeAutoAvailable(doc) || shown == s))
            continue;
        // The same exception as for Auto: a stored Bypass remains visible after the gate has
        // closed.
        if (s == QLatin1String("bypassPermissions") && !(canSelectBypassDefault(container, QString()) || shown == s))
            continue;
        so.options << AppSelectOption{s, I(QString::fromLatin1(e.label))};
    }
    so.height = 34;
    so.width = 180;
    // Locked until the document is loaded and while a write runs, which matches the cases that
    // choose() would refuse.
    so.enabled = doc.has_value() && !writer->isWriting();
    so.menuAlignment = AppSelectMenuAlignment::right;
    so.appearance = AppSelectAppearance::outlined;
    select_ = new AppSelect(so);
    select_->setObjectName(QStringLiteral("default-permission-mode"));
    // The writer belongs to the screen and not to this widget, so the callbacks check that it
    // still exists.
    QPointer<PermissionModeWriter> w = writer;
    connect(select_, &AppSelect::changed, this, [w](const QVariant& v) {
        if (w && v.isValid())
            w->choose(v.toString());
    });

    auto* group = new SettingsGroup(QList<QWidget*>{}, this);
    group->addRow(new AppSettingRow({.icon = SettingsIcon::sliders, .label = I(QStringLiteral("Default mode for new conversations")), .child = select_}));
    // Here a stored "auto" is not enough, unlike in the list above: without the flag or the opt-in
    // the toggle is left out and planToggle_ stays null.
    if (modeAutoAvailable(doc)) {
        planToggle_ = new AppSettingToggleRow({.label = I(QStringLiteral("Use Auto during plan mode")),
                                               .value = writer->shownUseAutoDuringPlan(),
                                               .onChanged = [w](bool on) {
                                                   if (w)
                                                       w->setUseAutoDuringPlan(on);
                                               },
                                               .switchKey = QStringLiteral("use-auto-mode-during-plan")});
        group->addRow(planToggle_);
    }
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(group);
}

} // namespace tallisk
