/*
 * Cuts the text of a code block into a flat list of nodes, each a slice of the text with a class
 * name or, for plain text, none; joined in order, the slices give the input back.
 * highlightLanguageForFence turns a fence's info string into a language name, and
 * TokenHighlighter::parse picks a tokenizer by that name. Programming languages share
 * tokenizeCode, driven by a Language table, while data and markup formats have a scanner each. The
 * scanners walk the text from left to right and hand adjoining ranges to an Emitter, which merges
 * plain ones. They are tolerant: something left unclosed ends at the line's or the text's end
 * instead of failing.
 */
#include "app/dodedov_chat/render/code_highlighter.h"

#include <QtCore/QHash>
#include <QtCore/QSet>

namespace tallisk {

namespace {

// Splits a list at its blanks. Adjacent string literals are joined before this sees them, so a
// literal that is continued on the next line must end in a blank, or the words on both sides of
// the break fuse into one.
QSet<QString> words(const char* list)
{
    QSet<QString> out;
    for (const QString& w : QString::fromLatin1(list).split(u' ', Qt::SkipEmptyParts))
        out.insert(w);
    return out;
}

// What tokenizeCode needs to know about a language. The defaults describe one that has quoted
// strings, numbers and calls but no comments and no known words.
struct Language {
    QStringList lineComments;
    QList<std::pair<QString, QString>> blockComments;
    // The characters that open a string and close it again. A backtick listed here may run over
    // several lines; the others end with their line (see stringEnd).
    QString quotes = QStringLiteral("\"'");
    bool tripleQuotes = false;
    bool hashMeta = false;   // "#include", "#define" lines
    bool attributeMeta = false; // "#[derive(...)]"
    bool atMeta = false;     // "@Override", "@decorator"
    bool dollarVariables = false;
    bool dollarInNames = false;
    bool caseInsensitive = false;
    bool shortCharLiterals = false; // 'a' is a char, 'a alone a lifetime
    // Compared with the word as written, or with its lower-case form if caseInsensitive is set, so
    // the lists of such a language must be in lower case.
    QSet<QString> keywords, literals, builtIns;
    // Words after which the next word is a function's or a type's name. They are looked up only
    // for words that are also in keywords; one missing there has no effect here.
    QSet<QString> functionAfter, classAfter;
};

// The common part of C and C++. kCppExtra adds to it for C++, just as kTsExtra adds to the
// JavaScript words for TypeScript.
const char kCKeywords[] = "auto break case char const continue default do double else enum extern float for goto if inline int long "
                          "register restrict return short signed sizeof static struct switch typedef union unsigned void volatile while";
const char kCppExtra[] = "alignas alignof and asm bool catch class co_await co_return co_yield concept consteval constexpr constinit "
                         "const_cast decltype delete dynamic_cast explicit export final friend mutable namespace new noexcept "
                         "not operator or override private protected public reinterpret_cast requires static_assert static_cast "
                         "template this thread_local throw try typeid typename using virtual wchar_t char8_t char16_t char32_t";
const char kJsKeywords[] = "async await break case catch class const continue debugger default delete do else export extends "
                           "finally for from function if import in instanceof let new of return static super switch this throw "
                           "try typeof var void while with yield get set";
const char kTsExtra[] = "abstract any as boolean declare enum implements interface keyof namespace never number private protected "
                        "public readonly string symbol type unknown is infer satisfies";

// Fills the table for one name out of kCodeLanguages. A name without a branch gets the bare
// defaults, so a new language needs an entry in that list as well as a branch here.
Language makeLanguage(const QString& name)
{
    Language l;
    const QStringList cComments{QStringLiteral("//")};
    const QList<std::pair<QString, QString>> cBlock{{QStringLiteral("/*"), QStringLiteral("*/")}};
    if (name == QLatin1String("c") || name == QLatin1String("cpp")) {
        l.lineComments = cComments;
        l.blockComments = cBlock;
        l.hashMeta = true;
        l.keywords = words(kCKeywords);
        if (name == QLatin1String("cpp"))
            l.keywords += words(kCppExtra);
        l.literals = words("true false nullptr NULL");
        l.builtIns = words("std string vector map unordered_map set optional unique_ptr shared_ptr size_t printf "
                           "malloc free memcpy strlen cout cerr endl");
        l.classAfter = words("class struct union enum namespace");
    } else if (name == QLatin1String("javascript") || name == QLatin1String("typescript")) {
        l.lineComments = cComments;
        l.blockComments = cBlock;
        // The backtick makes template strings one token even across lines. An expression inside
        // such a string is coloured as part of it.
        l.quotes = QStringLiteral("\"'`");
        l.dollarInNames = true;
        // Decorators such as "@Component" exist in TypeScript only, as far as this table goes.
        l.atMeta = name == QLatin1String("typescript");
        l.keywords = words(kJsKeywords);
        if (name == QLatin1String("typescript"))
            l.keywords += words(kTsExtra);
        l.literals = words("true false null undefined NaN Infinity");
        l.builtIns = words("console window document Math JSON Object Array String Number Promise Map Set Error require module "
                           "exports process globalThis");
        l.functionAfter = words("function");
        l.classAfter = words("class interface extends implements");
    } else if (name == QLatin1String("python")) {
        l.lineComments = {QStringLiteral("#")};
        l.tripleQuotes = true;
        l.atMeta = true;
        l.keywords = words("and as assert async await break class continue def del elif else except finally for from global if "
                           "import in is lambda nonlocal not or pass raise return try while with yield match case");
        l.literals = words("True False None");
        l.builtIns = words("print len range str int float list dict set tuple open super isinstance enumerate zip map filter "
                           "sorted sum min max abs type object self cls any all repr iter next");
        l.functionAfter = words("def");
        l.classAfter = words("class");
    } else if (name == QLatin1String("java") || name == QLatin1String("kotlin") || name == QLatin1String("csharp")
               || name == QLatin1String("dart") || name == QLatin1String("swift")) {
        l.lineComments = cComments;
        l.blockComments = cBlock;
        l.atMeta = name != QLatin1String("csharp");
        l.hashMeta = name == QLatin1String("csharp");
        l.tripleQuotes = name == QLatin1String("kotlin") || name == QLatin1String("swift") || name == QLatin1String("dart");
        // The last branch has no test of its own and serves Swift. Another name added to the
        // condition above without a branch here would silently get Swift's keywords.
        const char* kw = nullptr;
        if (name == QLatin1String("java"))
            kw = "abstract assert break case catch class continue default do else enum extends final finally for if implements "
                 "import instanceof interface new package private protected public return static super switch synchronized "
                 "this throw throws try var void volatile while record sealed permits yield boolean byte char double float int "
                 "long short";
        else if (name == QLatin1String("kotlin"))
            kw = "abstract annotation as break by catch class companion const constructor continue crossinline data do else enum "
                 "external final finally for fun get if import in infix init inline inner interface internal is lateinit "
                 "noinline object open operator out override package private protected public reified return sealed set "
                 "super suspend tailrec this throw try typealias val var vararg when where while";
        else if (name == QLatin1String("csharp"))
            kw = "abstract as async await base bool break byte case catch char checked class const continue decimal default "
                 "delegate do double else enum event explicit extern finally fixed float for foreach get goto if implicit in int "
                 "interface internal is lock long namespace new object operator out override params partial private protected "
                 "public readonly record ref return sbyte sealed set short sizeof stackalloc static string struct switch this "
                 "throw try typeof uint ulong unchecked unsafe ushort using var virtual void volatile when where while yield";
        else if (name == QLatin1String("dart"))
            kw = "abstract as assert async await base break case catch class const continue covariant default deferred do "
                 "dynamic else enum export extends extension external factory final finally for get hide if implements import "
                 "in interface is late library mixin new on operator part required rethrow return sealed set show static super "
                 "switch sync this throw try typedef var void when while with yield";
        else
            kw = "actor associatedtype async await break case catch class continue default defer deinit do else enum extension "
                 "fallthrough fileprivate final for func guard if import in init inout internal is let mutating open operator "
                 "override private protocol public repeat rethrows return self Self some static struct subscript super switch "
                 "throw throws try typealias var where while";
        l.keywords = words(kw);
        l.literals = words("true false null nil");
        l.builtIns = words("String Int Long Double Float Boolean List Map Set Array Object System Console Math print println");
        // One list serves five languages. "fun" counts for Kotlin and "func" for Swift, because
        // only their keywords contain it; in the others a function is recognised by the "(" after
        // its name.
        l.functionAfter = words("fun func");
        l.classAfter = words("class interface enum struct object protocol extension record mixin");
    } else if (name == QLatin1String("go")) {
        l.lineComments = cComments;
        l.blockComments = cBlock;
        l.quotes = QStringLiteral("\"'`");
        l.keywords = words("break case chan const continue default defer else fallthrough for func go goto if import interface "
                           "map package range return select struct switch type var");
        l.literals = words("true false nil iota");
        l.builtIns = words("append cap close complex copy delete imag len make new panic print println real recover string int "
                           "int64 int32 uint uint64 byte rune float64 float32 bool error any");
        l.functionAfter = words("func");
        l.classAfter = words("type");
    } else if (name == QLatin1String("rust")) {
        l.lineComments = cComments;
        l.blockComments = cBlock;
        l.attributeMeta = true;
        // Rust writes lifetimes with the same mark as chars, so a single quote needs the extra
        // check in tokenizeCode.
        l.shortCharLiterals = true;
        l.keywords = words("as async await break const continue crate dyn else enum extern fn for if impl in let loop match mod "
                           "move mut pub ref return self Self static struct super trait type unsafe use where while");
        l.literals = words("true false None Some Ok Err");
        l.builtIns = words("i8 i16 i32 i64 i128 isize u8 u16 u32 u64 u128 usize f32 f64 bool char str String Vec Option Result "
                           "Box println format vec panic");
        l.functionAfter = words("fn");
        l.classAfter = words("struct enum trait impl type");
    } else if (name == QLatin1String("ruby")) {
        l.lineComments = {QStringLiteral("#")};
        l.blockComments = {{QStringLiteral("=begin"), QStringLiteral("=end")}};
        l.keywords = words("alias and begin break case class def defined do else elsif end ensure for if in module next not or "
                           "redo rescue retry return self super then undef unless until when while yield require");
        l.literals = words("true false nil");
        l.builtIns = words("puts print p attr_accessor attr_reader attr_writer raise lambda proc");
        l.functionAfter = words("def");
        l.classAfter = words("class module");
    } else if (name == QLatin1String("php")) {
        // Both marks start a comment, and they are tried in this order.
        l.lineComments = {QStringLiteral("//"), QStringLiteral("#")};
        l.blockComments = cBlock;
        l.dollarVariables = true;
        l.caseInsensitive = true;
        l.keywords = words("abstract and array as break case catch class clone const continue declare default do echo else "
                           "elseif empty enddeclare endfor endforeach endif endswitch endwhile extends final finally fn for "
                           "foreach function global if implements include include_once instanceof interface isset list match "
                           "namespace new or print private protected public readonly require require_once return static switch "
                           "throw trait try unset use var while yield");
        l.literals = words("true false null");
        l.functionAfter = words("function fn");
        l.classAfter = words("class interface trait");
    } else if (name == QLatin1String("bash")) {
        l.lineComments = {QStringLiteral("#")};
        l.dollarVariables = true;
        l.keywords = words("if then else elif fi for while until do done case esac in function select return break continue "
                           "local export readonly declare");
        l.literals = words("true false");
        l.builtIns = words("echo cd pwd ls cat grep sed awk printf read source exit set unset shift test eval exec trap kill "
                           "mkdir rm cp mv chmod chown find xargs sort head tail wc curl git");
    } else if (name == QLatin1String("sql")) {
        l.lineComments = {QStringLiteral("--")};
        l.blockComments = cBlock;
        l.quotes = QStringLiteral("'\"`");
        // "SELECT" and "select" are the same word here. Only the lookup is lowered; the text is
        // output as written.
        l.caseInsensitive = true;
        l.keywords = words("select from where and or not insert into values update set delete create table drop alter add index "
                           "primary key foreign references join left right inner outer full on as group by order having limit "
                           "offset distinct union all exists in is like between case when then else end begin commit rollback "
                           "transaction view trigger if default unique constraint with returning desc asc integer int text "
                           "varchar char real blob boolean date timestamp");
        l.literals = words("null true false");
        l.builtIns = words("count sum avg min max coalesce lower upper length substr now cast");
    }
    return l;
}

// Collects nodes in text order. The callers must pass ranges that follow on from each other
// without gaps: a plain run is kept just as its start and its latest end, so anything skipped
// inside it would still be output. It holds the code by reference, so the string has to outlive
// it.
class Emitter {
public:
    explicit Emitter(const QString& code) : code_(code) {}
    void plain(qsizetype from, qsizetype to)
    {
        // Empty ranges are ignored here and in token(), so scanners may pass a part that turned
        // out empty, such as a missing comment at a line's end.
        if (to <= from)
            return;
        // Only the first piece of a run sets its start; later ones move the end. Scanners that
        // pass plain text one character at a time thus still yield one node, and the two halves of
        // a surrogate pair stay together.
        if (plainFrom_ < 0)
            plainFrom_ = from;
        plainTo_ = to;
    }
    void token(qsizetype from, qsizetype to, const char* className)
    {
        if (to <= from)
            return;
        // No class means plain text, which joins the current run instead of becoming a node of its
        // own. This lets callers pass on the result of a lookup unchecked.
        if (!className) {
            plain(from, to);
            return;
        }
        // The plain text gathered so far precedes this token, so it has to go out first.
        flush();
        out_.append({QString::fromLatin1(className), code_.mid(from, to - from), {}});
    }
    // The token, and where the text goes on after it.
    qsizetype emit(qsizetype from, qsizetype to, const char* className)
    {
        token(from, to, className);
        return to;
    }
    QList<HighlightNode> take()
    {
        // The last plain run has no token after it that would push it out; without this the end of
        // the text would be lost. The list is moved away, so this is the last call on an Emitter.
        flush();
        return std::move(out_);
    }

private:
    void flush()
    {
        if (plainFrom_ >= 0)
            out_.append({std::nullopt, code_.mid(plainFrom_, plainTo_ - plainFrom_), {}});
        plainFrom_ = -1;
    }
    const QString& code_;
    QList<HighlightNode> out_;
    qsizetype plainFrom_ = -1, plainTo_ = 0;
};

bool isIdentStart(QChar c)
{
    // Letters of any script count, digits do not. The scanners therefore test for a number
    // separately.
    return c.isLetter() || c == u'_';
}

bool isIdentChar(QChar c)
{
    return c.isLetterOrNumber() || c == u'_';
}

qsizetype lineEnd(const QString& s, qsizetype i)
{
    // The position of the line break itself, which is not part of the line, or the text's size on
    // the last line. A start equal to the size is allowed and gives the size.
    const qsizetype e = s.indexOf(u'\n', i);
    return e < 0 ? s.size() : e;
}

// Calls line with the start and end of each line, the line break left plain.
template <typename F>
void eachLine(Emitter& out, const QString& s, F line)
{
    // A final line break does not produce an extra empty line: "a\n" calls line once with 0 and 1.
    // Empty lines in between are passed with equal start and end, so line must cope with an empty
    // range.
    for (qsizetype i = 0; i < s.size();) {
        const qsizetype end = lineEnd(s, i);
        line(i, end);
        out.plain(end, std::min(end + 1, s.size()));
        i = end + 1;
    }
}

// A quoted string from i (at the quote) to after its closing quote; a quote other than a
// backtick ends at the line's end when unclosed.
qsizetype stringEnd(const QString& s, qsizetype i, QChar quote)
{
    const qsizetype n = s.size();
    for (qsizetype j = i + 1; j < n; ++j) {
        const QChar c = s[j];
        // The character after a backslash is skipped whatever it is, so an escaped quote does not
        // close the string and an escaped line break does not end it. For "a\"b" with its quotes,
        // six characters, the result is i + 6.
        if (c == u'\\') {
            ++j;
            continue;
        }
        if (c == quote)
            return j + 1;
        // The line break is left out of the string, so the caller meets it as usual and an
        // unclosed quote spoils the colours of one line only.
        if (c == u'\n' && quote != u'`')
            return j;
    }
    return n;
}

// Takes suffixes, hexadecimal digits and digit separators along without checking them: "0xFFu",
// "1'000" and "10px" are each one number. i is the first character to test; if that one does not
// fit, i itself comes back.
qsizetype numberEnd(const QString& s, qsizetype i)
{
    const qsizetype n = s.size();
    qsizetype j = i;
    while (j < n) {
        const QChar c = s[j];
        if (c.isLetterOrNumber() || c == u'_' || c == u'.' || c == u'\'') {
            // An exponent's sign belongs to the number; "1..2" does not.
            if (c == u'.' && j + 1 < n && s[j + 1] == u'.')
                break;
            // "1.5e-3" stays whole: at the e, both it and the sign are stepped over. In "0x1e+5"
            // the e is a digit, so the number ends before the plus.
            if ((c == u'e' || c == u'E') && j + 1 < n && (s[j + 1] == u'+' || s[j + 1] == u'-') && !s.mid(i, 2).startsWith(u"0x"))
                ++j;
            ++j;
            continue;
        }
        break;
    }
    return j;
}

// Looks past blanks and tabs but not past a line break. At the end of the text it gives a null
// character, which matches none of the marks the callers compare it with.
QChar nextNonSpace(const QString& s, qsizetype i)
{
    while (i < s.size() && (s[i] == u' ' || s[i] == u'\t'))
        ++i;
    return i < s.size() ? s[i] : QChar();
}

// Each pass of the loop looks at one position, and the first rule that fits consumes at least one
// character. The order of the rules matters: comments and strings come before words, so that a
// keyword inside them is not coloured.
QList<HighlightNode> tokenizeCode(const QString& code, const Language& l)
{
    Emitter out(code);
    const qsizetype n = code.size();
    bool lineStart = true;
    // The class for the next word, set by a keyword such as "def" or "class". In "def run(x)", def
    // sets it, run takes it and clears it, and x is plain again.
    const char* pendingTitle = nullptr;
    qsizetype i = 0;
    // A script's first line is marked in any language, before the loop could take it for a comment
    // or for punctuation. lineStart stays true, and the loop goes on at the line break.
    if (code.startsWith(u"#!")) {
        i = lineEnd(code, 0);
        out.token(0, i, "meta");
    }
    while (i < n) {
        const QChar c = code[i];
        if (c == u'\n') {
            out.plain(i, i + 1);
            lineStart = true;
            ++i;
            continue;
        }
        // Blanks leave lineStart as it is, so an indented "#define" still counts as standing at
        // the start of its line. They leave pendingTitle alone too, as line breaks do, so a name
        // may be any distance from its keyword.
        if (c.isSpace()) {
            out.plain(i, i + 1);
            ++i;
            continue;
        }
        const bool atLineStart = lineStart;
        lineStart = false;
        if (l.hashMeta && atLineStart && c == u'#') {
            // A preprocessor line, with its backslash continuations.
            qsizetype e = lineEnd(code, i);
            // While the character before the line break is a backslash, the end moves on to the
            // next line's end. Thus "#define A \" and the "1" below it form one token. With e < n
            // there is a line break at e, so e + 1 is a valid start.
            while (e < n && e > i && code[e - 1] == u'\\')
                e = lineEnd(code, e + 1);
            i = out.emit(i, e, "meta");
            continue;
        }
        if (l.attributeMeta && c == u'#' && i + 1 < n && (code[i + 1] == u'[' || code[i + 1] == u'!')) {
            const qsizetype close = code.indexOf(u']', i);
            // Ends after the first "]" of the same line, or at the line's end if there is none, as
            // in "#[derive(Debug)]", which becomes one token.
            const qsizetype e = close < 0 || close > lineEnd(code, i) ? lineEnd(code, i) : close + 1;
            i = out.emit(i, e, "meta");
            continue;
        }
        // The break further down leaves only the inner loop; the flag carries the news that a
        // comment was consumed out to the main loop.
        bool done = false;
        for (const QString& lc : l.lineComments)
            if (QStringView(code).sliced(i).startsWith(lc)) {
                const qsizetype e = lineEnd(code, i);
                i = out.emit(i, e, "comment");
                done = true;
                break;
            }
        if (done)
            continue;
        for (const auto& [open, close] : l.blockComments)
            if (QStringView(code).sliced(i).startsWith(open)) {
                const qsizetype at = code.indexOf(close, i + open.size());
                const qsizetype e = at < 0 ? n : at + close.size();
                i = out.emit(i, e, "comment");
                done = true;
                break;
            }
        if (done)
            continue;
        // Must come before the single quotes: otherwise three quotes would be read as an empty
        // string followed by the start of another one, which ends at its line.
        if (l.tripleQuotes && (c == u'"' || c == u'\'') && QStringView(code).sliced(i).startsWith(QString(3, c))) {
            const qsizetype at = code.indexOf(QString(3, c), i + 3);
            const qsizetype e = at < 0 ? n : at + 3;
            i = out.emit(i, e, "string");
            continue;
        }
        if (l.quotes.contains(c)) {
            qsizetype e = stringEnd(code, i, c);
            // A char takes at most four units here: 'a' has three, '\n' has four. In "<'a>(x: &'a
            // str)" the next quote is eight units on, so the first one is passed as plain and the
            // a after it is read as an ordinary word.
            if (l.shortCharLiterals && c == u'\'' && (e - i > 4 || code[e - 1] != u'\'')) {
                // A lifetime or a loop label, not a char.
                out.plain(i, i + 1);
                ++i;
                continue;
            }
            i = out.emit(i, e, "string");
            pendingTitle = nullptr;
            continue;
        }
        // Tested before words, so the letters of "10px" go with the number. A dot opens a number
        // only if a digit follows, which keeps "x.y" out of this rule.
        if (c.isDigit() || (c == u'.' && i + 1 < n && code[i + 1].isDigit())) {
            const qsizetype e = numberEnd(code, i);
            i = out.emit(i, e, "number");
            continue;
        }
        if (l.dollarVariables && c == u'$' && i + 1 < n) {
            qsizetype e = i + 1;
            // The braced form ends at its "}" if that is on the same line, otherwise at the line's
            // end. The bare form takes a whole name, but just one digit or special character:
            // "$10" is the variable "$1" and then the number 0.
            if (code[e] == u'{') {
                const qsizetype close = code.indexOf(u'}', e);
                e = close < 0 || close > lineEnd(code, i) ? lineEnd(code, i) : close + 1;
            } else if (isIdentStart(code[e])) {
                while (e < n && isIdentChar(code[e]))
                    ++e;
            } else if (code[e].isDigit() || QStringLiteral("@#?$!*-").contains(code[e])) {
                ++e;
            }
            // A lone "$" moved e no further and falls through to the rules below. As the whole of
            // "$#" is consumed here, its "#" does not start a comment in Bash.
            if (e > i + 1) {
                i = out.emit(i, e, "variable");
                continue;
            }
        }
        if (l.atMeta && c == u'@' && i + 1 < n && isIdentStart(code[i + 1])) {
            qsizetype e = i + 1;
            // Dots are included, so "@app.route" is one token up to its parenthesis.
            while (e < n && (isIdentChar(code[e]) || code[e] == u'.'))
                ++e;
            i = out.emit(i, e, "meta");
            continue;
        }
        if (isIdentStart(c) || (l.dollarInNames && c == u'$')) {
            qsizetype e = i + 1;
            while (e < n && (isIdentChar(code[e]) || (l.dollarInNames && code[e] == u'$')))
                ++e;
            const QString word = code.mid(i, e - i);
            // Used for the lookups only. The output is cut from the text by position, so the
            // user's spelling is kept.
            const QString key = l.caseInsensitive ? word.toLower() : word;
            const char* cls = nullptr;
            // The first match wins. A name announced by the previous keyword comes before the word
            // lists, and those come before the test for a call, so "if (" stays a keyword while
            // "run (" becomes a function. A word that matches nothing keeps a null class and is
            // output as plain text.
            if (pendingTitle) {
                cls = pendingTitle;
                pendingTitle = nullptr;
            } else if (l.keywords.contains(key)) {
                cls = "keyword";
                if (l.functionAfter.contains(key))
                    pendingTitle = "title.function";
                else if (l.classAfter.contains(key))
                    pendingTitle = "title.class";
            } else if (l.literals.contains(key)) {
                cls = "literal";
            } else if (l.builtIns.contains(key)) {
                cls = "built_in";
            } else if (nextNonSpace(code, e) == u'(') {
                cls = "title.function";
            }
            i = out.emit(i, e, cls);
            continue;
        }
        // Punctuation ends a pending title ("class <T>" has none), except a receiver's "(" or "*".
        if (c != u'*' && c != u'(' && c != u'&')
            pendingTitle = nullptr;
        out.plain(i, i + 1);
        ++i;
    }
    return out.take();
}

// A scalar of a data file: a string, a number, a literal, or plain.
void emitValue(Emitter& out, const QString& s, qsizetype from, qsizetype to, const QSet<QString>& literals)
{
    // The caller has already set the limits of the value. The whole range is output, including
    // separators such as ":" or "=" at its start, which come out plain.
    qsizetype i = from;
    while (i < to) {
        const QChar c = s[i];
        if (c == u'"' || c == u'\'') {
            // stringEnd and numberEnd search the whole text and know nothing of the value's end,
            // so their result is cut at to. Without this a string could reach into a comment that
            // the caller outputs next.
            const qsizetype e = std::min(stringEnd(s, i, c), to);
            i = out.emit(i, e, "string");
        } else if (c.isDigit() || ((c == u'-' || c == u'+') && i + 1 < to && s[i + 1].isDigit())) {
            // Scanning starts one character on because the first may be a sign, which numberEnd
            // would not accept. For "-3" it starts at the 3.
            const qsizetype e = std::min(numberEnd(s, i + 1), to);
            i = out.emit(i, e, "number");
        } else if (c.isLetter()) {
            qsizetype e = i;
            // Hyphens belong to the word, so "no-cache" is looked up as a whole and not taken for
            // the literal "no". The comparison ignores case: "True" is a literal as well.
            while (e < to && (isIdentChar(s[e]) || s[e] == u'-'))
                ++e;
            i = out.emit(i, e, literals.contains(s.mid(i, e - i).toLower()) ? "literal" : nullptr);
        } else {
            out.plain(i, i + 1);
            ++i;
        }
    }
}

QList<HighlightNode> tokenizeJson(const QString& s)
{
    Emitter out(s);
    static const QSet<QString> literals = words("true false null");
    const qsizetype n = s.size();
    for (qsizetype i = 0; i < n;) {
        const QChar c = s[i];
        if (c == u'"') {
            const qsizetype e = stringEnd(s, i, c);
            // A string followed by a colon is a key: in {"a": "b"} the first gets "attr", the
            // second "string". The colon must be on the same line as the key.
            i = out.emit(i, e, nextNonSpace(s, e) == u':' ? "attr" : "string");
        } else if (c.isDigit() || c == u'-' || c.isLetter()) {
            qsizetype e = i + 1;
            // Signs are accepted within the run so that "-1.5e+3" reaches emitValue in one piece,
            // which then decides between number, literal and plain.
            while (e < n && (s[e].isLetterOrNumber() || s[e] == u'.' || s[e] == u'+' || s[e] == u'-'))
                ++e;
            emitValue(out, s, i, e, literals);
            i = e;
        } else {
            out.plain(i, i + 1);
            ++i;
        }
    }
    return out.take();
}

// The text before a comment mark that follows a blank (or starts the line).
qsizetype commentStart(const QString& s, qsizetype from, qsizetype to, const QString& marks)
{
    // Holds the quote that is open at the moment, or null outside a string. A mark inside quotes
    // is part of the value.
    QChar quote;
    for (qsizetype i = from; i < to; ++i) {
        const QChar c = s[i];
        if (!quote.isNull()) {
            if (c == quote)
                quote = QChar();
        } else if (c == u'"' || c == u'\'') {
            // In "a#b # c" the first "#" follows a letter and is skipped; the second follows a
            // blank, so its position is returned. With no comment the result is to, which gives
            // the callers an empty comment range.
            quote = c;
        } else if (marks.contains(c) && (i == from || s[i - 1].isSpace())) {
            return i;
        }
    }
    return to;
}

QList<HighlightNode> tokenizeYaml(const QString& s)
{
    Emitter out(s);
    static const QSet<QString> literals = words("true false null yes no on off ~");
    eachLine(out, s, [&](qsizetype i, qsizetype end) {
        // Found first, because it bounds both the key and the value: a colon inside a comment must
        // not make the text before it a key.
        const qsizetype comment = commentStart(s, i, end, QStringLiteral("#"));
        qsizetype p = i;
        // Steps over the indentation and the dashes of list items, so that in "  - name: web" the
        // key starts at the n.
        while (p < comment && (s[p] == u' ' || s[p] == u'-' || s[p] == u'\t'))
            ++p;
        if (QStringView(s).sliced(i, end - i).trimmed() == u"---") {
            out.token(i, end, "meta");
        } else {
            out.plain(i, p);
            const qsizetype colon = s.indexOf(u':', p);
            const bool isKey = colon >= 0 && colon < comment && (colon + 1 == comment || colon + 1 == end || s[colon + 1] == u' ')
                               && s[p] != u'"' && s[p] != u'\'';
            if (isKey) {
                p = out.emit(p, colon, "attr");
            }
            // Starts at the colon if there was a key, else at the first character after the
            // indentation. "name: web # main" gives the key, then ": web " as plain text, then the
            // comment.
            emitValue(out, s, p, comment, literals);
            out.token(comment, end, "comment");
        }
    });
    return out.take();
}

QList<HighlightNode> tokenizeIni(const QString& s)
{
    Emitter out(s);
    static const QSet<QString> literals = words("true false on off yes no");
    eachLine(out, s, [&](qsizetype i, qsizetype end) {
        qsizetype p = i;
        while (p < end && s[p].isSpace())
            ++p;
        out.plain(i, p);
        if (p < end && (s[p] == u';' || s[p] == u'#')) {
            out.token(p, end, "comment");
        } else if (p < end && s[p] == u'[') {
            out.token(p, end, "section");
        } else {
            const qsizetype eq = s.indexOf(u'=', p);
            qsizetype valueFrom = p;
            // indexOf may find a "=" on a later line, which does not count for this one. A line
            // without its own "=" has no key and is treated as a value from its first character
            // on.
            if (eq >= 0 && eq < end) {
                qsizetype keyEnd = eq;
                while (keyEnd > p && s[keyEnd - 1].isSpace())
                    --keyEnd;
                out.token(p, keyEnd, "attr");
                // The value range starts right behind the key, not behind the "=", so the blanks
                // and the sign between them are output too. For "port = 80 ; web" the nodes are
                // "port", " = ", "80", a blank and "; web".
                valueFrom = keyEnd;
            }
            const qsizetype comment = commentStart(s, valueFrom, end, QStringLiteral("#;"));
            emitValue(out, s, valueFrom, comment, literals);
            out.token(comment, end, "comment");
        }
    });
    return out.take();
}

QList<HighlightNode> tokenizeCss(const QString& s)
{
    Emitter out(s);
    const qsizetype n = s.size();
    // The number of open braces. At 0 names are read as selectors, inside braces as declarations,
    // which decides whether "#abc" is an id or a colour value.
    int depth = 0;
    for (qsizetype i = 0; i < n;) {
        const QChar c = s[i];
        if (QStringView(s).sliced(i).startsWith(u"/*")) {
            const qsizetype at = s.indexOf(QStringLiteral("*/"), i + 2);
            const qsizetype e = at < 0 ? n : at + 2;
            i = out.emit(i, e, "comment");
            continue;
        }
        if (c == u'"' || c == u'\'') {
            const qsizetype e = stringEnd(s, i, c);
            i = out.emit(i, e, "string");
            continue;
        }
        auto identEnd = [&](qsizetype from) {
            // Unlike a name in a programming language, one in CSS may contain hyphens, as in
            // "font-size".
            while (from < n && (isIdentChar(s[from]) || s[from] == u'-'))
                ++from;
            return from;
        };
        if (c == u'{' || c == u'}') {
            // Kept from going below 0, so one stray "}" does not turn the selectors that follow
            // into declarations.
            depth = std::max(0, depth + (c == u'{' ? 1 : -1));
            out.plain(i, i + 1);
            ++i;
            continue;
        }
        if (c == u'@' && i + 1 < n && isIdentStart(s[i + 1])) {
            const qsizetype e = identEnd(i + 1);
            i = out.emit(i, e, "keyword");
            continue;
        }
        if (depth == 0) {
            if ((c == u'.' || c == u'#' || c == u':') && i + 1 < n && (isIdentStart(s[i + 1]) || s[i + 1] == u':')) {
                // With a double colon the name starts two characters on, so "::before" is one
                // token like ":hover".
                const qsizetype e = identEnd(s[i + 1] == u':' ? i + 2 : i + 1);
                i = out.emit(i, e, c == u'.' ? "selector-class" : c == u'#' ? "selector-id" : "selector-pseudo");
            } else if (isIdentStart(c)) {
                const qsizetype e = identEnd(i);
                i = out.emit(i, e, "selector-tag");
            } else {
                out.plain(i, i + 1);
                ++i;
            }
            continue;
        }
        if (isIdentStart(c) || (c == u'-' && i + 1 < n && (isIdentStart(s[i + 1]) || s[i + 1] == u'-'))) {
            // A name before a colon is a property, any other is a plain value: in "color: red"
            // only color gets a class. The colon may be preceded by blanks.
            const qsizetype e = identEnd(i + 1);
            i = out.emit(i, e, nextNonSpace(s, e) == u':' ? "attribute" : nullptr);
        } else if (c.isDigit() || (c == u'#' && i + 1 < n && s[i + 1].isLetterOrNumber())
                   || (c == u'.' && i + 1 < n && s[i + 1].isDigit())) {
            qsizetype e = i + 1;
            while (e < n && (s[e].isLetterOrNumber() || s[e] == u'.' || s[e] == u'%'))
                ++e;
            i = out.emit(i, e, "number");
        } else if (c == u'!' && QStringView(s).sliced(i).startsWith(u"!important")) {
            // "!important" is 10 characters long, which is the step used here and on the next
            // line.
            out.token(i, i + 10, "meta");
            i += 10;
        } else {
            out.plain(i, i + 1);
            ++i;
        }
    }
    return out.take();
}

QList<HighlightNode> tokenizeXml(const QString& s)
{
    Emitter out(s);
    const qsizetype n = s.size();
    for (qsizetype i = 0; i < n;) {
        const QStringView rest = QStringView(s).sliced(i);
        auto until = [&](const QString& close, const char* cls) {
            // Starts behind the two opening characters and, through the captured reference, moves
            // i past the closing mark. Without a closing mark the rest of the text gets the class.
            const qsizetype at = s.indexOf(close, i + 2);
            const qsizetype e = at < 0 ? n : at + close.size();
            i = out.emit(i, e, cls);
        };
        // Has to be tested before "<!", which also fits a comment: as a declaration it would
        // already end at the first ">" inside the comment.
        if (rest.startsWith(u"<!--")) {
            until(QStringLiteral("-->"), "comment");
        } else if (rest.startsWith(u"<?") || rest.startsWith(u"<!")) {
            until(QStringLiteral(">"), "meta");
        } else if (s[i] == u'<' && i + 1 < n && (isIdentStart(s[i + 1]) || s[i + 1] == u'/')) {
            // The bracket, with its slash in a closing tag, stays plain, and only the name behind
            // it gets a class. A "<" followed by anything else, as in "a < b", does not come here
            // and is ordinary text.
            qsizetype p = i + (s[i + 1] == u'/' ? 2 : 1);
            out.plain(i, p);
            qsizetype e = p;
            while (e < n && (isIdentChar(s[e]) || s[e] == u'-' || s[e] == u':' || s[e] == u'.'))
                ++e;
            out.token(p, e, "name");
            // Attributes up to the tag's end.
            while (e < n && s[e] != u'>') {
                const QChar c = s[e];
                if (c == u'"' || c == u'\'') {
                    // The value is taken up to the same quote, so a ">" inside it does not end the
                    // tag: <a title="x>y"> is one tag.
                    const qsizetype q = s.indexOf(c, e + 1);
                    const qsizetype qe = q < 0 ? n : q + 1;
                    e = out.emit(e, qe, "string");
                } else if (isIdentStart(c)) {
                    qsizetype a = e;
                    while (a < n && (isIdentChar(s[a]) || s[a] == u'-' || s[a] == u':'))
                        ++a;
                    e = out.emit(e, a, "attr");
                } else {
                    out.plain(e, e + 1);
                    ++e;
                }
            }
            // Outputs the closing ">". If the text ended inside the tag, e equals n, the range is
            // empty and the loop ends.
            out.plain(e, std::min(e + 1, n));
            i = std::min(e + 1, n);
        } else {
            out.plain(i, i + 1);
            ++i;
        }
    }
    return out.take();
}

QList<HighlightNode> tokenizeMarkdown(const QString& s)
{
    Emitter out(s);
    // Carried from line to line by the lambda below. Any line starting with a fence mark flips it,
    // so a fence that is left open makes all later lines code.
    bool inFence = false;
    eachLine(out, s, [&](qsizetype i, qsizetype end) {
        const QStringView line = QStringView(s).sliced(i, end - i);
        const QStringView trimmed = line.trimmed();
        if (trimmed.startsWith(u"```") || trimmed.startsWith(u"~~~")) {
            inFence = !inFence;
            out.token(i, end, "code");
        } else if (inFence) {
            // Tested before headings and quotes, so that a "# comment" in a fenced script is not
            // taken for a section.
            out.token(i, end, "code");
        } else if (line.startsWith(u'#')) {
            out.token(i, end, "section");
        } else if (trimmed.startsWith(u'>')) {
            out.token(i, end, "quote");
        } else {
            qsizetype p = i;
            while (p < end && s[p] == u' ')
                ++p;
            out.plain(i, p);
            // The blank after the mark is required; "**bold**" and "-5" are therefore not list
            // items.
            if (p + 1 < end && (s[p] == u'-' || s[p] == u'*' || s[p] == u'+') && s[p + 1] == u' ') {
                out.token(p, p + 1, "bullet");
                ++p;
            }
            while (p < end) {
                if (s[p] == u'`') {
                    const qsizetype close = s.indexOf(u'`', p + 1);
                    // The closing backtick has to be on this line, as the search itself runs
                    // through the whole text. If it is not, the backtick is output like any other
                    // character.
                    if (close > p && close < end) {
                        out.token(p, close + 1, "code");
                        p = close + 1;
                        continue;
                    }
                }
                out.plain(p, p + 1);
                ++p;
            }
        }
    });
    return out.take();
}

// The names that tokenizeCode serves. knows() and parse() both go by this list, and each name in
// it has a branch in makeLanguage.
const QStringList kCodeLanguages{"c",    "cpp",   "javascript", "typescript", "python", "java", "kotlin", "csharp", "dart",
                                 "swift", "go",    "rust",       "ruby",       "php",    "bash", "sql"};

} // namespace

bool TokenHighlighter::knows(const QString& language)
{
    // Must list the same formats that parse() tests for one by one. Aliases such as "yml" are not
    // known here; highlightLanguageForFence has to resolve them first.
    static const QSet<QString> data{"json", "yaml", "ini", "css", "xml", "markdown"};
    return kCodeLanguages.contains(language) || data.contains(language);
}

// No value means that the language is not known. Empty code in a known language gives an empty
// list instead, so a caller can tell the two apart.
std::optional<QList<HighlightNode>> TokenHighlighter::parse(const QString& code, const QString& language) const
{
    if (language == QLatin1String("json"))
        return tokenizeJson(code);
    if (language == QLatin1String("yaml"))
        return tokenizeYaml(code);
    if (language == QLatin1String("ini"))
        return tokenizeIni(code);
    if (language == QLatin1String("css"))
        return tokenizeCss(code);
    if (language == QLatin1String("xml"))
        return tokenizeXml(code);
    if (language == QLatin1String("markdown"))
        return tokenizeMarkdown(code);
    if (!kCodeLanguages.contains(language))
        return std::nullopt;
    // Building a table splits several word lists, so each is made once, on first use, and kept for
    // the rest of the run. All instances share this hash and it is filled without a lock, so calls
    // must not overlap on several threads.
    static QHash<QString, Language> languages;
    auto it = languages.find(language);
    if (it == languages.end())
        it = languages.insert(language, makeLanguage(language));
    // The table is passed by reference into the hash, which holds because nothing is inserted
    // while tokenizeCode runs.
    return tokenizeCode(code, *it);
}

const CodeHighlighter& builtInHighlighter()
{
    // One instance, made on the first call and kept until the program ends, so callers may hold on
    // to the reference.
    static const TokenHighlighter highlighter;
    return highlighter;
}

QString highlightLanguageForFence(const QString& info)
{
    static const QHash<QString, QString> aliases{
        {"c++", "cpp"},         {"cxx", "cpp"},     {"cc", "cpp"},        {"hpp", "cpp"},      {"h", "c"},
        {"js", "javascript"},   {"jsx", "javascript"}, {"mjs", "javascript"}, {"node", "javascript"},
        {"ts", "typescript"},   {"tsx", "typescript"}, {"py", "python"},  {"python3", "python"}, {"kt", "kotlin"},
        {"kts", "kotlin"},      {"cs", "csharp"},   {"c#", "csharp"},     {"golang", "go"},    {"rs", "rust"},
        {"rb", "ruby"},         {"sh", "bash"},     {"shell", "bash"},    {"zsh", "bash"},     {"console", "bash"},
        {"yml", "yaml"},        {"toml", "ini"},    {"cfg", "ini"},       {"conf", "ini"},     {"html", "xml"},
        {"svg", "xml"},         {"md", "markdown"}, {"jsonc", "json"},    {"postgresql", "sql"}, {"sqlite", "sql"},
        {"mysql", "sql"},
    };
    // The first word of the info string, as GitHub reads it.
    const QString word = info.trimmed().section(u' ', 0, 0).section(u'{', 0, 0).toLower();
    // A word without an alias stands for itself, so proper names such as "python" need no entry
    // above.
    const QString language = aliases.value(word, word);
    // The result is either a name that parse() accepts or an empty string. An empty info string
    // and an unknown word both end up as the latter.
    return TokenHighlighter::knows(language) ? language : QString();
}

} // namespace tallisk
