#pragma once

#include "services/api/llm_http.h"
#include "utils/async/task.h"
#include "utils/error.h"
#include "utils/json.h"

#include <QtCore/QHash>
#include <QtCore/QString>

#include <exception>
#include <functional>
#include <memory>

namespace tallisk {

class AbortSignal;

// A model call that has an HTTP status (200 for an in-band error event) or failed before any
// response arrived (0: authentication, the network). The text form is the body alone for 0.
class LlmHttpException : public Error {
public:
    LlmHttpException(int statusCode, QString body);
    int statusCode() const noexcept { return statusCode_; }
    const QString& body() const noexcept { return body_; }

private:
    int statusCode_;
    QString body_;
};

// The request or the response broke what the protocol expects.
class LlmProtocolException : public Error {
public:
    explicit LlmProtocolException(const QString& message);
    const QString& protocolMessage() const noexcept { return message_; }

private:
    QString message_;
};

// No complete line for the idle limit: the provider stopped sending without closing.
class LlmStreamIdleException : public Error {
public:
    LlmStreamIdleException();
};

// The reply was still coming when kLlmStreamLimitMs had passed since its head.
class LlmStreamTooLongException : public Error {
public:
    explicit LlmStreamTooLongException(int limitMs);
};

// The body ended before the protocol's terminal marker.
class LlmStreamTruncatedException : public Error {
public:
    LlmStreamTruncatedException();
};

// A reply (one-shot) or a line of an event stream (streamed) longer than the client reads: the
// endpoint is not answering as a model does, so the attempt fails without another.
class LlmReplyTooLargeException : public Error {
public:
    LlmReplyTooLargeException(bool streamLine, qsizetype limitBytes);
};

// The text of an error reply as the exception carries it: message(text) for a UTF-8 body, the
// status alone in the interface language for bytes that are not text.
QString llmStatusErrorText(int status, QByteArrayView body, const std::function<QString(const QString&)>& message);

// The reply ended while one of its tool calls was still open: the call never ran.
class LlmToolCallCutException : public Error {
public:
    explicit LlmToolCallCutException(const QString& toolName);
};

// The one error a stalled, cut or dropped stream surfaces as.
LlmHttpException llmNetworkFailure();
// The failure of a call whose provider sent no head within its limit, retries and all.
LlmHttpException llmProviderTimeout();
bool isNetworkTimeout(const std::exception_ptr& error);

// A one-shot reply body as its JSON object. LlmProtocolException, naming subject ("the
// response"), when it is not UTF-8, not JSON, holds an object wider than kMaxPeerObjectMembers
// or is no object.
Json llmReplyObject(const QByteArray& body, const QString& subject);

// One OpenAI-compatible endpoint. extraHeaders is empty in every configuration the system builds.
struct LlmProviderConfig {
    QString baseUrl;
    QString apiKey;
    QString model;
    double temperature = 1.0;
    qint64 maxTokens = 8192;
    QList<QPair<QString, QString>> extraHeaders;
};

// The longest a streamed reply may take from its head to its end, however steadily it comes: far
// beyond any answer a model writes, short of a turn that never ends.
inline constexpr int kLlmStreamLimitMs = 30 * 60 * 1000;

// Streams: 2 attempts, n x 400 ms before attempt n+1, 90 s for a response head and between lines,
// streamMs for the whole body. A one-shot call whose caller named no time limit still ends at callMs.
struct LlmStreamTimings {
    int idleMs = 90000;
    int headMs = 90000;
    int retryBaseMs = 400;
    int callMs = kLlmCallLimitMs;
    int streamMs = kLlmStreamLimitMs;
};

bool isRetryableStreamStatus(int status);
// The pause before a retry of a model call: Stop (signal) ends it at once, as it ends the call.
Task<void> pauseBeforeRetry(int ms, std::shared_ptr<AbortSignal> signal);
// Time-outs, the guard's idle and truncation errors and dropped connections; never by text.
bool isRetryableStreamError(const std::exception_ptr& error);

// What a chat shows of a provider's error text: its start.
QString cutLlmErrorText(const QString& text);
// A readable message from an error body (the providers' nested "error"."message" forms).
QString extractLlmErrorMessage(const QString& body);
// JSON, or JSON written with single quotes; nothing otherwise.
std::optional<Json> tryParsePythonStyleJson(const QString& text);

// The error's text as the exception's what(), for messages and evidence.
QString errorText(const std::exception_ptr& error);

} // namespace tallisk
