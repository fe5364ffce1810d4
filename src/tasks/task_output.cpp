/*
 * Decides where a task's output file lies and prepares that place. taskOutputPath creates the
 * conversation's folder on the way and uses the task id as it stands, so isSafeTaskId is a
 * separate step to take before it.
 */
#include "tasks/task_output.h"

#include "tools/file_tools_sandbox.h"
#include "utils/files/owner_only_files.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QRegularExpression>

namespace tallisk {

QString taskOutputFolder(const QString& userId, const QString& conversationId)
{
    return FileToolsSandbox::conversationFolder(FileToolsSandbox::tasksPath(userId), conversationId);
}

Task<QString> ensureTaskOutputDir(QString userId, QString conversationId)
{
    co_return co_await FileToolsSandbox::ensureDir(taskOutputFolder(userId, conversationId));
}

bool isSafeTaskId(const QString& id)
{
    // Neither a dot nor a slash matches, so "../x" is refused, as is an empty id.
    static const QRegularExpression shape(QStringLiteral("^[A-Za-z0-9_-]{1,128}$"));
    return shape.match(id).hasMatch();
}

Task<QString> taskOutputPath(QString userId, QString conversationId, QString taskId)
{
    const QString dir = co_await ensureTaskOutputDir(userId, conversationId);
    co_return QDir(dir).filePath(taskId + QStringLiteral(".out"));
}

void initTaskOutputAsSymlink(const QString& linkPath, const QString& targetPath)
{
    if (QFile::link(targetPath, linkPath))
        return;
    // A stale file or link sits there: replace it.
    const QFileInfo existing(linkPath);
    // exists() follows links, so a link whose target is gone is noticed only by isSymLink().
    if (existing.isSymLink() || existing.exists()) {
        // A link to a folder is removed as a link; the folder behind it stays.
        if (existing.isDir() && !existing.isSymLink())
            QDir().rmdir(linkPath);
        else
            QFile::remove(linkPath);
        if (QFile::link(targetPath, linkPath))
            return;
    }
    // Opening a dangling link for writing would create its target, hence both tests.
    if (!QFileInfo(linkPath).exists() && !QFileInfo(linkPath).isSymLink()) {
        QFile placeholder(linkPath);
        (void)openOwnerOnly(placeholder, QIODevice::WriteOnly);
    }
}

} // namespace tallisk
