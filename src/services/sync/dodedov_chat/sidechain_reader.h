#pragma once

// The one reader of a subagent's transcript (its sidechain), for the transcript page and for a
// resumed agent alike: through the transcript reader's bounds, each line on its own, and a file
// with damaged lines or none that can be read told to the user as a conversation's is.

#include "types/message.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <functional>
#include <optional>

namespace tallisk {

// What one read of a sidechain found: the messages and how many non-blank lines they came from
// (bad lines count too).
struct SidechainRead {
    QList<MessagePtr> messages;
    int lineCount = 0;
    int droppedLines = 0; // not UTF-8, or not a message the chat can read
};

// None when the file is missing or cannot be read (a link at its name, a FIFO, a device, past
// the read limit); a file that cannot be read, or one with dropped lines, is told once. Safe on
// any thread.
std::optional<SidechainRead> readSidechainFile(const QString& path);

// Called once for each sidechain found damaged or unreadable while the application runs, on the
// thread that read it.
void setSidechainDamageNotice(std::function<void(const QString& path)> notice);

} // namespace tallisk
