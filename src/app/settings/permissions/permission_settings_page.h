#pragma once

#include "app/settings/settings_scaffold.h"

#include "utils/async/task.h"
#include "utils/async/task_scope.h"
#include "utils/permissions/permission_rule.h"
#include "utils/permissions/permission_update.h"

#include <QtCore/QDateTime>
#include <QtCore/QStringList>

#include <optional>

namespace tallisk {

class AppTextController;
class PermissionModeWriter;
class PermissionRuleEditorDialog;
class StateContainer;
struct UserSettings;

// The layers that decide a rule of the user layer: built-in, platform, managed and the user's.
PermissionRules assemblePermissionRules(StateContainer& container, const PermissionRuleSet& user, const PermissionRuleSet& project = {});
// "Just now", "{count} min ago", "{count} hours ago", "{count} days ago".
QString autoModeDenialAge(const QDateTime& time, const QDateTime& now);
// Lines of a text field: trimmed, empty ones dropped.
QStringList autoModeRuleLines(const QString& text);

// The user layer of the permission settings: default mode, Auto mode cards and the rules.
class PermissionSettingsPage : public SettingsScaffold {
    Q_OBJECT
public:
    explicit PermissionSettingsPage(StateContainer& container, QWidget* parent = nullptr);
    ~PermissionSettingsPage() override;

    PermissionRuleEditorDialog* showRuleDialog(std::optional<PermissionRule> existing = std::nullopt,
                                               std::optional<QString> existingBucket = std::nullopt);
    PermissionModeWriter* modeWriter() const { return writer_; }

private:
    void rebuild();
    QWidget* autoRulesCard();
    Task<void> submitRule(std::optional<PermissionRule> existing, std::optional<QString> existingBucket, PermissionRule rule, QString bucket);
    void toastIfUnreachable(const PermissionRule& rule);
    Task<void> saveAutoRules(SetAutoModeRulesUpdate update);
    Task<void> removeRule(PermissionRule rule, QString bucket);

    StateContainer& container_;
    PermissionModeWriter* writer_;
    // The Auto mode rule fields keep what is typed across rebuilds; filled once from the document.
    AppTextController* autoAllow_ = nullptr;
    AppTextController* autoSoftDeny_ = nullptr;
    AppTextController* autoEnvironment_ = nullptr;
    TaskScope scope_;
};

} // namespace tallisk
