/*
 * Compiles search globs to regular expressions and rewrites typed globs to suit the folder being
 * searched. A matcher builds two expressions from one translation: one must cover the whole text,
 * the other may stop where a folder name ends. The remaining functions work on text alone: one
 * splits a field into globs, one makes a glob relative to the search path, and both that one and
 * the choice of a search's starting folder rely on cutting a glob at its literal base folder.
 */
#include "services/search/glob_matcher.h"

#include "services/search/search_paths.h"

namespace tallisk {

namespace {
bool isRegexSpecial(QChar c)
{
    static const QString special = QStringLiteral(".+^$()|\\[]");
    return special.contains(c);
}

const QRegularExpression& drivePrefix()
{
    static const QRegularExpression re(QStringLiteral("^[A-Za-z]:/"));
    return re;
}
} // namespace

namespace {
// The glob as a regex body without anchors. Within one segment no character is a "/", so there
// "?" and "**" are kept from reaching past it.
QString regexBody(const QString& g, bool withinSegment)
{
    const QString any = withinSegment ? QStringLiteral("[^/]") : QStringLiteral(".");
    QString re;
    for (qsizetype i = 0; i < g.size(); ++i) {
        const QChar c = g[i];
        if (c == u'*' && i + 1 < g.size() && g[i + 1] == u'*') {
            re += any + u'*';
            ++i;
            if (i + 1 < g.size() && g[i + 1] == u'/')
                ++i;
        } else if (c == u'*') {
            re += QStringLiteral("[^/]*");
        } else if (c == u'?') {
            re += any;
        } else if (c == u'{') {
            // The first "}" closes the group, so braces do not nest. Alternatives are escaped
            // whole: "{a,b*}" matches "a" or a literal "b*".
            const qsizetype close = g.indexOf(u'}', i + 1);
            if (close < 0)
                throw GlobFormatError("unterminated glob brace at " + std::to_string(i));
            QStringList alts;
            for (const QString& alt : g.mid(i + 1, close - i - 1).split(u','))
                alts << QRegularExpression::escape(alt);
            re += QStringLiteral("(?:") + alts.join(u'|') + u')';
            i = close;
        } else if (isRegexSpecial(c)) {
            re += u'\\';
            re += c;
        } else {
            re += c;
        }
    }
    return re;
}

// A glob is plain text from the model; whatever it compiles to must not throw later.
QRegularExpression compiled(const QString& re)
{
    QRegularExpression out(re);
    // An empty negative lookahead cannot succeed, so an expression that fails to compile matches
    // nothing.
    return out.isValid() ? out : QRegularExpression(QStringLiteral("(?!)"));
}
} // namespace

GlobMatcher::GlobMatcher(const QString& glob)
{
    // Decided before the leading slash is dropped: "/build" is tied to the start of the path,
    // while "build" matches a segment at any depth.
    basenameOnly_ = !glob.contains(u'/');
    const QString g = glob.startsWith(u'/') ? glob.mid(1) : glob;
    regex_ = compiled(u'^' + regexBody(g, false) + u'$');
    // One pass over the whole path: a match that ends where a segment ends is a match of that
    // folder, so no folder is matched on its own.
    const QString start = basenameOnly_ ? QStringLiteral("(?:^|/)") : QStringLiteral("^");
    // For "src" this gives "(?:^|/)src(?=/|$)", which finds "a/src/b.h" but not "a/srcs/b.h".
    withinRegex_ = compiled(start + regexBody(g, basenameOnly_) + QStringLiteral("(?=/|$)"));
}

bool GlobMatcher::matchesPathOrFolder(const QString& path) const
{
    return withinRegex_.match(path).hasMatch();
}

bool GlobMatcher::matches(const QString& path) const
{
    if (basenameOnly_) {
        const qsizetype cut = std::max(path.lastIndexOf(u'/'), path.lastIndexOf(u'\\'));
        return regex_.match(path.mid(cut + 1)).hasMatch();
    }
    return regex_.match(path).hasMatch();
}

QStringList splitGlobPatterns(const QString& field)
{
    QStringList out;
    QString current;
    int depth = 0;
    for (QChar c : field) {
        if (c == u'{')
            ++depth;
        else if (c == u'}' && depth > 0)
            --depth;
        // Depth is already updated for this character. "*.{ts, tsx} *.js" gives "*.{ts,tsx}" and
        // "*.js": inside braces the comma stays and the space is dropped.
        if (depth == 0 && (c.isSpace() || c == u',')) {
            if (!current.isEmpty())
                out << current;
            current.clear();
            continue;
        }
        if (depth > 0 && c.isSpace())
            continue;
        current += c;
    }
    if (!current.isEmpty())
        out << current;
    return out;
}

QStringList normalizeSearchGlob(const QString& glob, const QString& baseDir, const QString& searchPath)
{
    QString g = glob.trimmed();
    bool exclusion = false;
    if (g.startsWith(u'!')) {
        exclusion = true;
        g.remove(0, 1);
    }
    g.replace(u'\\', u'/');
    while (g.startsWith(QLatin1String("./")))
        g.remove(0, 2);
    if (g.isEmpty())
        return {};
    if (g.startsWith(u'/') || drivePrefix().match(g).hasMatch()) {
        auto [base, rest] = extractGlobBaseDirectory(g);
        if (!base.isEmpty() && searchPaths::isWithinWindowsForm(searchPath, base)) {
            const QString q = searchPaths::relativeSlash(searchPath, base);
            if (!q.startsWith(QLatin1String(".."))) {
                g = q == u"." ? rest : q + u'/' + rest;
            }
        }
    }
    QStringList out{g};
    if (!baseDir.isEmpty() && baseDir != searchPath) {
        const QString s = searchPaths::relativeSlash(baseDir, searchPath);
        if (!s.isEmpty() && s != u"." && !s.startsWith(QLatin1String("..")) && g.startsWith(s + u'/')
            && g.size() > s.size() + 1)
            out << g.mid(s.size() + 1);
    }
    // The "!" was taken off so that the path steps see a plain glob; each resulting form needs it
    // back.
    if (exclusion) {
        for (QString& o : out)
            o.prepend(u'!');
    }
    return out;
}

std::pair<QString, QString> extractGlobBaseDirectory(const QString& glob, PathStyle style)
{
    const bool exclusion = glob.startsWith(u'!');
    const QStringView body = QStringView(glob).mid(exclusion ? 1 : 0);
    qsizetype end = body.size();
    for (qsizetype i = 0; i < body.size(); ++i) {
        const QChar c = body[i];
        if (c == u'*' || c == u'?' || c == u'[' || c == u'{') {
            end = i;
            break;
        }
    }
    qsizetype cut = end - 1;
    while (cut >= 0 && !isPathSeparator(body[cut], style))
        --cut;
    if (cut < 0)
        return {QString(), glob};
    QString base = body.left(cut).toString();
    QString rest = body.mid(cut + 1).toString();
    if (exclusion)
        rest.prepend(u'!');
    const QString root = pathRoot(base, style);
    if (base.isEmpty())
        base = pathSeparator(style);
    else if (style == PathStyle::windows && root.size() == base.size() && root.endsWith(u':'))
        base = root + pathSeparator(style); // "C:" alone would mean drive C's current folder
    return {base, rest};
}

std::pair<QString, QString> globSearchStart(const QString& path, const QString& pattern, PathStyle style)
{
    // Absolute as the platform reads it: any root but a bare drive ("C:x" is relative).
    const QString root = pathRoot(pattern, style);
    if (root.isEmpty() || (style == PathStyle::windows && root.endsWith(u':')))
        return {path, pattern};
    auto [base, rest] = extractGlobBaseDirectory(pattern, style);
    if (base.isEmpty())
        return {path, pattern};
    return {base, rest};
}

} // namespace tallisk
