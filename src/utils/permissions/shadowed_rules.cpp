/*
 * Finds allow rules with content that a rule for the whole tool makes pointless, and words the
 * explanation for each. The rules of every layer are first flattened into allow, ask and deny
 * lists that remember their layer. Each allow rule with content is then looked up by tool name in
 * the deny list and, failing that, in the ask list. A hit becomes an entry with a translated
 * reason and a suggested fix that names both layers.
 */
#include "utils/permissions/shadowed_rules.h"

#include "utils/i18n/i18n.h"

namespace tallisk {

namespace {

const PermissionRuleSet& layerSet(const PermissionRules& rules, PermissionRuleLayer layer)
{
    return rules.layer(permissionRuleLayerName(layer).toStdString());
}

// The member pointer picks which of the three lists to read, so one loop serves allow, ask and
// deny. Rules are copied out with their layer.
std::vector<SourcedPermissionRule> collect(const PermissionRules& rules,
                                           std::vector<PermissionRule> PermissionRuleSet::*list)
{
    std::vector<SourcedPermissionRule> out;
    for (PermissionRuleLayer layer : allPermissionRuleLayers())
        for (const PermissionRule& rule : layerSet(rules, layer).*list)
            out.push_back({rule, layer});
    return out;
}

// Returns a pointer into `list`, so the list must outlive the result; null means no match. Names
// are compared exactly: a rule for "*" or "bash" does not match "Bash".
const SourcedPermissionRule* firstWholeToolRule(const std::vector<SourcedPermissionRule>& list, const std::string& tool)
{
    for (const SourcedPermissionRule& r : list)
        if (r.rule.toolName == tool && !r.rule.ruleContent)
            return &r;
    return nullptr;
}

} // namespace

QString shadowTypeText(ShadowType type)
{
    return type == ShadowType::ask ? QStringLiteral("ShadowType.ask") : QStringLiteral("ShadowType.deny");
}

QString permissionRuleLayerDisplayString(PermissionRuleLayer layer)
{
    switch (layer) {
    case PermissionRuleLayer::session: return I18n::translate(QStringLiteral("This session"));
    case PermissionRuleLayer::project: return I18n::translate(QStringLiteral("Project rules"));
    case PermissionRuleLayer::user: return I18n::translate(QStringLiteral("Global rules"));
    case PermissionRuleLayer::policy: return I18n::translate(QStringLiteral("Remote policy"));
    case PermissionRuleLayer::platform: return I18n::translate(QStringLiteral("Platform default"));
    case PermissionRuleLayer::bundled: return I18n::translate(QStringLiteral("Bundled default"));
    }
    // Reached only for a value outside the enumerators; gives a null string.
    return {};
}

std::vector<SourcedPermissionRule> getAllowRules(const PermissionRules& rules) { return collect(rules, &PermissionRuleSet::allow); }
std::vector<SourcedPermissionRule> getAskRules(const PermissionRules& rules) { return collect(rules, &PermissionRuleSet::ask); }
std::vector<SourcedPermissionRule> getDenyRules(const PermissionRules& rules) { return collect(rules, &PermissionRuleSet::deny); }

std::vector<UnreachableRule> detectUnreachableRules(const PermissionRules& rules)
{
    // Kept in named locals because the lookups below hand out pointers into `ask` and `deny`.
    const auto allow = getAllowRules(rules);
    const auto ask = getAskRules(rules);
    const auto deny = getDenyRules(rules);
    std::vector<UnreachableRule> out;
    for (const SourcedPermissionRule& a : allow) {
        // An allow rule for a whole tool is not reported, even where a deny rule covers the same
        // tool.
        if (!a.rule.ruleContent)
            continue;
        // Deny is tried over all layers before ask, so a deny from a later layer is named ahead of
        // an ask from an earlier one.
        ShadowType type = ShadowType::deny;
        const SourcedPermissionRule* by = firstWholeToolRule(deny, a.rule.toolName);
        if (!by) {
            type = ShadowType::ask;
            by = firstWholeToolRule(ask, a.rule.toolName);
        }
        if (!by)
            continue;
        const QString tool = QString::fromStdString(by->rule.toolName);
        const QString source = permissionRuleLayerDisplayString(by->layer);
        // The names in braces must match the keys passed beside them, in translations too.
        const QString reason = type == ShadowType::deny
            ? I18n::translate(QStringLiteral("Blocked by the \"{tool}\" deny rule (from {source})"), {{"tool", tool}, {"source", source}})
            : I18n::translate(QStringLiteral("Shadowed by the \"{tool}\" ask rule (from {source})"), {{"tool", tool}, {"source", source}});
        const QString action = type == ShadowType::deny ? I18n::translate(QStringLiteral("Deny")) : I18n::translate(QStringLiteral("Ask"));
        const QString fix = I18n::translate(
            QStringLiteral("Remove the \"{tool}\" {action} rule from {source}, or remove that allow rule from {target}"),
            {{"tool", tool}, {"action", action}, {"source", source}, {"target", permissionRuleLayerDisplayString(a.layer)}});
        out.push_back({a, reason, type, fix});
    }
    return out;
}

} // namespace tallisk
