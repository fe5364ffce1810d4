/*
 * Hands model requests and responses to one process-wide evidence store, tagged with the operation
 * they belong to. The record methods merge the operation's start fields with the caller's
 * metadata, settle the session id, and pass these on with the operation's id and the body. The
 * store is built on first use and asks the journal for its folder through a callback. Credential
 * registration and prepare go straight to EvidencePreparation, past the store.
 */
#include "services/diagnostics/diagnostic_evidence.h"

#include "services/diagnostics/diagnostic_evidence_preparation.h"
#include "services/diagnostics/diagnostic_evidence_store.h"
#include "services/diagnostics/diagnostic_journal.h"
#include "services/diagnostics/diagnostics.h"

namespace tallisk {

namespace {

// A given id wins even if it is empty; a start field that is not a string counts as absent.
std::optional<QString> effectiveSession(const DiagnosticOperation& operation, const std::optional<QString>& given)
{
    if (given)
        return given;
    const Json& start = operation.fields();
    if (const auto it = start.find("session_id"); it != start.end() && it->is_string())
        return QString::fromStdString(it->get<std::string>());
    return std::nullopt;
}

Json effectiveMetadata(const DiagnosticOperation& operation, const Json& metadata)
{
    const Json& start = operation.fields();
    Json out = start.is_object() ? start : Json::object();
    if (metadata.is_object())
        for (auto it = metadata.begin(); it != metadata.end(); ++it)
            out[it.key()] = it.value();
    // The account comes from the operation when its start fields have user_id, even a null one.
    // Start {"user_id":"u1","endpoint":"a"} with metadata {"user_id":"u2","endpoint":"b"} gives u1
    // and b. With no user_id on either side the field is written as null.
    Json user;
    if (const auto it = start.find("user_id"); it != start.end())
        user = *it;
    else if (metadata.is_object())
        user = metadata.value("user_id", Json());
    out["user_id"] = user;
    return out;
}

} // namespace

DiagnosticEvidenceStore& DiagnosticEvidence::store()
{
    // Never destroyed, like the journal it writes beside.
    static DiagnosticEvidenceStore* const instance = new DiagnosticEvidenceStore(
        []() -> std::optional<QString> {
            // Asked at call time, not at construction, because the folder may still be empty when
            // the store is made.
            const QString folder = Diagnostics::journal().folder();
            return folder.isEmpty() ? std::nullopt : std::optional<QString>(folder);
        },
        Diagnostics::journal().runId());
    return *instance;
}

void DiagnosticEvidence::recordRequest(Json payload, const Json& metadata, const DiagnosticOperation& operation,
                                       const std::optional<QString>& sessionId) noexcept
{
    // An exception leaving a noexcept function would end the process, so a failed hand-over is
    // dropped here.
    try {
        store().record(QStringLiteral("request"), effectiveMetadata(operation, metadata), operation.id(), std::move(payload),
                       effectiveSession(operation, sessionId));
    } catch (...) {
    }
}

void DiagnosticEvidence::recordResponse(const Json& metadata, const DiagnosticOperation& operation, Json payload,
                                        const std::optional<QString>& sessionId) noexcept
{
    try {
        store().record(QStringLiteral("response"), effectiveMetadata(operation, metadata), operation.id(), std::move(payload),
                       effectiveSession(operation, sessionId));
    } catch (...) {
    }
}

void DiagnosticEvidence::recordBuiltResponse(const Json& metadata, const DiagnosticOperation& operation,
                                             std::function<Json()> buildPayload,
                                             const std::optional<QString>& sessionId) noexcept
{
    try {
        // Metadata and session are resolved now, while the operation reference is valid; the
        // builder is moved on to run later.
        store().recordBuilt(QStringLiteral("response"), effectiveMetadata(operation, metadata), operation.id(),
                            std::move(buildPayload), effectiveSession(operation, sessionId),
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
    // A new object starts with a full budget; its list of omissions is dropped with it.
    EvidencePreparation prep;
    return prep.clean(value);
}

} // namespace tallisk
