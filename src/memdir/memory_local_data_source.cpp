/*
 * Stores each memory note as a Markdown file named after its slug, in a folder per scope, and
 * keeps an index of those notes next to them. Each operation first works out a path from the
 * scope, project and user, then hands a job holding its own copies to a worker. Reading passes
 * through one bounded read that refuses links and special files; strict decoding and frontmatter
 * parsing follow. Listing turns a bad note into a header that says what is wrong, while reading
 * that note throws. Writing and removing finish the file first and rebuild the index after it, so
 * the index is always derived from what the folder holds.
 */
#include "memdir/memory_local_data_source.h"

#include "memdir/memory_paths.h"
#include "services/sync/dodedov_chat/store_worker.h"
#include "utils/error.h"
#include "utils/files/atomic_file.h"
#include "utils/files/owner_only_files.h"
#include "utils/files/regular_file.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QStringDecoder>

#include <algorithm>
#include <variant>
#include <stdexcept>

namespace tallisk {

namespace {

using transcript::onWorker;

// Gives nothing when the decoder meets an invalid sequence, where QString::fromUtf8 would put
// replacement characters into the text and hide the damage.
std::optional<QString> decodeStrict(const QByteArray& bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8);
    QString text = decoder(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

// A note or the index, read as our own file: a link at its name would put another file into the
// system prompt and the sync, a FIFO would hold every turn, a device never end. None when absent.
std::optional<QByteArray> readNoteBytes(const QString& path)
{
    // The size bound goes into the read itself, so a huge file is not loaded first and measured
    // afterwards.
    RegularFileRead read = readOwnRegularFile(path, MemoryLocalDataSource::kMaxNoteBytes);
    if (read.ok())
        return std::move(read.bytes);
    // Absence is the one failure that is no error: read and readIndex pass it on as an empty
    // optional, and the listing reports it as "is gone".
    if (read.status == RegularFileRead::Status::missing)
        return std::nullopt;
    // The link flag is asked before the status, so a link is named as one whatever status came
    // with it. Each reason starts with a space because it is appended to the path, and
    // readFirstLines cuts that path off again.
    const QString why = read.link                                             ? QStringLiteral(" is a link")
                        : read.status == RegularFileRead::Status::notRegular ? QStringLiteral(" is not a regular file")
                        : read.status == RegularFileRead::Status::tooLarge   ? QStringLiteral(" is too large")
                                                                              : QStringLiteral(" cannot be read");
    throw Error(ErrorKind::file, path + why);
}

// The first n lines (ended by LF, CR LF or CR), so that what follows them is never decoded: a
// note whose body is not UTF-8 still lists. Otherwise why the note cannot be listed.
std::variant<QString, QString> readFirstLines(const QString& path, int n)
{
    std::optional<QByteArray> whole;
    try {
        whole = readNoteBytes(path);
    } catch (const Error& e) {
        const QString why = QString::fromUtf8(e.what());
        // Both alternatives are QString, so the index alone tells text (0) from reason (1) and has
        // to be given explicitly. The path is dropped because a header already carries the slug:
        // "/notes/a.md is a link" becomes "is a link".
        return std::variant<QString, QString>(std::in_place_index<1>, why.startsWith(path) ? why.mid(path.size()).trimmed() : why);
    }
    if (!whole)
        return std::variant<QString, QString>(std::in_place_index<1>, QStringLiteral("is gone"));
    const QByteArray& bytes = *whole;
    int lines = 0;
    qsizetype end = -1;
    // Finds the end of line n on raw bytes. For "a\r\nb\rc" and n = 2, the pair at 1 and 2 counts
    // as one break, the CR at 4 is the second, and end becomes 5, so "c" is left out.
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const char c = bytes.at(i);
        if (c == '\r' && i + 1 < bytes.size() && bytes.at(i + 1) == '\n')
            ++i;
        else if (c != '\n' && c != '\r')
            continue;
        if (++lines == n) {
            end = i + 1;
            break;
        }
    }
    // With fewer than n line breaks end stays -1 and the whole file is decoded. Cutting right
    // after a break cannot split a character, since LF and CR bytes never occur inside a
    // multi-byte UTF-8 sequence.
    const std::optional<QString> text = decodeStrict(end < 0 ? bytes : bytes.left(end));
    if (!text)
        return std::variant<QString, QString>(std::in_place_index<1>, QStringLiteral("is not valid UTF-8"));
    QString normalised = *text;
    normalised.replace(QStringLiteral("\r\n"), QStringLiteral("\n")).replace(QLatin1Char('\r'), QLatin1Char('\n'));
    // A closing line break makes split return an empty last part, which is no line and is removed.
    // The loop then ends each line with LF, even a last line that had none.
    QStringList parts = normalised.split(QLatin1Char('\n'));
    if (normalised.endsWith(QLatin1Char('\n')))
        parts.removeLast();
    QString out;
    for (qsizetype i = 0; i < parts.size() && i < n; ++i)
        out += parts[i] + QLatin1Char('\n');
    return std::variant<QString, QString>(std::in_place_index<0>, out);
}

// Lists a folder newest first and cut to kMaxHeaders. A note that fails to read, decode or parse
// still gets a header with its damage set, so one bad file cannot fail the listing; only the
// folder itself can.
QList<MemoryHeader> scanFolder(const QString& dir, MemoryScope scope)
{
    // Creating the folder first makes the listing of a scope without notes an empty list instead
    // of an error.
    if (!makeOwnerOnlyFolders(dir))
        throw Error(ErrorKind::file, QStringLiteral("cannot create folder ") + dir);
    QDir folder(dir);
    if (!folder.isReadable())
        throw Error(ErrorKind::file, QStringLiteral("cannot list ") + dir);
    QList<MemoryHeader> out;
    // Links are left out here and so do not show up even as damaged. Hidden files are included,
    // and the order does not matter because the result is sorted below.
    const QFileInfoList entries = folder.entryInfoList(QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDir::Unsorted);
    for (const QFileInfo& info : entries) {
        const QString name = info.fileName();
        // The suffix test is case sensitive, so "x.MD" is skipped. The index has to be excluded by
        // name, as it ends in .md too.
        if (!name.endsWith(QLatin1String(".md")) || name == MemoryPaths::indexFileName() || !info.isFile())
            continue;
        const std::variant<QString, QString> head = readFirstLines(info.filePath(), MemoryLocalDataSource::kHeaderLines);
        const auto damaged = [&](const QString& why) {
            // The slug comes from the file name without its three-character suffix, not from the
            // name key in the frontmatter. Type and applies_to stay unset, so a damaged note
            // counts as visible on every machine.
            MemoryHeader h{name.chopped(3), scope, std::nullopt, QString(), info.lastModified().toUTC(), std::nullopt};
            h.damage = why;
            out.append(h);
        };
        if (head.index() == 1) {
            damaged(std::get<1>(head));
            continue;
        }
        try {
            // Only the first kHeaderLines lines get here, so frontmatter whose closing fence comes
            // later is reported as broken although read can parse the whole file.
            const ParsedMemoryFile parsed = parseMemoryFile(std::get<0>(head));
            out.append(MemoryHeader{name.chopped(3), scope, parseMemoryType(parsed.frontmatter.type),
                                    parsed.frontmatter.description, info.lastModified().toUTC(),
                                    AppliesTo::parse(parsed.frontmatter.appliesTo)});
        } catch (const MemoryFormatError& e) {
            damaged(QStringLiteral("has broken frontmatter: ") + QString::fromUtf8(e.what()));
        }
    }
    // Ties by slug, so a listing is the same on every call.
    std::sort(out.begin(), out.end(), [](const MemoryHeader& a, const MemoryHeader& b) {
        return a.mtime != b.mtime ? a.mtime > b.mtime : a.slug < b.slug;
    });
    // Cutting after the sort drops the oldest notes. Damaged ones take up places as well.
    if (out.size() > MemoryLocalDataSource::kMaxHeaders)
        out.resize(MemoryLocalDataSource::kMaxHeaders);
    return out;
}

void writeOrThrow(const QString& path, const QString& text)
{
    const AtomicWriteResult r = writeFileAtomically(path, text.toUtf8(), {.createParents = true});
    if (!r)
        throw Error(ErrorKind::file, QStringLiteral("cannot write ") + path + QStringLiteral(": ") + r.error);
}

} // namespace

MemoryLocalDataSource::MemoryLocalDataSource(DeviceSource currentDevice, QString userId, QString projectId)
    : currentDevice_(std::move(currentDevice)), userId_(std::move(userId)), projectId_(std::move(projectId))
{
    // The member is checked, not the parameter, which has already been moved from.
    if (userId_.isEmpty())
        throw std::invalid_argument("userId is required for MemoryScope.user");
}

Task<QList<MemoryHeader>> MemoryLocalDataSource::scanHeaders(MemoryScope scope)
{
    const QString dir = MemoryPaths::scopeDir(scope, projectId_, userId_);
    auto work = [dir, scope] { return scanFolder(dir, scope); };
    co_return co_await onWorker(std::move(work));
}

// The slug is taken by value because the coroutine suspends before the job uses it. Unlike the
// listing, this decodes and parses the whole file, so bad UTF-8 far down in the body fails here
// though the note lists normally.
Task<std::optional<MemoryEntry>> MemoryLocalDataSource::read(MemoryScope scope, QString slug)
{
    const QString path = co_await MemoryPaths::memoryFile(scope, slug, projectId_, userId_);
    auto work = [path, scope, slug]() -> std::optional<MemoryEntry> {
        const std::optional<QByteArray> bytes = readNoteBytes(path);
        if (!bytes)
            return std::nullopt;
        const QFileInfo info(path);
        const std::optional<QString> text = decodeStrict(*bytes);
        if (!text)
            throw Error(ErrorKind::parse, path + QStringLiteral(" is not valid UTF-8"));
        const ParsedMemoryFile parsed = parseMemoryFile(*text);
        return MemoryEntry{slug,
                           scope,
                           parseMemoryType(parsed.frontmatter.type),
                           parsed.frontmatter.description,
                           parsed.body,
                           info.lastModified().toUTC(),
                           AppliesTo::parse(parsed.frontmatter.appliesTo)};
    };
    co_return co_await onWorker(std::move(work));
}

Task<void> MemoryLocalDataSource::write(MemoryEntry entry)
{
    const QString path = co_await MemoryPaths::memoryFile(entry.scope, entry.slug, projectId_, userId_);
    // A missing type is written as an empty value, which parses back as no type. A missing
    // applies_to leaves the key out.
    const QString text = serializeMemoryFile(entry.slug, entry.description,
                                             entry.type ? memoryTypeName(*entry.type) : QString(),
                                             entry.appliesTo ? std::optional<QString>(entry.appliesTo->wire()) : std::nullopt,
                                             entry.body);
    // Refused here rather than written and then never read again.
    const QByteArray bytes = text.toUtf8();
    // The bound counts encoded bytes with the frontmatter included, not the characters of the
    // body.
    if (bytes.size() > kMaxNoteBytes)
        throw Error(ErrorKind::file, QStringLiteral("the note \"%1\" is %2 bytes, more than a note may hold (%3 bytes); it was not saved")
                                         .arg(entry.slug)
                                         .arg(bytes.size())
                                         .arg(kMaxNoteBytes));
    // The time is set before the index is rebuilt, so the note already sorts by it there.
    auto work = [path, bytes, mtime = entry.mtime] {
        const AtomicWriteResult r = writeFileAtomically(path, bytes, {.createParents = true});
        if (!r)
            throw Error(ErrorKind::file, QStringLiteral("cannot write ") + path + QStringLiteral(": ") + r.error);
        // An invalid time leaves the one the write gave the file. QFile sets a time only on an
        // open file, and ReadWrite opens it without truncating what was just written.
        if (mtime.isValid()) {
            QFile file(path);
            if (openOwnerOnly(file, QIODevice::ReadWrite))
                file.setFileTime(mtime, QFileDevice::FileModificationTime);
        }
        return true;
    };
    co_await onWorker(std::move(work));
    // Reached only when the write succeeded; a failed one throws above and leaves the index as it
    // was.
    co_await rebuildIndex(entry.scope);
}

Task<void> MemoryLocalDataSource::remove(MemoryScope scope, QString slug)
{
    const QString path = co_await MemoryPaths::memoryFile(scope, slug, projectId_, userId_);
    auto work = [path] {
        QFile file(path);
        // A file that is already gone counts as removed, and the index is still rebuilt
        // afterwards.
        if (file.exists() && !file.remove())
            throw Error(ErrorKind::file, QStringLiteral("cannot delete ") + path + QStringLiteral(": ") + file.errorString());
        return true;
    };
    co_await onWorker(std::move(work));
    co_await rebuildIndex(scope);
}

Task<std::optional<QString>> MemoryLocalDataSource::readIndex(MemoryScope scope)
{
    const QString path = co_await MemoryPaths::indexFile(scope, projectId_, userId_);
    auto work = [path]() -> std::optional<QString> {
        const std::optional<QByteArray> bytes = readNoteBytes(path);
        if (!bytes)
            return std::nullopt;
        // Decoded leniently, unlike a note: invalid bytes in the index turn into replacement
        // characters rather than an error.
        return truncateIndex(QString::fromUtf8(*bytes)).text;
    };
    co_return co_await onWorker(std::move(work));
}

// Scans the folder again, drops the notes meant for other machines and replaces the index. The
// limit applies before this filter, so of 200 headers with one hidden note 199 lines remain.
Task<void> MemoryLocalDataSource::rebuildIndex(MemoryScope scope)
{
    const QList<MemoryHeader> headers = co_await scanHeaders(scope);
    // An empty device source is allowed. It counts as no identity, and then no note is filtered
    // out.
    const std::optional<DeviceIdentity> device = currentDevice_ ? currentDevice_() : std::nullopt;
    QList<MemoryHeader> visible;
    for (const MemoryHeader& h : headers)
        if (appliesToVisibleOn(h.appliesTo, device))
            visible.append(h);
    const QString path = co_await MemoryPaths::indexFile(scope, projectId_, userId_);
    auto work = [path, text = buildIndex(visible)] {
        writeOrThrow(path, text);
        return true;
    };
    co_await onWorker(std::move(work));
}

} // namespace tallisk
