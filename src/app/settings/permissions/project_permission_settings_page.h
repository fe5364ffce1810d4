#pragma once

#include "app/settings/settings_scaffold.h"
#include "app/settings/permissions/permission_widgets.h"
#include "app/settings/settings_target.h"

#include "utils/async/task.h"
#include "utils/async/task_scope.h"
#include "utils/json.h"
#include "utils/permissions/permission_update.h"

#include <QtCore/QHash>

#include <memory>
#include <optional>
#include <vector>

namespace tallisk {

class PermissionRuleEditorDialog;
class StateContainer;

// The stored "permissions" → "defaultMode" of a layer, none when absent.
std::optional<QString> layerDefaultMode(const Json& layer);
// The mode new conversations of the project start with: user, project, personal and managed
// layers merged in that order.
QString effectiveProjectDefaultMode(const Json& user, const Json& project, const Json& personal, const Json& managed);

// A project's permissions: the global layer (read-only), the project layer and the personal one.
class ProjectPermissionSettingsPage : public SettingsScaffold {
    Q_OBJECT
public:
    ProjectPermissionSettingsPage(StateContainer& container, QString projectId, QWidget* parent = nullptr);
    ~ProjectPermissionSettingsPage() override;

    const QString& projectId() const { return projectId_; }
    // The same as choosing value (none: inherit) in the layer's mode select.
    void chooseMode(SettingSource layer, std::optional<QString> value);
    PermissionRuleEditorDialog* showRuleDialog(SettingSource layer, std::optional<PermissionRule> rule = std::nullopt,
                                               std::optional<QString> bucket = std::nullopt);

private:
    void rebuild();
    SettingsTarget target(SettingSource layer) const { return {projectId_, layer}; }
    QWidget* content(const std::optional<SettingsTarget>& target, const Json& layer, const PermissionNoticeMap& notices,
                     bool readOnly);
    Task<void> runChooseMode(SettingsTarget target, std::optional<QString> value);
    Task<void> applyRules(SettingsTarget target, std::vector<PermissionUpdate> updates);
    Task<void> replaceRule(SettingsTarget target, RemoveRulesUpdate remove, AddRulesUpdate add);
    Task<void> removeRule(SettingsTarget target, RemoveRulesUpdate remove);
    void showSaveFailed(const std::exception_ptr& error);

    StateContainer& container_;
    QString projectId_;
    // Search texts of the two editable layers, kept across rebuilds.
    std::shared_ptr<QString> projectQuery_ = std::make_shared<QString>();
    std::shared_ptr<QString> personalQuery_ = std::make_shared<QString>();
    // Sections the user opened stay open across rebuilds.
    QHash<int, bool> expanded_;
    TaskScope scope_;
};

} // namespace tallisk
