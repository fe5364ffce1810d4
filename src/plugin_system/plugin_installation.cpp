/*
 * Installs plugins from a folder, a zip or a marketplace source, and updates those that came from
 * a marketplace. Each path first settles a name, a version and from them the cache folder, then
 * has the plugin cache fill that folder and records the result in the installed-plugins registry.
 * Zip archives are unpacked and handed to the folder install; remote sources are fetched into a
 * temporary folder first. Temporary folders are removed before a failure is passed on, which is
 * why exceptions are held in a variable and rethrown at the end.
 */
#include "plugin_system/plugin_installation.h"

#include "plugin_system/installed_plugins_manager.h"
#include "plugin_system/known_marketplaces.h"
#include "plugin_system/marketplace_catalog.h"
#include "plugin_system/plugin_cache.h"
#include "plugin_system/plugin_components.h"
#include "plugin_system/plugin_consent.h"
#include "plugin_system/plugin_directories.h"
#include "plugin_system/plugin_installers.h"
#include "plugin_system/plugin_json.h"
#include "plugin_system/plugin_loader_core.h"
#include "skills/skill_file.h"
#include "utils/async/on_worker.h"
#include "utils/error.h"
#include "utils/failures.h"
#include "utils/files/confined_file.h"
#include "utils/files/owner_only_files.h"
#include "utils/files/regular_file.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

namespace tallisk {

namespace {

QString manifestPathIn(const QString& folder) { return QDir(folder).filePath(QStringLiteral(".dovivo-plugin/plugin.json")); }
QString topManifestIn(const QString& folder) { return QDir(folder).filePath(QStringLiteral("plugin.json")); }
// Either place counts as a manifest. A folder install later moves a top-level plugin.json into the
// nested place, so the cached copy has it there.
bool hasManifest(const QString& folder) { return QFileInfo(manifestPathIn(folder)).isFile() || QFileInfo(topManifestIn(folder)).isFile(); }

// The copied folder holds what the source shipped, links included: the manifest folder or the
// manifest itself may be one.
void writeManifestBytes(const QString& folder, const QByteArray& bytes)
{
    const AtomicWriteResult written = writeConfinedFile(folder, QStringLiteral(".dovivo-plugin/plugin.json"), bytes);
    if (!written)
        throw Error(ErrorKind::file, QStringLiteral("Cannot write %1: %2").arg(manifestPathIn(folder), written.error));
}

void writeManifest(const QString& folder, const PluginManifest& manifest) { writeManifestBytes(folder, toJsonBytes(manifest.toJson())); }

// The consent lines (every kind) the new folder would start that the installed one does not.
QStringList newlyRunning(const QString& installed, const QString& incoming, const QString& pluginId)
{
    // Lines are compared as whole text: a changed line counts as new, and one that merely
    // disappeared isn't reported. With A, B installed and B, C incoming, the answer is C.
    const QStringList before = PluginConsent::runLines(summarizePluginFolder(installed, pluginId));
    QStringList added;
    for (const QString& line : PluginConsent::runLines(summarizePluginFolder(incoming, pluginId)))
        if (!before.contains(line))
            added << line;
    return added;
}

// The order is a precedence: name and version lookups try the nested manifest first, and
// updatePluginOp takes first() as the nested path.
const QStringList& manifestNames()
{
    static const QStringList names{QStringLiteral(".dovivo-plugin/plugin.json"), QStringLiteral("plugin.json")};
    return names;
}

// The manifest inside folder, read as the plugin's other files are (none leading out of it).
std::optional<PluginManifest> manifestAt(const QString& folder, const QString& relative)
{
    // A missing file, one that is no JSON object and one that fails to parse all give none, so
    // callers simply go on to the next place.
    try {
        const std::optional<Json> json = readPluginComponentJson(folder, relative);
        if (!json || !json->is_object())
            return std::nullopt;
        return PluginManifest::fromJson(*json);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The first non-empty version wins, not the first manifest: a nested manifest without a version
// and a top-level one with "2.1" give "2.1". The word "unknown" keeps the version folder's name
// from being empty.
QString resolveVersion(const QString& folder)
{
    for (const QString& relative : manifestNames())
        if (const std::optional<PluginManifest> m = manifestAt(folder, relative); m && m->version && !m->version->isEmpty())
            return *m->version;
    return QStringLiteral("unknown");
}

// The fallback, a folder name, serves twice: the parser receives it, and it is the answer when the
// skill file can't be read or parsed.
QString skillNameOf(const QString& folder, const QString& skillFile, const QString& fallback)
{
    try {
        return parseSkillFile(readPluginPromptFile(skillFile, folder), fallback).frontmatter.name;
    } catch (const std::exception&) {
        return fallback;
    }
}

// Here the first readable manifest decides. Without one, the name comes from a SKILL.md at the
// root, then from the first folder in name order below skills/ that has a SKILL.md. So
// skills/alpha and skills/beta together are named after alpha's skill.
QString resolveName(const QString& folder)
{
    for (const QString& relative : manifestNames())
        if (const std::optional<PluginManifest> m = manifestAt(folder, relative))
            return m->name;
    const QDir dir(folder);
    if (QFileInfo(dir.filePath(QStringLiteral("SKILL.md"))).isFile())
        return skillNameOf(folder, dir.filePath(QStringLiteral("SKILL.md")), QFileInfo(folder).fileName());
    if (QFileInfo(dir.filePath(QStringLiteral("skills"))).isDir()) {
        const QDir skills(dir.filePath(QStringLiteral("skills")));
        for (const QFileInfo& sub : skills.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name))
            if (QFileInfo(QDir(sub.absoluteFilePath()).filePath(QStringLiteral("SKILL.md"))).isFile())
                return skillNameOf(folder, QDir(sub.absoluteFilePath()).filePath(QStringLiteral("SKILL.md")), sub.fileName());
    }
    throw FormatError(QStringLiteral("No plugin.json or SKILL.md found — not a plugin or skill"));
}

// Handles a source without a manifest. A single skill is placed one level down, in skills/, while
// a source that already has a skills folder is copied as it stands. Either way a manifest is
// written afterwards, so the result has the shape of a plugin.
void installBareSkill(const QString& source, const QString& target, const QString& name, const PluginDirectories::FolderCopyWatch& stopped)
{
    if (QFileInfo(QDir(source).filePath(QStringLiteral("SKILL.md"))).isFile()) {
        // The name comes from the skill file: it must stay one folder below skills/.
        const QString folder = QDir::cleanPath(QDir(target).filePath(QStringLiteral("skills/") + PluginDirectories::sanitizePluginId(name)));
        PluginDirectories::copyPluginDirectorySync(source, folder, stopped);
    } else if (QFileInfo(QDir(source).filePath(QStringLiteral("skills"))).isDir()) {
        PluginDirectories::copyPluginDirectorySync(source, target, stopped);
    } else {
        throw FormatError(QStringLiteral("No SKILL.md found"));
    }
    PluginManifest manifest;
    manifest.name = name;
    manifest.version = QStringLiteral("1.0.0");
    // Must follow the copy, since the manifest belongs to the finished tree and the source has
    // none to bring.
    writeManifest(target, manifest);
}

bool isLocalSource(const PluginSource& s) { return std::holds_alternative<LocalPluginSource>(s); }

// Judges npm package and version texts. "file:" and "link:" count anywhere in the text, so
// something written before them doesn't hide them; path signs count at the start. "../pkg" and
// "C:\pkg" are local, "1.2.0" is not.
bool namesLocalFiles(const QString& text)
{
    const QString t = text.trimmed().toLower();
    return t.contains(QLatin1String("file:")) || t.contains(QLatin1String("link:")) || t.startsWith(u'/') || t.startsWith(u'.')
        || t.startsWith(u'~') || t.startsWith(u'\\') || (t.size() >= 2 && t[1] == u':');
}

// A source that reads this machine's files (file:// git, npm file: or link:, a path).
bool readsLocalFiles(const PluginSource& source)
{
    if (const auto* s = std::get_if<UrlPluginSource>(&source))
        return s->url.trimmed().toLower().startsWith(QLatin1String("file:"));
    if (const auto* s = std::get_if<GitSubdirPluginSource>(&source))
        return s->url.trimmed().toLower().startsWith(QLatin1String("file:"));
    if (const auto* s = std::get_if<NpmPluginSource>(&source))
        return namesLocalFiles(s->package) || (s->version && namesLocalFiles(*s->version))
            || (s->registry && s->registry->trimmed().toLower().startsWith(QLatin1String("file:")));
    // GitHub, pip and local sources end here. A local source is turned away by fetchSource itself.
    return false;
}

// Only a catalog that is itself on this machine may point at this machine's files: one that
// came over the network would otherwise copy them into the cache as a plugin.
void requireLocalCatalogFor(const QString& userId, const QString& marketplaceName, const PluginSource& source)
{
    // Leaves before the marketplaces file is read, so ordinary remote sources don't depend on it.
    if (!readsLocalFiles(source))
        return;
    const KnownMarketplaces known = KnownMarketplacesFile::loadKnownMarketplaces(userId);
    // A marketplace name that isn't in the file is refused as well, because only a match of one of
    // the three local kinds returns early.
    if (const KnownMarketplace* k = findKnownMarketplace(known, marketplaceName)) {
        if (std::holds_alternative<FileMarketplaceSource>(k->source) || std::holds_alternative<DirectoryMarketplaceSource>(k->source)
            || std::holds_alternative<SettingsMarketplaceSource>(k->source))
            return;
    }
    throw FormatError(QStringLiteral("The marketplace \"%1\" is not on this computer, so it cannot install plugins from local files").arg(marketplaceName));
}

// Downloads a remote source into folder; the commit of a git-subdir checkout.
Task<std::optional<QString>> fetchSource(PluginSource source, QString folder, QString userId, bool forUpdate)
{
    // Only this kind hands back a commit; the other remote kinds give none and rely on the version
    // being found elsewhere.
    if (const auto* s = std::get_if<GitSubdirPluginSource>(&source))
        co_return co_await installFromGitSubdir(s->url, folder, s->path, s->ref, s->sha);
    if (const auto* s = std::get_if<GithubPluginSource>(&source)) {
        co_await installFromGitHub(s->repo, folder, s->ref, s->sha);
        co_return std::nullopt;
    }
    if (const auto* s = std::get_if<UrlPluginSource>(&source)) {
        co_await installFromGit(s->url, folder, s->ref, s->sha);
        co_return std::nullopt;
    }
    if (const auto* s = std::get_if<NpmPluginSource>(&source)) {
        co_await installFromNpm(s->package, folder, userId, s->registry, s->version);
        co_return std::nullopt;
    }
    if (std::holds_alternative<PipPluginSource>(source))
        throw FormatError(QStringLiteral("Python package plugins are not yet supported"));
    // What is left at this point is a local source, which has files to copy and nothing to
    // download. The flag changes just the wording, so the message fits an install or an update.
    throw FormatError(forUpdate ? QStringLiteral("Local source must not go through the download step")
                                : QStringLiteral("Local source must use installPluginFromDirectory"));
}

QString scopeText(PluginScope scope, const std::optional<QString>& projectPath)
{
    return pluginScopeName(scope) + (projectPath ? QStringLiteral(" (%1)").arg(*projectPath) : QString());
}

// For refusals that are an ordinary outcome of an update: the caller gets a result with a message
// instead of an exception.
PluginUpdateResult failed(const QString& pluginId, PluginScope scope, const QString& message)
{
    return PluginUpdateResult{false, message, pluginId, std::nullopt, scope};
}

} // namespace

namespace PluginInstallation {

// Blocks on the disk throughout, so it belongs on a worker. Name, version and id are settled
// before anything is copied, and a source that can't be named leaves the cache untouched.
QString installPluginFromDirectory(const QString& userId, const QString& sourceFolderGiven, const DirectoryInstallOptions& options)
{
    if (!QFileInfo(sourceFolderGiven).isDir())
        throw FormatError(QStringLiteral("Source directory not found: ") + sourceFolderGiven);
    // The folder the user chose, wherever its links lead; what lies inside is copied as links.
    const QString resolved = QFileInfo(sourceFolderGiven).canonicalFilePath();
    // The resolved path is needed because copyPluginDirectorySync refuses a source that is itself
    // a link. If resolving gives nothing, the given path is used.
    const QString sourceFolder = resolved.isEmpty() ? sourceFolderGiven : resolved;
    const QString name = options.manifestOverride ? options.manifestOverride->name : resolveName(sourceFolder);
    // A skill's own name becomes half of the id: it may not bring a marketplace of its own.
    validatePluginName(name);
    const QString version = options.versionOverride ? *options.versionOverride : resolveVersion(sourceFolder);
    // Without an override the id ends in "@local", which updatePluginOp recognises and refuses, as
    // there is no marketplace to fetch a newer version from.
    const QString pluginId = options.pluginIdOverride ? *options.pluginIdOverride : name + QStringLiteral("@local");
    const QString target = PluginDirectories::versionedCachePath(userId, pluginId, version);
    const PluginDirectories::FolderCopyWatch stopped = copyStopsOn(options.watch ? &*options.watch : nullptr);
    // The first callback fills the folder it is given; the second records the path it is given in
    // the registry. Both throw on failure, so neither may be treated as done until it returns.
    PluginCache::fillVersionFolder(userId, pluginId, target, [&](const QString& folder) {
        // Three cases: no manifest but an override, where the copy gets the override written into
        // it; neither, which is a bare skill; and a source with its own manifest. In the last case
        // the shipped manifest stays and the override has given just the name.
        if (!hasManifest(sourceFolder)) {
            if (options.manifestOverride) {
                PluginDirectories::copyPluginDirectorySync(sourceFolder, folder, stopped);
                writeManifest(folder, *options.manifestOverride);
            } else {
                installBareSkill(sourceFolder, folder, name, stopped);
            }
        } else {
            PluginDirectories::copyPluginDirectorySync(sourceFolder, folder, stopped);
            const QString top = topManifestIn(folder);
            // Moves a top-level manifest to the nested place unless something is already there. A
            // nested manifest therefore wins, and the top-level file then stays where it is.
            if (QFileInfo(top).isFile() && !QFileInfo(manifestPathIn(folder)).exists()) {
                // The copy keeps the plugin's links: the manifest is read as its other files are,
                // never through a link out of the plugin.
                const RegularFileRead in = readPluginFileWithin(top, folder, kMaxPluginJsonBytes);
                if (!in.ok())
                    throw Error(ErrorKind::file, QStringLiteral("Cannot read ") + top);
                writeManifestBytes(folder, in.bytes);
                // Comes after the write, which throws on failure, so the manifest's content isn't
                // dropped before it exists in its new place.
                QFile::remove(top);
            }
        }
    }, [&](const QString& placed) {
        InstalledPluginsManager::addPluginInstallation(userId, pluginId, options.scope, placed, options.projectPath, version);
    });
    return pluginId;
}

Task<QString> installPluginFromSource(QString userId, PluginSource source, QString marketplaceName, PluginManifest manifest)
{
    const QString temp = makeTempFolder(QStringLiteral("plugin_install_"));
    const QString fetched = QDir(temp).filePath(QStringLiteral("plugin"));
    // Held here because a coroutine can't co_await inside a catch block, and the clean-up below
    // has to be awaited.
    std::exception_ptr failure;
    QString pluginId;
    try {
        // Has to come before the fetch, which is the step that would read the local files.
        requireLocalCatalogFor(userId, marketplaceName, source);
        const std::optional<QString> commit = co_await fetchSource(source, fetched, userId, false);
        if (!QFileInfo(fetched).isDir())
            throw Error(ErrorKind::file, QStringLiteral("Exception: nothing was fetched for ") + manifest.name);
        // The catalog's manifest fills in only when the download brought none; otherwise the
        // plugin's own file is kept.
        if (!hasManifest(fetched))
            writeManifest(fetched, manifest);
        // The catalog's version takes precedence over the one in the fetched files. With "1.4" in
        // the catalog and "1.3" in the download, the cache folder and the registry both say 1.4.
        const QString version = manifest.version && !manifest.version->isEmpty() ? *manifest.version : resolveVersion(fetched);
        pluginId = manifest.name + u'@' + marketplaceName;
        const QString target = PluginDirectories::versionedCachePath(userId, pluginId, version);
        const std::optional<QString> recorded = std::holds_alternative<GitSubdirPluginSource>(source) ? commit : std::nullopt;
        // The copy and the registry's save block on the disk: on a worker.
        const PluginDirectories::FolderCopyWatch stopped = copyStopsOn(currentArchiveWatch().get());
        // Everything is captured by value, since the function runs on a worker thread. The
        // registry entry is made at user scope with no project path.
        std::function<void()> place = [userId, pluginId, fetched, target, version, recorded, stopped] {
            PluginCache::fillVersionFolder(
                userId, pluginId, target,
                [&](const QString& folder) {
                    PluginDirectories::copyPluginDirectorySync(fetched, folder, stopped);
                },
                [&](const QString& placed) {
                    InstalledPluginsManager::addPluginInstallation(userId, pluginId, PluginScope::user, placed, std::nullopt, version, recorded);
                });
        };
        co_await onWorker<void>(std::move(place));
    } catch (...) {
        failure = std::current_exception();
    }
    // Runs after success and failure alike, and before the rethrow, so the download doesn't stay
    // behind.
    std::function<void()> cleanUp = [temp] { removePathQuietly(temp); };
    co_await onWorker<void>(std::move(cleanUp));
    if (failure)
        std::rethrow_exception(failure);
    co_return pluginId;
}

// Unpacks into a temporary folder, finds the plugin's root in it and leaves the rest to
// installPluginFromDirectory. It does its work on the calling thread.
QString installFromZip(const QString& userId, const QString& zipPath, const std::optional<QString>& projectPath, PluginScope scope,
                       const std::optional<ArchiveWatch>& watch)
{
    const QString temp = makeTempFolder(QStringLiteral("plugin_install_"));
    std::exception_ptr failure;
    QString pluginId;
    try {
        extractZip(zipPath, temp, watch);
        // Wider than hasManifest: a bare SKILL.md or a skills folder is enough, matching what the
        // folder install accepts.
        const auto installable = [](const QString& folder) {
            const QDir d(folder);
            return QFileInfo(d.filePath(QStringLiteral(".dovivo-plugin/plugin.json"))).isFile()
                || QFileInfo(d.filePath(QStringLiteral("plugin.json"))).isFile() || QFileInfo(d.filePath(QStringLiteral("SKILL.md"))).isFile()
                || QFileInfo(d.filePath(QStringLiteral("skills"))).isDir();
        };
        std::optional<QString> root;
        if (installable(temp))
            root = temp;
        // Looks one level down, for archives that wrap everything in a folder: with
        // "demo/plugin.json" the root becomes demo. The archive's top level wins if it qualifies,
        // then the first fitting folder by name. Anything deeper isn't searched.
        for (const QFileInfo& sub : QDir(temp).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name)) {
            if (root)
                break;
            // Links are passed over, so the chosen root is a real folder of the unpacked archive.
            // __MACOSX holds macOS metadata that comes along in zips.
            if (sub.fileName() != u"__MACOSX" && !sub.isSymLink() && installable(sub.absoluteFilePath()))
                root = sub.absoluteFilePath();
        }
        if (!root)
            throw FormatError(QStringLiteral("No plugin.json or SKILL.md found in archive"));
        // No id or version is overridden, so an archive's plugin gets an "@local" id and the
        // version found in its own manifest.
        DirectoryInstallOptions options;
        options.scope = scope;
        options.projectPath = projectPath;
        options.watch = watch;
        pluginId = installPluginFromDirectory(userId, *root, options);
    } catch (...) {
        failure = std::current_exception();
    }
    removePathQuietly(temp);
    if (failure)
        std::rethrow_exception(failure);
    return pluginId;
}

} // namespace PluginInstallation

Task<std::optional<QString>> getGitCommitSha(QString folder)
{
    const QStringList revParse{QStringLiteral("rev-parse"), QStringLiteral("HEAD")};
    const ExecResult r = co_await runPluginGit(std::nullopt, revParse, folder);
    const QString sha = r.stdoutText.trimmed();
    // A git failure means "no commit" and not an error, so calculatePluginVersion can fall through
    // to "unknown".
    if (r.exitCode != 0 || sha.isEmpty())
        co_return std::nullopt;
    co_return sha;
}

// Tries sources in order of preference: the plugin's manifest, the catalog entry, the commit
// handed in, the commit of the folder's checkout, then "unknown". An empty text counts as absent
// at each step.
Task<QString> calculatePluginVersion(PluginSource source, QString folder, std::optional<PluginManifest> manifest,
                                     std::optional<QString> entryVersion, std::optional<QString> gitCommitSha)
{
    if (manifest && manifest->version && !manifest->version->isEmpty())
        co_return *manifest->version;
    if (entryVersion && !entryVersion->isEmpty())
        co_return *entryVersion;
    if (gitCommitSha && !gitCommitSha->isEmpty()) {
        QString version = gitCommitSha->left(12);
        // Two plugins from different subfolders of one repository share a commit, so a short hash
        // of the path tells their versions apart. The result is 12 characters of the commit, "-",
        // and 8 of the hash.
        if (const auto* s = std::get_if<GitSubdirPluginSource>(&source)) {
            QString path = s->path;
            // Spellings of one path must hash alike, or the same content would look like a new
            // version. ".\tools\fmt/" becomes "./tools/fmt/", then "tools/fmt/", then "tools/fmt".
            path.replace(u'\\', u'/');
            if (path.startsWith(QLatin1String("./")))
                path = path.mid(2);
            while (path.endsWith(u'/'))
                path.chop(1);
            version += u'-' + QString::fromLatin1(QCryptographicHash::hash(path.toUtf8(), QCryptographicHash::Sha256).toHex().left(8));
        }
        co_return version;
    }
    if (!folder.isEmpty())
        if (const std::optional<QString> sha = co_await getGitCommitSha(folder))
            co_return sha->left(12);
    co_return QStringLiteral("unknown");
}

// Works in stages: find the catalog entry, find the matching installation, get the new files, work
// out their version, then either stop or put them in place. Expected refusals come back as results
// with a message; failures while fetching or placing are thrown.
Task<PluginUpdateResult> updatePluginOp(QString userId, QString pluginId, PluginScope scope, std::optional<QString> projectPath,
                                        PluginUpdateMode mode)
{
    const ParsedPluginIdentifier id = parsePluginIdentifier(pluginId);
    if (!id.marketplace || *id.marketplace == u"local")
        co_return failed(pluginId, scope, QStringLiteral("Only marketplace-sourced plugins can be updated"));
    std::optional<PluginMarketplace> catalog;
    QString fetchError;
    try {
        catalog = co_await getMarketplace(userId, *id.marketplace);
    } catch (...) {
        // A failing catalog doesn't throw out of the update; its text ends up in the "not found"
        // message below.
        fetchError = failureText(std::current_exception());
    }
    if (!catalog)
        co_return failed(pluginId, scope, QStringLiteral("Plugin \"%1\" not found: %2").arg(id.name, fetchError));
    const PluginMarketplaceEntry* found = catalog->findPlugin(id.name);
    if (!found)
        co_return failed(pluginId, scope, QStringLiteral("Plugin \"%1\" not found in marketplace %2").arg(id.name, *id.marketplace));
    const PluginMarketplaceEntry entry = *found;
    std::optional<QString> installLocation;
    const KnownMarketplaces known = KnownMarketplacesFile::loadKnownMarketplaces(userId);
    if (const KnownMarketplace* k = findKnownMarketplace(known, *id.marketplace))
        installLocation = k->installLocation;
    const InstalledPluginsFileV2 registry = InstalledPluginsManager::loadInstalledPlugins(userId);
    const QList<PluginInstallationEntry>* installations = registry.find(pluginId);
    if (!installations || installations->isEmpty())
        co_return failed(pluginId, scope, QStringLiteral("Plugin \"%1\" is not installed").arg(id.name));
    // Scope and project path must both be equal. An installation at the same scope for another
    // project is not a match and stays as it is.
    const auto match = std::find_if(installations->begin(), installations->end(),
                                    [&](const PluginInstallationEntry& e) { return e.scope == scope && e.projectPath == projectPath; });
    if (match == installations->end())
        co_return failed(pluginId, scope,
                         QStringLiteral("Plugin \"%1\" is not installed at scope %2").arg(id.name, scopeText(scope, projectPath)));
    const PluginInstallationEntry installation = *match;

    QString source;
    std::optional<QString> temp;
    std::optional<QString> commit;
    std::optional<QString> marketplaceRoot;
    // A local source is read straight from the marketplace's checkout, so no temporary folder is
    // made and temp stays empty. All other kinds are downloaded.
    if (const auto* local = std::get_if<LocalPluginSource>(&entry.source)) {
        marketplaceRoot = PluginDirectories::marketplaceRoot(installLocation);
        if (!marketplaceRoot)
            co_return failed(pluginId, scope,
                             QStringLiteral("Cannot update local plugin \"%1\" without a local marketplace checkout (url-sourced marketplaces "
                                            "have no files)")
                                 .arg(id.name));
        bool escapes = false;
        try {
            source = PluginDirectories::resolveWithinBase(*marketplaceRoot, local->source);
        } catch (const std::exception&) {
            // resolveWithinBase throws when the path leads out of the checkout. The joined path is
            // built just to name it in the message; the escapes flag keeps it from being used as a
            // source.
            source = QDir::cleanPath(QDir(*marketplaceRoot).filePath(local->source));
            escapes = true;
        }
        if (escapes || !QFileInfo(source).isDir())
            co_return failed(pluginId, scope, QStringLiteral("Plugin source not found at %1").arg(source));
    } else {
        temp = makeTempFolder(QStringLiteral("plugin_update_"));
        source = QDir(*temp).filePath(QStringLiteral("plugin"));
        std::exception_ptr failure;
        try {
            requireLocalCatalogFor(userId, *id.marketplace, entry.source);
            commit = co_await fetchSource(entry.source, source, userId, true);
        } catch (...) {
            failure = std::current_exception();
        }
        // The shared clean-up further down isn't reached from here, so this branch removes the
        // temporary folder itself before rethrowing.
        if (failure) {
            removePathQuietly(*temp);
            std::rethrow_exception(failure);
        }
    }
    // From here on exceptions are kept until the temporary folder is gone, as in
    // installPluginFromSource.
    std::exception_ptr failure;
    PluginUpdateResult result;
    try {
        std::optional<PluginManifest> manifest;
        // A manifest that is missing or can't be loaded leaves this empty. The update goes on, and
        // the version then comes from the catalog entry or a commit.
        if (QFileInfo(manifestPathIn(source)).isFile()) {
            try {
                manifest = loadPluginManifest(source, manifestNames().first(), id.name, pluginId);
            } catch (const std::exception&) {
            }
        }
        // A checkout's own commit names its version when nothing else does.
        const QString version = co_await calculatePluginVersion(entry.source, source, manifest, entry.version, commit);
        const QString target = PluginDirectories::versionedCachePath(userId, pluginId, version);
        // Filled in unattended mode alone, so an update started by hand passes the check below
        // whatever the new version starts.
        QStringList added;
        // On a worker: what each version starts lists its bundles by their hashes.
        if (mode == PluginUpdateMode::unattended) {
            std::function<QStringList()> compare = [installed = installation.installPath, source, pluginId] {
                return newlyRunning(installed, source, pluginId);
            };
            added = co_await onWorker<QStringList>(std::move(compare));
        }
        // Equal version or equal folder means there is nothing to do, even if the files at the
        // source differ. A plugin has to change its version for an update to be picked up. This
        // comes before the check of what would newly start, so an unchanged version isn't reported
        // as held back.
        if (installation.version == version || installation.installPath == target) {
            result = PluginUpdateResult{true, QStringLiteral("%1 is already at the latest version (%2).").arg(id.name, version), pluginId, true, scope};
        } else if (!added.isEmpty()) {
            // Nothing has been copied yet: the installed version and its registry entry stay in
            // use, and the message lists the new lines.
            result = failed(pluginId, scope,
                            QStringLiteral("Plugin \"%1\" %2 would start what the installed version does not (%3); it stays at %4 until updated by hand.")
                                .arg(id.name, version, added.join(QStringLiteral(", ")), installation.version.value_or(QStringLiteral("unknown"))));
        } else {
            // The copy and the registry's save block on the disk: on a worker.
            const QString old = installation.installPath;
            const PluginDirectories::FolderCopyWatch stopped = copyStopsOn(currentArchiveWatch().get());
            std::function<void()> place = [source, userId, pluginId, version, entry, marketplaceRoot, scope, projectPath, commit, old, stopped] {
                PluginCache::copyPluginToVersionedCache(source, userId, pluginId, version, entry, marketplaceRoot, stopped, [&](const QString& newPath) {
                    // The registry must point at the new folder before the search below; otherwise
                    // this installation's own entry would still count as a user of the old one.
                    InstalledPluginsManager::updateInstallationPathOnDisk(userId, pluginId, scope, projectPath, newPath, version, commit);
                    if (!old.isEmpty() && old != newPath) {
                        // One version folder can serve several installations. If two projects use
                        // 1.0 and one moves to 1.1, the other's entry still names the 1.0 folder,
                        // so it isn't marked; updating the second project marks it.
                        bool used = false;
                        for (const auto& [otherId, list] : InstalledPluginsManager::loadInstalledPlugins(userId).plugins)
                            for (const PluginInstallationEntry& e : list)
                                used = used || e.installPath == old;
                        if (!used)
                            PluginCache::markPluginVersionOrphaned(old);
                    }
                });
            };
            co_await onWorker<void>(std::move(place));
            result = PluginUpdateResult{true,
                                        QStringLiteral("Plugin \"%1\" updated from %2 to %3 for scope %4. Restart to apply changes.")
                                            .arg(id.name, installation.version.value_or(QStringLiteral("unknown")), version,
                                                 scopeText(scope, projectPath)),
                                        pluginId, std::nullopt, scope};
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // Present for downloaded sources only. A local source is the marketplace's own checkout and
    // must not be deleted.
    if (temp) {
        std::function<void()> cleanUp = [folder = *temp] { removePathQuietly(folder); };
        co_await onWorker<void>(std::move(cleanUp));
    }
    if (failure)
        std::rethrow_exception(failure);
    co_return result;
}

} // namespace tallisk
