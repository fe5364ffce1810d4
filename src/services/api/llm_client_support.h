#pragma once

#include "services/api/llm_http.h"
#include "services/api/llm_response.h"
#include "utils/async/task.h"
#include "utils/json.h"

#include <QtCore/QString>

#include <exception>
#include <functional>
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

// A one-shot reply as the loop takes it. Every step that reads the whole body of a 2xx reply (the
// UTF-8 check and decode, the journal's summary, the evidence copy, the JSON parse) ran on a
// worker: a long body held the loop for a third of a second there. An error reply's body is cut
// short and read on the loop, where its text is put in the interface language.
struct OneShotReply {
    Json summary;  // Diagnostics::responseMetadata of status, headers and (when asked) the body
    Json evidence; // the body as text
    Json object;   // a 2xx body's object
    // A status outside 2xx (LlmHttpException with statusMessage's text) or a body that is no
    // JSON object (LlmProtocolException naming subject).
    std::exception_ptr failure;
};
// A Stop while the worker reads ends the call as cancelled once it is back.
Task<OneShotReply> readOneShotReply(LlmHttpResponse response, std::function<QString(const QString&)> statusMessage, QString subject,
                                    std::shared_ptr<AbortSignal> signal, bool summariseBody = true);

// A protocol's reading of a reply object, made on a worker for the same reason: what the call
// answers, and what the loop records of it.
struct ReadReply {
    LlmResponse response;
    Json evidence;                   // the object, for the evidence
    std::optional<Json> usage;       // its "usage"
    std::optional<Json> inBandError; // the fields of the "http_200_error" checkpoint
    std::exception_ptr failure;      // what read threw
};
Task<ReadReply> readReplyObject(Json object, std::function<void(const Json&, ReadReply&)> read, std::shared_ptr<AbortSignal> signal);

// A one-shot transport failure as the user reads it (status 0); a stop is rethrown as it is.
[[noreturn]] void throwTransportFailure(std::exception_ptr error, const QString& endpoint);

} // namespace tallisk
