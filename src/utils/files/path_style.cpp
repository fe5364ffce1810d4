/*
 * Takes file paths apart and compares them purely as text, by posix or Windows rules according to
 * the style passed in, without asking the file system. A path is first split into a root, which is
 * the part ".." may not eat into, and a list of names with "." and ".." worked out; normalizing,
 * relative paths and containment tests build on that parsed form. The dirname and basename
 * functions instead cut the original string, using just the root's length, so the names they
 * return keep their spelling. As links are not resolved, "a/link/.." becomes "a" wherever link
 * points.
 */
#include "utils/files/path_style.h"

#include <QtCore/QStringList>

namespace tallisk {

namespace {

bool isDriveLetter(QChar c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }

Qt::CaseSensitivity caseRule(PathStyle style)
{
    return style == PathStyle::windows ? Qt::CaseInsensitive : Qt::CaseSensitive;
}

// The two flags differ on Windows: "\x" is fixed but not absolute, since its drive is unknown, and
// "C:x" is neither, since it depends on drive C's current folder. A path without a root keeps the
// defaults: empty text and length 0.
struct Root {
    QString text;          // normal form
    // Counts input characters, so it can differ from the size of text: "//srv/share/x" has length
    // 11, while its text "\\srv\share\" has 12 characters.
    qsizetype length = 0;  // characters of the input it covers
    bool absolute = false;
    bool fixed = false;    // ".." cannot climb above it
};

// The name starting at `from` (up to the next separator) and where it ends.
QStringView nameAt(const QString& s, qsizetype from, PathStyle style, qsizetype* end)
{
    qsizetype i = from;
    while (i < s.size() && !isPathSeparator(s.at(i), style))
        ++i;
    *end = i;
    return QStringView(s).mid(from, i - from);
}

qsizetype skipSeparators(const QString& s, qsizetype i, PathStyle style)
{
    while (i < s.size() && isPathSeparator(s.at(i), style))
        ++i;
    return i;
}

// The order of the cases matters. Device paths are tried before UNC ones, or "\\?\C:\x" would be
// read as server "?" with share "C:".
Root windowsRoot(const QString& s)
{
    constexpr PathStyle w = PathStyle::windows;
    const auto sep = [&](qsizetype i) { return i < s.size() && isPathSeparator(s.at(i), w); };
    Root r;
    if (sep(0) && sep(1)) {
        if (s.size() >= 3 && (s.at(2) == u'?' || s.at(2) == u'.') && (s.size() == 3 || sep(3))) {
            // Device path: the prefix and the volume after it ("C:", "UNC\server\share", "pipe").
            r.text = u"\\\\"_qs + s.at(2) + u'\\';
            r.absolute = r.fixed = true;
            qsizetype end = 0;
            const qsizetype at = skipSeparators(s, 3, w);
            const QStringView volume = nameAt(s, at, w, &end);
            r.length = at;
            if (volume.isEmpty())
                return r;
            // For "\\?\C:\a" the text becomes "\\?\C:\" and the length 6, which stops before the
            // separator; parse skips that one itself.
            r.text += volume + u'\\';
            r.length = end;
            // Server and share join the root, so ".." cannot climb out of a share:
            // "\\?\UNC\srv\share\.." stays at the share. If either is missing, the root ends at
            // the last name found.
            if (volume.compare(u"UNC", Qt::CaseInsensitive) == 0) {
                for (int k = 0; k < 2; ++k) {
                    const qsizetype next = skipSeparators(s, r.length, w);
                    const QStringView part = nameAt(s, next, w, &end);
                    if (part.isEmpty())
                        break;
                    r.text += part + u'\\';
                    r.length = end;
                }
            }
            return r;
        }
        qsizetype serverEnd = 0, shareEnd = 0;
        const QStringView server = nameAt(s, 2, w, &serverEnd);
        const QStringView share = nameAt(s, skipSeparators(s, serverEnd, w), w, &shareEnd);
        if (!server.isEmpty() && !share.isEmpty()) {
            r.text = u"\\\\"_qs + server + u'\\' + share + u'\\';
            r.length = shareEnd;
            r.absolute = r.fixed = true;
            return r;
        }
        // "\\server" without a share is no UNC root; read it as rooted on the current drive.
    }
    // "C:\x" has the root "C:\", while "C:x" has "C:" without a separator, so that putting the
    // names back after it does not turn it into a path from the drive's root.
    if (s.size() >= 2 && isDriveLetter(s.at(0)) && s.at(1) == u':') {
        if (sep(2)) {
            r.text = s.left(2) + u'\\';
            r.length = 3;
            r.absolute = r.fixed = true;
        } else {
            r.text = s.left(2);
            r.length = 2;
        }
        return r;
    }
    if (sep(0)) {
        r.text = u"\\"_qs;
        r.length = 1;
        r.fixed = true;
    }
    return r;
}

Root rootOf(const QString& s, PathStyle style)
{
    if (style == PathStyle::windows)
        return windowsRoot(s);
    Root r;
    if (s.startsWith(u'/')) {
        r.text = u"/"_qs;
        r.length = 1;
        r.absolute = r.fixed = true;
    }
    return r;
}

struct ParsedPath {
    Root root;
    QStringList names; // normalized: no "." or empty names, ".." only at the front
};

// Walks the names once from left to right, using the list as a stack. "a/../../b" pushes "a", pops
// it, keeps the second ".." because nothing is left to pop, and gives "../b". Under a fixed root
// that second ".." is dropped, so "/a/../../b" gives "/b".
ParsedPath parse(const QString& s, PathStyle style)
{
    ParsedPath p;
    p.root = rootOf(s, style);
    qsizetype i = p.root.length;
    while (i < s.size()) {
        i = skipSeparators(s, i, style);
        if (i >= s.size())
            break;
        qsizetype end = 0;
        const QStringView name = nameAt(s, i, style, &end);
        i = end;
        if (name == u".")
            continue;
        if (name == u"..") {
            if (!p.names.isEmpty() && p.names.back() != u"..")
                p.names.removeLast();
            else if (!p.root.fixed)
                p.names.append(u".."_qs);
            continue;
        }
        p.names.append(name.toString());
    }
    return p;
}

// Root text brings its own trailing separator where one belongs, so the names are appended
// directly. A path that cancels out, such as "a/..", becomes "." and not an empty string.
QString format(const ParsedPath& p, PathStyle style)
{
    QString out = p.root.text + p.names.join(pathSeparator(style));
    return out.isEmpty() ? u"."_qs : out;
}

// Strips trailing separators that are not part of the root.
qsizetype trimmedEnd(const QString& s, const Root& root, PathStyle style)
{
    qsizetype end = s.size();
    while (end > root.length && isPathSeparator(s.at(end - 1), style))
        --end;
    return end;
}

// Neither list may be shorter than count; within checks the sizes before it calls this.
bool sameNames(const QStringList& a, const QStringList& b, qsizetype count, PathStyle style)
{
    for (qsizetype i = 0; i < count; ++i)
        if (a.at(i).compare(b.at(i), caseRule(style)) != 0)
            return false;
    return true;
}

// Whether `path` is `folder` or below it, and then how many names deeper.
bool within(const QString& path, const QString& folder, PathStyle style, qsizetype* depth)
{
    // Whole names are compared, not characters, so "/ab" is not within "/a". Roots must match too,
    // which keeps "\a" apart from "C:\a". The depth is written just on success.
    const ParsedPath p = parse(path, style);
    const ParsedPath f = parse(folder, style);
    if (p.root.text.compare(f.root.text, caseRule(style)) != 0 || p.names.size() < f.names.size()
        || !sameNames(p.names, f.names, f.names.size(), style))
        return false;
    // A relative path that climbs out first ("../x" against ".") is not below its start.
    for (qsizetype i = f.names.size(); i < p.names.size(); ++i)
        if (p.names.at(i) == u"..")
            return false;
    *depth = p.names.size() - f.names.size();
    return true;
}

} // namespace

PathStyle hostPathStyle()
{
#ifdef Q_OS_WIN
    return PathStyle::windows;
#else
    return PathStyle::posix;
#endif
}

QChar pathSeparator(PathStyle style) { return style == PathStyle::windows ? u'\\' : u'/'; }

// On posix a backslash is an ordinary character of a name, so "a\b" is one name there.
bool isPathSeparator(QChar c, PathStyle style)
{
    return c == u'/' || (style == PathStyle::windows && c == u'\\');
}

bool isAbsolutePath(const QString& path, PathStyle style) { return rootOf(path, style).absolute; }

QString pathRoot(const QString& path, PathStyle style) { return rootOf(path, style).text; }

namespace {

// Whether a posix path already has the form normalizePath gives it: no empty, "." or ".." names
// and no trailing separator. Most paths a decision meets are such, and keep their text.
bool isNormalPosixPath(const QString& s)
{
    // The root is the one normal path that ends in a separator, so it has to be let through before
    // the next check.
    if (s == u"/")
        return true;
    if (s.isEmpty() || s.endsWith(u'/'))
        return false;
    for (qsizetype start = s.startsWith(u'/') ? 1 : 0; start <= s.size();) {
        qsizetype end = s.indexOf(u'/', start);
        if (end < 0)
            end = s.size();
        const QStringView name = QStringView(s).mid(start, end - start);
        if (name.isEmpty() || name == u"." || name == u"..")
            return false;
        start = end + 1;
    }
    return true;
}

} // namespace

QString normalizePath(const QString& path, PathStyle style)
{
    if (style == PathStyle::posix && isNormalPosixPath(path))
        return path;
    return format(parse(path, style), style);
}

// A child with a leading separator does not replace the base: "/a" and "/b" give "/a/b". A ".." in
// the child can still climb out of the base, as "/a" and "../b" give "/b", so callers that need
// confinement must test the result with isPathInside.
QString joinPath(const QString& base, const QString& child, PathStyle style)
{
    if (base.isEmpty())
        return normalizePath(child, style);
    if (child.isEmpty())
        return normalizePath(base, style);
    // "C:" + "x" stays on drive C's current folder ("C:x"), not its root.
    const bool driveRelative = style == PathStyle::windows && base.size() == 2 && base.at(1) == u':'
        && isDriveLetter(base.at(0));
    // A second separator would change the meaning on Windows: "\" and "a\b" would become "\\a\b",
    // which reads as server a with share b.
    if (driveRelative || isPathSeparator(base.back(), style))
        return normalizePath(base + child, style);
    return normalizePath(base + pathSeparator(style) + child, style);
}

QString pathDirname(const QString& path, PathStyle style)
{
    const Root root = rootOf(path, style);
    qsizetype end = trimmedEnd(path, root, style);
    if (end <= root.length)
        return root.text.isEmpty() ? u"."_qs : root.text;
    // Drops the last name, then the separators before it, so "/a//b/" gives "/a". The rest is
    // returned as written, not normalized.
    while (end > root.length && !isPathSeparator(path.at(end - 1), style))
        --end;
    while (end > root.length && isPathSeparator(path.at(end - 1), style))
        --end;
    if (end <= root.length)
        return root.text.isEmpty() ? u"."_qs : root.text;
    return path.left(end);
}

// A path that is nothing but a root has an empty basename, while "a/b/" gives "b".
QString pathBasename(const QString& path, PathStyle style)
{
    const Root root = rootOf(path, style);
    const qsizetype end = trimmedEnd(path, root, style);
    qsizetype start = end;
    while (start > root.length && !isPathSeparator(path.at(start - 1), style))
        --start;
    return path.mid(start, end - start);
}

// The result includes the dot, and the last one counts: "x.tar.gz" gives ".gz".
QString pathExtension(const QString& path, PathStyle style)
{
    const QString name = pathBasename(path, style);
    const qsizetype dot = name.lastIndexOf(u'.');
    // A leading dot names a hidden file, not an extension; "." and ".." have none either.
    if (dot <= 0 || name.count(u'.') == name.size())
        return {};
    return name.mid(dot);
}

// Treats from as a folder. From "/a/b/c" to "/a/d" one name is shared, so two ".." and then "d"
// give "../../d". Different roots, such as two drives or an absolute and a relative path, have no
// answer.
std::optional<QString> relativePath(const QString& from, const QString& to, PathStyle style)
{
    const ParsedPath f = parse(from, style);
    const ParsedPath t = parse(to, style);
    if (f.root.text.compare(t.root.text, caseRule(style)) != 0)
        return std::nullopt;
    qsizetype common = 0;
    while (common < f.names.size() && common < t.names.size()
           && f.names.at(common).compare(t.names.at(common), caseRule(style)) == 0)
        ++common;
    QStringList out;
    for (qsizetype i = common; i < f.names.size(); ++i) {
        if (f.names.at(i) == u"..")
            return std::nullopt; // the name of the folder we would come back through is unknown
        out.append(u".."_qs);
    }
    for (qsizetype i = common; i < t.names.size(); ++i)
        out.append(t.names.at(i));
    return out.isEmpty() ? u"."_qs : out.join(pathSeparator(style));
}

bool pathsEqual(const QString& a, const QString& b, PathStyle style)
{
    return normalizePath(a, style).compare(normalizePath(b, style), caseRule(style)) == 0;
}

// A path counts as starting with itself; isPathInside differs in asking for a depth above 0.
bool pathStartsWith(const QString& path, const QString& prefix, PathStyle style)
{
    qsizetype depth = 0;
    return within(path, prefix, style, &depth);
}

bool isPathInside(const QString& path, const QString& folder, PathStyle style)
{
    qsizetype depth = 0;
    return within(path, folder, style, &depth) && depth > 0;
}

// Swaps separators without normalizing. Posix paths are left alone, because a backslash there may
// belong to a name.
QString toNativeSeparators(const QString& path, PathStyle style)
{
    if (style == PathStyle::posix)
        return path;
    QString out = path;
    out.replace(u'/', u'\\');
    return out;
}

QString fromNativeSeparators(const QString& path, PathStyle style)
{
    if (style == PathStyle::posix)
        return path;
    QString out = path;
    out.replace(u'\\', u'/');
    return out;
}

} // namespace tallisk
