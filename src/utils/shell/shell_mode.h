#pragma once

#include "utils/async/abort_signal.h"
#include "utils/async/task.h"
#include "utils/prompt_shell_execution.h"
#include "utils/shell/shell_exec.h"

#include <QtCore/QString>

#include <functional>
#include <optional>

namespace tallisk {

struct ShellModeRunResult {
    QString cwd;
    QString stdoutText;
    QString stderrText;
    int exitCode = 0;        // -1 when the command was moved to the background
    qint64 durationMs = 0;
    bool isError = false;
    bool timedOut = false;
    bool interrupted = false;
    std::optional<QString> backgroundTaskId;
    std::optional<QString> outputFile;
};

// Runs the user's "!" commands on one shell (bash or PowerShell).
class ShellModeExecutor {
public:
    virtual ~ShellModeExecutor() = default;
    virtual Task<ShellModeRunResult> runShellMode(QString command, std::function<void(const ShellProgress&)> onProgress = {},
                                                  std::optional<AbortSignal> signal = std::nullopt) = 0;
};

// host:dir user$ (or # for root), as a terminal shows it before a command.
QString shellPromptPrefix(const QString& folder);

using PromptShellPermissionCheck = std::function<Task<bool>(QString command)>;

// Runs the !command lines of skill and command prompts: the check must answer true, then the
// command runs in shell mode; a failed, interrupted or timed-out run throws PromptShellError.
PromptShellRunner buildPromptShellRunner(std::shared_ptr<ShellModeExecutor> executor, PromptShellPermissionCheck check);

} // namespace tallisk
