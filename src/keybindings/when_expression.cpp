/*
 * Turns the text of a condition into an immutable expression tree, evaluates that tree against a
 * set of context keys and decides whether one condition implies another. A recursive-descent
 * parser builds the nodes through the same factories that callers use, so neutral operands
 * disappear while the tree grows. Evaluation walks the tree directly, while implication first
 * rewrites both trees into disjunctive normal form and compares their literals. Parse errors
 * travel as an exception inside the parser and leave as text in the result.
 */
#include "keybindings/when_expression.h"

#include "utils/i18n/i18n.h"

#include <QtCore/QHashFunctions>

#include <cmath>

namespace tallisk {

// One node type serves every kind: name is filled for Key and Equals, value matters only for
// Equals, and operands holds one entry for Not and at least two for AllOf and AnyOf.
struct AppContextExpr::Node {
    Kind kind;
    QString name;
    Value value;
    QList<AppContextExpr> operands;
};

AppContextExpr::AppContextExpr(std::shared_ptr<const Node> n) : node(std::move(n)) {}

AppContextExpr AppContextExpr::always()
{
    static const auto n = std::make_shared<const Node>(Node{Kind::Always, {}, false, {}});
    return AppContextExpr(n);
}

AppContextExpr AppContextExpr::never()
{
    static const auto n = std::make_shared<const Node>(Node{Kind::Never, {}, false, {}});
    return AppContextExpr(n);
}

AppContextExpr AppContextExpr::key(const QString& name)
{
    return AppContextExpr(std::make_shared<const Node>(Node{Kind::Key, name, false, {}}));
}

AppContextExpr AppContextExpr::equals(const QString& name, Value value)
{
    return AppContextExpr(std::make_shared<const Node>(Node{Kind::Equals, name, std::move(value), {}}));
}

AppContextExpr AppContextExpr::negate(const AppContextExpr& operand)
{
    return AppContextExpr(std::make_shared<const Node>(Node{Kind::Not, {}, false, {operand}}));
}

// Always is neutral in a conjunction, so \"a && true\" comes back as plain a and an empty list
// holds everywhere. Never operands and duplicates stay in the tree, and the order is kept.
AppContextExpr AppContextExpr::allOf(const QList<AppContextExpr>& operands)
{
    QList<AppContextExpr> kept;
    for (const auto& e : operands)
        if (e.kind() != Kind::Always)
            kept << e;
    if (kept.isEmpty())
        return always();
    if (kept.size() == 1)
        return kept.first();
    return AppContextExpr(std::make_shared<const Node>(Node{Kind::AllOf, {}, false, kept}));
}

AppContextExpr AppContextExpr::anyOf(const QList<AppContextExpr>& operands)
{
    QList<AppContextExpr> kept;
    for (const auto& e : operands)
        if (e.kind() != Kind::Never)
            kept << e;
    if (kept.isEmpty())
        return never();
    if (kept.size() == 1)
        return kept.first();
    return AppContextExpr(std::make_shared<const Node>(Node{Kind::AnyOf, {}, false, kept}));
}

AppContextExpr::Kind AppContextExpr::kind() const { return node->kind; }
const QString& AppContextExpr::keyName() const { return node->name; }
const AppContextExpr::Value& AppContextExpr::value() const { return node->value; }
const QList<AppContextExpr>& AppContextExpr::operands() const { return node->operands; }

namespace {

// A missing key and null are false, as are \"\" and 0; objects and arrays are true even when
// empty.
bool truthy(const std::optional<Json>& v)
{
    if (!v || v->is_null())
        return false;
    if (v->is_boolean())
        return v->get<bool>();
    if (v->is_string())
        return !v->get_ref<const std::string&>().empty();
    if (v->is_number())
        return v->get<double>() != 0;
    return true;
}

bool sameValue(const std::optional<Json>& actual, const AppContextExpr::Value& expected)
{
    if (!actual)
        return false;
    if (const bool* b = std::get_if<bool>(&expected))
        return actual->is_boolean() && actual->get<bool>() == *b;
    if (const double* d = std::get_if<double>(&expected))
        return actual->is_number() && actual->get<double>() == *d;
    return actual->is_string() && QString::fromStdString(actual->get<std::string>()) == std::get<QString>(expected);
}

QString valueText(const AppContextExpr::Value& v)
{
    if (const bool* b = std::get_if<bool>(&v))
        return *b ? QStringLiteral("true") : QStringLiteral("false");
    if (const double* d = std::get_if<double>(&v))
        return QString::number(*d);
    return std::get<QString>(v);
}

} // namespace

bool AppContextExpr::evaluate(const AppContextKeys& keys) const
{
    switch (kind()) {
    case Kind::Always: return true;
    case Kind::Never: return false;
    case Kind::Key: return truthy(keys.valueOf(keyName()));
    case Kind::Equals: return sameValue(keys.valueOf(keyName()), value());
    case Kind::Not: return !operands().first().evaluate(keys);
    case Kind::AllOf:
        for (const auto& e : operands())
            if (!e.evaluate(keys))
                return false;
        return true;
    case Kind::AnyOf:
        for (const auto& e : operands())
            if (e.evaluate(keys))
                return true;
        return false;
    }
    return false;
}

// Each operand of a compound is wrapped in parentheses, so \"a || b && c\" gives \"(a) || ((b) &&
// (c))\". Text values appear unquoted, so the output need not parse back.
QString AppContextExpr::toString() const
{
    switch (kind()) {
    case Kind::Always: return QStringLiteral("true");
    case Kind::Never: return QStringLiteral("false");
    case Kind::Key: return keyName();
    case Kind::Equals: return keyName() + QStringLiteral(" == ") + valueText(value());
    case Kind::Not: return QStringLiteral("!(") + operands().first().toString() + QLatin1Char(')');
    case Kind::AllOf:
    case Kind::AnyOf: {
        QStringList parts;
        for (const auto& e : operands())
            parts << QLatin1Char('(') + e.toString() + QLatin1Char(')');
        return parts.join(kind() == Kind::AllOf ? QStringLiteral(" && ") : QStringLiteral(" || "));
    }
    }
    return {};
}

bool AppContextExpr::operator==(const AppContextExpr& o) const
{
    if (node == o.node)
        return true;
    if (kind() != o.kind())
        return false;
    switch (kind()) {
    case Kind::Always:
    case Kind::Never: return true;
    case Kind::Key: return keyName() == o.keyName();
    case Kind::Equals: return keyName() == o.keyName() && value() == o.value();
    // Operands are compared in order, so \"a && b\" and \"b && a\" are different expressions
    // although they evaluate alike.
    default: return operands() == o.operands();
    }
}

size_t qHash(const AppContextExpr& e, size_t seed)
{
    using K = AppContextExpr::Kind;
    size_t h = ::qHash(int(e.kind()), seed);
    switch (e.kind()) {
    case K::Key: return ::qHash(e.keyName(), h);
    // The number 1 and the text \"1\" collide here, which is harmless since operator== still tells
    // them apart.
    case K::Equals: return ::qHash(valueText(e.value()), ::qHash(e.keyName(), h));
    case K::Not:
    case K::AllOf:
    case K::AnyOf:
        for (const auto& o : e.operands())
            h = qHash(o, h);
        return h;
    default: return h;
    }
}

// ---- implication over disjunctive normal forms ----

namespace {

// A test of one key against one value, or its negation. A bare key is stored with the value true,
// so \"a\" and \"a == true\" become the same literal, while \"!a\" and \"a == false\" do not.
struct Literal {
    QString key;
    AppContextExpr::Value value;
    bool positive;
    bool operator==(const Literal& o) const = default;
};
using Conjunction = QList<Literal>;
using NormalForm = std::optional<QList<Conjunction>>;

// Conjunctions of disjunctions multiply, so n pairs can give 2^n entries; beyond this size the
// conversion gives up with nullopt instead of growing further.
constexpr qsizetype kMaxConjunctions = 256;

bool contains(const Conjunction& c, const Literal& l) { return c.contains(l); }

NormalForm concat(const NormalForm& a, const NormalForm& b)
{
    if (!a || !b || a->size() + b->size() > kMaxConjunctions)
        return std::nullopt;
    return *a + *b;
}

// Conjunction of two forms: every entry of one side is merged with every entry of the other, so (a
// || b) && (c || d) yields ac, ad, bc and bd.
NormalForm product(const NormalForm& a, const NormalForm& b)
{
    if (!a || !b)
        return std::nullopt;
    QList<Conjunction> out;
    for (const auto& x : *a) {
        for (const auto& y : *b) {
            Conjunction u = x;
            bool clash = false;
            for (const auto& l : y) {
                // A literal next to its own negation can never hold, so the merged entry is
                // dropped. Only exact opposites count: \"a == 1\" with \"a == 2\" is kept.
                if (contains(u, Literal{l.key, l.value, !l.positive})) {
                    clash = true;
                    break;
                }
                if (!contains(u, l))
                    u << l;
            }
            if (clash)
                continue;
            // Checked before appending, so exactly 256 entries still pass and the 257th gives up.
            if (out.size() == kMaxConjunctions)
                return std::nullopt;
            out << u;
        }
    }
    return out;
}

// Pushes negation down to the literals: Not only flips the flag for its operand, and the leaves
// store the flag as their sign. An empty list stands for false, a list with one empty conjunction
// for true.
NormalForm normalForm(const AppContextExpr& e, bool negated)
{
    using K = AppContextExpr::Kind;
    const QList<Conjunction> oneEmpty{Conjunction{}};
    switch (e.kind()) {
    case K::Always: return negated ? QList<Conjunction>{} : oneEmpty;
    case K::Never: return negated ? oneEmpty : QList<Conjunction>{};
    case K::Key: return QList<Conjunction>{{Literal{e.keyName(), true, !negated}}};
    case K::Equals: return QList<Conjunction>{{Literal{e.keyName(), e.value(), !negated}}};
    case K::Not: return normalForm(e.operands().first(), !negated);
    case K::AllOf:
    case K::AnyOf: {
        // A negated conjunction is the disjunction of negations, and the other way round.
        const bool disjunctive = (e.kind() == K::AnyOf) != negated;
        // Start from the neutral element, false for a disjunction and true for a conjunction; a
        // product started from the empty list would stay empty.
        NormalForm acc = disjunctive ? NormalForm(QList<Conjunction>{}) : NormalForm(oneEmpty);
        for (const auto& o : e.operands()) {
            acc = disjunctive ? concat(acc, normalForm(o, negated)) : product(acc, normalForm(o, negated));
            if (!acc)
                return std::nullopt;
        }
        return acc;
    }
    }
    return std::nullopt;
}

} // namespace

// Holds when each conjunction of this form contains all literals of some conjunction of the other.
// For \"(a || b) && c\" and \"c\", the entries ac and bc both contain c. A contradiction such as
// \"a && !a\" has no entries and therefore implies everything. False can also mean that a form
// grew too large to compare.
bool AppContextExpr::implies(const AppContextExpr& other) const
{
    if (other.kind() == Kind::Always || kind() == Kind::Never)
        return true;
    const NormalForm a = normalForm(*this, false);
    const NormalForm b = normalForm(other, false);
    if (!a || !b)
        return false;
    for (const auto& ca : *a) {
        bool covered = false;
        for (const auto& cb : *b) {
            bool all = true;
            for (const auto& l : cb)
                if (!contains(ca, l)) {
                    all = false;
                    break;
                }
            if (all) {
                covered = true;
                break;
            }
        }
        if (!covered)
            return false;
    }
    return true;
}

// ---- parser ----

namespace {

struct ParseError {
    QString text;
};

// Recursive descent from loosest to tightest: || over && over ! and parentheses over a single
// comparison. The text is held by reference and must outlive the parser.
class WhenParser {
public:
    explicit WhenParser(const QString& t) : s(t) {}

    AppContextExpr parseAll()
    {
        AppContextExpr e = expression();
        skipBlanks();
        // Leftover text is an error. Positions in messages start at 1, so \"a b\" complains about
        // position 3.
        if (pos < s.size())
            throw ParseError{I(QStringLiteral("Unexpected text \"{text}\" at position {position}"), {{QStringLiteral("text"), s.mid(pos)}, {QStringLiteral("position"), pos + 1}})};
        return e;
    }

private:
    const QString& s;
    qsizetype pos = 0;

    static bool isBlank(QChar c) { return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r'; }
    static bool isAsciiAlnum(QChar c)
    {
        return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9');
    }
    static bool isIdentChar(QChar c) { return isAsciiAlnum(c) || c == u'_' || c == u'.'; }
    static bool isValueChar(QChar c) { return isAsciiAlnum(c) || c == u'-' || c == u'.' || c == u'_'; }

    void skipBlanks()
    {
        while (pos < s.size() && isBlank(s[pos]))
            ++pos;
    }
    bool at(const char* op) const { return s.mid(pos).startsWith(QLatin1String(op)); }

    // Left-grouped chains and nesting both deepen the tree that evaluation walks recursively.
    static constexpr int kMaxDepth = 256;
    // depth counts the open parentheses and negations; chain counts the && and || operators of the
    // whole text and never goes back down.
    int depth = 0;
    int chain = 0;
    // For an operator, the chain so far and the open nesting are added: inside 10 parentheses the
    // 246th operator passes (256) and the 247th throws.
    void deepen(int level) const
    {
        if (level + depth > kMaxDepth)
            throw ParseError{I(QStringLiteral("The expression is nested too deeply"))};
    }
    // Constructed before the recursion it covers, so runaway input throws before the stack runs
    // out; the destructor lowers depth again when that level is left.
    struct DepthGuard {
        WhenParser& p;
        explicit DepthGuard(WhenParser& parser) : p(parser) { p.deepen(++p.depth); }
        ~DepthGuard() { --p.depth; }
    };

    AppContextExpr expression()
    {
        AppContextExpr left = andExpression();
        for (;;) {
            skipBlanks();
            if (!at("||"))
                return left;
            pos += 2;
            deepen(++chain);
            left = AppContextExpr::anyOf({left, andExpression()});
        }
    }

    AppContextExpr andExpression()
    {
        AppContextExpr left = unary();
        for (;;) {
            skipBlanks();
            if (!at("&&"))
                return left;
            pos += 2;
            deepen(++chain);
            left = AppContextExpr::allOf({left, unary()});
        }
    }

    // A ! applies to the whole comparison after it, so \"!a == 1\" means !(a == 1), while \"!a &&
    // b\" negates only a.
    AppContextExpr unary()
    {
        skipBlanks();
        if (at("!")) {
            ++pos;
            DepthGuard guard(*this);
            return AppContextExpr::negate(unary());
        }
        if (at("(")) {
            ++pos;
            DepthGuard guard(*this);
            AppContextExpr e = expression();
            skipBlanks();
            if (!at(")"))
                throw ParseError{I(QStringLiteral("A closing parenthesis is missing"))};
            ++pos;
            return e;
        }
        return comparison();
    }

    // Consumes w only as a whole word: \"true\" matches, while \"trueValue\" does not and becomes
    // a key name. On failure pos is unchanged.
    bool word(const char* w)
    {
        const qsizetype n = qsizetype(qstrlen(w));
        if (!at(w))
            return false;
        if (pos + n < s.size() && (isAsciiAlnum(s[pos + n]) || s[pos + n] == u'_'))
            return false;
        pos += n;
        return true;
    }

    AppContextExpr comparison()
    {
        skipBlanks();
        if (word("true"))
            return AppContextExpr::always();
        if (word("false"))
            return AppContextExpr::never();
        const qsizetype start = pos;
        while (pos < s.size() && isIdentChar(s[pos]))
            ++pos;
        if (pos == start)
            throw ParseError{I(QStringLiteral("A context key is needed at position {position}"), {{QStringLiteral("position"), pos + 1}})};
        const QString name = s.mid(start, pos - start);
        skipBlanks();
        if (at("==") || at("!=")) {
            const bool negated = at("!=");
            pos += 2;
            AppContextExpr eq = AppContextExpr::equals(name, parseValue());
            // Inequality has no kind of its own; it is Not over Equals, which is why it holds when
            // the key is missing.
            return negated ? AppContextExpr::negate(eq) : eq;
        }
        if (at("=~"))
            throw ParseError{I(QStringLiteral("Regular expression matching (=~) is not supported"))};
        if (at(">") || at("<"))
            throw ParseError{I(QStringLiteral("Size comparisons (> / <) are not supported"))};
        const qsizetype before = pos;
        if (word("in"))
            throw ParseError{I(QStringLiteral("in / not in is not supported"))};
        pos = before;
        return AppContextExpr::key(name);
    }

    // The spelling sets the type: quoted is text, bare true or false is boolean, a bare finite
    // number is double, and other bare words are text.
    AppContextExpr::Value parseValue()
    {
        skipBlanks();
        if (pos < s.size() && (s[pos] == u'\'' || s[pos] == u'"')) {
            const QChar quote = s[pos];
            // There are no escapes: the next quote of the same kind ends the string, so a text
            // holding ' has to be written in double quotes.
            const qsizetype end = s.indexOf(quote, pos + 1);
            if (end < 0)
                throw ParseError{I(QStringLiteral("A string is not closed"))};
            QString text = s.mid(pos + 1, end - pos - 1);
            pos = end + 1;
            return text;
        }
        const qsizetype start = pos;
        while (pos < s.size() && isValueChar(s[pos]))
            ++pos;
        if (pos == start)
            throw ParseError{I(QStringLiteral("A value is missing after the comparison"))};
        const QString bare = s.mid(start, pos - start);
        if (bare == QLatin1String("true"))
            return true;
        if (bare == QLatin1String("false"))
            return false;
        bool ok = false;
        const double d = bare.toDouble(&ok);
        if (ok && std::isfinite(d))
            return d;
        return bare;
    }
};

} // namespace

// Exactly one of expr and error is set. Blank text gives a condition that holds everywhere.
AppWhenParseResult parseAppWhenExpression(const QString& text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return {AppContextExpr::always(), std::nullopt};
    try {
        // Positions in messages count from the first character of trimmed, not from leading blanks
        // in text.
        WhenParser p(trimmed);
        return {p.parseAll(), std::nullopt};
    } catch (const ParseError& e) {
        return {std::nullopt, e.text};
    }
}

} // namespace tallisk
