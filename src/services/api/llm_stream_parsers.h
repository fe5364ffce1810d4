#pragma once

#include "services/api/llm_stream_event.h"
#include "utils/json.h"

#include <QtCore/QByteArrayView>
#include <QtCore/QHash>
#include <QtCore/QMap>
#include <QtCore/QString>

#include <optional>
#include <vector>

namespace tallisk {

// What a parser reports for diagnostics while it reads an event stream.
class StreamParseObserver {
public:
    virtual ~StreamParseObserver() = default;
    // A data payload that decoded as an object, as its bytes (decoded again only when kept).
    virtual void payload(const QString& eventName, QByteArrayView payload) = 0;
    // A data line that is no object, as its head (unreadLineHead) and its whole size.
    virtual void unparseable(const QString& head, qsizetype bytes) = 0;
    virtual void terminalMarker() = 0;
    // An error payload inside a 200 stream, as the head of its JSON text and its whole size.
    virtual void inBandError(const QString& head, qsizetype bytes) = 0;
};

// What is kept of a data line no parser reads (or of an in-band error's text): a line may be
// megabytes, and its text is scrubbed of secrets on the loop that reads the stream.
inline constexpr qsizetype kLlmUnreadLineKeptBytes = 2048;
QString unreadLineHead(QByteArrayView payload);

// What one streamed reply may hold of text, reasoning and tool input together: lines of their own
// are capped, but an endpoint that never stops sending complete ones must not grow memory forever.
inline constexpr qsizetype kLlmStreamReplyChars = 32 * 1024 * 1024;
// What each block or call a reply opens counts against that, besides its id and name: what
// holding one costs even when all its texts are empty.
inline constexpr qsizetype kLlmReplyPartChars = 256;
// The most tool calls one reply may make; more fail the reply (LlmProtocolException).
inline constexpr int kLlmMaxToolCallsPerReply = 512;
// Every parser, streamed or one-shot, takes each call of a reply through here with the calls it
// took before: past the cap the reply fails (LlmProtocolException).
void takeReplyToolCall(qsizetype callsBefore);
// The bytes one streamed body may take in all, and in lines that add nothing to the reply
// (empty deltas, pings, lines no parser reads), counted over the whole reply so that a small
// delta between them resets nothing: a flood of either ends the reply instead of holding the
// turn for the stream's whole time limit.
inline constexpr qint64 kLlmStreamBodyBytes = 256LL * 1024 * 1024;
inline constexpr qint64 kLlmStreamUselessBytes = 16LL * 1024 * 1024;

class LlmReplyBudget {
public:
    // Throws LlmReplyTooLargeException once the reply passes kLlmStreamReplyChars.
    void take(qsizetype chars);
    qsizetype taken() const { return taken_; }

private:
    qsizetype taken_ = 0;
};

// The messages API's server-sent events ("event:" names, "data:" objects) as stream events.
class RarudarudStreamParser {
public:
    explicit RarudarudStreamParser(StreamParseObserver* observer = nullptr) : observer_(observer) {}

    static bool isTerminal(QByteArrayView line);
    // Appends the events the line yields. An "error" event throws LlmHttpException 200.
    void feedLine(QByteArrayView line, std::vector<LlmStreamEvent>& out);
    bool complete() const { return complete_; }
    // The final raw message {"content", "stop_reason", "usage"} and the mapped finish reason.
    LlmStreamDone finish() const;
    const std::optional<Json>& usage() const { return usage_; }
    // What the reply holds so far, as its budget counts it.
    qsizetype replyChars() const { return budget_.taken(); }

private:
    struct Block {
        QString type = QStringLiteral("text");
        std::optional<QString> id;
        std::optional<QString> name;
        QString text;
        QString thinking;
        QString inputJson;
        bool closed = false;
    };

    StreamParseObserver* observer_;
    QString event_;
    QByteArray eventBytes_;
    bool hasEvent_ = false;
    QMap<qint64, Block> blocks_;
    int toolBlocks_ = 0;
    LlmReplyBudget budget_;
    QString stopReason_ = QStringLiteral("stop");
    std::optional<Json> usage_;
    bool complete_ = false;
};

// OpenAI-compatible chat completion chunks ("data:" objects up to "data: [DONE]").
class OpenAiStreamParser {
public:
    explicit OpenAiStreamParser(StreamParseObserver* observer = nullptr) : observer_(observer) {}

    static bool isTerminal(QByteArrayView line);
    // An error payload throws LlmHttpException 200 with its message.
    void feedLine(QByteArrayView line, std::vector<LlmStreamEvent>& out);
    // True from "[DONE]" on: the reader stops there.
    bool complete() const { return complete_; }
    // An error payload arrived in this stream.
    bool protocolError() const { return protocolError_; }
    // The tool calls in index order (dropping those without id or name).
    std::vector<ToolCall> toolCalls() const;
    LlmStreamDone finish(const std::vector<ToolCall>& calls) const;
    const std::optional<Json>& usage() const { return usage_; }
    // The first error payload's message, for failing the stream.
    const QString& errorMessage() const { return errorMessage_; }
    qsizetype replyChars() const { return budget_.taken(); }

private:
    struct Partial {
        std::optional<QString> id;
        std::optional<QString> name;
        QString arguments;
        ToolArgumentsEnd end;
        // Opened by a piece that only named the whole call before it again, id included: a
        // trailing repeat unless argument text follows.
        bool echoesPrevious = false;
    };

    StreamParseObserver* observer_;
    // By wire index, then by the order in which calls took that index (ToolCall::startsAnotherCall).
    QMap<std::pair<qint64, int>, Partial> calls_;
    QHash<qint64, int> generation_;
    qint64 lastIndex_ = 0;
    QString answer_;
    LlmReplyBudget budget_;
    QString reasoning_;
    QString finishReason_ = QStringLiteral("stop");
    std::optional<Json> usage_;
    QString errorMessage_;
    bool complete_ = false;
    bool protocolError_ = false;
};

// The message of an error payload: "error"."message", else "error" as text, else its JSON.
QString inBandErrorMessage(const Json& error);

} // namespace tallisk
