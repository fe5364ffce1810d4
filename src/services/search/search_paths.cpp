#include "services/search/search_paths.h"

#include <QtCore/QDir>
#include <QtCore/QStringList>

namespace tallisk::searchPaths {

QString normalize(const QString& path)
{
    QString p = path;
    p.replace(u'\\', u'/');
    return QDir::cleanPath(p);
}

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
    auto canon = [](const QString& p) {
        QString s = p.trimmed();
        if (s.startsWith(u'~'))
            s = QDir::homePath() + s.mid(1);
        return normalize(s).toLower();
    };
    const QString a = canon(parent);
    const QString b = canon(candidate);
    if (a == b)
        return true;
    return b.startsWith(a.endsWith(u'/') ? a : a + u'/');
}

QString relativizeForDisplay(const QString& path, const QString& base)
{
    QString fallback = path;
    fallback.replace(u'\\', u'/');
    if (base.isEmpty())
        return fallback;
    // Most results lie below the base; skip the general path arithmetic for them.
    if (!path.contains(QLatin1String("/.")) && !path.contains(u'\\') && path.size() > base.size()
        && path.startsWith(base) && (base.endsWith(u'/') || path[base.size()] == u'/')
        && !base.contains(QLatin1String("/.")) && !base.contains(u'\\'))
        return path.mid(base.endsWith(u'/') ? base.size() : base.size() + 1);
    const QString rel = relativeSlash(base, path);
    if (rel.startsWith(QLatin1String("..")) || QDir::isAbsolutePath(rel))
        return fallback;
    return rel;
}

} // namespace tallisk::searchPaths
