#pragma once

#include "utils/async/abort_signal.h"
#include "utils/async/task.h"

#include <QtCore/QString>

#include <functional>
#include <stdexcept>

namespace tallisk {

struct PromptShellResult {
    QString stdoutText;
    QString stderrText;
};

// Thrown by a runner that refuses a command.
class PromptShellPermissionError : public std::runtime_error {
public:
    explicit PromptShellPermissionError(const QString& message)
        : std::runtime_error(message.toStdString()), message_(message) {}
    const QString& message() const { return message_; }

private:
    QString message_;
};

// Thrown by a runner whose command ran unsuccessfully.
class PromptShellError : public std::runtime_error {
public:
    PromptShellError(QString out, QString err, bool interrupted)
        : std::runtime_error("shell command failed"), stdoutText(std::move(out)), stderrText(std::move(err)),
          interrupted(interrupted) {}
    QString stdoutText;
    QString stderrText;
    bool interrupted;
};

// The one error of an expansion; the template is never half expanded.
class PromptShellCommandError : public std::runtime_error {
public:
    explicit PromptShellCommandError(const QString& message) : std::runtime_error(message.toStdString()) {}
};

// Runs one command (permission check included) in the session's shell. `stop` fires when the
// expansion no longer needs the command (another one failed): the runner ends it then.
using PromptShellRunner = std::function<Task<PromptShellResult>(const QString& command, const AbortSignal& stop)>;

// Replaces each "```! ...```" block and each "!`...`" (at the start or after white space) by
// its command's output; all commands run at once. The first failure fails the call at once
// and stops the commands still running.
Task<QString> executeShellCommandsInPrompt(QString text, PromptShellRunner runner);

} // namespace tallisk
