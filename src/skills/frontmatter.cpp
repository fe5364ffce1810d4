/*
 * Splits a Markdown text into its leading YAML block and its body, and turns single values of that
 * block into typed settings. The block is parsed by yaml-cpp and then copied into Json under a
 * size and depth limit; if either step refuses it, its values are quoted and it is read once more.
 * What happened travels back in the result's issue, and writing that to the journal is a separate
 * call for the caller. The value readers each take one Json value and keep no state between calls.
 */
#include "skills/frontmatter.h"

#include "services/diagnostics/diagnostics.h"
#include "utils/js_regexp.h"

#include <yaml-cpp/yaml.h>

#include <QtCore/QRegularExpression>

#include <cmath>
#include <limits>

namespace tallisk {

namespace {

// A small block expands to a few hundred values; aliases of aliases must not grow it
// without bound (a file from a plugin may be hostile).
constexpr int kMaxExpandedNodes = 100000;
// Counts nested lists and maps below the root, which is depth 0. It bounds the recursion of
// convert, and so its use of the stack.
constexpr int kMaxDepth = 200;

// Raised for a block that YAML readers refuse: treated like a syntax error.
struct YamlRefused {
    // Points at a string literal at both throw sites, so it outlives the throw and needs no owner.
    const char* reason;
};

const QRegularExpression& intPattern()
{
    static const QRegularExpression re(QStringLiteral("^[-+]?[0-9]+$"));
    return re;
}

const QRegularExpression& floatPattern()
{
    static const QRegularExpression re(QStringLiteral(
        "^(?:[-+]?[0-9]+(?:\\.[0-9]*)?(?:[eE][-+]?[0-9]+)?|[-+]?\\.[0-9]+(?:[eE][-+]?[0-9]+)?)$"));
    return re;
}

// Plain scalars resolve by the YAML 1.2 core schema; quoted ones are always text.
Json resolveScalar(const YAML::Node& node)
{
    // yaml-cpp tags an untagged plain scalar "?" and a quoted or block one "!". So 12 becomes a
    // number while '12' stays text, and a scalar with an explicit tag stays text too.
    const std::string& raw = node.Scalar();
    if (node.Tag() != "?")
        return raw;
    const QString s = QString::fromStdString(raw);
    if (s.isEmpty() || s == u"~" || s == u"null" || s == u"Null" || s == u"NULL")
        return nullptr;
    if (s == u"true" || s == u"True" || s == u"TRUE")
        return true;
    if (s == u"false" || s == u"False" || s == u"FALSE")
        return false;
    bool ok = false;
    // Integers are tried before floats, because the float pattern also matches bare digits and
    // would turn 12 into 12.0.
    if (intPattern().match(s).hasMatch()) {
        const qint64 v = s.toLongLong(&ok);
        if (ok)
            return v;
        // Too large for 64 bits: 9223372036854775808 becomes a double and may lose digits, but
        // stays a number.
        return s.toDouble();
    }
    if (s.startsWith(u"0x") && s.size() > 2) {
        const qint64 v = s.mid(2).toLongLong(&ok, 16);
        // The prefix is cut off before parsing, so 0x1F reads as 31. Bad digits or an overflow
        // leave ok false, and the scalar falls through to the later checks and ends as text.
        if (ok)
            return v;
    }
    if (s.startsWith(u"0o") && s.size() > 2) {
        const qint64 v = s.mid(2).toLongLong(&ok, 8);
        if (ok)
            return v;
    }
    if (floatPattern().match(s).hasMatch())
        return s.toDouble();
    // The sign is stripped for the infinity test only; .nan is compared with its sign, so -.nan
    // stays text.
    const QString bare = s.startsWith(u'+') || s.startsWith(u'-') ? s.mid(1) : s;
    if (bare == u".inf" || bare == u".Inf" || bare == u".INF")
        return s.startsWith(u'-') ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    if (s == u".nan" || s == u".NaN" || s == u".NAN")
        return std::numeric_limits<double>::quiet_NaN();
    return raw;
}

// Json objects take only text keys, so other scalars use their JSON spelling: the key 1 becomes
// "1" and true becomes "true".
QString keyText(const Json& key)
{
    if (key.is_string())
        return QString::fromStdString(key.get<std::string>());
    if (key.is_null())
        return QStringLiteral("null");
    return QString::fromStdString(key.dump());
}

// Copies a node and all below it. The budget is shared by reference across the whole walk, while
// depth belongs to each branch. An alias is walked again wherever it is used, so its contents are
// paid for each time; that is what stops a short block from expanding without limit.
Json convert(const YAML::Node& node, int& budget, int depth = 0)
{
    if (--budget < 0 || depth > kMaxDepth)
        throw YamlRefused{"the block nests too deep or expands too far"};
    switch (node.Type()) {
    case YAML::NodeType::Null:
        return nullptr;
    case YAML::NodeType::Scalar:
        return resolveScalar(node);
    case YAML::NodeType::Sequence: {
        Json list = Json::array();
        for (const YAML::Node& item : node)
            list.push_back(convert(item, budget, depth + 1));
        return list;
    }
    case YAML::NodeType::Map: {
        Json map = Json::object();
        for (const auto& entry : node) {
            const YAML::Node& k = entry.first;
            // A list or map has no text form to serve as an object key, so the whole block is
            // refused.
            if (!k.IsScalar() && !k.IsNull())
                throw YamlRefused{"a key is a list or a map"};
            const std::string key = keyText(k.IsNull() ? Json(nullptr) : resolveScalar(k)).toStdString();
            // Keys are compared after conversion, so 1 and "1" in the same map count as the same
            // key. Without this check the later value would silently replace the earlier one.
            if (map.contains(key))
                throw YamlRefused{"a key is given twice"};
            map[key] = convert(entry.second, budget, depth + 1);
        }
        return map;
    }
    case YAML::NodeType::Undefined:
        break;
    }
    return nullptr;
}

// The map of one YAML text; nothing, and why, when it is not one. `unreadable` tells a block
// YAML refuses (worth a repair) from one that reads as something other than a map.
std::optional<Json> readYaml(const QString& yaml, QString& problem, bool& unreadable)
{
    // Cleared first because the caller passes the same flag again for the second read.
    unreadable = false;
    YAML::Node root;
    try {
        root = YAML::Load(yaml.toStdString());
    } catch (const YAML::ParserException& e) {
        problem = QString::fromStdString(e.what());
        unreadable = true;
        return std::nullopt;
    }
    // A block of comments only is empty, not broken.
    if (!root.IsDefined() || root.IsNull())
        return Json::object();
    // Valid YAML of another shape, such as a list, leaves `unreadable` false: quoting values could
    // not make it a map.
    if (!root.IsMap()) {
        problem = QStringLiteral("the block is not a map of keys");
        return std::nullopt;
    }
    // Each read starts with a full budget, so a failed first try does not count against the
    // repaired text.
    int budget = kMaxExpandedNodes;
    try {
        return convert(root, budget);
    } catch (const YamlRefused& e) {
        problem = QString::fromUtf8(e.reason);
        unreadable = true;
        return std::nullopt;
    }
}

} // namespace

SplitFrontmatterResult splitFrontmatter(const QString& input)
{
    QString text = input;
    // Done before any search, so the fences need only one spelling; the returned body has plain
    // line feeds as well.
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    if (!text.startsWith(QStringLiteral("---\n")))
        return {text, Json::object()};
    // The search starts behind the opening fence's own line feed, so "---\n---\n" has no block and
    // comes back whole. For "---\nname: a\n---\nbody" it finds 11, the YAML is the 7 characters
    // from 4, and the body starts at 16.
    const qsizetype a = text.indexOf(QStringLiteral("\n---"), 4);
    if (a < 0)
        return {text, Json::object()};
    const QString yaml = text.mid(4, a - 4);
    qsizetype bodyStart = a + 4;
    // Only one line feed belongs to the closing fence. Other text right behind the dashes goes to
    // the body: "---x" leaves "x".
    if (bodyStart < text.size() && text.at(bodyStart) == u'\n')
        ++bodyStart;
    SplitFrontmatterResult result{text.mid(bodyStart), Json::object()};
    if (yaml.isEmpty())
        return result;
    QString problem;
    bool unreadable = false;
    std::optional<Json> map = readYaml(yaml, problem, unreadable);
    if (map) {
        result.frontmatter = std::move(*map);
        return result;
    }
    if (unreadable) {
        QString again;
        // The second reason goes to `again` and is not used; `problem` keeps the one that fits the
        // text the user wrote.
        map = readYaml(quoteProblematicValues(yaml), again, unreadable);
    }
    if (map)
        result.frontmatter = std::move(*map);
    // Moving the Json out leaves the optional engaged, so `map` still tells whether the repair
    // worked.
    result.issue = FrontmatterIssue{map ? FrontmatterIssue::Kind::repaired : FrontmatterIssue::Kind::dropped, problem};
    return result;
}

void recordFrontmatterIssue(const QString& fileKind, const QString& path, const FrontmatterIssue& issue)
{
    const bool repaired = issue.kind == FrontmatterIssue::Kind::repaired;
    Diagnostics::record(repaired ? QStringLiteral("frontmatter.repaired") : QStringLiteral("frontmatter.dropped"),
                        Json{{"file_kind", fileKind}, {"path", path}, {"reason", issue.problem}});
}

// Works line by line without parsing, and so also turns a working flow list or alias into text:
// "a: [x, y]" becomes the text "[x, y]". This is why splitFrontmatter calls it only after a plain
// read was refused.
QString quoteProblematicValues(const QString& yaml)
{
    static const JsRegExp line = JsRegExp::compile(QStringLiteral("^([a-zA-Z_-]+):\\s+(.+)$"));
    static const JsRegExp special = JsRegExp::compile(QStringLiteral("[{}[\\]*&#!|>%@`]|: "));
    QStringList lines = yaml.split(u'\n');
    for (QString& l : lines) {
        const std::optional<JsMatch> m = line.matchFrom(l, 0);
        // The match must span the line. Indented lines, list items and keys with digits do not fit
        // the pattern and stay as they are.
        if (!m || m->index != 0 || m->end() != l.size())
            continue;
        const QString key = m->captures.at(1);
        const QString value = m->captures.at(2);
        const bool quoted = value.size() >= 2
                            && ((value.front() == u'"' && value.back() == u'"')
                                || (value.front() == u'\'' && value.back() == u'\''));
        if (quoted || !special.matchFrom(value, 0))
            continue;
        QString escaped = value;
        // Backslashes must be doubled before quotes are escaped; the other way round, the
        // backslash added before a quote would be doubled too and the quote would end the value
        // early.
        escaped.replace(u'\\', QStringLiteral("\\\\"));
        escaped.replace(u'"', QStringLiteral("\\\""));
        l = key + QStringLiteral(": \"") + escaped + u'"';
    }
    return lines.join(u'\n');
}

// Expands the first brace group and calls itself on each result, so the leftmost group varies
// slowest: "{a,b}.{c,d}" gives a.c, a.d, b.c, b.d. Each step removes at least one opening brace,
// which ends the recursion. An empty "{}" does not match and returns the pattern unchanged.
QStringList expandBraces(const QString& pattern)
{
    static const JsRegExp re = JsRegExp::compile(QStringLiteral("^([^{]*)\\{([^}]+)\\}(.*)$"));
    const std::optional<JsMatch> m = re.matchFrom(pattern, 0);
    if (!m)
        return {pattern};
    QStringList out;
    for (const QString& alt : m->captures.at(2).split(u','))
        out += expandBraces(m->captures.at(1) + alt.trimmed() + m->captures.at(3));
    return out;
}

QStringList splitPathInFrontmatter(const Json& value)
{
    QStringList out;
    if (value.is_array()) {
        // Lists are flattened at any depth, and items that are neither text nor list add nothing.
        for (const Json& item : value)
            out += splitPathInFrontmatter(item);
        return out;
    }
    if (!value.is_string())
        return out;
    const QString text = QString::fromStdString(value.get<std::string>());
    QStringList pieces;
    QString current;
    int depth = 0;
    const auto finish = [&] {
        const QString t = current.trimmed();
        if (!t.isEmpty())
            pieces << t;
        current.clear();
    };
    for (const QChar c : text) {
        if (c == u'{')
            ++depth;
        else if (c == u'}')
            --depth;
        // Commas inside braces separate alternatives, not paths, so "a/{x,y}, docs" yields two
        // pieces.
        if (c == u',' && depth == 0) {
            finish();
            continue;
        }
        current += c;
    }
    // The last piece has no comma behind it to finish it.
    finish();
    for (const QString& p : pieces)
        out += expandBraces(p);
    return out;
}

std::optional<QStringList> parseGlobPaths(const Json& value)
{
    if (value.is_null())
        return std::nullopt;
    QStringList entries;
    for (QString p : splitPathInFrontmatter(value)) {
        if (p.endsWith(QStringLiteral("/**")))
            p.chop(3);
        if (!p.isEmpty())
            entries << p;
    }
    // A catch-all lifts the condition only when it stands alone; beside another pattern both are
    // kept.
    const bool allAny = std::all_of(entries.cbegin(), entries.cend(), [](const QString& p) { return p == u"**"; });
    if (entries.isEmpty() || allAny)
        return std::nullopt;
    return entries;
}

std::optional<QString> frontmatterOptStr(const Json& value)
{
    if (!value.is_string())
        return std::nullopt;
    const QString t = QString::fromStdString(value.get<std::string>()).trimmed();
    if (t.isEmpty())
        return std::nullopt;
    return t;
}

bool parseBooleanFrontmatter(const Json& value)
{
    // Plain True has already become a boolean in resolveScalar; quoted text counts only in the
    // exact spelling "true".
    return (value.is_boolean() && value.get<bool>()) || (value.is_string() && value.get<std::string>() == "true");
}

QStringList frontmatterStrList(const Json& value)
{
    QStringList out;
    if (!value.is_array())
        return out;
    for (const Json& item : value)
        if (const auto s = frontmatterOptStr(item))
            out << *s;
    return out;
}

QStringList parseAllowedTools(const Json& value)
{
    if (value.is_array())
        return frontmatterStrList(value);
    QStringList out;
    if (!value.is_string())
        return out;
    // Text is split at each comma, also inside parentheses, while a list item is kept whole; a
    // tool entry that contains a comma needs the list form.
    for (const QString& part : QString::fromStdString(value.get<std::string>()).split(u',')) {
        const QString t = part.trimmed();
        if (!t.isEmpty())
            out << t;
    }
    return out;
}

std::optional<QString> coerceDescriptionToString(const Json& value)
{
    if (value.is_string())
        return frontmatterOptStr(value);
    if (value.is_number() || value.is_boolean())
        return QString::fromStdString(value.dump());
    return std::nullopt;
}

QString extractDescriptionFromMarkdown(const QString& body, const QString& fallbackLabel)
{
    QString first;
    for (const QString& line : body.split(u'\n')) {
        const QString t = line.trimmed();
        if (!t.isEmpty()) {
            first = t;
            break;
        }
    }
    // The fallback passes through the same heading and length steps as a line of the body.
    if (first.isEmpty())
        first = fallbackLabel;
    static const JsRegExp heading = JsRegExp::compile(QStringLiteral("^#+\\s+(.+)$"));
    if (const std::optional<JsMatch> m = heading.matchFrom(first, 0))
        first = m->captures.at(1);
    // Counted in UTF-16 units: 101 become 97 plus three dots, so the result never exceeds 100.
    if (first.size() <= 100)
        return first;
    return first.left(97) + QStringLiteral("...");
}

std::optional<FrontmatterShell> parseShellFrontmatter(const Json& value)
{
    if (value.is_null())
        return std::nullopt;
    const QString text = value.is_string() ? QString::fromStdString(value.get<std::string>())
                                           : QString::fromStdString(value.dump());
    const QString t = text.trimmed().toLower();
    if (t == u"bash")
        return FrontmatterShell::bash;
    if (t == u"powershell")
        return FrontmatterShell::powershell;
    return std::nullopt;
}

std::optional<HooksConfig> parseFrontmatterHooks(const Json& value)
{
    if (!value.is_object())
        return std::nullopt;
    HooksConfig config;
    try {
        for (const auto& [event, groupsJson] : value.items()) {
            if (!groupsJson.is_array())
                continue;
            QList<HookMatcherGroup> groups;
            for (const Json& g : groupsJson)
                if (g.is_object())
                    groups << HookMatcherGroup::fromJson(g);
            if (!groups.isEmpty())
                config << HooksConfigEntry{QString::fromStdString(event), groups};
        }
    } catch (...) {
        // One group that fromJson rejects by throwing discards the hooks of all events, not just
        // its own. Entries of the wrong JSON kind are merely skipped above.
        return std::nullopt;
    }
    if (config.isEmpty())
        return std::nullopt;
    return config;
}

} // namespace tallisk
