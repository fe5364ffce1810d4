#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QByteArrayView>
#include <QtCore/QList>
#include <QtCore/QString>

#include <optional>

namespace tallisk {

enum class McpSseRefusal { none, tooLarge, notUtf8 };

struct McpSseEvent {
    // UTF-8, as it came: a reply can be megabytes, and its parser wants bytes.
    QByteArray data;
    std::optional<QString> event;
    // Set instead of data: why an event was dropped (a line or event over the message budget,
    // a line that is not UTF-8).
    McpSseRefusal refused = McpSseRefusal::none;

    bool operator==(const McpSseEvent&) const = default;
};

// Server-sent events of an MCP stream, whatever the chunks look like, cut at "\n", "\r\n" or
// "\r". "data:" lines lose all leading white space and join with "\n"; an "event:" line names
// the next event; an empty line without data keeps the name. An event over maxBytes or with a
// line that is not UTF-8 is dropped whole and reported once, and the stream goes on; no more
// than maxBytes are ever held.
class McpSseDecoder {
public:
    explicit McpSseDecoder(qsizetype maxBytes);

    QList<McpSseEvent> feed(QByteArrayView chunk);
    // At the end of the body: collected data is the last event.
    QList<McpSseEvent> finish();
    // What it holds of an event not yet ended.
    qsizetype heldBytes() const noexcept { return line_.size() + dataBytes_; }

private:
    void append(QByteArrayView bytes, QList<McpSseEvent>& out);
    void endLine(QList<McpSseEvent>& out);
    void onLine(QByteArray line, QList<McpSseEvent>& out);
    void emitEvent(QList<McpSseEvent>& out);
    void refuse(McpSseRefusal why, QList<McpSseEvent>& out);

    qsizetype maxBytes_;
    QByteArray line_;
    bool lineTooLong_ = false;
    bool afterCr_ = false;
    // The rest of a refused event is skipped up to its end.
    bool skipping_ = false;
    qsizetype dataBytes_ = 0;
    QList<QByteArray> data_;
    std::optional<QString> event_;
};

} // namespace tallisk
