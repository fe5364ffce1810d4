#pragma once

#include "utils/async/task.h"
#include "utils/hooks/hook_config.h"
#include "utils/hooks/hook_event.h"
#include "utils/hooks/hook_result.h"

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QString>

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace tallisk {

class HookInput;
using HookInputPtr = std::shared_ptr<const HookInput>;

// A hook of the application itself, registered by name for one event.
struct InternalHookEntry {
    HookEvent event = HookEvent::postSampling;
    QString name;
    std::function<Task<HookExecutionResult>(HookInputPtr input)> callback;
};

using HookConfigList = QList<HookConfigPtr>;
using EventHookMap = std::map<HookEvent, HookConfigList>;

// The hooks of one event for one session, as a dispatch takes them. Session hooks are not part
// of it: the dispatcher asks for them itself.
struct HookEventBundle {
    QList<InternalHookEntry> internalHooks;
    HookConfigList userHooks;
    HookConfigList pluginHooks;
    bool isEmpty() const { return internalHooks.isEmpty() && userHooks.isEmpty() && pluginHooks.isEmpty(); }
};

// Every hook that can run in the process: internal callbacks, each session's settings layer,
// the enabled plugins' hooks, and the hooks skills and agent definitions brought into a
// session. UI thread only. Lists handed out are replaced, never changed, when hooks change
// (internal lists aside, which only start-up and session setup touch).
class HookRegistry {
public:
    HookRegistry();

    HookEventBundle bundleFor(HookEvent event, const QString& sessionId) const;
    HookConfigList sessionHooksFor(HookEvent event, const QString& sessionId) const;

    // Replaces the session's settings layer with the hooks of config, de-duplicated per event.
    void updateUserHooks(const QString& sessionId, const HooksConfig& config);
    void updatePluginHooks(EventHookMap hooks);
    // Appends a skill's (or agent definition's) hooks to the session's; with skillRoot they are
    // scoped to it (plugin-root references resolved, source session).
    void registerSkillHooks(const QString& sessionId, const HooksConfig& hooks, std::optional<QString> skillRoot = std::nullopt);
    // Removes this very object (identity), first occurrence only.
    void removeSessionHook(const QString& sessionId, const HookConfigPtr& config);
    void removeSessionHooks(const QString& sessionId);
    void removeUserHooks(const QString& sessionId);
    // Same event and name replaces in place; otherwise appended.
    void registerInternal(InternalHookEntry entry);

    // The session's settings layer of one event (empty without one).
    HookConfigList userHooksFor(HookEvent event, const QString& sessionId) const;
    // Every config of the session's settings layer, all events.
    HookConfigList allUserHooks(const QString& sessionId) const;

private:
    std::array<QList<InternalHookEntry>, kHookEventCount> internalHooks_;
    QHash<QString, std::shared_ptr<const EventHookMap>> userLayers_;
    std::shared_ptr<const EventHookMap> pluginHooks_;
    // Each session's events in insertion order, so removals look in that order.
    QHash<QString, QList<std::pair<HookEvent, HookConfigList>>> sessionHooks_;
};

// The process's one registry.
HookRegistry& globalHookRegistry();

// A copy of config with resolve applied to its command, prompt, url and header values.
std::shared_ptr<HookConfig> hookWithResolvedTexts(const HookConfig& config, const std::function<QString(const QString&)>& resolve);

// A copy of config for a skill rooted at skillRoot: "${DOVIVO_PLUGIN_ROOT}" and then
// "${QV_PLUGIN_ROOT}" replaced by it in the command, prompt, url and header values.
HookConfigPtr skillScopeHook(const HookConfig& config, const QString& skillRoot);

// One hook per de-duplication key, at the place of the key's first hook. Which one stands
// there: the first or the last; but a policy hook is never displaced by a hook of another
// source, and takes the place of one.
enum class HookDedupWinner { first, last };
HookConfigList dedupHooks(const HookConfigList& hooks, HookDedupWinner winner);

} // namespace tallisk
