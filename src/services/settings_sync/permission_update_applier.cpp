/*
 * Carries out permission updates by sending each to the place its destination names: a live
 * session, the user's settings document or a project layer in the settings store. Pure helpers
 * compute the new rule lists, and the mutate methods wrap such a change in a read, modify and
 * store cycle. apply() is the common entry; applyRuntime() adds the session's own mode change or
 * notification around it. Services that are absent mostly end a step quietly, while a refused mode
 * or a malformed layer throws.
 */
#include "services/settings_sync/permission_update_applier.h"

#include "services/settings_sync/user_settings_controller.h"
#include "utils/permissions/permission_mode.h"
#include "utils/settings/settings_store.h"

#include <set>
#include <stdexcept>

namespace tallisk {

namespace {

// The pointer leads into the given set and lives no longer than it does. An unknown behavior gives
// null, which withRulesAdded() and withRulesRemoved() answer by returning the set unchanged.
std::vector<PermissionRule>* listOf(PermissionRuleSet& set, const std::string& behavior)
{
    if (behavior == "allow")
        return &set.allow;
    if (behavior == "deny")
        return &set.deny;
    if (behavior == "ask")
        return &set.ask;
    return nullptr;
}

Json ruleTexts(const std::vector<PermissionRule>& rules)
{
    Json out = Json::array();
    for (const PermissionRule& r : rules)
        out.push_back(permissionRuleValueToString(r));
    return out;
}

QStringList texts(const std::vector<std::string>& list)
{
    QStringList out;
    for (const std::string& s : list)
        out << QString::fromStdString(s);
    return out;
}

std::string destinationProject(const PermissionRuleSource& destination)
{
    if (const auto* p = std::get_if<ProjectSource>(&destination))
        return p->projectId;
    if (const auto* l = std::get_if<LocalSource>(&destination))
        return l->projectId;
    return {};
}

// Whatever is not a LocalSource counts as the project layer, so callers must have dealt with user
// and session destinations first.
SettingSource layerOf(const PermissionRuleSource& destination)
{
    return std::holds_alternative<LocalSource>(destination) ? SettingSource::localSettings : SettingSource::projectSettings;
}

} // namespace

// An absent or null list counts as empty, but a list of another type throws.
// mutateProjectLayerRules() relies on that: the exception comes before its save, so the malformed
// layer stays as it was.
PermissionRuleSet permissionRuleSetOfLayer(const Json& permissions)
{
    PermissionRuleSet set;
    if (!permissions.is_object())
        return set;
    for (const std::string behavior : {"allow", "deny", "ask"}) {
        auto it = permissions.find(behavior);
        if (it == permissions.end() || it->is_null())
            continue;
        if (!it->is_array())
            throw SettingsTypeError(QStringLiteral("\"permissions.%1\" must be a list").arg(QString::fromStdString(behavior)));
        std::vector<PermissionRule>* list = listOf(set, behavior);
        for (const Json& e : *it) {
            // Entries that are not strings are skipped without an error.
            if (e.is_string())
                list->push_back(permissionRuleValueFromString(e.get<std::string>()));
        }
    }
    return set;
}

// Rules are compared by normalized identity, and only within the one behavior: a rule already
// under "deny" can still be added to "allow".
std::vector<PermissionRule> dedupRules(const PermissionRuleSet& set, const std::string& behavior, const std::vector<PermissionRule>& rules)
{
    // listOf() needs a set it may change, hence the copy of the const argument.
    PermissionRuleSet copy = set;
    const std::vector<PermissionRule>* existing = listOf(copy, behavior);
    std::set<std::string> known;
    if (existing) {
        for (const PermissionRule& r : *existing)
            known.insert(normalizeRuleIdentity(r));
    }
    std::vector<PermissionRule> out;
    for (const PermissionRule& r : rules) {
        if (!known.count(normalizeRuleIdentity(r)))
            out.push_back(r);
    }
    return out;
}

// New rules go to the end in the order given, and those already listed keep their place.
PermissionRuleSet withRulesAdded(const PermissionRuleSet& set, const std::string& behavior, const std::vector<PermissionRule>& rules)
{
    PermissionRuleSet out = set;
    std::vector<PermissionRule>* list = listOf(out, behavior);
    if (!list)
        return out;
    for (PermissionRule& r : dedupRules(set, behavior, rules))
        list->push_back(std::move(r));
    return out;
}

// Matches with the rule's own equality, not the normalized identity that dedupRules() uses. Every
// equal copy goes, and a rule that is not listed is ignored.
PermissionRuleSet withRulesRemoved(const PermissionRuleSet& set, const std::string& behavior, const std::vector<PermissionRule>& rules)
{
    PermissionRuleSet out = set;
    std::vector<PermissionRule>* list = listOf(out, behavior);
    if (!list)
        return out;
    std::erase_if(*list, [&rules](const PermissionRule& r) { return std::find(rules.begin(), rules.end(), r) != rules.end(); });
    return out;
}

Task<void> PermissionUpdateApplier::apply(PermissionUpdate update, QString sessionId)
{
    if (auto* add = std::get_if<AddRulesUpdate>(&update))
        co_await addRules(*add, sessionId);
    else if (auto* remove = std::get_if<RemoveRulesUpdate>(&update))
        co_await removeRules(*remove);
    else if (auto* mode = std::get_if<SetModeUpdate>(&update))
        co_await setMode(*mode, sessionId);
    else if (auto* autoRules = std::get_if<SetAutoModeRulesUpdate>(&update))
        co_await setAutoModeRules(*autoRules);
    else if (auto* dirs = std::get_if<AddSessionDirectoriesUpdate>(&update)) {
        // Directories go to the live session and are not stored; without a session, or without its
        // callback, nothing happens.
        if (std::optional<SessionPermissionTarget> target = services_.session(sessionId); target && target->addDirectories)
            target->addDirectories(texts(dirs->paths));
    }
}

// Each update is awaited before the next starts, so a second change to a project layer loads what
// the first one saved. If one throws, the rest are not applied and the earlier ones stay.
Task<void> PermissionUpdateApplier::applyAll(std::vector<PermissionUpdate> updates)
{
    for (PermissionUpdate& u : updates)
        co_await apply(std::move(u));
}

// Removal and addition form a single change, so the layer is stored once and no state in between,
// with the old rule gone and the new one not yet there, is written.
Task<void> PermissionUpdateApplier::replaceRules(RemoveRulesUpdate remove, AddRulesUpdate add)
{
    const PermissionRuleSource& to = add.destination;
    if (!(remove.destination == to) || std::holds_alternative<SessionSource>(to))
        throw std::invalid_argument("replaceRules needs one user or project layer");
    // Removal must come first. With [A, B], removing A and adding A and C gives [B, A, C]; adding
    // first would drop A as a duplicate, and the removal would then leave [B, C].
    auto change = [remove, add](const PermissionRuleSet& set) {
        return withRulesAdded(withRulesRemoved(set, remove.behavior, remove.rules), add.behavior, add.rules);
    };
    if (std::holds_alternative<UserSource>(to))
        co_await mutateUserRules(change);
    else
        co_await mutateProjectLayerRules(QString::fromStdString(destinationProject(to)), layerOf(to), change);
}

// A mode takes effect in the running session before anything is stored. For other updates the
// session is notified only after apply() has finished, so a failed write skips the notification.
Task<void> PermissionUpdateApplier::applyRuntime(PermissionUpdate update, QString sessionId)
{
    std::optional<SessionPermissionTarget> target = services_.session(sessionId);
    const bool isMode = std::holds_alternative<SetModeUpdate>(update);
    if (isMode && target && target->changeMode)
        target->changeMode(std::get<SetModeUpdate>(update).mode);
    co_await apply(std::move(update), sessionId);
    if (!isMode && target && target->notifyChanged)
        target->notifyChanged();
}

Task<void> PermissionUpdateApplier::addRules(AddRulesUpdate update, QString sessionId)
{
    const PermissionRuleSource& to = update.destination;
    if (std::holds_alternative<SessionSource>(to)) {
        // Session rules end here: they are handed to the live session and never reach a settings
        // layer.
        if (std::optional<SessionPermissionTarget> target = services_.session(sessionId); target && target->addRules)
            target->addRules(update);
        co_return;
    }
    // Works on the rules the layer holds when the change runs, so duplicates are judged against
    // the current list.
    auto change = [update](const PermissionRuleSet& set) { return withRulesAdded(set, update.behavior, update.rules); };
    if (std::holds_alternative<UserSource>(to))
        co_await mutateUserRules(change);
    else
        co_await mutateProjectLayerRules(QString::fromStdString(destinationProject(to)), layerOf(to), change);
}

// Acts on the stored layers only: the user's document, or a project's shared or local settings.
Task<void> PermissionUpdateApplier::removeRules(RemoveRulesUpdate update)
{
    const PermissionRuleSource& to = update.destination;
    auto change = [update](const PermissionRuleSet& set) { return withRulesRemoved(set, update.behavior, update.rules); };
    if (std::holds_alternative<UserSource>(to))
        co_await mutateUserRules(change);
    else if (std::holds_alternative<ProjectSource>(to) || std::holds_alternative<LocalSource>(to))
        co_await mutateProjectLayerRules(QString::fromStdString(destinationProject(to)), layerOf(to), change);
}

// Only user and session destinations have an effect. A refused mode throws before the controller
// is asked for, so the stored default stays as it was.
Task<void> PermissionUpdateApplier::setMode(SetModeUpdate update, QString sessionId)
{
    const QString text = permissionModeWireName(update.mode);
    if (std::holds_alternative<UserSource>(update.destination)) {
        // A mode the policy switched off is never stored as the default of new conversations.
        if (update.mode == PermissionMode::bypassPermissions && services_.bypassDisabled && services_.bypassDisabled(QString()))
            throw Error(ErrorKind::generic, QStringLiteral("bypassPermissions mode is disabled by settings"), QStringLiteral("mode_disabled"));
        UserSettingsController* controller = services_.controller();
        if (!controller)
            co_return;
        // Copies the whole document and replaces one field, so the other settings are carried
        // over.
        UserSettingsController::Change change = [text](const UserSettings& s) -> std::optional<UserSettings> {
            UserSettings next = s;
            next.permissions.defaultMode = text;
            return next;
        };
        // Started outside the co_await: a temporary argument there is destroyed twice by g++ 12.
        auto store = controller->updateAndStore(std::move(change));
        co_await std::move(store);
    } else if (std::holds_alternative<SessionSource>(update.destination)) {
        // Changes this conversation alone and leaves the stored default untouched.
        if (std::optional<SessionPermissionTarget> target = services_.session(sessionId); target && target->changeMode)
            target->changeMode(update.mode);
    }
}

Task<void> PermissionUpdateApplier::setAutoModeRules(SetAutoModeRulesUpdate update)
{
    UserSettingsController* controller = services_.controller();
    if (!controller)
        co_return;
    // The three lists replace the stored ones as a whole. Nothing is merged, so an empty list in
    // the update clears the stored one.
    const AutoModeSettings rules{texts(update.allow), texts(update.softDeny), texts(update.environment)};
    UserSettingsController::Change change = [rules](const UserSettings& s) -> std::optional<UserSettings> {
        UserSettings next = s;
        next.permissions.autoMode = rules;
        return next;
    };
    auto store = controller->updateAndStore(std::move(change));
    co_await std::move(store);
}

Task<void> PermissionUpdateApplier::mutateUserRules(std::function<PermissionRuleSet(const PermissionRuleSet&)> change)
{
    UserSettingsController* controller = services_.controller();
    if (!controller)
        co_return;
    // Only a stored rule counts: without a document or with a failed write the caller hears of it.
    UserSettingsController::Change next = [change](const UserSettings& s) -> std::optional<UserSettings> {
        UserSettings doc = s;
        // The change receives all three lists and returns all three, so each is written back even
        // if only one differs.
        const PermissionRuleSet rules = change(s.permissions.rules());
        doc.permissions.allow = rules.allow;
        doc.permissions.deny = rules.deny;
        doc.permissions.ask = rules.ask;
        return doc;
    };
    auto store = controller->updateAndStore(std::move(next));
    co_await std::move(store);
}

// For example, adding B to {"permissions":{"allow":["A"],"x":1},"y":2} stores allow ["A","B"],
// empty deny and ask lists, and both "x" and "y" as they were.
Task<void> PermissionUpdateApplier::mutateProjectLayerRules(QString projectId, SettingSource layer,
                                                            std::function<PermissionRuleSet(const PermissionRuleSet&)> change)
{
    // Read once and used for both load and save, so a change of account while the load is pending
    // cannot write one user's layer into another's. With an empty id nothing is read or written.
    const QString userId = services_.userId ? services_.userId() : QString();
    if (userId.isEmpty())
        co_return;
    std::shared_ptr<SettingsStore> store = services_.store();
    if (!store)
        co_return;
    const std::optional<Json> loaded = co_await store->load(layer, projectId, userId);
    // A layer that is missing or not an object starts out as an empty one.
    Json settings = loaded && loaded->is_object() ? *loaded : Json::object();
    const Json old = settings.contains("permissions") ? settings["permissions"] : Json();
    const PermissionRuleSet changed = change(permissionRuleSetOfLayer(old));
    // Starts from the old object so that keys other than the three lists survive.
    Json permissions = old.is_object() ? old : Json::object();
    permissions["allow"] = ruleTexts(changed.allow);
    permissions["deny"] = ruleTexts(changed.deny);
    permissions["ask"] = ruleTexts(changed.ask);
    settings["permissions"] = std::move(permissions);
    co_await store->save(layer, std::move(settings), projectId, userId);
    // Reached only after the save has completed; if it throws, no one is told of a write.
    if (services_.layerWritten)
        services_.layerWritten(projectId, layer);
}

} // namespace tallisk
