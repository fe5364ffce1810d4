/*
 * Decides whether a path argument lands in .git or on a git-internal name of the working
 * directory. pathMatches normalises the argument, folds a way out and back into the directory, and
 * asks a matcher; a path that still leads outside or is absolute is then resolved against cwd and
 * asked again. The matchers compare lower-case text with "/" separators, so normalizeGitPathArg
 * must run before them.
 */
#include "utils/powershell/powershell_git_safety.h"

#include "utils/files/path_style.h"
#include "utils/powershell/powershell_parser.h"

#include <QtCore/QRegularExpression>
#include <QtCore/QStringList>

#include <functional>

namespace tallisk {

namespace {

bool matchesShortName(const QString& path)
{
    // Windows may give ".git" a short 8.3 name of this form. "git~1/hooks" matches, "git~1x" does
    // not.
    static const QRegularExpression shortName(QStringLiteral("^git~\\d+($|/)"));
    return shortName.match(path).hasMatch();
}

bool matchesDotGitPrefix(const QString& path)
{
    return path == QLatin1String(".git") || path.startsWith(QLatin1String(".git/")) || matchesShortName(path);
}

bool matchesGitInternalPrefix(const QString& path)
{
    if (path == QLatin1String("head") || matchesDotGitPrefix(path))
        return true;
    for (const char* dir : {"objects", "refs", "hooks"})
        if (path == QLatin1String(dir) || path.startsWith(QLatin1String(dir) + QLatin1Char('/')))
            return true;
    return false;
}

QString stripSegmentTail(QString segment)
{
    if (segment.isEmpty())
        return segment;
    // Blanks and dots can alternate, so the loop runs until nothing changes: ".git. . " becomes
    // ".git. " and then ".git".
    for (;;) {
        QString next = segment;
        while (next.endsWith(QLatin1Char(' ')))
            next.chop(1);
        // This stands between the two steps because chopping dots would wipe out "." and "..",
        // which the path normalisation still needs.
        if (next == QLatin1String(".") || next == QLatin1String(".."))
            return next;
        while (next.endsWith(QLatin1Char('.')))
            next.chop(1);
        if (next == segment)
            break;
        segment = next;
    }
    // A segment of dots alone, such as "...", ends up empty here and becomes ".". One that was
    // empty from the start has returned above, which keeps a leading "/".
    return segment.isEmpty() ? QStringLiteral(".") : segment;
}

bool pathMatches(const QString& argument, const QString& cwd, const std::function<bool(const QString&)>& matcher)
{
    const QString p = resolveCwdReentry(normalizeGitPathArg(argument), cwd);
    if (matcher(p))
        return true;
    static const QRegularExpression drive(QStringLiteral("^[a-z]:"));
    // Other paths are already relative to cwd, so resolving them would change nothing.
    if (!p.startsWith(QLatin1String("../")) && !p.startsWith(QLatin1Char('/')) && !drive.match(p).hasMatch())
        return false;
    const std::optional<QString> r = resolveEscapingPathToCwdRelative(p, cwd);
    return r && matcher(*r);
}

} // namespace

QString normalizeGitPathArg(const QString& argument)
{
    QString a = argument;
    // Cuts a parameter name joined to its value: "-Path:.git/x" leaves ".git/x". Without a colon,
    // "/work/x" stays whole.
    if (!a.isEmpty() && (isPsDash(a.front()) || a.front() == QLatin1Char('/'))) {
        const qsizetype colon = a.indexOf(QLatin1Char(':'), 1);
        if (colon >= 1)
            a = a.mid(colon + 1);
    }
    if (a.startsWith(QLatin1Char('\'')) || a.startsWith(QLatin1Char('"')))
        a.remove(0, 1);
    if (a.endsWith(QLatin1Char('\'')) || a.endsWith(QLatin1Char('"')))
        a.chop(1);
    a.remove(QLatin1Char('`'));
    static const QRegularExpression provider(QStringLiteral("^(?:[A-Za-z0-9_.]+\\\\){0,3}FileSystem::"),
                                             QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression driveRelative(QStringLiteral("^[A-Za-z]:(?![/\\\\])"));
    // The provider goes first, since it can stand before a drive: "FileSystem::C:.git" becomes
    // "C:.git" and then ".git". Both must precede the change of separators, as the provider
    // pattern looks for backslashes.
    a.remove(provider);
    a.remove(driveRelative);
    a.replace(QLatin1Char('\\'), QLatin1Char('/'));
    QStringList segments = a.split(QLatin1Char('/'));
    for (QString& s : segments)
        s = stripSegmentTail(s);
    QString joined = normalizePath(segments.join(QLatin1Char('/')), PathStyle::posix);
    if (joined.isEmpty())
        joined = QStringLiteral(".");
    if (joined.size() > 1 && joined.endsWith(QLatin1Char('/')))
        joined.chop(1);
    if (joined.startsWith(QLatin1String("./")))
        joined.remove(0, 2);
    return joined.toLower();
}

QString resolveCwdReentry(const QString& path, const QString& cwd)
{
    if (!path.startsWith(QLatin1String("../")))
        return path;
    // Lower-cased because `path` comes from normalizeGitPathArg in lower case.
    const QString base = pathBasename(cwd, hostPathStyle()).toLower();
    if (base.isEmpty())
        return path;
    QString p = path;
    const QString prefix = QStringLiteral("../") + base + QLatin1Char('/');
    while (p.startsWith(prefix))
        p.remove(0, prefix.size());
    if (p == QStringLiteral("../") + base)
        return QStringLiteral(".");
    return p;
}

std::optional<QString> resolveEscapingPathToCwdRelative(const QString& path, const QString& cwd)
{
    const QString joined = normalizePath(path.startsWith(QLatin1Char('/')) ? path : cwd + QLatin1Char('/') + path, PathStyle::posix);
    QString base = cwd;
    if (joined.compare(base, Qt::CaseInsensitive) == 0)
        return QStringLiteral(".");
    // The closing "/" keeps a sibling out: "/w/project" is not below "/w/proj".
    const QString prefix = base.endsWith(QLatin1Char('/')) ? base : base + QLatin1Char('/');
    if (joined.startsWith(prefix, Qt::CaseInsensitive))
        return joined.mid(prefix.size()).toLower();
    return std::nullopt;
}

bool isDotGitPathPS(const QString& argument, const QString& cwd)
{
    return pathMatches(argument, cwd, matchesDotGitPrefix);
}

bool isGitInternalPathPS(const QString& argument, const QString& cwd)
{
    return pathMatches(argument, cwd, matchesGitInternalPrefix);
}

} // namespace tallisk
