#include "tools/file_tools_sandbox.h"

#include "platform/standard_folders.h"

#include <QtCore/QDir>

namespace tallisk {

QString FileToolsSandbox::projectDirPathSync(const QString& userId, const QString& projectId)
{
    return QDir(StandardFolders::appDataRoot()).filePath(QStringLiteral("user_") + userId + QStringLiteral("/projects/") + projectId);
}

QString FileToolsSandbox::toolResultsPath(const QString& userId, const QString& projectId)
{
    return QDir(projectDirPathSync(userId, projectId)).filePath(QStringLiteral("scratchpad/_tool_results"));
}

} // namespace tallisk
