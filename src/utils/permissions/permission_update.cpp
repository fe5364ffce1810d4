#include "utils/permissions/permission_update.h"

namespace tallisk {

Json PermissionRule::toJson() const
{
    Json out = Json::object();
    out["toolName"] = toolName;
    if (ruleContent)
        out["ruleContent"] = *ruleContent;
    return out;
}

Json AddRulesUpdate::toJson() const
{
    Json rulesJson = Json::array();
    for (const PermissionRule& r : rules)
        rulesJson.push_back(r.toJson());
    Json out = Json::object();
    out["type"] = "addRules";
    out["rules"] = std::move(rulesJson);
    out["behavior"] = behavior;
    out["destination"] = "localSettings";
    return out;
}

Json toJson(const PermissionUpdate& update)
{
    return std::visit([](const auto& u) { return u.toJson(); }, update);
}

} // namespace tallisk
