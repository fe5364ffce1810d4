#pragma once

// Permission rules: the text form users write, one layer's rule set, the six layers with their
// matching order, and the matching of a rule's content against a command or a path.

#include "utils/json.h"
#include "utils/files/path_style.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <memory>
#include <optional>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tallisk {

// A tool name ("*" for every tool) and, optionally, a content pattern.
struct PermissionRule {
    std::string toolName;
    std::optional<std::string> ruleContent;
    bool operator==(const PermissionRule&) const = default;
    // {"toolName": ..., "ruleContent": ...}; no "ruleContent" key for a whole-tool rule.
    Json toJson() const;

    // Path content canonicalises both sides with `style` before matching; a relative path
    // pattern is read below `anchor` (see PermissionRules::anchor).
    bool matches(const std::string& toolName, const std::optional<std::string>& otherContent = std::nullopt,
                 bool pathContent = false, PathStyle style = hostPathStyle(), const std::string& anchor = {}) const;
};

// A path pattern as it is matched: one that is not absolute ("/", a drive, "~", a leading "*")
// names paths below the anchor folder. Without an anchor the pattern is kept as written.
std::string anchoredPathPattern(const std::string& content, const std::string& anchor);

std::string escapeRuleContent(const std::string& content);
std::string unescapeRuleContent(const std::string& content);
PermissionRule permissionRuleValueFromString(const std::string& text);
std::string permissionRuleValueToString(const PermissionRule& rule);
// Printed, parsed and printed again: the text rules are compared by.
std::string normalizeRuleIdentity(const PermissionRule& rule);

// The rules of one layer. List order is kept for display; it does not change matching.
struct PermissionRuleSet {
    std::vector<PermissionRule> allow;
    std::vector<PermissionRule> deny;
    std::vector<PermissionRule> ask;
    bool operator==(const PermissionRuleSet&) const = default;
    bool isEmpty() const { return allow.empty() && deny.empty() && ask.empty(); }
    PermissionRuleSet appendAllow(PermissionRule rule) const;
    PermissionRuleSet appendDeny(PermissionRule rule) const;
    PermissionRuleSet appendAsk(PermissionRule rule) const;
};

struct PermissionRuleMatch {
    std::string behavior; // "deny", "ask" or "allow"
    std::string layer;    // "session", "project", "user", "platform", "policy" or "bundled"
    bool operator==(const PermissionRuleMatch&) const = default;
};

struct PermissionRules {
    PermissionRuleSet bundled;
    PermissionRuleSet platform;
    PermissionRuleSet policy;
    PermissionRuleSet user;
    PermissionRuleSet project;
    PermissionRuleSet session;
    // The folder a relative path rule (Read(secrets/**)) is read below: the project's root.
    std::string anchor;
    bool operator==(const PermissionRules&) const = default;

    // Every deny list first, then every ask list, then every allow list; the first list with a
    // rule that matches one of the forms decides. Without forms only whole-tool rules match.
    std::optional<PermissionRuleMatch> match(const std::optional<std::string>& content, const std::string& toolName,
                                             const std::optional<std::vector<std::string>>& contentForms = std::nullopt,
                                             bool pathContent = false, PathStyle style = hostPathStyle()) const;
    // The same, with separate forms for the deny lists and for the ask and allow lists.
    std::optional<PermissionRuleMatch> matchWithDenyForms(const std::vector<std::string>& denyForms,
                                                          const std::vector<std::string>& forms,
                                                          const std::string& toolName) const;
    // Tool names of whole-tool deny rules, "*" included.
    std::set<std::string> blanketDeniedTools() const;

    // The set named by its layer text; the bundled set for any other name.
    const PermissionRuleSet& layer(const std::string& name) const;
    static const std::vector<std::string>& denyAskLayerOrder();
    static const std::vector<std::string>& allowLayerOrder();
};

struct ExactCommandRule {
    std::string command;
    bool operator==(const ExactCommandRule&) const = default;
};
struct PrefixCommandRule {
    std::string prefix;
    bool operator==(const PrefixCommandRule&) const = default;
};
struct WildcardCommandRule {
    std::string pattern;
    bool operator==(const WildcardCommandRule&) const = default;
};
using ShellPermissionRule = std::variant<ExactCommandRule, PrefixCommandRule, WildcardCommandRule>;

ShellPermissionRule parsePermissionRule(const std::string& content);
// The text before a final ":*".
std::optional<std::string> permissionRuleExtractPrefix(const std::string& content);
bool hasWildcards(const std::string& content);
bool shellRuleMatches(const std::string& content, const std::string& command);
bool matchWildcardPattern(const std::string& pattern, const std::string& command, bool caseInsensitive = false);

// A path pattern settled and compiled once, for a caller that holds it across many paths: the
// answer of shellRuleMatches for the pattern, or, for "d/**", for "d" itself as well.
class CompiledPathPattern {
public:
    explicit CompiledPathPattern(const std::string& pattern);
    bool matches(const std::string& path) const;

private:
    std::shared_ptr<const void> matcher_;
};

} // namespace tallisk

template <>
struct std::hash<tallisk::PermissionRule> {
    size_t operator()(const tallisk::PermissionRule& rule) const noexcept
    {
        const size_t name = std::hash<std::string>{}(rule.toolName);
        const size_t content = rule.ruleContent ? std::hash<std::string>{}(*rule.ruleContent) : 0x9e3779b9u;
        return name ^ (content + 0x9e3779b9u + (name << 6) + (name >> 2));
    }
};
