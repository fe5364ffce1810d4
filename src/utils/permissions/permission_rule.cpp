#include "utils/permissions/permission_rule.h"

#include "utils/fs_paths.h"
#include "utils/js_regexp.h"

#include <QtCore/QRegularExpression>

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

bool anyRuleMatches(const std::vector<PermissionRule>& list, const std::string& toolName,
                    const std::optional<std::vector<std::string>>& forms, bool pathContent, PathStyle style)
{
    for (const PermissionRule& rule : list) {
        // Most rules name another tool: settled once, not once per form.
        if (rule.toolName != "*" && rule.toolName != toolName)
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
    if (toolName != "*" && toolName != tool)
        return false;
    if (!ruleContent)
        return true;
    if (!otherContent)
        return false;
    if (!pathContent)
        return shellRuleMatches(*ruleContent, *otherContent);
    const std::string pattern = canonText(*ruleContent, style);
    const std::string path = canonText(*otherContent, style);
    if (shellRuleMatches(pattern, path))
        return true;
    // A protected tree "d/**" guards the folder d itself too: replacing d is as bad as writing in it.
    return endsWith(pattern, "/**") && pattern.size() > 3 && shellRuleMatches(pattern.substr(0, pattern.size() - 3), path);
}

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

std::optional<PermissionRuleMatch> PermissionRules::match(const std::optional<std::string>& content,
                                                          const std::string& toolName,
                                                          const std::optional<std::vector<std::string>>& contentForms,
                                                          bool pathContent, PathStyle style) const
{
    std::optional<std::vector<std::string>> forms = contentForms;
    if (!forms && content)
        forms = std::vector<std::string>{*content};
    for (const std::string& name : denyAskLayerOrder())
        if (anyRuleMatches(layer(name).deny, toolName, forms, pathContent, style))
            return PermissionRuleMatch{"deny", name};
    for (const std::string& name : denyAskLayerOrder())
        if (anyRuleMatches(layer(name).ask, toolName, forms, pathContent, style))
            return PermissionRuleMatch{"ask", name};
    for (const std::string& name : allowLayerOrder())
        if (anyRuleMatches(layer(name).allow, toolName, forms, pathContent, style))
            return PermissionRuleMatch{"allow", name};
    return std::nullopt;
}

std::optional<PermissionRuleMatch> PermissionRules::matchWithDenyForms(const std::vector<std::string>& denyForms,
                                                                       const std::vector<std::string>& forms,
                                                                       const std::string& toolName) const
{
    const PathStyle style = hostPathStyle();
    for (const std::string& name : denyAskLayerOrder())
        if (anyRuleMatches(layer(name).deny, toolName, denyForms, false, style))
            return PermissionRuleMatch{"deny", name};
    const std::optional<std::vector<std::string>> askAllowForms = forms;
    for (const std::string& name : denyAskLayerOrder())
        if (anyRuleMatches(layer(name).ask, toolName, askAllowForms, false, style))
            return PermissionRuleMatch{"ask", name};
    for (const std::string& name : allowLayerOrder())
        if (anyRuleMatches(layer(name).allow, toolName, askAllowForms, false, style))
            return PermissionRuleMatch{"allow", name};
    return std::nullopt;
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
    const ShellPermissionRule rule = parsePermissionRule(content);
    if (const auto* exact = std::get_if<ExactCommandRule>(&rule)) {
        if (command == exact->command)
            return true;
        // An escaped star is a literal star: "rm \*" names the command rm *.
        return exact->command.find("\\*") != std::string::npos && command == replaceAll(exact->command, "\\*", "*");
    }
    if (const auto* prefix = std::get_if<PrefixCommandRule>(&rule))
        return command == prefix->prefix || startsWith(command, prefix->prefix + " ")
            || startsWith(command, prefix->prefix + ":");
    return matchWildcardPattern(std::get<WildcardCommandRule>(rule).pattern, command, false);
}

namespace {

JsRegExp compileWildcardPattern(const std::string& pattern, bool caseInsensitive);

} // namespace

bool matchWildcardPattern(const std::string& pattern, const std::string& command, bool caseInsensitive)
{
    // Rules and sensitive-path globs are matched on every decision; each pattern is compiled
    // once. The bound keeps a caller with ever-new patterns from growing it without end.
    static std::unordered_map<std::string, JsRegExp> compiled;
    const std::string key = pattern + (caseInsensitive ? '\x01' : '\x02');
    auto it = compiled.find(key);
    if (it == compiled.end()) {
        if (compiled.size() > 4096)
            compiled.clear();
        it = compiled.emplace(key, compileWildcardPattern(pattern, caseInsensitive)).first;
    }
    const JsRegExp& re = it->second;
    if (!re.isValid())
        return false;
    try {
        return re.matchFrom(QString::fromStdString(command), 0).has_value();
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
