/*
 * Declares a tool that moves a conversation to another project. Its permission check and its run
 * share one resolver and one set of approved ids, and they reach the project list and the active
 * project only through the callbacks given at construction.
 */
#pragma once

#include "tool.h"
#include "utils/settings/user_settings.h"
#include "utils/i18n/i18n.h"

#include <QtCore/QSet>

#include <functional>

namespace tallisk {

// "switch_project_tool": makes another project active, asking once per conversation and project.
class SwitchProjectTool : public DataOnlyAiTool {
public:
    SwitchProjectTool(std::function<QList<ProjectMeta>()> projects, std::function<QString()> activeProjectId,
                      std::function<Task<void>(QString projectId)> setActive);
    QString name() const override { return QStringLiteral("switch_project_tool"); }
    QString description() const override;
    Json parametersSchema() const override;
    QString userFacingName(const Json&) const override { return QStringLiteral(I18N_NOOP("Switch project")); }
    std::optional<QString> searchHint() const override { return QStringLiteral("change the active project context"); }
    bool readOnly() const override { return false; }
    ToolEffect effect() const override { return ToolEffect::changes; }
    PermissionDecision checkPermissions(const Json& input) const override;

protected:
    Task<Json> executeData(Json input) override;

private:
    std::optional<ProjectMeta> resolve(const Json& input) const;

    // This callback and activeProjectId_ may be empty, which reads as no projects and no active
    // one; setActive_ must be callable.
    std::function<QList<ProjectMeta>()> projects_;
    std::function<QString()> activeProjectId_;
    std::function<Task<void>(QString)> setActive_;
    // Filled by executeData and read by checkPermissions. It lives in memory only, so a new
    // instance asks again.
    QSet<QString> approved_;
};

} // namespace tallisk
