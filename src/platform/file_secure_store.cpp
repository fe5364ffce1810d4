/*
 * Keeps byte values by key in one JSON file, base64-coded under "values". Reading, writing and
 * removing go through load(), which secures the folder, checks and reads the file and parses it; a
 * change is then made in memory and save() replaces the whole file. Nothing is cached between
 * calls, so each one works on what is on the disk. The mutex is held from loading to saving, and
 * refusals are thrown as SecureStoreError.
 */
#include "platform/file_secure_store.h"

#include "platform/standard_folders.h"
#include "utils/files/atomic_file.h"
#include "utils/files/owner_only_files.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#ifndef Q_OS_WIN
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tallisk {

namespace {

// Far above what the application keeps (cookies are the largest, at most 1 MB per account).
constexpr qint64 kMaxFileBytes = 64 * 1024 * 1024;
constexpr int kFormatVersion = 1;

[[noreturn]] void refuse(const QString& text)
{
    throw SecureStoreError(text.toStdString());
}

QString native(const QString& path)
{
    return QDir::toNativeSeparators(path);
}

#ifndef Q_OS_WIN
QString systemError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

// The folder exists as a real folder of this user and nobody else may enter it.
void secureFolder(const QString& folder)
{
    const QByteArray name = QFile::encodeName(folder);
    struct stat st {};
    // lstat looks at a link itself; stat would follow it, and the link check below could not
    // notice it.
    if (::lstat(name.constData(), &st) != 0) {
        if (errno != ENOENT)
            refuse(QStringLiteral("cannot inspect %1: %2").arg(native(folder), systemError()));
        const QString parent = QFileInfo(folder).absolutePath();
        if (!makeOwnerOnlyFolders(parent))
            refuse(QStringLiteral("cannot create folder %1").arg(native(parent)));
        // EEXIST is accepted because another process may have made the folder since the first
        // look. The second lstat then fetches the details of whatever is there, so the checks
        // below apply to it as well.
        if (::mkdir(name.constData(), 0700) != 0 && errno != EEXIST)
            refuse(QStringLiteral("cannot create folder %1: %2").arg(native(folder), systemError()));
        if (::lstat(name.constData(), &st) != 0)
            refuse(QStringLiteral("cannot inspect %1: %2").arg(native(folder), systemError()));
    }
    if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode))
        refuse(QStringLiteral("%1 is not a folder of its own (a link or a file)").arg(native(folder)));
    if (st.st_uid != ::geteuid())
        refuse(QStringLiteral("%1 belongs to another user").arg(native(folder)));
    // 077 covers the group's and others' bits: 0755 leaves 055 and is tightened to 0700, while
    // 0700 leaves 0 and is not touched.
    if ((st.st_mode & 077) != 0 && ::chmod(name.constData(), 0700) != 0)
        refuse(QStringLiteral("cannot restrict %1 to its owner: %2").arg(native(folder), systemError()));
}

// The file's bytes, none when there is no file; a link, another user's file or anything but a
// plain file is refused, and a file others could read is restricted to its owner first.
std::optional<QByteArray> readOwnedFile(const QString& path)
{
    // O_NOFOLLOW makes a link fail with ELOOP. O_NONBLOCK keeps the call from hanging on a pipe
    // without a writer, so that the plain-file check below can refuse it. O_CLOEXEC keeps the
    // descriptor out of programs started later.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT)
            return std::nullopt;
        if (errno == ELOOP)
            refuse(QStringLiteral("%1 is a link; secrets are never read through one").arg(native(path)));
        refuse(QStringLiteral("cannot open %1: %2").arg(native(path), systemError()));
    }
    // Closes the descriptor on each way out, including the exceptions thrown by refuse().
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    // Asks about the opened file, not the path, so the checks and the read concern the same file
    // even if the path is replaced meanwhile.
    if (::fstat(fd, &st) != 0)
        refuse(QStringLiteral("cannot inspect %1: %2").arg(native(path), systemError()));
    if (!S_ISREG(st.st_mode))
        refuse(QStringLiteral("%1 is not a plain file").arg(native(path)));
    if (st.st_uid != ::geteuid())
        refuse(QStringLiteral("%1 belongs to another user").arg(native(path)));
    if (st.st_size > kMaxFileBytes)
        refuse(QStringLiteral("%1 is too large").arg(native(path)));
    // Done only after the owner check. For example 0644 leaves 044 under the mask and becomes
    // 0600.
    if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0600) != 0)
        refuse(QStringLiteral("cannot restrict %1 to its owner: %2").arg(native(path), systemError()));
    QByteArray bytes;
    bytes.reserve(qsizetype(st.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A signal interrupted the read before any data came; this is no error, so it is tried
        // again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            refuse(QStringLiteral("cannot read %1: %2").arg(native(path), systemError()));
        if (n == 0)
            break;
        bytes.append(buffer, qsizetype(n));
        // The file may have grown since its size was checked, so the limit is applied to what was
        // really read.
        if (bytes.size() > kMaxFileBytes)
            refuse(QStringLiteral("%1 is too large").arg(native(path)));
    }
    return bytes;
}
#else
void secureFolder(const QString& folder)
{
    if (QFileInfo(folder).isSymLink())
        refuse(QStringLiteral("%1 is a link").arg(native(folder)));
    if (!makeOwnerOnlyFolders(folder))
        refuse(QStringLiteral("cannot create folder %1").arg(native(folder)));
}

std::optional<QByteArray> readOwnedFile(const QString& path)
{
    const QFileInfo info(path);
    // Asked before exists(), which follows links: a link to a missing target would otherwise pass
    // for no file at all.
    if (info.isSymLink())
        refuse(QStringLiteral("%1 is a link; secrets are never read through one").arg(native(path)));
    if (!info.exists())
        return std::nullopt;
    if (info.size() > kMaxFileBytes)
        refuse(QStringLiteral("%1 is too large").arg(native(path)));
    std::optional<QByteArray> bytes = readFileBytes(path);
    // The file was there a moment ago, so this is a failure. Returning none would look like an
    // empty store, and the next write would replace the secrets in it.
    if (!bytes)
        refuse(QStringLiteral("cannot read %1").arg(native(path)));
    return bytes;
}
#endif

// Values by key; a file that is not this format is set aside so that nothing overwrites it.
QJsonObject load(const QString& path)
{
    // The folder comes first, so that the file is looked up only in a folder that has passed the
    // checks.
    secureFolder(QFileInfo(path).absolutePath());
    const std::optional<QByteArray> bytes = readOwnedFile(path);
    if (!bytes)
        return {};
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(*bytes, &error);
    // A document that is not an object yields an empty one here, so values is then undefined and
    // the test below fails. An empty file takes the same way and is set aside.
    const QJsonValue values = document.object().value(QStringLiteral("values"));
    if (error.error == QJsonParseError::NoError && document.isObject() && values.isObject())
        return values.toObject();
    const QString aside = path + QStringLiteral(".corrupt");
    // QFile::rename does not replace an existing file, so an earlier copy has to go first; only
    // the latest one is kept.
    QFile::remove(aside);
    // If the file cannot be moved, going on with no values would let the next save overwrite it,
    // so the call is refused.
    if (!QFile::rename(path, aside))
        refuse(QStringLiteral("%1 cannot be read and cannot be set aside").arg(native(path)));
    qWarning("[secure_store] %s could not be read; it was kept as %s", qPrintable(native(path)), qPrintable(native(aside)));
    return {};
}

void save(const QString& path, const QJsonObject& values)
{
    QJsonObject document;
    document.insert(QStringLiteral("version"), kFormatVersion);
    document.insert(QStringLiteral("values"), values);
    // secret: a new file is its owner's only; the checks above already refused links.
    const AtomicWriteResult written =
        writeFileAtomically(path, QJsonDocument(document).toJson(QJsonDocument::Compact), {.secret = true});
    if (!written)
        refuse(written.error);
}

} // namespace

// Made absolute once, so a later change of the working directory does not move the store.
FileSecureStore::FileSecureStore(QString path) : path_(QFileInfo(path).absoluteFilePath()) {}

QString FileSecureStore::defaultPath()
{
    return QDir(StandardFolders::applicationSupport()).filePath(QStringLiteral("secure_store/secrets.json"));
}

// The values are dropped; what counts is the work load() does on the way, which can create the
// folder, tighten permissions and set an unreadable file aside.
void FileSecureStore::check()
{
    std::lock_guard lock(mutex_);
    (void)load(path_);
}

Task<std::optional<QByteArray>> FileSecureStore::read(QString key)
{
    std::optional<QByteArray> out;
    {
        // The lock has its own block, so it is released before co_return hands over the result and
        // the code that continues can call the store again.
        std::lock_guard lock(mutex_);
        const QJsonValue value = load(path_).value(key);
        // A missing key gives an undefined value and so none, while a stored empty value is an
        // empty string and comes back as empty bytes.
        if (value.isString())
            out = QByteArray::fromBase64(value.toString().toLatin1());
    }
    co_return out;
}

Task<void> FileSecureStore::write(QString key, QByteArray bytes)
{
    {
        // Held across load and save: otherwise two writers could start from the same values, and
        // the later save would drop the other's key.
        std::lock_guard lock(mutex_);
        QJsonObject values = load(path_);
        values.insert(key, QString::fromLatin1(bytes.toBase64()));
        save(path_, values);
    }
    co_return;
}

Task<void> FileSecureStore::remove(QString key)
{
    {
        std::lock_guard lock(mutex_);
        QJsonObject values = load(path_);
        // Removing an unknown key is no error and leaves the file unwritten.
        if (values.contains(key)) {
            values.remove(key);
            save(path_, values);
        }
    }
    co_return;
}

} // namespace tallisk
