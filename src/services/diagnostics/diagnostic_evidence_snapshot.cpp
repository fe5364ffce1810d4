/*
 * Condenses an export's evidence into the facts of its manifest: sessions, counts, limits and what
 * was left out.
 */
#include "services/diagnostics/diagnostic_evidence_snapshot.h"

#include <algorithm>

namespace tallisk {

QSet<QString> DiagnosticEvidenceSnapshot::sessionIds() const
{
    QSet<QString> out;
    for (const Json& e : entries) {
        const Json& s = e.value("session_id", Json());
        // Documents without a textual session_id add nothing, so there can be fewer sessions than
        // entries.
        if (s.is_string())
            out.insert(QString::fromStdString(s.get<std::string>()));
    }
    return out;
}

Json DiagnosticEvidenceSnapshot::manifest() const
{
    QStringList ids(sessionIds().begin(), sessionIds().end());
    std::sort(ids.begin(), ids.end());
    Json m = Json::object();
    // A single omission record is enough to make the export incomplete.
    m["complete"] = omissions.empty();
    m["entry_count"] = qint64(entries.size());
    m["session_ids"] = ids;
    m["omissions"] = omissions;
    m["retention_days"] = 7;
    m["content_budget_bytes"] = contentBudgetBytes;
    m["automatic_reasonableness_judgement"] = false;
    return m;
}

} // namespace tallisk
