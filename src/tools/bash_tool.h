#pragma once

#include "tool.h"
#include "tools/shell_tool_support.h"
#include "utils/async/shared_task.h"
#include "utils/async/task_scope.h"
#include "utils/settings/user_settings.h"
#include "utils/shell/shell_mode.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace tallisk {

class ShellProvider;
class TaskRegistry;

struct BashToolOptions {
    bool readOnlyMode = false;           // only commands that pass isReadOnly run
    std::optional<QString> sessionId;    // for CwdChanged hook inputs in shell mode
    std::function<TaskRegistry*()> tasksProvider; // none: a process-wide registry
};

// The agent tool "Bash": one bash command per call in the project root, in the foreground
// with a time limit or as a background task that reports back; also the executor of the
// user's "!" shell mode on bash.
class BashTool : public DataOnlyAiTool, public ShellModeExecutor {
public:
    static constexpr int kDefaultTimeoutSeconds = 120;
    static constexpr int kMaxTimeoutSeconds = 600;
    static constexpr int kMaxOutputChars = 204800;

    // The active project: its root is the working directory.
    using ProjectProvider = std::function<std::optional<ResolvedProject>()>;
    // May throw when nobody is signed in.
    using UserIdProvider = std::function<QString()>;

    using Options = BashToolOptions;

    BashTool(ProjectProvider projectProvider, UserIdProvider userIdProvider, Options options = {});
    ~BashTool() override;

    QString name() const override { return QStringLiteral("Bash"); }
    QString description() const override;
    Json parametersSchema() const override;
    std::optional<QString> searchHint() const override
    {
        return QStringLiteral("execute a shell command in the active project");
    }
    QString userFacingName(const Json&) const override { return QStringLiteral("Bash"); }
    std::optional<QString> renderToolUseMessage(const Json& input, bool verbose) const override;
    std::optional<QString> toAutoClassifierInput(const Json& input) const override;

    Task<ToolValidation> validateInput(const Json& input) override;
    // What git rewrites in the working tree (a branch switch, a reset, a merge, a stash, a
    // checkout of paths), as the repository tells, and what its aliases run: judged against the
    // Edit rules and the protected files, and the Bash rules, of the decision it runs in
    // (currentDecisionContext), in every mode; outside a decision only the protected files count.
    Task<std::optional<PermissionDecision>> checkMandatoryPermissions(const Json& input,
                                                                      std::shared_ptr<AbortSignal> signal) override;
    bool readOnly() const override { return false; }
    ToolEffect effect() const override { return ToolEffect::changes; }
    bool isReadOnly(const Json& input) const;
    bool isReadOnlyCall(const Json& input) const override { return isReadOnly(input); }
    bool isConcurrencySafe(const Json& input) const override { return isReadOnly(input); }

    Task<ShellModeRunResult> runShellMode(QString command, std::function<void(const ShellProgress&)> onProgress = {},
                                          std::optional<AbortSignal> signal = std::nullopt) override;

    // The text past the cap is cut and counted: "\n[truncated N bytes]".
    static QString clipOutput(const QString& text, qint64 omittedBytes = 0);
    // 30s, 2m 0s, 1h 2m 3s, 1d 2h 3m.
    static QString formatDuration(qint64 ms);
    static QString shortCommandLabel(const QString& command);
    // The first two lines and at most 160 characters, with an ellipsis when cut.
    static QString truncateCommand(const QString& command);

protected:
    Task<Json> executeData(Json input) override;

private:
    Task<std::shared_ptr<ShellProvider>> bashProvider();
    Task<std::shared_ptr<ShellProvider>> resolveProvider();
    TaskRegistry* registry() const;
    std::optional<QString> rootPath() const;
    // The first word of the command (or the shell's folder) that reaches another account's tree.
    std::optional<QString> otherAccountOperand(const QString& command) const;
    Task<Json> runForeground(Json input, QString root, QString command, int timeoutSeconds);

    ProjectProvider projectProvider_;
    UserIdProvider userIdProvider_;
    Options options_;
    std::shared_ptr<ShellProvider> provider_;
    std::optional<SharedFuture<std::shared_ptr<ShellProvider>>> resolving_;
    TaskScope scope_;
};

} // namespace tallisk
