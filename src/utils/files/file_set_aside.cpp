/*
 * Renames a file to the first free name beside it.
 */
#include "utils/files/file_set_aside.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>

namespace tallisk {

std::optional<QString> setFileAside(const QString& path)
{
    QString target = path + QStringLiteral(".corrupt");
    for (int n = 2; QFileInfo::exists(target) && n < 1000; ++n)
        target = path + QStringLiteral(".corrupt.") + QString::number(n);
    // The last name tried, ending in 999, may be taken too, so it is tested again.
    if (QFileInfo::exists(target) || !QFile::rename(path, target))
        return std::nullopt;
    return target;
}

} // namespace tallisk
