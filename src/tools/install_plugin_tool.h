#pragma once

#include "plugin_system/plugin_types.h"
#include "services/mcp/mcp_progress_reporter.h"
#include "tool.h"
#include "utils/i18n/i18n.h"

#include <functional>
#include <optional>

namespace tallisk {

struct InstallPluginToolCallbacks {
    std::function<std::optional<QString>()> userId;
    // The active project's folder, none without one.
    std::function<std::optional<QString>()> projectFolder;
    // A plugin of the same id installed before may be another plugin altogether: forgets what
    // it stored and what was agreed for it. Runs before afterInstall.
    std::function<Task<void>(QString pluginId)> forgetPluginBefore;
    // Enables the new plugin for the scope and reloads the plugins.
    std::function<Task<void>(QString pluginId, PluginScope scope)> afterInstall;
    // Where the call's card reads how far unpacking and copying have come, and its Cancel.
    std::function<std::shared_ptr<McpProgressReporter>()> progressReporter;
};

// "install_plugin": installs a plugin or bare skill from a zip or folder on the user's disk.
class InstallPluginTool : public DataOnlyAiTool {
public:
    explicit InstallPluginTool(InstallPluginToolCallbacks callbacks);
    QString name() const override { return QStringLiteral("install_plugin"); }
    QString description() const override;
    Json parametersSchema() const override;
    QString userFacingName(const Json&) const override { return QStringLiteral(I18N_NOOP("Install plugin")); }
    std::optional<QString> renderToolUseMessage(const Json& input, bool verbose) const override;
    bool readOnly() const override { return false; }
    ToolEffect effect() const override { return ToolEffect::changes; }
    std::vector<ToolReadPath> readPaths(const Json& input) const override;

protected:
    Task<Json> executeData(Json input) override;

private:
    InstallPluginToolCallbacks callbacks_;
};

} // namespace tallisk
