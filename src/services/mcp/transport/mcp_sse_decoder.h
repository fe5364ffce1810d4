#pragma once

#include "services/api/sse_stream_guard.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <optional>

namespace tallisk {

struct McpSseEvent {
    // UTF-8, as it came: a reply can be megabytes, and its parser wants bytes.
    QByteArray data;
    std::optional<QString> event;

    bool operator==(const McpSseEvent&) const = default;
};

// Server-sent events of an MCP stream, whatever the chunks look like. Lines are strict UTF-8
// (a malformed line throws). "data:" lines lose all leading white space and join with "\n";
// an "event:" line names the next event; an empty line without data keeps the name.
class McpSseDecoder {
public:
    QList<McpSseEvent> feed(QByteArrayView chunk);
    // At the end of the body: collected data is the last event.
    QList<McpSseEvent> finish();

private:
    void onLine(QByteArray line, QList<McpSseEvent>& out);
    void emitEvent(QList<McpSseEvent>& out);

    SseLineSplitter lines_;
    QList<QByteArray> data_;
    std::optional<QString> event_;
};

} // namespace tallisk
