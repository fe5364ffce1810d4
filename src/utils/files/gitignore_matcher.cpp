#include "utils/files/gitignore_matcher.h"

#include <QtCore/QVarLengthArray>

#include <algorithm>

namespace tallisk {

namespace {

// One piece of a pattern's body, as the expression spells it.
enum class Piece {
    literal,    // one character, escaped
    star,       // "[^/]*"
    anyChar,    // "[^/]"
    anyText,    // ".*"
    anyFolders, // "(?:.*/)?", only at the start of the body
    charClass,  // "[...]", kept as expression text
};
struct Token {
    Piece piece;
    QChar c;          // literal
    QString classRe;  // charClass
};

struct Parsed {
    bool negated = false;
    bool anyFolderPrefix = false; // no "/" in the pattern: it may match below any folder
    bool folder = false;          // trailing "/": the match may go on below a "/"
    std::vector<Token> body;
};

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

std::vector<Token> tokenize(const QString& text)
{
    std::vector<Token> out;
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n;) {
        const QChar c = text[i];
        if (c == u'*' && i + 1 < n && text[i + 1] == u'*') {
            const bool before = i == 0 || text[i - 1] == u'/';
            const bool after = i + 2 == n || text[i + 2] == u'/';
            if (!(before && after)) {
                out.push_back({Piece::star, {}, {}});
                i += 2;
            } else if (n == 2 || i != 0) {
                out.push_back({Piece::anyText, {}, {}});
                i += 2;
            } else {
                out.push_back({Piece::anyFolders, {}, {}});
                i += 3;
            }
        } else if (c == u'*') {
            out.push_back({Piece::star, {}, {}});
            ++i;
        } else if (c == u'?') {
            out.push_back({Piece::anyChar, {}, {}});
            ++i;
        } else if (c == u'[') {
            const qsizetype close = text.indexOf(u']', i + 1);
            if (close < 0) {
                out.push_back({Piece::literal, c, {}});
                ++i;
            } else {
                out.push_back({Piece::charClass, {}, convertClass(QStringView(text).mid(i + 1, close - i - 1))});
                i = close + 1;
            }
        } else {
            out.push_back({Piece::literal, c, {}});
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
    if (!r.negated && p.startsWith(u'#'))
        p.clear();
    bool anchored = false;
    if (p.endsWith(u'/')) {
        r.folder = true;
        p.chop(1);
    }
    if (p.startsWith(u'/')) {
        anchored = true;
        p.remove(0, 1);
    }
    r.anyFolderPrefix = !anchored && !p.contains(u'/');
    r.body = tokenize(p);
    return r;
}

// ASCII punctuation gets a backslash (a harmless identity escape where it is not syntax);
// other characters stand for themselves.
QString escapedLiteral(QChar c)
{
    if (c.unicode() == 0)
        return QStringLiteral("\\x00");
    if (c.unicode() < 0x80 && !c.isLetterOrNumber() && c != u'_')
        return QString(u'\\') + c;
    return QString(c);
}

QString sourceOf(const Parsed& p)
{
    QString re = QStringLiteral("^");
    if (p.anyFolderPrefix)
        re += QStringLiteral("(?:.*/)?");
    for (const Token& t : p.body) {
        switch (t.piece) {
        case Piece::literal:
            re += escapedLiteral(t.c);
            break;
        case Piece::star:
            re += QStringLiteral("[^/]*");
            break;
        case Piece::anyChar:
            re += QStringLiteral("[^/]");
            break;
        case Piece::anyText:
            re += QStringLiteral(".*");
            break;
        case Piece::anyFolders:
            re += QStringLiteral("(?:.*/)?");
            break;
        case Piece::charClass:
            re += t.classRe;
            break;
        }
    }
    if (p.folder)
        re += QStringLiteral("(/.*)?");
    re += u'$';
    return re;
}

// Which literal test stands for a pattern's expression. They hold on "plain" paths only (no
// line break, which "." and "$" treat specially, and no surrogate, which the expression reads
// as one character): there "." and "[^/]" take any one code unit but "/" and "$" is the end.
// Candidates are the path and each prefix ending before a "/" (at index > 0).
enum class Shape {
    name,    // any folders, then the literal: "foo", "**/a/b", "out/"
    suffix,  // any folders, "*", the literal: "*.md", "*"
    exact,   // the literal: "/build", "a/b", "/out/"
    prefix,  // the literal, then "**": "src/**", "**"
    general, // anything else: the expression, behind necessary literal checks
};

struct Rule {
    Shape shape = Shape::general;
    bool folder = false;
    bool negated = false;
    bool valid = false;
    QString literal;  // name, suffix, exact, prefix
    QString head;     // general: the path starts with it
    QString tail;     // general: a matching candidate ends with it
    QString required; // general: the path contains it
};

Rule classify(const Parsed& p, bool valid)
{
    Rule r;
    r.folder = p.folder;
    r.negated = p.negated;
    r.valid = valid;
    bool anyFolders = p.anyFolderPrefix;
    auto it = p.body.begin();
    if (it != p.body.end() && it->piece == Piece::anyFolders) {
        anyFolders = true;
        ++it;
    }
    // The rest as items: runs of literals joined, runs of "*" folded into one.
    struct Item {
        Piece piece;
        QString text;
    };
    std::vector<Item> items;
    for (; it != p.body.end(); ++it) {
        if (it->piece == Piece::literal && !items.empty() && items.back().piece == Piece::literal)
            items.back().text += it->c;
        else if (it->piece == Piece::star && !items.empty() && items.back().piece == Piece::star)
            continue;
        else
            items.push_back({it->piece, it->piece == Piece::literal ? QString(it->c) : QString()});
    }
    const auto is = [&](std::initializer_list<Piece> pieces) {
        return std::equal(items.begin(), items.end(), pieces.begin(), pieces.end(),
                          [](const Item& item, Piece piece) { return item.piece == piece; });
    };
    const auto literalAt = [&](size_t i) { return i < items.size() ? items[i].text : QString(); };
    if (anyFolders && (is({}) || is({Piece::literal}))) {
        r.shape = Shape::name;
        r.literal = literalAt(0);
    } else if (anyFolders && !p.folder && (is({Piece::star}) || is({Piece::star, Piece::literal}))) {
        r.shape = Shape::suffix;
        r.literal = literalAt(1);
    } else if (!anyFolders && (is({}) || is({Piece::literal}))) {
        r.shape = Shape::exact;
        r.literal = literalAt(0);
    } else if (is({Piece::anyText}) || (!anyFolders && is({Piece::literal, Piece::anyText}))) {
        r.shape = Shape::prefix;
        r.literal = items.size() == 2 ? items[0].text : QString();
    } else {
        if (!anyFolders && !items.empty() && items.front().piece == Piece::literal)
            r.head = items.front().text;
        if (!p.folder && !items.empty() && items.back().piece == Piece::literal)
            r.tail = items.back().text;
        for (const Item& item : items)
            if (item.piece == Piece::literal && item.text.size() > r.required.size())
                r.required = item.text;
    }
    return r;
}

bool isPlain(QStringView s)
{
    for (const QChar ch : s) {
        const char16_t c = ch.unicode();
        if (c < 0x20 || c == 0x85 || c == 0x2028 || c == 0x2029 || (c >= 0xd800 && c <= 0xdfff))
            return false;
    }
    return true;
}

// Where the candidates end: the path's end, then each "/" at an index above 0.
using Ends = QVarLengthArray<qsizetype, 32>;

bool anyCandidateMatches(const JsRegExp& regex, QStringView path, const Ends& ends, const QString& tail)
{
    for (const qsizetype e : ends) {
        const QStringView candidate = path.left(e);
        if (!tail.isEmpty() && !candidate.endsWith(tail))
            continue;
        if (regex.matchFrom(candidate.toString(), 0))
            return true;
    }
    return false;
}

bool endsWithAt(QStringView path, qsizetype end, const QString& literal)
{
    return end >= literal.size() && path.mid(end - literal.size(), literal.size()) == literal;
}

bool ruleMatches(const Rule& r, const JsRegExp& regex, QStringView path, const Ends& ends)
{
    const qsizetype n = r.literal.size();
    switch (r.shape) {
    case Shape::name:
        if (r.folder) {
            // "(/.*)?" lets the name stand anywhere that is followed by a "/" or the end.
            for (qsizetype j = path.indexOf(r.literal); j >= 0; j = path.indexOf(r.literal, j + 1)) {
                const qsizetype e = j + n;
                if ((j == 0 || path[j - 1] == u'/') && (e == path.size() || path[e] == u'/'))
                    return true;
            }
            return false;
        }
        for (const qsizetype e : ends)
            if (endsWithAt(path, e, r.literal) && (e == n || path[e - n - 1] == u'/'))
                return true;
        return false;
    case Shape::suffix:
        for (const qsizetype e : ends)
            if (endsWithAt(path, e, r.literal))
                return true;
        return false;
    case Shape::exact:
        if (!path.startsWith(r.literal))
            return false;
        if (path.size() == n)
            return true;
        return path[n] == u'/' && (r.folder || n > 0);
    case Shape::prefix:
        return path.startsWith(r.literal);
    case Shape::general:
        if (!r.head.isEmpty() && !path.startsWith(r.head))
            return false;
        if (!r.required.isEmpty() && !path.contains(r.required))
            return false;
        return anyCandidateMatches(regex, path, ends, r.tail);
    }
    return false;
}

} // namespace

struct GitIgnoreMatcher::Rules {
    std::vector<Rule> list;
};

GitIgnoreMatcher::GitIgnoreMatcher(const QStringList& patterns)
{
    auto rules = std::make_shared<Rules>();
    patterns_.reserve(patterns.size());
    rules->list.reserve(size_t(patterns.size()));
    for (const QString& p : patterns) {
        const Parsed parsed = parsePattern(p);
        // ECMAScript semantics, as the patterns are written for: "$" is the true end (not a
        // place before a final line break) and "." and "[^/]" read single UTF-16 code units.
        Pattern compiled{parsed.negated, JsRegExp::compile(sourceOf(parsed))};
        rules->list.push_back(classify(parsed, compiled.regex.isValid()));
        patterns_ << compiled;
    }
    rules_ = std::move(rules);
}

QString GitIgnoreMatcher::regexSource(const QString& pattern)
{
    return sourceOf(parsePattern(pattern));
}

bool GitIgnoreMatcher::ignores(const QString& path) const
{
    QStringView view = path;
    QString converted;
    if (path.contains(u'\\')) {
        converted = path;
        converted.replace(u'\\', u'/');
        view = converted;
    }
    while (view.startsWith(u"./"))
        view = view.mid(2);
    if (view.startsWith(u'/'))
        view = view.mid(1);

    Ends ends{view.size()};
    for (qsizetype i = view.size() - 1; i > 0; --i)
        if (view[i] == u'/')
            ends.append(i);
    const bool plain = isPlain(view);

    // The last pattern that matches decides, so look from the end and stop at the first.
    const std::vector<Rule>& rules = rules_->list;
    for (qsizetype i = patterns_.size() - 1; i >= 0; --i) {
        const Rule& r = rules[size_t(i)];
        if (!r.valid)
            continue;
        const JsRegExp& regex = patterns_[i].regex;
        if (plain ? ruleMatches(r, regex, view, ends) : anyCandidateMatches(regex, view, ends, {}))
            return !r.negated;
    }
    return false;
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
    if (result.isEmpty() || result == u".." || result.startsWith(up) || !pathRoot(result, style).isEmpty())
        return std::nullopt;
    return result;
}

} // namespace tallisk
