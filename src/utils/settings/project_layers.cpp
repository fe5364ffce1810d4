/*
 * Turns stored project and local layers, user settings and managed settings into permission and
 * hook settings. Permissions are merged as JSON and parsed once, while hooks are parsed layer by
 * layer, because each hook must carry its source and a merged object would no longer show it.
 * loadHooksBySource gathers the inputs and hands them to hooksBySource, which does no loading
 * itself.
 */
#include "utils/settings/project_layers.h"

#include "utils/json.h"
#include "utils/settings/settings_layers.h"
#include "utils/settings/settings_store.h"

namespace tallisk {

namespace {

// The result points into the layer, so it is valid only while that layer lives unchanged; an
// absent member or one of another type gives nullptr.
const Json* objectMember(const Json& layer, const char* key)
{
    if (!layer.is_object())
        return nullptr;
    auto it = layer.find(key);
    return it != layer.end() && it->is_object() ? &*it : nullptr;
}

const Json* objectMember(const std::optional<Json>& layer, const char* key)
{
    return layer ? objectMember(*layer, key) : nullptr;
}

// Appends each event's groups after those the result already has for that event.
void appendHooks(HooksConfig& into, const HooksConfig& more)
{
    for (const HooksConfigEntry& entry : more) {
        auto it = std::find_if(into.begin(), into.end(), [&](const HooksConfigEntry& e) { return e.eventName == entry.eventName; });
        if (it == into.end())
            into.append(entry);
        else
            it->groups.append(entry.groups);
    }
}

HooksConfig layerHooks(const Json& layer, HookSource source)
{
    const Json* hooks = objectMember(layer, "hooks");
    return hooks ? tagHooksWithSource(settingsHooksFromJson(*hooks), source) : HooksConfig{};
}

} // namespace

Task<ProjectLocalLayers> loadProjectLocalLayers(std::shared_ptr<SettingsStore> store, QString userId, QString projectId)
{
    ProjectLocalLayers layers;
    // The store takes the project id before the user id, the reverse of this function; both are
    // QString, so a swap would still compile.
    layers.project = co_await store->load(SettingSource::projectSettings, projectId, userId);
    layers.local = co_await store->load(SettingSource::localSettings, projectId, userId);
    co_return layers;
}

PermissionRuleSet managedPermissionRules(const Json& managed)
{
    const Json* permissions = objectMember(managed, "permissions");
    return permissions ? PermissionsSettings::fromJson(*permissions).rules() : PermissionRuleSet{};
}

PermissionsSettings projectPermissionsFromLayers(const ProjectLocalLayers& layers)
{
    std::vector<Json> parts;
    if (const Json* p = objectMember(layers.project, "permissions"))
        parts.push_back(*p);
    if (const Json* l = objectMember(layers.local, "permissions"))
        parts.push_back(*l);
    // Local comes after project, so its scalars win: a project defaultMode of "plan" stays unless
    // local names its own.
    const Json merged = mergeSettingsJson(parts);
    if (!merged.is_object() || merged.empty())
        return PermissionsSettings{};
    return PermissionsSettings::fromJson(merged);
}

HooksConfig hooksBySource(const UserSettings& user, const ProjectLocalLayers& layers, const Json& managed)
{
    const HooksConfig policy = layerHooks(managed, HookSource::policy);
    // Tested ahead of the managed-only case, so with both set even the managed hooks are dropped.
    if (managed.is_object() && jsonBool(managed, "disable_all_hooks"))
        return {};
    if (managed.is_object() && (jsonBool(managed, "allow_managed_hooks_only") || isRestrictedToPluginOnly(managed, QStringLiteral("hooks"))))
        return policy;
    HooksConfig result = user.hooks;
    bool disableAll = user.disableAllHooks;
    const std::pair<const std::optional<Json>*, HookSource> stored[] = {{&layers.project, HookSource::project}, {&layers.local, HookSource::local}};
    for (const auto& [layer, source] : stored) {
        if (!*layer || !(*layer)->is_object())
            continue;
        auto d = (*layer)->find("disable_all_hooks");
        // The last layer with a boolean decides: user true, project absent, local false ends as
        // false.
        if (d != (*layer)->end() && d->is_boolean())
            disableAll = d->get<bool>();
        // Added even while disableAll is true, since a later layer may switch hooks back on.
        appendHooks(result, layerHooks(**layer, source));
    }
    // This switch, unlike the managed one, leaves the policy hooks in force.
    if (disableAll)
        return policy;
    appendHooks(result, policy);
    return result;
}

Task<HooksConfig> loadHooksBySource(std::shared_ptr<SettingsStore> store, UserSettings user, QString userId, QString projectId,
                                    std::optional<Json> managed)
{
    // An empty managed object still counts as given; the files are read only for nullopt.
    const Json policy = managed ? *managed : loadManagedFileSettings().value_or(Json::object());
    ProjectLocalLayers layers;
    if (!userId.isEmpty() && !projectId.isEmpty())
        layers = co_await loadProjectLocalLayers(store, userId, projectId);
    co_return hooksBySource(user, layers, policy);
}

} // namespace tallisk
