/*
 * Runs JavaScript regular expressions on PCRE2. Compiling reads the flags, parses the pattern in
 * one recursive descent that writes an equivalent PCRE2 pattern as it goes, and hands that text to
 * the engine with options the translation relies on. Syntax errors travel as an exception inside
 * and end as text in the object, which then matches nothing. Searching, testing, replacing and
 * splitting work on the compiled code and plain QString offsets; exec alone writes state between
 * calls, in lastIndex_.
 */
#include "utils/js_regexp.h"

// Must come before the header: it makes the unsuffixed names mean the 16-bit library, whose code
// units are QString's own, so pattern and subject need no conversion and the offsets returned are
// QString indexes.
#define PCRE2_CODE_UNIT_WIDTH 16
#include <pcre2.h>

#include <QtCore/QHash>

#include <new>
#include <set>
#include <vector>

namespace tallisk {

namespace {

// Lies above the last code point, 10FFFF, so comparing it with a character, digit or range simply
// fails and the parser can look ahead without bounds checks.
constexpr char32_t kEnd = 0xFFFFFFFF;

struct SyntaxError {
    QString message;
};

bool isAsciiDigit(char32_t c) { return c >= '0' && c <= '9'; }
bool isOctalDigit(char32_t c) { return c >= '0' && c <= '7'; }
bool isAsciiLetter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
int hexValue(char32_t c)
{
    if (c >= '0' && c <= '9')
        return int(c - '0');
    if (c >= 'a' && c <= 'f')
        return int(c - 'a' + 10);
    if (c >= 'A' && c <= 'F')
        return int(c - 'A' + 10);
    return -1;
}

// The engine's own syntax is never passed through: every literal is written as an escape (or
// an ASCII letter or digit) and every construct is spelled out, so no JavaScript pattern can
// reach a PCRE2-only feature.
QString hexEscape(char32_t c)
{
    if (c <= 0xFFFF)
        return QStringLiteral("\\u%1").arg(uint(c), 4, 16, QLatin1Char('0'));
    return QStringLiteral("\\u{%1}").arg(uint(c), 0, 16);
}

// Spelled out rather than written as \w, whose meaning in the engine shifts with its Unicode
// options. These are contents only; the callers add the brackets.
const QLatin1StringView kWord("A-Za-z0-9_");
const QLatin1StringView kSpace(
    "\\u0009-\\u000d\\u0020\\u00a0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000\\ufeff");
const QLatin1StringView kLineTerminators("\\u000a\\u000d\\u2028\\u2029");

// The engine knows general categories by their short names only.
QString shortCategory(const QString& name)
{
    static const QHash<QString, QString> longNames = {
        {u"Letter"_qs, u"L"_qs}, {u"Cased_Letter"_qs, u"L&"_qs}, {u"LC"_qs, u"L&"_qs},
        {u"Uppercase_Letter"_qs, u"Lu"_qs}, {u"Lowercase_Letter"_qs, u"Ll"_qs}, {u"Titlecase_Letter"_qs, u"Lt"_qs},
        {u"Modifier_Letter"_qs, u"Lm"_qs}, {u"Other_Letter"_qs, u"Lo"_qs}, {u"Mark"_qs, u"M"_qs},
        {u"Combining_Mark"_qs, u"M"_qs}, {u"Nonspacing_Mark"_qs, u"Mn"_qs}, {u"Spacing_Mark"_qs, u"Mc"_qs},
        {u"Enclosing_Mark"_qs, u"Me"_qs}, {u"Number"_qs, u"N"_qs}, {u"Decimal_Number"_qs, u"Nd"_qs},
        {u"digit"_qs, u"Nd"_qs}, {u"Letter_Number"_qs, u"Nl"_qs}, {u"Other_Number"_qs, u"No"_qs},
        {u"Punctuation"_qs, u"P"_qs}, {u"punct"_qs, u"P"_qs}, {u"Connector_Punctuation"_qs, u"Pc"_qs},
        {u"Dash_Punctuation"_qs, u"Pd"_qs}, {u"Open_Punctuation"_qs, u"Ps"_qs}, {u"Close_Punctuation"_qs, u"Pe"_qs},
        {u"Initial_Punctuation"_qs, u"Pi"_qs}, {u"Final_Punctuation"_qs, u"Pf"_qs},
        {u"Other_Punctuation"_qs, u"Po"_qs}, {u"Symbol"_qs, u"S"_qs}, {u"Math_Symbol"_qs, u"Sm"_qs},
        {u"Currency_Symbol"_qs, u"Sc"_qs}, {u"Modifier_Symbol"_qs, u"Sk"_qs}, {u"Other_Symbol"_qs, u"So"_qs},
        {u"Separator"_qs, u"Z"_qs}, {u"Space_Separator"_qs, u"Zs"_qs}, {u"Line_Separator"_qs, u"Zl"_qs},
        {u"Paragraph_Separator"_qs, u"Zp"_qs}, {u"Other"_qs, u"C"_qs}, {u"Control"_qs, u"Cc"_qs},
        {u"cntrl"_qs, u"Cc"_qs}, {u"Format"_qs, u"Cf"_qs}, {u"Surrogate"_qs, u"Cs"_qs},
        {u"Private_Use"_qs, u"Co"_qs}, {u"Unassigned"_qs, u"Cn"_qs},
    };
    // Unlisted names come back unchanged, so short names such as Lu and binary properties reach
    // the engine as typed, and it rejects the ones it does not know.
    return longNames.value(name, name);
}

// Translates an ECMAScript pattern (with the web-compatibility grammar when not unicode)
// into an equivalent PCRE2 pattern, rejecting what JavaScript rejects.
class Translator {
public:
    Translator(const QString& pattern, bool unicode, bool ignoreCase, bool multiline, bool dotAll)
        : unicode_(unicode), ignoreCase_(ignoreCase), multiline_(multiline), dotAll_(dotAll)
    {
        // Without u the pattern is a sequence of code units, with u of code points.
        for (qsizetype i = 0; i < pattern.size(); ++i) {
            const QChar c = pattern.at(i);
            if (unicode && c.isHighSurrogate() && i + 1 < pattern.size() && pattern.at(i + 1).isLowSurrogate()) {
                in_.push_back(QChar::surrogateToUcs4(c, pattern.at(i + 1)));
                ++i;
            } else {
                in_.push_back(c.unicode());
            }
        }
    }

    // Order matters: the prescan fills groupCount_ and names_, which the parse consults for \1 and
    // \k. The parse stops early only at a ')' that no group opened, so leftover input has that one
    // cause.
    QString run()
    {
        prescan();
        parseDisjunction();
        if (pos_ < in_.size())
            fail(u"Unmatched ')'"_qs);
        return out_;
    }

    int groupCount() const { return groupCount_; }
    const QList<std::pair<QString, int>>& names() const { return names_; }

private:
    [[noreturn]] void fail(const QString& message) { throw SyntaxError{message}; }

    char32_t peek(size_t ahead = 0) const { return pos_ + ahead < in_.size() ? in_[pos_ + ahead] : kEnd; }
    bool atEnd() const { return pos_ >= in_.size(); }
    QString maxChar() const { return unicode_ ? QStringLiteral("\\u{10ffff}") : QStringLiteral("\\uffff"); }

    // Back-references may point forward, so groups are counted before parsing.
    void prescan()
    {
        // Follows only what can hide a parenthesis: a backslash takes the next character with it,
        // and a class swallows '('. In \((a)[(](b) it counts two groups. Whether the syntax is
        // valid is left to the parse that follows.
        bool inClass = false;
        for (size_t i = 0; i < in_.size(); ++i) {
            const char32_t c = in_[i];
            if (c == '\\') {
                ++i;
            } else if (inClass) {
                inClass = c != ']';
            } else if (c == '[') {
                inClass = true;
            } else if (c == '(') {
                const char32_t n1 = i + 1 < in_.size() ? in_[i + 1] : kEnd;
                const char32_t n2 = i + 2 < in_.size() ? in_[i + 2] : kEnd;
                const char32_t n3 = i + 3 < in_.size() ? in_[i + 3] : kEnd;
                if (n1 != '?') {
                    ++groupCount_;
                } else if (n2 == '<' && n3 != '=' && n3 != '!') {
                    ++groupCount_;
                    QString name;
                    for (size_t j = i + 3; j < in_.size() && in_[j] != '>'; ++j)
                        name += QString::fromUcs4(&in_[j], 1);
                    names_.append({name, groupCount_});
                }
            }
        }
    }

    void parseDisjunction()
    {
        parseAlternative();
        while (peek() == '|') {
            ++pos_;
            out_ += u'|';
            parseAlternative();
        }
    }

    void parseAlternative()
    {
        while (!atEnd() && peek() != '|' && peek() != ')')
            parseTerm();
    }

    // True when a quantifier starts at the current position (a "{" only when it is well formed).
    bool quantifierAhead() const
    {
        const char32_t c = peek();
        if (c == '*' || c == '+' || c == '?')
            return true;
        if (c != '{')
            return false;
        size_t j = 1;
        // The first bound must have a digit: {2}, {2,} and {2,5} qualify, while {,5} does not and
        // stays literal text without u.
        if (!isAsciiDigit(peek(j)))
            return false;
        while (isAsciiDigit(peek(j)))
            ++j;
        if (peek(j) == ',') {
            ++j;
            while (isAsciiDigit(peek(j)))
                ++j;
        }
        return peek(j) == '}';
    }

    qint64 readNumber()
    {
        qint64 n = 0;
        while (isAsciiDigit(peek())) {
            // Capped at 2^40 on each step so a long run of digits cannot overflow. The digits are
            // still all consumed, and the cap stays above any group count it is tested against.
            n = std::min<qint64>(n * 10 + (peek() - '0'), qint64(1) << 40);
            ++pos_;
        }
        return n;
    }

    void parseQuantifier()
    {
        // Without u the brace is left unread: nothing is written, and the next term takes it as a
        // literal, so x{a} matches its own text.
        if (peek() == '{' && !quantifierAhead()) {
            if (unicode_)
                fail(u"Incomplete quantifier"_qs);
            return;
        }
        if (!quantifierAhead())
            return;
        const char32_t c = peek();
        if (c == '{') {
            ++pos_;
            const qint64 min = readNumber();
            QString text = u'{' + QString::number(min);
            if (peek() == ',') {
                ++pos_;
                text += u',';
                if (isAsciiDigit(peek())) {
                    const qint64 max = readNumber();
                    if (max < min)
                        fail(u"numbers out of order in {} quantifier"_qs);
                    text += QString::number(max);
                }
            }
            ++pos_; // '}'
            out_ += text + u'}';
        } else {
            ++pos_;
            out_ += QChar(c);
        }
        if (peek() == '?') {
            ++pos_;
            out_ += u'?';
        }
        // A second quantifier is an error in JavaScript, whereas PCRE2 reads a++ as possessive;
        // without this test it would compile with another meaning.
        if (quantifierAhead())
            fail(u"Nothing to repeat"_qs);
    }

    void rejectQuantifier()
    {
        if (quantifierAhead())
            fail(u"Nothing to repeat"_qs);
    }

    QString wordClass(bool negated) const
    {
        const QString cls = (negated ? u"[^"_qs : u"["_qs) + kWord + u']';
        // Without u, case folding must not widen \w to U+017F or U+212A.
        return ignoreCase_ && !unicode_ ? u"(?-i:"_qs + cls + u')' : cls;
    }

    // Written with lookarounds because the engine's \b follows its own idea of a word character. A
    // boundary has a word character on exactly one side; the negated form has one on both or on
    // neither. The ends of the input count as non-word, since a negative lookaround holds there.
    QString wordBoundary(bool negated) const
    {
        const QString w = u"["_qs + kWord + u']';
        QString text = negated ? u"(?:(?<="_qs + w + u")(?=" + w + u")|(?<!" + w + u")(?!" + w + u"))"
                               : u"(?:(?<="_qs + w + u")(?!" + w + u")|(?<!" + w + u")(?=" + w + u"))";
        return ignoreCase_ && !unicode_ ? u"(?-i:"_qs + text + u')' : text;
    }

    // Contents (without brackets) of a class escape, for use inside a character class.
    QString classEscapeRanges(char32_t c) const
    {
        switch (c) {
        case 'd':
            return u"0-9"_qs;
        case 'D':
            // Complement by hand: digits are 0030 to 0039, which leaves 0000-002f and 003a upward.
            // A class may mix \D with other items, as in [\D5], where a negated bracket could not
            // stand for one member.
            return u"\\u0000-\\u002f\\u003a-"_qs + maxChar();
        case 'w':
            return kWord;
        case 'W':
            return u"\\u0000-\\u002f\\u003a-\\u0040\\u005b-\\u005e\\u0060\\u007b-"_qs + maxChar();
        case 's':
            return kSpace;
        default: // 'S'
            return u"\\u0000-\\u0008\\u000e-\\u001f\\u0021-\\u009f\\u00a1-\\u167f\\u1681-\\u1fff"
                   u"\\u200b-\\u2027\\u202a-\\u202e\\u2030-\\u205e\\u2060-\\u2fff\\u3001-\\ufefe\\uff00-"_qs
                + maxChar();
        }
    }

    // \p{...} / \P{...} with the u flag; the current position is just after the 'p' or 'P'.
    QString propertyEscape(bool negated)
    {
        if (peek() != '{')
            fail(u"Invalid property name"_qs);
        ++pos_;
        QString body;
        while (!atEnd() && peek() != '}') {
            const char32_t c = peek();
            // This narrow alphabet keeps engine syntax, such as the '^' that negates a property,
            // out of the \p{...} written below.
            if (!(isAsciiLetter(c) || isAsciiDigit(c) || c == '_' || c == '='))
                fail(u"Invalid property name"_qs);
            body += QChar(c);
            ++pos_;
        }
        if (atEnd() || body.isEmpty())
            fail(u"Invalid property name"_qs);
        ++pos_;
        QString name = shortCategory(body);
        // Assigned is the complement of Cn, so the sign flips: \p{Assigned} becomes \P{Cn} and
        // \P{Assigned} becomes \p{Cn}.
        if (name == u"Assigned") {
            name = u"Cn"_qs;
            negated = !negated;
        }
        const qsizetype eq = body.indexOf(u'=');
        if (eq >= 0) {
            const QString key = body.left(eq);
            const QString value = body.mid(eq + 1);
            // The first '=' splits, and a second one in the value is refused. gc=Letter ends as
            // \p{L}, while sc=Greek is written with the engine's prefix as sc:Greek.
            if (value.isEmpty() || value.contains(u'='))
                fail(u"Invalid property name"_qs);
            if (key == u"General_Category" || key == u"gc")
                name = shortCategory(value);
            else if (key == u"Script" || key == u"sc")
                name = u"sc:"_qs + value;
            else if (key == u"Script_Extensions" || key == u"scx")
                name = u"scx:"_qs + value;
            else
                fail(u"Invalid property name"_qs);
        }
        return (negated ? u"\\P{"_qs : u"\\p{"_qs) + name + u'}';
    }

    // Web-compatible octal escape (\0 to \377); the current position is at the first digit.
    char32_t legacyOctal()
    {
        const char32_t d1 = peek();
        ++pos_;
        if (!isOctalDigit(d1))
            return d1; // \8 and \9 stand for themselves
        char32_t v = d1 - '0';
        if (isOctalDigit(peek())) {
            v = v * 8 + (peek() - '0');
            ++pos_;
            // A third digit is taken only while the value stays within a byte: \377 is 255, but
            // \400 is 32 (4 × 8) followed by a literal 0.
            if (d1 <= '3' && isOctalDigit(peek())) {
                v = v * 8 + (peek() - '0');
                ++pos_;
            }
        }
        return v;
    }

    // A character escape after '\'. Nullopt means the backslash is a literal (a "\c" that is
    // not a control escape); the position then stays at the 'c'.
    std::optional<char32_t> characterEscape(bool inClass)
    {
        const char32_t c = peek();
        switch (c) {
        case 'f': ++pos_; return 0x0C;
        case 'n': ++pos_; return 0x0A;
        case 'r': ++pos_; return 0x0D;
        case 't': ++pos_; return 0x09;
        case 'v': ++pos_; return 0x0B;
        case 'c': {
            const char32_t l = peek(1);
            if (isAsciiLetter(l) || (inClass && !unicode_ && (isAsciiDigit(l) || l == '_'))) {
                pos_ += 2;
                // Keeps the low five bits: \cJ and \cj are both 10, a line feed. Inside a class
                // without u, digits and '_' count too, so [\c_] is 31 ('_' is 95).
                return l % 32;
            }
            if (unicode_)
                fail(u"Invalid unicode escape"_qs);
            return std::nullopt;
        }
        case 'x': {
            const int h1 = hexValue(peek(1)), h2 = hexValue(peek(2));
            if (h1 >= 0 && h2 >= 0) {
                pos_ += 3;
                return char32_t(h1 * 16 + h2);
            }
            if (unicode_)
                fail(u"Invalid escape"_qs);
            // Without u a malformed \x is just the letter; only the x is consumed, so \x4 matches
            // the text x4.
            ++pos_;
            return c;
        }
        case 'u':
            return unicodeEscape();
        default:
            break;
        }
        if (unicode_) {
            static const QString syntax = u"^$\\.*+?()[]{}|/"_qs;
            if ((c < 0x80 && syntax.contains(QChar(c))) || (inClass && c == '-')) {
                ++pos_;
                return c;
            }
            fail(u"Invalid escape"_qs);
        }
        if (c == 'k' && !names_.isEmpty())
            fail(u"Invalid named reference"_qs);
        ++pos_;
        return c;
    }

    std::optional<char32_t> unicodeEscape()
    {
        auto hex4 = [this](size_t at) -> int {
            int v = 0;
            for (size_t k = 0; k < 4; ++k) {
                const int h = hexValue(peek(at + k));
                if (h < 0)
                    return -1;
                v = v * 16 + h;
            }
            return v;
        };
        if (unicode_ && peek(1) == '{') {
            size_t j = 2;
            char32_t v = 0;
            while (hexValue(peek(j)) >= 0) {
                v = v * 16 + char32_t(hexValue(peek(j)));
                // Checked after each digit, so the value cannot outgrow 32 bits however many
                // digits follow.
                if (v > 0x10FFFF)
                    fail(u"Invalid Unicode escape"_qs);
                ++j;
            }
            if (j == 2 || peek(j) != '}')
                fail(u"Invalid Unicode escape"_qs);
            pos_ += j + 1;
            return v;
        }
        const int v = hex4(1);
        if (v < 0) {
            if (unicode_)
                fail(u"Invalid Unicode escape"_qs);
            ++pos_;
            return 'u';
        }
        pos_ += 5;
        if (unicode_ && QChar::isHighSurrogate(char32_t(v)) && peek() == '\\' && peek(1) == 'u') {
            const int low = hex4(2);
            if (low >= 0 && QChar::isLowSurrogate(char32_t(low))) {
                pos_ += 6;
                return QChar::surrogateToUcs4(char16_t(v), char16_t(low));
            }
        }
        return char32_t(v);
    }

    QString readGroupName()
    {
        QString name;
        while (!atEnd() && peek() != '>') {
            const char32_t c = peek();
            const bool ok = c == '$' || c == '_' || QChar::isLetter(c)
                || (!name.isEmpty()
                    && (QChar::isDigit(c) || QChar::isMark(c) || c == 0x200C || c == 0x200D
                        || QChar::category(c) == QChar::Punctuation_Connector));
            if (!ok)
                fail(u"Invalid capture group name"_qs);
            name += QString::fromUcs4(&c, 1);
            ++pos_;
        }
        if (atEnd() || name.isEmpty())
            fail(u"Invalid capture group name"_qs);
        ++pos_; // '>'
        return name;
    }

    int groupIndex(const QString& name) const
    {
        for (const auto& [n, index] : names_)
            if (n == name)
                return index;
        return 0;
    }

    // With u the input is code points: a lone surrogate in the pattern can never match.
    bool isSurrogate(char32_t c) const { return unicode_ && c >= 0xD800 && c <= 0xDFFF; }

    void emitLiteral(char32_t c)
    {
        if (isSurrogate(c))
            out_ += u"(?!)"_qs;
        else if (c < 0x80 && (isAsciiLetter(c) || isAsciiDigit(c)))
            out_ += QChar(c);
        else
            out_ += hexEscape(c);
    }

    void parseTerm()
    {
        const char32_t c = peek();
        if (c == '^' || c == '$') {
            ++pos_;
            // With m, (?<![^...]) reads as "not preceded by an ordinary character", which holds at
            // the start of the input and after a terminator; (?![^...]) is its mirror. The
            // engine's own multiline mode would go by its newline setting, not by JavaScript's
            // four terminators.
            if (!multiline_)
                out_ += QChar(c); // with DOLLAR_ENDONLY both mean the ends of the input
            else if (c == '^')
                out_ += u"(?<![^"_qs + kLineTerminators + u"])";
            else
                out_ += u"(?![^"_qs + kLineTerminators + u"])";
            rejectQuantifier();
            return;
        }
        if (c == '\\' && (peek(1) == 'b' || peek(1) == 'B')) {
            out_ += wordBoundary(peek(1) == 'B');
            pos_ += 2;
            rejectQuantifier();
            return;
        }
        if (c == '(') {
            parseGroup();
            return;
        }
        parseAtom();
        parseQuantifier();
    }

    void parseGroup()
    {
        // Parsing recurses per group; a bound keeps hostile patterns from exhausting the stack.
        if (++depth_ > 1000)
            fail(u"Too much nesting"_qs);
        // Follows JavaScript: lookaheads may be repeated only without u, lookbehinds not at all,
        // and the other groups in either mode.
        bool quantifiable = true;
        // Groups the translator adds itself are non-capturing or lookarounds, so this '(' and the
        // named one below are the only ones the engine numbers, and its numbers agree with
        // groupCount_ and names_.
        if (peek(1) != '?') {
            pos_ += 1;
            out_ += u'(';
        } else {
            const char32_t kind = peek(2);
            if (kind == '=' || kind == '!') {
                out_ += kind == '=' ? u"(?="_qs : u"(?!"_qs;
                pos_ += 3;
                quantifiable = !unicode_;
            } else if (kind == '<' && (peek(3) == '=' || peek(3) == '!')) {
                out_ += peek(3) == '=' ? u"(?<="_qs : u"(?<!"_qs;
                pos_ += 4;
                quantifiable = false;
            } else if (kind == ':') {
                out_ += u"(?:"_qs;
                pos_ += 3;
            } else if (kind == '<') {
                pos_ += 3;
                // The name is checked and then dropped: the engine sees a numbered group, and
                // matches look the number up in names_. The engine's own rules for names therefore
                // do not come into play.
                const QString name = readGroupName();
                if (!seenNames_.insert(name).second)
                    fail(u"Duplicate capture group name"_qs);
                out_ += u'(';
            } else {
                fail(u"Invalid group"_qs);
            }
        }
        parseDisjunction();
        if (peek() != ')')
            fail(u"Unterminated group"_qs);
        ++pos_;
        --depth_;
        out_ += u')';
        if (quantifiable)
            parseQuantifier();
        else
            rejectQuantifier();
    }

    void parseAtom()
    {
        const char32_t c = peek();
        switch (c) {
        case '.':
            ++pos_;
            // The engine's bare dot would exclude its own newline, so the class names the four
            // terminators. With s, the inline option lets the dot take them as well.
            out_ += dotAll_ ? u"(?s:.)"_qs : u"[^"_qs + kLineTerminators + u']';
            return;
        case '[':
            ++pos_;
            parseClass();
            return;
        case '\\':
            ++pos_;
            parseAtomEscape();
            return;
        case '*':
        case '+':
        case '?':
            fail(u"Nothing to repeat"_qs);
        case '{':
            if (unicode_)
                fail(u"Lone quantifier brackets"_qs);
            // At the start of a term {2} has nothing to repeat and fails, while a brace that forms
            // no quantifier, as in {a}, falls through to a literal.
            if (quantifierAhead())
                fail(u"Nothing to repeat"_qs);
            break;
        case '}':
        case ']':
            if (unicode_)
                fail(u"Lone quantifier brackets"_qs);
            break;
        default:
            break;
        }
        ++pos_;
        emitLiteral(c);
    }

    void parseAtomEscape()
    {
        if (atEnd())
            fail(u"\\ at end of pattern"_qs);
        const char32_t c = peek();
        if (c >= '1' && c <= '9') {
            const size_t start = pos_;
            const qint64 n = readNumber();
            // A number up to the group count is a reference, even to a group that opens later.
            // Otherwise, without u, the digits are read again as an octal escape: with one group,
            // \1 refers to it, but \10 is character 8.
            if (n <= groupCount_) {
                out_ += u"(?:\\g{"_qs + QString::number(n) + u"})";
                return;
            }
            if (unicode_)
                fail(u"Invalid escape"_qs);
            pos_ = start;
            emitLiteral(legacyOctal());
            return;
        }
        if (c == '0') {
            // \0 alone is the NUL character. Before a digit it opens an octal escape: \012 is 10,
            // and \08 is NUL followed by a literal 8.
            if (isAsciiDigit(peek(1))) {
                if (unicode_)
                    fail(u"Invalid decimal escape"_qs);
                emitLiteral(legacyOctal());
            } else {
                ++pos_;
                emitLiteral(0);
            }
            return;
        }
        if (c == 'k' && (unicode_ || !names_.isEmpty())) {
            ++pos_;
            if (peek() != '<')
                fail(u"Invalid named reference"_qs);
            ++pos_;
            const int index = groupIndex(readGroupName());
            if (index == 0)
                fail(u"Invalid named capture referenced"_qs);
            out_ += u"(?:\\g{"_qs + QString::number(index) + u"})";
            return;
        }
        switch (c) {
        case 'd':
        case 'D':
        case 's':
        case 'S':
            ++pos_;
            out_ += (c == 'd' || c == 's' ? u"["_qs : u"[^"_qs) + classEscapeRanges(c == 'D' || c == 'd' ? 'd' : 's')
                + u']';
            return;
        case 'w':
        case 'W':
            ++pos_;
            out_ += wordClass(c == 'W');
            return;
        case 'p':
        case 'P':
            if (unicode_) {
                ++pos_;
                out_ += propertyEscape(c == 'P');
                return;
            }
            break;
        default:
            break;
        }
        // No value means a \c without a control letter; the backslash is matched as itself and the
        // next term reads the c.
        if (const auto ch = characterEscape(false))
            emitLiteral(*ch);
        else
            emitLiteral('\\');
    }

    // One member of a class: a single character in c or, when isSet is true, ready-made contents
    // from an escape such as \d. Only single characters can be the ends of a range.
    struct ClassItem {
        bool isSet = false;
        char32_t c = 0;
        QString ranges;
        QString text() const { return isSet ? ranges : hexEscape(c); }
    };

    ClassItem classAtom()
    {
        const char32_t c = peek();
        ++pos_;
        if (c != '\\')
            return {false, c, {}};
        if (atEnd())
            fail(u"\\ at end of pattern"_qs);
        const char32_t e = peek();
        switch (e) {
        case 'd':
        case 'D':
        case 's':
        case 'S':
        case 'w':
        case 'W':
            ++pos_;
            return {true, 0, classEscapeRanges(e)};
        case 'p':
        case 'P':
            if (unicode_) {
                ++pos_;
                return {true, 0, propertyEscape(e == 'P')};
            }
            break;
        case 'b':
            ++pos_;
            return {false, 0x08, {}};
        default:
            break;
        }
        if (isAsciiDigit(e)) {
            if (unicode_) {
                if (e != '0' || isAsciiDigit(peek(1)))
                    fail(u"Invalid class escape"_qs);
                ++pos_;
                return {false, 0, {}};
            }
            return {false, legacyOctal(), {}};
        }
        if (const auto ch = characterEscape(true))
            return {false, *ch, {}};
        return {false, '\\', {}};
    }

    // With u, surrogates are cut out of a range: D000 to DC00 becomes D000-D7FF, D900 to DA00
    // becomes nothing, and a range reaching across the whole block is written as two. The engine
    // refuses a surrogate written as an escape in UTF mode.
    QString rangeText(char32_t from, char32_t to) const
    {
        if (unicode_) {
            if (isSurrogate(from))
                from = 0xE000;
            if (isSurrogate(to))
                to = 0xD7FF;
            if (from > to)
                return {};
            if (from < 0xD800 && to > 0xDFFF)
                return hexEscape(from) + u"-\\ud7ff\\ue000-"_qs + hexEscape(to);
        }
        return from == to ? hexEscape(from) : hexEscape(from) + u'-' + hexEscape(to);
    }

    void parseClass()
    {
        const bool negated = peek() == '^';
        if (negated)
            ++pos_;
        QString body;
        while (true) {
            if (atEnd())
                fail(u"Unterminated character class"_qs);
            if (peek() == ']') {
                ++pos_;
                break;
            }
            const ClassItem a = classAtom();
            // A '-' makes a range only with an atom on both sides; before ']' it is left for the
            // next turn and read as a plain character.
            if (peek() == '-' && peek(1) != ']' && peek(1) != kEnd) {
                ++pos_;
                const ClassItem b = classAtom();
                if (a.isSet || b.isSet) {
                    if (unicode_)
                        fail(u"Invalid character class"_qs);
                    // Without u, [\d-x] means digits, '-' or x; the hyphen is escaped so that the
                    // engine does not see a range.
                    body += a.text() + hexEscape('-') + b.text();
                } else {
                    if (a.c > b.c)
                        fail(u"Range out of order in character class"_qs);
                    body += rangeText(a.c, b.c);
                }
            } else {
                // A single character goes through rangeText too, which drops a lone surrogate
                // under u.
                body += a.isSet ? a.ranges : rangeText(a.c, a.c);
            }
        }
        // [] matches nothing and [^] any character, while PCRE2 by default takes a ']' right after
        // the bracket as a member. The body is also empty when u has removed all it held as
        // surrogates.
        if (body.isEmpty())
            out_ += negated ? u"(?s:.)"_qs : u"(?!)"_qs;
        else
            out_ += (negated ? u"[^"_qs : u"["_qs) + body + u']';
    }

    std::vector<char32_t> in_;
    size_t pos_ = 0;
    QString out_;
    bool unicode_;
    bool ignoreCase_;
    bool multiline_;
    bool dotAll_;
    int groupCount_ = 0;
    int depth_ = 0;
    QList<std::pair<QString, int>> names_;
    std::set<QString> seenNames_;
};

struct MatchDataDeleter {
    void operator()(pcre2_match_data* d) const { pcre2_match_data_free(d); }
};

struct MatchContextDeleter {
    void operator()(pcre2_match_context* c) const { pcre2_match_context_free(c); }
};

QString slice(const QString& s, qsizetype from, qsizetype length)
{
    // An empty capture is "", distinct from a group that took no part (null).
    QString part = s.mid(from, length);
    if (part.isNull())
        part = QString(u""_qs);
    return part;
}

QString engineMessage(int code)
{
    PCRE2_UCHAR buffer[256];
    const int n = pcre2_get_error_message(code, buffer, 256);
    return n > 0 ? QString::fromUtf16(reinterpret_cast<const char16_t*>(buffer), n) : QString::number(code);
}

// Messages quote the pattern, but not a page of it.
QString shown(const QString& pattern)
{
    return pattern.size() <= 200 ? pattern : pattern.left(200) + u"\u2026"_qs;
}

} // namespace

// The compiled pattern with its flags and group names. It owns code, so copying is ruled out: two
// copies would free it twice. Freeing null is allowed, which covers a compile that failed.
struct JsRegExp::Impl {
    pcre2_code* code = nullptr;
    bool global = false, ignoreCase = false, multiline = false, dotAll = false, unicode = false, sticky = false;
    int groupCount = 0;
    QList<std::pair<QString, int>> names;

    Impl() = default;
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    ~Impl() { pcre2_code_free(code); }

    qsizetype advance(const QString& s, qsizetype i) const
    {
        if (unicode && i + 1 < s.size() && s.at(i).isHighSurrogate() && s.at(i + 1).isLowSurrogate())
            return i + 2;
        return i + 1;
    }

    // A negative from counts as 0, and one beyond the end gives no match; equal to the size it is
    // valid and can match empty text. An engine error such as an exceeded match limit throws, so a
    // failed search is not mistaken for no match.
    std::optional<JsMatch> search(const QString& s, qsizetype from, bool anchored) const
    {
        if (from < 0)
            from = 0;
        if (from > s.size())
            return std::nullopt;
        // With u an index inside a surrogate pair stands for the whole code point.
        if (unicode && from > 0 && from < s.size() && s.at(from).isLowSurrogate() && s.at(from - 1).isHighSurrogate())
            --from;
        std::unique_ptr<pcre2_match_data, MatchDataDeleter> data(pcre2_match_data_create_from_pattern(code, nullptr));
        if (!data)
            throw std::bad_alloc();
        const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(s.constData()), PCRE2_SIZE(s.size()),
                                   PCRE2_SIZE(from), anchored ? PCRE2_ANCHORED : 0, data.get(), nullptr);
        if (rc == PCRE2_ERROR_NOMATCH)
            return std::nullopt;
        if (rc < 0)
            throw JsRegExpMatchError("regular expression match failed: " + engineMessage(rc).toStdString());
        const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data.get());
        JsMatch m;
        m.index = qsizetype(ov[0]);
        m.names = names;
        m.captures.reserve(groupCount + 1);
        // rc is one more than the highest group that took part, so later ones were not set.
        // /(a)|(b)/ on "a" gives rc 2 and a null second capture; on "b" it gives 3, with group 1
        // marked PCRE2_UNSET.
        for (int i = 0; i <= groupCount; ++i) {
            if (i >= rc || ov[2 * i] == PCRE2_UNSET)
                m.captures.append(QString());
            else
                m.captures.append(slice(s, qsizetype(ov[2 * i]), qsizetype(ov[2 * i + 1] - ov[2 * i])));
        }
        return m;
    }

    // Whether there is a match, without its captures: the match data is the thread's own, since
    // a test needs only the first pair of offsets.
    bool found(const QString& s, qsizetype from, bool anchored, quint32 matchLimit = 0) const
    {
        if (from < 0)
            from = 0;
        if (from > s.size())
            return false;
        if (unicode && from > 0 && from < s.size() && s.at(from).isLowSurrogate() && s.at(from - 1).isHighSurrogate())
            --from;
        // One pair is enough: when the pattern has more groups, pcre2_match returns 0, which is
        // still a match, so only negative codes below are errors. Keeping it per thread saves an
        // allocation on each call.
        thread_local std::unique_ptr<pcre2_match_data, MatchDataDeleter> data(pcre2_match_data_create(1, nullptr));
        if (!data)
            throw std::bad_alloc();
        std::unique_ptr<pcre2_match_context, MatchContextDeleter> context;
        // Zero leaves the engine's default limits in force. A search that runs over the given
        // limit throws instead of returning false.
        if (matchLimit > 0) {
            context.reset(pcre2_match_context_create(nullptr));
            if (!context)
                throw std::bad_alloc();
            pcre2_set_match_limit(context.get(), matchLimit);
            pcre2_set_depth_limit(context.get(), matchLimit);
        }
        const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(s.constData()), PCRE2_SIZE(s.size()),
                                   PCRE2_SIZE(from), anchored ? PCRE2_ANCHORED : 0, data.get(), context.get());
        if (rc == PCRE2_ERROR_NOMATCH)
            return false;
        if (rc < 0)
            throw JsRegExpMatchError("regular expression match failed: " + engineMessage(rc).toStdString());
        return true;
    }

    QList<JsMatch> all(const QString& s) const
    {
        QList<JsMatch> result;
        qsizetype at = 0;
        // Up to and including the size, so an empty match at the very end counts. For a* on baa:
        // empty at 0, aa at 1, empty at 3, then at is 4 and the loop ends.
        while (at <= s.size()) {
            auto m = search(s, at, sticky);
            if (!m)
                break;
            // Taken before m is moved from. Without the extra step an empty match would be found
            // again at the same place for ever.
            at = m->end() == m->index ? advance(s, m->end()) : m->end();
            result.append(std::move(*m));
        }
        return result;
    }
};

QString JsMatch::named(QStringView name) const
{
    for (const auto& [n, index] : names)
        if (n == name)
            return captures.value(index);
    return {};
}

// Without impl_ the object is inert: searches find nothing, flags read false and replace returns
// its input.
JsRegExp::JsRegExp() : error_(u"empty regular expression"_qs) {}

JsRegExp JsRegExp::compile(const QString& pattern, const QString& flags)
{
    JsRegExp re;
    re.source_ = pattern;
    re.flags_ = flags;
    re.error_.clear();
    auto impl = std::make_shared<Impl>();
    static const QString known = u"gimsuy"_qs;
    for (const QChar f : flags) {
        if (!known.contains(f) || flags.count(f) > 1) {
            re.error_ = u"Invalid regular expression flags '%1'"_qs.arg(flags);
            return re;
        }
    }
    impl->global = flags.contains(u'g');
    impl->ignoreCase = flags.contains(u'i');
    impl->multiline = flags.contains(u'm');
    impl->dotAll = flags.contains(u's');
    impl->unicode = flags.contains(u'u');
    impl->sticky = flags.contains(u'y');

    QString translated;
    try {
        Translator t(pattern, impl->unicode, impl->ignoreCase, impl->multiline, impl->dotAll);
        translated = t.run();
        impl->groupCount = t.groupCount();
        impl->names = t.names();
    } catch (const SyntaxError& e) {
        re.error_ = u"Invalid regular expression: /%1/%2: %3"_qs.arg(shown(pattern), flags, e.message);
        return re;
    }

    uint32_t options = PCRE2_ALT_BSUX | PCRE2_MATCH_UNSET_BACKREF | PCRE2_DOLLAR_ENDONLY;
    uint32_t extra = PCRE2_EXTRA_ALT_BSUX;
    if (impl->ignoreCase)
        options |= PCRE2_CASELESS | PCRE2_UCP; // UCP for Unicode case folding beyond ASCII
    if (impl->unicode) {
        // UTF matches by code point. The invalid-UTF option lets a subject hold lone surrogates,
        // which QString permits and a plain UTF match would report as an error.
        options |= PCRE2_UTF | PCRE2_MATCH_INVALID_UTF;
    }
    std::unique_ptr<pcre2_compile_context, decltype(&pcre2_compile_context_free)> context(
        pcre2_compile_context_create(nullptr), &pcre2_compile_context_free);
    if (!context) {
        re.error_ = u"out of memory compiling a regular expression"_qs;
        return re;
    }
    pcre2_set_compile_extra_options(context.get(), extra);
    int errorCode = 0;
    PCRE2_SIZE errorOffset = 0;
    impl->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated.constData()), PCRE2_SIZE(translated.size()),
                               options, &errorCode, &errorOffset, context.get());
    if (!impl->code) {
        re.error_ = u"Invalid regular expression: /%1/%2: %3"_qs.arg(shown(pattern), flags, engineMessage(errorCode));
        return re;
    }
    // Set last: each early return above leaves impl_ empty and error_ filled, so a failed compile
    // yields an object that matches nothing.
    re.impl_ = std::move(impl);
    return re;
}

bool JsRegExp::global() const { return impl_ && impl_->global; }
bool JsRegExp::ignoreCase() const { return impl_ && impl_->ignoreCase; }
bool JsRegExp::multiline() const { return impl_ && impl_->multiline; }
bool JsRegExp::dotAll() const { return impl_ && impl_->dotAll; }
bool JsRegExp::unicode() const { return impl_ && impl_->unicode; }
bool JsRegExp::sticky() const { return impl_ && impl_->sticky; }
int JsRegExp::captureCount() const { return impl_ ? impl_->groupCount : 0; }

std::optional<JsMatch> JsRegExp::exec(const QString& input)
{
    if (!impl_)
        return std::nullopt;
    // Without g or y, lastIndex_ is neither read nor changed. With either, a miss or a start
    // beyond the end resets it to 0, and a match leaves it at its end. After an empty match the
    // next call starts at the same place, so a caller that loops must raise it itself.
    const bool stateful = impl_->global || impl_->sticky;
    const qsizetype from = stateful ? std::max<qsizetype>(lastIndex_, 0) : 0;
    auto m = from > input.size() ? std::nullopt : impl_->search(input, from, impl_->sticky);
    if (stateful)
        lastIndex_ = m ? m->end() : 0;
    return m;
}

// Goes through exec, so with g or y it moves lastIndex_ too; matchesFrom does not.
bool JsRegExp::test(const QString& input) { return exec(input).has_value(); }

std::optional<JsMatch> JsRegExp::matchFrom(const QString& input, qsizetype from) const
{
    if (!impl_)
        return std::nullopt;
    return impl_->search(input, from, impl_->sticky);
}

bool JsRegExp::matchesFrom(const QString& input, qsizetype from) const
{
    return impl_ && impl_->found(input, from, impl_->sticky);
}

bool JsRegExp::matchesFrom(const QString& input, qsizetype from, quint32 matchLimit) const
{
    return impl_ && impl_->found(input, from, impl_->sticky, matchLimit);
}

QList<JsMatch> JsRegExp::matchAll(const QString& input) const
{
    return impl_ ? impl_->all(input) : QList<JsMatch>{};
}

namespace {

QString substitute(const JsMatch& m, const QString& input, const QString& replacement)
{
    const qsizetype groups = m.captures.size() - 1;
    QString out;
    const qsizetype n = replacement.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = replacement.at(i);
        if (c != u'$' || i + 1 == n) {
            out += c;
            continue;
        }
        const QChar next = replacement.at(i + 1);
        if (next == u'$') {
            out += u'$';
            ++i;
        } else if (next == u'&') {
            out += m.matched();
            ++i;
        } else if (next == u'`') {
            out += input.left(m.index);
            ++i;
        } else if (next == u'\'') {
            out += input.mid(std::min(m.end(), input.size()));
            ++i;
        } else if (next.isDigit() && next.unicode() < 0x80) {
            const int d1 = next.unicode() - '0';
            // Two digits are tried first, then one: with 2 groups $12 is group 1 followed by a 2,
            // with 12 groups it is group 12. $0 names no group; the '$' is written and the 0
            // follows on the next turn.
            if (i + 2 < n && replacement.at(i + 2).unicode() >= '0' && replacement.at(i + 2).unicode() <= '9') {
                const int nn = d1 * 10 + (replacement.at(i + 2).unicode() - '0');
                if (nn >= 1 && nn <= groups) {
                    out += m.captures.at(nn);
                    i += 2;
                    continue;
                }
            }
            if (d1 >= 1 && d1 <= groups) {
                out += m.captures.at(d1);
                ++i;
            } else {
                out += u'$';
            }
        } else if (next == u'<' && !m.names.isEmpty()) {
            // Without a closing '>' the '$' is literal. A name the pattern lacks inserts nothing,
            // since named returns a null string.
            const qsizetype close = replacement.indexOf(u'>', i + 2);
            if (close < 0) {
                out += u'$';
                continue;
            }
            out += m.named(QStringView(replacement).mid(i + 2, close - i - 2));
            i = close;
        } else {
            out += u'$';
        }
    }
    return out;
}

} // namespace

QString JsRegExp::replace(const QString& input, const QString& replacement) const
{
    return replace(input, [&](const JsMatch& m) { return substitute(m, input, replacement); });
}

QString JsRegExp::replace(const QString& input, const std::function<QString(const JsMatch&)>& replacer) const
{
    if (!impl_)
        return input;
    QList<JsMatch> matches;
    if (impl_->global) {
        matches = impl_->all(input);
    } else if (auto m = impl_->search(input, 0, impl_->sticky)) {
        matches.append(std::move(*m));
    }
    QString out;
    // Matches come in order and without overlap, so at only moves forward and each gap between
    // them is copied once. What the replacer returns is inserted as it is; '$' has no meaning
    // here.
    qsizetype at = 0;
    for (const JsMatch& m : matches) {
        out += QStringView(input).mid(at, m.index - at);
        out += replacer(m);
        at = m.end();
    }
    out += QStringView(input).mid(at);
    return out;
}

QStringList JsRegExp::split(const QString& input, qsizetype limit) const
{
    QStringList out;
    if (!impl_ || limit == 0)
        return out;
    const qsizetype size = input.size();
    // Empty input has nothing to cut: when the pattern matches it the result is an empty list,
    // otherwise the list holds the input itself.
    if (size == 0) {
        if (!impl_->search(input, 0, true))
            out.append(input);
        return out;
    }
    // A negative limit means none. Checked after each piece and each capture, since the limit can
    // fall between them.
    auto full = [&] { return limit >= 0 && out.size() >= limit; };
    // p is where the current piece starts, q where the next separator is sought; q runs ahead of p
    // only past an empty match.
    qsizetype p = 0;
    qsizetype q = 0;
    while (q < size) {
        // The next place a match starts at or after q: what trying each position in turn finds.
        auto m = impl_->search(input, q, false);
        if (!m || m->index >= size)
            break;
        const qsizetype e = std::min(m->end(), size);
        // The separator is empty and sits at the start of the piece, so cutting there would give
        // an empty piece. Splitting abc by an empty pattern skips 0, cuts at 1 and 2, and gives a,
        // b, c.
        if (e == p) {
            q = impl_->advance(input, m->index);
            continue;
        }
        out.append(slice(input, p, m->index - p));
        if (full())
            return out;
        p = e;
        // Captures are put between the pieces, as in JavaScript: a-b split by (-) gives a, -, b. A
        // group that took no part is added as a null string.
        for (qsizetype i = 1; i < m->captures.size(); ++i) {
            out.append(m->captures.at(i));
            if (full())
                return out;
        }
        q = p;
    }
    // The last piece is added even when empty: "a," split by a comma gives a and an empty string.
    out.append(slice(input, p, size - p));
    return out;
}

} // namespace tallisk
