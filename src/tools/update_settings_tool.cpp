/*
 * Reads or changes one layer of the app's settings for the agent: the global document, or a
 * project's shared or personal override. A call is first classed as a read or an update, and
 * updates that touch hooks or permission rules become a confirmation showing the raw change.
 * Execution then checks the target, settles the project and either returns the stored layer or
 * validates the hooks part and merges. The merge is handed to the settings callbacks as a
 * transform, so it works on the document they pass in and not on a copy taken here.
 */
#include "tools/update_settings_tool.h"

#include "utils/hooks/hook_errors.h"
#include "utils/hooks/hook_event.h"
#include "utils/i18n/i18n.h"

namespace tallisk {

namespace {

// Refused input comes back as result data with ok false, unlike a missing sign-in, which
// executeData throws.
Json failure(const QString& message) { return Json{{"ok", false}, {"error", message}}; }

// Words the target for both the tool-use line and the confirmation title. The last return serves
// "user", the default target.
QString targetLabel(const QString& target)
{
    if (target == u"project")
        return I(QStringLiteral("project override"));
    if (target == u"local")
        return I(QStringLiteral("personal project override"));
    return I(QStringLiteral("global settings"));
}

// A call without an action counts as a read. With an action only the exact text "get" does;
// everything else takes the update path.
bool isGet(const Json& input) { return !input.contains("action") || jsonString(input, "action") == u"get"; }

// The keys whose change alters what runs or what is allowed without asking.
bool changesHooksOrRules(const Json& updates)
{
    // The presence of a key is enough, whatever its value: {"hooks": null} replaces the stored
    // hooks as well, so it counts as a change. Updates that are missing or no object give false
    // here and are refused by executeData.
    return updates.is_object() && (updates.contains("hooks") || updates.contains("permissions"));
}

// A format error's message, or none when the hooks part of the updates is sound.
std::optional<QString> hooksFormatError(const Json& updates)
{
    if (updates.contains("hooks") && !updates["hooks"].is_null()) {
        try {
            // Called for its exception alone; the parsed result is dropped and the merge later
            // uses the JSON as given.
            parseHooksStrict(updates["hooks"]);
        } catch (const HookFormatError& e) {
            return e.message();
        }
        return std::nullopt;
    }
    // An event name at the top level would otherwise be merged in as an ordinary settings key. For
    // {"PreToolUse": [...]} the message spells out {"hooks": {"PreToolUse": [...]}}, which shows
    // the nesting to use.
    for (auto it = updates.begin(); it != updates.end(); ++it)
        if (HookEventX::fromWireName(QString::fromStdString(it.key())))
            return I(QStringLiteral("Event names must sit under \"hooks\": {example}"),
                     {{QStringLiteral("example"), QString(QStringLiteral(R"({"hooks": {")") + QString::fromStdString(it.key()) + QStringLiteral(R"(": [...]}})"))}});
    return std::nullopt;
}

} // namespace

// Recurses only where both sides hold an object under the same key. Existing {"a": {"x": 1, "y":
// [1, 2]}} with updates {"a": {"y": [3]}} gives {"a": {"x": 1, "y": [3]}}: x survives and the list
// is replaced whole. Callers pass an object as updates, because the loop needs keys.
Json deepMergeSettings(const Json& existing, const Json& updates)
{
    // A layer that is null or no object starts out empty, so the first write to it yields just the
    // updates.
    Json out = existing.is_object() ? existing : Json::object();
    for (auto it = updates.begin(); it != updates.end(); ++it) {
        auto at = out.find(it.key());
        if (at != out.end() && at->is_object() && it.value().is_object())
            *at = deepMergeSettings(*at, it.value());
        else
            out[it.key()] = it.value();
    }
    return out;
}

QString UpdateUserSettingsTool::description() const
{
    // The statements about merging and refused keys mirror deepMergeSettings and hooksFormatError,
    // so they have to change together.
    return QStringLiteral(
        "Read or change the app's settings.\n\n"
        "- action \"get\" returns the settings JSON of the chosen layer only (\"get\" with target \"project\" gives the "
        "project's override, not the merged result).\n"
        "- action \"update\" deep-merges a partial object into the layer: nested objects merge, scalars and lists are "
        "replaced.\n\n"
        "Targets: \"user\" (global settings, synced to the account), \"project\" (the shared override of a project), "
        "\"local\" (this machine's override of a project). \"project\" and \"local\" apply to the conversation's project "
        "unless project_id is given.\n\n"
        "Across layers, \"hooks\" concatenate per event (a project hook adds to the global one), while "
        "\"disable_all_hooks\" is a scalar override. Hooks always go under the \"hooks\" key of updates: event name to a "
        "list of matcher groups, each with a \"matcher\" and a \"hooks\" list of hook entries such as "
        "{\"type\": \"command\", \"command\": \"...\"}. Event names are exact; invalid keys are refused, not dropped. In a "
        "command hook, exit code 2 blocks (stderr becomes the reason), as does a JSON output that denies the tool use in "
        "PreToolUse; exit code 1 is a non-blocking error. Changes to hooks or permission rules are shown to the user "
        "for approval first.\n\n"
        "Examples:\n"
        "{\"action\": \"get\", \"target\": \"user\"}\n"
        "{\"action\": \"update\", \"target\": \"project\", \"updates\": {\"hooks\": {\"PostToolUse\": [{\"matcher\": \"Write\", "
        "\"hooks\": [{\"type\": \"command\", \"command\": \"npm run lint\"}]}]}}}");
}

Json UpdateUserSettingsTool::parametersSchema() const
{
    // Only action is required: a missing target means "user", a missing project_id means the
    // conversation's project, and updates is demanded by executeData when the call is no read.
    return Json{{"type", "object"},
                {"properties",
                 Json{{"action", Json{{"type", "string"}, {"enum", Json::array({"get", "update"})}}},
                      {"target", Json{{"type", "string"}, {"enum", Json::array({"user", "project", "local"})}}},
                      {"project_id", Json{{"type", "string"}, {"description", "The project of a project or local layer; default: this conversation's project."}}},
                      {"updates", Json{{"type", "object"}, {"description", "Partial settings object to deep-merge."}}}}},
                {"required", Json::array({"action"})},
                {"additionalProperties", false}};
}

// The tool as a whole declares itself as changing things; this lets a single "get" call count as
// reading.
bool UpdateUserSettingsTool::isReadOnlyCall(const Json& input) const { return isGet(input); }

std::optional<QString> UpdateUserSettingsTool::renderToolUseMessage(const Json& input, bool) const
{
    if (isGet(input))
        return QString();
    QString out = targetLabel(jsonString(input, "target", QStringLiteral("user")));
    const Json updates = input.value("updates", Json::object());
    // Names the events being changed, not their contents: updates to PostToolUse and PreToolUse in
    // the global layer read "global settings · PostToolUse/PreToolUse". An empty or malformed
    // hooks value leaves the label alone.
    if (updates.is_object() && updates.contains("hooks") && updates["hooks"].is_object() && !updates["hooks"].empty()) {
        QStringList events;
        for (auto it = updates["hooks"].begin(); it != updates["hooks"].end(); ++it)
            events << QString::fromStdString(it.key());
        out += QString::fromUtf8(" · ") + events.join(QLatin1Char('/'));
    }
    return out;
}

Task<std::optional<PermissionDecision>> UpdateUserSettingsTool::checkMandatoryPermissions(const Json& input, std::shared_ptr<AbortSignal>)
{
    // Hooks run commands and rules lift prompts: no mode or rule may write them unseen.
    if (isGet(input) || input.value("confirmed", Json()) == true || !changesHooksOrRules(input.value("updates", Json())))
        co_return std::nullopt;
    const QString target = jsonString(input, "target", QStringLiteral("user"));
    PermissionAskConfirm ask;
    ask.title = I(QStringLiteral("Change the {target}?"), {{QStringLiteral("target"), targetLabel(target)}});
    ask.description = I(QStringLiteral("The agent wants to change hooks or permission rules."));
    // Shows the partial object exactly as it will be merged, not the resulting settings, so the
    // user judges the change itself.
    ask.message = QString::fromUtf8(toJsonBytesPretty(input["updates"]));
    ask.confirmLabel = QStringLiteral("Apply");
    ask.cancelLabel = QStringLiteral("Cancel");
    Json confirmed = input;
    confirmed["confirmed"] = true;
    ask.updatedInput = confirmed;
    co_return PermissionDecision(ask);
}

Task<Json> UpdateUserSettingsTool::executeData(Json input)
{
    const QString target = jsonString(input, "target", QStringLiteral("user"));
    if (target != u"user" && target != u"project" && target != u"local")
        co_return failure(QStringLiteral("target must be one of user/project/local"));
    // A blank project_id counts as none and falls back to the conversation's project. The "user"
    // branches below ignore the value.
    QString projectId = jsonString(input, "project_id").trimmed();
    if (projectId.isEmpty() && cb_.projectId)
        projectId = cb_.projectId();
    if (isGet(input)) {
        if (target == u"user") {
            // Settings that aren't loaded read as an empty object with ok true; only an update
            // treats that state as an error.
            const std::optional<UserSettings> s = cb_.currentSettings ? cb_.currentSettings() : std::nullopt;
            co_return Json{{"ok", true}, {"target", "user"}, {"settings", s ? s->toJson() : Json::object()}};
        }
        std::optional<Json> layer;
        if (cb_.readLayer)
            layer = co_await cb_.readLayer(target, projectId);
        co_return Json{{"ok", true}, {"target", target}, {"settings", layer && layer->is_object() ? *layer : Json::object()}};
    }
    if (!input.contains("updates") || !input["updates"].is_object())
        co_return failure(QStringLiteral("updates must be a JSON object"));
    const Json updates = input["updates"];
    // Runs before either write path, so a malformed hooks part leaves the stored layer untouched.
    if (const std::optional<QString> error = hooksFormatError(updates))
        co_return failure(*error);
    if (target == u"user") {
        // Serves only to tell whether a document is loaded. The merge doesn't use this snapshot,
        // since the settings may change before the transform runs.
        const std::optional<UserSettings> current = cb_.currentSettings ? cb_.currentSettings() : std::nullopt;
        if (!current || !cb_.updateSettings)
            co_return failure(QStringLiteral("settings not loaded yet"));
        // Captures the updates by value, so the function can be moved into the callback and
        // doesn't depend on this frame. The merge happens on JSON and the result is read back into
        // the typed settings.
        std::function<UserSettings(const UserSettings&)> transform = [updates](const UserSettings& s) {
            return UserSettings::fromJson(deepMergeSettings(s.toJson(), updates));
        };
        const std::optional<UserSettings> saved = co_await cb_.updateSettings(std::move(transform));
        // No saved document means that nothing was stored, and ok reports this instead of an
        // exception.
        co_return Json{{"ok", saved.has_value()}, {"target", "user"}, {"settings", saved ? saved->toJson() : Json::object()}};
    }
    if (!cb_.writeLayer)
        throw ToolExecutionError(name(), I(QStringLiteral("Sign in first")));
    // Project layers stay plain JSON and skip the typed settings, so an override holds just the
    // keys that were set in it.
    std::function<Json(const Json&)> transform = [updates](const Json& layer) { return deepMergeSettings(layer, updates); };
    const Json saved = co_await cb_.writeLayer(target, projectId, std::move(transform));
    co_return Json{{"ok", true}, {"target", target}, {"settings", saved}};
}

} // namespace tallisk
