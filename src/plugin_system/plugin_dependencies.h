#pragma once

#include "plugin_system/plugin_types.h"
#include "utils/async/task.h"

#include <QtCore/QList>
#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <functional>
#include <optional>
#include <variant>

namespace tallisk {

// A bare reference takes the declaring plugin's marketplace, unless it has none or it is "inline".
QString qualifyDependency(const QString& dependency, const QString& dependentId);

// What a closure walk found. The error kinds are results, not exceptions: the installer turns
// them into its failure texts (dependencyResolutionMessage).
struct DependencyResolutionOk {
    QStringList closure; // dependencies first, the requested plugin last
    bool operator==(const DependencyResolutionOk&) const = default;
};
struct DependencyNotFoundError {
    QString dependency;
    QString requiredBy;
    bool operator==(const DependencyNotFoundError&) const = default;
};
struct DependencyCycleError {
    QStringList chain; // from the requested plugin to the repeated one, which ends it again
    bool operator==(const DependencyCycleError&) const = default;
};
struct DependencyCrossMarketplaceError {
    QString dependency;
    QString requiredBy;
    bool operator==(const DependencyCrossMarketplaceError&) const = default;
};
using DependencyResolution =
    std::variant<DependencyResolutionOk, DependencyNotFoundError, DependencyCycleError, DependencyCrossMarketplaceError>;

// The dependency references of a plugin identifier, or none when no catalog holds it.
using DependencyLookup = std::function<Task<std::optional<QStringList>>(QString pluginId)>;

// Every plugin to install with rootId, walked depth first through lookup. Plugins of
// alreadyEnabled (other than the root) are neither installed again nor walked; a dependency in
// another marketplace than the root's is refused unless allowedMarketplaces names it. A
// failure of lookup escapes.
Task<DependencyResolution> resolveDependencyClosure(QString rootId, DependencyLookup lookup, QSet<QString> alreadyEnabled,
                                                    QSet<QString> allowedMarketplaces);

// The installer's text for a failed resolution; none for a closure.
std::optional<QString> dependencyResolutionMessage(const DependencyResolution& resolution);

struct DependencyDemotion {
    QSet<QString> demoted;
    PluginErrors errors;
};
// Demotes, pass after pass until nothing changes, every enabled plugin with a dependency that
// is not enabled.
DependencyDemotion verifyAndDemote(const QList<LoadedPlugin>& plugins);

// The names of the enabled plugins that depend on pluginId.
QStringList findReverseDependents(const QString& pluginId, const QList<LoadedPlugin>& plugins);

} // namespace tallisk
