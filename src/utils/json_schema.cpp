/*
 * Checks a JSON Schema once when a validator is built, then tests values against it and lists
 * every mismatch found. Compiler walks the schema's keywords and throws JsonSchemaError at the
 * first malformed one, so Checker can read keyword values later without testing their types again.
 * Checker walks schema and value together, adding issues to one list that is passed down, while
 * combinators such as anyOf run sub-schemas on a throwaway list. Both resolve $ref through
 * Compiler::resolveRef against the validator's own schema, and both count depth against kMaxDepth.
 * With pattern limits set, one clock covers a whole validate call.
 */
#include "utils/json_schema.h"

#include "utils/js_regexp.h"

#include <QtCore/QDate>
#include <QtCore/QDateTime>
#include <QtCore/QElapsedTimer>
#include <QtCore/QHash>
#include <QtCore/QUrl>

#include <cmath>

namespace tallisk {

namespace {

// Deep enough for any form a person edits, shallow enough for the stack.
constexpr int kMaxDepth = 256;

// The names Compiler::check accepts for "type". A name added here needs its own test in hasType,
// or it would be treated as a string.
const QStringList kTypeNames = {"null", "boolean", "object", "array", "number", "integer", "string"};

QString q(const std::string& s) { return QString::fromStdString(s); }

// Limits appear in messages as the JSON writer prints them, so a whole real stays "300.0" and an
// integer stays "300".
QString numberText(const Json& n)
{
    return toJsonText(n);
}

// Escapes a key for a JSON Pointer path, so "a/b~c" becomes "a~1b~0c". The tilde has to go first:
// done second, it would also escape the tilde of each "~1" just written and give "a~01b".
// resolveRef undoes this in the opposite order.
QString pointerToken(const QString& key)
{
    QString t = key;
    t.replace(u'~', QStringLiteral("~0"));
    t.replace(u'/', QStringLiteral("~1"));
    return t;
}

// True for integers and for reals without a fraction, so 3.0 counts and 3.5 doesn't. Infinity
// equals its own floor, hence the finite test.
bool isInteger(const Json& v)
{
    if (v.is_number_integer())
        return true;
    if (v.is_number_float()) {
        const double d = v.get<double>();
        return std::isfinite(d) && std::floor(d) == d;
    }
    return false;
}

// An integer value satisfies both "number" and "integer". Whatever name is left after the tests is
// taken as "string", relying on Compiler::check to have refused unknown names.
bool hasType(const Json& v, const QString& type)
{
    if (type == u"null")
        return v.is_null();
    if (type == u"boolean")
        return v.is_boolean();
    if (type == u"object")
        return v.is_object();
    if (type == u"array")
        return v.is_array();
    if (type == u"number")
        return v.is_number();
    if (type == u"integer")
        return isInteger(v);
    return v.is_string();
}

// Numbers compare by value (1 equals 1.0), objects regardless of key order.
bool jsonEqual(const Json& a, const Json& b)
{
    // Must come before the type comparison: the library gives signed, unsigned and real numbers
    // different types, so 1 and 1.0 would otherwise differ.
    if (a.is_number() && b.is_number())
        return a.get<double>() == b.get<double>();
    if (a.type() != b.type())
        return false;
    if (a.is_array()) {
        if (a.size() != b.size())
            return false;
        for (size_t i = 0; i < a.size(); ++i)
            if (!jsonEqual(a[i], b[i]))
                return false;
        return true;
    }
    if (a.is_object()) {
        if (a.size() != b.size())
            return false;
        // With the sizes already equal and keys unique, finding each key of one object in the
        // other is enough; no second pass the other way is needed.
        for (auto it = a.begin(); it != a.end(); ++it) {
            const auto other = b.find(it.key());
            if (other == b.end() || !jsonEqual(it.value(), *other))
                return false;
        }
        return true;
    }
    return a == b;
}

// Schema lengths count characters, while QString counts UTF-16 units. A surrogate pair counts
// once, so a letter followed by an emoji has size 3 but length 2. A lone surrogate still counts as
// one.
qsizetype codePointLength(const QString& s)
{
    qsizetype n = 0;
    for (qsizetype i = 0; i < s.size(); ++i) {
        if (s.at(i).isHighSurrogate() && i + 1 < s.size() && s.at(i + 1).isLowSurrogate())
            ++i;
        ++n;
    }
    return n;
}

// Tests a string against a named format. Each expression is compiled on first use and kept for
// later calls. A format with no branch here passes, so an unfamiliar name in a schema never makes
// a value fail.
bool checkFormat(const QString& format, const QString& value)
{
    if (format == u"date") {
        static const JsRegExp re = JsRegExp::compile(QStringLiteral("^\\d{4}-\\d{2}-\\d{2}$"));
        // The expression fixes the shape and QDate checks the calendar: 2023-02-30 has the right
        // shape but is no real date.
        return re.matchFrom(value, 0) && QDate::fromString(value, Qt::ISODate).isValid();
    }
    if (format == u"time") {
        // The zone is required, so "10:00:00" fails while "10:00:00Z" and "10:00:00+0200" pass.
        // Second 60 is allowed for leap seconds, and the "i" flag lets the zone be "Z" or "z".
        static const JsRegExp re = JsRegExp::compile(
            QStringLiteral("^([01]\\d|2[0-3]):[0-5]\\d:([0-5]\\d|60)(\\.\\d+)?(z|[+-]([01]\\d|2[0-3]):?[0-5]\\d)$"), "i");
        return bool(re.matchFrom(value, 0));
    }
    if (format == u"date-time") {
        // The date fills positions 0 to 9, the separator sits at 10 and the time starts at 11. The
        // size test comes first so that at(10) stays in range.
        const bool separated = value.size() > 10 && (value.at(10) == u'T' || value.at(10) == u't' || value.at(10) == u' ');
        return separated && checkFormat(QStringLiteral("date"), value.left(10)) && checkFormat(QStringLiteral("time"), value.mid(11));
    }
    if (format == u"email") {
        static const JsRegExp re = JsRegExp::compile(QStringLiteral(
            "^[a-z0-9!#$%&'*+/=?^_`{|}~-]+(?:\\.[a-z0-9!#$%&'*+/=?^_`{|}~-]+)*@(?:[a-z0-9](?:[a-z0-9-]*[a-z0-9])?\\.)+[a-z0-9](?:[a-z0-9-]*[a-z0-9])?$"),
            "i");
        return bool(re.matchFrom(value, 0));
    }
    if (format == u"uri") {
        static const JsRegExp re = JsRegExp::compile(QStringLiteral("^[a-z][a-z0-9+.-]*:[^\\s]*$"), "i");
        return re.matchFrom(value, 0) && QUrl(value, QUrl::StrictMode).isValid();
    }
    if (format == u"uuid") {
        static const JsRegExp re = JsRegExp::compile(QStringLiteral("^(?:urn:uuid:)?[0-9a-f]{8}-(?:[0-9a-f]{4}-){3}[0-9a-f]{12}$"), "i");
        return bool(re.matchFrom(value, 0));
    }
    return true;
}

// Walks a schema without any value and throws JsonSchemaError at the first keyword it can't
// accept. It builds nothing: the schema itself is what Checker interprets afterwards.
class Compiler {
public:
    explicit Compiler(const Json& root) : root_(root) {}

    // Checks one schema and recurses into those it holds. The at argument is the JSON Pointer to
    // s, empty for the root, and serves only for messages. Keywords not looked up here are
    // ignored.
    void check(const Json& s, const QString& at, int depth)
    {
        // The root is depth 0, so depth 256 is still accepted and 257 is refused. The JSON parser
        // admits deeper text than this, so a schema that parsed can still fail here.
        if (depth > kMaxDepth)
            fail(at, QStringLiteral("is nested too deeply"));
        if (s.is_boolean())
            return;
        if (!s.is_object())
            fail(at, QStringLiteral("must be an object or a boolean"));
        if (const auto it = s.find("type"); it != s.end()) {
            const auto one = [&](const Json& t) {
                if (!t.is_string() || !kTypeNames.contains(q(t.get<std::string>())))
                    fail(at + QStringLiteral("/type"), QStringLiteral("must name a JSON type"));
            };
            // An array lists alternatives, and each entry must be a known name. Checker reads the
            // entries as strings straight away.
            if (it->is_array()) {
                for (const Json& t : *it)
                    one(t);
            } else {
                one(*it);
            }
        }
        // Under these keywords the keys are names chosen by the schema's author and only the
        // values are schemas, so each value is checked and not the map itself.
        for (const char* key : {"properties", "patternProperties", "definitions", "$defs"}) {
            const auto it = s.find(key);
            if (it == s.end())
                continue;
            if (!it->is_object())
                fail(at + u'/' + QLatin1String(key), QStringLiteral("must be an object"));
            for (auto p = it->begin(); p != it->end(); ++p) {
                // Here the keys are regular expressions, so they're compiled now and a broken one
                // is reported when the schema is built, not during a validation.
                if (QLatin1String(key) == QLatin1String("patternProperties"))
                    regex(q(p.key()), at);
                check(p.value(), at + u'/' + QLatin1String(key) + u'/' + pointerToken(q(p.key())), depth + 1);
            }
        }
        for (const char* key : {"additionalProperties", "propertyNames", "additionalItems", "contains", "not", "if", "then",
                                "else"}) {
            if (const auto it = s.find(key); it != s.end())
                check(*it, at + u'/' + QLatin1String(key), depth + 1);
        }
        // An array gives one schema per position, and a single schema covers every element.
        // Checker::arrays makes the same distinction.
        if (const auto it = s.find("items"); it != s.end()) {
            if (it->is_array()) {
                for (size_t i = 0; i < it->size(); ++i)
                    check((*it)[i], at + QStringLiteral("/items/") + QString::number(i), depth + 1);
            } else {
                check(*it, at + QStringLiteral("/items"), depth + 1);
            }
        }
        for (const char* key : {"allOf", "anyOf", "oneOf"}) {
            const auto it = s.find(key);
            if (it == s.end())
                continue;
            // An empty list is refused because it has no useful meaning: anyOf or oneOf over
            // nothing could never be satisfied.
            if (!it->is_array() || it->empty())
                fail(at + u'/' + QLatin1String(key), QStringLiteral("must be a non-empty array"));
            for (size_t i = 0; i < it->size(); ++i)
                check((*it)[i], at + u'/' + QLatin1String(key) + u'/' + QString::number(i), depth + 1);
        }
        if (const auto it = s.find("required"); it != s.end()) {
            if (!it->is_array())
                fail(at + QStringLiteral("/required"), QStringLiteral("must be an array"));
            for (const Json& r : *it)
                if (!r.is_string())
                    fail(at + QStringLiteral("/required"), QStringLiteral("must hold strings"));
        }
        if (const auto it = s.find("enum"); it != s.end() && !it->is_array())
            fail(at + QStringLiteral("/enum"), QStringLiteral("must be an array"));
        // A whole real such as 3.0 is accepted as a count, since isInteger goes by value. Checker
        // then reads these as qint64.
        for (const char* key : {"minLength", "maxLength", "minItems", "maxItems", "minProperties", "maxProperties"}) {
            const auto it = s.find(key);
            if (it != s.end() && (!isInteger(*it) || it->get<double>() < 0))
                fail(at + u'/' + QLatin1String(key), QStringLiteral("must be a non-negative integer"));
        }
        for (const char* key : {"minimum", "maximum", "exclusiveMinimum", "exclusiveMaximum"}) {
            const auto it = s.find(key);
            if (it != s.end() && !it->is_number())
                fail(at + u'/' + QLatin1String(key), QStringLiteral("must be a number"));
        }
        // Zero has to be refused because Checker::numbers divides by this value.
        if (const auto it = s.find("multipleOf"); it != s.end() && (!it->is_number() || it->get<double>() <= 0))
            fail(at + QStringLiteral("/multipleOf"), QStringLiteral("must be a number above 0"));
        if (const auto it = s.find("pattern"); it != s.end()) {
            if (!it->is_string())
                fail(at + QStringLiteral("/pattern"), QStringLiteral("must be a string"));
            regex(q(it->get<std::string>()), at);
        }
        if (const auto it = s.find("format"); it != s.end() && !it->is_string())
            fail(at + QStringLiteral("/format"), QStringLiteral("must be a string"));
        if (const auto it = s.find("uniqueItems"); it != s.end() && !it->is_boolean())
            fail(at + QStringLiteral("/uniqueItems"), QStringLiteral("must be a boolean"));
        if (const auto it = s.find("$ref"); it != s.end()) {
            if (!it->is_string())
                fail(at + QStringLiteral("/$ref"), QStringLiteral("must be a string"));
            // Called only for its throw when the target doesn't exist. The target isn't entered
            // from here, so a schema that refers to itself, such as a tree node whose children use
            // "#", doesn't make this walk endless.
            resolveRef(root_, q(it->get<std::string>()));
        }
    }

    // Follows a local reference from the root and returns the node inside root, not a copy, so
    // root must outlive the result. For "#/definitions/a~1b" it steps to "definitions" and then to
    // the key "a/b". References that don't start with "#" throw, as nothing is loaded from
    // elsewhere.
    static const Json& resolveRef(const Json& root, const QString& ref)
    {
        if (!ref.startsWith(u'#'))
            throw JsonSchemaError(QStringLiteral("can't resolve reference ") + ref);
        const Json* node = &root;
        // Percent escapes belong to the URI form and are removed before the text is split into
        // pointer tokens. A bare "#" leaves nothing and means the root, whereas "#/" names a
        // member with an empty key.
        const QString pointer = QUrl::fromPercentEncoding(ref.mid(1).toUtf8());
        if (pointer.isEmpty())
            return root;
        if (!pointer.startsWith(u'/'))
            throw JsonSchemaError(QStringLiteral("can't resolve reference ") + ref);
        for (QString token : pointer.mid(1).split(u'/')) {
            // "~1" has to be replaced before "~0". The token "~01" stands for the key "~1"; in the
            // other order it would become "~1" and then wrongly "/".
            token.replace(QStringLiteral("~1"), QStringLiteral("/"));
            token.replace(QStringLiteral("~0"), QStringLiteral("~"));
            if (node->is_object() && node->contains(token.toStdString())) {
                node = &node->at(token.toStdString());
            } else if (node->is_array()) {
                // Within an array the token is an index, and one that isn't a number or lies
                // outside the array throws instead of reaching operator[].
                bool ok = false;
                const int i = token.toInt(&ok);
                if (!ok || i < 0 || size_t(i) >= node->size())
                    throw JsonSchemaError(QStringLiteral("can't resolve reference ") + ref);
                node = &(*node)[size_t(i)];
            } else {
                throw JsonSchemaError(QStringLiteral("can't resolve reference ") + ref);
            }
        }
        return *node;
    }

private:
    // Puts the location in front of the message, for example "schema is invalid:
    // #/properties/age/minimum must be a number". The root shows as "#".
    [[noreturn]] static void fail(const QString& at, const QString& message)
    {
        throw JsonSchemaError(QStringLiteral("schema is invalid: ") + (at.isEmpty() ? QStringLiteral("#") : QStringLiteral("#") + at) +
                              u' ' + message);
    }
    // Compiles with the same "u" flag that Checker uses, so a pattern accepted here is read the
    // same way when it's matched.
    static void regex(const QString& pattern, const QString& at)
    {
        const JsRegExp re = JsRegExp::compile(pattern, QStringLiteral("u"));
        if (!re.isValid())
            fail(at, QStringLiteral("has an invalid pattern \"") + pattern + QStringLiteral("\": ") + re.error());
    }

    // Refers to the caller's schema, which must outlive this object.
    const Json& root_;
};

// Interprets a schema against one value. It's made anew for each validation because the clock and
// its time budget belong to a single run.
class Checker {
public:
    // The clock starts on construction and only when there are limits; without them it's never
    // read.
    explicit Checker(const Json& root, std::optional<JsonSchemaValidator::PatternLimits> limits = std::nullopt)
        : root_(root), limits_(limits)
    {
        if (limits_)
            clock_.start();
    }

    // Applies every keyword of s to v and appends what fails to out, going on after a failure so
    // that one call reports as much as possible. The path locates v inside the checked value, and
    // the depth grows with each nested schema, whether or not v itself gets deeper.
    void run(const Json& s, const Json& v, const QString& path, QList<JsonSchemaIssue>& out, int depth) const
    {
        // Also ends reference loops: a schema that is only a $ref to itself comes back here with
        // the same value until the depth runs out. The separate code lets a caller tell this from
        // a bad schema.
        if (depth > kMaxDepth)
            throw JsonSchemaError(QStringLiteral("the value is nested too deeply to check"), JsonSchemaError::kDepthCode);
        if (s.is_boolean()) {
            if (!s.get<bool>())
                out.append({path, QStringLiteral("boolean schema is false"), QStringLiteral("false schema")});
            return;
        }
        if (const auto it = s.find("$ref"); it != s.end()) {
            // Draft-07: a $ref stands for the whole schema beside it.
            run(Compiler::resolveRef(root_, q(it->get<std::string>())), v, path, out, depth + 1);
            return;
        }
        if (const auto it = s.find("type"); it != s.end()) {
            QStringList types;
            if (it->is_array()) {
                for (const Json& t : *it)
                    types << q(t.get<std::string>());
            } else {
                types << q(it->get<std::string>());
            }
            bool ok = false;
            // One matching alternative is enough, so ["string","null"] accepts both text and null.
            for (const QString& t : types)
                ok = ok || hasType(v, t);
            if (!ok) {
                Json names = Json::array();
                for (const QString& t : types)
                    names.push_back(t.toStdString());
                out.append({path, QStringLiteral("must be ") + types.join(u','), QStringLiteral("type"), {{"types", names}}});
                // With the wrong type, the remaining keywords would only add misleading follow-up
                // issues, so this value is left after one.
                return;
            }
        }
        if (const auto it = s.find("enum"); it != s.end()) {
            bool found = false;
            for (const Json& e : *it)
                found = found || jsonEqual(e, v);
            if (!found)
                out.append({path, QStringLiteral("must be equal to one of the allowed values"), QStringLiteral("enum"), {{"allowedValues", *it}}});
        }
        if (const auto it = s.find("const"); it != s.end() && !jsonEqual(*it, v))
            out.append({path, QStringLiteral("must be equal to constant"), QStringLiteral("const"), {{"allowedValue", *it}}});

        // Each group of keywords concerns one kind of value, so minLength on a number is ignored,
        // not failed. A schema that wants a string must also say so in "type".
        if (v.is_number())
            numbers(s, v, path, out);
        if (v.is_string())
            strings(s, q(v.get<std::string>()), path, out);
        if (v.is_array())
            arrays(s, v, path, out, depth);
        if (v.is_object())
            objects(s, v, path, out, depth);

        // Sub-schemas write straight to out, so the user sees exactly what failed in them. The
        // combinators below report a single issue instead, because failing one alternative isn't
        // an error in itself.
        if (const auto it = s.find("allOf"); it != s.end())
            for (const Json& sub : *it)
                run(sub, v, path, out, depth + 1);
        if (const auto it = s.find("anyOf"); it != s.end()) {
            bool any = false;
            for (const Json& sub : *it)
                any = any || passes(sub, v, path, depth);
            if (!any)
                out.append({path, QStringLiteral("must match a schema in anyOf"), QStringLiteral("anyOf")});
        }
        // Every alternative is tried even after two have passed, because the issue reports how
        // many matched: 0 and 2 are both failures.
        if (const auto it = s.find("oneOf"); it != s.end()) {
            int count = 0;
            for (const Json& sub : *it)
                count += passes(sub, v, path, depth) ? 1 : 0;
            if (count != 1)
                out.append({path, QStringLiteral("must match exactly one schema in oneOf"), QStringLiteral("oneOf"), {{"passingSchemas", count}}});
        }
        if (const auto it = s.find("not"); it != s.end() && passes(*it, v, path, depth))
            out.append({path, QStringLiteral("must NOT be valid"), QStringLiteral("not")});
        // The condition only picks the branch and never produces an issue of its own. If the
        // chosen branch is missing, the value passes.
        if (const auto it = s.find("if"); it != s.end()) {
            const bool cond = passes(*it, v, path, depth);
            const char* branch = cond ? "then" : "else";
            if (const auto b = s.find(branch); b != s.end() && !passes(*b, v, path, depth))
                out.append({path, QStringLiteral("must match \"") + QLatin1String(branch) + QStringLiteral("\" schema"), QStringLiteral("if"),
                            {{"failingKeyword", branch}}});
        }
    }

    // Runs s as a yes or no question, with its issues going to a scratch list that is dropped. The
    // depth is raised here, so callers pass their own depth unchanged.
    bool passes(const Json& s, const Json& v, const QString& path, int depth) const
    {
        QList<JsonSchemaIssue> scratch;
        run(s, v, path, scratch, depth + 1);
        return scratch.isEmpty();
    }

private:
    void numbers(const Json& s, const Json& v, const QString& path, QList<JsonSchemaIssue>& out) const
    {
        const double d = v.get<double>();
        // The fails argument states when the limit is broken, not when it holds. With a limit of
        // 5, the value 5 passes "minimum" (5 < 5 is false) but fails "exclusiveMinimum" (5 <= 5 is
        // true).
        const auto bound = [&](const char* key, const char* op, auto fails) {
            if (const auto it = s.find(key); it != s.end() && fails(d, it->template get<double>()))
                out.append({path, QStringLiteral("must be ") + QLatin1String(op) + u' ' + numberText(*it), QLatin1String(key), {{"limit", *it}}});
        };
        bound("minimum", ">=", [](double x, double b) { return x < b; });
        bound("maximum", "<=", [](double x, double b) { return x > b; });
        bound("exclusiveMinimum", ">", [](double x, double b) { return x <= b; });
        bound("exclusiveMaximum", "<", [](double x, double b) { return x >= b; });
        if (const auto it = s.find("multipleOf"); it != s.end()) {
            const double m = it->get<double>();
            const double ratio = d / m;
            // An exact remainder would reject sound values: 0.3 / 0.1 comes out just below 3, and
            // the tolerance, which grows with the ratio, accepts it, while 0.25 / 0.1 = 2.5 fails.
            // An infinite ratio needs its own test, as infinity minus infinity is NaN and would
            // compare as no error.
            if (!std::isfinite(ratio) || std::fabs(ratio - std::round(ratio)) > 1e-9 * std::max(1.0, std::fabs(ratio)))
                out.append({path, QStringLiteral("must be multiple of ") + numberText(*it), QStringLiteral("multipleOf"), {{"multipleOf", *it}}});
        }
    }

    void strings(const Json& s, const QString& v, const QString& path, QList<JsonSchemaIssue>& out) const
    {
        const qsizetype length = codePointLength(v);
        if (const auto it = s.find("minLength"); it != s.end() && length < it->get<qint64>())
            out.append({path, QStringLiteral("must NOT have fewer than %1 characters").arg(it->get<qint64>()), QStringLiteral("minLength"),
                        {{"limit", it->get<qint64>()}}});
        if (const auto it = s.find("maxLength"); it != s.end() && length > it->get<qint64>())
            out.append({path, QStringLiteral("must NOT have more than %1 characters").arg(it->get<qint64>()), QStringLiteral("maxLength"),
                        {{"limit", it->get<qint64>()}}});
        if (const auto it = s.find("pattern"); it != s.end()) {
            const QString pattern = q(it->get<std::string>());
            // Without limits, the match runs for as long as it takes. With them, the clock is read
            // before each match and matchLimit bounds the match itself.
            if (!limits_) {
                if (!JsRegExp::compile(pattern, QStringLiteral("u")).matchFrom(v, 0))
                    out.append({path, QStringLiteral("must match pattern \"") + pattern + u'"', QStringLiteral("pattern"), {{"pattern", *it}}});
            } else if (clock_.elapsed() > limits_->budgetMs) {
                // A pattern that couldn't be checked is reported as an issue, so the value isn't
                // taken as valid by default. The "reason" parameter separates this from a real
                // mismatch.
                out.append({path, QStringLiteral("was not checked against pattern \"") + pattern + QStringLiteral("\": the checks ran out of time"),
                            QStringLiteral("pattern"), {{"pattern", *it}, {"reason", "over_budget"}}});
            } else {
                try {
                    if (!JsRegExp::compile(pattern, QStringLiteral("u")).matchesFrom(v, 0, limits_->matchLimit))
                        out.append({path, QStringLiteral("must match pattern \"") + pattern + u'"', QStringLiteral("pattern"), {{"pattern", *it}}});
                } catch (const JsRegExpMatchError&) {
                    out.append({path, QStringLiteral("could not be checked against pattern \"") + pattern + QStringLiteral("\": it is too costly"),
                                QStringLiteral("pattern"), {{"pattern", *it}, {"reason", "too_costly"}}});
                }
            }
        }
        if (const auto it = s.find("format"); it != s.end()) {
            const QString format = q(it->get<std::string>());
            if (!checkFormat(format, v))
                out.append({path, QStringLiteral("must match format \"") + format + u'"', QStringLiteral("format"), {{"format", *it}}});
        }
    }

    void arrays(const Json& s, const Json& v, const QString& path, QList<JsonSchemaIssue>& out, int depth) const
    {
        const qint64 size = qint64(v.size());
        if (const auto it = s.find("minItems"); it != s.end() && size < it->get<qint64>())
            out.append({path, QStringLiteral("must NOT have fewer than %1 items").arg(it->get<qint64>()), QStringLiteral("minItems"),
                        {{"limit", it->get<qint64>()}}});
        if (const auto it = s.find("maxItems"); it != s.end() && size > it->get<qint64>())
            out.append({path, QStringLiteral("must NOT have more than %1 items").arg(it->get<qint64>()), QStringLiteral("maxItems"),
                        {{"limit", it->get<qint64>()}}});
        // Compares each item with those before it and reports only the first pair found. For [1,
        // 2, 1.0] that is items 0 and 2, since numbers compare by value.
        if (const auto it = s.find("uniqueItems"); it != s.end() && it->get<bool>()) {
            for (size_t i = 1; i < v.size(); ++i)
                for (size_t j = 0; j < i; ++j)
                    if (jsonEqual(v[i], v[j])) {
                        out.append({path, QStringLiteral("must NOT have duplicate items (items ## %1 and %2 are identical)").arg(j).arg(i),
                                    QStringLiteral("uniqueItems"), {{"i", j}, {"j", i}}});
                        // The break leaves only the inner loop; moving i to the end stops the
                        // outer one too.
                        i = v.size();
                        break;
                    }
        }
        const auto items = s.find("items");
        if (items != s.end()) {
            // Positional form: element 0 goes with schema 0, and so on. A value shorter than the
            // list is fine. Elements beyond it go to "additionalItems", or are accepted when that
            // is absent.
            if (items->is_array()) {
                for (size_t i = 0; i < v.size() && i < items->size(); ++i)
                    run((*items)[i], v[i], path + u'/' + QString::number(i), out, depth + 1);
                if (const auto extra = s.find("additionalItems"); extra != s.end())
                    for (size_t i = items->size(); i < v.size(); ++i)
                        run(*extra, v[i], path + u'/' + QString::number(i), out, depth + 1);
            } else {
                for (size_t i = 0; i < v.size(); ++i)
                    run(*items, v[i], path + u'/' + QString::number(i), out, depth + 1);
            }
        }
        // Stops at the first element that passes. An empty array has none and therefore fails.
        if (const auto it = s.find("contains"); it != s.end()) {
            bool any = false;
            for (size_t i = 0; i < v.size() && !any; ++i)
                any = passes(*it, v[i], path + u'/' + QString::number(i), depth);
            if (!any)
                out.append({path, QStringLiteral("must contain at least 1 valid item(s)"), QStringLiteral("contains"), {{"minContains", 1}}});
        }
    }

    void objects(const Json& s, const Json& v, const QString& path, QList<JsonSchemaIssue>& out, int depth) const
    {
        const qint64 size = qint64(v.size());
        if (const auto it = s.find("minProperties"); it != s.end() && size < it->get<qint64>())
            out.append({path, QStringLiteral("must NOT have fewer than %1 properties").arg(it->get<qint64>()), QStringLiteral("minProperties"),
                        {{"limit", it->get<qint64>()}}});
        if (const auto it = s.find("maxProperties"); it != s.end() && size > it->get<qint64>())
            out.append({path, QStringLiteral("must NOT have more than %1 properties").arg(it->get<qint64>()), QStringLiteral("maxProperties"),
                        {{"limit", it->get<qint64>()}}});
        if (const auto it = s.find("required"); it != s.end())
            for (const Json& r : *it)
                if (!v.contains(r.get<std::string>()))
                    out.append({path, QStringLiteral("must have required property '") + q(r.get<std::string>()) + u'\'', QStringLiteral("required"),
                                {{"missingProperty", r}}});
        // A rule applies only when its own key is present in v. A list names further keys that
        // must then exist; otherwise the entry is a schema for the whole object v, not for the one
        // member, which is why the path stays the same.
        if (const auto it = s.find("dependencies"); it != s.end() && it->is_object()) {
            for (auto d = it->begin(); d != it->end(); ++d) {
                if (!v.contains(d.key()))
                    continue;
                if (d.value().is_array()) {
                    for (const Json& r : d.value())
                        if (r.is_string() && !v.contains(r.get<std::string>()))
                            out.append({path,
                                        QStringLiteral("must have property %1 when property %2 is present").arg(q(r.get<std::string>()), q(d.key())),
                                        QStringLiteral("dependencies"),
                                        {{"property", d.key()}, {"missingProperty", r}}});
                } else {
                    run(d.value(), v, path, out, depth + 1);
                }
            }
        }
        // Looked up once before the loop, since finding a key in ordered JSON walks the object.
        const auto props = s.find("properties");
        const auto patterns = s.find("patternProperties");
        const auto additional = s.find("additionalProperties");
        const auto names = s.find("propertyNames");
        for (auto p = v.begin(); p != v.end(); ++p) {
            const QString key = q(p.key());
            const QString childPath = path + u'/' + pointerToken(key);
            // The name is wrapped as a JSON string so that ordinary keywords such as "pattern" or
            // "maxLength" can judge it. The issue is placed on the object, because it's the name
            // that is wrong and not the member's value.
            if (names != s.end() && !passes(*names, Json(p.key()), childPath, depth))
                out.append({path, QStringLiteral("property name '") + key + QStringLiteral("' is invalid"), QStringLiteral("propertyNames"),
                            {{"propertyName", p.key()}}});
            // A member may match "properties" and several patterns at once, and then every
            // matching schema applies. "additionalProperties" covers only members that matched
            // none of them.
            bool matched = false;
            if (props != s.end() && props->is_object() && props->contains(p.key())) {
                matched = true;
                run(props->at(p.key()), p.value(), childPath, out, depth + 1);
            }
            if (patterns != s.end() && patterns->is_object()) {
                for (auto pp = patterns->begin(); pp != patterns->end(); ++pp) {
                    if (keyMatches(q(pp.key()), key, childPath, out)) {
                        matched = true;
                        run(pp.value(), p.value(), childPath, out, depth + 1);
                    }
                }
            }
            if (matched || additional == s.end())
                continue;
            // False gets a message of its own that names the stray key, where run would only say
            // "boolean schema is false". True goes to run, which accepts anything.
            if (additional->is_boolean() && !additional->get<bool>())
                out.append({path, QStringLiteral("must NOT have additional properties"), QStringLiteral("additionalProperties"),
                            {{"additionalProperty", p.key()}}});
            else
                run(*additional, p.value(), childPath, out, depth + 1);
        }
    }

    // A patternProperties key against a property name, held to the limits like "pattern".
    bool keyMatches(const QString& pattern, const QString& key, const QString& path, QList<JsonSchemaIssue>& out) const
    {
        if (!limits_)
            return JsRegExp::compile(pattern, QStringLiteral("u")).matchFrom(key, 0).has_value();
        // Read once and kept, so the reason reported below agrees with the decision taken here.
        const bool over = clock_.elapsed() > limits_->budgetMs;
        try {
            if (!over)
                return JsRegExp::compile(pattern, QStringLiteral("u")).matchesFrom(key, 0, limits_->matchLimit);
        } catch (const JsRegExpMatchError&) {
        }
        // Reached when the time was already used up or the match was given up as too costly. The
        // key then counts as not matching, and the issue added here keeps the object from passing.
        out.append({path, QStringLiteral("property name '") + key + QStringLiteral("' could not be checked against pattern \"") + pattern + u'"',
                    QStringLiteral("pattern"), {{"pattern", pattern.toStdString()}, {"reason", over ? "over_budget" : "too_costly"}}});
        return false;
    }

    // The validator's whole schema, needed because a $ref deep inside starts from the root.
    const Json& root_;
    std::optional<JsonSchemaValidator::PatternLimits> limits_;
    // Never restarted, so the nested runs made for anyOf, not and the like draw on the same budget
    // as the main one.
    QElapsedTimer clock_;
};

} // namespace

// The check reads the member schema_, because the parameter has been moved from by then. If it
// throws, no validator exists, so validate always works on a schema that went through Compiler.
JsonSchemaValidator::JsonSchemaValidator(Json schema) : schema_(std::move(schema))
{
    Compiler(schema_).check(schema_, QString(), 0);
}

// Delegates first, so the schema is checked as in the other constructor. The limits affect only
// the matching done by validate.
JsonSchemaValidator::JsonSchemaValidator(Json schema, PatternLimits limits) : JsonSchemaValidator(std::move(schema))
{
    limits_ = limits;
}

// An empty list means the value is valid. Each call gets its own Checker and so a full time
// budget. Nesting past the depth limit throws JsonSchemaError instead of adding an issue.
QList<JsonSchemaIssue> JsonSchemaValidator::validate(const Json& instance) const
{
    QList<JsonSchemaIssue> issues;
    Checker(schema_, limits_).run(schema_, instance, QString(), issues, 0);
    return issues;
}

} // namespace tallisk
