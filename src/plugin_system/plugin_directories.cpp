#include "plugin_system/plugin_directories.h"

#include "plugin_system/installed_plugins_manager.h"
#include "plugin_system/plugin_manifest.h"
#include "plugin_system/plugin_mcpb_handler.h"
#include "tools/file_tools_sandbox.h"
#include "utils/async/on_worker.h"
#include "utils/error.h"
#include "utils/failures.h"
#include "utils/files/confined_file.h"
#include "utils/files/owner_only_files.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QCryptographicHash>
#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QMutex>
#include <QtCore/QSet>

#include <algorithm>

#ifdef Q_OS_LINUX
#include <fcntl.h>
#include <stdio.h>
#endif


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

// The older, lossy names (acme.tools and acme-tools met in one folder); still read so installs
// made under them keep their data.
QString legacySegment(const QString& value, const QString& fallback)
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

// One folder name per name, and never the same for two: letters, digits, "-" and "_" stand
// for themselves (so the usual names keep the folder they always had), a dot too unless it
// begins or ends the name, and every other byte of the UTF-8 form is "+" and two hex digits.
// An empty name is "+" alone, which no other name gives. A name that Windows keeps for a device
// (CON, NUL, COM1 …, also before a dot) has its first letter escaped as well, so it is a folder
// there too.
bool windowsDeviceName(const QByteArray& utf8)
{
    const qsizetype dot = utf8.indexOf('.');
    const QByteArray base = (dot < 0 ? utf8 : utf8.left(dot)).toUpper();
    if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL")
        return true;
    return base.size() == 4 && (base.startsWith("COM") || base.startsWith("LPT")) && base[3] >= '0' && base[3] <= '9';
}

QString encodeSegment(const QString& value)
{
    if (value.isEmpty())
        return QStringLiteral("+");
    const QByteArray utf8 = value.toUtf8();
    const bool device = windowsDeviceName(utf8);
    QString out;
    out.reserve(utf8.size());
    for (qsizetype i = 0; i < utf8.size(); ++i) {
        const uchar b = uchar(utf8[i]);
        const bool plain = ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-' || b == '_'
                            || (b == '.' && i > 0 && i + 1 < utf8.size()))
                           && !(device && i == 0);
        if (plain)
            out += QChar(b);
        else
            out += QStringLiteral("+%1").arg(uint(b), 2, 16, QChar(u'0')).toUpper();
    }
    return out;
}

QString join(const QString& a, const QString& b) { return QDir(a).filePath(b); }

void fileError(const QString& what, const QString& path)
{
    throw Error(ErrorKind::file, QStringLiteral("%1: %2").arg(what, path));
}

// Between files and chunks, so a Cancel ends a large copy soon.
void stopWhen(const FolderCopyWatch& watch)
{
    if (watch.stopped && watch.stopped())
        throw CancelledError(QStringLiteral("copying cancelled"));
}

struct CopyState {
    const QString& sourceRoot;
    const QString& destinationRoot;
    const FolderCopyWatch& stopped;
    qint64 total = 0;
    mutable qint64 done = 0;
};

const QDir::Filters kAllEntries = QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System;

// The files the copy will write, links not followed, for its progress.
qint64 countFiles(const QString& folder, const std::function<bool()>& stopped)
{
    qint64 n = 0;
    for (const QFileInfo& entry : QDir(folder).entryInfoList(kAllEntries, QDir::Unsorted)) {
        if (stopped && stopped())
            throw CancelledError(QStringLiteral("copying cancelled"));
        if (entry.isSymLink() || entry.isJunction())
            continue;
        if (entry.isDir())
            n += countFiles(entry.filePath(), stopped);
        else if (entry.isFile())
            ++n;
    }
    return n;
}

void copyFile(const QFileInfo& entry, const QString& target, const CopyState& copy)
{
    QFile in(entry.filePath());
    if (!in.open(QIODevice::ReadOnly))
        fileError(QStringLiteral("Cannot read file"), entry.filePath());
    ConfinedFile out(copy.destinationRoot, pathBelow(copy.destinationRoot, target).value_or(QString()),
                     {.executable = entry.permissions().testFlag(QFileDevice::ExeOwner)});
    if (!out.isOpen())
        fileError(QStringLiteral("Cannot write file"), target);
    // Each file is hashed as it passes (a bundle, and every file the consent binds): the first
    // load then need not read it again on the loader's thread.
    QCryptographicHash hash(QCryptographicHash::Sha256);
    qint64 written = 0;
    // In chunks: plugin folders may hold large binaries.
    while (!in.atEnd()) {
        stopWhen(copy.stopped);
        const QByteArray chunk = in.read(1 << 20);
        if (chunk.isEmpty() && in.error() != QFileDevice::NoError)
            fileError(QStringLiteral("Cannot read file"), entry.filePath());
        if (!out.write(chunk))
            fileError(QStringLiteral("Cannot write file"), target);
        hash.addData(chunk);
        written += chunk.size();
    }
    if (!out.commit())
        fileError(QStringLiteral("Cannot write file"), target);
    rememberWrittenMcpbSha256(target, QString::fromLatin1(hash.result().toHex()), written);
    if (copy.stopped.progress)
        copy.stopped.progress(++copy.done, std::max(copy.total, copy.done));
}

void copyTree(const QString& source, const QString& destination, const CopyState& copy, QStringList* created)
{
    if (!makeOwnerOnlyFolders(destination))
        fileError(QStringLiteral("Cannot create folder"), destination);
    QDir dir(source);
    if (!dir.exists() || !dir.isReadable())
        fileError(QStringLiteral("Cannot list folder"), source);
    const QFileInfoList entries = dir.entryInfoList(kAllEntries, QDir::Unsorted);
    for (const QFileInfo& entry : entries) {
        stopWhen(copy.stopped);
        const QString target = join(destination, entry.fileName());
        if (created && !QFileInfo::exists(target) && !QFileInfo(target).isSymLink())
            created->append(target);
        if (entry.isSymLink()) {
            const QString resolved = entry.canonicalFilePath();
            // Only a link to something inside the source comes along, pointing into the copy;
            // one that leads out (or nowhere) would hand the installed plugin a path outside it.
            if (!resolved.isEmpty() && (resolved == copy.sourceRoot || resolved.startsWith(copy.sourceRoot + u'/'))) {
                const QString inCopy = copy.destinationRoot + resolved.mid(copy.sourceRoot.size());
                QFile::link(QDir(QFileInfo(target).absolutePath()).relativeFilePath(inCopy), target);
            }
        } else if (entry.isDir()) {
            copyTree(entry.filePath(), target, copy, nullptr);
        } else if (entry.isFile()) {
            copyFile(entry, target, copy);
        }
    }
}

} // namespace

QString pluginsPath(const QString& userId) { return FileToolsSandbox::pluginsPath(userId); }
QString installedPluginsFilePath(const QString& userId) { return join(pluginsPath(userId), QStringLiteral("installed_plugins.json")); }
QString installedPluginsV2FilePath(const QString& userId) { return join(pluginsPath(userId), QStringLiteral("installed_plugins_v2.json")); }
QString knownMarketplacesFilePath(const QString& userId) { return join(pluginsPath(userId), QStringLiteral("known_marketplaces.json")); }
QString pluginCachePath(const QString& userId) { return join(pluginsPath(userId), QStringLiteral("cache")); }

namespace {
std::optional<bool>& caseFoldingOverride()
{
    static std::optional<bool> folds;
    return folds;
}
} // namespace

bool foldsCase(const QString& folder)
{
    if (caseFoldingOverride())
        return *caseFoldingOverride();
    QFileInfo at(QFileInfo(folder).absoluteFilePath());
    while (!at.isRoot() && !at.fileName().isEmpty()) {
        const QString name = at.fileName();
        QString swapped = name;
        for (QChar& c : swapped)
            c = c.isUpper() ? c.toLower() : c.toUpper();
        if (swapped != name && at.exists()) {
            // The same folder under the other spelling; a distinct folder of that spelling means the disk keeps case.
            std::error_code error;
            const std::filesystem::path mine = at.absoluteFilePath().toStdString();
            const std::filesystem::path other = QDir(at.absolutePath()).filePath(swapped).toStdString();
            return std::filesystem::equivalent(mine, other, error) && !error;
        }
        at = QFileInfo(at.absolutePath());
    }
#ifdef Q_OS_WIN
    return true;
#else
    return false;
#endif
}

void setCaseFoldingForTests(std::optional<bool> folds) { caseFoldingOverride() = folds; }

Qt::CaseSensitivity nameCaseIn(const QString& folder) { return foldsCase(folder) ? Qt::CaseInsensitive : Qt::CaseSensitive; }
QString marketplacesCachePath(const QString& userId) { return join(pluginsPath(userId), QStringLiteral("marketplaces")); }

QString versionedCachePath(const QString& userId, const QString& pluginId, const QString& version)
{
    return versionedCachePathIn(pluginsPath(userId), pluginId, version);
}

QString versionedCachePathIn(const QString& pluginsFolder, const QString& pluginId, const QString& version)
{
    const ParsedPluginIdentifier id = parsePluginIdentifier(pluginId);
    // The whole id keeps a marketplace of "@"s (a@b@c) apart from its first part.
    const qsizetype at = pluginId.indexOf(u'@');
    const QString marketplace = at < 0 ? QStringLiteral("+") : encodeSegment(pluginId.mid(at + 1));
    return join(join(join(join(pluginsFolder, QStringLiteral("cache")), marketplace), encodeSegment(id.name)), encodeSegment(version));
}

QString legacyVersionedCachePath(const QString& userId, const QString& pluginId, const QString& version)
{
    const ParsedPluginIdentifier id = parsePluginIdentifier(pluginId);
    const QString marketplace = legacySegment(id.marketplace.value_or(QStringLiteral("unknown")), QStringLiteral("unknown"));
    return join(join(join(pluginCachePath(userId), marketplace), legacySegment(id.name, pluginId)), sanitizeVersion(version));
}

QString legacyCachePath(const QString& userId, const QString& pluginName)
{
    return join(pluginCachePath(userId), legacySegment(pluginName, pluginName));
}

QString sanitizePluginId(const QString& pluginId) { return replaceOutside(pluginId, false); }

QString encodeFolderName(const QString& name) { return encodeSegment(name); }

namespace {

QString dataRoot(const QString& userId) { return join(pluginsPath(userId), QStringLiteral("data")); }

QString legacyDataDirPath(const QString& userId, const QString& pluginId)
{
    QString segment = sanitizePluginId(pluginId);
    if (segment.isEmpty())
        segment = QStringLiteral("unknown");
    return join(dataRoot(userId), segment);
}

// The older name folded ids together: its folder is handed only to a plugin no other installed
// one shares it with, as it may hold the other's data.
std::optional<QString> unsharedLegacyDataDir(const QString& userId, const QString& pluginId)
{
    const QString legacy = legacyDataDirPath(userId, pluginId);
    if (!QFileInfo(legacy).isDir() || QFileInfo(legacy).isSymLink())
        return std::nullopt;
    for (const auto& [id, installations] : InstalledPluginsManager::loadInstalledPlugins(userId).plugins)
        if (id != pluginId && legacyDataDirPath(userId, id) == legacy)
            return std::nullopt;
    return legacy;
}

} // namespace

QString pluginDataDirPath(const QString& userId, const QString& pluginId)
{
    const QString current = join(dataRoot(userId), encodeSegment(pluginId));
    // Data kept under the older name until the plugin next creates its folder.
    if (!QFileInfo::exists(current))
        if (const std::optional<QString> legacy = unsharedLegacyDataDir(userId, pluginId); legacy && *legacy != current)
            return *legacy;
    return current;
}

QString pluginDataDir(const QString& userId, const QString& pluginId)
{
    const QString current = join(dataRoot(userId), encodeSegment(pluginId));
    const QString found = pluginDataDirPath(userId, pluginId);
    // The older folder moves to the name no other id shares; when it cannot, it stays in use.
    if (found != current && !QDir().rename(found, current))
        return found;
    makeOwnerOnlyFolders(current);
    return current;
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

QString resolveWithinBase(const QString& base, const QString& relative, bool allowBase)
{
    const auto inside = [allowBase](const QString& root, const QString& path) {
        return (allowBase && path == root) || path.startsWith(root + u'/');
    };
    const QString root = QDir::cleanPath(QFileInfo(base).absoluteFilePath());
    const QString joined = QDir::cleanPath(QDir(root).absoluteFilePath(relative));
    if (QDir::isAbsolutePath(relative) || !inside(root, joined))
        throw FormatError(QStringLiteral("Subdirectory path escapes the repository"));
    if (!QFileInfo::exists(joined) && !QFileInfo(joined).isSymLink())
        return joined;
    // A committed link (or one on the way) is judged where it leads, not by its name.
    QString realRoot = QFileInfo(root).canonicalFilePath();
    if (realRoot.isEmpty())
        realRoot = root;
    const QString real = QFileInfo(joined).canonicalFilePath();
    if (real.isEmpty() || !inside(realRoot, real))
        throw FormatError(QStringLiteral("Subdirectory path escapes the repository"));
    return real;
}

void copyPluginDirectorySync(const QString& source, const QString& destination, const FolderCopyWatch& stopped)
{
    if (QFileInfo(source).isSymLink() || QFileInfo(source).isJunction())
        throw FormatError(QStringLiteral("Plugin source is a link, not a folder: ") + QDir::toNativeSeparators(source));
    QString sourceRoot = QFileInfo(source).canonicalFilePath();
    if (sourceRoot.isEmpty())
        sourceRoot = QDir::cleanPath(source);
    const QString destinationRoot = QDir::cleanPath(QFileInfo(destination).absoluteFilePath());
    const bool existed = QFileInfo::exists(destinationRoot) || QFileInfo(destinationRoot).isSymLink();
    QStringList created;
    try {
        CopyState state{sourceRoot, destinationRoot, stopped};
        if (stopped.progress) {
            state.total = countFiles(sourceRoot, stopped.stopped);
            stopped.progress(0, state.total);
        }
        copyTree(sourceRoot, destinationRoot, state, &created);
    } catch (...) {
        // What this copy made goes; what was there before stays.
        if (existed) {
            for (const QString& path : created)
                removeTreeNoFollow(path);
        } else {
            removeTreeNoFollow(destinationRoot);
        }
        throw;
    }
}

Task<void> copyPluginDirectory(QString source, QString destination, FolderCopyWatch stopped)
{
    std::function<void()> copy = [source, destination, stopped] { copyPluginDirectorySync(source, destination, stopped); };
    co_await onWorker<void>(std::move(copy));
}

Task<void> movePluginDirectory(QString source, QString destination, FolderCopyWatch stopped)
{
    removeTreeNoFollow(destination);
    makeOwnerOnlyFolders(QFileInfo(destination).absolutePath());
    if (QDir().rename(source, destination))
        co_return;
    // Another disk: copied whole before the source goes, so a Cancel leaves the source as it was.
    co_await copyPluginDirectory(source, destination, stopped);
    std::function<void()> remove = [source] { removeTreeNoFollow(source); };
    co_await onWorker<void>(std::move(remove));
}

namespace {
struct Staging {
    QMutex mutex;
    QSet<QString> filling;
    quint64 serial = 0;
};
Staging& staging()
{
    static Staging s;
    return s;
}
} // namespace

QString stagingFolderFor(const QString& target)
{
    // "+s" never appears in an encoded folder name, so no version's folder is taken; the serial
    // and the process keep two installs of one version, now that they fill without the
    // registry's lock, out of each other's folder.
    Staging& s = staging();
    const QMutexLocker lock(&s.mutex);
    const QString folder = QDir::cleanPath(target)
                           + QStringLiteral("+staging-%1-%2").arg(QCoreApplication::applicationPid()).arg(++s.serial);
    s.filling.insert(folder);
    return folder;
}

void endStaging(const QString& folder)
{
    Staging& s = staging();
    const QMutexLocker lock(&s.mutex);
    s.filling.remove(QDir::cleanPath(folder));
}

bool isBeingFilled(const QString& folder)
{
    Staging& s = staging();
    const QMutexLocker lock(&s.mutex);
    return s.filling.contains(QDir::cleanPath(folder));
}

void replaceFolderWith(const QString& staging, const QString& target)
{
#ifdef Q_OS_LINUX
    const QByteArray from = QFile::encodeName(staging);
    const QByteArray to = QFile::encodeName(target);
    // One step: at no moment is there neither the earlier folder nor the new one.
    if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_EXCHANGE) == 0) {
        removeTreeNoFollow(staging);
        return;
    }
#endif
    if (QFileInfo::exists(target) || QFileInfo(target).isSymLink()) {
        const QString aside = QDir::cleanPath(target) + QStringLiteral("+replaced");
        removeTreeNoFollow(aside);
        if (!QDir().rename(target, aside))
            fileError(QStringLiteral("Cannot replace folder"), target);
        if (!QDir().rename(staging, target)) {
            QDir().rename(aside, target);
            fileError(QStringLiteral("Cannot replace folder"), target);
        }
        removeTreeNoFollow(aside);
        return;
    }
    if (!QDir().rename(staging, target))
        fileError(QStringLiteral("Cannot create folder"), target);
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
