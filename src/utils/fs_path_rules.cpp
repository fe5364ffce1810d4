/*
 * Splits, folds, joins and compares path strings by text alone, under POSIX or Windows rules
 * picked by the style argument, without touching the disk. The work rests on root(), which finds
 * where the root ends, and on segments(), which breaks the rest into names. normalize() builds on
 * both, equals() and relative() compare normalized text, and isWithin() reads the answer of
 * relative(). No state is kept between calls.
 */
#include "utils/fs_path_rules.h"

#include <QtCore/QStringList>

namespace tallisk {

namespace {

bool isDriveLetter(QChar c)
{
    // Only ASCII letters count, so another letter before a colon does not make a drive.
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
}

QStringList segments(QStringView rest, FsPathStyle style)
{
    QStringList out;
    QString current;
    for (QChar c : rest) {
        if (FsPathRules::isSeparator(c, style)) {
            // Empty pieces are dropped: "a//b/" gives "a" and "b", so callers need no handling for
            // doubled or trailing separators.
            if (!current.isEmpty())
                out << current;
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.isEmpty())
        out << current;
    return out;
}

QString canonicalRoot(const QString& root, FsPathStyle style)
{
    if (style == FsPathStyle::posix)
        return root;
    QString r = root;
    r.replace(u'/', u'\\');
    return r;
}

} // namespace

FsPathStyle hostFsPathStyle()
{
#ifdef Q_OS_WIN
    return FsPathStyle::windows;
#else
    return FsPathStyle::posix;
#endif
}

QChar FsPathRules::separator(FsPathStyle style)
{
    return style == FsPathStyle::windows ? u'\\' : u'/';
}

bool FsPathRules::isSeparator(QChar c, FsPathStyle style)
{
    return c == u'/' || (style == FsPathStyle::windows && c == u'\\');
}

QString FsPathRules::root(const QString& path, FsPathStyle style)
{
    if (style == FsPathStyle::posix)
        return path.startsWith(u'/') ? QStringLiteral("/") : QString();
    // Answers false past the end, so short paths such as "" or "C:" can be probed without a length
    // check.
    const auto sep = [&](qsizetype i) { return i < path.size() && isSeparator(path[i], style); };
    if (sep(0) && sep(1)) {
        // UNC "\\server\share\" (also device forms "\\?\" and "\\.\").
        qsizetype i = 2;
        int parts = 0;
        // Each pass takes one name, and i ends on the separator after the second. For "\\?\C:\x"
        // it stops at index 6, so the root is the first 7 characters, "\\?\C:\". A path that ends
        // sooner is returned whole.
        while (i < path.size() && parts < 2) {
            while (i < path.size() && !sep(i))
                ++i;
            ++parts;
            if (parts < 2 && i < path.size())
                ++i;
        }
        return path.left(std::min(i + 1, path.size()));
    }
    // "C:\x" has the root "C:\" but "C:x" only "C:"; isAbsolute(), normalize() and join() depend
    // on that difference.
    if (path.size() >= 2 && isDriveLetter(path[0]) && path[1] == u':')
        return sep(2) ? path.left(3) : path.left(2);
    return sep(0) ? path.left(1) : QString();
}

bool FsPathRules::isAbsolute(const QString& path, FsPathStyle style)
{
    const QString r = root(path, style);
    if (style == FsPathStyle::windows && r.size() == 2 && r[1] == u':')
        return false; // "C:foo" is relative to the drive's current folder
    return !r.isEmpty();
}

QString FsPathRules::normalize(const QString& path, FsPathStyle style)
{
    const QString r = root(path, style);
    // "C:" does not end in a separator and so is not rooted: "C:..\x" keeps its "..", while
    // "C:\..\x" becomes "C:\x".
    const bool rooted = !r.isEmpty() && isSeparator(r.back(), style);
    QStringList out;
    for (const QString& s : segments(QStringView(path).mid(r.size()), style)) {
        if (s == u".")
            continue;
        if (s == u"..") {
            // A ".." cancels the name before it but not another "..": "a/../../b" empties the
            // list, then keeps the second ".." and gives "../b". Under a real root there is
            // nothing above, so it is dropped.
            if (!out.isEmpty() && out.last() != u"..")
                out.removeLast();
            else if (!rooted)
                out << s;
            continue;
        }
        out << s;
    }
    QString body = out.join(separator(style));
    QString head = canonicalRoot(r, style);
    // Brings both spellings of a bare share together: "\\server\share" gains a separator here and
    // loses it below, so it ends as the same text as "\\server\share\".
    if (style == FsPathStyle::windows && head.size() > 2 && head.startsWith(u"\\\\") && !head.endsWith(u'\\'))
        head += u'\\';
    if (head.isEmpty() && body.isEmpty())
        return QStringLiteral(".");
    if (body.isEmpty() && head.size() > 3 && head.endsWith(u'\\') && head.startsWith(u"\\\\"))
        head.chop(1); // "\\server\share" without a trailing separator
    return head + body;
}

QString FsPathRules::join(const QString& a, const QString& b, FsPathStyle style)
{
    if (b.isEmpty())
        return a;
    // Any root in b wins, even a drive without a separator: joining "C:x" onto "D:\a" gives "C:x".
    if (a.isEmpty() || isAbsolute(b, style) || !root(b, style).isEmpty())
        return b;
    if (isSeparator(a.back(), style))
        return a + b;
    // A separator after a bare drive would change the meaning: "C:" and "foo" must give "C:foo",
    // not the absolute "C:\foo".
    if (style == FsPathStyle::windows && a.size() == 2 && a[1] == u':')
        return a + b;
    return a + separator(style) + b;
}

QString FsPathRules::dirname(const QString& path, FsPathStyle style)
{
    // Text up to the last separator, as written (not normalised).
    const QString r = root(path, style);
    // No step may cut into the root. For "/a/b/" end drops to 4, cut moves back to 3 just after
    // the separator, and the last loop takes it to 2, giving "/a".
    qsizetype end = path.size();
    while (end > r.size() && isSeparator(path[end - 1], style))
        --end;
    qsizetype cut = end;
    while (cut > r.size() && !isSeparator(path[cut - 1], style))
        --cut;
    // A single name is left after the root: "/a" gives "/", and "a" gives ".".
    if (cut <= r.size())
        return r.isEmpty() ? QStringLiteral(".") : r;
    while (cut > r.size() && isSeparator(path[cut - 1], style))
        --cut;
    return cut <= r.size() ? r : path.left(cut);
}

QString FsPathRules::basename(const QString& path, FsPathStyle style)
{
    const QString r = root(path, style);
    const QStringList segs = segments(QStringView(path).mid(r.size()), style);
    return segs.isEmpty() ? QString() : segs.last();
}

bool FsPathRules::equals(const QString& a, const QString& b, FsPathStyle style)
{
    const QString na = normalize(a, style);
    const QString nb = normalize(b, style);
    return style == FsPathStyle::windows ? na.compare(nb, Qt::CaseInsensitive) == 0 : na == nb;
}

std::optional<QString> FsPathRules::relative(const QString& path, const QString& from, FsPathStyle style)
{
    const Qt::CaseSensitivity cs = style == FsPathStyle::windows ? Qt::CaseInsensitive : Qt::CaseSensitive;
    const QString np = normalize(path, style);
    const QString nf = normalize(from, style);
    const QString rp = root(np, style);
    const QString rf = root(nf, style);
    // Without a shared root no chain of ".." can lead from one to the other, as with "C:\a" and
    // "D:\a".
    if (rp.compare(rf, cs) != 0)
        return std::nullopt;
    const QStringList ps = segments(QStringView(np).mid(rp.size()), style);
    QStringList fs = segments(QStringView(nf).mid(rf.size()), style);
    // normalize() writes an empty relative path as ".", which must count as zero levels, or it
    // would add a needless "..".
    if (fs.size() == 1 && fs[0] == u".")
        fs.clear();
    QStringList pss = ps;
    if (pss.size() == 1 && pss[0] == u".")
        pss.clear();
    qsizetype common = 0;
    while (common < pss.size() && common < fs.size() && pss[common].compare(fs[common], cs) == 0)
        ++common;
    // normalize() leaves ".." only at the front, so checking the first unshared name is enough.
    // From "../b" to "../a" the ".." is shared and the answer is "../a"; from "../b" to "a" there
    // is no answer.
    if (common < fs.size() && fs[common] == u"..")
        return std::nullopt; // cannot climb out of an unknown relative base
    QStringList out;
    for (qsizetype i = common; i < fs.size(); ++i)
        out << QStringLiteral("..");
    for (qsizetype i = common; i < pss.size(); ++i)
        out << pss[i];
    return out.isEmpty() ? QStringLiteral(".") : out.join(separator(style));
}

bool FsPathRules::isWithin(const QString& folder, const QString& path, FsPathStyle style)
{
    const auto rel = relative(path, folder, style);
    if (!rel)
        return false;
    // The separator is part of the test so that a name which merely begins with two dots, such as
    // "..cache", still counts as inside.
    return *rel == u"." || !(*rel == u".." || rel->startsWith(QStringLiteral("..") + separator(style)));
}

} // namespace tallisk
