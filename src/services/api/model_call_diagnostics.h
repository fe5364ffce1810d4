#pragma once

#include "services/api/diagnose_llm_stream.h"
#include "services/api/llm_http.h"
#include "services/diagnostics/diagnostics.h"
#include "utils/json.h"

#include <QtCore/QByteArrayView>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <exception>
#include <memory>
#include <optional>

namespace tallisk {

// The "llm.stream" operation as the stream wrapper reports to it.
class DiagnosticStreamOperation : public LlmStreamOperation {
public:
    explicit DiagnosticStreamOperation(DiagnosticOperation op) : op_(std::move(op)) {}
    void checkpoint(const QString& stage, const Json& fields) override { op_.checkpoint(stage, fields); }
    void finish(const QString& outcome, const Json& fields, std::exception_ptr error) override { op_.finish(outcome, fields, error); }

private:
    DiagnosticOperation op_;
};

QList<std::pair<QString, QString>> headerPairs(const LlmHeaders& headers);

// The evidence of one model call attempt: the provider's response as it streamed (events,
// body or error), closed once with an outcome. Never throws.
class ModelResponseCapture {
public:
    ModelResponseCapture(const DiagnosticOperation& op, int attemptId, const std::optional<QString>& sessionId);
    ~ModelResponseCapture();
    ModelResponseCapture(const ModelResponseCapture&) = delete;
    ModelResponseCapture& operator=(const ModelResponseCapture&) = delete;

    void setHeaders(const Json& summary);
    void setBody(const QString& body);
    void setBody(const Json& body);
    void setError(std::exception_ptr error);
    void markProtocolError();
    void markStreamComplete();
    void addEvent(const QString& eventName, const Json& payload);
    // A data payload as it arrived, decoded only when the evidence is built.
    void addPayload(const QString& eventName, QByteArrayView payload);
    // Without an outcome, the capture derives it from what it holds.
    void finish(const std::optional<QString>& outcome = std::nullopt);
    bool holdsBodyOrError() const { return hasBody_ || hasError_; }
    // No further event would be kept.
    bool full() const;

    struct Impl;

private:
    std::unique_ptr<Impl> d_;
    bool hasBody_ = false;
    bool hasError_ = false;
    bool finished_ = false;
};

// Request and response evidence of model calls, with the call's secrets masked.
namespace model_evidence {
void registerCredentials(const QStringList& secrets) noexcept;
void recordRequest(const DiagnosticOperation& op, Json body, const Json& fields) noexcept;
// payload: a map, a text (a raw body) or null.
void recordResponse(const DiagnosticOperation& op, Json payload, const Json& fields) noexcept;
} // namespace model_evidence

} // namespace tallisk
