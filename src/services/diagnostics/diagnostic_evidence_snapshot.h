#pragma once

#include "services/diagnostics/diagnostic_archive_map.h"
#include "utils/json.h"

#include <QtCore/QSet>
#include <QtCore/QString>

#include <vector>

namespace tallisk {

// One account's evidence for an export: the documents of the window and of the selected
// sessions, prepared once more, with what was left out and why.
struct DiagnosticEvidenceSnapshot {
    static constexpr qint64 contentBudgetBytes = 33554432;

    // "evidence/<file name>" -> compact JSON of the re-prepared document.
    DiagnosticArchiveMap files;
    // The documents, by their "utc" text ascending.
    std::vector<Json> entries;
    // Records with "reason" and, as the case requires, "file", "count" or "details".
    Json omissions = Json::array();

    QSet<QString> sessionIds() const;
    Json manifest() const;
};

} // namespace tallisk
