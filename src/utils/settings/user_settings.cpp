/*
 * Converts the settings records to and from JSON and reads hook definitions, leniently from stored
 * settings and strictly in parseHooksStrict. The fromJson methods share small typed readers that
 * take a missing key or a null as the default and throw SettingsTypeError for a value of the wrong
 * type. UserSettings also collects the keys it does not know and puts them back when written, so a
 * document from another version keeps them. That works by comparing the input with toJson, so a
 * new field has to be added to both directions and to the comparison.
 */
#include "utils/settings/user_settings.h"

#include "utils/hooks/hook_errors.h"
#include "utils/hooks/hook_event.h"
#include "utils/hooks/hook_matcher.h"
#include "utils/i18n/i18n.h"

#include <algorithm>
#include <iterator>

namespace tallisk {

namespace {

// Being [[noreturn]], it can end a function such as readOptInt without a return statement after
// it.
[[noreturn]] void typeError(const char* key, const char* expected)
{
    throw SettingsTypeError(QStringLiteral("\"%1\" must be %2").arg(QString::fromUtf8(key), QString::fromUtf8(expected)));
}

// The value under key, or null when the key is missing.
const Json& member(const Json& obj, const char* key)
{
    // The function returns a reference, so the null it hands out for a missing key has to outlive
    // the call.
    static const Json null;
    // A null or other non-object reads as if all keys were missing, which is how a record absent
    // from the document gets its defaults.
    if (!obj.is_object())
        return null;
    auto it = obj.find(key);
    return it == obj.end() ? null : *it;
}

bool readBool(const Json& obj, const char* key, bool fallback)
{
    const Json& v = member(obj, key);
    // An explicit null equals a missing key here and in the readers below, so a null merged in
    // from a higher layer brings the default back.
    if (v.is_null())
        return fallback;
    if (!v.is_boolean())
        typeError(key, "a boolean");
    return v.get<bool>();
}

std::optional<qint64> readOptInt(const Json& obj, const char* key)
{
    const Json& v = member(obj, key);
    if (v.is_null())
        return std::nullopt;
    // Integers are taken directly, since going through a double would lose digits above 2^53.
    if (v.is_number_integer())
        return v.get<qint64>();
    // Numbers with a fraction are accepted as well: 12.9 reads as 12 and -1.5 as -1.
    if (v.is_number_float())
        return static_cast<qint64>(v.get<double>()); // truncates toward zero
    typeError(key, "a number");
}

qint64 readInt(const Json& obj, const char* key, qint64 fallback)
{
    return readOptInt(obj, key).value_or(fallback);
}

std::optional<double> readOptDouble(const Json& obj, const char* key)
{
    const Json& v = member(obj, key);
    if (v.is_null())
        return std::nullopt;
    // Accepts integers too, so a temperature written as 1 reads as 1.0.
    if (!v.is_number())
        typeError(key, "a number");
    return v.get<double>();
}

std::optional<QString> readOptString(const Json& obj, const char* key)
{
    const Json& v = member(obj, key);
    if (v.is_null())
        return std::nullopt;
    if (!v.is_string())
        typeError(key, "a text");
    return QString::fromStdString(v.get<std::string>());
}

QString readString(const Json& obj, const char* key, const QString& fallback)
{
    return readOptString(obj, key).value_or(fallback);
}

std::optional<QStringList> readOptStringList(const Json& obj, const char* key)
{
    const Json& v = member(obj, key);
    if (v.is_null())
        return std::nullopt;
    if (!v.is_array())
        typeError(key, "a list of texts");
    QStringList out;
    for (const Json& e : v) {
        // One element that is not a text rejects the whole list instead of being skipped.
        if (!e.is_string())
            typeError(key, "a list of texts");
        out << QString::fromStdString(e.get<std::string>());
    }
    return out;
}

QStringList readStringList(const Json& obj, const char* key, const QStringList& fallback = {})
{
    // The fallback stands in only for a missing or null key; an explicit empty list stays empty.
    return readOptStringList(obj, key).value_or(fallback);
}

// An object whose values all pass `accept`; an empty object when missing.
Json readMap(const Json& obj, const char* key, bool (*accept)(const Json&), const char* expected)
{
    const Json& v = member(obj, key);
    if (v.is_null())
        return Json::object();
    if (!v.is_object())
        typeError(key, expected);
    // A single value that fails the check rejects the whole map, so the map returned holds
    // accepted values only.
    for (const auto& item : v.items()) {
        if (!accept(item.value()))
            typeError(key, expected);
    }
    return v;
}

// A nested record's object; null when missing, which reads as the record's defaults.
const Json& readObject(const Json& obj, const char* key)
{
    const Json& v = member(obj, key);
    if (!v.is_null() && !v.is_object())
        typeError(key, "an object");
    return v;
}

Json optText(const std::optional<QString>& v)
{
    // An unset text is written as null and not left out. The key then appears in toJson's output,
    // and unknownKeysOf sees it as known.
    return v ? Json(v->toStdString()) : Json(nullptr);
}

Json textList(const QStringList& list)
{
    Json out = Json::array();
    for (const QString& s : list)
        out.push_back(s.toStdString());
    return out;
}

std::vector<PermissionRule> readRules(const Json& obj, const char* key)
{
    std::vector<PermissionRule> out;
    const Json& v = member(obj, key);
    // Rules are read more leniently than text lists: a value that is not an array gives no rules,
    // and elements that are not texts are skipped without an error.
    if (!v.is_array())
        return out;
    for (const Json& e : v) {
        if (e.is_string())
            out.push_back(permissionRuleValueFromString(e.get<std::string>()));
    }
    return out;
}

Json ruleTexts(const std::vector<PermissionRule>& rules)
{
    Json out = Json::array();
    for (const PermissionRule& r : rules)
        out.push_back(permissionRuleValueToString(r));
    return out;
}

bool objectsEqualIgnoringOrder(const Json& a, const Json& b)
{
    // Keys are unique within an object, so equal sizes and a match for each key of a are enough; b
    // cannot have an extra key.
    if (a.size() != b.size())
        return false;
    for (const auto& item : a.items()) {
        auto it = b.find(item.key());
        if (it == b.end() || !jsonEqualIgnoringKeyOrder(item.value(), *it))
            return false;
    }
    return true;
}

HooksConfig readHookEvents(const Json& object)
{
    HooksConfig out;
    for (const auto& item : object.items()) {
        // Stored hooks are read without complaint about their shape: an event whose value is not
        // an array is skipped, and so are groups that are not objects. An event with an empty
        // array still gets an entry, with no groups.
        if (!item.value().is_array())
            continue;
        HooksConfigEntry entry{QString::fromStdString(item.key()), {}};
        for (const Json& group : item.value()) {
            if (group.is_object())
                entry.groups.append(HookMatcherGroup::fromJson(group));
        }
        out.append(std::move(entry));
    }
    return out;
}

// The records whose own keys are fixed: an unknown key inside one of them is kept there. Maps
// (plugins, hooks, associations) are not records: an entry the user removed must stay gone.
bool isRecordPath(const std::string& path)
{
    // Paths start at the root and are joined with dots. A nested record missing from this list
    // loses its unknown keys on the next write, because unknownKeysOf does not descend into it.
    static const char* const records[] = {"ai", "ai.model_overrides", "permissions", "permissions.autoMode", "ui", "chat"};
    return std::any_of(std::begin(records), std::end(records), [&path](const char* r) { return path == r; });
}

// What of `read` this version did not write back into `written`.
Json unknownKeysOf(const Json& read, const Json& written, const std::string& path)
{
    // For {"ui":{"theme":"dark","x":1},"y":2} the result is {"ui":{"x":1},"y":2}: "theme" is a key
    // that gets written, "x" and "y" are not.
    Json out = Json::object();
    for (const auto& item : read.items()) {
        auto it = written.find(item.key());
        if (it == written.end()) {
            out[item.key()] = item.value();
            continue;
        }
        const std::string child = path.empty() ? item.key() : path + "." + item.key();
        // A known key that is not a record is left alone even when its contents differ. A plugin
        // the user removes from a map therefore does not come back through the unknown keys.
        if (item.value().is_object() && it->is_object() && isRecordPath(child)) {
            Json inner = unknownKeysOf(item.value(), *it, child);
            // Leaving empty results out keeps unknownKeys empty for a document whose keys are all
            // known.
            if (!inner.empty())
                out[item.key()] = std::move(inner);
        }
    }
    return out;
}

void addUnknownKeys(Json& out, const Json& unknown)
{
    for (const auto& item : unknown.items()) {
        auto it = out.find(item.key());
        // Only gaps are filled, so a value already written wins over a kept one. When a record has
        // since become null, as model_overrides can, the keys kept for it are not added.
        if (it == out.end())
            out[item.key()] = item.value();
        else if (it->is_object() && item.value().is_object())
            addUnknownKeys(*it, item.value());
    }
}

// The shapes the messages show stay outside the catalog's texts: they are code, and braces there
// would read as placeholders.
const QString kGroupsExample = QStringLiteral(R"([{"matcher": "Bash", "hooks": [...]}])");

} // namespace

// Key order is ignored at all depths, but the order of array elements counts: {"a":1,"b":2} equals
// {"b":2,"a":1}, while [1,2] differs from [2,1]. Arrays are walked element by element because
// objects inside them need the same treatment.
bool jsonEqualIgnoringKeyOrder(const Json& a, const Json& b)
{
    if (a.is_object() && b.is_object())
        return objectsEqualIgnoringOrder(a, b);
    if (a.is_array() && b.is_array()) {
        if (a.size() != b.size())
            return false;
        for (size_t i = 0; i < a.size(); ++i) {
            if (!jsonEqualIgnoringKeyOrder(a[i], b[i]))
                return false;
        }
        return true;
    }
    return a == b;
}

ModelOverrides modelOverridesFromJson(const Json& object)
{
    // Apart from enabled, the fields are optional: an unset one means that no value was given,
    // which is different from a zero or an empty stop list.
    ModelOverrides o;
    o.enabled = readBool(object, "enabled", false);
    o.temperature = readOptDouble(object, "temperature");
    o.topP = readOptDouble(object, "top_p");
    o.maxTokens = readOptInt(object, "max_tokens");
    o.frequencyPenalty = readOptDouble(object, "frequency_penalty");
    o.presencePenalty = readOptDouble(object, "presence_penalty");
    o.seed = readOptInt(object, "seed");
    o.stop = readOptStringList(object, "stop");
    return o;
}

Json modelOverridesToJson(const ModelOverrides& o)
{
    Json out = Json::object();
    out["enabled"] = o.enabled;
    // Unset values are written as null, which modelOverridesFromJson reads back as unset, so the
    // distinction from zero survives the round trip.
    out["temperature"] = o.temperature ? Json(*o.temperature) : Json(nullptr);
    out["top_p"] = o.topP ? Json(*o.topP) : Json(nullptr);
    out["max_tokens"] = o.maxTokens ? Json(*o.maxTokens) : Json(nullptr);
    out["frequency_penalty"] = o.frequencyPenalty ? Json(*o.frequencyPenalty) : Json(nullptr);
    out["presence_penalty"] = o.presencePenalty ? Json(*o.presencePenalty) : Json(nullptr);
    out["seed"] = o.seed ? Json(*o.seed) : Json(nullptr);
    out["stop"] = o.stop ? textList(*o.stop) : Json(nullptr);
    return out;
}

AiSettings AiSettings::fromJson(const Json& object)
{
    AiSettings s;
    s.smallFastModelId = readOptString(object, "small_fast_model_id");
    s.autoCompactThresholdPct = readInt(object, "auto_compact_threshold_pct", 80);
    s.language = readOptString(object, "language");
    s.promptSuggestionEnabled = readBool(object, "prompt_suggestion_enabled", true);
    s.enabledModelIds = readStringList(object, "enabled_model_ids");
    const Json& overrides = readObject(object, "model_overrides");
    // A missing or null object leaves modelOverrides unset, whereas {} gives a record with enabled
    // false. toJson keeps the two apart by writing null for the first.
    if (overrides.is_object())
        s.modelOverrides = modelOverridesFromJson(overrides);
    return s;
}

Json AiSettings::toJson() const
{
    Json out = Json::object();
    out["small_fast_model_id"] = optText(smallFastModelId);
    out["auto_compact_threshold_pct"] = autoCompactThresholdPct;
    out["language"] = optText(language);
    out["prompt_suggestion_enabled"] = promptSuggestionEnabled;
    out["enabled_model_ids"] = textList(enabledModelIds);
    out["model_overrides"] = modelOverrides ? modelOverridesToJson(*modelOverrides) : Json(nullptr);
    return out;
}

AutoModeSettings AutoModeSettings::fromJson(const Json& object)
{
    // The braces fill the fields by position, so this order has to follow the struct's
    // declaration: allow, softDeny, environment.
    return {readStringList(object, "allow"), readStringList(object, "soft_deny"), readStringList(object, "environment")};
}

Json AutoModeSettings::toJson() const
{
    Json out = Json::object();
    out["allow"] = textList(allow);
    out["soft_deny"] = textList(softDeny);
    out["environment"] = textList(environment);
    return out;
}

PermissionsSettings PermissionsSettings::fromJson(const Json& object)
{
    PermissionsSettings s;
    s.defaultMode = readString(object, "defaultMode", QStringLiteral("default"));
    const Json& bypass = member(object, "disableBypassPermissionsMode");
    if (!bypass.is_null()) {
        // The text "disable" is the only value allowed. Others, the boolean false included, throw,
        // so a misspelt restriction is reported and not ignored.
        if (!bypass.is_string() || bypass.get<std::string>() != "disable")
            throw SettingsTypeError(QStringLiteral("\"disableBypassPermissionsMode\" must be \"disable\""));
        s.disableBypassPermissionsMode = BypassPermissionsModeDisabled::disable;
    }
    s.allow = readRules(object, "allow");
    s.deny = readRules(object, "deny");
    s.ask = readRules(object, "ask");
    // A missing "autoMode" comes through as null, which reads as three empty lists.
    s.autoMode = AutoModeSettings::fromJson(readObject(object, "autoMode"));
    s.autoModeOptIn = readBool(object, "autoModeOptIn", false);
    return s;
}

Json PermissionsSettings::toJson() const
{
    Json out = Json::object();
    out["defaultMode"] = defaultMode.toStdString();
    // Left out when unset, unlike the optional texts, which are written as null. A null read from
    // the document therefore ends up among the unknown keys and is written back from there.
    if (disableBypassPermissionsMode)
        out["disableBypassPermissionsMode"] = "disable";
    out["allow"] = ruleTexts(allow);
    out["deny"] = ruleTexts(deny);
    out["ask"] = ruleTexts(ask);
    out["autoMode"] = autoMode.toJson();
    out["autoModeOptIn"] = autoModeOptIn;
    return out;
}

UiSettings UiSettings::fromJson(const Json& o)
{
    UiSettings s;
    // The fallbacks here are the fields' own initial values, so the struct's declaration is the
    // one place that holds these defaults.
    s.theme = readString(o, "theme", s.theme);
    s.language = readOptString(o, "language");
    s.imageCacheMaxEntries = readInt(o, "image_cache_max_entries", s.imageCacheMaxEntries);
    s.editorTheme = readString(o, "editor_theme", s.editorTheme);
    s.editorFontFamily = readOptString(o, "editor_font_family");
    s.editorFontSize = readInt(o, "editor_font_size", s.editorFontSize);
    s.editorFontLigatures = readBool(o, "editor_font_ligatures", s.editorFontLigatures);
    s.editorEnablePreview = readBool(o, "editor_enable_preview", s.editorEnablePreview);
    s.breadcrumbsEnabled = readBool(o, "breadcrumbs_enabled", s.breadcrumbsEnabled);
    s.breadcrumbsFilePath = readString(o, "breadcrumbs_file_path", s.breadcrumbsFilePath);
    s.breadcrumbsIcons = readBool(o, "breadcrumbs_icons", s.breadcrumbsIcons);
    s.breadcrumbsShowEditorType = readBool(o, "breadcrumbs_show_editor_type", s.breadcrumbsShowEditorType);
    s.browserSearchEngine = readString(o, "browser_search_engine", s.browserSearchEngine);
    s.browserAutoReloadOnFileChange = readBool(o, "browser_auto_reload_on_file_change", s.browserAutoReloadOnFileChange);
    return s;
}

Json UiSettings::toJson() const
{
    Json out = Json::object();
    // These keys have to match the ones fromJson reads: a key read but not written would be taken
    // for an unknown one and kept a second time in unknownKeys.
    out["theme"] = theme.toStdString();
    out["language"] = optText(language);
    out["image_cache_max_entries"] = imageCacheMaxEntries;
    out["editor_theme"] = editorTheme.toStdString();
    out["editor_font_family"] = optText(editorFontFamily);
    out["editor_font_size"] = editorFontSize;
    out["editor_font_ligatures"] = editorFontLigatures;
    out["editor_enable_preview"] = editorEnablePreview;
    out["breadcrumbs_enabled"] = breadcrumbsEnabled;
    out["breadcrumbs_file_path"] = breadcrumbsFilePath.toStdString();
    out["breadcrumbs_icons"] = breadcrumbsIcons;
    out["breadcrumbs_show_editor_type"] = breadcrumbsShowEditorType;
    out["browser_search_engine"] = browserSearchEngine.toStdString();
    out["browser_auto_reload_on_file_change"] = browserAutoReloadOnFileChange;
    return out;
}

ChatSettings ChatSettings::fromJson(const Json& object)
{
    return {readStringList(object, "skills_disabled")};
}

Json ChatSettings::toJson() const
{
    Json out = Json::object();
    out["skills_disabled"] = textList(skillsDisabled);
    return out;
}

bool PluginConfig::operator==(const PluginConfig& other) const
{
    // Both members are free-form JSON from a document, so two configs that differ only in key
    // order count as equal.
    return jsonEqualIgnoringKeyOrder(options, other.options) && jsonEqualIgnoringKeyOrder(mcpServers, other.mcpServers);
}

PluginConfig PluginConfig::fromJson(const Json& object)
{
    PluginConfig c;
    // Options may hold values of any type, while an MCP server has to be an object. The lambdas
    // capture nothing, which lets them convert to the plain function pointer readMap takes.
    c.options = readMap(object, "options", [](const Json&) { return true; }, "an object");
    c.mcpServers = readMap(object, "mcp_servers", [](const Json& v) { return v.is_object(); }, "an object of objects");
    return c;
}

Json PluginConfig::toJson() const
{
    Json out = Json::object();
    out["options"] = options;
    out["mcp_servers"] = mcpServers;
    return out;
}

ProjectMeta ProjectMeta::fromJson(const Json& object)
{
    ProjectMeta m;
    const std::optional<QString> id = readOptString(object, "id");
    const std::optional<QString> name = readOptString(object, "name");
    // These two have no default. A null counts as missing and throws here; a value of another type
    // has already thrown in readOptString. An empty text passes.
    if (!id || !name)
        throw SettingsTypeError(QStringLiteral("a project needs a text \"id\" and \"name\""));
    m.id = *id;
    m.name = *name;
    const Json& kind = member(object, "kind");
    // Whatever is not the text "sandbox", a missing or unknown kind included, reads as a user
    // project without an error.
    m.kind = kind.is_string() && kind.get<std::string>() == "sandbox" ? ProjectKind::sandbox : ProjectKind::user;
    m.createdAt = readOptString(object, "created_at");
    return m;
}

Json ProjectMeta::toJson() const
{
    Json out = Json::object();
    out["id"] = id.toStdString();
    out["name"] = name.toStdString();
    out["kind"] = kind == ProjectKind::sandbox ? "sandbox" : "user";
    out["created_at"] = optText(createdAt);
    return out;
}

LocalProjectState LocalProjectState::fromJson(const Json& o)
{
    LocalProjectState s;
    s.rootPath = readOptString(o, "root_path");
    s.additionalWorkingDirectories = readStringList(o, "additional_working_directories");
    s.lastUsedAt = readOptString(o, "last_used_at");
    s.remoteId = readOptString(o, "remote_id");
    s.lastSyncedAt = readOptString(o, "last_synced_at");
    const Json& meta = readObject(o, "meta");
    // No meta leaves the field unset, but an empty object throws, because ProjectMeta requires an
    // id and a name.
    if (meta.is_object())
        s.meta = ProjectMeta::fromJson(meta);
    s.instructionsBase = readOptString(o, "instructions_base");
    return s;
}

Json LocalProjectState::toJson() const
{
    Json out = Json::object();
    out["root_path"] = optText(rootPath);
    out["additional_working_directories"] = textList(additionalWorkingDirectories);
    out["last_used_at"] = optText(lastUsedAt);
    out["remote_id"] = optText(remoteId);
    out["last_synced_at"] = optText(lastSyncedAt);
    out["meta"] = meta ? meta->toJson() : Json(nullptr);
    out["instructions_base"] = optText(instructionsBase);
    return out;
}

bool UserSettings::operator==(const UserSettings& o) const
{
    auto pluginsEqual = [&] {
        if (pluginConfigs.size() != o.pluginConfigs.size())
            return false;
        // The configs are a list of pairs whose order does not matter. Equal sizes and a match for
        // each id are enough as long as ids are unique, which they are after fromJson, since they
        // come from the keys of one object.
        for (const auto& [id, config] : pluginConfigs) {
            auto it = std::find_if(o.pluginConfigs.begin(), o.pluginConfigs.end(),
                                   [&id = id](const auto& entry) { return entry.first == id; });
            if (it == o.pluginConfigs.end() || !(it->second == config))
                return false;
        }
        return true;
    };
    // Hooks are compared through their JSON form because groups hold them through pointers, and
    // this compares their contents. Unknown keys count as well, so two documents that differ only
    // in a key this code does not know are not equal. A field left out of this chain could change
    // without the comparison noticing.
    return version == o.version && ai == o.ai && permissions == o.permissions
           && useAutoModeDuringPlan == o.useAutoModeDuringPlan && projects == o.projects && ui == o.ui
           && chat == o.chat && hooksSettingsToJson(hooks) == hooksSettingsToJson(o.hooks)
           && disableAllHooks == o.disableAllHooks && enabledPersonaIds == o.enabledPersonaIds
           && enabledFeatureIds == o.enabledFeatureIds && disabledFeatureIds == o.disabledFeatureIds
           && episodesEnabled == o.episodesEnabled && lspEnabled == o.lspEnabled
           && customSystemPrompt == o.customSystemPrompt && appendSystemPrompt == o.appendSystemPrompt
           && jsonEqualIgnoringKeyOrder(editorAssociations, o.editorAssociations)
           && jsonEqualIgnoringKeyOrder(enabledPlugins, o.enabledPlugins) && pluginsEqual()
           && pluginAutoUpdate == o.pluginAutoUpdate && confirmDragAndDrop == o.confirmDragAndDrop
           && instructionsDisabledFiles == o.instructionsDisabledFiles && jsonEqualIgnoringKeyOrder(unknownKeys, o.unknownKeys);
}

UserSettings UserSettings::fromJson(const Json& o)
{
    // Reading starts from a default record, so a value that is not an object gives the defaults
    // and no unknown keys.
    UserSettings s;
    s.version = readInt(o, "version", 1);
    s.ai = AiSettings::fromJson(readObject(o, "ai"));
    s.permissions = PermissionsSettings::fromJson(readObject(o, "permissions"));
    s.useAutoModeDuringPlan = readBool(o, "use_auto_mode_during_plan", true);
    const Json& projects = member(o, "projects");
    // No list means no projects, but one entry that is not an object, or that lacks its id or
    // name, rejects the whole document.
    if (!projects.is_null()) {
        if (!projects.is_array())
            typeError("projects", "a list of objects");
        for (const Json& p : projects) {
            if (!p.is_object())
                typeError("projects", "a list of objects");
            s.projects.push_back(ProjectMeta::fromJson(p));
        }
    }
    s.ui = UiSettings::fromJson(readObject(o, "ui"));
    s.chat = ChatSettings::fromJson(readObject(o, "chat"));
    // The raw value is passed on without a type check; settingsHooksFromJson turns anything but an
    // object into no hooks.
    s.hooks = settingsHooksFromJson(member(o, "hooks"));
    s.disableAllHooks = readBool(o, "disable_all_hooks", false);
    // Passes the declared default, so a missing key gives the default personas while an explicit
    // empty list switches them all off.
    s.enabledPersonaIds = readStringList(o, "enabled_persona_ids", s.enabledPersonaIds);
    s.enabledFeatureIds = readStringList(o, "enabled_feature_ids");
    s.disabledFeatureIds = readStringList(o, "disabled_feature_ids");
    s.episodesEnabled = readBool(o, "episodes_enabled", true);
    s.lspEnabled = readBool(o, "lsp_enabled", false);
    s.customSystemPrompt = readOptString(o, "custom_system_prompt");
    s.appendSystemPrompt = readOptString(o, "append_system_prompt");
    s.editorAssociations = readMap(o, "editor_associations", [](const Json& v) { return v.is_string(); }, "an object of texts");
    s.enabledPlugins = readMap(o, "enabled_plugins", [](const Json& v) { return v.is_boolean(); }, "an object of booleans");
    // Kept in a local variable because items() only refers to the object: iterating over the
    // temporary returned by readMap would leave the loop with a destroyed one.
    const Json configs = readMap(o, "plugin_configs", [](const Json& v) { return v.is_object(); }, "an object of objects");
    for (const auto& item : configs.items())
        s.pluginConfigs.emplace_back(QString::fromStdString(item.key()), PluginConfig::fromJson(item.value()));
    s.pluginAutoUpdate = readBool(o, "plugin_auto_update", true);
    s.confirmDragAndDrop = readBool(o, "confirm_drag_and_drop", true);
    s.instructionsDisabledFiles = readStringList(o, "instructions_disabled_files");
    if (o.is_object())
        s.unknownKeys = unknownKeysOf(o, s.toJson(), {});
    return s;
}

Json UserSettings::toJson() const
{
    // Fields at their default are written too, so the output lists the known keys in full and,
    // used as the lowest layer of a merge, gives the others a complete base.
    Json out = Json::object();
    out["version"] = version;
    out["ai"] = ai.toJson();
    out["permissions"] = permissions.toJson();
    out["use_auto_mode_during_plan"] = useAutoModeDuringPlan;
    Json list = Json::array();
    for (const ProjectMeta& p : projects)
        list.push_back(p.toJson());
    out["projects"] = std::move(list);
    out["ui"] = ui.toJson();
    out["chat"] = chat.toJson();
    // Written in the form hooksSettingsToJson gives, whatever form the hooks were read from.
    out["hooks"] = hooksSettingsToJson(hooks);
    out["disable_all_hooks"] = disableAllHooks;
    out["enabled_persona_ids"] = textList(enabledPersonaIds);
    out["enabled_feature_ids"] = textList(enabledFeatureIds);
    out["disabled_feature_ids"] = textList(disabledFeatureIds);
    out["episodes_enabled"] = episodesEnabled;
    out["lsp_enabled"] = lspEnabled;
    out["custom_system_prompt"] = optText(customSystemPrompt);
    out["append_system_prompt"] = optText(appendSystemPrompt);
    out["editor_associations"] = editorAssociations;
    out["enabled_plugins"] = enabledPlugins;
    Json configs = Json::object();
    // The list of pairs becomes an object keyed by id, so of two entries with the same id the
    // later one would be written.
    for (const auto& [id, config] : pluginConfigs)
        configs[id.toStdString()] = config.toJson();
    out["plugin_configs"] = std::move(configs);
    out["plugin_auto_update"] = pluginAutoUpdate;
    out["confirm_drag_and_drop"] = confirmDragAndDrop;
    out["instructions_disabled_files"] = textList(instructionsDisabledFiles);
    // Added after the known fields, so that a kept key can only fill a gap and never replace a
    // current value.
    addUnknownKeys(out, unknownKeys);
    return out;
}

HooksConfig settingsHooksFromJson(const Json& value)
{
    if (!value.is_object())
        return {};
    // Two forms are accepted. {"enabled":true,"events":{"Stop":[...]}} is unwrapped to its events,
    // and the value of "enabled" itself is not looked at here. Without an object under "events"
    // the keys are read as event names, and a boolean "enabled" is then skipped because it is not
    // an array.
    if (value.contains("enabled")) {
        auto events = value.find("events");
        if (events != value.end() && events->is_object())
            return readHookEvents(*events);
    }
    return readHookEvents(value);
}

HooksConfig parseHooksStrict(const Json& value)
{
    // Unlike settingsHooksFromJson, this reports the first problem it meets by throwing, so the
    // caller gets either a complete configuration or a message and never a partly read one.
    if (!value.is_object())
        throw HookFormatError(I(QStringLiteral("Hooks must be a JSON object, such as {example}"),
                                {{QStringLiteral("example"), QString(QStringLiteral(R"({"PreToolUse": )") + kGroupsExample + u'}')}}));
    // Either key alone is enough to refuse the wrapper form. Testing for it before the loop gives
    // a message that explains the change instead of one about an unknown event called "enabled".
    if (value.contains("enabled") || value.contains("events"))
        throw HookFormatError(I(QStringLiteral("Hooks no longer use the {wrapper} wrapper: the event names are the keys, and the off "
                                               "switch is the top-level disable_all_hooks"),
                                {{QStringLiteral("wrapper"), QStringLiteral("{enabled, events}")}}));
    HooksConfig out;
    for (const auto& item : value.items()) {
        const QString name = QString::fromStdString(item.key());
        if (!HookEventX::fromWireName(name)) {
            // The list of valid names is built only on this failure path, from the same HookEventX
            // type that does the lookup, so the message cannot drift from what is accepted.
            QStringList names;
            for (HookEvent e : HookEventX::values())
                names << HookEventX::wireName(e);
            throw HookFormatError(I(QStringLiteral("Unknown event name \"{name}\" (case-sensitive). Available: {names}"),
                                    {{QStringLiteral("name"), name}, {QStringLiteral("names"), names.join(QStringLiteral(", "))}}));
        }
        if (!item.value().is_array())
            throw HookFormatError(I(QStringLiteral("The value of {name} must be an array of matchers, such as {example}"),
                                    {{QStringLiteral("name"), name}, {QStringLiteral("example"), kGroupsExample}}));
        HooksConfigEntry entry{name, {}};
        int index = 0;
        for (const Json& group : item.value()) {
            // Names the group in the messages by event and zero-based position, such as
            // "PreToolUse[0]" for the first one.
            const QString at = name + QStringLiteral("[%1]").arg(index);
            if (!group.is_object())
                throw HookFormatError(I(QStringLiteral("{at} must be an object {example}"),
                                        {{QStringLiteral("at"), at}, {QStringLiteral("example"), QStringLiteral(R"({"matcher": ..., "hooks": [...]})")}}));
            auto hooks = group.find("hooks");
            // A group without hooks would have no effect, so it is refused here, while the lenient
            // reader passes it on to HookMatcherGroup::fromJson.
            if (hooks == group.end() || !hooks->is_array() || hooks->empty())
                throw HookFormatError(I(QStringLiteral("{at} lacks a non-empty hooks array"), {{QStringLiteral("at"), at}}));
            try {
                // Exceptions from reading the group do not say where it stands; the handler throws
                // them again as a HookFormatError with the group's position in front.
                entry.groups.append(HookMatcherGroup::fromJson(group));
            } catch (const std::exception& e) {
                throw HookFormatError(
                    I(QStringLiteral("{at} could not be read: {error}"), {{QStringLiteral("at"), at}, {QStringLiteral("error"), QString::fromUtf8(e.what())}}));
            }
            // A matcher that does not compile would keep its hooks from ever running.
            for (const HookConfigPtr& hook : entry.groups.last().hooks)
                if (hookMatcherIsInvalid(hook->matcher))
                    throw HookFormatError(I(QStringLiteral("{at}: {problem}"), {{QStringLiteral("at"), at}, {QStringLiteral("problem"), *hookMatcherProblem(hook->matcher)}}));
            ++index;
        }
        // Reached only after all groups of the event have passed. An event with an empty array
        // passes too and gives an entry without groups.
        out.append(std::move(entry));
    }
    return out;
}

} // namespace tallisk
