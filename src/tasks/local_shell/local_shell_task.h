#pragma once

#include "tasks/task.h"
#include "utils/async/task.h"
#include "utils/shell/shell_output_cap.h"

#include <QtCore/QString>

#include <memory>
#include <optional>

class QProcess;

namespace tallisk {

class ShellProvider;
class TaskRegistry;

struct ShellResult {
    int exitCode = 0;
};

enum class ShellTaskKind { bash };

// A shell command running in the background; its output goes to outputFile.
class LocalShellTaskState : public TaskStateBase {
public:
    LocalShellTaskState(QString command, QString description, QString id, QString outputFile,
                        std::optional<QString> toolUseId);

    QString command;
    ShellTaskKind kind = ShellTaskKind::bash;
    std::optional<ShellResult> result;
    std::shared_ptr<QProcess> process; // cleared when the task ends
};

// Starts the command as a background task with its output in the user's tasks folder.
Task<std::shared_ptr<LocalShellTaskState>> spawnShellTask(QString command, QString cwd, QString description,
                                                          std::shared_ptr<ShellProvider> provider,
                                                          TaskRegistry* registry, QString userId,
                                                          qint64 outputCapBytes = kShellOutputFileCapBytes);

// Takes over a foreground run that the user moved to the background.
Task<std::shared_ptr<LocalShellTaskState>> adoptShellTask(QString command, QString cwdFile, QString description,
                                                          QString outputFile, std::shared_ptr<QProcess> process,
                                                          TaskRegistry* registry,
                                                          std::optional<QString> toolUseId = std::nullopt);

// The killer of local_bash tasks: ends the command's whole process tree and marks the task
// killed, without a completion notification.
Task<void> killTask(QString taskId, TaskRegistry* registry);
void ensureLocalShellKillerRegistered();

// The <task-notification> text of a shell task.
QString renderShellNotificationXml(const QString& taskId, const QString& taskType, const std::optional<QString>& toolUseId,
                                   const QString& outputFile, const QString& status, const QString& summary,
                                   std::optional<int> exitCode);

// The summary of a finished task: Background command "<description>" completed (exit code 0).
QString shellCompletionSummary(const LocalShellTaskState& task);

// Whether the tail of a quiet command's output asks for an answer ((y/n), Continue? ...).
bool looksLikeInteractivePrompt(const QString& tail);

} // namespace tallisk
