#pragma once

#include "plugin_system/plugin_types.h"

#include <QtCore/QList>
#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QStringList>

namespace tallisk {

// A bare reference takes the declaring plugin's marketplace, unless it has none or it is "inline".
QString qualifyDependency(const QString& dependency, const QString& dependentId);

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
