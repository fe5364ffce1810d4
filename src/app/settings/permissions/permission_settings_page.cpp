/*
 * Builds the settings page that edits the global permission rules and Auto mode rules, and shows
 * recent Auto mode denials. Settings, denial, mode and language changes schedule a rebuild, which
 * recreates the cards from current provider state, while the text controllers of the Auto mode
 * fields outlive it. Edits run the other way: a button or dialog callback starts a coroutine that
 * hands an update to the applier from permissionUpdateApplierProvider. Rule layers are merged by
 * one helper, which feeds both the notices in the rule list and the toast shown after an allow
 * rule is stored.
 */
#include "app/settings/permissions/permission_settings_page.h"
#include "platform/outside_text.h"

#include "app/components/app_action_button.h"
#include "app/components/app_elided_label.h"
#include "app/components/app_help_icon.h"
#include "app/components/app_text_field.h"
#include "app/components/app_toast.h"
#include "app/settings/permissions/permission_mode_controls.h"
#include "app/settings/permissions/permission_widgets.h"
#include "app/settings/settings_rows.h"
#include "app/settings/settings_typography.h"
#include "app/state/permission_context_providers.h"
#include "app/state/settings_providers.h"
#include "feature_flags.h"
#include "services/settings_sync/permission_update_applier.h"
#include "utils/error.h"
#include "utils/failures.h"
#include "utils/i18n/i18n.h"
#include "utils/i18n/i18n_count.h"
#include "utils/permissions/auto_mode_classifier.h"
#include "utils/permissions/bundled_rules.h"
#include "utils/permissions/capability_context.h"
#include "utils/state/state_container.h"
#include "utils/shown_failure.h"

#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

namespace tallisk {

namespace {

// Shared by the Auto rules save and the rule removal, so both word a failure the same way in their
// toasts.
QString permissionErrorText(const std::exception_ptr& e)
{
    return shownFailureText(e);
}

QString permissionPageHelp()
{
    // The adjacent pieces join into one string literal before I() receives them, so an edit to any
    // piece changes the whole text passed for translation.
    return I(QStringLiteral(
        "This page decides whether the AI must ask you before it acts.\n\nRules have three actions:\n· Allow —— just do it, no "
        "interruption\n· Ask —— show a dialog first and act only after you agree\n· Deny —— block it outright, no question asked\n\nThis "
        "page edits global settings only, and they apply to every project. For a project exception, right-click the project in the "
        "Explorer and open Project Settings. When several rules match at once, deny and ask rules can block an allow rule; an action also "
        "passes through the mode, path, and safety checks.\n\n\"Default mode for new conversations\" is read only when a new conversation "
        "is initialized. The current conversation's mode is switched from the Permission list in the input area; Shift+Tab cycles it "
        "while the input is focused and never affects other conversations.\n· Default —— follow the rules strictly; anything without a "
        "rule asks you\n· Plan —— explore and plan first; leaving it restores the mode you had before planning\n· Accept Edits —— on top "
        "of the rules, file edits stop asking one by one (limited to the working directory set in project settings)\n· Don't Ask —— "
        "actions no rule allows are denied outright, with no confirmation card\n· Auto —— an AI classifier decides; the first enable "
        "needs a risk confirmation\n· Bypass —— skips the normal permission prompts. Global or project settings can make it the default "
        "for new conversations after a risk confirmation; it never changes existing conversations and stays subject to desktop feature "
        "flags and managed policy\n\n\"Allow once\" approves only the current tool call and creates no rule. \"Always allow\" is saved as "
        "a rule for the current session, applies to that conversation only, and does not show here.\n\nThe working directory in project "
        "settings is trusted more: on desktop, reading files inside it needs no confirmation, and Accept Edits mode edits them without "
        "asking."));
}

QLabel* permissionGreyLine(const QString& text, SettingsTextRole role, QWidget* parent = nullptr)
{
    auto* label = plainLabel(text, parent);
    // Denial reasons pass through here, and the plain text format makes any markup in them show
    // literally instead of being rendered.
    label->setTextFormat(Qt::PlainText);
    SettingsTypography::apply(label, role);
    QPalette pal = label->palette();
    // fromRgba takes the alpha from the top byte; FF there means fully opaque.
    pal.setColor(QPalette::WindowText, QColor::fromRgba(0xFF64748B));
    label->setPalette(pal);
    return label;
}

// Splits and trims through autoModeRuleLines, then converts to the std::string form the update
// carries. A blank field yields an empty vector, not one holding an empty string.
std::vector<std::string> autoRuleStdLines(const QString& text)
{
    std::vector<std::string> out;
    for (const QString& l : autoModeRuleLines(text))
        out.push_back(l.toStdString());
    return out;
}

// Builds one entry per denial in the order given, or a single grey line when there are none. The
// widgets are a snapshot: ages do not advance until the page is rebuilt.
QWidget* autoDenialsCard(const std::vector<AutoModeDenial>& denials)
{
    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    if (denials.empty()) {
        column->addWidget(permissionGreyLine(I(QStringLiteral("Auto mode has not blocked anything in this run.")), SettingsTextRole::bodyMedium));
    } else {
        // Taken once before the loop so that every age on the card is measured from the same
        // instant.
        const QDateTime now = QDateTime::currentDateTimeUtc();
        for (const AutoModeDenial& d : denials) {
            auto* entry = new QWidget(body);
            entry->setObjectName(QStringLiteral("autoModeDenial"));
            auto* lines = new QVBoxLayout(entry);
            lines->setContentsMargins(0, 0, 0, 0);
            lines->setSpacing(2);
            auto* first = new QHBoxLayout;
            auto* name = new AppElidedLabel(entry);
            // Falls back to the raw tool name, so an entry without a display name still has a
            // heading.
            name->setText(d.userFacingName.isEmpty() ? d.toolName : d.userFacingName);
            first->addWidget(name, 1);
            first->addWidget(permissionGreyLine(autoModeDenialAge(d.time, now), SettingsTextRole::bodySmall, entry));
            lines->addLayout(first);
            auto* reason = permissionGreyLine(d.reason, SettingsTextRole::bodySmall, entry);
            reason->setWordWrap(true);
            // Caps a wrapped reason at about two lines: with a line spacing of 16 pixels the limit
            // is 34. Longer reasons are cut off, which keeps one denial from filling the card.
            reason->setMaximumHeight(reason->fontMetrics().lineSpacing() * 2 + 2);
            lines->addWidget(reason);
            column->addWidget(entry);
        }
    }
    return new SettingsCard(body);
}

} // namespace

// Gathers the bundled, platform, managed, user and project layers into one value, keeping each in
// its own field so that a detector can tell which layer a rule came from. The caller supplies the
// user and project sets; the other three are looked up here on each call, so the result reflects
// the managed rules of that moment.
PermissionRules assemblePermissionRules(StateContainer& container, const PermissionRuleSet& user, const PermissionRuleSet& project)
{
    PermissionRules rules;
    rules.bundled = bundledDefaultRules();
    CapabilityContext capability;
    capability.platform = detectHostPlatform();
    rules.platform = platformLayerFor(capability);
    rules.policy = container.read(managedPermissionsProvider).value();
    rules.user = user;
    rules.project = project;
    return rules;
}

// Turns the gap between two instants into a rounded-down label. The tests run from small to large
// with the day test ahead of the hour fallback: 59 minutes gives "59 min ago", 90 gives one hour,
// 1439 gives 23 hours and 1440 gives one day.
QString autoModeDenialAge(const QDateTime& time, const QDateTime& now)
{
    // Integer division drops part minutes, so 119 seconds counts as 1. A time later than now gives
    // zero or a negative number and ends up as "Just now".
    const qint64 minutes = time.secsTo(now) / 60;
    if (minutes < 1)
        return I(QStringLiteral("Just now"));
    if (minutes < 60)
        return I(QStringLiteral("{count} min ago"), {{QStringLiteral("count"), QString::number(minutes)}});
    if (minutes >= 24 * 60)
        return ICount(minutes / (24 * 60), QStringLiteral("1 day ago"), QStringLiteral("{count} days ago"));
    return ICount(minutes / 60, QStringLiteral("1 hour ago"), QStringLiteral("{count} hours ago"));
}

// Keeps one entry per non-blank line, in order and with duplicates retained. Trimming also removes
// a trailing carriage return, so "a\r\n\n  b " becomes "a" and "b".
QStringList autoModeRuleLines(const QString& text)
{
    QStringList out;
    for (const QString& line : text.split(QLatin1Char('\n'))) {
        const QString t = line.trimmed();
        if (!t.isEmpty())
            out << t;
    }
    return out;
}

PermissionSettingsPage::PermissionSettingsPage(StateContainer& container, QWidget* parent)
    : SettingsScaffold({.title = I(QStringLiteral("Permissions"))}, parent), container_(container)
{
    setObjectName(QStringLiteral("permissionSettingsPage"));
    setProperty("routeTitle", QStringLiteral("PermissionSettingsPage"));
    addAction(new AppHelpIcon(permissionPageHelp(), 18));
    // Must exist before the first rebuild() below, which passes it to the mode controls. It is a
    // child of the page, not of a card, so it survives each rebuild.
    writer_ = new PermissionModeWriter(container_, this);
    connect(writer_, &PermissionModeWriter::changed, this, [this] { scheduleRebuild(); });
    setRebuild([this] { rebuild(); });
    container_.watch(userSettingsProvider, this, [this] { scheduleRebuild(); });
    container_.watch(managedSettingsProvider, this, [this] { scheduleRebuild(); });
    // The denials callback is assigned rather than connected with a context object, so the page's
    // destruction does not detach it. The QPointer becomes null at that point and turns a late
    // call into a no-op.
    QPointer<PermissionSettingsPage> self = this;
    container_.read(autoModeDenialsProvider)->onChanged = [self] {
        if (self)
            self->scheduleRebuild();
    };
    watchI18n(this, [this] { scheduleRebuild(); });
    // The first build runs directly instead of being scheduled, so the page has its content when
    // the constructor returns.
    rebuild();
}

PermissionSettingsPage::~PermissionSettingsPage() = default;

// Makes a new card on each call but reuses the three controllers, so text typed and not yet saved
// is still there after a rebuild triggered by something else.
QWidget* PermissionSettingsPage::autoRulesCard()
{
    // All three controllers are created together, so testing one is enough. They are seeded from
    // the stored rules only this once and are owned by the page; a later settings change does not
    // overwrite what the fields hold.
    if (!autoAllow_) {
        const std::optional<UserSettings>& doc = container_.read(userSettingsProvider).value();
        const AutoModeSettings rules = doc ? doc->permissions.autoMode : AutoModeSettings{};
        autoAllow_ = new AppTextController(rules.allow.join(QLatin1Char('\n')), this);
        autoSoftDeny_ = new AppTextController(rules.softDeny.join(QLatin1Char('\n')), this);
        autoEnvironment_ = new AppTextController(rules.environment.join(QLatin1Char('\n')), this);
    }
    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    // Each field is created without a parent; adding it to the column, already installed on body,
    // gives it one.
    const auto field = [column](AppTextController* controller, const QString& label, const QString& hint, const char* name) {
        AppTextFieldOptions o;
        o.controller = controller;
        o.label = label;
        o.hint = hint;
        o.minLines = 2;
        o.maxLines = 4;
        o.keyboardType = AppKeyboardType::multiline;
        auto* f = new AppTextField(o);
        f->setObjectName(QString::fromLatin1(name));
        column->addWidget(f);
    };
    field(autoAllow_, I(QStringLiteral("Safe to allow (one per line; filling this replaces the built-in defaults)")),
          I(QStringLiteral("e.g. rm -rf dist/ is routine cleanup in this repo")), "autoModeAllowField");
    field(autoSoftDeny_, I(QStringLiteral("Treat as dangerous (one per line; filling this replaces the built-in defaults)")),
          I(QStringLiteral("e.g. never modify the production branch")), "autoModeSoftDenyField");
    field(autoEnvironment_, I(QStringLiteral("Environment notes (one per line; filling this replaces the built-in defaults)")),
          I(QStringLiteral("e.g. this repo is production")), "autoModeEnvironmentField");
    auto* save = new AppActionButton(I(QStringLiteral("Save")), AppActionKind::primary, body);
    save->setObjectName(QStringLiteral("autoModeRulesSave"));
    // Reads the controllers at click time, not when the card was built, so the latest text is what
    // gets saved. The three lists go out in a single update, including those the user left
    // untouched.
    save->onPressed([this] {
        SetAutoModeRulesUpdate u;
        u.allow = autoRuleStdLines(autoAllow_->text());
        u.softDeny = autoRuleStdLines(autoSoftDeny_->text());
        u.environment = autoRuleStdLines(autoEnvironment_->text());
        scope_.spawn([this, u] { return saveAutoRules(u); }, "auto mode rules save");
    });
    column->addWidget(save, 0, Qt::AlignRight);
    return new SettingsCard(body);
}

// Creates every section widget anew and hands the list to setChildren in display order. State that
// must outlast a rebuild therefore belongs in page members, as the writer and the text controllers
// do.
void PermissionSettingsPage::rebuild()
{
    // Set again here because a language change arrives as a rebuild, and the title given in the
    // constructor would otherwise stay in the old language.
    setTitle(I(QStringLiteral("Permissions")));
    const std::optional<UserSettings>& doc = container_.read(userSettingsProvider).value();
    // With no settings document available the page shows an empty rule set.
    const PermissionRuleSet user = doc ? doc->permissions.rules() : PermissionRuleSet{};
    QList<QWidget*> children;
    children << new SettingsSectionLabel(I(QStringLiteral("Mode")));
    children << new PermissionDefaultModeControls(container_, writer_);
    // Both Auto sections depend on this flag, so while it is off the text controllers are not
    // created either.
    if (isAutoModeEnabled()) {
        children << new SettingsSectionLabel(I(QStringLiteral("Recent Auto mode denials")));
        children << autoDenialsCard(container_.read(autoModeDenialsProvider)->denials());
        children << new SettingsSectionLabel(I(QStringLiteral("Auto mode rules")));
        children << autoRulesCard();
    }
    PermissionRulesGroupOptions o;
    o.title = I(QStringLiteral("Rules:"));
    o.rules = user;
    o.layer = PermissionRuleLayer::user;
    // The list shows user rules only, but reachability is judged against the merged layers, since
    // a rule from another layer can be what makes a user rule ineffective. No project set is
    // passed, as this page covers the global scope.
    o.unreachable = permissionNoticeMap(detectUnreachableRules(assemblePermissionRules(container_, user)));
    o.onAdd = [this] { showRuleDialog(); };
    o.onEdit = [this](const PermissionRule& rule, const QString& bucket) { showRuleDialog(rule, bucket); };
    o.onRemove = [this](const PermissionRule& rule, const QString& bucket) {
        // Rule and bucket are captured by value because the references given to onRemove need not
        // outlive the call, while the coroutine may still be running.
        scope_.spawn([this, rule, bucket] { return removeRule(rule, bucket); }, "permission rule remove");
    };
    o.searchable = false;
    o.emptyText = I(QStringLiteral("No extra rules"));
    auto* gap = new QWidget;
    gap->setFixedHeight(8);
    children << gap << new PermissionRulesGroup(o);
    setChildren(children);
}

// Takes the update by value so the coroutine frame owns a copy across its suspensions; the lambda
// that started it may be gone by then.
Task<void> PermissionSettingsPage::saveAutoRules(SetAutoModeRulesUpdate update)
{
    co_await scope_.enter();
    std::exception_ptr error;
    try {
        auto applied = container_.read(permissionUpdateApplierProvider)->apply(update);
        co_await std::move(applied);
    } catch (const CancelledError&) {
        // Cancellation is passed on rather than stored as an error, so it produces neither a
        // failure nor a success toast.
        throw;
    } catch (...) {
        error = std::current_exception();
    }
    // A refused save says so; only a stored one is reported as saved.
    if (error)
        AppToast::warning(this, I(QStringLiteral("Save failed: {error}"), {{QStringLiteral("error"), permissionErrorText(error)}}));
    else
        AppToast::success(this, I(QStringLiteral("Auto mode rules saved")));
}

// Removes one rule from the named bucket of the user source. Failure raises a toast, while success
// adds no message of its own.
Task<void> PermissionSettingsPage::removeRule(PermissionRule rule, QString bucket)
{
    co_await scope_.enter();
    std::exception_ptr error;
    try {
        const PermissionUpdate update = RemoveRulesUpdate{UserSource{}, bucket.toStdString(), {rule}};
        auto applied = container_.read(permissionUpdateApplierProvider)->apply(update);
        co_await std::move(applied);
    } catch (const CancelledError&) {
        throw;
    } catch (...) {
        error = std::current_exception();
    }
    if (error)
        AppToast::warning(this, I(QStringLiteral("Save failed: {error}"), {{QStringLiteral("error"), permissionErrorText(error)}}));
}

// Serves both adding and editing: without an existing rule the dialog gets empty options and the
// submit becomes a plain add. The original rule and bucket are kept in the submit callback,
// because the dialog returns only the new values.
PermissionRuleEditorDialog* PermissionSettingsPage::showRuleDialog(std::optional<PermissionRule> existing, std::optional<QString> existingBucket)
{
    PermissionRuleEditorOptions o;
    o.scope = I(QStringLiteral("Global settings · all projects"));
    o.rule = existing;
    o.bucket = existingBucket;
    QPointer<PermissionSettingsPage> self = this;
    o.onSubmit = [self, existing, existingBucket](PermissionRule rule, QString bucket) -> Task<void> {
        // The dialog's callback can be invoked after the page is gone. Throwing here reports that
        // as a cancellation instead of calling into a destroyed object.
        if (!self)
            throw CancelledError();
        // The original rule and bucket are copied rather than moved, so the callback still holds
        // them if the user submits again.
        return self->submitRule(existing, existingBucket, std::move(rule), std::move(bucket));
    };
    return PermissionRuleEditorDialog::open(this, std::move(o));
}

// Stores a new rule or swaps an edited one. Nothing is caught here, so a failed write reaches
// whoever awaits the task, and the unreachable check is skipped.
Task<void> PermissionSettingsPage::submitRule(std::optional<PermissionRule> existing, std::optional<QString> existingBucket, PermissionRule rule,
                                              QString bucket)
{
    co_await scope_.enter();
    // Guards the step after the awaits, since the page may be destroyed while the write is
    // pending.
    QPointer<PermissionSettingsPage> self = this;
    std::shared_ptr<PermissionUpdateApplier> applier = container_.read(permissionUpdateApplierProvider);
    AddRulesUpdate add{UserSource{}, bucket.toStdString(), {rule}};
    if (existing) {
        // The removal targets the bucket the rule came from, which can differ from the new one:
        // changing a rule from "ask" to "allow" removes it from "ask" and adds it to "allow". If
        // no original bucket was given, the new one is used for both.
        const RemoveRulesUpdate remove{UserSource{}, existingBucket.value_or(bucket).toStdString(), {*existing}};
        // Both halves go to the applier in one call, so this coroutine has no suspension point
        // between removing the old rule and adding the new one.
        auto replaced = applier->replaceRules(remove, add);
        co_await std::move(replaced);
    } else {
        auto added = applier->apply(add);
        co_await std::move(added);
    }
    // Only the allow bucket is checked, and only after the write, because the check reads the
    // stored settings rather than the rule just submitted.
    if (self && bucket == QLatin1String("allow"))
        self->toastIfUnreachable(rule);
}

// Runs detection over the merged layers again and looks for the given rule in the result. A rule
// that is reachable, or not found among the stored ones, produces no toast.
void PermissionSettingsPage::toastIfUnreachable(const PermissionRule& rule)
{
    const std::optional<UserSettings>& doc = container_.read(userSettingsProvider).value();
    const PermissionRuleSet user = doc ? doc->permissions.rules() : PermissionRuleSet{};
    for (const UnreachableRule& u : detectUnreachableRules(assemblePermissionRules(container_, user)))
        if (u.rule.rule.toolName == rule.toolName && u.rule.rule.ruleContent == rule.ruleContent) {
            AppToast::warning(this, permissionNoticeText(u), 4500);
            return;
        }
}

} // namespace tallisk
