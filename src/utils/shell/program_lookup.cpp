/*
 * Turns a program name into a path: text with a separator is only joined or passed through, with
 * no check that the file exists, while a bare name is searched for in the child's folders.
 */
#include "utils/shell/program_lookup.h"

#include <QtCore/QDir>
#include <QtCore/QStandardPaths>

namespace tallisk {

QString programOnChildPath(const QString& program, const QString& childPath, const QString& workingFolder)
{
    if (program.isEmpty())
        return {};
    if (program.contains(u'/') || program.contains(QDir::separator())) {
        if (QDir::isRelativePath(program) && !workingFolder.isEmpty())
            return QDir(workingFolder).filePath(program);
        return program;
    }
    // Empty entries are dropped, so a PATH made up of separators alone counts as no folders.
    const QStringList folders = childPath.split(QDir::listSeparator(), Qt::SkipEmptyParts);
    // Given no folders, Qt would search the application's own PATH.
    if (folders.isEmpty())
        return {};
    return QStandardPaths::findExecutable(program, folders);
}

} // namespace tallisk
