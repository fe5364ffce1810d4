#pragma once

#include "tool.h"
#include "tools/bash_tool.h"
#include "utils/async/task_scope.h"
#include "utils/shell/shell_mode.h"

#include <QtCore/QString>

#include <functional>
#include <memory>
#include <optional>

namespace tallisk {

class ShellProvider;
class TaskRegistry;

struct PowerShellToolOptions {
    QString sessionId;                            // for CwdChanged hook inputs in shell mode
    std::function<TaskRegistry*()> tasksProvider; // none: a process-wide registry
    // Where the PowerShell executable is; none when there is none.
    std::function<Task<std::optional<QString>>()> findExecutable;
};

// The agent tool "PowerShell": one PowerShell command per call in the project root, in the
// foreground with a time limit or as a background task; also the executor of the user's "!"
// shell mode when the chosen shell is PowerShell.
class PowerShellTool : public DataOnlyAiTool, public ShellModeExecutor {
public:
    static constexpr int kDefaultTimeoutSeconds = 60;
    static constexpr int kMaxTimeoutSeconds = 600;
    static constexpr int kShellModeTimeoutSeconds = 120;
    // What a run answers when no PowerShell is installed.
    static constexpr int kUnavailableExitCode = 127;

    using ProjectProvider = BashTool::ProjectProvider;
    using UserIdProvider = BashTool::UserIdProvider;
    using Options = PowerShellToolOptions;

    PowerShellTool(ProjectProvider projectProvider, UserIdProvider userIdProvider, Options options = {});
    ~PowerShellTool() override;

    QString name() const override { return QStringLiteral("PowerShell"); }
    QString description() const override;
    Json parametersSchema() const override;
    std::optional<QString> searchHint() const override
    {
        return QStringLiteral("execute a PowerShell command in the active project");
    }
    QString userFacingName(const Json&) const override { return QStringLiteral("PowerShell"); }
    bool isEnabled(const CapabilityContext& capabilityContext) const override;
    std::optional<QString> renderToolUseMessage(const Json& input, bool verbose) const override;
    std::optional<QString> toAutoClassifierInput(const Json& input) const override;
    Task<ToolValidation> validateInput(const Json& input) override;
    bool readOnly() const override { return false; }
    ToolEffect effect() const override { return ToolEffect::changes; }

    Task<ShellModeRunResult> runShellMode(QString command, std::function<void(const ShellProgress&)> onProgress = {},
                                          std::optional<AbortSignal> signal = std::nullopt) override;

    static QString unavailableText();

protected:
    Task<Json> executeData(Json input) override;

private:
    Task<std::shared_ptr<ShellProvider>> powershellProvider();
    TaskRegistry* registry() const;
    std::optional<QString> rootPath() const;
    Task<Json> runForeground(QString root, QString command, int timeoutSeconds);

    ProjectProvider projectProvider_;
    UserIdProvider userIdProvider_;
    Options options_;
    std::shared_ptr<ShellProvider> provider_;
    TaskScope scope_;
};

} // namespace tallisk
