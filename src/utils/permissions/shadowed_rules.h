#pragma once

// Allow rules that can never take effect because a whole-tool deny or ask rule of some layer is
// tried before them. The settings pages mark them; nothing here changes a decision.

#include "utils/permissions/permission_context.h"
#include "utils/permissions/permission_rule.h"

#include <QtCore/QString>

#include <vector>

namespace tallisk {

struct SourcedPermissionRule {
    PermissionRule rule;
    PermissionRuleLayer layer = PermissionRuleLayer::session;
    bool operator==(const SourcedPermissionRule&) const = default;
};

enum class ShadowType { ask, deny };
QString shadowTypeText(ShadowType type); // "ShadowType.ask"

struct UnreachableRule {
    SourcedPermissionRule rule;
    QString reason;
    ShadowType shadowType = ShadowType::deny;
    QString fix;
    bool operator==(const UnreachableRule&) const = default;
};

// Translated display names: "This session", "Project rules", "Global rules", …
QString permissionRuleLayerDisplayString(PermissionRuleLayer layer);

// Layer by layer in PermissionRuleLayer order, each list in its own order.
std::vector<SourcedPermissionRule> getAllowRules(const PermissionRules& rules);
std::vector<SourcedPermissionRule> getAskRules(const PermissionRules& rules);
std::vector<SourcedPermissionRule> getDenyRules(const PermissionRules& rules);

std::vector<UnreachableRule> detectUnreachableRules(const PermissionRules& rules);

} // namespace tallisk
