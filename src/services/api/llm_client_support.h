#pragma once

#include "services/api/llm_http.h"
#include "services/api/llm_response.h"
#include "utils/async/task.h"
#include "utils/json.h"

#include <QtCore/QString>

#include <exception>
#include <memory>
#include <optional>

namespace tallisk {

class AbortSignal;
class DiagnosticOperation;

// The base URL with one trailing "/" removed, then path.
QString joinEndpoint(const QString& baseUrl, const QString& path);

// Start fields of "llm.stream" / "llm.request".
Json llmOperationFields(const QString& client, const QString& protocol, const QString& modelId, bool isProxy,
                        const std::optional<QString>& sessionId, bool sessionAlways, std::optional<qint64> timeoutMs,
                        const QString& endpoint);

// Ends a one-shot call's operation after a failure: response evidence of the error, the outcome
// "cancelled" when the signal is aborted, else "error".
void finishFailedRequest(const DiagnosticOperation& op, std::exception_ptr error, bool aborted);

// Awaits a one-shot call; a failure ends the call's operation before it is thrown on.
Task<LlmResponse> finishingFailedRequest(DiagnosticOperation op, std::shared_ptr<AbortSignal> signal, Task<LlmResponse> run);

// A one-shot transport failure as the user reads it (status 0).
[[noreturn]] void throwTransportFailure(std::exception_ptr error, const QString& endpoint);

} // namespace tallisk
