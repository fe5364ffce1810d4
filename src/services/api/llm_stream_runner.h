#pragma once

#include "services/api/llm_errors.h"
#include "services/api/llm_http.h"
#include "services/api/llm_stream_event.h"
#include "services/diagnostics/diagnostics.h"
#include "utils/json.h"

#include <QCoro/QCoroAsyncGenerator>

#include <QtCore/QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace tallisk {

class AbortSignal;
class EdgeFunctionLlmClient;
class SessionCostAccumulator;
class StreamParseObserver;
struct AiSubModel;

// One attempt's reading of the event stream, by protocol.
class StreamAttemptParser {
public:
    virtual ~StreamAttemptParser() = default;
    virtual bool isTerminal(QByteArrayView line) const = 0;
    virtual void feedLine(QByteArrayView line, std::vector<LlmStreamEvent>& out) = 0;
    // The reader stops at once (the OpenAI-compatible "[DONE]").
    virtual bool stopReading() const = 0;
    virtual bool complete() const = 0;
    virtual bool protocolError() const { return false; }
    // The events after the marker, LlmStreamDone last.
    virtual std::vector<LlmStreamEvent> finish() = 0;
    virtual std::optional<Json> usage() const = 0;
    // Grows with every line that adds to the reply.
    virtual qsizetype replyChars() const = 0;
};

// What a streamed call needs, fixed before the first attempt.
struct StreamCall {
    QString client;    // "rarudarud" or "openai"
    QString protocol;  // "rarudarud" or "openai_compat"
    QString endpoint;
    std::optional<QString> sessionId;
    QString usageKind;
    Json body;          // the provider request, for the proxy
    QByteArray bodyText; // the same, encoded once
    LlmHeaders headers;  // direct calls
    std::optional<qint64> maxTokens;
    std::shared_ptr<AbortSignal> signal;
    LlmStreamTimings timings;
    std::shared_ptr<LlmHttpClient> http;
    std::shared_ptr<EdgeFunctionLlmClient> proxy;
    // The exception body of a status outside 2xx: (status, body, retryable status).
    std::function<QString(int, const QString&, bool)> statusErrorBody;
    std::function<std::unique_ptr<StreamAttemptParser>(StreamParseObserver*)> makeParser;
    std::shared_ptr<SessionCostAccumulator> cost;
    std::shared_ptr<const AiSubModel> pricedModel; // none: nothing is counted
};

// Shared with the stream wrapper: the terminal marker and in-band errors of the last attempt.
struct StreamMarks {
    bool complete = false;
    bool protocolError = false;
};

// The attempt loop both streaming clients run: up to two attempts, a retryable status or a
// transient failure before any output is tried again after n x 400 ms; a stall, a cut or a
// dropped connection otherwise ends as llmNetworkFailure(); an aborted signal ends quietly.
QCoro::AsyncGenerator<LlmStreamEvent> runStreamAttempts(std::shared_ptr<StreamCall> call, DiagnosticOperation op,
                                                        std::shared_ptr<StreamMarks> marks);

// Adds a response's usage to the accumulator and prices it (nothing without both).
void accumulateUsage(SessionCostAccumulator* cost, const AiSubModel* model, const Json& rawUsage, double elapsedMs);

} // namespace tallisk
