#pragma once

#include "tool.h"
#include "utils/settings/user_settings.h"
#include "utils/i18n/i18n.h"

#include <functional>

namespace tallisk {

// What the settings tool reaches of the settings model; given by the composition root.
struct SettingsToolCallbacks {
    // The loaded user document; none before it is loaded.
    std::function<std::optional<UserSettings>()> currentSettings;
    // Applies the transform to the loaded document and stores it; none without one.
    std::function<Task<std::optional<UserSettings>>(std::function<UserSettings(const UserSettings&)> transform)> updateSettings;
    // The stored "project" or "local" layer of a project; none without a signed-in user.
    std::function<Task<std::optional<Json>>(QString target, QString projectId)> readLayer;
    // Loads, transforms and saves a "project" or "local" layer, then refreshes what reads it;
    // gives the saved layer. Throws for a missing user or an unknown project.
    std::function<Task<Json>(QString target, QString projectId, std::function<Json(const Json&)> transform)> writeLayer;
    // The conversation's project.
    std::function<QString()> projectId;
};

// Nested objects merge; anything else in updates replaces what is there (null included).
Json deepMergeSettings(const Json& existing, const Json& updates);

// "update_user_settings": reads or deep-merges one settings layer. Changes to hooks or
// permission rules always go through the user, who sees the change first.
class UpdateUserSettingsTool : public DataOnlyAiTool {
public:
    explicit UpdateUserSettingsTool(SettingsToolCallbacks callbacks) : cb_(std::move(callbacks)) {}
    QString name() const override { return QStringLiteral("update_user_settings"); }
    QString description() const override;
    Json parametersSchema() const override;
    QString userFacingName(const Json&) const override { return QStringLiteral(I18N_NOOP("Update settings")); }
    bool readOnly() const override { return false; }
    ToolEffect effect() const override { return ToolEffect::changes; }
    bool isReadOnlyCall(const Json& input) const override;
    std::optional<QString> renderToolUseMessage(const Json& input, bool verbose) const override;
    Task<std::optional<PermissionDecision>> checkMandatoryPermissions(const Json& input, std::shared_ptr<AbortSignal> signal) override;

protected:
    Task<Json> executeData(Json input) override;

private:
    SettingsToolCallbacks cb_;
};

} // namespace tallisk
