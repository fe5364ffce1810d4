/*
 * Decides whether a path is ignored by translating gitignore-style patterns into anchored regular
 * expressions. The constructor runs each pattern through parsePattern(), which handles the markers
 * at its ends and leaves the wildcards to convertBody() and convertClass(). ignores() then tries
 * the compiled list, in the given order, on the path and its parent folders. relativeToCwd()
 * stands apart from the list and turns a path into one below the working folder, or nothing.
 */
#include "utils/gitignore_matcher.h"

namespace tallisk {

namespace {

struct Parsed {
    bool negated = false;
    QString source;
};

void appendLiteral(QString& out, QChar c)
{
    out += QRegularExpression::escape(QString(c));
}

QString convertClass(QStringView text)
{
    if (text.isEmpty())
        return QStringLiteral("(?!)"); // an empty class matches no character
    QString body;
    qsizetype i = 0;
    if (text[0] == u'!') {
        body += u'^';
        i = 1;
    } else if (text[0] == u'^') {
        // Escaped so that it stands for itself: "^a" becomes "[\^a]", which matches "^" or "a".
        body += QStringLiteral("\\^");
        i = 1;
    }
    if (body == u"^" && i == text.size())
        return QStringLiteral("[\\s\\S]"); // "[!]": any character but nothing excluded
    for (; i < text.size(); ++i) {
        // "[" inside a class is plain; escaping it keeps "[:name:]" from meaning a named class.
        if (text[i] == u'[')
            body += QStringLiteral("\\[");
        else
            body += text[i];
    }
    return u'[' + body + u']';
}

QString convertBody(const QString& text)
{
    QString out;
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n;) {
        const QChar c = text[i];
        if (c == u'*' && i + 1 < n && text[i + 1] == u'*') {
            // Two stars may cross folders only when they fill a whole segment; in "a**b" they act
            // like one star and stop at "/".
            const bool before = i == 0 || text[i - 1] == u'/';
            const bool after = i + 2 == n || text[i + 2] == u'/';
            if (!(before && after)) {
                out += QStringLiteral("[^/]*");
                i += 2;
            } else if (n == 2 || i != 0) {
                out += QStringLiteral(".*");
                i += 2;
            } else {
                out += QStringLiteral("(?:.*/)?");
                i += 3;
            }
        } else if (c == u'*') {
            out += QStringLiteral("[^/]*");
            ++i;
        } else if (c == u'?') {
            out += QStringLiteral("[^/]");
            ++i;
        } else if (c == u'[') {
            const qsizetype close = text.indexOf(u']', i + 1);
            // Without a closing bracket there is no class, so the "[" is matched as a plain
            // character.
            if (close < 0) {
                out += QStringLiteral("\\[");
                ++i;
            } else {
                out += convertClass(QStringView(text).mid(i + 1, close - i - 1));
                i = close + 1;
            }
        } else {
            appendLiteral(out, c);
            ++i;
        }
    }
    return out;
}

Parsed parsePattern(QString p)
{
    Parsed r;
    if (p.startsWith(u'!')) {
        r.negated = true;
        p.remove(0, 1);
    } else if (p.startsWith(QStringLiteral("\\!"))) {
        p.remove(0, 1);
    }
    // After a "!" the "#" is an ordinary character, so "!#x" negates the name "#x".
    if (!r.negated && p.startsWith(u'#'))
        p.clear();
    bool folder = false;
    bool anchored = false;
    if (p.endsWith(u'/')) {
        folder = true;
        p.chop(1);
    }
    if (p.startsWith(u'/')) {
        anchored = true;
        p.remove(0, 1);
    }
    QString re = QStringLiteral("^");
    if (!anchored && !p.contains(u'/'))
        re += QStringLiteral("(?:.*/)?");
    re += convertBody(p);
    if (folder)
        re += QStringLiteral("(/.*)?");
    re += u'$';
    r.source = re;
    return r;
}

QString normalizePath(QString path)
{
    // Must come first, so that ".\a" turns into "./a" and loses its prefix in the loop.
    path.replace(u'\\', u'/');
    while (path.startsWith(QStringLiteral("./")))
        path.remove(0, 2);
    if (path.startsWith(u'/'))
        path.remove(0, 1);
    return path;
}

} // namespace

GitIgnoreMatcher::GitIgnoreMatcher(const QStringList& patterns)
{
    patterns_.reserve(patterns.size());
    for (const QString& p : patterns) {
        const Parsed parsed = parsePattern(p);
        Pattern compiled{parsed.negated, QRegularExpression(parsed.source)};
        // Compiles the expression now, so the first match does not bear that cost.
        compiled.regex.optimize();
        patterns_ << compiled;
    }
}

QString GitIgnoreMatcher::regexSource(const QString& pattern)
{
    return parsePattern(pattern).source;
}

bool GitIgnoreMatcher::ignores(const QString& path) const
{
    const QString normalized = normalizePath(path);
    QStringList candidates{normalized};
    // Adds the parent folders, so a pattern that names a folder covers what lies below it: "a/b/c"
    // also tries "a/b" and "a".
    for (qsizetype cut = normalized.lastIndexOf(u'/'); cut > 0; cut = normalized.lastIndexOf(u'/', cut - 1))
        candidates << normalized.left(cut);

    bool result = false;
    for (const Pattern& p : patterns_) {
        // A class such as "[z-a]" gives an expression that does not compile; that pattern is
        // passed over and the others still count.
        if (!p.regex.isValid())
            continue;
        for (const QString& c : candidates) {
            if (p.regex.match(c).hasMatch()) {
                // Only the inner loop ends here, so the last matching pattern decides: with
                // "*.log" then "!keep.log", "keep.log" turns true and then false.
                result = !p.negated;
                break;
            }
        }
    }
    return result;
}

std::optional<QString> GitIgnoreMatcher::relativeToCwd(const QString& path, const QString& cwd, PathStyle style)
{
    QString base = cwd;
    if (base.size() > 1 && base.endsWith(pathSeparator(style)))
        base.chop(1);
    QString result = path;
    // Any root counts: "\\x" and "C:x" cannot be read as relative to cwd as they stand.
    if (!pathRoot(path, style).isEmpty()) {
        const auto rel = relativePath(base, path, style);
        if (!rel)
            return std::nullopt; // another drive
        result = *rel;
    }
    const QString up = QStringLiteral("..") + pathSeparator(style);
    // The separator in the prefix keeps names such as "..x" usable. A path without a root skipped
    // the block above and is tested as it was given.
    if (result.isEmpty() || result == u".." || result.startsWith(up) || !pathRoot(result, style).isEmpty())
        return std::nullopt;
    return result;
}

} // namespace tallisk
