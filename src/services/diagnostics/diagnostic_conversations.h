#pragma once

#include "services/diagnostics/diagnostic_archive_map.h"
#include "services/diagnostics/diagnostic_configuration_redaction.h"
#include "services/diagnostics/diagnostic_redaction.h"
#include "utils/json.h"

#include <QtCore/QDateTime>
#include <QtCore/QHash>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <memory>
#include <optional>
#include <vector>

namespace tallisk {

struct DiagnosticConversationLimits {
    static constexpr int sessions = 12;
    static constexpr int files = 64;
    static constexpr qint64 fileBytes = 2097152;
    static constexpr qint64 totalBytes = 12582912;
    static constexpr qint64 lineBytes = 524288;
    static constexpr int linesPerFile = 16384;
    static constexpr int projects = 128;
    static constexpr int directoryEntries = 2048;
    static constexpr int events = 4096;
    static Json toJson();
};

struct DiagnosticConversationSnapshot {
    DiagnosticArchiveMap files;
    Json manifest = Json::object();
};

// One account's conversations for an export: the selected ones, those the findings name and
// those with failure events in the window; the newest part of each transcript and its
// subagent transcripts, binary payloads dropped and secrets redacted line by line. Only reads
// files, never follows a link, and reports every cut. Blocking: runs on a worker.
class DiagnosticConversations {
public:
    // secrets: values known to be secret (the configuration's), redacted wherever they occur.
    DiagnosticConversations(DiagnosticRedaction redaction, QString appDataRoot, QStringList secrets = {});

    DiagnosticConversationSnapshot snapshot(const QHash<QString, std::optional<QString>>& activeTails,
                                            const std::vector<Json>& events, const QDateTime& windowStart,
                                            const std::optional<QString>& projectId, const QStringList& requestedIds,
                                            const QDateTime& windowEnd, const QString& userId);

    // Whether the path itself, links not followed, is a folder.
    static bool isSafeFolder(const QString& path);
    static bool isId(const QString& text);
    static bool isSessionId(const QString& text);
    // The failure reason of an event for the selection, none when it shows no failure.
    static std::optional<QString> failureReason(const Json& event, const Json& fields);

    class State;

private:
    DiagnosticRedaction redaction_;
    QString root_;
    QStringList secrets_;
};

} // namespace tallisk
