/*
 * Brings the paths of a search to one slash form before relating them, and leaves containment and
 * display to FsPaths.
 */
#include "services/search/search_paths.h"

#include "utils/files/fs_paths.h"

#include <QtCore/QDir>
#include <QtCore/QStringList>

namespace tallisk::searchPaths {

QString normalize(const QString& path)
{
    QString p = path;
    p.replace(u'\\', u'/');
    return QDir::cleanPath(p);
}

// Both sides are normalised before they are compared: "a\b" and "a/./b" are equal and give ".",
// while "/r" to "/r/src/a.txt" gives "src/a.txt".
QString relativeSlash(const QString& from, const QString& target)
{
    const QString f = normalize(from);
    const QString t = normalize(target);
    if (f == t)
        return QStringLiteral(".");
    QString rel = QDir(f).relativeFilePath(t);
    rel.replace(u'\\', u'/');
    return rel.isEmpty() ? QStringLiteral(".") : rel;
}

bool isWithinWindowsForm(const QString& parent, const QString& candidate)
{
    return FsPaths::isWithin(parent, candidate, PathStyle::windows);
}

QString relativizeForDisplay(const QString& path, const QString& base)
{
    return FsPaths::relativizeForDisplay(path, base);
}

} // namespace tallisk::searchPaths
