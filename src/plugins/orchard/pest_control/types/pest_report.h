#pragma once

#include "utils/json.h"

#include <QtCore/QDateTime>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <optional>

namespace tallisk {

enum class PestOutcome { ongoing, resolved, partial, failed };
QString pestOutcomeDbValue(PestOutcome o);
QString pestOutcomeLabel(PestOutcome o);

// The user's record of a pest found on one of their plants (orchard_pest_reports).
struct PestReportEntity {
    QString id;
    QString userId;
    QString treeId;
    QString pestId;
    // The day the pest was found; a date-only row value reads as local midnight.
    QDateTime reportedAt;
    int severity = 3;
    QStringList affectedParts;
    QStringList photoIds;
    std::optional<QString> notes;
    std::optional<QString> treatmentId;
    std::optional<QDateTime> treatmentStartedAt;
    PestOutcome outcome = PestOutcome::ongoing;
    std::optional<QDateTime> resolvedAt;
    QDateTime createdAt;
    QDateTime updatedAt;

    static PestReportEntity fromSupabaseRow(const Json& row);
    Json toJson() const;
    bool operator==(const PestReportEntity&) const = default;
};

} // namespace tallisk
