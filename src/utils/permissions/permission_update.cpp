/*
 * Turns permission updates into the JSON objects hooks receive, told apart by their "type" string.
 * The free toJson visits the variant and calls the member toJson of whichever update it holds, so
 * a new alternative compiles only once it has that member. A destination goes out as a bare layer
 * name, which drops the project id. One kind has no JSON form and throws instead.
 */
#include "utils/permissions/permission_update.h"

#include "utils/permissions/permission_mode.h"

namespace tallisk {

namespace {

Json rulesJson(const std::vector<PermissionRule>& rules)
{
    // Starts as an explicit array so that an empty rule list is written as [].
    Json out = Json::array();
    for (const PermissionRule& r : rules)
        out.push_back(r.toJson());
    return out;
}

Json rulesUpdateJson(const char* type, const PermissionRuleSource& destination, const std::string& behavior,
                     const std::vector<PermissionRule>& rules)
{
    Json out = Json::object();
    out["type"] = type;
    out["rules"] = rulesJson(rules);
    out["behavior"] = behavior;
    out["destination"] = permissionRuleSourceWireName(destination);
    return out;
}

} // namespace

std::string permissionRuleSourceWireName(const PermissionRuleSource& source)
{
    // One overload per alternative and no catch-all: a source added to the variant fails to
    // compile here until it gets a wire name.
    struct Names {
        std::string operator()(const UserSource&) const { return "userSettings"; }
        std::string operator()(const ProjectSource&) const { return "projectSettings"; }
        std::string operator()(const LocalSource&) const { return "localSettings"; }
        std::string operator()(const SessionSource&) const { return "session"; }
    };
    return std::visit(Names{}, source);
}

Json AddRulesUpdate::toJson() const { return rulesUpdateJson("addRules", destination, behavior, rules); }

Json RemoveRulesUpdate::toJson() const { return rulesUpdateJson("removeRules", destination, behavior, rules); }

Json SetModeUpdate::toJson() const
{
    Json out = Json::object();
    out["type"] = "setMode";
    out["mode"] = permissionModeWireName(mode).toStdString();
    out["destination"] = permissionRuleSourceWireName(destination);
    return out;
}

Json SetAutoModeRulesUpdate::toJson() const
{
    throw UnsupportedPermissionUpdate("SetAutoModeRulesUpdate has no hook/wire representation");
}

Json AddSessionDirectoriesUpdate::toJson() const
{
    Json out = Json::object();
    out["type"] = "addDirectories";
    out["directories"] = Json::array();
    for (const std::string& p : paths)
        out["directories"].push_back(p);
    // The update carries no destination of its own, so the layer is fixed here.
    out["destination"] = "session";
    return out;
}

Json toJson(const PermissionUpdate& update)
{
    return std::visit([](const auto& u) { return u.toJson(); }, update);
}

} // namespace tallisk
