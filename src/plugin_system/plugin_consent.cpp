#include "plugin_system/plugin_consent.h"

#include "plugin_system/installed_plugins_manager.h"
#include "plugin_system/plugin_directories.h"
#include "plugin_system/plugin_json.h"
#include "plugin_system/plugin_mcpb_handler.h"
#include "utils/error.h"
#include "utils/files/confined_file.h"
#include "utils/files/file_set_aside.h"
#include "utils/files/owner_only_files.h"

#include <QtCore/QCryptographicHash>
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

// What was agreed per plugin, each line kept as its digest: a plugin may start hundreds of long
// lines, and the file must stay well inside what the reader takes.
struct Records {
    QHash<QString, QStringList> agreed;
    QHash<QString, QStringList> started; // server names, as they started
    // Whether a plugin with no record is taken as agreed (one enabled before consents were kept).
    // Once a file could not be read, none is: what it held is unknown.
    bool unlistedAgreed = true;
    // Whether the installed-plugins registry still is one a build that kept no consents wrote:
    // only then may earlier enablings be taken as agreed, whatever this file says or lacks.
    bool earlierEnablings = false;
    bool unreadable = false; // the file on disk could not be read; set aside before the next write
};

QString digestOf(const QString& line)
{
    return QString::fromLatin1(QCryptographicHash::hash(line.toUtf8(), QCryptographicHash::Sha256).toHex());
}

QString recordPath(const QString& userId)
{
    return QDir(PluginDirectories::pluginsPath(userId)).filePath(fileName());
}

// A file that cannot be read agrees to nothing, for every plugin: a refusal in it must not turn
// into agreement because the rest of it was damaged.
Records readRecords(const QString& userId)
{
    Records out;
    out.earlierEnablings = InstalledPluginsManager::writtenBeforeConsentsKept(userId);
    const QString path = recordPath(userId);
    if (!QFileInfo::exists(path))
        return out;
    try {
        const Json json = readPluginJsonFile(path);
        const auto plugins = json.is_object() ? json.find("plugins") : json.end();
        if (plugins == json.end() || !plugins->is_object())
            throw Error(ErrorKind::parse, QStringLiteral("no \"plugins\" object"));
        // The first version kept the lines themselves.
        const bool texts = json.value("version", 1) == 1;
        if (const auto unlisted = json.find("unlistedAgreed"); unlisted != json.end() && unlisted->is_boolean())
            out.unlistedAgreed = unlisted->get<bool>();
        for (auto it = plugins->begin(); it != plugins->end(); ++it) {
            QStringList lines;
            if (it->is_array())
                for (const Json& line : *it)
                    if (line.is_string()) {
                        const QString text = QString::fromStdString(line.get<std::string>());
                        lines << (texts ? digestOf(text) : text);
                    }
            out.agreed.insert(QString::fromStdString(it.key()), lines);
        }
        if (const auto started = json.find("startedServers"); started != json.end() && started->is_object())
            for (auto it = started->begin(); it != started->end(); ++it) {
                QStringList names;
                if (it->is_array())
                    for (const Json& name : *it)
                        if (name.is_string())
                            names << QString::fromStdString(name.get<std::string>());
                out.started.insert(QString::fromStdString(it.key()), names);
            }
    } catch (const std::exception& e) {
        qCWarning(lcConsent, "cannot read the plugin consents, nothing is agreed: %s", e.what());
        out = Records{.agreed = {}, .unlistedAgreed = false, .earlierEnablings = false, .unreadable = true};
    }
    return out;
}

void writeRecords(const QString& userId, const Records& records)
{
    const QString path = recordPath(userId);
    // What a damaged file held may still be recovered by hand: never written over.
    if (records.unreadable && QFileInfo::exists(path) && !setFileAside(path))
        throw Error(ErrorKind::file, QStringLiteral("The plugin consents %1 cannot be read and cannot be moved aside").arg(path));
    Json plugins = Json::object();
    for (auto it = records.agreed.begin(); it != records.agreed.end(); ++it) {
        Json lines = Json::array();
        for (const QString& digest : it.value())
            lines.push_back(digest.toStdString());
        plugins[it.key().toStdString()] = std::move(lines);
    }
    Json json{{"version", 2}, {"plugins", plugins}};
    Json started = Json::object();
    for (auto it = records.started.begin(); it != records.started.end(); ++it)
        if (!it->isEmpty()) {
            Json names = Json::array();
            for (const QString& name : *it)
                names.push_back(name.toStdString());
            started[it.key().toStdString()] = std::move(names);
        }
    if (!started.empty())
        json["startedServers"] = std::move(started);
    if (!records.unlistedAgreed)
        json["unlistedAgreed"] = false;
    const QString folder = PluginDirectories::pluginsPath(userId);
    makeOwnerOnlyFolders(folder);
    const AtomicWriteResult written = writeConfinedFile(folder, fileName(), toJsonBytesPretty(json, 2), {.durable = true});
    if (!written)
        throw Error(ErrorKind::file, QStringLiteral("Cannot write %1: %2").arg(path, written.error));
}

bool takesUnlistedAsAgreed(const Records& records) { return records.unlistedAgreed && records.earlierEnablings; }

// The lines whose digests are not among agreed, each once.
QStringList missingFrom(const QStringList& agreed, const QStringList& lines)
{
    QStringList out;
    for (const QString& line : lines)
        if (!agreed.contains(digestOf(line)) && !out.contains(line))
            out << line;
    return out;
}

QStringList digestsOf(const QStringList& lines)
{
    QStringList out;
    for (const QString& line : lines)
        out << digestOf(line);
    return out;
}

} // namespace

namespace PluginConsent {

const QList<Kind>& kinds()
{
    static const QList<Kind> all{
        {"hook", &PluginComponentSummary::hooks},
        {"mcp-server", &PluginComponentSummary::mcpServers},
        {"language-server", &PluginComponentSummary::lspServers},
        {"agent", &PluginComponentSummary::agents},
        {"command-grant", &PluginComponentSummary::commandGrants},
    };
    return all;
}

QStringList runLines(const PluginComponentSummary& summary)
{
    QStringList lines;
    for (const Kind& kind : kinds())
        for (const QString& line : summary.*kind.lines)
            lines << QLatin1String(kind.word) + u' ' + line;
    return lines;
}

QStringList unagreedLines(const QString& userId, const QString& pluginId, const QStringList& lines)
{
    const QMutexLocker lock(&storeMutex());
    const Records records = readRecords(userId);
    if (const auto it = records.agreed.constFind(pluginId); it != records.agreed.constEnd())
        return missingFrom(*it, lines);
    return takesUnlistedAsAgreed(records) ? QStringList() : missingFrom({}, lines);
}

bool answered(const QString& userId, const QString& pluginId)
{
    const QMutexLocker lock(&storeMutex());
    return readRecords(userId).agreed.contains(pluginId);
}

void endOfLoad(const QString& userId)
{
    bool earlier = false;
    {
        const QMutexLocker lock(&storeMutex());
        Records records = readRecords(userId);
        earlier = records.earlierEnablings;
        // Only a registry an older build wrote takes unlisted plugins as agreed: a new one needs
        // no write (and the first load of every account would otherwise sync a file on the loop).
        if (takesUnlistedAsAgreed(records) && !records.unreadable) {
            records.unlistedAgreed = false;
            try {
                writeRecords(userId, records);
            } catch (const std::exception& e) {
                qCWarning(lcConsent, "cannot record that consents are kept: %s", e.what());
            }
        }
    }
    // Marked in the registry too, so a record file gone missing opens nothing again.
    if (earlier) {
        try {
            InstalledPluginsManager::markConsentsKept(userId);
        } catch (const std::exception& e) {
            qCWarning(lcConsent, "cannot mark the plugin registry: %s", e.what());
        }
    }
}

QStringList unagreedAtLoad(const QString& userId, const QString& pluginId, const QStringList& lines)
{
    const QMutexLocker lock(&storeMutex());
    Records records = readRecords(userId);
    if (const auto it = records.agreed.constFind(pluginId); it != records.agreed.constEnd())
        return missingFrom(*it, lines);
    if (!takesUnlistedAsAgreed(records))
        return missingFrom({}, lines);
    records.agreed.insert(pluginId, digestsOf(lines));
    try {
        writeRecords(userId, records);
    } catch (const std::exception& e) {
        // Unrecorded, it would be taken as agreed at every load with whatever it starts by then:
        // it waits for the user instead.
        qCWarning(lcConsent, "cannot record the consent of %s, it waits: %s", qPrintable(pluginId), e.what());
        return missingFrom({}, lines);
    }
    return {};
}

QStringList unagreedForInstalled(const QString& userId, const QString& pluginId)
{
    QStringList lines;
    for (const QString& folder : InstalledPluginsManager::installPaths(userId, pluginId))
        lines << runLines(summarizePluginFolder(folder, pluginId));
    return unagreedLines(userId, pluginId, lines);
}

void record(const QString& userId, const QString& pluginId, const QStringList& lines)
{
    const QMutexLocker lock(&storeMutex());
    Records records = readRecords(userId);
    QStringList& agreed = records.agreed[pluginId];
    agreed += digestsOf(missingFrom(agreed, lines));
    writeRecords(userId, records);
}

void reset(const QString& userId, const QString& pluginId)
{
    const QMutexLocker lock(&storeMutex());
    Records records = readRecords(userId);
    records.agreed[pluginId] = QStringList();
    writeRecords(userId, records);
}

void recordInstalled(const QString& userId, const QString& pluginId)
{
    // Kept for good: a file the loop would leave unhashed is hashed here, or the record would hold
    // a line that no load computes once the read-ahead has the file, and the plugin would never start.
    const McpbHashesReadHere hashed;
    QStringList lines;
    for (const QString& folder : InstalledPluginsManager::installPaths(userId, pluginId))
        lines << runLines(summarizePluginFolder(folder, pluginId));
    record(userId, pluginId, lines);
}

void noteStartedServers(const QString& userId, const QString& pluginId, const QStringList& serverNames)
{
    const QMutexLocker lock(&storeMutex());
    Records records = readRecords(userId);
    // A damaged record is left for the user to recover; nothing of it is agreed anyway.
    if (records.unreadable)
        return;
    QStringList& noted = records.started[pluginId];
    const qsizetype before = noted.size();
    for (const QString& name : serverNames)
        if (!noted.contains(name))
            noted << name;
    if (noted.size() == before)
        return;
    try {
        writeRecords(userId, records);
    } catch (const std::exception& e) {
        qCWarning(lcConsent, "cannot note the servers of %s: %s", qPrintable(pluginId), e.what());
    }
}

QStringList startedServers(const QString& userId, const std::function<bool(const QString& pluginId)>& owns)
{
    const QMutexLocker lock(&storeMutex());
    QStringList out;
    const Records records = readRecords(userId);
    for (auto it = records.started.cbegin(); it != records.started.cend(); ++it)
        if (owns(it.key()))
            out += *it;
    out.removeDuplicates();
    return out;
}

void forget(const QString& userId, const std::function<bool(const QString& pluginId)>& owns)
{
    const QMutexLocker lock(&storeMutex());
    Records records = readRecords(userId);
    bool changed = false;
    for (auto it = records.agreed.begin(); it != records.agreed.end(); ++it)
        if (owns(it.key()) && !it->isEmpty()) {
            it->clear();
            changed = true;
        }
    changed = records.started.removeIf([&](const auto& e) { return owns(e.key()); }) > 0 || changed;
    if (changed)
        writeRecords(userId, records);
}

} // namespace PluginConsent

} // namespace tallisk
