/*
 * Turns MCPB bundles into server configurations. loadMcpServersFromMcpb is the outer call: it gets
 * the bundle's hash, awaits loadMcpbFile and sorts a failure into an error kind. loadMcpbFile
 * reuses a recorded extraction when it still fits; otherwise it downloads if needed, extracts on a
 * worker and writes the metadata last. Beside that, a process-wide table remembers file hashes by
 * stamp. Bundles first met on the application thread are queued for a worker, and listeners are
 * called once it is done. Table and queue each have a mutex of their own.
 */
#include "plugin_system/plugin_mcpb_handler.h"

#include "plugin_system/dxt/dxt_mcp_config.h"
#include "plugin_system/dxt/dxt_zip.h"
#include "plugin_system/plugin_directories.h"
#include "plugin_system/plugin_installers.h"
#include "plugin_system/plugin_json.h"
#include "plugin_system/plugin_options_storage.h"
#include "utils/async/completer.h"
#include "utils/async/future.h"
#include "utils/async/timeout.h"
#include "utils/error.h"
#include "utils/failures.h"
#include "platform/standard_folders.h"
#include "utils/files/confined_file.h"
#include "utils/files/owner_only_files.h"
#include "utils/files/regular_file.h"
#include "utils/network_error.h"
#include "utils/async/on_worker.h"

#include <QtConcurrent/QtConcurrentRun>
#include <QtCore/QCryptographicHash>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QHash>
#include <QtCore/QMutex>
#include <QtCore/QPointer>
#include <QtCore/QCoreApplication>
#include <QtCore/QRegularExpression>
#include <QtCore/QSet>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>
#include <QtCore/QThreadPool>
#include <QtCore/QTimer>
#include <QtCore/QUrl>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkReply>
#include <QtNetwork/QNetworkRequest>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

namespace tallisk {

namespace {

// Only names files in the cache and says nothing about content. The whole source goes in, fragment
// included, so a URL with a new pin gets a new metadata file and a new archive name.
QString mcpbMd5Hex8(const QString& source)
{
    return QString::fromLatin1(QCryptographicHash::hash(source.toUtf8(), QCryptographicHash::Md5).toHex().left(8));
}

// "x.mcpb#sha256=ab" gives "x.mcpb"; text without "#" comes back unchanged.
QString mcpbWithoutFragment(const QString& source)
{
    const qsizetype hash = source.indexOf(u'#');
    return hash < 0 ? source : source.left(hash);
}

// Local time without an offset, which mcpbParseTime reads back as local time. The milliseconds are
// kept because checkMcpbChanged compares at that precision.
QString mcpbTimeText(const QDateTime& t)
{
    return t.toLocalTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
}

// A missing or malformed time reads as now, so a bad time alone does not void the metadata.
QDateTime mcpbParseTime(const Json& json, const char* key)
{
    const auto it = json.find(key);
    if (it != json.end() && it->is_string()) {
        QDateTime t = QDateTime::fromString(QString::fromStdString(it->get<std::string>()), Qt::ISODateWithMs);
        if (t.isValid())
            return t;
    }
    return QDateTime::currentDateTime();
}

// Whatever does not fit gives none, which callers treat as "not extracted yet"; the bundle is then
// extracted again and the metadata rewritten.
std::optional<McpbCacheMetadata> loadMcpbCacheMetadata(const QString& cacheDir, const QString& source)
{
    const QString path = mcpbMetadataPath(cacheDir, source);
    if (!QFileInfo(path).isFile())
        return std::nullopt;
    std::optional<McpbCacheMetadata> m;
    try {
        m = McpbCacheMetadata::fromJson(readPluginJsonFile(path));
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // Only the folder this cache names by content, itself no link, is taken as the extraction.
    static const QRegularExpression hash(QStringLiteral("^[0-9a-f]{16}$"));
    // Sixteen digits is the length checkAndExtractMcpb cuts the hash to. The pattern also keeps
    // separators and ".." out of the folder name built from it.
    if (!m || !hash.match(m->contentHash).hasMatch())
        return std::nullopt;
    const QString own = cacheDir + u'/' + m->contentHash;
    // Both paths are cleaned before comparing, so a doubled slash makes no difference. The link
    // test is made on the path built here, which is also the one handed out.
    if (QDir::cleanPath(m->extractedPath) != QDir::cleanPath(own) || QFileInfo(own).isSymLink() || QFileInfo(own).isJunction())
        return std::nullopt;
    m->extractedPath = own;
    return m;
}

// Throws when the write fails, and with it fails the load that has just extracted the bundle.
void saveMcpbCacheMetadata(const QString& cacheDir, const QString& source, const McpbCacheMetadata& metadata)
{
    const QString path = mcpbMetadataPath(cacheDir, source);
    const AtomicWriteResult written = writeConfinedFile(cacheDir, QFileInfo(path).fileName(), toJsonBytesPretty(metadata.toJson(), 2));
    if (!written)
        throw Error(ErrorKind::file, QStringLiteral("Cannot write %1: %2").arg(path, written.error));
}

// SHA-256 of a file, read in blocks; empty when it cannot be read.
QString mcpbFileSha256(const QString& path)
{
    // A FIFO planted under the bundle's name would hold the open.
    if (!isRegularFile(path))
        return {};
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // A read that breaks off gives an empty text, never the hash of a part.
    if (!hash.addData(&file))
        return {};
    return QString::fromLatin1(hash.result().toHex());
}

// One version of a file on disk. Any write moves its change time, which no user can set back,
// so an unchanged stamp means the bytes last hashed.
struct FileStamp {
    // Device and inode say which file it is; size and the two times say which version of it.
    quint64 device = 0;
    quint64 inode = 0;
    qint64 size = 0;
    qint64 modifiedNs = 0;
    qint64 changedNs = 0;
    bool operator==(const FileStamp&) const = default;
};

// Follows links, so the stamp is that of the target. Anything but a regular file has none.
std::optional<FileStamp> fileStamp(const QString& path)
{
#ifdef Q_OS_UNIX
    struct stat st;
    if (::stat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    // Seconds and nanoseconds are joined into one 64-bit count, so two writes within the same
    // second can still differ.
    return FileStamp{quint64(st.st_dev), quint64(st.st_ino), qint64(st.st_size),
                     qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                     qint64(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
#else
    // Without a stamp nothing is remembered or queued: rememberedMcpbSha256 then hashes in the
    // call itself, on whichever thread it runs.
    Q_UNUSED(path);
    return std::nullopt;
#endif
}

// The SHA-256 a bundle had when its stamp was last the same, else hashed now. Every load lists a
// bundle by its hash on the caller's thread; a large one is read once per version, not per load.
// What is extracted is hashed again, from its bytes, before and after (checkAndExtractAgreedMcpb).
struct RememberedSha256 {
    FileStamp stamp;
    QString sha256;
};
// Guards rememberedHashes; hold it for each access. As a local static it exists from first use,
// whatever the order in which other statics start.
QMutex& rememberedMutex()
{
    static QMutex mutex;
    return mutex;
}
QHash<QString, RememberedSha256>& rememberedHashes()
{
    static QHash<QString, RememberedSha256> remembered;
    return remembered;
}
// By the file itself, not its name: a version folder filled beside its place and then renamed
// keeps what its copy hashed.
QString rememberedKey(const FileStamp& stamp) { return QStringLiteral("%1:%2").arg(stamp.device).arg(stamp.inode); }

// True only on the application object's thread. Without an application it is false, and hashes are
// read in place.
bool onTheLoop()
{
    const QCoreApplication* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

// Open McpbHashesReadHere scopes on this thread.
thread_local int readHere = 0;

// Bundles a load on the loop found unhashed: hashed by one read-ahead on a worker, after which
// whoever listens loads again.
struct UnreadBundles {
    QMutex mutex;
    // A set, so a bundle noted by several loads before the worker takes it is hashed once.
    QSet<QString> paths;
    // True from the note that starts a worker until that worker finds nothing left; it keeps a
    // second one from starting.
    bool reading = false;
    // Only grows. Comparing it before and after a load tells whether that load met an unhashed
    // bundle.
    quint64 notes = 0;
    quint64 nextListener = 0;
    QHash<quint64, std::function<void()>> listeners;
};
UnreadBundles& unread()
{
    static UnreadBundles u;
    return u;
}

void readNotedBundles();

// An empty result has two meanings: the file could not be read, or it was queued for the worker
// and the hash is not there yet. A change in mcpbHashesNotedUnread points to the second.
QString rememberedMcpbSha256(const QString& path)
{
    const std::optional<FileStamp> before = fileStamp(path);
    if (before) {
        const QMutexLocker lock(&rememberedMutex());
        // The key finds the file and the full stamp then has to match, so a file rewritten in
        // place misses here. Its new hash later replaces the old entry under the same key.
        if (const auto it = rememberedHashes().constFind(rememberedKey(*before)); it != rememberedHashes().constEnd() && it->stamp == *before)
            return it->sha256;
    }
    // A large bundle takes seconds to read: never on the loop. The load that asked holds the plugin
    // back until the read-ahead has it.
    if (before && onTheLoop() && readHere == 0) {
        UnreadBundles& u = unread();
        bool start = false;
        {
            const QMutexLocker lock(&u.mutex);
            u.paths.insert(path);
            ++u.notes;
            // Sets the flag and looks at its old value in one step under the lock: of three
            // bundles noted in a row, only the first starts a worker.
            start = !std::exchange(u.reading, true);
        }
        if (start)
            (void)QtConcurrent::run(blockingWorkPool(), readNotedBundles);
        return {};
    }
    const QString sha256 = mcpbFileSha256(path);
    // Kept only when the file held still while it was read; a file that could not be read is kept
    // as such, so a load does not ask for it again until it changes.
    if (before && fileStamp(path) == before) {
        // The lock is taken again only for the insert. Two threads may hash the same file at once,
        // which costs time but stores the same value.
        const QMutexLocker lock(&rememberedMutex());
        rememberedHashes().insert(rememberedKey(*before), RememberedSha256{*before, sha256});
    }
    return sha256;
}

// On a worker: hashes what loads on the loop noted, then tells the listeners on the loop.
void readNotedBundles()
{
    UnreadBundles& u = unread();
    for (;;) {
        QSet<QString> paths;
        {
            const QMutexLocker lock(&u.mutex);
            // The set is taken out whole and hashed without the lock, so loads can go on noting
            // bundles meanwhile; the next round picks those up.
            paths.swap(u.paths);
            // The flag falls under the same lock that saw the set empty. A note made at that
            // moment is therefore either seen here or finds the flag down and starts a new worker;
            // none is left lying.
            if (paths.isEmpty()) {
                u.reading = false;
                break;
            }
        }
        for (const QString& path : paths)
            (void)rememberedMcpbSha256(path);
    }
    // Queued to the application's thread, so listeners run there and not on the worker.
    if (QCoreApplication* app = QCoreApplication::instance())
        QMetaObject::invokeMethod(
            app,
            [] {
                QList<quint64> ids;
                {
                    const QMutexLocker lock(&unread().mutex);
                    ids = unread().listeners.keys();
                }
                // One call may end another listener: each is looked up as it comes.
                for (const quint64 id : ids) {
                    // Copied out and called without the lock: a listener may add or stop
                    // listeners, and locking this non-recursive mutex again on the same thread
                    // would hang. A listener stopped meanwhile comes back empty and is skipped.
                    std::function<void()> call;
                    {
                        const QMutexLocker lock(&unread().mutex);
                        call = unread().listeners.value(id);
                    }
                    if (call)
                        call();
                }
            },
            Qt::QueuedConnection);
}

// Options that do not satisfy the manifest are no failure here: the manifest comes back without a
// server configuration. A manifest that asks for no options goes on with an empty object.
McpbLoadResult buildMcpbResult(const QString& folder, const McpbManifest& manifest, const QString& pluginId)
{
    Json values = Json::object();
    if (manifest.userConfig && !manifest.userConfig->isEmpty()) {
        values = loadMcpServerUserConfig(pluginId, manifest.name).value_or(Json::object());
        if (!validateUserConfig(values, *manifest.userConfig).valid())
            return {manifest, std::nullopt};
    }
    return {manifest, getMcpConfigForManifest(folder, manifest, getSystemDirectories(), values)};
}

struct McpbExtracted {
    McpbManifest manifest;
    QString contentHash;
    QString folder;
};

// The blocking part of a load: hash, check, extract. Runs on a worker.
McpbExtracted checkAndExtractMcpb(const QString& archive, const QString& cacheDir, const QString& fullHash)
{
    // A hash passed in is taken as already checked by the caller, which spares a second read of
    // the archive. An empty one means hash now.
    const QString sha = fullHash.isEmpty() ? mcpbFileSha256(archive) : fullHash;
    if (sha.isEmpty())
        throw Error(ErrorKind::file, QStringLiteral("Cannot read %1").arg(archive));
    // The first sixteen hex digits name the folder, the form loadMcpbCacheMetadata insists on.
    const QString contentHash = sha.left(16);
    // The manifest is read and validated before anything is written, so a bundle with a bad one
    // leaves an earlier extraction untouched.
    const DxtArchiveListing listing = scanDxtArchive(archive);
    if (!listing.manifest)
        throw FormatError(QStringLiteral("No manifest.json found in MCPB file"));
    McpbManifest manifest = parseAndValidateManifestFromBytes(*listing.manifest);
    if (!manifest.server.mcpConfig)
        throw FormatError(QStringLiteral("MCPB manifest for \"%1\" does not define a server configuration").arg(manifest.name));
    const QString folder = cacheDir + u'/' + contentHash;
    // Made fresh each time: an extraction holds the bundle's files and nothing else.
    QTemporaryDir staging(folder + QStringLiteral(".new-XXXXXX"));
    if (!staging.isValid())
        throw Error(ErrorKind::file, QStringLiteral("Cannot create a folder in %1: %2").arg(cacheDir, staging.errorString()));
    // The staging folder lies beside its target, so the later rename only moves a name, and an
    // extraction that breaks off never shows under the final one.
    extractDxtArchive(archive, staging.path());
    // The old folder goes first because QDir::rename does not replace an existing one. If either
    // step fails, staging is still set to remove itself.
    if (!PluginDirectories::removeTreeNoFollow(folder) || !QDir().rename(staging.path(), folder))
        throw Error(ErrorKind::file, QStringLiteral("Cannot replace the extraction %1").arg(folder));
    // After the rename nothing lies under the staging name, so there is nothing left for its
    // destructor to remove.
    staging.setAutoRemove(false);
    return {std::move(manifest), contentHash, folder};
}

// A bundle of the plugin's own folder is extracted only while it holds the bytes its consent was
// checked on, before and after the extraction; otherwise its folder goes again.
McpbExtracted checkAndExtractAgreedMcpb(const QString& archive, const QString& cacheDir, const QString& agreedSha256)
{
    const auto changed = [&] {
        return Error(ErrorKind::file, QStringLiteral("MCPB file %1 changed after it was agreed to").arg(archive));
    };
    // Checked first so that a changed bundle is not even opened as an archive.
    if (mcpbFileSha256(archive) != agreedSha256)
        throw changed();
    McpbExtracted extracted = checkAndExtractMcpb(archive, cacheDir, agreedSha256);
    // Extraction opens the file by name again, apart from the hashing above; only a second hash
    // shows a change made in between.
    if (mcpbFileSha256(archive) != agreedSha256) {
        // The metadata has not been written at this point, so removing the folder is all there is
        // to undo.
        QDir(extracted.folder).removeRecursively();
        throw changed();
    }
    return extracted;
}

// Reads at most one byte beyond the limit: memory stays bounded, and a file that is too large
// still shows as longer than allowed.
McpbManifest readExtractedMcpbManifest(const QString& folder)
{
    QFile file(folder + QStringLiteral("/manifest.json"));
    if (!file.open(QIODevice::ReadOnly))
        throw Error(ErrorKind::file, QStringLiteral("Cannot read %1").arg(file.fileName()));
    return parseAndValidateManifestFromBytes(file.read(kMaxPluginJsonBytes + 1));
}

} // namespace

// The three texts are required; the times may be missing and then read as now.
std::optional<McpbCacheMetadata> McpbCacheMetadata::fromJson(const Json& json)
{
    if (!json.is_object())
        return std::nullopt;
    for (const char* key : {"source", "contentHash", "extractedPath"})
        if (!json.contains(key) || !json[key].is_string())
            return std::nullopt;
    McpbCacheMetadata m;
    m.source = QString::fromStdString(json["source"].get<std::string>());
    m.contentHash = QString::fromStdString(json["contentHash"].get<std::string>());
    m.extractedPath = QString::fromStdString(json["extractedPath"].get<std::string>());
    m.cachedAt = mcpbParseTime(json, "cachedAt");
    m.lastChecked = mcpbParseTime(json, "lastChecked");
    return m;
}

// The keys have to stay those fromJson looks for, or stored metadata no longer loads and bundles
// are extracted again.
Json McpbCacheMetadata::toJson() const
{
    return Json{{"source", source},
                {"contentHash", contentHash},
                {"extractedPath", extractedPath},
                {"cachedAt", mcpbTimeText(cachedAt)},
                {"lastChecked", mcpbTimeText(lastChecked)}};
}

// Decided by the lower-case prefix alone; any other text is taken as a path below the plugin's
// folder.
bool isMcpbUrl(const QString& source)
{
    return source.startsWith(QLatin1String("http://")) || source.startsWith(QLatin1String("https://"));
}

// Accepts "tools.mcpb", "tools.MCPB" and "tools.mcpb.dxt", but not "tools.dxt". The fragment is
// cut only from URLs, since "#" may be part of a file's name.
bool isMcpbSource(const QString& source)
{
    static const QRegularExpression re(QStringLiteral("\\.mcpb(\\.dxt)?$"), QRegularExpression::CaseInsensitiveOption);
    return re.match(isMcpbUrl(source) ? mcpbWithoutFragment(source) : source).hasMatch();
}

// Finds the pin alone ("#sha256=...") or among other fields ("#a=b&sha256=..."). Exactly 64 hex
// digits must be followed by "&" or the end; 63 or 65 give none. Lower case is needed because
// computed hashes are lower-case text and are compared as such.
std::optional<QString> mcpbExpectedSha256(const QString& source)
{
    static const QRegularExpression re(QStringLiteral("#(?:.*&)?sha256=([0-9A-Fa-f]{64})(?:&|$)"));
    if (!isMcpbUrl(source))
        return std::nullopt;
    const QRegularExpressionMatch m = re.match(source);
    if (!m.hasMatch())
        return std::nullopt;
    return m.captured(1).toLower();
}

// The same sixteen digits checkAndExtractMcpb uses for the folder, here from bytes already in
// memory.
QString generateContentHash(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex().left(16));
}

QString mcpbCacheDir(const QString& pluginFolder)
{
    // The application's own, never below the plugin's folder: whatever the plugin shipped there
    // (an extraction, its metadata) would run in place of the bundle the user agreed to.
    const QByteArray key = QDir::cleanPath(QFileInfo(pluginFolder).absoluteFilePath()).toUtf8();
    // One folder for each plugin folder. The path is made absolute and cleaned before hashing, so
    // a trailing slash leads to the same cache, while a plugin at another path starts with an
    // empty one.
    return QDir(StandardFolders::applicationSupport())
        .filePath(QStringLiteral("plugin-bundles/")
                  + QString::fromLatin1(QCryptographicHash::hash(key, QCryptographicHash::Sha256).toHex().left(32)));
}

QString mcpbMetadataPath(const QString& cacheDir, const QString& source)
{
    return cacheDir + u'/' + mcpbMd5Hex8(source) + QStringLiteral(".metadata.json");
}

// Answers from the last recorded extraction without comparing it with the bundle, and downloads
// nothing. Missing metadata, a missing folder or a bad manifest all give none.
std::optional<QString> extractedMcpbServerName(const QString& pluginFolder, const QString& source)
{
    try {
        const std::optional<McpbCacheMetadata> metadata = loadMcpbCacheMetadata(mcpbCacheDir(pluginFolder), source);
        if (!metadata || !QFileInfo(metadata->extractedPath).isDir())
            return std::nullopt;
        return readExtractedMcpbManifest(metadata->extractedPath).name;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// True means the bundle has to be extracted again, which includes the case where it never was.
bool checkMcpbChanged(const QString& source, const QString& pluginFolder)
{
    const std::optional<McpbCacheMetadata> metadata = loadMcpbCacheMetadata(mcpbCacheDir(pluginFolder), source);
    if (!metadata || !QFileInfo(metadata->extractedPath).isDir())
        return true;
    // A URL has no local time to compare; loadMcpbFile holds its extraction to the pinned hash
    // instead.
    if (isMcpbUrl(source))
        return false;
    const QFileInfo file(pluginFolder + u'/' + source);
    if (!file.exists())
        return true;
    // An equal time counts as unchanged: modified at 1000 and cached at 1000 gives false, modified
    // at 1001 gives true.
    return file.lastModified().toMSecsSinceEpoch() > metadata->cachedAt.toMSecsSinceEpoch();
}

// The reply's signals feed the hash and the file while the coroutine waits on done. The first
// failure is kept in a shared slot, and the target's name is taken only after transfer and hash
// have both succeeded.
Task<void> downloadMcpb(QString url, QString target, QString expectedSha256)
{
    auto file = std::make_shared<ConfinedFile>(QFileInfo(target).path(), QFileInfo(target).fileName());
    // Tested before the request goes out, so an unwritable cache costs no transfer.
    if (!file->isOpen())
        throw Error(ErrorKind::file, QStringLiteral("Cannot write %1: %2").arg(target, file->error()));
    auto hash = std::make_shared<QCryptographicHash>(QCryptographicHash::Sha256);
    // Checked for the first address here; the redirect handler does the same for each later one.
    requirePluginTransport(mcpbWithoutFragment(url));
    QNetworkAccessManager manager;
    QNetworkRequest request{QUrl(mcpbWithoutFragment(url))};
    // Each hop is held to the plugin transport rule before it is followed.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::UserVerifiedRedirectPolicy);
    QPointer<QNetworkReply> reply = manager.get(request);
    Completer<void> done;
    auto failure = std::make_shared<std::exception_ptr>();
    // The first failure wins. It has to be stored before the abort, because abort makes the reply
    // finish with an error of its own that would hide the cause, such as the timeout.
    auto fail = [failure, reply](std::exception_ptr e) {
        if (!*failure)
            *failure = std::move(e);
        if (reply && reply->isRunning())
            reply->abort();
    };
    QObject::connect(reply, &QNetworkReply::redirected, reply, [reply, fail](const QUrl& to) {
        try {
            requirePluginTransport(to.toString());
            // Under this policy the reply waits at each redirect until this signal is sent; on a
            // refusal it is aborted instead.
            Q_EMIT reply->redirectAllowed();
        } catch (...) {
            fail(std::current_exception());
        }
    });
    auto statusOk = [&]() -> bool {
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        // Status 0 means no HTTP status arrived, as when the connection failed. That is left to
        // reply->error() in the finished handler.
        if (status != 0 && (status < 200 || status > 299)) {
            // The error page is dropped, not cut off: the reply ends on its own.
            if (!*failure)
                *failure = std::make_exception_ptr(NetworkError(
                    NetworkFailure::httpStatus, QStringLiteral("Failed to download MCPB file from %1: HTTP %2").arg(url).arg(status), url, status));
            return false;
        }
        return true;
    };
    qint64 received = 0;
    auto take = [&] {
        if (*failure || !statusOk()) {
            // Read and thrown away, so the body of a failed reply does not pile up in memory.
            reply->readAll();
            return;
        }
        const QByteArray chunk = reply->readAll();
        received += chunk.size();
        // Counted before the chunk is hashed or written, so the file never grows past the limit,
        // whatever length the server announced.
        if (received > kMcpbMaxDownloadBytes) {
            fail(std::make_exception_ptr(Error(ErrorKind::network, QStringLiteral("download of %1 is larger than %2 bytes").arg(url).arg(kMcpbMaxDownloadBytes))));
            return;
        }
        hash->addData(chunk);
        if (!file->write(chunk))
            fail(std::make_exception_ptr(Error(ErrorKind::file, QStringLiteral("Cannot write %1: %2").arg(target, file->error()))));
    };
    // Limits the whole transfer: arriving data does not restart it, so a slow but steady download
    // ends too.
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, [&] {
        fail(std::make_exception_ptr(TimeoutError(QStringLiteral("download of %1 took longer than %2 s").arg(url).arg(kMcpbDownloadTimeoutMs / 1000))));
    });
    timer.start(kMcpbDownloadTimeoutMs);
    QObject::connect(reply, &QNetworkReply::readyRead, take);
    QObject::connect(reply, &QNetworkReply::finished, [&] {
        timer.stop();
        // Picks up bytes that came with the end of the reply, and looks at the status even when
        // the body was empty.
        take();
        // Used only when nothing more exact is known: an HTTP 404 keeps the error with its status
        // from statusOk.
        if (!*failure && reply->error() != QNetworkReply::NoError)
            *failure = std::make_exception_ptr(NetworkError(NetworkError::failureOf(reply->error()),
                                                            QStringLiteral("download of %1 failed: %2").arg(url, reply->errorString()), url));
        if (*failure)
            done.completeError(*failure);
        else
            done.complete();
    });
    // Held back instead of thrown at once, so that success and failure both pass through the
    // clean-up of the reply below.
    std::exception_ptr error;
    try {
        co_await done.future();
    } catch (...) {
        error = std::current_exception();
    }
    // The handlers point into this frame: none may run once it is gone.
    if (reply) {
        QObject::disconnect(reply, nullptr, nullptr, nullptr);
        delete reply.data();
    }
    if (!error) {
        // The hash was built up chunk by chunk from the bytes written, so the file is not read
        // again. The comparison is of lower-case text.
        const QString got = QString::fromLatin1(hash->result().toHex());
        if (got != expectedSha256)
            error = std::make_exception_ptr(Error(
                ErrorKind::network,
                QStringLiteral("the downloaded file from %1 has SHA-256 %2, not the expected %3").arg(url, got, expectedSha256)));
    }
    if (!error) {
        // Only a complete file that matched takes the name.
        if (const AtomicWriteResult written = file->commit(); !written)
            error = std::make_exception_ptr(Error(ErrorKind::file, QStringLiteral("Cannot write %1: %2").arg(target, written.error)));
    }
    if (error)
        std::rethrow_exception(error);
}

// Lets code that wrote a bundle and already knows its hash enter it, so the next load need not
// read the file.
void rememberWrittenMcpbSha256(const QString& path, const QString& sha256, qint64 size)
{
    // Taken after the write: a file of another size is not the bytes that were hashed.
    const std::optional<FileStamp> stamp = fileStamp(path);
    if (!stamp || stamp->size != size || sha256.isEmpty())
        return;
    const QMutexLocker lock(&rememberedMutex());
    rememberedHashes().insert(rememberedKey(*stamp), RememberedSha256{*stamp, sha256});
}

// A counter and not a flag, so scopes may nest. While one is open, hashes missing from the table
// are read at once, even on the application thread. The count belongs to the thread, so a scope
// must end on the one that opened it.
McpbHashesReadHere::McpbHashesReadHere() { ++readHere; }
McpbHashesReadHere::~McpbHashesReadHere() { --readHere; }

// Useful only as a difference: take it before and after a load.
quint64 mcpbHashesNotedUnread()
{
    const QMutexLocker lock(&unread().mutex);
    return unread().notes;
}

quint64 whenMcpbHashesRead(std::function<void()> call)
{
    const QMutexLocker lock(&unread().mutex);
    // Numbers start at 1, so 0 never names a listener and a caller may use it for "none".
    const quint64 id = ++unread().nextListener;
    // Stays registered after a call and is called again after each later read-ahead, until
    // stopWhenMcpbHashesRead.
    unread().listeners.insert(id, std::move(call));
    return id;
}

// On the application thread, where the calls are made, none starts for this id after the return.
// Stopped from another thread, a call already looked up may still run.
void stopWhenMcpbHashesRead(quint64 id)
{
    const QMutexLocker lock(&unread().mutex);
    unread().listeners.remove(id);
}

void forgetRememberedMcpbHashesForTests()
{
    const QMutexLocker lock(&rememberedMutex());
    rememberedHashes().clear();
}

QString mcpbBundleSha256(const LoadedPlugin& plugin, const QString& source)
{
    // A URL's hash is the pin in its own text, so there is no file to hash.
    if (isMcpbUrl(source))
        return {};
    const QString path = plugin.path + u'/' + source;
    // With reads, the digest goes through the plugin's own record of what it read; without, the
    // shared table is asked directly.
    return plugin.reads ? plugin.reads->digest(path, rememberedMcpbSha256) : rememberedMcpbSha256(path);
}

QString sha256OfText(const QString& text)
{
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}

QString pluginFileSha256(const LoadedPlugin& plugin, const QString& relativePath)
{
    // Hashed as a bundle is: once per version of the file, never read on the loop.
    return mcpbBundleSha256(plugin, relativePath);
}

// Reuses the recorded extraction when it passes all checks below, else gets the archive and
// extracts it. Failures are thrown; loadMcpServersFromMcpb turns them into plugin errors.
Task<McpbLoadResult> loadMcpbFile(QString pluginId, QString pluginFolder, QString source, QString agreedSha256)
{
    const QString cacheDir = mcpbCacheDir(pluginFolder);
    makeOwnerOnlyFolders(cacheDir);
    // Looked at after the folder is made: a link under this name would send extraction and
    // metadata somewhere else.
    if (!QFileInfo(cacheDir).isDir() || QFileInfo(cacheDir).isSymLink())
        throw Error(ErrorKind::file, QStringLiteral("Cannot create folder %1: it is a link or not a folder").arg(cacheDir));
    const bool url = isMcpbUrl(source);
    const std::optional<QString> expected = mcpbExpectedSha256(source);
    // Code fetched over the network runs only when it is the code the plugin pinned.
    if (url && !expected)
        throw Error(ErrorKind::network, QStringLiteral("refusing to download %1: the source pins no SHA-256 (#sha256=<hex>)").arg(source));
    const std::optional<McpbCacheMetadata> metadata = loadMcpbCacheMetadata(cacheDir, source);
    // Set for a local bundle whose hash was passed in; a downloaded one is held to its pin
    // instead.
    const bool agreed = !url && !agreedSha256.isEmpty();
    // A date alone does not settle it: the recorded hash must also begin as the pin or the agreed
    // hash does. Both are cut to sixteen digits because that is all the metadata keeps.
    if (metadata && !checkMcpbChanged(source, pluginFolder) && (!expected || metadata->contentHash == expected->left(16))
        && (!agreed || metadata->contentHash == agreedSha256.left(16))) {
        const QString folder = metadata->extractedPath;
        // Manifest and options are read anew on this short way too, so a changed option takes
        // effect without a new extraction.
        co_return buildMcpbResult(folder, readExtractedMcpbManifest(folder), pluginId);
    }
    QString archive;
    QString fullHash;
    if (url) {
        archive = cacheDir + u'/' + mcpbMd5Hex8(source) + QStringLiteral(".mcpb");
        co_await downloadMcpb(source, archive, *expected);
        // The download has already matched this hash, so the worker need not read the archive once
        // more.
        fullHash = *expected;
    } else {
        archive = pluginFolder + u'/' + source;
        if (!QFileInfo(archive).isFile())
            throw Error(ErrorKind::file, QStringLiteral("MCPB file not found: %1").arg(archive));
        fullHash = agreedSha256;
    }
    // The worker hands its failure back as it is: the text of it decides the error's kind.
    struct Outcome {
        std::optional<McpbExtracted> extracted;
        std::exception_ptr error;
    };
    // Captures copies, since the work runs on another thread.
    auto work = [archive, cacheDir, fullHash, agreed]() -> Outcome {
        try {
            return {agreed ? checkAndExtractAgreedMcpb(archive, cacheDir, fullHash) : checkAndExtractMcpb(archive, cacheDir, fullHash), nullptr};
        } catch (...) {
            return {std::nullopt, std::current_exception()};
        }
    };
    QFuture<Outcome> running = QtConcurrent::run(blockingWorkPool(), std::move(work));
    // The coroutine is suspended here while hashing and extraction run on the worker, which leaves
    // the calling thread free.
    Outcome outcome = co_await awaitFuture(std::move(running));
    if (outcome.error)
        std::rethrow_exception(outcome.error);
    McpbExtracted extracted = std::move(*outcome.extracted);
    // When options are missing the result holds no server, but the metadata is still saved: once
    // they are filled in, the next load can use the extraction at once.
    McpbLoadResult result = buildMcpbResult(extracted.folder, extracted.manifest, pluginId);
    const QDateTime now = QDateTime::currentDateTime();
    // Written last, so metadata is never recorded for an extraction that did not finish.
    saveMcpbCacheMetadata(cacheDir, source, McpbCacheMetadata{source, extracted.contentHash, extracted.folder, now, now});
    co_return result;
}

Task<McpbServers> loadMcpServersFromMcpb(LoadedPlugin plugin, QString source)
{
    McpbServers out;
    std::exception_ptr failure;
    try {
        McpbLoadResult result = co_await loadMcpbFile(plugin.repository, plugin.path, source, mcpbBundleSha256(plugin, source));
        // Without a server the options are still incomplete: the caller gets neither a server nor
        // an error. The name comes from the manifest, as in extractedMcpbServerName.
        if (result.server)
            out.servers.put(result.manifest.name, *result.server);
        co_return out;
    } catch (...) {
        failure = std::current_exception();
    }
    const QString text = failureText(failure);
    PluginError e;
    e.plugin = plugin.name;
    e.source = plugin.source;
    // The kind is read from the wording, so rephrasing an error thrown above can change it. Each
    // message of downloadMcpb about the transfer contains "download" for this test, which runs
    // first. "No manifest.json found in MCPB file" counts as an invalid manifest, and "MCPB file
    // not found: b.mcpb" falls through to a failed extraction.
    if (source.startsWith(QLatin1String("http")) && (text.contains(QLatin1String("download")) || text.contains(QLatin1String("network")))) {
        e.kind = PluginError::Kind::mcpbDownloadFailed;
        e.url = source;
        e.reason = text;
    } else if (text.contains(QLatin1String("manifest")) || text.contains(QLatin1String("user configuration"))) {
        e.kind = PluginError::Kind::mcpbInvalidManifest;
        e.mcpbPath = source;
        e.validationError = text;
    } else {
        e.kind = PluginError::Kind::mcpbExtractFailed;
        e.mcpbPath = source;
        e.reason = text;
    }
    out.errors << e;
    co_return out;
}

} // namespace tallisk
