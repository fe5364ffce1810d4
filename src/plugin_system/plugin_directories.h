#pragma once

#include "utils/async/task.h"

#include <QtCore/QString>

#include <functional>
#include <optional>
#include <type_traits>

namespace tallisk {

// Where the plugin system's files live for one user. Path functions only compute; the few
// that touch the disk say so.
namespace PluginDirectories {

QString pluginsPath(const QString& userId);
QString installedPluginsFilePath(const QString& userId);
QString installedPluginsV2FilePath(const QString& userId);
QString knownMarketplacesFilePath(const QString& userId);
QString pluginCachePath(const QString& userId);
// Whether the disk holding folder takes names that differ only in case for one name, as the usual
// macOS and Windows disks do: there "Acme" and "acme" are one folder. Asked of the folder itself
// (or the nearest folder above whose name has letters). Tests may answer for this process.
bool foldsCase(const QString& folder);
void setCaseFoldingForTests(std::optional<bool> folds);
// How names of entries of folder compare there.
Qt::CaseSensitivity nameCaseIn(const QString& folder);
QString marketplacesCachePath(const QString& userId);

// cache/<marketplace>/<plugin>/<version>, each segment encoded by encodeFolderName: two ids or
// versions never share a folder and none can climb out.
QString versionedCachePath(const QString& userId, const QString& pluginId, const QString& version);
QString versionedCachePathIn(const QString& pluginsFolder, const QString& pluginId, const QString& version);
// Where older builds put that version (names folded to "-"); read only as a fallback.
QString legacyVersionedCachePath(const QString& userId, const QString& pluginId, const QString& version);
QString legacyCachePath(const QString& userId, const QString& pluginName);

// A name as one folder name, different for different names: letters, digits, "-", "_" and
// inner dots stay, every other byte is "+" and two hex digits.
QString encodeFolderName(const QString& name);
// Letters, digits, "-" and "_" kept, the rest "-": lossy, for names inside one plugin.
QString sanitizePluginId(const QString& pluginId);
// data/<encoded id>; a folder kept under the older lossy name is given while the new one is
// missing.
QString pluginDataDirPath(const QString& userId, const QString& pluginId);
// Creates the folder when missing, moving an older-named one to the new name first.
QString pluginDataDir(const QString& userId, const QString& pluginId);
// Errors are ignored; links inside are removed as links, their targets untouched.
void deletePluginDataDir(const QString& userId, const QString& pluginId);
// Total bytes of the files below the data folder; none when missing, empty or unreadable.
std::optional<qint64> pluginDataDirSize(const QString& userId, const QString& pluginId);

// Deletes a file or a folder tree without following links: a link (also the path itself) is
// removed as a link. False when anything could not be removed; a missing path is true.
bool removeTreeNoFollow(const QString& path);

// What a folder copy asks between files (whether to stop) and tells as it goes (files copied of
// the files it found). Any callable answering a bool is a watch that only stops.
struct FolderCopyWatch {
    std::function<bool()> stopped;
    std::function<void(qint64 done, qint64 total)> progress;

    FolderCopyWatch() = default;
    template <typename F>
        requires(std::is_invocable_r_v<bool, F&> && !std::is_same_v<std::decay_t<F>, FolderCopyWatch>)
    FolderCopyWatch(F f) : stopped(std::move(f))
    {
    }
    FolderCopyWatch(std::function<bool()> stop, std::function<void(qint64, qint64)> report)
        : stopped(std::move(stop)), progress(std::move(report))
    {
    }
};

// The one copy of a plugin tree, every install's and move's. Links into the tree stay inside the
// copy; links that lead out of it or nowhere are left out. A source that is itself a link is
// refused (FormatError): callers resolve what they chose. Blocking: on a worker. Throws Error
// (kind file) on the first failure to list, read or write, and CancelledError once stopped says so
// (asked between files and 1 MiB pieces); either way what the copy made is removed again (in a
// destination that was there before, the entries it added). A bundle's hash is remembered as it passes.
// Progress counts files.
void copyPluginDirectorySync(const QString& source, const QString& destination, const FolderCopyWatch& stopped);
// The same on a worker.
Task<void> copyPluginDirectory(QString source, QString destination, FolderCopyWatch stopped);
// Moves a folder onto destination (replacing it). Where a rename cannot (another disk), the copy
// above, then the source is deleted: a Cancel leaves the source whole and no destination.
Task<void> movePluginDirectory(QString source, QString destination, FolderCopyWatch stopped);
// Where an install fills a version folder before it replaces target: beside it, on its disk, and
// never a name another version's folder or another install's staging folder has. The folder is
// noted as being filled until endStaging, so the orphan clean-up leaves it alone.
QString stagingFolderFor(const QString& target);
void endStaging(const QString& staging);
bool isBeingFilled(const QString& folder);
// Puts the filled staging folder in target's place; what was at target is removed.
void replaceFolderWith(const QString& staging, const QString& target);

// base joined with relative, judged both as written and where its links lead: it must lie
// inside base (or be base, when allowed), else FormatError "Subdirectory path escapes the
// repository". Gives the resolved path when it exists, else the joined one.
QString resolveWithinBase(const QString& base, const QString& relative, bool allowBase = true);

// The checkout root of a local marketplace for its catalog file, or none.
std::optional<QString> marketplaceRoot(const std::optional<QString>& catalogPath);

} // namespace PluginDirectories

} // namespace tallisk
