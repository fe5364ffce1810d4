#pragma once

#include "utils/json.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <functional>
#include <optional>

namespace tallisk {

class DiagnosticEvidenceStore;
class DiagnosticOperation;

// Where the model clients hand over what they send to and receive from a model. Every call
// returns at once and never throws; preparation, encoding and writing happen behind it, large
// bodies off the UI thread. Call from the UI thread.
class DiagnosticEvidence {
public:
    DiagnosticEvidence() = delete;

    // The process-wide store, writing into the journal's folder once the journal has one.
    static DiagnosticEvidenceStore& store();

    // payload: the request body as a map (before encoding) or the backend proxy's body.
    // metadata: descriptive fields ("protocol", "is_proxy", "endpoint", "attempt_id", ...).
    // sessionId: else the operation's start field "session_id". Pass the body by move: a large
    // one is then prepared on a worker without a copy on the UI thread.
    static void recordRequest(Json payload, const Json& metadata, const DiagnosticOperation& operation,
                              const std::optional<QString>& sessionId = std::nullopt) noexcept;
    // payload: a map, a text (a raw response body) or null.
    static void recordResponse(const Json& metadata, const DiagnosticOperation& operation, Json payload,
                               const std::optional<QString>& sessionId = std::nullopt) noexcept;

    // For the streamed response capture: the payload is assembled on the preparation worker; a
    // builder that throws counts "response_capture_failed".
    static void recordBuiltResponse(const Json& metadata, const DiagnosticOperation& operation,
                                    std::function<Json()> buildPayload,
                                    const std::optional<QString>& sessionId = std::nullopt) noexcept;

    // API keys and credential header values, replaced wherever they occur in evidence. Texts of
    // 8 to 8192 characters are kept, the newest 128; they are never written anywhere.
    static void registerCredentials(const QStringList& texts) noexcept;

    // The value as an evidence file would hold it (a fresh preparation).
    static Json prepare(const Json& value);
};

} // namespace tallisk
