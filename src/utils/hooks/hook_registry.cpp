/*
 * Stores the hooks of the process and hands them out by event and session. Settings hooks are
 * de-duplicated and swapped in as a whole layer per session, plugin hooks as one map for all
 * sessions, while skill hooks pile up per session until they are removed. A dispatch gets the
 * internal, settings and plugin hooks from one call and has to ask for the session hooks
 * separately. The free functions prepare configs before storage: they drop duplicates, or copy a
 * config with its texts resolved.
 */
#include "utils/hooks/hook_registry.h"

namespace tallisk {

// Starts with an empty map rather than a null pointer, because bundleFor dereferences it without a
// check.
HookRegistry::HookRegistry() : pluginHooks_(std::make_shared<const EventHookMap>()) {}

HookRegistry& globalHookRegistry()
{
    // Allocated once and never deleted, so the reference stays valid even while other static
    // objects are being destroyed at exit.
    static auto* registry = new HookRegistry();
    return *registry;
}

HookConfigList dedupHooks(const HookConfigList& hooks, HookDedupWinner winner)
{
    HookConfigList out;
    // Maps each key to its index in out, so a later winner can take over the slot of the first
    // hook and the order of keys stays as first met.
    QHash<QString, int> at;
    for (const HookConfigPtr& h : hooks) {
        const QString key = hookDedupKey(*h);
        const auto it = at.constFind(key);
        if (it == at.cend()) {
            at.insert(key, int(out.size()));
            out.append(h);
            continue;
        }
        // With winner first, only a policy hook meeting a kept hook of another source replaces it.
        // With winner last, every newcomer does, except a non-policy hook meeting a kept policy
        // hook. Between two policy hooks the winner argument decides: first keeps the earlier one,
        // last takes the later one.
        const bool keptIsPolicy = out[*it]->source == HookSource::policy;
        const bool newIsPolicy = h->source == HookSource::policy;
        // An administrator's hook keeps its own matcher, timeout and once flag.
        if (winner == HookDedupWinner::last ? (!keptIsPolicy || newIsPolicy) : (newIsPolicy && !keptIsPolicy))
            out[*it] = h;
    }
    return out;
}

HookEventBundle HookRegistry::bundleFor(HookEvent event, const QString& sessionId) const
{
    HookEventBundle bundle;
    // The enum value is the array index and is not range-checked, so each event has to stay below
    // kHookEventCount.
    bundle.internalHooks = internalHooks_[size_t(event)];
    bundle.userHooks = userHooksFor(event, sessionId);
    if (const auto it = pluginHooks_->find(event); it != pluginHooks_->end())
        bundle.pluginHooks = it->second;
    return bundle;
}

HookConfigList HookRegistry::userHooksFor(HookEvent event, const QString& sessionId) const
{
    const auto layer = userLayers_.constFind(sessionId);
    if (layer == userLayers_.cend())
        return {};
    const auto it = (*layer)->find(event);
    return it == (*layer)->end() ? HookConfigList() : it->second;
}

HookConfigList HookRegistry::allUserHooks(const QString& sessionId) const
{
    HookConfigList out;
    const auto layer = userLayers_.constFind(sessionId);
    if (layer == userLayers_.cend())
        return out;
    // Lists come in the order of the HookEvent values, the key order of the map, not in the order
    // of the settings.
    for (const auto& [event, list] : **layer)
        out += list;
    return out;
}

HookConfigList HookRegistry::sessionHooksFor(HookEvent event, const QString& sessionId) const
{
    const auto it = sessionHooks_.constFind(sessionId);
    if (it == sessionHooks_.cend())
        return {};
    // The first pair found is the whole answer, because registerSkillHooks keeps one pair per
    // event.
    for (const auto& [e, list] : *it) {
        if (e == event)
            return list;
    }
    return {};
}

void HookRegistry::updateUserHooks(const QString& sessionId, const HooksConfig& config)
{
    // Gathered across all entries before de-duplication, since several entries may name the same
    // event, as when settings from different sources are joined. Handling them one by one would
    // miss duplicates between entries and let the later list overwrite the earlier.
    std::map<HookEvent, HookConfigList> gathered;
    for (const HooksConfigEntry& entry : config) {
        const auto event = HookEventX::fromWireName(entry.eventName);
        if (!event)
            continue;
        HookConfigList& list = gathered[*event];
        for (const HookMatcherGroup& g : entry.groups)
            list += g.hooks;
    }
    auto layer = std::make_shared<EventHookMap>();
    for (auto& [event, list] : gathered)
        (*layer)[event] = dedupHooks(list, HookDedupWinner::first);
    // Inserted even when config yields no hooks, which is how a session's former hooks get
    // cleared.
    userLayers_.insert(sessionId, std::move(layer));
}

void HookRegistry::updatePluginHooks(EventHookMap hooks)
{
    pluginHooks_ = std::make_shared<const EventHookMap>(std::move(hooks));
}

std::shared_ptr<HookConfig> hookWithResolvedTexts(const HookConfig& config, const std::function<QString(const QString&)>& resolve)
{
    // Works on a clone, so the caller's config keeps its unresolved texts and can be scoped again
    // for another root.
    std::shared_ptr<HookConfig> copy = config.clone();
    switch (copy->type()) {
    case HookType::command: {
        auto* c = static_cast<CommandHookConfig*>(copy.get());
        c->command = resolve(c->command);
        break;
    }
    case HookType::prompt: {
        auto* c = static_cast<PromptHookConfig*>(copy.get());
        c->prompt = resolve(c->prompt);
        break;
    }
    case HookType::agent: {
        auto* c = static_cast<AgentHookConfig*>(copy.get());
        c->prompt = resolve(c->prompt);
        break;
    }
    case HookType::http: {
        auto* c = static_cast<HttpHookConfig*>(copy.get());
        c->url = resolve(c->url);
        if (c->headers) {
            for (auto& header : *c->headers)
                header.second = resolve(header.second);
        }
        break;
    }
    }
    return copy;
}

HookConfigPtr skillScopeHook(const HookConfig& config, const QString& skillRoot)
{
    // Takes the text by value because replace edits in place.
    std::shared_ptr<HookConfig> copy = hookWithResolvedTexts(config, [&skillRoot](QString text) {
        text.replace(QStringLiteral("${DOVIVO_PLUGIN_ROOT}"), skillRoot);
        text.replace(QStringLiteral("${QV_PLUGIN_ROOT}"), skillRoot);
        return text;
    });
    copy->pluginRoot = skillRoot;
    copy->source = HookSource::session;
    return copy;
}

void HookRegistry::registerSkillHooks(const QString& sessionId, const HooksConfig& hooks, std::optional<QString> skillRoot)
{
    // Returns before the lookup below, which would create an entry for the session.
    if (hooks.isEmpty())
        return;
    // A new list per change: lists already handed out stay as they were.
    QList<std::pair<HookEvent, HookConfigList>>& events = sessionHooks_[sessionId];
    for (const HooksConfigEntry& entry : hooks) {
        const auto event = HookEventX::fromWireName(entry.eventName);
        if (!event)
            continue;
        HookConfigList incoming;
        for (const HookMatcherGroup& g : entry.groups) {
            // Without a skill root the very same object is stored, not a copy, so removal by
            // identity then works with the caller's own pointer.
            for (const HookConfigPtr& h : g.hooks)
                incoming.append(skillRoot ? skillScopeHook(*h, *skillRoot) : h);
        }
        // Duplicates are dropped within this entry only, not against hooks already stored.
        // Registering a skill with two different hooks twice therefore leaves four.
        incoming = dedupHooks(incoming, HookDedupWinner::first);
        auto it = std::find_if(events.begin(), events.end(), [&](const auto& p) { return p.first == *event; });
        if (it == events.end())
            events.append({*event, incoming});
        else
            it->second = it->second + incoming;
    }
}

void HookRegistry::removeSessionHook(const QString& sessionId, const HookConfigPtr& config)
{
    const auto found = sessionHooks_.find(sessionId);
    if (found == sessionHooks_.end())
        return;
    auto& events = *found;
    for (qsizetype i = 0; i < events.size(); ++i) {
        const HookConfigList& list = events[i].second;
        // Compares pointers, not contents: an equal config from another registration is not found.
        const qsizetype at = list.indexOf(config);
        if (at < 0)
            continue;
        // The copy has to come before the change to events, because list refers into the element
        // that may be removed. Leaving right after the change also keeps the loop from going on
        // with shifted indexes.
        HookConfigList rest = list;
        rest.removeAt(at);
        if (rest.isEmpty())
            events.removeAt(i);
        else
            events[i].second = std::move(rest);
        return;
    }
}

void HookRegistry::removeSessionHooks(const QString& sessionId)
{
    sessionHooks_.remove(sessionId);
}

void HookRegistry::removeUserHooks(const QString& sessionId)
{
    userLayers_.remove(sessionId);
}

void HookRegistry::registerInternal(InternalHookEntry entry)
{
    QList<InternalHookEntry>& list = internalHooks_[size_t(entry.event)];
    for (InternalHookEntry& existing : list) {
        // Replacing in place keeps the entry's position and makes repeated registration harmless;
        // the same name under another event is a separate entry.
        if (existing.name == entry.name) {
            existing = std::move(entry);
            return;
        }
    }
    list.append(std::move(entry));
}

} // namespace tallisk
