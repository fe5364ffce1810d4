#include "services/diagnostics/diagnostic_evidence.h"

#include "services/diagnostics/diagnostic_evidence_preparation.h"
#include "services/diagnostics/diagnostic_evidence_store.h"
#include "services/diagnostics/diagnostic_journal.h"
#include "services/diagnostics/diagnostics.h"

namespace tallisk {


DiagnosticEvidenceStore& DiagnosticEvidence::store()
{
    // Never destroyed, like the journal it writes beside.
    static DiagnosticEvidenceStore* const instance = new DiagnosticEvidenceStore(
        []() -> std::optional<QString> {
            const QString folder = Diagnostics::journal().folder();
            return folder.isEmpty() ? std::nullopt : std::optional<QString>(folder);
        },
        Diagnostics::journal().runId());
    return *instance;
}

void DiagnosticEvidence::recordRequest(Json payload, const Json& metadata, const DiagnosticOperation& operation,
                                       const std::optional<QString>& sessionId) noexcept
{
    try {
        store().recordFor(QStringLiteral("request"), operation, metadata, std::move(payload), sessionId);
    } catch (...) {
    }
}

void DiagnosticEvidence::recordResponse(const Json& metadata, const DiagnosticOperation& operation, Json payload,
                                        const std::optional<QString>& sessionId) noexcept
{
    try {
        store().recordFor(QStringLiteral("response"), operation, metadata, std::move(payload), sessionId);
    } catch (...) {
    }
}

void DiagnosticEvidence::recordBuiltResponse(const Json& metadata, const DiagnosticOperation& operation,
                                             std::function<Json()> buildPayload,
                                             const std::optional<QString>& sessionId) noexcept
{
    try {
        store().recordBuiltFor(QStringLiteral("response"), operation, metadata, std::move(buildPayload), sessionId,
                               QStringLiteral("response_capture_failed"));
    } catch (...) {
    }
}

void DiagnosticEvidence::registerCredentials(const QStringList& texts) noexcept
{
    EvidencePreparation::registerCredentials(texts);
}

Json DiagnosticEvidence::prepare(const Json& value)
{
    EvidencePreparation prep;
    return prep.clean(value);
}

} // namespace tallisk
