#pragma once

#include "services/diagnostics/diagnostic_configuration.h"
#include "utils/json.h"

#include <QtCore/QDateTime>
#include <QtCore/QHash>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <optional>
#include <vector>

namespace tallisk {

// What the user interface knew when the export started; copied, so later changes of the
// running app never reach the export.
struct DiagnosticExportContext {
    // The folder holding the "user_" folders; none when start-up had not resolved it.
    std::optional<QString> appDataRoot;
    // The signed-in user, the one account whose conversations, evidence and journal lines the
    // archive carries; none when nobody is signed in, and then no account's.
    std::optional<QString> userId;
    // Who was signed in last before journal lines carried their account: the lines of earlier
    // versions are that account's.
    std::optional<QString> legacyAccount;
    std::optional<QString> sessionProjectId;
    QStringList sessionIds;
    // Conversation id -> in-memory rewind pin (null: pinned to the root).
    QHash<QString, std::optional<QString>> activeTails;
    Json runtime = Json::object();
    std::vector<DiagnosticConfigurationSource> configurationSources;
    QStringList registeredRoots;
    // Secret values the running application holds (cleaned away from the captured parts
    // already), for every part of the archive to redact. Never written anywhere.
    QStringList knownSecrets;
    // "<thing>:<reason>" for what the capture could not read.
    QStringList hostOmissions;
    QDateTime capturedUtc = QDateTime::currentDateTimeUtc();
};

} // namespace tallisk
