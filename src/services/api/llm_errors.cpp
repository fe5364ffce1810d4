/*
 * Builds the errors a model call can fail with, sorts them for retry and turns them into text for
 * the user. Each exception fixes its kind, text and code in its constructor; status and protocol
 * errors also put a fixed English prefix before the text. shownModelErrorReason later recognises
 * those prefixes in plain strings and swaps them for a translated sentence, so writer and reader
 * must agree on them. Retry decisions go by exception type and status instead, never by text. The
 * remaining helpers check reply bodies, dig messages out of them and wait between attempts.
 */
#include "services/api/llm_errors.h"
#include "services/api/llm_error_reason.h"

#include "utils/async/abort_signal.h"
#include "utils/async/timeout.h"
#include "utils/i18n/i18n.h"
#include "utils/json_limits.h"
#include "utils/network_error.h"
#include "utils/utf8_cut.h"

#include <QtCore/QRegularExpression>

namespace tallisk {

namespace {
// A stream that answered 200 and then sent an error event failed inside the reply, not at its
// status: it is told as such.
const QString& inBandPrefix()
{
    // Shared by httpText, which writes it, and shownModelErrorReason, which strips it by its
    // length.
    static const QString prefix = QStringLiteral("LLM Stream Error: ");
    return prefix;
}

// Status 429 with "slow down" gives "LLM HTTP 429: slow down"; status 0 gives the body without a
// prefix.
QString httpText(int status, const QString& body)
{
    if (status == 0)
        return body;
    if (status == 200)
        return inBandPrefix() + body;
    // The body goes in last, so a "%1" or "%2" inside the provider's text is not taken for a
    // placeholder.
    return QStringLiteral("LLM HTTP %1: %2").arg(status).arg(body);
}
} // namespace

QString shownModelErrorReason(const QString& raw)
{
    // Anchored at the start, so the same words further inside a message are left alone. For "LLM
    // HTTP 429: slow down" the match ends at 14 and mid(14) leaves "slow down".
    static const QRegularExpression http(QStringLiteral(R"(^LLM HTTP (\d+): )"));
    const QRegularExpressionMatch m = http.match(raw);
    // Kept transcripts hold the in-band errors of earlier versions as "LLM HTTP 200: …".
    if (raw.startsWith(inBandPrefix()) || (m.hasMatch() && m.captured(1) == QLatin1String("200")))
        return I(QStringLiteral("The model service reported an error in its reply: {reason}"),
                 {{QStringLiteral("reason"), raw.mid(m.hasMatch() ? m.capturedEnd() : inBandPrefix().size())}});
    // 200 was taken by the branch above, so this one sees the other statuses only.
    if (m.hasMatch())
        return I(QStringLiteral("The model service answered HTTP {status}: {reason}"),
                 {{QStringLiteral("status"), m.captured(1)}, {QStringLiteral("reason"), raw.mid(m.capturedEnd())}});
    // Must stay identical to the prefix LlmProtocolException writes, or its errors would reach the
    // user untranslated.
    static const QString protocol = QStringLiteral("LLM Protocol: ");
    if (raw.startsWith(protocol))
        return I(QStringLiteral("The model service's reply did not follow its protocol: {reason}"), {{QStringLiteral("reason"), raw.mid(protocol.size())}});
    return raw;
}

// The base is initialised before the members, so httpText reads body before it is moved into
// body_. body() therefore returns the text without the prefix that the error's own text carries.
LlmHttpException::LlmHttpException(int statusCode, QString body)
    : Error(statusCode == 0 ? ErrorKind::network : ErrorKind::generic, httpText(statusCode, body), QStringLiteral("llm_http")),
      statusCode_(statusCode), body_(std::move(body))
{
}

LlmProtocolException::LlmProtocolException(const QString& message)
    : Error(ErrorKind::parse, QStringLiteral("LLM Protocol: ") + message, QStringLiteral("llm_protocol")), message_(message)
{
}

LlmStreamIdleException::LlmStreamIdleException()
    : Error(ErrorKind::timeout, I(QStringLiteral("The model timed out: the stream sent no data for a long time; the connection may have dropped.")), QStringLiteral("llm_stream_idle"))
{
}

LlmStreamTruncatedException::LlmStreamTruncatedException()
    : Error(ErrorKind::network, I(QStringLiteral("The model reply was cut off: the stream ended before it finished.")), QStringLiteral("llm_stream_truncated"))
{
}

// Whole minutes, rounded down: 1800000 ms reads as 30.
LlmStreamTooLongException::LlmStreamTooLongException(int limitMs)
    : Error(ErrorKind::timeout,
            I(QStringLiteral("The model reply was stopped: it was still coming after {minutes} minutes."), {{QStringLiteral("minutes"), qlonglong(limitMs / 60000)}}),
            QStringLiteral("llm_stream_too_long"))
{
}

// Counts UTF-16 units: 400 pass unchanged, 401 become the first 400 and an ellipsis.
QString cutLlmErrorText(const QString& text)
{
    return text.size() <= 400 ? text : text.left(400) + QChar(0x2026);
}

// The shift turns bytes into whole units of 1048576, so 16777216 reads as 16. The parse kind makes
// isRetryableStreamError answer false.
LlmReplyTooLargeException::LlmReplyTooLargeException(bool streamLine, qsizetype limitBytes)
    : Error(ErrorKind::parse,
            streamLine ? I(QStringLiteral("The model service sent a line of more than {size} MB without ending it; the reply was stopped."),
                           {{QStringLiteral("size"), qlonglong(limitBytes >> 20)}})
                       : I(QStringLiteral("The model service sent a reply of more than {size} MB; the reply was stopped."),
                           {{QStringLiteral("size"), qlonglong(limitBytes >> 20)}}),
            QStringLiteral("llm_reply_too_large"))
{
}

LlmToolCallCutException::LlmToolCallCutException(const QString& toolName)
    : Error(ErrorKind::parse,
            I(QStringLiteral("The model's reply ended inside its call of the tool {tool}; the call did not run. Try again."),
              {{QStringLiteral("tool"), toolName}}),
            QStringLiteral("llm_tool_call_cut"))
{
}

QString llmStatusErrorText(int status, QByteArrayView body, const std::function<QString(const QString&)>& message)
{
    // A body cut at its byte limit may end inside a character; the cut bytes are not the provider's.
    body = body.first(utf8WholeEnd(body));
    // Checked before decoding, since fromUtf8 would put replacement characters in place of bad
    // bytes without reporting it. An empty body passes and reaches message as an empty string.
    if (!body.isValidUtf8())
        return I(QStringLiteral("The model service answered with HTTP status {status}."), {{QStringLiteral("status"), status}});
    return message(QString::fromUtf8(body));
}

Json llmReplyObject(const QByteArray& body, const QString& subject)
{
    if (!QByteArrayView(body).isValidUtf8())
        throw LlmProtocolException(subject + QStringLiteral(" is not valid UTF-8"));
    // Runs on the raw bytes, so too wide an object is refused before a tree is built from it.
    if (jsonObjectWiderThan(body, kMaxPeerObjectMembers))
        throw LlmProtocolException(subject + QStringLiteral(" holds an object of more than %1 members").arg(kMaxPeerObjectMembers));
    std::optional<Json> obj = tryParsePeerJson(body);
    if (!obj || !obj->is_object())
        throw LlmProtocolException(subject + QStringLiteral(" is not a JSON object"));
    // obj is an optional, so without the move the whole tree would be copied.
    return std::move(*obj);
}

// Returned, not thrown: the caller throws it. Status 0 keeps the translated sentence free of a
// prefix.
LlmHttpException llmNetworkFailure()
{
    return LlmHttpException(0, I(QStringLiteral("Network error: the connection to the model service dropped. Check the network and try again.")));
}

LlmHttpException llmProviderTimeout()
{
    return LlmHttpException(0, I(QStringLiteral("The model provider did not answer in time. Try again later.")));
}

// An exception_ptr can only be inspected by rethrowing it. Null gives false, and so does
// LlmStreamIdleException, which is a timeout by kind but no NetworkError.
bool isNetworkTimeout(const std::exception_ptr& error)
{
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const NetworkError& e) {
        return e.failure() == NetworkFailure::timeout;
    } catch (...) {
    }
    return false;
}

bool isRetryableStreamStatus(int status)
{
    switch (status) {
    case 408:
    case 429:
    case 500:
    case 502:
    case 503:
    case 504:
        return true;
    default:
        return false;
    }
}

// The order of the handlers matters. LlmStreamTooLongException has the timeout kind and would
// count as retryable if the general Error handler saw it first; LlmStreamTruncatedException has
// the network kind and would be refused there.
bool isRetryableStreamError(const std::exception_ptr& error)
{
    if (!error)
        return false;
    try {
        std::rethrow_exception(error);
    } catch (const LlmStreamIdleException&) {
        return true;
    } catch (const LlmStreamTruncatedException&) {
        return true;
    } catch (const LlmStreamTooLongException&) {
        // A second attempt would take as long again.
        return false;
    } catch (const LlmHttpException&) {
        // A status answer (or an in-band error) is the provider's word, not a dropped line.
        return false;
    } catch (const NetworkError& e) {
        switch (e.failure()) {
        case NetworkFailure::timeout:
        case NetworkFailure::reset:
        case NetworkFailure::refused:
            return true;
        default:
            return false;
        }
    } catch (const Error& e) {
        return e.kind() == ErrorKind::timeout;
    } catch (...) {
        return false;
    }
}

std::optional<Json> tryParsePythonStyleJson(const QString& text)
{
    // Valid JSON is tried untouched first, because the swap below changes every single quote,
    // apostrophes inside values included.
    if (auto j = tryParsePeerJson(text.toUtf8()))
        return j;
    QString swapped = text;
    swapped.replace(u'\'', u'"');
    return tryParsePeerJson(swapped.toUtf8());
}

// Some messages are themselves an error object in text form. With
// {"error":{"message":"{'error':{'message':'quota'}}"}} the outer message is parsed again and
// "quota" is returned. An outer message that does not parse that way is returned itself.
QString extractLlmErrorMessage(const QString& body)
{
    if (auto parsed = tryParsePeerJson(body.toUtf8()); parsed && parsed->is_object()) {
        auto it = parsed->find("error");
        if (it != parsed->end()) {
            if (it->is_object() && it->contains("message") && (*it)["message"].is_string()) {
                const QString outer = QString::fromStdString((*it)["message"].get<std::string>());
                if (auto inner = tryParsePythonStyleJson(outer); inner && inner->is_object()) {
                    auto e = inner->find("error");
                    if (e != inner->end() && e->is_object() && e->contains("message") && (*e)["message"].is_string())
                        return cutLlmErrorText(QString::fromStdString((*e)["message"].get<std::string>()));
                }
                return cutLlmErrorText(outer);
            }
            if (it->is_string())
                return cutLlmErrorText(QString::fromStdString(it->get<std::string>()));
        }
    }
    // Reached when the body is no JSON object or its "error" has neither a string message nor a
    // string value.
    return cutLlmErrorText(body);
}

QString errorText(const std::exception_ptr& error)
{
    if (!error)
        return {};
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

// Returns normally after a stop too, so the caller has to check the signal before it starts
// another attempt.
Task<void> pauseBeforeRetry(int ms, std::shared_ptr<AbortSignal> signal)
{
    if (!signal) {
        co_await sleepFor(ms);
        co_return;
    }
    Completer<void> done;
    // Timer and signal share this callback and both may fire; the check lets only the first
    // complete the wait. The captured copy of done refers to the same completion as the one
    // awaited below.
    auto wake = [done]() mutable {
        if (!done.isCompleted())
            done.complete();
    };
    auto timer = detail::startTimer(ms, wake);
    const AbortListenerId listener = signal->addAbortListener(wake);
    co_await done.future();
    // When the timer wins, the listener would otherwise stay registered on a signal that can
    // outlive this pause.
    signal->removeAbortListener(listener);
}

} // namespace tallisk
