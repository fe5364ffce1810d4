#include "tasks/task_output.h"

#include "tools/file_tools_sandbox.h"

#include <QtCore/QDir>

namespace tallisk {

Task<QString> ensureTaskOutputDir(QString userId)
{
    co_return co_await FileToolsSandbox::ensureDir(FileToolsSandbox::tasksPath(userId));
}

Task<QString> taskOutputPath(QString userId, QString taskId)
{
    const QString dir = co_await ensureTaskOutputDir(userId);
    co_return QDir(dir).filePath(taskId + QStringLiteral(".out"));
}

} // namespace tallisk
