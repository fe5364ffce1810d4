#pragma once

#include "services/diagnostics/diagnostic_archive_map.h"
#include "services/diagnostics/diagnostic_redaction.h"
#include "utils/async/task.h"
#include "utils/json.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <optional>
#include <vector>

namespace tallisk {

// One configuration source the capture registered: a file the snapshot may read (a path, no
// content) or what the running application held in memory (content, already cleaned).
struct DiagnosticConfigurationSource {
    QString id;
    QString category;
    QString scope;
    std::optional<QString> path;
    std::optional<Json> content;
    QString status = QStringLiteral("available");
    std::optional<QString> error;
};

struct DiagnosticConfigurationSnapshot {
    Json document = Json::object();
    QStringList omissions;
    // Values found under secret names, for the other sections of the same export to redact.
    QStringList secrets;

    Json manifest() const;
    // The one entry "configuration/snapshot.json".
    DiagnosticArchiveMap files() const;
};

// The configuration of the running system for an export: the captured runtime state and the
// registered sources, every part cleaned of secrets; files only when registered, with a known
// configuration name, and within byte limits. Never keeps the text of an invalid file.
class DiagnosticConfiguration {
public:
    struct Limits {
        int maxFiles = 64;
        qint64 maxFileBytes = 262144;
        qint64 maxTotalBytes = 2097152;
        qint64 maxReportBytes = 4194304;
    };
    static constexpr qint64 maxRuntimeBytes = 2097152;

    explicit DiagnosticConfiguration(DiagnosticRedaction redaction);
    DiagnosticConfiguration(DiagnosticRedaction redaction, Limits limits);

    // The blocking work runs on a worker.
    Task<DiagnosticConfigurationSnapshot> snapshot(QStringList registeredRoots, Json runtime,
                                                   std::vector<DiagnosticConfigurationSource> sources) const;
    DiagnosticConfigurationSnapshot collect(const QStringList& registeredRoots, const Json& runtime,
                                            const std::vector<DiagnosticConfigurationSource>& sources) const;

private:
    DiagnosticRedaction redaction_;
    Limits limits_;
};

} // namespace tallisk
