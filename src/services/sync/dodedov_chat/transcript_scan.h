#pragma once

// Reading transcript files (services/sync/dodedov_chat only): UTF-8, one JSON object a line, and
// what the store derives from the lines as it reads them.

#include "services/sync/dodedov_chat/log_option.h"
#include "types/message.h"
#include "utils/shown_failure.h"

#include <QtCore/QByteArrayView>
#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QSet>
#include <QtCore/QStringList>

#include <functional>
#include <mutex>
#include <optional>

namespace tallisk::transcript {

// The time a line was written in the backend's clock, as its device knew the offset then: forks
// of two devices join by it, not by the devices' own clocks.
inline constexpr char kBackendTimeKey[] = "backend_time";

// A transcript that could not be read or written: the user reads which, in the screen's language,
// with the system's reason; the path goes to diagnostics.
class TranscriptFileError : public ShownError {
public:
    enum class Step { read, save };
    // One of the application's own reasons, a catalog text translated where it is shown.
    struct OwnReason {
        const char* text;
    };
    // reason: the system's words (an error string), shown as they came.
    TranscriptFileError(Step step, const QString& reason, QString path);
    TranscriptFileError(Step step, OwnReason reason, QString path);
    ErrorDetails details() const override { return {path_, {}, {}, {}}; }

private:
    TranscriptFileError(Step step, ShownTextArg reason, QString path);
    QString path_;
};

// Size and modification time of a file, the key of every cache over its content.
struct FileStamp {
    bool exists = false;
    qint64 size = 0;
    qint64 mtimeUs = 0;
    QDateTime modified;
    QDateTime changed;
    bool operator==(const FileStamp& o) const { return exists == o.exists && size == o.size && mtimeUs == o.mtimeUs; }
};
FileStamp stampOf(const QString& path);

// A file's lines as a reader takes them. A line that is not UTF-8 (a tail cut inside a character
// by a kill or a full disk, a damaged block) or not one whole object by its brackets (a cut in
// ASCII, a block of NULs) is set aside: left out of bytes, counted in setAside, and left in the file.
struct TranscriptBytes {
    QByteArray bytes;
    qint64 setAside = 0;
};
TranscriptBytes withoutInvalidLines(QByteArray bytes);
bool isUtf8(QByteArrayView bytes);
// Whether a reader keeps line rather than setting it aside.
bool isReadableLine(QByteArrayView line);

// The conversations whose files had lines set aside, gathered by readers on any worker thread
// and taken once each by the owner, so that the user hears of each damaged file once.
class SetAsideLog {
public:
    void note(const QString& sessionId, const TranscriptBytes& read);
    QStringList takeNew();

private:
    std::mutex mutex_;
    QSet<QString> found_;
    QSet<QString> told_;
};

// As large as a synced conversation's body may inflate to.
inline constexpr qint64 kMaxTranscriptBytes = qint64(512) * 1024 * 1024;

// The whole file as above; none when it does not exist. Throws an Error (kind file) when it
// cannot be read, is a link, is no regular file (a FIFO would hold the reader, a device never
// end) or is larger than kMaxTranscriptBytes.
std::optional<TranscriptBytes> readTranscript(const QString& path);
// The same read with the bytes as they are (a damaged line kept in its place, for a rewrite that
// must not lose it); refuses and throws as readTranscript does.
std::optional<QByteArray> readTranscriptBytes(const QString& path);

// The one append of lines to a transcript (a conversation's or a sidechain's): a link at the
// name is refused, never followed, and so is a FIFO or a device; only the file's last byte is
// read, to start the lines on their own after a line a kill left without its end, so a file of
// any size takes more. Throws a TranscriptFileError (save) when the lines are not written whole.
void appendTranscriptLines(const QString& path, QByteArray lines);

// The transcripts of one sessions folder as a reader may open them: regular files only (a link
// is no conversation of ours), those the user deleted only when asked for, newest first.
struct ListedTranscript {
    QString path;
    QString sessionId;
    qint64 size = 0;
};
QList<ListedTranscript> listTranscripts(const QString& sessionsDir, bool withDeleted);

// The lines of a file too large to read whole (past kMaxTranscriptBytes), read a piece at a time
// so that it can still be listed: fn gets each line a reader would keep, and a line longer than
// maxLine is set aside unread. None when the file does not exist; throws as readTranscript does
// for a link or what is no regular file.
std::optional<qint64> forEachLineStreamed(const QString& path, qint64 maxLine, const std::function<void(QByteArrayView)>& fn);

// Calls fn with each line trimmed of white space, blank lines skipped.
template <typename F>
void forEachLine(const QByteArray& bytes, F fn)
{
    const char* p = bytes.constData();
    const char* end = p + bytes.size();
    while (p < end) {
        const char* nl = static_cast<const char*>(memchr(p, '\n', size_t(end - p)));
        const char* lineEnd = nl ? nl : end;
        QByteArrayView line(p, lineEnd - p);
        line = line.trimmed();
        if (!line.isEmpty())
            fn(line);
        p = nl ? nl + 1 : end;
    }
}

// The object of one line, or none when it is not JSON (nesting past kMaxJsonDepth included) or
// not an object.
std::optional<Json> parseObject(QByteArrayView line);
// The message of an object, or none when the message model refuses it.
MessagePtr toMessage(const Json& obj);

// The five system subtypes that describe the conversation rather than take part in it.
bool isMetadataLine(const Message& m);
bool isToolResult(const Message& m);
bool isCompactBoundary(const Message& m);

// What a metadata scan gathers, line by line, so that an append can extend it.
struct MetadataScan {
    qint64 lineCount = 0;
    std::optional<QDateTime> created;
    std::optional<QDateTime> modified;
    std::optional<QString> firstPrompt;
    std::optional<QString> userTitle;
    std::optional<QString> aiTitle;
    std::optional<QString> forkedFrom;
    std::optional<QString> sourceDeviceId;
    std::optional<QString> projectId;
    std::optional<QString> modelId;
    // The latest backend's time of the lines that are no metadata; whether the last of them
    // carries one (else an untimed line came after it).
    std::optional<QDateTime> backendModified;
    bool lastLineTimed = false;

    // One non-blank line; obj is none when it was not a JSON object.
    void add(const std::optional<Json>& obj);
    // deviceId: this device's, used unless a fork names its source device.
    LogOption toLogOption(const QString& sessionId, const FileStamp& stamp, bool deleted, const QString& deviceId) const;
};

// What an append needs to know of the lines already in the file.
struct ChainState {
    QSet<QString> seen;
    std::optional<QString> tail;
    QHash<QString, QString> toolUseOwner;

    void add(const Message& m);
};

// Both of the above, kept for a file as it stood at `stamp`.
struct TranscriptIndex {
    FileStamp stamp;
    ChainState chain;
    MetadataScan meta;

    void addLine(QByteArrayView line);
    static TranscriptIndex build(const QByteArray& bytes);
};

} // namespace tallisk::transcript
