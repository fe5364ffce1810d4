#include "utils/permissions/permission_rule.h"

#include "utils/files/fs_paths.h"
#include "utils/js_regexp.h"

#include <QtCore/QRegularExpression>

#include <algorithm>
#include <array>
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
    static std::unordered_map<std::string, std::string> cache[2];
    auto& table = cache[style == PathStyle::windows ? 1 : 0];
    if (const auto it = table.find(text); it != table.end())
        return it->second;
    if (table.size() > 4096)
        table.clear();
    return table.emplace(text, FsPaths::canon(QString::fromStdString(text), style).toStdString()).first->second;
}

bool canonPathMatches(const std::string& pattern, const std::string& path);

// Lists hold a hundred rules or more, nearly all for other tools: the name is compared as a
// length first.
bool namesTool(const std::string& ruleTool, const std::string& tool)
{
    return (ruleTool.size() == 1 && ruleTool.front() == '*') || ruleTool == tool;
}

// Without forms only whole-tool rules match.
bool anyRuleMatches(const std::vector<PermissionRule>& list, const std::string& toolName,
                    const std::vector<std::string>* forms, bool pathContent, PathStyle style)
{
    if (pathContent && forms) {
        if (forms->empty())
            return false;
        // The path's forms are made canonical once for the whole list, not once per rule.
        std::vector<std::string> paths;
        for (const PermissionRule& rule : list) {
            if (!namesTool(rule.toolName, toolName))
                continue;
            if (!rule.ruleContent)
                return true;
            if (paths.empty())
                for (const std::string& form : *forms)
                    paths.push_back(canonText(form, style));
            const std::string pattern = canonText(*rule.ruleContent, style);
            for (const std::string& path : paths)
                if (canonPathMatches(pattern, path))
                    return true;
        }
        return false;
    }
    for (const PermissionRule& rule : list) {
        // Most rules name another tool: settled once, not once per form.
        if (!namesTool(rule.toolName, toolName))
            continue;
        if (!forms) {
            if (rule.matches(toolName, std::nullopt, pathContent, style))
                return true;
            continue;
        }
        for (const std::string& form : *forms)
            if (rule.matches(toolName, form, pathContent, style))
                return true;
    }
    return false;
}

} // namespace

Json PermissionRule::toJson() const
{
    Json out = Json::object();
    out["toolName"] = toolName;
    if (ruleContent)
        out["ruleContent"] = *ruleContent;
    return out;
}

bool PermissionRule::matches(const std::string& tool, const std::optional<std::string>& otherContent, bool pathContent,
                             PathStyle style) const
{
    if (!namesTool(toolName, tool))
        return false;
    if (!ruleContent)
        return true;
    if (!otherContent)
        return false;
    if (!pathContent)
        return shellRuleMatches(*ruleContent, *otherContent);
    return canonPathMatches(canonText(*ruleContent, style), canonText(*otherContent, style));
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
    if (name == "session")
        return session;
    if (name == "project")
        return project;
    if (name == "user")
        return user;
    if (name == "platform")
        return platform;
    if (name == "policy")
        return policy;
    return bundled;
}

namespace {

// The layers in their two orders, as members: the orders' names are only for the answer.
using LayerMember = PermissionRuleSet PermissionRules::*;
struct NamedLayer {
    const std::string* name = nullptr;
    LayerMember set = nullptr;
};

std::array<NamedLayer, 6> layersIn(const std::vector<std::string>& order)
{
    std::array<NamedLayer, 6> out;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const std::string& n = order.at(i);
        out[i] = {&n, n == "session"    ? &PermissionRules::session
                      : n == "project"  ? &PermissionRules::project
                      : n == "user"     ? &PermissionRules::user
                      : n == "platform" ? &PermissionRules::platform
                      : n == "policy"   ? &PermissionRules::policy
                                        : &PermissionRules::bundled};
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

std::optional<PermissionRuleMatch> firstMatch(const PermissionRules& rules, const std::vector<std::string>* denyForms,
                                              const std::vector<std::string>* forms, const std::string& toolName,
                                              bool pathContent, PathStyle style)
{
    for (const NamedLayer& l : denyAskLayers())
        if (anyRuleMatches((rules.*l.set).deny, toolName, denyForms, pathContent, style))
            return PermissionRuleMatch{"deny", *l.name};
    for (const NamedLayer& l : denyAskLayers())
        if (anyRuleMatches((rules.*l.set).ask, toolName, forms, pathContent, style))
            return PermissionRuleMatch{"ask", *l.name};
    for (const NamedLayer& l : allowLayers())
        if (anyRuleMatches((rules.*l.set).allow, toolName, forms, pathContent, style))
            return PermissionRuleMatch{"allow", *l.name};
    return std::nullopt;
}

} // namespace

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

bool shellRuleMatches(const std::string& content, const std::string& command)
{
    // The kinds of parsePermissionRule, told apart without copying the rule: rules are matched
    // many times in every decision.
    if (content.size() > 2 && endsWith(content, ":*")) {
        const std::string_view p = std::string_view(content).substr(0, content.size() - 2);
        const std::string_view c(command);
        return c == p || (c.size() > p.size() && c.starts_with(p) && (c[p.size()] == ' ' || c[p.size()] == ':'));
    }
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
};

} // namespace

bool matchWildcardPattern(const std::string& pattern, const std::string& command, bool caseInsensitive)
{
    // Rules and sensitive-path globs are matched on every decision; each pattern is compiled
    // once. The bound keeps a caller with ever-new patterns from growing it without end.
    static std::unordered_map<std::string, CompiledWildcard> compiled[2];
    auto& table = compiled[caseInsensitive ? 1 : 0];
    auto it = table.find(pattern);
    if (it == table.end()) {
        if (table.size() > 4096)
            table.clear();
        CompiledWildcard c{compileWildcardPattern(pattern, caseInsensitive), {}};
        if (!caseInsensitive && c.re.isValid())
            c.plain = starPatternOf(pattern);
        it = table.emplace(pattern, std::move(c)).first;
    }
    const JsRegExp& re = it->second.re;
    if (!re.isValid())
        return false;
    if (it->second.plain.usable && isAscii(command))
        return starPatternMatches(it->second.plain, command);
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

} // namespace tallisk
