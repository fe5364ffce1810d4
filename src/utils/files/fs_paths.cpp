#include "utils/files/fs_paths.h"

#include "utils/js_regexp.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <stdexcept>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

namespace tallisk {

namespace {

// Where path leads with every link followed, or none when it does not exist. One realpath call:
// a permission check resolves a path or two per decision, and QFileInfo took twice the calls.
std::optional<QString> realpathOf(const QString& path)
{
    // A NUL would cut the name short; such a path names nothing.
    if (path.isEmpty() || path.contains(QChar(0)))
        return std::nullopt;
#ifdef Q_OS_UNIX
    char resolved[PATH_MAX];
    if (!::realpath(QFile::encodeName(path).constData(), resolved))
        return std::nullopt;
    return QFile::decodeName(resolved);
#else
    const QFileInfo info(path);
    const QString real = info.exists() ? info.canonicalFilePath() : QString();
    return real.isEmpty() ? std::nullopt : std::optional<QString>(real);
#endif
}

// As the kernel's own bound on links followed in one resolution.
constexpr int kMaxLinkHops = 40;

// The text of a link at path that does not lead anywhere, none for anything else.
std::optional<QString> danglingLinkText(const QString& path)
{
#ifdef Q_OS_UNIX
    if (path.isEmpty() || path.contains(QChar(0)))
        return std::nullopt;
    char target[PATH_MAX];
    const ssize_t n = ::readlink(QFile::encodeName(path).constData(), target, sizeof target);
    if (n <= 0 || n >= ssize_t(sizeof target))
        return std::nullopt;
    return QFile::decodeName(QByteArray(target, qsizetype(n)));
#else
    const QFileInfo info(path);
    if (!info.isSymLink())
        return std::nullopt;
    return info.symLinkTarget();
#endif
}

#ifdef Q_OS_UNIX
enum class Probe { plain, missing, other };

// A plain absolute path, with no empty, "." or ".." part: one that its resolution gives back as
// it is when no part of it is a link.
bool isPlainAbsolute(const QByteArray& p)
{
    if (p.size() < 2 || p.front() != '/' || p.back() == '/' || p.contains('\0'))
        return false;
    for (qsizetype start = 1; start < p.size();) {
        qsizetype end = p.indexOf('/', start);
        if (end < 0)
            end = p.size();
        const qsizetype n = end - start;
        if (n == 0 || (n == 1 && p[start] == '.') || (n == 2 && p[start] == '.' && p[start + 1] == '.'))
            return false;
        start = end + 1;
    }
    return true;
}

// Asks each part of a plain absolute path in turn whether it is a link (the one call realpath
// makes per part too). Without a link, the path is its own resolution as far as it exists, and a
// missing part ends the walk there, where realpath would fail and be asked again for each
// parent. A link or anything else unusual is left to the full resolution.
std::optional<QString> plainBestEffort(const QString& path, bool& decided)
{
    decided = false;
    QByteArray native = QFile::encodeName(path);
    if (!isPlainAbsolute(native))
        return std::nullopt;
    char target[8];
    for (qsizetype end = native.indexOf('/', 1);; end = native.indexOf('/', end + 1)) {
        const qsizetype stop = end < 0 ? native.size() : end;
        const char saved = native[stop < native.size() ? stop : 0];
        if (stop < native.size())
            native[stop] = '\0';
        errno = 0;
        const ssize_t n = ::readlink(native.constData(), target, sizeof target);
        const int error = errno;
        if (stop < native.size())
            native[stop] = saved;
        Probe probe = Probe::other;
        if (n < 0 && error == EINVAL)
            probe = Probe::plain;
        else if (n < 0 && (error == ENOENT || error == ENOTDIR))
            probe = Probe::missing;
        if (probe == Probe::other)
            return std::nullopt;
        if (probe == Probe::missing) {
            // The first part is "/x": the root itself always exists.
            decided = true;
            return path;
        }
        if (end < 0) {
            decided = true;
            return path;
        }
    }
}
#endif

// The patterns are ECMAScript: `\s` covers Unicode blanks (U+00A0, U+3000) and `$` is the true end.
const JsRegExp& shortNamePattern()
{
    static const JsRegExp re = JsRegExp::compile(QStringLiteral(R"(~\d)"));
    return re;
}
const JsRegExp& trailingDotsSpaces()
{
    static const JsRegExp re = JsRegExp::compile(QStringLiteral(R"([.\s]+$)"));
    return re;
}
const JsRegExp& dosDeviceSuffix()
{
    static const JsRegExp re =
        JsRegExp::compile(QStringLiteral(R"(\.(CON|PRN|AUX|NUL|COM[1-9]|LPT[1-9])$)"), QStringLiteral("i"));
    return re;
}
const JsRegExp& tripleDotComponent()
{
    static const JsRegExp re = JsRegExp::compile(QStringLiteral(R"((^|/|\\)\.{3,}(/|\\|$))"));
    return re;
}
const JsRegExp& posixDrivePattern()
{
    static const JsRegExp re = JsRegExp::compile(QStringLiteral(R"(^\/[a-z]\/)"), QStringLiteral("i"));
    return re;
}

bool matches(const JsRegExp& re, const QString& text) { return re.matchFrom(text, 0).has_value(); }

bool isTildeForm(const QString& path)
{
    return path == u"~" || path.startsWith(QStringLiteral("~/")) || path.startsWith(QStringLiteral("~\\"));
}

} // namespace

std::optional<QString> FsPaths::homeFolder()
{
    if (qEnvironmentVariableIsSet("HOME"))
        return qEnvironmentVariable("HOME");
    if (qEnvironmentVariableIsSet("USERPROFILE"))
        return qEnvironmentVariable("USERPROFILE");
    return std::nullopt;
}

QString FsPaths::foldCase(const QString& path)
{
    return path.toLower();
}

QString FsPaths::toPosix(const QString& path, PathStyle style)
{
    if (style == PathStyle::posix)
        return path;
    QString p = path;
    p.replace(u'\\', u'/');
    return p;
}

QString FsPaths::expandTilde(const QString& path, PathStyle style)
{
    // The environment is read only for a "~" form: most paths are not one.
    if (!isTildeForm(path))
        return path;
    const auto home = homeFolder();
    if (!home)
        return path;
    if (path == u"~")
        return *home;
    return joinPath(*home, path.mid(2), style);
}

QString FsPaths::canon(const QString& path, PathStyle style)
{
    // A POSIX name keeps its spaces (" a" and "a " are files of their own); Windows drops a
    // name's trailing spaces, and its paths are trimmed.
    const QString given = style == PathStyle::windows ? path.trimmed() : path;
    const QString posix = toPosix(expandTilde(given, style), style);
    const QString normalized = normalizePath(posix, PathStyle::posix);
    return style == PathStyle::windows ? foldCase(normalized) : normalized;
}

QStringList FsPaths::canonForms(const QString& path, PathStyle style)
{
    QStringList forms{canon(path, style)};
    if (const auto real = realpathBestEffort(path)) {
        const QString c = canon(*real, style);
        if (!forms.contains(c))
            forms << c;
    }
    return forms;
}

std::optional<QString> FsPaths::realpathBestEffort(const QString& path)
{
#ifdef Q_OS_UNIX
    bool decided = false;
    if (std::optional<QString> plain = plainBestEffort(path, decided); decided)
        return plain;
#endif
    const PathStyle style = hostPathStyle();
    QString current = path;
    QStringList trailing;
    int links = 0;
    for (int step = 0; step < 256; ++step) {
        if (const std::optional<QString> real = realpathOf(current)) {
            QString result = *real;
            for (const QString& name : trailing)
                result = joinPath(result, name, style);
            return result;
        }
        // A dangling link is where a write through it lands: its target, not the link's name.
        if (const std::optional<QString> text = danglingLinkText(current)) {
            if (++links > kMaxLinkHops)
                return std::nullopt;
            current = isAbsolutePath(*text, style) ? *text : pathDirname(current, style) + u'/' + *text;
            continue;
        }
        const QString parent = pathDirname(current, style);
        if (parent == current)
            return std::nullopt;
        trailing.prepend(pathBasename(current, style));
        current = parent;
    }
    return std::nullopt;
}

bool FsPaths::isWithinResolved(const QString& folder, const QString& path)
{
    if (folder.isEmpty() || path.isEmpty() || folder.contains(QChar(0)) || path.contains(QChar(0)))
        return false;
    const PathStyle style = hostPathStyle();
    for (QString current = path;;) {
        const QFileInfo info(current);
        if (info.exists())
            break;
        if (info.isSymLink())
            return false;
        const QString parent = pathDirname(current, style);
        if (parent == current)
            break;
        current = parent;
    }
    const std::optional<QString> realFolder = realpathBestEffort(folder);
    const std::optional<QString> realPath = realpathBestEffort(path);
    return realFolder && realPath && isWithin(*realFolder, *realPath, style);
}

QString FsPaths::kernelPath(const QString& path, PathStyle style)
{
    if (style == PathStyle::windows || style != hostPathStyle() || !isAbsolutePath(path, style) ||
        !path.contains(QLatin1String("..")))
        return normalizePath(path, style);
    QString current = QStringLiteral("/");
    for (const QString& part : path.split(u'/', Qt::SkipEmptyParts)) {
        if (part == u".")
            continue;
        if (part == u"..") {
            // A missing part fails the walk in the kernel; the text is as good a guess as any.
            if (const std::optional<QString> real = realpathOf(current))
                current = *real;
            current = pathDirname(current, style);
            continue;
        }
        if (!current.endsWith(u'/'))
            current += u'/';
        current += part;
    }
    return current;
}

bool FsPaths::isWithin(const QString& folder, const QString& path, PathStyle style)
{
    const QString f = canon(folder, style);
    const QString p = canon(path, style);
    if (p == f)
        return true;
    return p.startsWith(f.endsWith(u'/') ? f : f + u'/');
}

bool FsPaths::isUnc(const QString& path)
{
    return path.startsWith(QStringLiteral("\\\\")) || path.startsWith(QStringLiteral("//"));
}

bool FsPaths::hasSuspiciousWindowsPattern(const QString& path)
{
    if (isUnc(path))
        return true;
    if (path.size() > 2 && path.indexOf(u':', 2) >= 0)
        return true;
    if (matches(shortNamePattern(), path))
        return true;
    for (const char* prefix : {"\\\\?\\", "\\\\.\\", "//?/", "//./"})
        if (path.startsWith(QLatin1String(prefix)))
            return true;
    return matches(trailingDotsSpaces(), path) || matches(dosDeviceSuffix(), path)
        || matches(tripleDotComponent(), path);
}

QString FsPaths::expandPath(const QString& path, const QString& base, PathStyle style)
{
    return expandPathAsGiven(path.trimmed(), base, style);
}

QString FsPaths::expandPathAsGiven(const QString& path, const QString& base, PathStyle style)
{
    if (path.contains(QChar(0)) || base.contains(QChar(0)))
        throw std::invalid_argument("Path contains null bytes");
    QString p = path;
    if (p.isEmpty())
        return normalizePath(base, style);
    if (isTildeForm(p))
        return normalizePath(expandTilde(p, style), style);
    // "/c/work" is how POSIX shells on Windows write C:\work; on a POSIX host it is a real path.
    if (style == PathStyle::windows && matches(posixDrivePattern(), p)) {
        QString rest = p.mid(2);
        rest.replace(u'/', u'\\');
        p = p[1].toUpper() + u':' + rest;
    }
    // A path with a root of its own ("\\x", "C:x") is not joined onto base either.
    if (pathRoot(p, style).isEmpty())
        p = joinPath(base, p, style);
    return normalizePath(p, style);
}

QString FsPaths::getDisplayPath(const QString& path, const QStringList& roots, PathStyle style)
{
    if (!path.isEmpty()) {
        for (const QString& root : roots) {
            const auto rel = relativePath(root, expandPath(path, root, style), style);
            if (rel && !rel->startsWith(QStringLiteral("..")))
                return *rel == u"." ? QString() : *rel;
        }
    }
    const auto home = homeFolder();
    if (home && !home->isEmpty() && path.startsWith(*home + pathSeparator(style)))
        return u'~' + path.mid(home->size());
    return path;
}

QString FsPaths::relativizeForDisplay(const QString& path, const QString& base, PathStyle style)
{
    const auto rel = relativePath(base, path, style);
    return toPosix(rel && !rel->startsWith(QStringLiteral("..")) ? *rel : path, style);
}

} // namespace tallisk
