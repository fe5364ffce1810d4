#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>

#include <optional>

namespace tallisk {

// Limits that stop a hostile bundle archive before it fills memory or the disk.
inline constexpr qint64 kDxtMaxEntries = 100000;
inline constexpr qint64 kDxtMaxEntryBytes = 512LL * 1024 * 1024;
inline constexpr qint64 kDxtMaxTotalBytes = 1024LL * 1024 * 1024;
inline constexpr double kDxtMaxCompressionRatio = 50;

// One archive's running counts while its entries are checked.
struct DxtZipValidationState {
    qint64 entries = 0;
    qint64 totalSize = 0;
    qint64 archiveLength = 0;
};

// Counts one entry of the given uncompressed size and checks it against the limits and the
// path rule; throws FormatError with the limit's message.
void validateDxtZipFile(const QString& name, qint64 size, DxtZipValidationState& state);

// False for a name with a ".." segment, or one that is absolute or names a drive ("/x", "\x",
// "C:\x", "C:x").
bool isDxtPathSafe(const QString& path);
// Whole megabytes, halves away from zero.
qint64 dxtMb(qint64 bytes);

struct DxtZipEntry {
    QString name; // as stored in the archive
    qint64 size = 0;
    quint32 mode = 0; // Unix mode, 0 when the archive records none
    bool isFolder = false;
    bool operator==(const DxtZipEntry&) const = default;
};

struct DxtArchiveListing {
    QList<DxtZipEntry> entries; // archive order, folders included
    // The bytes of the root entry "manifest.json", when there is one.
    std::optional<QByteArray> manifest;
};

// Reads the archive's directory and checks every entry before anything is written; throws
// FormatError at the first limit or path broken, Error (parse) for an unreadable zip.
DxtArchiveListing scanDxtArchive(const QString& archivePath);

// Makes folder, which must be base or lie below it, creating the missing folders from base on
// one at a time; false when one on the way (or folder itself) is a link or a file. base is the
// caller's own and is not judged.
bool makeFolderNoFollow(const QString& base, const QString& folder);
// Where an archive entry's file goes below root (a folder of the caller's, not a link): its
// folders are made one by one and none is followed when it is a link, a link already at the
// file's place is removed rather than written through. None when the name leaves root or
// meets a link or a file on the way.
std::optional<QString> prepareExtractTarget(const QString& root, const QString& entryName);

// Streams the file entries below destination (created when missing). Every entry is checked
// again as its bytes arrive: one that brings more than it declared, or pushes the counts past a
// limit, stops the extraction. Never writes outside destination, nor through a link; a
// destination that is a link is refused.
void extractDxtArchive(const QString& archivePath, const QString& destination);

} // namespace tallisk
