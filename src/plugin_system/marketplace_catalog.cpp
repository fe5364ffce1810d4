/*
 * Turns a marketplace source into a checked catalog in the user's cache, and reads such catalogs
 * back. loadAndCacheMarketplace fetches to a temporary place, updates an existing checkout or uses
 * the user's own files where they are, then parses the catalog on a worker, checks its name
 * against the known marketplaces and moves a fetched copy to the cache entry of that name. It
 * records nothing itself: getMarketplace does so after a refetch. Fetching reports failures by
 * throwing, while the cached readers answer nullopt for an unusable catalog.
 */
#include "plugin_system/marketplace_catalog.h"

#include "plugin_system/known_marketplaces.h"
#include "plugin_system/plugin_directories.h"
#include "plugin_system/plugin_installers.h"
#include "plugin_system/plugin_json.h"
#include "utils/error.h"
#include "utils/failures.h"
#include "utils/async/on_worker.h"
#include "utils/files/confined_file.h"
#include "utils/files/fs_paths.h"
#include "utils/files/regular_file.h"
#include "utils/files/owner_only_files.h"

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QRandomGenerator>

namespace tallisk {

namespace {


// A missing key and an explicit null look the same to callers, because a miss returns one shared
// static null. Otherwise the reference points into object and lives no longer than it.
const Json& catMember(const Json& object, const char* key)
{
    static const Json null;
    const auto it = object.find(key);
    return it == object.end() ? null : *it;
}

QString defaultCatalogPath() { return QStringLiteral(".dovivo-plugin/marketplace.json"); }

// A name of its own for every fetch: two marketplaces, or two fetches of one, never share a
// temporary folder, and a temporary name never lands on another marketplace's cache.
QString uniqueTempName()
{
    return QStringLiteral("temp_%1_%2").arg(QDateTime::currentMSecsSinceEpoch()).arg(QRandomGenerator::global()->generate(), 8, 16, QChar(u'0'));
}

// Tries the root before the folders directly below it, since archives often wrap their content in
// one folder: "repo-main/.dovivo-plugin/marketplace.json" is found, a catalog one wrapper deeper
// is not. In each folder the .dovivo-plugin path wins over a bare marketplace.json.
QString locateMarketplaceJson(const QString& dir)
{
    const auto tryIn = [](const QString& folder) -> std::optional<QString> {
        for (const QString& rel : {QStringLiteral(".dovivo-plugin/marketplace.json"), QStringLiteral("marketplace.json")}) {
            const QString p = QDir(folder).filePath(rel);
            if (QFileInfo(p).isFile())
                return p;
        }
        return std::nullopt;
    };
    if (auto p = tryIn(dir))
        return *p;
    for (const QFileInfo& sub : QDir(dir).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden)) {
        // "__MACOSX" holds only the metadata macOS adds to zip archives, and a link could lead out
        // of the unpacked folder.
        if (sub.fileName() == u"__MACOSX" || sub.isSymLink())
            continue;
        if (auto p = tryIn(sub.absoluteFilePath()))
            return *p;
    }
    throw FormatError(QStringLiteral("No marketplace.json found in zip archive (looked at root, .dovivo-plugin/, and one wrapper directory)"));
}

// The pull of a checkout, as a fetch and then a merge of what it fetched: a Cancel ends the fetch
// with the files as they were, and the merge, local and short, is never cut in the middle.
Task<bool> pullCheckout(QString url, QString dir, std::optional<QString> ref)
{
    QStringList args{QStringLiteral("fetch")};
    if (ref) {
        // The ref is passed as a plain argument, so git would read one such as "-x" as an option.
        if (ref->startsWith(u'-'))
            throw FormatError(QStringLiteral("Invalid git ref: ") + *ref);
        args << QStringLiteral("origin") << *ref;
    }
    const ExecResult fetched = co_await runPluginGit(url, args, dir, 600);
    // A failed fetch or merge gives false rather than an error; cacheFromGit answers it with a
    // fresh clone.
    if (fetched.exitCode != 0)
        co_return false;
    const QStringList merge{QStringLiteral("merge"), QStringLiteral("FETCH_HEAD")};
    // This fresh watch takes the place of the caller's while the merge is created, which is what
    // keeps a Cancel away from it.
    const ArchiveWatch uncut;
    Task<ExecResult> merging = currentArchiveWatch().withValue(uncut, [&] { return runPluginGit(url, merge, dir, 600); });
    const ExecResult merged = co_await std::move(merging);
    co_return merged.exitCode == 0;
}

// Fills dir by the cheapest route that works: a pull when it is already a checkout, else a clone,
// or a downloaded archive when git is not available. The transport is checked before the url is
// used for anything.
Task<void> cacheFromGit(QString url, QString dir, std::optional<QString> ref)
{
    requirePluginGitTransport(url);
    if (co_await checkGitAvailable()) {
        if (QFileInfo::exists(dir + QStringLiteral("/.git"))) {
            const bool pulled = co_await pullCheckout(url, dir, ref);
            if (pulled)
                co_return;
        }
        // A checkout already there is replaced only by a whole clone: one that fails or is
        // cancelled leaves it as it was.
        const bool replacing = QFileInfo::exists(dir) || QFileInfo(dir).isSymLink();
        // exists() follows links and so misses a dangling one, which is why isSymLink() also
        // counts as something to replace. The clone then goes beside dir, in the same parent
        // folder, under a temporary name; with nothing there it goes straight to dir.
        const QString clone = replacing ? QDir(QFileInfo(dir).path()).filePath(uniqueTempName()) : dir;
        std::exception_ptr failure;
        try {
            const ExecResult cloned = co_await gitClone(url, clone, ref);
            if (cloned.exitCode != 0)
                throw pluginOperationError(QStringLiteral("Failed to clone marketplace repository: ") + cloned.stderrText);
            if (replacing)
                PluginDirectories::replaceFolderWith(clone, dir);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            // Without a replacement the clone is dir itself, and a partial one is left to
            // loadAndCacheMarketplace, which removes its temporary location on failure.
            if (replacing)
                removePathQuietly(clone);
            std::rethrow_exception(failure);
        }
        co_return;
    }
    co_await downloadAndExtractGitArchive(gitArchiveUrls(url, ref), dir);
}

Task<void> cacheFromUrl(QString url, QString file, StringPairs headers)
{
    const PluginHttpResponse response = co_await pluginHttpGet(url, headers, 64LL * 1024 * 1024);
    // Only 200 counts as success, so a 204 without a body fails here and not later as a broken
    // catalog.
    if (response.status != 200)
        throw pluginOperationError(QStringLiteral("Failed to download marketplace (HTTP %1)").arg(response.status));
    makeOwnerOnlyFolders(QFileInfo(file).absolutePath());
    const AtomicWriteResult written = writeConfinedFile(QFileInfo(file).path(), QFileInfo(file).fileName(), response.body);
    if (!written)
        throw Error(ErrorKind::file, QStringLiteral("Cannot write %1: %2").arg(file, written.error));
}

Task<void> cacheFromZip(QString url, QString dir)
{
    // On disk first and read from there entry by entry: a large archive never sits in memory.
    const QString folder = makeTempFolder(QStringLiteral("qv_marketplace_zip_"));
    const QString zip = QDir(folder).filePath(QStringLiteral("marketplace.zip"));
    std::exception_ptr failure;
    try {
        const int status = co_await pluginHttpDownload(url, zip);
        if (status != 200)
            throw pluginOperationError(QStringLiteral("Failed to download marketplace zip (HTTP %1)").arg(status));
        makeOwnerOnlyFolders(dir);
        co_await extractZipOnWorker(zip, dir);
    } catch (...) {
        failure = std::current_exception();
    }
    // Runs on success and failure alike, before the rethrow, so the archive never outlives the
    // call. A partly unpacked dir is the caller's to remove.
    removePathQuietly(folder);
    if (failure)
        std::rethrow_exception(failure);
}

// The folder of the cache that holds path (a checkout, an unpacked archive), or the cache itself
// for a file kept there alone; empty for a catalog outside the cache (the user's own folder).
QString cacheFolderOf(const QString& userId, const QString& path)
{
    const QString cache = QDir::cleanPath(PluginDirectories::marketplacesCachePath(userId));
    const QString clean = QDir::cleanPath(path);
    // The added slash keeps neighbours apart: with the cache at /c/m, "/c/m2/x.json" is outside.
    // Inside, "/c/m/acme/.dovivo-plugin/marketplace.json" gives /c/m/acme, and the lone file
    // "/c/m/acme" gives /c/m. Both paths are cleaned first, so ".." parts cannot fool the
    // comparison.
    if (!clean.startsWith(cache + u'/'))
        return {};
    const QString first = clean.mid(cache.size() + 1).section(u'/', 0, 0);
    const QString folder = QDir(cache).filePath(first);
    return folder == clean ? cache : folder;
}

// A catalog's bytes: a regular file of bounded size (a repository may commit a link to a device
// or a FIFO) and, kept in the cache, one that stays in its folder once links are followed.
// Blocking: on a worker.
RegularFileRead readCatalogBytes(const QString& userId, const QString& path)
{
    const QString within = cacheFolderOf(userId, path);
    // Checked on the resolved path, because a link inside a checkout can point anywhere while its
    // own path looks fine. A catalog outside the cache skips this: it is the user's own folder,
    // where links are theirs to make.
    if (!within.isEmpty() && !FsPaths::isWithinResolved(within, path)) {
        RegularFileRead refused;
        refused.status = RegularFileRead::Status::notRegular;
        return refused;
    }
    return readRegularFile(path, kMaxPluginJsonBytes);
}

PluginMarketplace readCatalog(const QString& userId, const QString& path)
{
    const RegularFileRead read = readCatalogBytes(userId, path);
    // Thrown outside the try, so a missing file keeps its own message; every failure below is
    // wrapped as a parse failure that names the path.
    if (read.status == RegularFileRead::Status::missing)
        throw pluginOperationError(QStringLiteral("Marketplace file not found at ") + path);
    try {
        if (read.status == RegularFileRead::Status::tooLarge)
            throw FormatError(QStringLiteral("Marketplace file is larger than %1 bytes").arg(kMaxPluginJsonBytes));
        if (!read.ok())
            throw FormatError(QStringLiteral("Marketplace file is not a regular file inside its marketplace"));
        const Json json = parsePluginJson(read.bytes);
        if (!json.is_object())
            throw FormatError(QStringLiteral("Marketplace file must hold a JSON object"));
        return PluginMarketplace::fromJson(json);
    } catch (...) {
        throw pluginOperationError(QStringLiteral("Failed to parse marketplace file at %1: %2").arg(path, failureText(std::current_exception())));
    }
}

// A git checkout that a known marketplace with this very source already keeps in the cache:
// fetched again in place (a pull), not cloned anew.
std::optional<QString> existingCheckout(const QString& userId, const MarketplaceSource& source, const QString& cache)
{
    for (const auto& [name, entry] : KnownMarketplacesFile::loadKnownMarketplaces(userId)) {
        if (entry.source != source)
            continue;
        const QString folder = QDir(cache).filePath(name);
        // The .git test matters because the folder may come from an archive download, which cannot
        // be pulled. For "acme" the entry must point below cache/acme/, and cache/acme is then
        // returned.
        if (entry.installLocation.startsWith(folder + u'/') && QFileInfo::exists(folder + QStringLiteral("/.git")))
            return folder;
    }
    return std::nullopt;
}

} // namespace

// Strict about types: a member that is present with the wrong type throws, while an absent or null
// one is left at its default. Only the name must be there. An exception leaves no half-read
// catalog behind, since the result is a local returned at the end.
PluginMarketplace PluginMarketplace::fromJson(const Json& object)
{
    PluginMarketplace m;
    const Json& name = catMember(object, "name");
    if (!name.is_string())
        throw FormatError(QStringLiteral("Marketplace must have a name"));
    m.name = QString::fromStdString(name.get<std::string>());
    // Validated here because the name later becomes a folder name in the cache.
    validateMarketplaceName(m.name);
    m.owner = PluginAuthor::fromJson(catMember(object, "owner"));
    const Json& plugins = catMember(object, "plugins");
    if (!plugins.is_null()) {
        if (!plugins.is_array())
            throw JsonTypeError(QStringLiteral("plugins must be a list"));
        for (const Json& p : plugins)
            m.plugins << PluginMarketplaceEntry::fromJson(p);
    }
    m.description = PluginJson::optString(object, "description");
    m.descriptionZh = PluginJson::optString(object, "description-zh");
    // Stays unset when absent, so toJson leaves the key out instead of writing false.
    if (const Json& f = catMember(object, "forceRemoveDeletedPlugins"); !f.is_null()) {
        if (!f.is_boolean())
            throw JsonTypeError(QStringLiteral("forceRemoveDeletedPlugins must be a boolean"));
        m.forceRemoveDeletedPlugins = f.get<bool>();
    }
    if (const Json& md = catMember(object, "metadata"); !md.is_null()) {
        if (!md.is_object())
            throw JsonTypeError(QStringLiteral("metadata must be an object"));
        m.metadata = PluginMarketplaceMetadata{PluginJson::optString(md, "pluginRoot"), PluginJson::optString(md, "version"),
                                               PluginJson::optString(md, "description")};
    }
    if (const Json& allow = catMember(object, "allowCrossMarketplaceDependenciesOn"); !allow.is_null()) {
        if (!allow.is_array())
            throw JsonTypeError(QStringLiteral("allowCrossMarketplaceDependenciesOn must be a list"));
        QStringList names;
        for (const Json& n : allow) {
            if (!n.is_string())
                throw JsonTypeError(QStringLiteral("allowCrossMarketplaceDependenciesOn must be a list of strings"));
            names << QString::fromStdString(n.get<std::string>());
        }
        // Assigned even when empty: an empty list in the file stays distinct from no list at all,
        // and toJson writes it back as [].
        m.allowCrossMarketplaceDependenciesOn = names;
    }
    return m;
}

// Writes the keys fromJson reads. "plugins" is written even when empty; unset optional members are
// left out.
Json PluginMarketplace::toJson() const
{
    Json out = Json::object();
    out["name"] = name;
    out["owner"] = owner.toJson();
    Json list = Json::array();
    for (const PluginMarketplaceEntry& e : plugins)
        list.push_back(e.toJson());
    out["plugins"] = list;
    PluginJson::putOpt(out, "description", description);
    PluginJson::putOpt(out, "description-zh", descriptionZh);
    if (forceRemoveDeletedPlugins)
        out["forceRemoveDeletedPlugins"] = *forceRemoveDeletedPlugins;
    if (metadata) {
        Json md = Json::object();
        PluginJson::putOpt(md, "pluginRoot", metadata->pluginRoot);
        PluginJson::putOpt(md, "version", metadata->version);
        PluginJson::putOpt(md, "description", metadata->description);
        out["metadata"] = md;
    }
    if (allowCrossMarketplaceDependenciesOn)
        out["allowCrossMarketplaceDependenciesOn"] = *allowCrossMarketplaceDependenciesOn;
    return out;
}

// The match is case-sensitive and the first of several equal names wins. The pointer goes into
// plugins: it is valid only while this object lives and that list is unchanged. Null means no such
// plugin.
const PluginMarketplaceEntry* PluginMarketplace::findPlugin(const QString& pluginName) const
{
    for (const PluginMarketplaceEntry& e : plugins)
        if (e.name == pluginName)
            return &e;
    return nullptr;
}

// Local time with milliseconds and no zone suffix, so two values written in different time zones
// cannot be ordered by comparing the text.
QString marketplaceTimestampNow() { return QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")); }

// Takes copies so that it can strip the headers before comparing: the same url with a new token is
// still the same origin, and adding it again is a refresh, not a clash of names.
bool sameMarketplaceOrigin(MarketplaceSource a, MarketplaceSource b)
{
    for (MarketplaceSource* s : {&a, &b})
        if (auto* url = std::get_if<UrlMarketplaceSource>(s))
            url->headers.reset();
    return a == b;
}

// Carries the contested name apart from the message, so a caller need not parse the text to learn
// which marketplace stands in the way.
MarketplaceNameTakenError::MarketplaceNameTakenError(const QString& marketplaceName)
    : Error(ErrorKind::generic, QStringLiteral("Exception: A marketplace named \"%1\" is already added from another source").arg(marketplaceName)),
      name(marketplaceName)
{
}

// Order matters here: the name that decides the final folder is known only after the catalog is
// fetched and parsed, so a download goes to a temporary place first. With replaceTaken a
// marketplace from another origin may be displaced; without it that case throws
// MarketplaceNameTakenError before the cached copy of that name is touched by the final move.
Task<CachedMarketplace> loadAndCacheMarketplace(QString userId, MarketplaceSource source, bool replaceTaken)
{
    const QString cache = PluginDirectories::marketplacesCachePath(userId);
    makeOwnerOnlyFolders(cache);
    // location is the fetched folder or file as a whole, catalogPath the catalog within it. For a
    // url source they are the same file; for a file source location stays empty.
    QString location;
    QString catalogPath;
    // True while location is a throwaway copy that a failure must delete. It is set before each
    // fetch starts, so a half-finished download is removed too, and it stays false for the user's
    // own folders and for a reused checkout.
    bool temporary = false;
    const bool inPlace = std::holds_alternative<FileMarketplaceSource>(source) || std::holds_alternative<DirectoryMarketplaceSource>(source);
    std::exception_ptr failure;
    CachedMarketplace result;
    try {
        if (const auto* s = std::get_if<SettingsMarketplaceSource>(&source)) {
            validateMarketplaceName(s->name);
            // Written directly under its final name, as the settings already give it; location
            // then equals the final folder and the move below is skipped.
            location = QDir(cache).filePath(s->name);
            catalogPath = QDir(location).filePath(defaultCatalogPath());
            Json catalog = Json::object();
            catalog["name"] = s->name;
            catalog["owner"] = s->owner ? s->owner->toJson() : Json{{"name", "settings"}};
            Json plugins = Json::array();
            for (const SettingsMarketplacePlugin& p : s->plugins)
                plugins.push_back(p.toJson());
            catalog["plugins"] = plugins;
            // A folder left under this name by an earlier catalog may hold links.
            const AtomicWriteResult written = writeConfinedFile(cache, pathBelow(cache, catalogPath).value_or(QString()), toJsonBytesPretty(catalog, 2));
            if (!written)
                throw Error(ErrorKind::file, QStringLiteral("Cannot write %1: %2").arg(catalogPath, written.error));
        } else if (std::holds_alternative<HostPatternMarketplaceSource>(source) || std::holds_alternative<PathPatternMarketplaceSource>(source)) {
            throw FormatError(QStringLiteral("Unsupported marketplace source type"));
        } else if (std::holds_alternative<NpmMarketplaceSource>(source)) {
            throw FormatError(QStringLiteral("NPM marketplace sources not yet implemented"));
        } else if (const auto* d = std::get_if<DirectoryMarketplaceSource>(&source)) {
            // Made absolute because the path is recorded as the install location and read again
            // later, when the working directory may differ.
            location = QFileInfo(d->path).absoluteFilePath();
            catalogPath = QDir(location).filePath(defaultCatalogPath());
        } else if (const auto* f = std::get_if<FileMarketplaceSource>(&source)) {
            catalogPath = QFileInfo(f->path).absoluteFilePath();
        } else if (const auto* z = std::get_if<ZipMarketplaceSource>(&source)) {
            location = QDir(cache).filePath(uniqueTempName());
            temporary = true;
            co_await cacheFromZip(z->url, location);
            catalogPath = locateMarketplaceJson(location);
        } else if (std::holds_alternative<GitMarketplaceSource>(source) || std::holds_alternative<GithubMarketplaceSource>(source)) {
            QString url;
            std::optional<QString> ref, path;
            if (const auto* g = std::get_if<GitMarketplaceSource>(&source)) {
                url = g->url;
                ref = g->ref;
                path = g->path;
            } else {
                const auto& gh = std::get<GithubMarketplaceSource>(source);
                url = QStringLiteral("https://") + pluginGitHosts().primary + u'/' + gh.repo + QStringLiteral(".git");
                ref = gh.ref;
                path = gh.path;
            }
            if (const std::optional<QString> checkout = existingCheckout(userId, source, cache)) {
                // temporary stays false, so a failed update does not delete the copy the user
                // already has.
                location = *checkout;
            } else {
                location = QDir(cache).filePath(uniqueTempName());
                temporary = true;
            }
            co_await cacheFromGit(url, location, ref);
            const QString relative = path.value_or(defaultCatalogPath());
            // Cleaning folds ".." before the prefix test: "a/../m.json" stays inside as m.json,
            // while "../m.json" or an absolute path elsewhere fails it. The test looks at the text
            // of the path only; links are followed and checked when readCatalogBytes reads it.
            catalogPath = QDir::cleanPath(QDir(location).filePath(relative));
            if (!catalogPath.startsWith(QDir::cleanPath(location) + u'/'))
                throw FormatError(QStringLiteral("Marketplace path escapes the repository: ") + relative);
        } else if (const auto* u = std::get_if<UrlMarketplaceSource>(&source)) {
            location = QDir(cache).filePath(uniqueTempName() + QStringLiteral(".json"));
            temporary = true;
            const StringPairs headers = u->headers ? *u->headers : StringPairs();
            co_await cacheFromUrl(u->url, location, headers);
            catalogPath = location;
        }
        // userId and catalogPath are captured by copy, as the lambda runs on another thread.
        Task<PluginMarketplace> reading = onWorker<PluginMarketplace>([userId, catalogPath] { return readCatalog(userId, catalogPath); });
        result.marketplace = co_await std::move(reading);
        // Loaded after the fetch, so the checks below see marketplaces added while it ran.
        const KnownMarketplaces known = KnownMarketplacesFile::loadKnownMarketplaces(userId);
        // A holder with the same origin is simply refreshed; only the same name from a different
        // origin is a clash.
        if (!replaceTaken)
            if (const KnownMarketplace* holder = findKnownMarketplace(known, result.marketplace.name); holder && !sameMarketplaceOrigin(holder->source, source))
                throw MarketplaceNameTakenError(result.marketplace.name);
        // "Acme" reads as "acme" beside its plugins, and where the disk folds case it would
        // replace the checkout of "acme": on any disk, one is taken as the other. A replacement
        // agreed to cannot take it either: it would sit beside "acme" rather than replace it.
        for (const auto& [name, entry] : known)
            if (name != result.marketplace.name && name.compare(result.marketplace.name, Qt::CaseInsensitive) == 0) {
                // Names the marketplace already added ("acme"), not the one in the fetched catalog
                // ("Acme").
                if (!replaceTaken)
                    throw MarketplaceNameTakenError(name);
                throw FormatError(QStringLiteral("Marketplace \"%1\" differs from the added marketplace \"%2\" only in letter case; remove \"%2\" first")
                                      .arg(result.marketplace.name, name));
            }
        if (!inPlace) {
            const QString final = QDir(cache).filePath(result.marketplace.name);
            // Already equal for a settings catalog and for a checkout updated in place. If the
            // checkout's catalog now carries another name, the paths differ and the folder moves
            // to the new name.
            if (QDir::cleanPath(location) != QDir::cleanPath(final)) {
                try {
                    // Both values are taken before the move, while location still exists. A
                    // catalog at temp_x/.dovivo-plugin/marketplace.json gives the relative path
                    // ".dovivo-plugin/marketplace.json", which is appended to the final folder
                    // afterwards.
                    const QString relative = QDir(location).relativeFilePath(catalogPath);
                    const bool isFile = QFileInfo(location).isFile();
                    // The copy fetched before may be a checkout of thousands of files: on a worker.
                    std::function<void()> place = [location, final] {
                        // The removal reports no failure, hence the check after it: a rename does
                        // not replace what is already there. Both paths lie in the cache folder.
                        removePathQuietly(final);
                        if (QFileInfo::exists(final))
                            throw Error(ErrorKind::file, QStringLiteral("cannot delete ") + final);
                        if (!QDir().rename(location, final))
                            throw Error(ErrorKind::file, QStringLiteral("cannot rename %1 to %2").arg(location, final));
                    };
                    co_await onWorker<void>(std::move(place));
                    // A url catalog is a lone file, so it becomes the entry itself: temp_x.json is
                    // renamed to "acme", without the extension.
                    catalogPath = isFile || relative == u"." ? final : QDir(final).filePath(relative);
                    location = final;
                    // Cleared only once the move has succeeded. From here the copy is the cache
                    // entry, and the cleanup below must not delete it.
                    temporary = false;
                } catch (...) {
                    // Still passes through the outer catch, which removes the temporary copy
                    // before the error reaches the caller.
                    throw pluginOperationError(QStringLiteral("Failed to finalize marketplace cache. Please manually delete %1 if it exists and try "
                                                        "again. (%2)")
                                             .arg(final, failureText(std::current_exception())));
                }
            }
        }
        // This is the path of the catalog file, not of its folder; the cached readers open it as
        // it stands.
        result.installLocation = catalogPath;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (temporary)
            removePathQuietly(location);
        std::rethrow_exception(failure);
    }
    co_return result;
}

// Blocks on the disk. A missing, oversized, misplaced or malformed catalog all give nullopt, so
// callers can skip it or fetch again without telling the cases apart.
std::optional<PluginMarketplace> readCachedMarketplace(const QString& userId, const QString& path)
{
    try {
        const RegularFileRead read = readCatalogBytes(userId, path);
        if (!read.ok())
            return std::nullopt;
        const Json json = parsePluginJson(read.bytes);
        if (!json.is_object())
            return std::nullopt;
        return PluginMarketplace::fromJson(json);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Not a coroutine itself: it hands back the worker's task, and the lambda owns copies of both
// strings because this function's parameters are gone before the task finishes.
Task<std::optional<PluginMarketplace>> readCachedMarketplaceOnWorker(QString userId, QString path)
{
    return onWorker<std::optional<PluginMarketplace>>([userId, path] { return readCachedMarketplace(userId, path); });
}

// Answers from the cache whenever the catalog there can be read, without asking whether the source
// has changed; only an unusable copy leads to a fetch. An unknown name throws.
Task<PluginMarketplace> getMarketplace(QString userId, QString name)
{
    // Comes before the known marketplaces are loaded, because their url sources get their headers
    // from the copy this call fills; a refetch would otherwise go out without them.
    co_await loadMarketplaceHeaders(userId);
    const KnownMarketplaces known = KnownMarketplacesFile::loadKnownMarketplaces(userId);
    const KnownMarketplace* entry = findKnownMarketplace(known, name);
    if (!entry)
        throw Error(ErrorKind::generic, marketplaceNotFoundMessage(name, known));
    const KnownMarketplace old = *entry;
    Task<std::optional<PluginMarketplace>> reading = readCachedMarketplaceOnWorker(userId, old.installLocation);
    const std::optional<PluginMarketplace> cached = co_await std::move(reading);
    if (cached)
        co_return *cached;
    const CachedMarketplace fetched = co_await loadAndCacheMarketplace(userId, old.source);
    // The source and the user's autoUpdate choice are carried over, as the entry is built anew;
    // only the location and the timestamp change.
    const KnownMarketplace refreshed{old.source, fetched.installLocation, marketplaceTimestampNow(), old.autoUpdate};
    Task<void> recording = KnownMarketplacesFile::upsertKnownMarketplaceOnWorker(userId, name, refreshed);
    co_await std::move(recording);
    co_return fetched.marketplace;
}

// The variant that never fetches and blocks the calling thread for its reads. An unknown name and
// an unreadable catalog both give nullopt.
std::optional<PluginMarketplace> readMarketplaceCatalog(const QString& userId, const QString& name)
{
    const KnownMarketplaces known = KnownMarketplacesFile::loadKnownMarketplaces(userId);
    const KnownMarketplace* entry = findKnownMarketplace(known, name);
    if (!entry)
        return std::nullopt;
    return readCachedMarketplace(userId, entry->installLocation);
}

} // namespace tallisk
