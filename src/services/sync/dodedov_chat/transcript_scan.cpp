/*
 * Turns a transcript on disk, one JSON object a line, into the lines a reader can use and the
 * facts derived from them. A file is read whole and stripped of unreadable lines, or streamed in
 * pieces under the same test of what is readable. TranscriptIndex then passes each line to a
 * metadata scan and, when it parses as a message, to the chain state. Both keep running state, so
 * lines have to be added in file order. Appending first closes a last line that lacks its newline,
 * so old damage cannot swallow new lines.
 */
#include "services/sync/dodedov_chat/transcript_scan.h"

#include "services/sync/dodedov_chat/session_paths.h"
#include "utils/error.h"
#include "utils/files/owner_only_files.h"
#include "utils/files/regular_file.h"
#include "utils/i18n/i18n.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <chrono>
#include <filesystem>
#include <system_error>

#ifndef Q_OS_WIN
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tallisk::transcript {

// Both public constructors delegate here, so the step alone picks the sentence and the code, and
// the reason fills its {reason} slot.
TranscriptFileError::TranscriptFileError(Step step, ShownTextArg reason, QString path)
    : ShownError(ErrorKind::file,
                 ShownText{step == Step::read ? QString::fromUtf8(I18N_NOOP("This conversation could not be read: {reason}"))
                                              : QString::fromUtf8(I18N_NOOP("This conversation could not be saved: {reason}")),
                           {std::move(reason)}},
                 step == Step::read ? QStringLiteral("read_failed") : QStringLiteral("write_failed")),
      path_(std::move(path))
{
}

TranscriptFileError::TranscriptFileError(Step step, const QString& reason, QString path)
    : TranscriptFileError(step, ShownTextArg{QStringLiteral("reason"), reason}, std::move(path))
{
}

TranscriptFileError::TranscriptFileError(Step step, OwnReason reason, QString path)
    : TranscriptFileError(step, ShownTextArg{QStringLiteral("reason"), QString::fromUtf8(reason.text), true}, std::move(path))
{
}

namespace {

// Offset of the first byte that does not belong to a well-formed UTF-8 sequence, or -1.
qint64 firstInvalidUtf8(QByteArrayView bytes)
{
    // Unsigned, because plain char may be signed and bytes from 0x80 up would then compare as
    // negative.
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const qint64 n = bytes.size();
    qint64 i = 0;
    while (i < n) {
        // ASCII runs are the common case; skip them eight bytes at a time.
        while (i + 8 <= n) {
            // memcpy reads the eight bytes at any alignment. The mask tests the top bit of each
            // byte, so one non-ASCII byte ends the run and the code below finds it byte by byte.
            quint64 w;
            memcpy(&w, s + i, 8);
            if (w & 0x8080808080808080ULL)
                break;
            i += 8;
        }
        // The skip can land exactly on the end, for instance after 16 ASCII bytes, and s[i] would
        // then lie past the view.
        if (i >= n)
            break;
        const unsigned char c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        int len;
        // The range allowed for the second byte, narrowed below for four lead bytes. This is what
        // refuses overlong forms, surrogates and values past U+10FFFF: E0 80 80 fails because 0x80
        // is below 0xA0.
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF)
            len = 2;
        else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0)
                lo = 0xA0;
            else if (c == 0xED)
                hi = 0x9F; // no surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0)
                lo = 0x90;
            else if (c == 0xF4)
                hi = 0x8F;
        } else
            return i;
        // A character cut at the end is reported at its lead byte. With E2 82 alone, i is 0, len
        // is 3 and n is 2, so the result is 0. Without this check the reads below would run past
        // the view.
        if (i + len > n)
            return i;
        if (s[i + 1] < lo || s[i + 1] > hi)
            return i;
        for (int k = 2; k < len; ++k)
            if ((s[i + k] & 0xC0) != 0x80)
                return i;
        i += len;
    }
    return -1;
}

std::optional<QString> stringAt(const Json& obj, const char* key)
{
    const auto it = obj.find(key);
    if (it == obj.end() || !it->is_string())
        return std::nullopt;
    return QString::fromStdString(it->get_ref<const std::string&>());
}

std::optional<QString> payloadString(const Json& obj, const char* key)
{
    const auto it = obj.find("payload");
    if (it == obj.end() || !it->is_object())
        return std::nullopt;
    return stringAt(*it, key);
}

// White space alone becomes an empty string, not none; toLogOption passes over an empty title, so
// such a title counts as unset there.
std::optional<QString> trimmedOrNone(const std::optional<QString>& s)
{
    if (!s)
        return std::nullopt;
    return s->trimmed();
}

} // namespace

// Anything but an existing file gives the default stamp, so a missing file and a folder compare
// equal.
FileStamp stampOf(const QString& path)
{
    FileStamp s;
    const QFileInfo info(path);
    if (!info.exists() || !info.isFile())
        return s;
    s.exists = true;
    s.size = info.size();
    s.modified = info.lastModified().toUTC();
    s.changed = info.metadataChangeTime().toUTC();
    std::error_code ec;
    // Finer than the milliseconds of QDateTime, so two writes within one millisecond can still
    // differ. The epoch of this clock depends on the library: use mtimeUs to compare stamps, not
    // as a date. If the call fails, the milliseconds are scaled up, 1500 ms giving 1500000.
    const auto t = std::filesystem::last_write_time(std::filesystem::path(path.toStdU16String()), ec);
    s.mtimeUs = ec ? s.modified.toMSecsSinceEpoch() * 1000
                   : qint64(std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count());
    return s;
}

bool isUtf8(QByteArrayView bytes)
{
    return firstInvalidUtf8(bytes) < 0;
}

namespace {

// Whether a line is one whole JSON object as far as its brackets tell: a line cut by a kill in
// plain ASCII, or a block of NULs a crash left, is valid UTF-8 and still no line.
bool looksWhole(QByteArrayView line)
{
    line = line.trimmed();
    // Blank lines count as whole, so they are neither set aside nor counted as damage.
    if (line.isEmpty())
        return true;
    if (line.front() != '{')
        return false;
    // Braces and brackets share one counter. {"a":[1]} goes 1, 2, 1, 0 and reaches 0 on its last
    // byte, so it passes; {"a":[1] stops at 1 and fails; {}{} reaches 0 too early and fails.
    // Whether the content is valid JSON is left to parseObject.
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (qsizetype i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '\0')
            return false;
        // Brackets inside a string do not count, and an escaped quote does not end it: in
        // {"a":"\"}"} the first closing brace is text.
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if ((c == '}' || c == ']') && --depth == 0) {
            return i == line.size() - 1;
        }
    }
    return false;
}

} // namespace

bool isReadableLine(QByteArrayView line) { return isUtf8(line) && looksWhole(line); }

// Works in two passes: the first looks for a bad line, the second copies around it and the later
// ones. Each piece includes its newline, so kept lines stay byte for byte as they were.
TranscriptBytes withoutInvalidLines(QByteArray bytes)
{
    TranscriptBytes out;
    const auto readable = isReadableLine;
    const char* p = bytes.constData();
    const char* end = p + bytes.size();
    // Most files have no bad line: they are kept as they are, unsplit.
    qsizetype firstBad = -1;
    while (p < end && firstBad < 0) {
        const char* nl = static_cast<const char*>(memchr(p, '\n', size_t(end - p)));
        const char* next = nl ? nl + 1 : end;
        // On a bad line p is not advanced, so the copying loop starts at that line and counts it.
        if (!readable(QByteArrayView(p, next - p)))
            firstBad = p - bytes.constData();
        else
            p = next;
    }
    if (firstBad < 0) {
        // Hands the buffer over without a copy. p and end point into it, so the move has to come
        // after the scan.
        out.bytes = std::move(bytes);
        return out;
    }
    out.bytes.reserve(bytes.size());
    out.bytes.append(bytes.constData(), firstBad);
    while (p < end) {
        const char* nl = static_cast<const char*>(memchr(p, '\n', size_t(end - p)));
        const char* next = nl ? nl + 1 : end;
        if (readable(QByteArrayView(p, next - p)))
            out.bytes.append(p, next - p);
        else
            ++out.setAside;
        p = next;
    }
    return out;
}

void SetAsideLog::note(const QString& sessionId, const TranscriptBytes& read)
{
    if (read.setAside == 0)
        return;
    // The count belongs to the caller and is tested before the lock, so a clean read does not
    // contend for the mutex.
    const std::lock_guard lock(mutex_);
    found_.insert(sessionId);
}

// told_ is never emptied, so an id is returned once in the life of the log: after note(A) and
// takeNew(), another note(A) makes the next call return nothing. The sort gives a stable order,
// which a QSet does not.
QStringList SetAsideLog::takeNew()
{
    const std::lock_guard lock(mutex_);
    QStringList out;
    for (const QString& id : std::as_const(found_))
        if (!told_.contains(id)) {
            told_.insert(id);
            out.push_back(id);
        }
    found_.clear();
    out.sort();
    return out;
}

std::optional<QByteArray> readTranscriptBytes(const QString& path)
{
    // Our own file: a link planted at its name would bring another file into the conversation.
    RegularFileRead read = readOwnRegularFile(path, kMaxTranscriptBytes);
    switch (read.status) {
    case RegularFileRead::Status::ok:
        return std::move(read.bytes);
    case RegularFileRead::Status::missing:
        // Gone between the caller's look and this read: the same as never there.
        return std::nullopt;
    case RegularFileRead::Status::notRegular:
        if (read.link)
            throw TranscriptFileError(TranscriptFileError::Step::read, TranscriptFileError::OwnReason{I18N_NOOP("a link stands at its name")}, path);
        throw TranscriptFileError(TranscriptFileError::Step::read, TranscriptFileError::OwnReason{I18N_NOOP("it is not a regular file")}, path);
    case RegularFileRead::Status::tooLarge:
        // The message spells out the limit, so changing the constant stops the build until the
        // text is changed too.
        static_assert(kMaxTranscriptBytes == qint64(512) * 1024 * 1024, "the reason below names the limit");
        throw TranscriptFileError(TranscriptFileError::Step::read,
                                  TranscriptFileError::OwnReason{I18N_NOOP("it is larger than 512 MiB, too large to open whole")}, path);
    // Leaves the switch for the throw at the end, so no status can run off the function without a
    // result.
    case RegularFileRead::Status::unreadable:
        break;
    }
    throw TranscriptFileError(TranscriptFileError::Step::read, TranscriptFileError::OwnReason{I18N_NOOP("the file cannot be read")}, path);
}

void appendTranscriptLines(const QString& path, QByteArray lines)
{
    QFile f(path);
    // Reading is needed for the look at the last byte. Append mode sends the write to the end
    // wherever that look left the position.
    if (!openOwnerOnly(f, QIODevice::ReadWrite | QIODevice::Append)) {
        // Saved at once, since the file queries below may overwrite errno before it is turned into
        // text.
        const int error = errno;
        const QFileInfo info(path);
        if (info.isSymLink())
            throw TranscriptFileError(TranscriptFileError::Step::save, TranscriptFileError::OwnReason{I18N_NOOP("a link stands at its name")}, path);
        if (info.exists() && !info.isFile())
            throw TranscriptFileError(TranscriptFileError::Step::save, TranscriptFileError::OwnReason{I18N_NOOP("it is not a regular file")}, path);
        throw TranscriptFileError(TranscriptFileError::Step::save, qt_error_string(error), path);
    }
    const qint64 size = f.size();
    if (size > 0) {
        char last = '\n';
        if (!f.seek(size - 1) || !f.getChar(&last))
            throw TranscriptFileError(TranscriptFileError::Step::save, f.errorString(), path);
        // If the file ends in {"a":1 and the new line is {"b":2}, a newline goes in between: the
        // torn line stays unreadable on its own and the new one is readable.
        if (last != '\n')
            lines.prepend('\n');
    }
    // The size is taken after the newline was prepended. The flush matters because QFile buffers:
    // write can accept all bytes and the disk still refuse them.
    if (f.write(lines) != lines.size() || !f.flush())
        throw TranscriptFileError(TranscriptFileError::Step::save, f.errorString(), path);
}

std::optional<TranscriptBytes> readTranscript(const QString& path)
{
    std::optional<QByteArray> bytes = readTranscriptBytes(path);
    if (!bytes)
        return std::nullopt;
    return withoutInvalidLines(std::move(*bytes));
}

QList<ListedTranscript> listTranscripts(const QString& sessionsDir, bool withDeleted)
{
    QList<ListedTranscript> out;
    const QDir sessions(sessionsDir);
    // An empty path has to be caught first, because QDir takes it for the current directory.
    if (sessionsDir.isEmpty() || !sessions.exists())
        return out;
    for (const QFileInfo& file : sessions.entryInfoList(QDir::Files | QDir::NoDotAndDotDot | QDir::NoSymLinks, QDir::Time)) {
        const QString name = file.fileName();
        if (!name.endsWith(QLatin1String(".jsonl")) || file.isSymLink())
            continue;
        if (!withDeleted && QFileInfo::exists(SessionPaths::tombstoneFile(file.filePath())))
            continue;
        // Drops the six characters of ".jsonl", so abc.jsonl has the session id abc.
        out.push_back({file.filePath(), name.chopped(6), file.size()});
    }
    return out;
}

// Returns how many lines were set aside. A read error can be thrown after fn has already received
// earlier lines, so a caller must be ready to discard a partial result.
std::optional<qint64> forEachLineStreamed(const QString& path, qint64 maxLine, const std::function<void(QByteArrayView)>& fn)
{
    if (QFileInfo(path).isSymLink())
        throw TranscriptFileError(TranscriptFileError::Step::read, TranscriptFileError::OwnReason{I18N_NOOP("a link stands at its name")}, path);
    QFile f(path);
#ifndef Q_OS_WIN
    // Not blocking on a FIFO swapped in after the look, and judged again as opened.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return std::nullopt;
        throw TranscriptFileError(TranscriptFileError::Step::read, TranscriptFileError::OwnReason{I18N_NOOP("the file cannot be read")}, path);
    }
    struct stat st {};
    // fstat judges the descriptor already open, so what is checked is what will be read, whatever
    // happens to the name meanwhile. QFile does not own the descriptor yet, so the failing paths
    // close it by hand.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        throw TranscriptFileError(TranscriptFileError::Step::read, TranscriptFileError::OwnReason{I18N_NOOP("it is not a regular file")}, path);
    }
    if (!f.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        throw TranscriptFileError(TranscriptFileError::Step::read, TranscriptFileError::OwnReason{I18N_NOOP("the file cannot be read")}, path);
    }
#else
    if (!f.exists())
        return std::nullopt;
    if (!isRegularFile(path))
        throw TranscriptFileError(TranscriptFileError::Step::read, TranscriptFileError::OwnReason{I18N_NOOP("it is not a regular file")}, path);
    if (!f.open(QIODevice::ReadOnly))
        throw TranscriptFileError(TranscriptFileError::Step::read, TranscriptFileError::OwnReason{I18N_NOOP("the file cannot be read")}, path);
#endif
    qint64 setAside = 0;
    QByteArray line;
    bool skipping = false; // inside a line past maxLine, up to its end
    // Ends one line: delivers it, counts it as set aside, or ignores it when blank. The view given
    // to fn points into the buffer cleared right after, so fn must copy what it wants to keep.
    const auto finish = [&] {
        if (skipping)
            ++setAside;
        else if (const QByteArrayView t = QByteArrayView(line).trimmed(); !t.isEmpty()) {
            if (isUtf8(t) && looksWhole(t))
                fn(t);
            else
                ++setAside;
        }
        line.clear();
        skipping = false;
    };
    constexpr qint64 kPiece = 1 << 20;
    QByteArray piece;
    for (;;) {
        piece.resize(kPiece);
        const qint64 n = f.read(piece.data(), kPiece);
        if (n < 0)
            throw TranscriptFileError(TranscriptFileError::Step::read, f.errorString(), path);
        if (n == 0)
            break;
        const char* p = piece.constData();
        const char* end = p + n;
        while (p < end) {
            const char* nl = static_cast<const char*>(memchr(p, '\n', size_t(end - p)));
            const char* stop = nl ? nl : end;
            if (!skipping) {
                // The limit covers the whole line across pieces, before trimming and without its
                // newline. With maxLine 10, 6 bytes held and 5 more to come make 11, so the line
                // is dropped; exactly 10 is kept. The buffer therefore never grows past maxLine.
                if (line.size() + (stop - p) > maxLine) {
                    skipping = true;
                    line.clear();
                } else {
                    line.append(p, stop - p);
                }
            }
            // The line goes on in the next piece; what was gathered and the skipping flag carry
            // over.
            if (!nl)
                break;
            finish();
            p = nl + 1;
        }
    }
    // Handles a last line without a newline. After a file that ends in one, the buffer is empty
    // and this does nothing.
    finish();
    return setAside;
}

std::optional<Json> parseObject(QByteArrayView line)
{
    // Through the shared reader: a line nested past the limit is unreadable like any other.
    std::optional<Json> j = tryParseJson(QByteArray::fromRawData(line.data(), line.size()));
    if (!j || !j->is_object())
        return std::nullopt;
    return j;
}

// A refusal by the message model becomes null, so one odd object does not end a whole scan.
MessagePtr toMessage(const Json& obj)
{
    try {
        return Message::fromJson(obj);
    } catch (const std::exception&) {
        return nullptr;
    }
}

bool isMetadataLine(const Message& m)
{
    if (m.kind() != MessageKind::system)
        return false;
    // The cast relies on the kind check above. MetadataScan::add names the same five subtypes as
    // strings, so a change to one list needs the other.
    switch (static_cast<const SystemMessage&>(m).subtype) {
    case SystemSubtype::aiTitle:
    case SystemSubtype::userTitle:
    case SystemSubtype::forkedFrom:
    case SystemSubtype::projectId:
    case SystemSubtype::modelId:
        return true;
    default:
        return false;
    }
}

bool isToolResult(const Message& m)
{
    return m.kind() == MessageKind::user && static_cast<const UserMessage&>(m).toolCallId.has_value();
}

bool isCompactBoundary(const Message& m)
{
    return m.kind() == MessageKind::system && static_cast<const SystemMessage&>(m).subtype == SystemSubtype::compactBoundary;
}

void MetadataScan::add(const std::optional<Json>& obj)
{
    // Counted before the object is looked at, so lines that do not parse are part of lineCount.
    ++lineCount;
    if (!obj)
        return;
    if (const auto ts = stringAt(*obj, "timestamp"))
        if (const auto t = MessageTime::parse(*ts)) {
            // The last parsable timestamp wins, not the latest: 10:00, 10:05, 10:03 give created
            // 10:00 and modified 10:03.
            modified = t->toDateTime();
            if (!created)
                created = modified;
        }
    const auto type = stringAt(*obj, "type");
    const auto subtype = stringAt(*obj, "subtype");
    const bool metadata = type == u"system" && (subtype == u"ai_title" || subtype == u"user_title" || subtype == u"forked_from" ||
                                                subtype == u"project_id" || subtype == u"model_id");
    if (!metadata) {
        const auto at = stringAt(*obj, kBackendTimeKey);
        const auto t = at ? MessageTime::parse(*at) : std::nullopt;
        // Unlike modified, backendModified keeps the maximum: 5, 9, 7 leave 9. An untimed line
        // after them clears this flag but not the time. Metadata lines touch neither.
        lastLineTimed = t.has_value();
        if (t && (!backendModified || t->toDateTime() > *backendModified))
            backendModified = t->toDateTime();
    }
    if (type == u"user") {
        // Content that is blank or not a string leaves this unset, so a later user line can still
        // supply the prompt.
        if (!firstPrompt)
            if (const auto content = stringAt(*obj, "content"); content && !content->trimmed().isEmpty())
                firstPrompt = *content;
        return;
    }
    if (type != u"system")
        return;
    // The newest title line replaces the earlier one, and one without text content resets it to
    // none.
    if (subtype == u"ai_title")
        aiTitle = trimmedOrNone(stringAt(*obj, "content"));
    else if (subtype == u"user_title")
        userTitle = trimmedOrNone(stringAt(*obj, "content"));
    else if (subtype == u"forked_from") {
        forkedFrom = payloadString(*obj, "parent_session_id");
        // The first source device named is kept, while the parent session follows the newest
        // forked_from line.
        if (!sourceDeviceId)
            sourceDeviceId = payloadString(*obj, "source_device_id");
    } else if (subtype == u"project_id")
        projectId = payloadString(*obj, "project_id");
    else if (subtype == u"model_id")
        modelId = payloadString(*obj, "model_id");
}

LogOption MetadataScan::toLogOption(const QString& sessionId, const FileStamp& stamp, bool deleted, const QString& deviceId) const
{
    LogOption o;
    o.sessionId = sessionId;
    o.deviceId = sourceDeviceId.value_or(deviceId);
    if (userTitle && !userTitle->isEmpty())
        o.title = *userTitle;
    else if (aiTitle && !aiTitle->isEmpty())
        o.title = *aiTitle;
    else if (firstPrompt) {
        // Only the first line of the prompt is used. If that is blank the title stays empty and
        // the fallback below applies.
        QString line = firstPrompt->section(u'\n', 0, 0).trimmed();
        // 30 characters stay whole; 31 become the first 30 and an ellipsis.
        if (line.size() > 30)
            line = line.left(30) + QStringLiteral("…");
        o.title = line;
    }
    if (o.title.isEmpty())
        o.title = fallbackSessionTitle(sessionId);
    o.created = created.value_or(stamp.changed);
    o.modified = modified.value_or(stamp.modified);
    o.lineCount = lineCount;
    o.byteSize = stamp.size;
    o.deleted = deleted;
    o.forkedFrom = forkedFrom;
    o.projectId = projectId;
    o.modelId = modelId;
    // When the last conversation line has no backend time, the one held belongs to an earlier line
    // and would date the conversation too early, so it is left out.
    if (lastLineTimed)
        o.backendModified = backendModified;
    return o;
}

void ChainState::add(const Message& m)
{
    // Metadata ids are recorded here too, although they never become the tail.
    seen.insert(m.uuid);
    if (m.kind() == MessageKind::assistant)
        for (const ContentBlock& b : static_cast<const AssistantMessage&>(m).contentBlocks)
            if (const auto* use = std::get_if<ToolUseBlock>(&b))
                toolUseOwner.insert(use->toolCallId, m.uuid);
    // Metadata stands outside the conversation, so the tail stays at the last message that takes
    // part in it.
    if (!isMetadataLine(m))
        tail = m.uuid;
}

void TranscriptIndex::addLine(QByteArrayView line)
{
    const std::optional<Json> obj = parseObject(line);
    // Runs before the check, so that an unreadable line is still counted.
    meta.add(obj);
    if (!obj)
        return;
    if (const MessagePtr m = toMessage(*obj))
        chain.add(*m);
}

// Goes through the same addLine that extends an index later. stamp keeps its default here, because
// bytes alone do not tell the state of the file.
TranscriptIndex TranscriptIndex::build(const QByteArray& bytes)
{
    TranscriptIndex index;
    forEachLine(bytes, [&](QByteArrayView line) { index.addLine(line); });
    return index;
}

} // namespace tallisk::transcript
