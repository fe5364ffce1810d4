/*
 * Lists and unpacks bundle zips through libarchive while holding every entry to the same limits
 * and path rule. scanDxtArchive walks the headers and picks out the root manifest without writing;
 * extractDxtArchive walks the archive again with fresh counts and measures the bytes it really
 * unpacks. Both pass each entry to validateDxtZipFile, which adds to the running state and throws
 * at the first rule broken. Before a file is opened, prepareExtractTarget and makeFolderNoFollow
 * build its folders one at a time, so no link on the way is followed.
 */
#include "plugin_system/dxt/dxt_zip.h"

#include "plugin_system/plugin_json.h"
#include "utils/error.h"
#include "utils/failures.h"
#include "utils/files/confined_file.h"
#include "utils/files/owner_only_files.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QRegularExpression>

#include <archive.h>
#include <archive_entry.h>

#include <cmath>
#include <memory>

namespace tallisk {

namespace {

struct ArchiveCloser {
    void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveCloser>;

// libarchive may have no error text to give, hence the fallback.
QString archiveMessage(archive* a, const char* fallback)
{
    const char* text = archive_error_string(a);
    return QStringLiteral("zip: ") + QString::fromUtf8(text ? text : fallback);
}

// Only the zip reader is enabled, so other formats libarchive knows are refused. The handle is
// owned from the first line on and is freed when opening throws, after its message has been read.
ArchivePtr openZip(const QString& path)
{
    ArchivePtr a(archive_read_new());
    archive_read_support_format_zip(a.get());
    if (archive_read_open_filename(a.get(), QFile::encodeName(path).constData(), 1 << 16) != ARCHIVE_OK)
        throw Error(ErrorKind::parse, archiveMessage(a.get(), "not a zip archive"));
    return a;
}

QString entryName(archive_entry* entry)
{
    // The UTF-8 form can be missing when the stored name does not convert; the raw bytes are then
    // read in the local encoding. With neither, the name is empty, which prepareExtractTarget
    // refuses.
    if (const char* utf8 = archive_entry_pathname_utf8(entry))
        return QString::fromUtf8(utf8);
    const char* raw = archive_entry_pathname(entry);
    return raw ? QString::fromLocal8Bit(raw) : QString();
}

bool isFolderEntry(archive_entry* entry, const QString& name)
{
    // A trailing separator of either kind marks a folder even when the entry's type does not say
    // so.
    return archive_entry_filetype(entry) == AE_IFDIR || name.endsWith(u'/') || name.endsWith(u'\\');
}

// Reads an entry's bytes, at most limit + 1 of them, handing each block to sink.
template <typename Sink>
qint64 pumpEntry(archive* a, qint64 limit, Sink&& sink)
{
    qint64 count = 0;
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    for (;;) {
        // The block belongs to libarchive and lasts only until the next read, so the sink must use
        // or copy it at once.
        const int r = archive_read_data_block(a, &block, &size, &offset);
        if (r == ARCHIVE_EOF)
            return count;
        // Warnings leave the data usable and reading goes on; only the codes below ARCHIVE_WARN
        // end it.
        if (r < ARCHIVE_WARN)
            throw Error(ErrorKind::parse, archiveMessage(a, "damaged entry"));
        count += qint64(size);
        // The block that crosses the limit is counted but not handed on. With limit 10 and two
        // blocks of 8, the sink sees 8 bytes and the result is 16, so callers detect the excess by
        // comparing the result with their limit.
        if (count > limit)
            return count;
        sink(static_cast<const char*>(block), qint64(size));
    }
}

bool hasDriveLetter(const QString& path)
{
    // isLetter also accepts letters outside ASCII, which cannot name a drive; the last test
    // excludes them.
    return path.size() >= 2 && path[1] == u':' && path[0].isLetter() && path[0].unicode() < 128;
}

} // namespace

qint64 dxtMb(qint64 bytes)
{
    return qint64(std::llround(double(bytes) / 1024.0 / 1024.0));
}

bool isDxtPathSafe(const QString& path)
{
    static const QRegularExpression separators(QStringLiteral("[/\\\\]"));
    for (const QString& segment : path.split(separators))
        if (segment == u"..")
            return false;
    // A drive letter with or without a separator: "C:x" is relative to that drive's folder.
    return !(path.startsWith(u'/') || path.startsWith(u'\\') || hasDriveLetter(path));
}

// The state is changed before the checks, so after a throw it already includes the refused entry
// and should not be used further. Call it once per entry; to test a size that is still growing,
// pass a copy.
void validateDxtZipFile(const QString& name, qint64 size, DxtZipValidationState& state)
{
    ++state.entries;
    if (state.entries > kDxtMaxEntries)
        throw FormatError(QStringLiteral("Archive contains too many files: %1 (max: %2)").arg(state.entries).arg(kDxtMaxEntries));
    if (!isDxtPathSafe(name))
        throw FormatError(QStringLiteral("Unsafe file path detected: \"%1\". Path traversal or absolute paths are not allowed.").arg(name));
    if (size > kDxtMaxEntryBytes)
        throw FormatError(QStringLiteral("File \"%1\" is too large: %2MB (max: %3MB)").arg(name).arg(dxtMb(size)).arg(dxtMb(kDxtMaxEntryBytes)));
    state.totalSize += size;
    if (state.totalSize > kDxtMaxTotalBytes)
        throw FormatError(QStringLiteral("Archive total size is too large: %1MB (max: %2MB)").arg(dxtMb(state.totalSize)).arg(dxtMb(kDxtMaxTotalBytes)));
    // The ratio compares everything unpacked so far with the length of the whole archive file. An
    // archive length of 0 gives infinity and is refused as soon as one byte counts, while a total
    // of 0 skips the test and avoids dividing 0 by 0.
    if (state.totalSize > 0) {
        const double ratio = state.archiveLength > 0 ? double(state.totalSize) / double(state.archiveLength) : INFINITY;
        if (ratio > kDxtMaxCompressionRatio)
            throw FormatError(QStringLiteral("Suspicious compression ratio detected: %1:1 (max: %2:1). This may be a zip bomb.")
                                  .arg(std::isinf(ratio) ? QStringLiteral("inf") : QString::number(ratio, 'f', 1))
                                  .arg(qint64(kDxtMaxCompressionRatio)));
    }
}

DxtArchiveListing scanDxtArchive(const QString& archivePath)
{
    DxtZipValidationState state;
    state.archiveLength = QFileInfo(archivePath).size();
    ArchivePtr a = openZip(archivePath);
    DxtArchiveListing out;
    archive_entry* entry = nullptr;
    for (;;) {
        const int r = archive_read_next_header(a.get(), &entry);
        if (r == ARCHIVE_EOF)
            break;
        if (r < ARCHIVE_WARN)
            throw Error(ErrorKind::parse, archiveMessage(a.get(), "bad zip entry"));
        DxtZipEntry e;
        e.name = entryName(entry);
        e.isFolder = isFolderEntry(entry, e.name);
        e.mode = quint32(archive_entry_mode(entry)) & 0xFFFF;
        // Only the exact name at the root matches; "lib/manifest.json" is an ordinary entry.
        const bool isManifest = !e.isFolder && e.name == u"manifest.json";
        QByteArray manifest;
        if (e.isFolder) {
            e.size = 0;
        } else if (archive_entry_size_is_set(entry) && !isManifest) {
            // The declared size is taken here without reading the data; the next header call skips
            // it. Extraction counts the real bytes.
            e.size = archive_entry_size(entry);
        } else {
            // No declared size (or the manifest, which is wanted anyway): counted, up to a limit.
            const qint64 limit = isManifest ? kMaxPluginJsonBytes : kDxtMaxEntryBytes;
            e.size = pumpEntry(a.get(), limit, [&](const char* data, qint64 n) {
                if (isManifest)
                    manifest.append(data, n);
            });
            if (isManifest && e.size > kMaxPluginJsonBytes)
                throw FormatError(QStringLiteral("Invalid manifest: manifest.json is larger than %1 bytes").arg(kMaxPluginJsonBytes));
        }
        validateDxtZipFile(e.name, e.size, state);
        // With several root manifests the first one is kept, though the later ones still count
        // towards the limits.
        if (isManifest && !out.manifest)
            out.manifest = manifest;
        out.entries << e;
    }
    return out;
}

namespace {

// Qt reports Windows junctions separately from symbolic links, and both would lead elsewhere.
bool isLinkAt(const QFileInfo& info) { return info.isSymLink() || info.isJunction(); }

} // namespace

bool makeFolderNoFollow(const QString& base, const QString& folder)
{
    const QString root = QDir::cleanPath(QFileInfo(base).absoluteFilePath());
    const QString target = QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
    // The added slash keeps a sibling out: "/a/bc" starts with "/a/b" but does not lie below it.
    if (target != root && !target.startsWith(root + u'/'))
        return false;
    QString path = root;
    if (!QFileInfo(root).isDir() && !makeOwnerOnlyFolders(root))
        return false;
    // For root "/a" and target "/a/b/c" this looks at "/a/b" and then "/a/b/c". The link test must
    // come before exists(), which follows links and reports a dangling one as missing.
    for (const QString& segment : target.mid(root.size()).split(u'/', Qt::SkipEmptyParts)) {
        path += u'/' + segment;
        const QFileInfo info(path);
        if (isLinkAt(info))
            return false;
        if (info.exists()) {
            if (!info.isDir())
                return false;
        } else if (!makeOwnerOnlyFolders(path)) {
            return false;
        }
    }
    return true;
}

std::optional<QString> prepareExtractTarget(const QString& root, const QString& entryName)
{
    // Backslashes are turned first, so "win\style.txt" is split into folder and file on every
    // platform. A colon is refused anywhere in the name, since on Windows it can also name a
    // stream of a file.
    const QString name = QString(entryName).replace(u'\\', u'/');
    if (name.isEmpty() || name.contains(QChar(0)) || name.contains(u':') || name.startsWith(u'/') || !isDxtPathSafe(name))
        return std::nullopt;
    // Empty and "." segments drop out, so "a//./b" becomes a and b; a name with nothing left has
    // no target.
    QStringList segments = name.split(u'/', Qt::SkipEmptyParts);
    segments.removeAll(QStringLiteral("."));
    if (segments.isEmpty())
        return std::nullopt;
    const QString file = segments.takeLast();
    const QString base = QDir::cleanPath(root);
    const QString parent = segments.isEmpty() ? base : base + u'/' + segments.join(u'/');
    if (!makeFolderNoFollow(base, parent))
        return std::nullopt;
    const QString target = parent + u'/' + file;
    const QFileInfo info(target);
    // remove() deletes the link itself and not what it points to; rmdir() is the second try for
    // links that count as folders.
    if (isLinkAt(info) && !QFile::remove(target) && !QDir().rmdir(target))
        return std::nullopt;
    // A real folder cannot give way to a file. An ordinary file may already be there and does not
    // stop the entry.
    if (!isLinkAt(info) && info.isDir())
        return std::nullopt;
    return target;
}

void extractDxtArchive(const QString& archivePath, const QString& destination)
{
    // The destination is taken as named: a link there (one the plugin shipped, say) is not
    // followed to wherever it leads.
    const QString root = QDir::cleanPath(QFileInfo(destination).absoluteFilePath());
    // Passing the parent as base makes the destination itself one of the judged segments, because
    // makeFolderNoFollow does not judge its base.
    if (isLinkAt(QFileInfo(root)) || !makeFolderNoFollow(QFileInfo(root).absolutePath(), root))
        throw FormatError(QStringLiteral("Unsafe file path detected: \"%1\". The extraction folder is a link or not a folder.").arg(destination));
    DxtZipValidationState state;
    state.archiveLength = QFileInfo(archivePath).size();
    ArchivePtr a = openZip(archivePath);
    archive_entry* entry = nullptr;
    for (;;) {
        const int r = archive_read_next_header(a.get(), &entry);
        if (r == ARCHIVE_EOF)
            return;
        if (r < ARCHIVE_WARN)
            throw Error(ErrorKind::parse, archiveMessage(a.get(), "bad zip entry"));
        const QString name = entryName(entry);
        if (isFolderEntry(entry, name)) {
            // Folder entries count towards the limits but are not created. Folders appear only
            // when a file needs them, so an empty one in the archive leaves nothing on disk.
            validateDxtZipFile(name, 0, state);
            continue;
        }
        // Must come before prepareExtractTarget, which would already create folders for the name.
        if (!isDxtPathSafe(name))
            validateDxtZipFile(name, 0, state); // throws with the path message
        // Bundles made on Windows separate with backslashes. The folders on the way may be
        // links the plugin left: none is followed.
        const std::optional<QString> prepared = prepareExtractTarget(root, name);
        if (!prepared)
            throw FormatError(QStringLiteral("Unsafe file path detected: \"%1\". Path traversal or absolute paths are not allowed.").arg(name));
        const QString realTarget = *prepared;
        ConfinedFile out(root, pathBelow(root, realTarget).value_or(QString()));
        if (!out.isOpen())
            throw Error(ErrorKind::file, QStringLiteral("Cannot write %1: %2").arg(realTarget, out.error()));
        const qint64 declared = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : -1;
        // A declared size of 20 allows 20 bytes; with none declared, -1 leaves only the general
        // entry limit.
        const qint64 limit = declared >= 0 ? std::min(declared, kDxtMaxEntryBytes) : kDxtMaxEntryBytes;
        qint64 written = 0;
        const qint64 count = pumpEntry(a.get(), limit, [&](const char* data, qint64 n) {
            // The limits hold for the bytes as they arrive, not only for what was declared.
            written += n;
            // written already holds the entry's whole size so far, so each block is tested on a
            // copy. Using state itself would count the entry once per block and add its earlier
            // bytes again.
            DxtZipValidationState probe = state;
            validateDxtZipFile(name, written, probe);
            if (!out.write(data, n))
                throw Error(ErrorKind::file, QStringLiteral("Cannot write %1: %2").arg(realTarget, out.error()));
        });
        if (count > limit) {
            if (declared >= 0 && count > declared)
                throw FormatError(QStringLiteral("File \"%1\" holds more bytes than the archive declares").arg(name));
            // Reached when the entry passed the general limit without exceeding its own
            // declaration. This call then throws the size message, so the one below never counts
            // the same entry twice.
            validateDxtZipFile(name, count, state);
        }
        validateDxtZipFile(name, count, state);
        // Commits only after all checks on this entry have passed. Files of earlier entries are
        // already in place by then and stay there when a later entry throws.
        if (const AtomicWriteResult saved = out.commit(); !saved)
            throw Error(ErrorKind::file, QStringLiteral("Cannot write %1: %2").arg(realTarget, saved.error));
    }
}

} // namespace tallisk
