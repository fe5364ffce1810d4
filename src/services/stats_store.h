#pragma once

#include "bootstrap/session_cost_record.h"
#include "utils/async/task.h"

#include <QtCore/QString>

#include <optional>

namespace tallisk {

// "<session id>.stats.json" in the sessions folder of the user's "default-sandbox" project.
// Throws std::invalid_argument for an empty user id or a session id that is not one plain
// file-name component.
QString sessionCostFilePath(const QString& sessionId, const QString& userId);

// None when the file is missing, cannot be read or does not decode.
Task<std::optional<SessionCostRecord>> readSessionCost(QString sessionId, QString userId);
// Replaces the file atomically; errors reach the caller.
Task<void> saveSessionCost(SessionCostRecord record, QString sessionId, QString userId);

} // namespace tallisk
