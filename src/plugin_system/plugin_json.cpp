/*
 * Reads the files a plugin brought, within size limits, and turns them into JSON or prompt text.
 * The content and prompt readers share one helper, which takes the bytes from a load's
 * PluginFileReads when one is given and straight from disk otherwise, and each then turns the
 * read's status into an Error. PluginFileReads keeps the first answer under a key behind one
 * mutex; after seal it answers from what it holds and adds nothing. The JSON files the plugin
 * system keeps for itself skip that cache and the folder check, but share the same decoding.
 */
#include "plugin_system/plugin_json.h"

#include "utils/error.h"
#include "utils/failures.h"
#include "utils/files/folder_walk.h"
#include "utils/files/regular_file.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QStringDecoder>

namespace tallisk {

namespace {

// Different spellings of one path meet in one key: "/p/./a.json" and "/p/x/../a.json" both become
// "/p/a.json". Links are not resolved, so a link and its target keep separate entries.
QString readKey(const QString& path) { return QDir::cleanPath(QFileInfo(path).absoluteFilePath()); }

// Read once with the larger limit; each reader then applies its own.
RegularFileRead readPluginFile(const QString& path, const QString& within, qint64 maxBytes, PluginFileReads* reads)
{
    RegularFileRead read = reads ? reads->read(path, within, maxBytes) : readPluginFileWithin(path, within, maxBytes);
    // A kept read may have been taken with a larger limit than this caller's. A prompt of 600 KiB
    // comes back ok from the reads, then turns into tooLarge here against 512 KiB. The change is
    // made on a copy, so the kept entry still has its bytes for other readers.
    if (read.ok() && read.bytes.size() > maxBytes) {
        read.status = RegularFileRead::Status::tooLarge;
        read.bytes.clear();
    }
    return read;
}

Json decodePluginJson(const QString& path, const RegularFileRead& read)
{
    // Too large and missing are told apart before the general test, since neither is ok and each
    // has its own message. Size is a parse error, the other two are file errors.
    if (read.status == RegularFileRead::Status::tooLarge)
        throw Error(ErrorKind::parse, QStringLiteral("file is larger than %1 bytes").arg(kMaxPluginJsonBytes));
    if (read.status == RegularFileRead::Status::missing)
        throw Error(ErrorKind::file, QStringLiteral("Cannot open file %1: No such file or directory").arg(path));
    if (!read.ok())
        throw Error(ErrorKind::file, QStringLiteral("Cannot read file %1: not a readable regular file").arg(path));
    return parsePluginJson(read.bytes);
}

} // namespace

RegularFileRead readPluginFileWithin(const QString& path, const QString& within, qint64 maxBytes)
{
    if (const std::optional<WalkedFile> file = FolderWalk::judgeFile(path, within))
        return FolderWalk::read(*file, maxBytes);
    const QFileInfo info(path);
    // exists() follows links, so it is false for a link whose target is gone. Asking isSymLink()
    // as well makes such a link notRegular instead of missing.
    const bool there = info.exists() || info.isSymLink();
    return RegularFileRead{.status = there ? RegularFileRead::Status::notRegular : RegularFileRead::Status::missing,
                           .link = info.isSymLink()};
}

RegularFileRead PluginFileReads::read(const QString& path, const QString& within, qint64 maxBytes)
{
    const QString key = readKey(path);
    // Held across the disk read too, so two threads asking for the same path get one read and the
    // same bytes.
    const QMutexLocker lock(&mutex_);
    if (const auto it = reads_.constFind(key); it != reads_.constEnd())
        return *it;
    if (sealed_)
        return RegularFileRead{.status = RegularFileRead::Status::missing};
    // The first reader's limit must not decide for later ones: a file first asked for as a prompt
    // (512 KiB) may be asked for as JSON (4 MiB) next. Failed reads are kept as well, so a file
    // missing at first stays missing for this load.
    const RegularFileRead read = readPluginFileWithin(path, within, std::max(maxBytes, std::max(kMaxPluginJsonBytes, kMaxPluginPromptBytes)));
    reads_.insert(key, read);
    return read;
}

bool PluginFileReads::wasRead(const QString& path)
{
    const QString key = readKey(path);
    const QMutexLocker lock(&mutex_);
    // True after a failed read too, because read() keeps an entry whatever its status. A digest
    // alone does not count.
    return reads_.contains(key);
}

void PluginFileReads::seal()
{
    const QMutexLocker lock(&mutex_);
    sealed_ = true;
}

QString PluginFileReads::digest(const QString& path, const std::function<QString(const QString& path)>& compute)
{
    const QString key = readKey(path);
    const QMutexLocker lock(&mutex_);
    if (const auto it = digests_.constFind(key); it != digests_.constEnd())
        return *it;
    // Asked after the lookup, so digests taken before the seal are still given; one not taken by
    // then is an empty string.
    if (sealed_)
        return {};
    // compute runs with the mutex held, and QMutex is not recursive: a compute that calls back
    // into this object would deadlock.
    const QString digest = compute(path);
    digests_.insert(key, digest);
    return digest;
}

Json PluginFileReads::options(const QString& key, const std::function<Json()>& compute)
{
    const QMutexLocker lock(&mutex_);
    if (const auto it = options_.constFind(key); it != options_.constEnd())
        return *it;
    if (sealed_)
        return Json();
    // Also runs under the mutex, so compute must not use these reads itself. A null result is kept
    // like any other.
    Json values = compute();
    options_.insert(key, values);
    return values;
}

Json parsePluginJson(const QByteArray& bytes)
{
    // Checked here as well as in the file readers, since callers may pass bytes that did not come
    // through them. Exactly 4 MiB still passes.
    if (bytes.size() > kMaxPluginJsonBytes)
        throw Error(ErrorKind::parse, QStringLiteral("file is larger than %1 bytes").arg(kMaxPluginJsonBytes));
    try {
        // The JSON library's own exceptions become Error, so callers handle one kind of parse
        // failure.
        return parseJson(bytes);
    } catch (const Json::exception& e) {
        throw Error(ErrorKind::parse, QString::fromUtf8(e.what()));
    }
}

QString readPluginPromptFile(const QString& path, const QString& within, PluginFileReads* reads)
{
    const RegularFileRead read = readPluginFile(path, within, kMaxPluginPromptBytes, reads);
    if (read.status == RegularFileRead::Status::tooLarge)
        throw Error(ErrorKind::file, QStringLiteral("%1 is larger than %2 KiB").arg(path).arg(kMaxPluginPromptBytes / 1024));
    if (!read.ok())
        throw Error(ErrorKind::file, QStringLiteral("Cannot read %1").arg(path));
    QStringDecoder decoder(QStringDecoder::Utf8);
    QString text = decoder(read.bytes);
    // Bad bytes do not stop the decoder, they become replacement characters. The flag has to be
    // asked after decoding, or a damaged prompt would go on as altered text.
    if (decoder.hasError())
        throw Error(ErrorKind::file, QStringLiteral("%1 is not valid UTF-8").arg(path));
    return text;
}

Json readPluginContentJson(const QString& path, const QString& within, PluginFileReads* reads)
{
    return decodePluginJson(path, readPluginFile(path, within, kMaxPluginJsonBytes, reads));
}

Json readPluginJsonFile(const QString& path)
{
    // Checked on the opened file: a FIFO swapped in after a caller's look would hold the reader.
    RegularFileRead read = readRegularFile(path, kMaxPluginJsonBytes);
    return decodePluginJson(path, read);
}

namespace PluginJson {

std::optional<QString> optString(const Json& object, const char* key)
{
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return std::nullopt;
    if (!it->is_string())
        throw JsonTypeError(QStringLiteral("\"%1\" must be a string").arg(QLatin1String(key)));
    return QString::fromStdString(it->get<std::string>());
}

QString requiredString(const Json& object, const char* key)
{
    const auto it = object.find(key);
    // Stricter than optString: null fails here just as an absent field does.
    if (it == object.end() || !it->is_string())
        throw JsonTypeError(QStringLiteral("\"%1\" must be a string").arg(QLatin1String(key)));
    return QString::fromStdString(it->get<std::string>());
}

void putOpt(Json& out, const char* key, const std::optional<QString>& value)
{
    // Without a value the key is not written at all, rather than set to null; a key already in out
    // keeps what it had.
    if (value)
        out[key] = *value;
}

} // namespace PluginJson

} // namespace tallisk
