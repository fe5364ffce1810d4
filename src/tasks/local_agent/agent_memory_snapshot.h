#pragma once

#include "utils/async/task.h"

#include <QtCore/QString>

#include <optional>

namespace tallisk {

// A project may carry a snapshot of an agent's notes that seeds an empty user-scope memory.
struct AgentMemorySnapshotCheck {
    QString action; // "initialize" or "none"
    std::optional<QString> updatedAt;
    bool operator==(const AgentMemorySnapshotCheck&) const = default;
};

QString getSnapshotDirForAgent(const QString& userId, const QString& projectId, const QString& agentType);
// "initialize" when the snapshot has a time and the user-scope folder holds no Markdown note.
// Never throws. Reads files: on a worker.
AgentMemorySnapshotCheck checkAgentMemorySnapshot(const QString& userId, const QString& projectId,
                                                  const QString& agentType);
// Copies the snapshot's notes into the user-scope folder and records what was copied, on a
// worker. A snapshot folder that is a link is none; a note that is not a regular file within its
// size, or that cannot be written, ends the copy unmarked, and that is recorded.
Task<void> initializeFromSnapshot(QString userId, QString projectId, QString agentType, QString updatedAt);
// The check and, when it says so, the copy, both on a worker.
Task<void> seedAgentMemoryFromSnapshot(QString userId, QString projectId, QString agentType);

} // namespace tallisk
