#include "plugin_system/plugin_consent.h"

#include "plugin_system/installed_plugins_manager.h"
#include "plugin_system/plugin_directories.h"
#include "plugin_system/plugin_json.h"
#include "utils/error.h"
#include "utils/files/confined_file.h"
#include "utils/files/owner_only_files.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QHash>
#include <QtCore/QLoggingCategory>
#include <QtCore/QMutex>

namespace tallisk {

namespace {

Q_LOGGING_CATEGORY(lcConsent, "tallisk.plugins.consent")

const QString& fileName()
{
    static const QString name = QStringLiteral("consented_plugins.json");
    return name;
}

QMutex& storeMutex()
{
    static QMutex mutex;
    return mutex;
}

using Records = QHash<QString, QStringList>;

// A file that cannot be read holds no consent: every plugin then starts as it would without one
// (recorded anew at its next load), never more than it starts now.
Records readRecords(const QString& userId)
{
    Records out;
    const QString path = QDir(PluginDirectories::pluginsPath(userId)).filePath(fileName());
    if (!QFileInfo::exists(path))
        return out;
    try {
        const Json json = readPluginJsonFile(path);
        const auto plugins = json.is_object() ? json.find("plugins") : json.end();
        if (plugins == json.end() || !plugins->is_object())
            return out;
        for (auto it = plugins->begin(); it != plugins->end(); ++it) {
            QStringList lines;
            if (it->is_array())
                for (const Json& line : *it)
                    if (line.is_string())
                        lines << QString::fromStdString(line.get<std::string>());
            out.insert(QString::fromStdString(it.key()), lines);
        }
    } catch (const std::exception& e) {
        qCWarning(lcConsent, "cannot read the plugin consents: %s", e.what());
    }
    return out;
}

void writeRecords(const QString& userId, const Records& records)
{
    Json plugins = Json::object();
    for (auto it = records.begin(); it != records.end(); ++it) {
        Json lines = Json::array();
        for (const QString& line : it.value())
            lines.push_back(line.toStdString());
        plugins[it.key().toStdString()] = std::move(lines);
    }
    const QString folder = PluginDirectories::pluginsPath(userId);
    makeOwnerOnlyFolders(folder);
    const AtomicWriteResult written = writeConfinedFile(folder, fileName(), toJsonBytesPretty(Json{{"version", 1}, {"plugins", plugins}}, 2));
    if (!written)
        throw Error(ErrorKind::file, QStringLiteral("Cannot write %1: %2").arg(QDir(folder).filePath(fileName()), written.error));
}

QStringList missingFrom(const QStringList& agreed, const QStringList& lines)
{
    QStringList out;
    for (const QString& line : lines)
        if (!agreed.contains(line) && !out.contains(line))
            out << line;
    return out;
}

} // namespace

namespace PluginConsent {

QStringList runLines(const PluginComponentSummary& summary)
{
    QStringList lines = summary.hooks + summary.mcpServers + summary.lspServers;
    // An agent is kept by its name, marked so that it never reads as another kind's line.
    for (const QString& agent : summary.agents)
        lines << QStringLiteral("agent ") + agent;
    return lines;
}

QStringList unagreedLines(const QString& userId, const QString& pluginId, const QStringList& lines)
{
    const QMutexLocker lock(&storeMutex());
    Records records = readRecords(userId);
    if (const auto it = records.constFind(pluginId); it != records.constEnd())
        return missingFrom(*it, lines);
    records.insert(pluginId, lines);
    try {
        writeRecords(userId, records);
    } catch (const std::exception& e) {
        // Unrecorded, the plugin is taken as agreed again at its next load, with what it starts then.
        qCWarning(lcConsent, "cannot record the consent of %s: %s", qPrintable(pluginId), e.what());
    }
    return {};
}

QStringList unagreedForInstalled(const QString& userId, const QString& pluginId)
{
    const std::optional<QString> folder = InstalledPluginsManager::shownInstallPath(userId, pluginId);
    if (!folder)
        return {};
    return unagreedLines(userId, pluginId, runLines(summarizePluginFolder(*folder, pluginId)));
}

void record(const QString& userId, const QString& pluginId, const QStringList& lines)
{
    const QMutexLocker lock(&storeMutex());
    Records records = readRecords(userId);
    QStringList& agreed = records[pluginId];
    agreed += missingFrom(agreed, lines);
    writeRecords(userId, records);
}

void recordInstalled(const QString& userId, const QString& pluginId)
{
    const std::optional<QString> folder = InstalledPluginsManager::shownInstallPath(userId, pluginId);
    record(userId, pluginId, folder ? runLines(summarizePluginFolder(*folder, pluginId)) : QStringList());
}

void forget(const QString& userId, const std::function<bool(const QString& pluginId)>& owns)
{
    const QMutexLocker lock(&storeMutex());
    Records records = readRecords(userId);
    bool changed = false;
    for (auto it = records.begin(); it != records.end(); ++it)
        if (owns(it.key()) && !it->isEmpty()) {
            it->clear();
            changed = true;
        }
    if (changed)
        writeRecords(userId, records);
}

} // namespace PluginConsent

} // namespace tallisk
