#include "utils/permissions/permission_rule.h"

#include "utils/files/fs_paths.h"
#include "utils/js_regexp.h"
#include "utils/permissions/compiled_rules_scope.h"

#include <QtCore/QRegularExpression>

#include <algorithm>
#include <array>
#include <cctype>
#include <unordered_map>

namespace tallisk {

namespace {

bool isUnescapedAt(const std::string& s, size_t i)
{
    size_t run = 0;
    while (run < i && s[i - 1 - run] == '\\')
        ++run;
    return run % 2 == 0;
}

std::string replaceAll(std::string s, const std::string& from, const std::string& to)
{
    size_t pos = 0;
    while ((pos = s.find(from, pos)) != std::string::npos) {
        s.replace(pos, from.size(), to);
        pos += to.size();
    }
    return s;
}

bool startsWith(const std::string& s, const std::string& p) { return s.compare(0, p.size(), p) == 0; }
bool endsWith(const std::string& s, const std::string& p)
{
    return s.size() >= p.size() && s.compare(s.size() - p.size(), p.size(), p) == 0;
}

std::string canonText(const std::string& text, PathStyle style)
{
    // Rule contents repeat on every decision. Texts that begin with "~" depend on the home
    // folder and are not kept.
    if (!text.empty() && text.front() == '~')
        return FsPaths::canon(QString::fromStdString(text), style).toStdString();
    thread_local std::unordered_map<std::string, std::string> cache[2];
    auto& table = cache[style == PathStyle::windows ? 1 : 0];
    if (const auto it = table.find(text); it != table.end())
        return it->second;
    if (table.size() > 4096)
        table.clear();
    return table.emplace(text, FsPaths::canon(QString::fromStdString(text), style).toStdString()).first->second;
}

bool canonPathMatches(const std::string& pattern, const std::string& path);

bool isAnyTool(const std::string& ruleTool) { return ruleTool.size() == 1 && ruleTool.front() == '*'; }

// Lists hold a hundred rules or more, nearly all for other tools: the name is compared as a
// length first.
bool namesTool(const std::string& ruleTool, const std::string& tool) { return isAnyTool(ruleTool) || ruleTool == tool; }

} // namespace

Json PermissionRule::toJson() const
{
    Json out = Json::object();
    out["toolName"] = toolName;
    if (ruleContent)
        out["ruleContent"] = *ruleContent;
    return out;
}

std::string anchoredPathPattern(const std::string& content, const std::string& anchor)
{
    if (anchor.empty() || content.empty())
        return content;
    const char c = content.front();
    const bool drive = content.size() >= 2 && content[1] == ':' && std::isalpha(static_cast<unsigned char>(c));
    if (c == '/' || c == '\\' || c == '~' || c == '*' || drive)
        return content;
    std::string out = anchor;
    if (out.back() != '/' && out.back() != '\\')
        out += '/';
    return out + content;
}

bool PermissionRule::matches(const std::string& tool, const std::optional<std::string>& otherContent, bool pathContent,
                             PathStyle style, const std::string& anchor) const
{
    if (!namesTool(toolName, tool))
        return false;
    if (!ruleContent)
        return true;
    if (!otherContent)
        return false;
    if (!pathContent)
        return shellRuleMatches(*ruleContent, *otherContent);
    return canonPathMatches(canonText(anchoredPathPattern(*ruleContent, anchor), style), canonText(*otherContent, style));
}

namespace {

bool canonPathMatches(const std::string& pattern, const std::string& path)
{
    if (shellRuleMatches(pattern, path))
        return true;
    // A protected tree "d/**" guards the folder d itself too: replacing d is as bad as writing in it.
    return endsWith(pattern, "/**") && pattern.size() > 3 && shellRuleMatches(pattern.substr(0, pattern.size() - 3), path);
}

} // namespace

std::string escapeRuleContent(const std::string& content)
{
    return replaceAll(replaceAll(replaceAll(content, "\\", "\\\\"), "(", "\\("), ")", "\\)");
}

std::string unescapeRuleContent(const std::string& content)
{
    return replaceAll(replaceAll(replaceAll(content, "\\(", "("), "\\)", ")"), "\\\\", "\\");
}

PermissionRule permissionRuleValueFromString(const std::string& text)
{
    std::optional<size_t> open;
    std::optional<size_t> close;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '(' && !open && isUnescapedAt(text, i))
            open = i;
        if (text[i] == ')' && isUnescapedAt(text, i))
            close = i;
    }
    if (!open || !close || *open >= *close || *close != text.size() - 1)
        return {text, std::nullopt};
    const std::string name = text.substr(0, *open);
    const std::string content = text.substr(*open + 1, *close - *open - 1);
    if (name.empty())
        return {text, std::nullopt};
    if (content.empty() || content == "*")
        return {name, std::nullopt};
    return {name, unescapeRuleContent(content)};
}

std::string permissionRuleValueToString(const PermissionRule& rule)
{
    if (!rule.ruleContent || rule.ruleContent->empty())
        return rule.toolName;
    return rule.toolName + "(" + escapeRuleContent(*rule.ruleContent) + ")";
}

std::string normalizeRuleIdentity(const PermissionRule& rule)
{
    return permissionRuleValueToString(permissionRuleValueFromString(permissionRuleValueToString(rule)));
}

PermissionRuleSet PermissionRuleSet::appendAllow(PermissionRule rule) const
{
    PermissionRuleSet out = *this;
    out.allow.push_back(std::move(rule));
    return out;
}

PermissionRuleSet PermissionRuleSet::appendDeny(PermissionRule rule) const
{
    PermissionRuleSet out = *this;
    out.deny.push_back(std::move(rule));
    return out;
}

PermissionRuleSet PermissionRuleSet::appendAsk(PermissionRule rule) const
{
    PermissionRuleSet out = *this;
    out.ask.push_back(std::move(rule));
    return out;
}

const std::vector<std::string>& PermissionRules::denyAskLayerOrder()
{
    static const std::vector<std::string> order{"session", "project", "user", "platform", "policy", "bundled"};
    return order;
}

const std::vector<std::string>& PermissionRules::allowLayerOrder()
{
    static const std::vector<std::string> order{"session", "project", "user", "policy", "platform", "bundled"};
    return order;
}

const PermissionRuleSet& PermissionRules::layer(const std::string& name) const
{
    // Compared as views: the length settles most names before any character is read.
    const std::string_view n(name);
    if (n == std::string_view("session"))
        return session;
    if (n == std::string_view("project"))
        return project;
    if (n == std::string_view("user"))
        return user;
    if (n == std::string_view("platform"))
        return platform;
    if (n == std::string_view("policy"))
        return policy;
    return bundled;
}

std::set<std::string> PermissionRules::blanketDeniedTools() const
{
    std::set<std::string> out;
    for (const std::string& name : denyAskLayerOrder())
        for (const PermissionRule& rule : layer(name).deny)
            if (!rule.ruleContent)
                out.insert(rule.toolName);
    return out;
}

std::optional<std::string> permissionRuleExtractPrefix(const std::string& content)
{
    if (content.size() > 2 && endsWith(content, ":*"))
        return content.substr(0, content.size() - 2);
    return std::nullopt;
}

bool hasWildcards(const std::string& content)
{
    if (endsWith(content, ":*"))
        return false;
    for (size_t i = 0; i < content.size(); ++i)
        if (content[i] == '*' && isUnescapedAt(content, i))
            return true;
    return false;
}

ShellPermissionRule parsePermissionRule(const std::string& content)
{
    if (auto prefix = permissionRuleExtractPrefix(content))
        return PrefixCommandRule{*prefix};
    if (hasWildcards(content))
        return WildcardCommandRule{content};
    return ExactCommandRule{content};
}

namespace {

// A prefix rule "p:*" names p itself and p followed by its words or a colon.
bool prefixRuleMatches(std::string_view prefix, std::string_view command)
{
    return command == prefix || (command.size() > prefix.size() && command.starts_with(prefix) &&
                                 (command[prefix.size()] == ' ' || command[prefix.size()] == ':'));
}

} // namespace

bool shellRuleMatches(const std::string& content, const std::string& command)
{
    // The kinds of parsePermissionRule, told apart without copying the rule: rules are matched
    // many times in every decision.
    if (content.size() > 2 && endsWith(content, ":*"))
        return prefixRuleMatches(std::string_view(content).substr(0, content.size() - 2), command);
    if (hasWildcards(content))
        return matchWildcardPattern(content, command, false);
    if (command == content)
        return true;
    // An escaped star is a literal star: "rm \*" names the command rm *.
    return content.find("\\*") != std::string::npos && command == replaceAll(content, "\\*", "*");
}

namespace {

JsRegExp compileWildcardPattern(const std::string& pattern, bool caseInsensitive);

bool isAscii(const std::string& s)
{
    return std::all_of(s.begin(), s.end(), [](char c) { return (unsigned char)c < 0x80; });
}

// A case-sensitive pattern of plain text and stars over ASCII text, matched without the regular
// expression: the same answer as the expression the pattern compiles to, in a fraction of the
// time (rules are matched many times in every decision).
struct StarPattern {
    bool usable = false;
    std::vector<std::string> pieces; // the text between the stars, escapes resolved
    bool optionalTail = false;       // "x *" with one star: x alone or x followed by a space
};

StarPattern starPatternOf(const std::string& pattern)
{
    StarPattern p;
    const std::string w = QString::fromStdString(pattern).trimmed().toStdString();
    if (!isAscii(w))
        return p;
    std::string piece;
    int stars = 0;
    for (size_t i = 0; i < w.size(); ++i) {
        if (w[i] == '\\' && i + 1 < w.size() && (w[i + 1] == '*' || w[i + 1] == '\\')) {
            piece += w[i + 1];
            ++i;
        } else if (w[i] == '*') {
            ++stars;
            p.pieces.push_back(std::move(piece));
            piece.clear();
        } else {
            piece += w[i];
        }
    }
    p.pieces.push_back(std::move(piece));
    // The compiled form turns a last unescaped " *" (and only star) into an optional tail.
    p.optionalTail = stars == 1 && w.size() >= 2 && w.compare(w.size() - 2, 2, " *") == 0 && p.pieces.back().empty() &&
                     !p.pieces.front().empty() && p.pieces.front().back() == ' ';
    if (p.optionalTail)
        p.pieces.front().pop_back();
    p.usable = true;
    return p;
}

bool starPatternMatches(const StarPattern& p, const std::string& text)
{
    if (p.optionalTail) {
        const std::string& head = p.pieces.front();
        return text == head || (text.size() > head.size() && text.compare(0, head.size(), head) == 0 && text[head.size()] == ' ');
    }
    if (p.pieces.size() == 1)
        return text == p.pieces.front();
    const std::string& first = p.pieces.front();
    const std::string& last = p.pieces.back();
    if (text.size() < first.size() + last.size() || text.compare(0, first.size(), first) != 0 ||
        text.compare(text.size() - last.size(), last.size(), last) != 0)
        return false;
    size_t at = first.size();
    const size_t end = text.size() - last.size();
    for (size_t i = 1; i + 1 < p.pieces.size(); ++i) {
        const std::string& mid = p.pieces[i];
        const size_t found = text.find(mid, at);
        if (found == std::string::npos || found + mid.size() > end)
            return false;
        at = found + mid.size();
    }
    return true;
}

struct CompiledWildcard {
    JsRegExp re;
    StarPattern plain;

    // `ascii`: whether the command is ASCII, known to a caller that matches it against many rules.
    bool matches(const std::string& command, bool ascii) const
    {
        if (plain.usable && ascii)
            return re.isValid() && starPatternMatches(plain, command);
        return regexMatches(command);
    }

    bool regexMatches(const std::string& command) const
    {
        if (!re.isValid())
            return false;
        // One path or command is matched against many rules in a row: converted once.
        thread_local std::string lastCommand;
        thread_local QString lastText;
        if (command != lastCommand || lastText.isNull()) {
            lastCommand = command;
            lastText = QString::fromStdString(command);
        }
        try {
            return re.matchesFrom(lastText, 0);
        } catch (const JsRegExpMatchError&) {
            // A pattern the engine cannot settle is no match: a refusal, never a silent allow.
            return false;
        }
    }
};

// Rules and sensitive-path globs are matched on every decision; each pattern is compiled once
// per thread. The bound keeps a caller with ever-new patterns from growing it without end; the
// compiled rules of a rule set hold their own references.
std::shared_ptr<const CompiledWildcard> compiledWildcard(const std::string& pattern, bool caseInsensitive)
{
    thread_local std::unordered_map<std::string, std::shared_ptr<const CompiledWildcard>> compiled[2];
    auto& table = compiled[caseInsensitive ? 1 : 0];
    if (const auto it = table.find(pattern); it != table.end())
        return it->second;
    if (table.size() > 4096)
        table.clear();
    auto c = std::make_shared<CompiledWildcard>();
    c->re = compileWildcardPattern(pattern, caseInsensitive);
    if (!caseInsensitive && c->re.isValid())
        c->plain = starPatternOf(pattern);
    return table.emplace(pattern, std::move(c)).first->second;
}

} // namespace

bool matchWildcardPattern(const std::string& pattern, const std::string& command, bool caseInsensitive)
{
    return compiledWildcard(pattern, caseInsensitive)->matches(command, isAscii(command));
}

namespace {

JsRegExp compileWildcardPattern(const std::string& pattern, bool caseInsensitive)
{
    // Stand-ins for escaped stars and backslashes: NUL never occurs in a rule text.
    static const QString star = QChar(0) + QStringLiteral("STAR") + QChar(0);
    static const QString backslash = QChar(0) + QStringLiteral("BACKSLASH") + QChar(0);
    const QString w = QString::fromStdString(pattern).trimmed();
    QString v;
    int stars = 0;
    for (qsizetype i = 0; i < w.size(); ++i) {
        if (w[i] == u'\\' && i + 1 < w.size() && w[i + 1] == u'*') {
            v += star;
            ++i;
        } else if (w[i] == u'\\' && i + 1 < w.size() && w[i + 1] == u'\\') {
            v += backslash;
            ++i;
        } else {
            if (w[i] == u'*')
                ++stars;
            v += w[i];
        }
    }
    static const QRegularExpression special(QStringLiteral("[.+?^${}()|\\[\\]\\\\'\"]"));
    QString escaped;
    for (const QChar c : v) {
        if (c != QChar(0) && special.match(QString(c)).hasMatch())
            escaped += u'\\';
        escaped += c;
    }
    escaped.replace(QStringLiteral("*"), QStringLiteral(".*"));
    escaped.replace(star, QStringLiteral("\\*"));
    escaped.replace(backslash, QStringLiteral("\\\\"));
    if (escaped.endsWith(QStringLiteral(" .*")) && stars == 1)
        escaped = escaped.left(escaped.size() - 3) + u"( .*)?";
    return JsRegExp::compile(u'^' + escaped + u'$', caseInsensitive ? QStringLiteral("si") : QStringLiteral("s"));
}

} // namespace

namespace {

// A rule content as a command pattern: the same answers as shellRuleMatches, with the kind
// settled and the pattern compiled once.
struct ShellMatcher {
    enum class Kind { prefix, wildcard, exact } kind = Kind::exact;
    std::string text;                        // the prefix, or the exact command
    std::optional<std::string> literalStars; // the exact command with "\*" read as "*"
    std::shared_ptr<const CompiledWildcard> wildcard;

    bool matches(const std::string& command, bool ascii) const
    {
        switch (kind) {
        case Kind::prefix:
            return prefixRuleMatches(text, command);
        case Kind::wildcard:
            return wildcard->matches(command, ascii);
        case Kind::exact:
            break;
        }
        return command == text || (literalStars && command == *literalStars);
    }
};

ShellMatcher shellMatcherOf(const std::string& content)
{
    ShellMatcher m;
    if (content.size() > 2 && endsWith(content, ":*")) {
        m.kind = ShellMatcher::Kind::prefix;
        m.text = content.substr(0, content.size() - 2);
    } else if (hasWildcards(content)) {
        m.kind = ShellMatcher::Kind::wildcard;
        m.wildcard = compiledWildcard(content, false);
    } else {
        m.text = content;
        if (content.find("\\*") != std::string::npos)
            m.literalStars = replaceAll(content, "\\*", "*");
    }
    return m;
}

// A canonical path pattern, as canonPathMatches reads it.
struct PathMatcher {
    ShellMatcher pattern;
    std::optional<ShellMatcher> folder; // "d" of "d/**"

    bool matches(const std::string& path, bool ascii) const
    {
        return pattern.matches(path, ascii) || (folder && folder->matches(path, ascii));
    }
};

PathMatcher pathMatcherOf(const std::string& pattern)
{
    PathMatcher m{shellMatcherOf(pattern), std::nullopt};
    if (endsWith(pattern, "/**") && pattern.size() > 3)
        m.folder = shellMatcherOf(pattern.substr(0, pattern.size() - 3));
    return m;
}

// The layers in their two orders, as members: the orders' names are only for the answer.
using LayerMember = PermissionRuleSet PermissionRules::*;
struct NamedLayer {
    const std::string* name = nullptr;
    LayerMember set = nullptr;
    std::size_t slot = 0; // the same for a layer in both orders
};

std::array<NamedLayer, 6> layersIn(const std::vector<std::string>& order)
{
    std::array<NamedLayer, 6> out;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const std::string& n = order.at(i);
        static const LayerMember members[] = {&PermissionRules::session, &PermissionRules::project, &PermissionRules::user,
                                              &PermissionRules::platform, &PermissionRules::policy, &PermissionRules::bundled};
        const std::size_t slot = n == "session"    ? 0
                                 : n == "project"  ? 1
                                 : n == "user"     ? 2
                                 : n == "platform" ? 3
                                 : n == "policy"   ? 4
                                                   : 5;
        out[i] = {&n, members[slot], slot};
    }
    return out;
}

const std::array<NamedLayer, 6>& denyAskLayers()
{
    static const std::array<NamedLayer, 6> layers = layersIn(PermissionRules::denyAskLayerOrder());
    return layers;
}

const std::array<NamedLayer, 6>& allowLayers()
{
    static const std::array<NamedLayer, 6> layers = layersIn(PermissionRules::allowLayerOrder());
    return layers;
}

// Texts matched against many rules, each with whether it is ASCII.
struct MatchForms {
    const std::vector<std::string>* given = nullptr; // the caller's forms, or
    std::vector<std::string> owned;                  // canonical paths made for the match
    std::vector<char> ascii;

    const std::vector<std::string>& texts() const { return given ? *given : owned; }
    void classify()
    {
        for (const std::string& t : texts())
            ascii.push_back(isAscii(t));
    }
};

// What matching needs of a rule set, made once per set: each list's rules grouped by the tool
// they name, with their contents compiled as commands and, per path style, as canonical paths.
// The set is kept as a copy, and a cached index serves only a set equal to it: a change of any
// rule makes another index.
class RuleIndex {
public:
    // Deny, ask and allow lists of the six layers, by NamedLayer::slot.
    static constexpr std::size_t kLists = 18;
    enum Behavior : std::size_t { deny = 0, ask = 6, allow = 12 };

    struct Entry {
        const PermissionRule* rule = nullptr;
        std::optional<ShellMatcher> shell; // for a rule with content
        std::string pathContent;           // the content as a path pattern, read below the set's anchor
        // Canonical path patterns, made on first use; a "~" content follows the home folder and is
        // made each time.
        mutable std::optional<PathMatcher> path[2];

        bool matchesPath(const MatchForms& canonicalPaths, PathStyle style) const
        {
            const std::vector<std::string>& paths = canonicalPaths.texts();
            const std::string& content = pathContent;
            if (!content.empty() && content.front() == '~') {
                const std::string pattern = canonText(content, style);
                return std::any_of(paths.begin(), paths.end(), [&](const std::string& p) { return canonPathMatches(pattern, p); });
            }
            std::optional<PathMatcher>& m = path[style == PathStyle::windows ? 1 : 0];
            if (!m)
                m = pathMatcherOf(canonText(content, style));
            for (std::size_t i = 0; i < paths.size(); ++i)
                if (m->matches(paths[i], canonicalPaths.ascii[i]))
                    return true;
            return false;
        }
    };
    using Lists = std::array<std::vector<const Entry*>, kLists>;

    explicit RuleIndex(const PermissionRules& source) : rules(source)
    {
        std::set<std::string> tools;
        for (const NamedLayer& l : denyAskLayers()) {
            const PermissionRuleSet& set = rules.*l.set;
            for (const auto& [behavior, list] : {std::pair{deny, &set.deny}, {ask, &set.ask}, {allow, &set.allow}}) {
                std::vector<Entry>& entries = entries_[behavior + l.slot];
                entries.reserve(list->size());
                for (const PermissionRule& rule : *list) {
                    Entry& e = entries.emplace_back();
                    e.rule = &rule;
                    if (rule.ruleContent) {
                        e.shell = shellMatcherOf(*rule.ruleContent);
                        e.pathContent = anchoredPathPattern(*rule.ruleContent, rules.anchor);
                    }
                    if (!isAnyTool(rule.toolName))
                        tools.insert(rule.toolName);
                }
            }
        }
        for (const std::string& tool : tools)
            byTool_.emplace(tool, listsFor([&tool](const std::string& ruleTool) { return namesTool(ruleTool, tool); }));
        anyOther_ = listsFor(isAnyTool);
    }
    RuleIndex(const RuleIndex&) = delete;
    RuleIndex& operator=(const RuleIndex&) = delete;

    // The rules that name the tool, "*" rules included, in list order.
    const Lists& forTool(const std::string& tool) const
    {
        const auto it = byTool_.find(tool);
        return it == byTool_.end() ? anyOther_ : it->second;
    }

    const PermissionRules rules;

private:
    template <typename NamesTool>
    Lists listsFor(NamesTool names) const
    {
        Lists out;
        for (std::size_t i = 0; i < kLists; ++i)
            for (const Entry& e : entries_[i])
                if (names(e.rule->toolName))
                    out[i].push_back(&e);
        return out;
    }

    std::array<std::vector<Entry>, kLists> entries_;
    std::unordered_map<std::string, Lists> byTool_;
    Lists anyOther_;
};

// The decision that has the set in hand; see CompiledRulesScope.
thread_local const PermissionRules* scopedRules = nullptr;
thread_local const RuleIndex* scopedIndex = nullptr;

std::shared_ptr<const RuleIndex> cachedIndex(const PermissionRules& rules)
{
    // A few sets in turn (a conversation's, a subagent's, the auto-mode copy without dangerous
    // rules); an equal set is a hit, whatever object holds it.
    thread_local std::array<std::shared_ptr<const RuleIndex>, 4> recent;
    thread_local std::size_t next = 0;
    for (const auto& index : recent)
        if (index && index->rules == rules)
            return index;
    auto index = std::make_shared<const RuleIndex>(rules);
    recent[next] = index;
    next = (next + 1) % recent.size();
    return index;
}

const RuleIndex& indexFor(const PermissionRules& rules, std::shared_ptr<const RuleIndex>& holder)
{
    if (scopedRules == &rules)
        return *scopedIndex;
    holder = cachedIndex(rules);
    return *holder;
}

// Without forms only whole-tool rules match; with path content the forms are canonical paths.
bool anyRuleMatches(const std::vector<const RuleIndex::Entry*>& list, const MatchForms* forms,
                    const MatchForms* canonicalPaths, PathStyle style)
{
    for (const RuleIndex::Entry* e : list) {
        if (canonicalPaths) {
            if (canonicalPaths->texts().empty())
                return false;
            if (!e->rule->ruleContent || e->matchesPath(*canonicalPaths, style))
                return true;
            continue;
        }
        if (!forms) {
            if (!e->rule->ruleContent)
                return true;
            continue;
        }
        const std::vector<std::string>& texts = forms->texts();
        for (std::size_t i = 0; i < texts.size(); ++i)
            if (!e->shell || e->shell->matches(texts[i], forms->ascii[i]))
                return true;
    }
    return false;
}

std::optional<PermissionRuleMatch> firstMatch(const PermissionRules& rules, const std::vector<std::string>* denyForms,
                                              const std::vector<std::string>* forms, const std::string& toolName,
                                              bool pathContent, PathStyle style)
{
    std::shared_ptr<const RuleIndex> holder;
    const RuleIndex& index = indexFor(rules, holder);
    const RuleIndex::Lists& lists = index.forTool(toolName);
    // An Edit rule speaks for every change to a file: its denies and asks hold for the tools that
    // write or delete one too. Its allows stay its own.
    const RuleIndex::Lists* edits = toolName == "Write" || toolName == "Delete" ? &index.forTool("Edit") : nullptr;
    // The forms are classified, and a path's made canonical, once for every list.
    const auto prepare = [&](const std::vector<std::string>* f) -> std::optional<MatchForms> {
        if (!f)
            return std::nullopt;
        MatchForms m;
        if (pathContent) {
            m.owned.reserve(f->size());
            for (const std::string& form : *f)
                m.owned.push_back(canonText(form, style));
        } else {
            m.given = f;
        }
        m.classify();
        return m;
    };
    const std::optional<MatchForms> deny = prepare(denyForms);
    const std::optional<MatchForms> other = denyForms == forms ? std::nullopt : prepare(forms);
    const std::optional<MatchForms>& askAllow = denyForms == forms ? deny : other;
    const auto any = [&](std::size_t list, const std::optional<MatchForms>& f, bool editsToo) {
        const MatchForms* p = f ? &*f : nullptr;
        return anyRuleMatches(lists[list], pathContent ? nullptr : p, pathContent ? p : nullptr, style) ||
               (editsToo && edits && anyRuleMatches((*edits)[list], pathContent ? nullptr : p, pathContent ? p : nullptr, style));
    };
    for (const NamedLayer& l : denyAskLayers())
        if (any(RuleIndex::deny + l.slot, deny, true))
            return PermissionRuleMatch{"deny", *l.name};
    for (const NamedLayer& l : denyAskLayers())
        if (any(RuleIndex::ask + l.slot, askAllow, true))
            return PermissionRuleMatch{"ask", *l.name};
    for (const NamedLayer& l : allowLayers())
        if (any(RuleIndex::allow + l.slot, askAllow, false))
            return PermissionRuleMatch{"allow", *l.name};
    return std::nullopt;
}

} // namespace

CompiledPathPattern::CompiledPathPattern(const std::string& pattern) : matcher_(std::make_shared<const PathMatcher>(pathMatcherOf(pattern))) {}

bool CompiledPathPattern::matches(const std::string& path) const
{
    return static_cast<const PathMatcher*>(matcher_.get())->matches(path, isAscii(path));
}

CompiledRulesScope::CompiledRulesScope(const PermissionRules& rules)
    : index_(cachedIndex(rules)), previousRules_(scopedRules), previousIndex_(scopedIndex)
{
    scopedRules = &rules;
    scopedIndex = static_cast<const RuleIndex*>(index_.get());
}

CompiledRulesScope::~CompiledRulesScope()
{
    scopedRules = previousRules_;
    scopedIndex = static_cast<const RuleIndex*>(previousIndex_);
}

std::optional<PermissionRuleMatch> PermissionRules::match(const std::optional<std::string>& content,
                                                          const std::string& toolName,
                                                          const std::optional<std::vector<std::string>>& contentForms,
                                                          bool pathContent, PathStyle style) const
{
    std::optional<std::vector<std::string>> single;
    if (!contentForms && content)
        single = std::vector<std::string>{*content};
    const std::vector<std::string>* forms = contentForms ? &*contentForms : single ? &*single : nullptr;
    return firstMatch(*this, forms, forms, toolName, pathContent, style);
}

std::optional<PermissionRuleMatch> PermissionRules::matchWithDenyForms(const std::vector<std::string>& denyForms,
                                                                       const std::vector<std::string>& forms,
                                                                       const std::string& toolName) const
{
    return firstMatch(*this, &denyForms, &forms, toolName, false, hostPathStyle());
}

} // namespace tallisk
