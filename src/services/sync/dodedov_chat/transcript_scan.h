#pragma once

// Reading transcript files (services/sync/dodedov_chat only): strict UTF-8, one JSON object a
// line, and what the store derives from the lines as it reads them.

#include "services/sync/dodedov_chat/log_option.h"
#include "types/message.h"

#include <QtCore/QByteArrayView>
#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QSet>

#include <optional>

namespace tallisk::transcript {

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

// The whole file; none when it does not exist. Throws an Error (kind file) when it cannot be
// read and (kind parse) when it is not valid UTF-8.
std::optional<QByteArray> readStrictUtf8(const QString& path);
void requireUtf8(const QByteArray& bytes, const QString& path);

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
