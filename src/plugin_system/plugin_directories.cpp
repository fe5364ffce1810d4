#include "plugin_system/plugin_directories.h"

#include "plugin_system/plugin_manifest.h"
#include "tools/file_tools_sandbox.h"
#include "utils/error.h"

#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <filesystem>

namespace tallisk::PluginDirectories {

namespace {

QString replaceOutside(const QString& value, bool keepDots)
{
    QString out = value;
    for (QChar& c : out) {
        const char16_t u = c.unicode();
        const bool ok = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '-' || u == '_'
                        || (keepDots && u == '.');
        if (!ok)
            c = u'-';
    }
    return out;
}

bool usableSegment(const QString& s) { return !s.isEmpty() && s != u"." && s != u".."; }

QString sanitizeSegment(const QString& value, const QString& fallback)
{
    const QString s = replaceOutside(value, false);
    if (usableSegment(s))
        return s;
    const QString f = replaceOutside(fallback, false);
    return usableSegment(f) ? f : QStringLiteral("unknown");
}

QString sanitizeVersion(const QString& version)
{
    const QString s = replaceOutside(version, true);
    return usableSegment(s) ? s : QStringLiteral("unknown");
}

QString join(const QString& a, const QString& b) { return QDir(a).filePath(b); }

void fileError(const QString& what, const QString& path)
{
    throw Error(ErrorKind::file, QStringLiteral("%1: %2").arg(what, path));
}

// A link that leaves the tree keeps its absolute target; a dangling one its stored text.
void copyOutwardLink(const QFileInfo& link, const QString& target)
{
    QString pointTo = link.canonicalFilePath();
    if (pointTo.isEmpty()) {
        // Dangling: keep the stored text (symLinkTarget would make it absolute).
        std::error_code ec;
        const std::filesystem::path stored = std::filesystem::read_symlink(std::filesystem::path(link.filePath().toStdU16String()), ec);
        pointTo = ec ? QString() : QString::fromStdU16String(stored.u16string());
        if (pointTo.isEmpty())
            fileError(QStringLiteral("Cannot read link"), link.filePath());
    }
    // Creating can fail (no privilege, a name clash): the link is skipped.
    QFile::link(pointTo, target);
}

void copyTree(const QString& source, const QString& destination, const QString& sourceRoot, const QString& destinationRoot)
{
    if (!QDir().mkpath(destination))
        fileError(QStringLiteral("Cannot create folder"), destination);
    QDir dir(source);
    if (!dir.exists() || !dir.isReadable())
        fileError(QStringLiteral("Cannot list folder"), source);
    const QFileInfoList entries = dir.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Unsorted);
    for (const QFileInfo& entry : entries) {
        const QString target = join(destination, entry.fileName());
        if (entry.isSymLink()) {
            const QString resolved = entry.canonicalFilePath();
            if (!resolved.isEmpty() && (resolved == sourceRoot || resolved.startsWith(sourceRoot + u'/'))) {
                const QString inCopy = destinationRoot + resolved.mid(sourceRoot.size());
                QFile::link(QDir(QFileInfo(target).absolutePath()).relativeFilePath(inCopy), target);
            } else {
                copyOutwardLink(entry, target);
            }
        } else if (entry.isDir()) {
            copyTree(entry.filePath(), target, sourceRoot, destinationRoot);
        } else if (entry.isFile()) {
            QFile in(entry.filePath());
            if (!in.open(QIODevice::ReadOnly))
                fileError(QStringLiteral("Cannot read file"), entry.filePath());
            QFile out(target);
            if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
                fileError(QStringLiteral("Cannot write file"), target);
            // In chunks: plugin folders may hold large binaries.
            while (!in.atEnd()) {
                const QByteArray chunk = in.read(1 << 20);
                if (chunk.isEmpty() && in.error() != QFileDevice::NoError)
                    fileError(QStringLiteral("Cannot read file"), entry.filePath());
                if (out.write(chunk) != chunk.size())
                    fileError(QStringLiteral("Cannot write file"), target);
            }
        }
    }
}

} // namespace

QString pluginsPath(const QString& userId) { return FileToolsSandbox::pluginsPath(userId); }
QString installedPluginsFilePath(const QString& userId) { return join(pluginsPath(userId), QStringLiteral("installed_plugins.json")); }
QString installedPluginsV2FilePath(const QString& userId) { return join(pluginsPath(userId), QStringLiteral("installed_plugins_v2.json")); }
QString knownMarketplacesFilePath(const QString& userId) { return join(pluginsPath(userId), QStringLiteral("known_marketplaces.json")); }
QString pluginCachePath(const QString& userId) { return join(pluginsPath(userId), QStringLiteral("cache")); }
QString marketplacesCachePath(const QString& userId) { return join(pluginsPath(userId), QStringLiteral("marketplaces")); }

QString versionedCachePath(const QString& userId, const QString& pluginId, const QString& version)
{
    return versionedCachePathIn(pluginsPath(userId), pluginId, version);
}

QString versionedCachePathIn(const QString& pluginsFolder, const QString& pluginId, const QString& version)
{
    const ParsedPluginIdentifier id = parsePluginIdentifier(pluginId);
    const QString marketplace = sanitizeSegment(id.marketplace.value_or(QStringLiteral("unknown")), QStringLiteral("unknown"));
    const QString plugin = sanitizeSegment(id.name, pluginId);
    return join(join(join(join(pluginsFolder, QStringLiteral("cache")), marketplace), plugin), sanitizeVersion(version));
}

QString legacyCachePath(const QString& userId, const QString& pluginName)
{
    return join(pluginCachePath(userId), sanitizeSegment(pluginName, pluginName));
}

QString sanitizePluginId(const QString& pluginId) { return replaceOutside(pluginId, false); }

QString pluginDataDirPath(const QString& userId, const QString& pluginId)
{
    QString segment = sanitizePluginId(pluginId);
    // An empty id would make the data root itself the plugin's folder.
    if (segment.isEmpty())
        segment = QStringLiteral("unknown");
    return join(join(pluginsPath(userId), QStringLiteral("data")), segment);
}

QString pluginDataDir(const QString& userId, const QString& pluginId)
{
    const QString path = pluginDataDirPath(userId, pluginId);
    QDir().mkpath(path);
    return path;
}

bool removeTreeNoFollow(const QString& path)
{
    const QFileInfo info(path);
    if (info.isSymLink() || info.isJunction()) {
        // A link to a folder on Windows is removed as a folder entry, elsewhere as a file.
        return QFile::remove(path) || QDir().rmdir(path);
    }
    if (!info.exists())
        return true;
    if (!info.isDir())
        return QFile::remove(path);
    bool ok = true;
    const QStringList names = QDir(path).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Unsorted);
    for (const QString& name : names)
        ok = removeTreeNoFollow(join(path, name)) && ok;
    return QDir().rmdir(path) && ok;
}

void deletePluginDataDir(const QString& userId, const QString& pluginId)
{
    removeTreeNoFollow(pluginDataDirPath(userId, pluginId));
}

std::optional<qint64> pluginDataDirSize(const QString& userId, const QString& pluginId)
{
    const QString root = pluginDataDirPath(userId, pluginId);
    if (!QFileInfo(root).isDir())
        return std::nullopt;
    qint64 total = 0;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo info(it.next());
        if (!info.isSymLink())
            total += info.size();
    }
    if (total == 0)
        return std::nullopt;
    return total;
}

void copyPluginDirectorySync(const QString& source, const QString& destination)
{
    QString sourceRoot = QFileInfo(source).canonicalFilePath();
    if (sourceRoot.isEmpty())
        sourceRoot = QDir::cleanPath(source);
    const QString destinationRoot = QDir::cleanPath(QFileInfo(destination).absoluteFilePath());
    copyTree(sourceRoot, destinationRoot, sourceRoot, destinationRoot);
}

std::optional<QString> marketplaceRoot(const std::optional<QString>& catalogPath)
{
    if (!catalogPath)
        return std::nullopt;
    const QFileInfo info(*catalogPath);
    const QString folder = info.path();
    if (QFileInfo(folder).fileName() == u".dovivo-plugin")
        return QFileInfo(folder).path();
    if (QFileInfo(folder).isDir() && info.fileName() == u"marketplace.json")
        return folder;
    return std::nullopt;
}

} // namespace tallisk::PluginDirectories
