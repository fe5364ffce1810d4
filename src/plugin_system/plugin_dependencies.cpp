#include "plugin_system/plugin_dependencies.h"

#include <QtCore/QHash>

namespace tallisk {

QString qualifyDependency(const QString& dependency, const QString& dependentId)
{
    if (parsePluginIdentifier(dependency).marketplace)
        return dependency;
    const std::optional<QString> marketplace = parsePluginIdentifier(dependentId).marketplace;
    if (!marketplace || *marketplace == u"inline")
        return dependency;
    return dependency + u'@' + *marketplace;
}

DependencyDemotion verifyAndDemote(const QList<LoadedPlugin>& plugins)
{
    QSet<QString> all;
    QSet<QString> allNames;
    QSet<QString> enabledIds;
    QHash<QString, int> nameCount;
    for (const LoadedPlugin& p : plugins) {
        all.insert(p.source);
        allNames.insert(parsePluginIdentifier(p.source).name);
        if (p.enabled && !enabledIds.contains(p.source)) {
            enabledIds.insert(p.source);
            ++nameCount[parsePluginIdentifier(p.source).name];
        }
    }
    const QSet<QString> enabledAtStart = enabledIds;
    DependencyDemotion result;
    bool changed = true;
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
                const bool known = parsed.marketplace ? all.contains(ref) : allNames.contains(parsed.name);
                result.errors << PluginError::dependencyUnsatisfied(p.source, p.name, ref,
                                                                     known ? QStringLiteral("not-enabled") : QStringLiteral("not-found"));
                changed = true;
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
            if (parsePluginIdentifier(ref).marketplace ? ref == pluginId : ref == name) {
                out << p.name;
                break;
            }
        }
    }
    return out;
}

} // namespace tallisk
