#pragma once

#include "plugin_system/plugin_components.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <functional>

namespace tallisk {

// What the user agreed that each plugin may start (its hook, server, language-server and agent
// lines as the consent showed them), kept beside the installed-plugins registry. A load starts a plugin
// only while everything it would start is among them; a new version, a changed folder or a
// plugin enabled without being shown starts none of it until the user agrees again.
namespace PluginConsent {

// Each kind of thing a plugin may start, with its part of the summary. A consent line is its
// kind's word before the summary's line, so a server agreed to never agrees a hook (or an agent)
// whose line reads the same.
struct Kind {
    const char* word;
    QStringList PluginComponentSummary::*lines;
};
const QList<Kind>& kinds();

// The lines of summary the consent records (what starts on this computer and the agents), in its
// order, each of them naming its kind.
QStringList runLines(const PluginComponentSummary& summary);

// The lines not agreed to; asking writes nothing. A plugin with no record counts as agreed only
// while the plugin registry is still one a build that kept no consents wrote, until the first
// load kept consents (it was enabled before they were kept); after that, and once the record
// could not be read, a plugin without an answer has nothing agreed.
QStringList unagreedLines(const QString& userId, const QString& pluginId, const QStringList& lines);
// The same for the load of an enabled plugin, the one place an earlier enabling turns into a
// record: while no load has kept consents, what an enabled plugin without a record starts now is
// recorded as agreed. endOfLoad (after the first load over the user's settings, whatever they
// enable) then closes that: from the next load on, a plugin without a record waits for the user.
QStringList unagreedAtLoad(const QString& userId, const QString& pluginId, const QStringList& lines);
void endOfLoad(const QString& userId);
// The lines the installed folders of pluginId (each installation its own) would start that the
// user did not agree to.
QStringList unagreedForInstalled(const QString& userId, const QString& pluginId);
// Whether the user answered for pluginId (agreed to something or declined).
bool answered(const QString& userId, const QString& pluginId);

// The user agreed to these lines, besides what was agreed before (another installation of the
// plugin may start other lines). An empty list still makes a record: a plugin declined once is
// never taken as agreed by default.
void record(const QString& userId, const QString& pluginId, const QStringList& lines);
// Another plugin now goes by pluginId (a folder or an archive installed under a name only): nothing
// of what was agreed for the one before holds for it.
void reset(const QString& userId, const QString& pluginId);
// Records what the installed folders of pluginId start now.
void recordInstalled(const QString& userId, const QString& pluginId);

// The names a plugin's servers started under (their tokens and client ids are kept by them),
// noted at each load that starts them: removal forgets what was started, not only what the
// plugin's files name by then.
void noteStartedServers(const QString& userId, const QString& pluginId, const QStringList& serverNames);
QStringList startedServers(const QString& userId, const std::function<bool(const QString& pluginId)>& owns);

// What was agreed for these plugins goes with them, and the servers noted for them; what stays is that nothing is agreed, so a
// later plugin of the same id is asked again rather than taken as agreed.
void forget(const QString& userId, const std::function<bool(const QString& pluginId)>& owns);

} // namespace PluginConsent

} // namespace tallisk
