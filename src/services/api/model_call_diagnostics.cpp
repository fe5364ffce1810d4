/*
 * Adapts model calls to the diagnostics layer. A capture object gathers one attempt's headers,
 * body, events and error, and free functions pass requests, responses and credentials on to the
 * evidence recorder. The setters only fill in fields; the outcome is settled by the first
 * finish(), which the destructor also calls.
 */
#include "services/api/model_call_diagnostics.h"

#include "services/diagnostics/diagnostic_evidence.h"
#include "services/diagnostics/diagnostic_response_capture.h"

namespace tallisk {

QList<std::pair<QString, QString>> headerPairs(const LlmHeaders& headers)
{
    QList<std::pair<QString, QString>> out;
    for (const auto& [k, v] : headers)
        out.append({QString::fromLatin1(k), QString::fromUtf8(v)});
    return out;
}

struct ModelResponseCapture::Impl {
    Impl(const DiagnosticOperation& op, int attemptId, const std::optional<QString>& sessionId) : capture(op, attemptId, sessionId) {}
    DiagnosticResponseCapture capture;
};

ModelResponseCapture::ModelResponseCapture(const DiagnosticOperation& op, int attemptId, const std::optional<QString>& sessionId)
    : d_(std::make_unique<Impl>(op, attemptId, sessionId))
{
}

ModelResponseCapture::~ModelResponseCapture()
{
    // Does nothing after an earlier finish(); otherwise the attempt was abandoned, as when its
    // coroutine is destroyed midway, and is closed as cancelled.
    finish(QStringLiteral("cancelled"));
}

void ModelResponseCapture::setHeaders(const Json& summary)
{
    d_->capture.metadata = summary;
}

void ModelResponseCapture::setBody(const QString& body)
{
    hasBody_ = true;
    d_->capture.body = body;
}

void ModelResponseCapture::setBody(const Json& body)
{
    hasBody_ = true;
    d_->capture.body = body;
}

void ModelResponseCapture::setError(std::exception_ptr error)
{
    hasError_ = true;
    d_->capture.error = std::move(error);
}

void ModelResponseCapture::markProtocolError()
{
    d_->capture.protocolError = true;
}

void ModelResponseCapture::markStreamComplete()
{
    d_->capture.streamComplete = true;
}

void ModelResponseCapture::addEvent(const QString& eventName, const Json& payload)
{
    d_->capture.addEvent(payload, eventName.isEmpty() ? std::nullopt : std::optional<QString>(eventName));
}

void ModelResponseCapture::addPayload(const QString& eventName, QByteArrayView payload)
{
    d_->capture.addPayload(payload, eventName.isEmpty() ? std::nullopt : std::optional<QString>(eventName));
}

bool ModelResponseCapture::full() const
{
    // Omitted events count as well as kept ones: 5 kept and 3 omitted make 8 towards maxEvents. A
    // finished capture also reports full, so callers that ask first stop offering events to it.
    return finished_ || d_->capture.keptEvents() + d_->capture.omittedEvents() >= DiagnosticResponseCapture::maxEvents;
}

void ModelResponseCapture::finish(const std::optional<QString>& outcome)
{
    if (finished_)
        return;
    // Set before the hand-over, so that a later call, the destructor's included, returns at once
    // even if this one throws.
    finished_ = true;
    // A capture that holds nothing never got an answer: the call was given up.
    if (!outcome && !holdsBodyOrError())
        d_->capture.finish(QStringLiteral("cancelled"));
    else
        d_->capture.finish(outcome);
}

namespace model_evidence {

void registerCredentials(const QStringList& secrets) noexcept
{
    DiagnosticEvidence::registerCredentials(secrets);
}

void recordRequest(const DiagnosticOperation& op, Json body, const Json& fields) noexcept
{
    // The body is this function's own copy, so moving it out leaves the caller's request intact
    // for another attempt.
    DiagnosticEvidence::recordRequest(std::move(body), fields, op);
}

void recordResponse(const DiagnosticOperation& op, Json payload, const Json& fields) noexcept
{
    DiagnosticEvidence::recordResponse(fields, op, std::move(payload));
}

} // namespace model_evidence

} // namespace tallisk
