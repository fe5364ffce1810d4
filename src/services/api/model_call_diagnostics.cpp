#include "services/api/model_call_diagnostics.h"

namespace tallisk {

QList<std::pair<QString, QString>> headerPairs(const LlmHeaders& headers)
{
    QList<std::pair<QString, QString>> out;
    for (const auto& [k, v] : headers)
        out.append({QString::fromLatin1(k), QString::fromUtf8(v)});
    return out;
}

struct ModelResponseCapture::Impl {
    DiagnosticOperation op;
    int attemptId;
    std::optional<QString> sessionId;
};

ModelResponseCapture::ModelResponseCapture(const DiagnosticOperation& op, int attemptId, const std::optional<QString>& sessionId)
    : d_(std::make_unique<Impl>(Impl{op, attemptId, sessionId}))
{
}

ModelResponseCapture::~ModelResponseCapture()
{
    finish(QStringLiteral("cancelled"));
}

void ModelResponseCapture::setHeaders(const Json&) {}
void ModelResponseCapture::setBody(const QString&)
{
    hasBody_ = true;
}
void ModelResponseCapture::setBody(const Json&)
{
    hasBody_ = true;
}
void ModelResponseCapture::setError(std::exception_ptr)
{
    hasError_ = true;
}
void ModelResponseCapture::markProtocolError() {}
void ModelResponseCapture::markStreamComplete() {}
void ModelResponseCapture::addEvent(const QString&, const Json&) {}

void ModelResponseCapture::finish(const std::optional<QString>&)
{
    if (finished_)
        return;
    finished_ = true;
}

namespace model_evidence {
void registerCredentials(const QStringList&) noexcept {}
void recordRequest(const DiagnosticOperation&, const QByteArray&, const Json&) noexcept {}
void recordResponse(const DiagnosticOperation&, const QString&, const Json&) noexcept {}
} // namespace model_evidence

} // namespace tallisk
