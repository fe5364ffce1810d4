#pragma once

#include "utils/async/task.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QPair>
#include <QtCore/QUrl>

#include <memory>
#include <optional>

namespace tallisk {

class AbortSignal;

using LlmHeaders = QList<QPair<QByteArray, QByteArray>>;

// A one-shot model call ends at this when its caller gave it no limit of its own.
inline constexpr int kLlmCallLimitMs = 10 * 60 * 1000;
// What one call made for a sheet or a plugin page, not a conversation, may take: no Stop reaches it.
inline constexpr int kLlmSheetCallLimitMs = 2 * 60 * 1000;

struct LlmHttpRequest {
    QUrl url;
    LlmHeaders headers;
    QByteArray body;
    // The wait for the response head (streams) or for the whole response (one-shot); 0: none.
    int timeoutMs = 0;
    // When it fires before the response is whole, the call fails as cancelled.
    std::shared_ptr<AbortSignal> abort;
    QByteArray method = "POST"; // "GET" sends no body
    // One-shot: the whole call's limit when timeoutMs is 0, so that no call waits for ever.
    int limitMs = kLlmCallLimitMs;
    // One-shot: the longest quiet gap inside the body, whatever timeoutMs says.
    int idleMs = 90000;
};

// An error reply's body is read up to this and cut there: its message is all a caller uses.
inline constexpr qsizetype kLlmErrorBodyBytes = 64 * 1024;
// A one-shot reply longer than this fails: no model answer a client asks for comes near it.
inline constexpr qsizetype kLlmOneShotBodyBytes = 32 * 1024 * 1024;

struct LlmHttpResponse {
    int status = 0;
    LlmHeaders headers;
    QByteArray body;
};

// A response whose head has arrived and whose body is read piece by piece as it comes.
// Dropping it closes the connection.
class LlmStreamedBody {
public:
    struct Impl;
    explicit LlmStreamedBody(std::unique_ptr<Impl> impl);
    ~LlmStreamedBody();
    LlmStreamedBody(const LlmStreamedBody&) = delete;
    LlmStreamedBody& operator=(const LlmStreamedBody&) = delete;

    int status() const;
    const LlmHeaders& headers() const;
    // The next bytes, nullopt once the body ended. waitMs bounds the wait (0: none): when it
    // passes without a byte, timedOut is set and nothing is returned. A connection that fails
    // mid-body throws NetworkError.
    Task<std::optional<QByteArray>> next(int waitMs = 0, bool* timedOut = nullptr);
    // At most maxBytes of the rest of the body, read within totalMs (0: no limit) with at most
    // idleMs between pieces (0: none). A body longer or slower than that is cut there and the
    // connection closes; a connection that fails mid-body throws NetworkError as next() does.
    struct Bounded {
        enum class End { whole, tooLong, tooSlow };
        QByteArray bytes;
        End end = End::whole;
    };
    Task<Bounded> readBounded(qsizetype maxBytes, int totalMs, int idleMs);
    void close();

private:
    std::unique_ptr<Impl> d_;
};

// The HTTP client of the model clients and MCP's HTTP transports: one request either streamed or
// whole, over HTTP/1.1 on a connection of its own (closed after the response; nothing is kept
// alive or sent twice). TLS verifies the server against the system's CA store; the application's
// proxy (HTTP CONNECT or SOCKS 5) is honoured; redirects are answers like any other. Transport
// failures are NetworkErrors (timeout, reset, refused, host lookup, TLS, cancelled).
class LlmHttpClient {
public:
    LlmHttpClient() = default;
    ~LlmHttpClient() = default;
    LlmHttpClient(const LlmHttpClient&) = delete;
    LlmHttpClient& operator=(const LlmHttpClient&) = delete;

    Task<std::unique_ptr<LlmStreamedBody>> stream(LlmHttpRequest request);
    Task<LlmHttpResponse> post(LlmHttpRequest request);
    void close();
    bool isClosed() const { return closed_; }

private:
    bool closed_ = false;
};

} // namespace tallisk
