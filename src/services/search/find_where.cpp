/*
 * Turns the comma-separated text of a find field into files and folders to search plus glob lists
 * for ripgrep. Each piece is tried in a fixed order: a bracketed keyword, a signed glob, an
 * existing path, and last a plain include glob. Targets go through one helper that drops repeats.
 * The project roots serve both as the base for relative paths and as the targets when the field
 * names none.
 */
#include "services/search/find_where.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>

namespace tallisk {

namespace {
std::optional<TextSearchTarget> resolvePath(const QString& typed, const QStringList& roots)
{
    QString path = typed;
    if (path.startsWith(u'~')) {
        QString rest = path.mid(1);
        // The separator goes first because QDir::filePath returns an absolute argument unchanged:
        // "~/src" has to be joined as "src".
        if (rest.startsWith(u'/') || rest.startsWith(u'\\'))
            rest.remove(0, 1);
        const QString home = qEnvironmentVariable("HOME");
        path = home.isEmpty() ? rest : QDir(home).filePath(rest);
    }
    QStringList candidates;
    if (QDir::isAbsolutePath(path))
        candidates << path;
    else
        for (const QString& root : roots)
            candidates << QDir(root).filePath(path);
    // The first candidate that exists wins, so the order of roots matters. With no hit the caller
    // takes the piece for a glob.
    for (const QString& c : candidates) {
        const QFileInfo info(c);
        if (info.isDir())
            return TextSearchTarget{QDir::cleanPath(c), false};
        if (info.isFile())
            return TextSearchTarget{QDir::cleanPath(c), true};
    }
    return std::nullopt;
}

void addTarget(QList<TextSearchTarget>& targets, TextSearchTarget t)
{
    if (!targets.contains(t))
        targets.append(std::move(t));
}
} // namespace

QString TextSearchTarget::toString() const
{
    return QStringLiteral("TextSearchTarget(") + (isFile ? QStringLiteral("file") : QStringLiteral("dir")) +
           QStringLiteral(": ") + path + u')';
}

QString toRgGlob(const QString& glob)
{
    QString g = glob;
    g.replace(u'\\', u'/');
    if (!g.contains(u'/'))
        return g;
    if (g.startsWith(u'*') && !g.startsWith(QLatin1String("**")))
        g.prepend(u'*');
    if (g.endsWith(QLatin1String("/*")) && !g.endsWith(QLatin1String("**/*")))
        g = g.left(g.size() - 1) + QStringLiteral("**");
    return g;
}

FindScope parseFindWhere(const QString& where, const std::optional<QString>& currentFile, const QStringList& openFiles,
                         const QStringList& projectRoots)
{
    FindScope scope;
    for (const QString& raw : where.split(u',')) {
        const QString piece = raw.trimmed();
        if (piece.isEmpty())
            continue;
        if (piece.startsWith(u'<') && piece.endsWith(u'>')) {
            const QString keyword = piece.toLower();
            if (keyword == u"<open files>") {
                for (const QString& f : openFiles)
                    addTarget(scope.targets, {f, true});
            } else if (keyword == u"<current file>") {
                if (currentFile)
                    addTarget(scope.targets, {*currentFile, true});
            } else if (keyword == u"<open folders>" || keyword == u"<project>" || keyword == u"<project filters>") {
                for (const QString& r : projectRoots)
                    addTarget(scope.targets, {r, false});
            }
            // A bracketed word that matched no keyword adds nothing and is not tried as a path or
            // glob.
            continue;
        }
        if (piece.startsWith(u'-') || piece.startsWith(u'+')) {
            const QString rest = piece.mid(1).trimmed();
            if (!rest.isEmpty())
                (piece.startsWith(u'-') ? scope.excludeGlobs : scope.includeGlobs) << toRgGlob(rest);
            continue;
        }
        if (auto target = resolvePath(piece, projectRoots))
            addTarget(scope.targets, std::move(*target));
        else
            scope.includeGlobs << toRgGlob(piece);
    }
    // Globs alone name no place to search: "-*.log" runs over every project root and leaves the
    // logs out.
    if (scope.targets.isEmpty())
        for (const QString& r : projectRoots)
            addTarget(scope.targets, {r, false});
    return scope;
}

} // namespace tallisk
