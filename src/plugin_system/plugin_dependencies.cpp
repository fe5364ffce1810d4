/*
 * Works out which plugins an install pulls in, and which enabled plugins can't stay enabled
 * because something they need is off. Both halves first pass each reference through
 * qualifyDependency, so a bare name means the same thing to the installer and to the later checks.
 * The closure walk is a coroutine that awaits a lookup per plugin and returns its first problem as
 * a value. The demotion and reverse checks are synchronous and use only the plugin list they are
 * given.
 */
#include "plugin_system/plugin_dependencies.h"

#include <QtCore/QHash>

namespace tallisk {

namespace {

// A plugin whose dependencies are still being walked; next is the index of the reference to take
// when the walk comes back to it.
struct WalkFrame {
    QString id;
    QStringList dependencies;
    qsizetype next = 0;
};

} // namespace

QString qualifyDependency(const QString& dependency, const QString& dependentId)
{
    if (parsePluginIdentifier(dependency).marketplace)
        return dependency;
    const std::optional<QString> marketplace = parsePluginIdentifier(dependentId).marketplace;
    // "b" needed by a@m becomes b@m; needed by a@inline it stays "b", which the checks below match
    // by name in any marketplace.
    if (!marketplace || *marketplace == u"inline")
        return dependency;
    return dependency + u'@' + *marketplace;
}

Task<DependencyResolution> resolveDependencyClosure(QString rootId, DependencyLookup lookup, QSet<QString> alreadyEnabled,
                                                    QSet<QString> allowedMarketplaces)
{
    const std::optional<QString> rootMarketplace = parsePluginIdentifier(rootId).marketplace;
    QStringList closure;
    QSet<QString> visited;
    // The walk keeps its own stack: a catalog from outside may chain plugins far deeper than
    // recursion should go.
    QList<WalkFrame> stack;
    QSet<QString> onStack;
    QString id = rootId;
    QString requiredBy = rootId;
    bool visitPending = true;
    for (;;) {
        if (visitPending) {
            visitPending = false;
            // The root is exempt, so it is walked even when already enabled, and a dependency
            // leading back to it still reaches the cycle test.
            const bool skipEnabled = id != rootId && alreadyEnabled.contains(id);
            if (!skipEnabled) {
                const std::optional<QString> marketplace = parsePluginIdentifier(id).marketplace;
                // Runs before the lookup, so a refused plugin is never asked for. A bare id passes
                // only when the root is bare too, since the allowlist can't name it.
                if (marketplace != rootMarketplace && (!marketplace || !allowedMarketplaces.contains(*marketplace)))
                    co_return DependencyCrossMarketplaceError{id, requiredBy};
                // Must come before the visited test: a plugin on the stack is also in visited, so
                // the other order would silently drop the cycle.
                if (onStack.contains(id)) {
                    QStringList chain;
                    for (const WalkFrame& f : stack)
                        chain << f.id;
                    chain << id;
                    co_return DependencyCycleError{chain};
                }
                // Visited but off the stack means it is already in closure, so a shared dependency
                // is neither looked up nor added twice.
                if (!visited.contains(id)) {
                    visited.insert(id);
                    std::optional<QStringList> dependencies = co_await lookup(id);
                    // An empty list is a plugin without dependencies and goes on; only a missing
                    // value ends the walk.
                    if (!dependencies)
                        co_return DependencyNotFoundError{id, requiredBy};
                    stack.append(WalkFrame{id, std::move(*dependencies)});
                    onStack.insert(id);
                }
            }
        }
        if (stack.isEmpty())
            break;
        // This reference is good only until the stack next grows or shrinks, so it is fetched anew
        // each round and id and requiredBy are copied out of it.
        WalkFrame& top = stack.last();
        if (top.next < top.dependencies.size()) {
            requiredBy = top.id;
            id = qualifyDependency(top.dependencies[top.next++], top.id);
            visitPending = true;
            continue;
        }
        // Reached once every reference is done, which puts dependencies first: a needing b and c,
        // with b needing c, gives c, b, a.
        closure << top.id;
        onStack.remove(top.id);
        stack.removeLast();
    }
    co_return DependencyResolutionOk{closure};
}

std::optional<QString> dependencyResolutionMessage(const DependencyResolution& resolution)
{
    // The multi-argument arg() fills all places in one pass, so a "%2" inside an identifier is not
    // taken for a placeholder.
    if (const auto* cross = std::get_if<DependencyCrossMarketplaceError>(&resolution))
        return QStringLiteral("Dependency \"%1\" (required by %2) is in a different marketplace, which is not in the allowlist \u2014 "
                              "cross-marketplace dependencies are blocked by default. Install it manually first.")
            .arg(cross->dependency, cross->requiredBy);
    if (const auto* missing = std::get_if<DependencyNotFoundError>(&resolution))
        return QStringLiteral("Dependency \"%1\" (required by %2) not found. Is the \"%3\" marketplace added?")
            .arg(missing->dependency, missing->requiredBy, parsePluginIdentifier(missing->dependency).marketplace.value_or(QString()));
    if (const auto* cycle = std::get_if<DependencyCycleError>(&resolution))
        return QStringLiteral("Dependency cycle: ") + cycle->chain.join(QStringLiteral(" \u2192 "));
    return std::nullopt;
}

DependencyDemotion verifyAndDemote(const QList<LoadedPlugin>& plugins)
{
    QSet<QString> all;
    QSet<QString> allNames;
    QSet<QString> enabledIds;
    // Enabled plugins per identifier name, across marketplaces; this is what satisfies a bare
    // reference.
    QHash<QString, int> nameCount;
    for (const LoadedPlugin& p : plugins) {
        all.insert(p.source);
        allNames.insert(parsePluginIdentifier(p.source).name);
        // A source listed twice counts once, to match the single decrement when it is demoted.
        if (p.enabled && !enabledIds.contains(p.source)) {
            enabledIds.insert(p.source);
            ++nameCount[parsePluginIdentifier(p.source).name];
        }
    }
    const QSet<QString> enabledAtStart = enabledIds;
    DependencyDemotion result;
    bool changed = true;
    // Every pass that sets changed removes at least one id, so the loop ends. Two enabled plugins
    // that need only each other both stay.
    while (changed) {
        changed = false;
        for (const LoadedPlugin& p : plugins) {
            if (!enabledIds.contains(p.source))
                continue;
            for (const QString& dep : p.manifest.dependencies) {
                const QString ref = qualifyDependency(dep, p.source);
                const ParsedPluginIdentifier parsed = parsePluginIdentifier(ref);
                const bool satisfied = parsed.marketplace ? enabledIds.contains(ref) : nameCount.value(parsed.name) >= 1;
                if (satisfied)
                    continue;
                enabledIds.remove(p.source);
                const QString name = parsePluginIdentifier(p.source).name;
                if (--nameCount[name] <= 0)
                    nameCount.remove(name);
                // all and allNames are not touched by demotion, so a dependency demoted earlier is
                // reported as not enabled rather than not found.
                const bool known = parsed.marketplace ? all.contains(ref) : allNames.contains(parsed.name);
                result.errors << PluginError::dependencyUnsatisfied(p.source, p.name, ref,
                                                                     known ? QStringLiteral("not-enabled") : QStringLiteral("not-found"));
                changed = true;
                // One error per demoted plugin, for its first failing reference.
                break;
            }
        }
    }
    for (const QString& id : enabledAtStart)
        if (!enabledIds.contains(id))
            result.demoted.insert(id);
    return result;
}

QStringList findReverseDependents(const QString& pluginId, const QList<LoadedPlugin>& plugins)
{
    QStringList out;
    const QString name = parsePluginIdentifier(pluginId).name;
    for (const LoadedPlugin& p : plugins) {
        if (!p.enabled || p.source == pluginId)
            continue;
        for (const QString& dep : p.manifest.dependencies) {
            const QString ref = qualifyDependency(dep, p.source);
            // A qualified reference must equal the whole id; a bare one is compared with the name
            // alone.
            if (parsePluginIdentifier(ref).marketplace ? ref == pluginId : ref == name) {
                out << p.name;
                break;
            }
        }
    }
    return out;
}

} // namespace tallisk
