#pragma once

#include <QtCore/QStringList>

namespace tallisk {

// What the application keeps for one conversation itself, wherever it is written: the tool
// output it spilled (MCP results among it), the outputs of its background tasks and its summary
// notes, and its subagents' transcripts, where a subagent's task output links. The
// conversation reads these back unasked; the same kind of file of another
// conversation is asked for. Empty for ids that name no conversation of this user's.
QStringList conversationOwnPlaces(const QString& userId, const QString& projectId, const QString& conversationId);

} // namespace tallisk
