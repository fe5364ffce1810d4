#pragma once

#include "platform/backend/backend_clock_offset.h"
#include "platform/backend/backend_error.h"
#include "utils/async/task.h"
#include "utils/async/task_scope.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QPair>
#include <QtCore/QUrl>

#include <functional>
#include <memory>

class QNetworkAccessManager;

namespace tallisk {

class AbortSignal;
class Clock;

struct BackendHttpRequest {
    QByteArray method;
    QUrl url;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    // Authentication calls pass the admission guard even while data requests wait.
    bool isAuthCall = false;
    // When it fires, the request is abandoned on the wire and fails as a network error.
    std::shared_ptr<AbortSignal> abortSignal{};
    // When positive, a body larger than this is abandoned as it arrives and the request fails:
    // a host that sends without end holds no more than this in memory.
    qint64 maxBodyBytes = 0;
};

// A body past the request's maxBodyBytes: the request was abandoned.
class BackendBodyTooLarge : public BackendError {
public:
    BackendBodyTooLarge(qint64 cap, QString uri)
        : BackendError(NetworkFailure::other, QStringLiteral("the response is larger than %1 bytes").arg(cap), std::move(uri))
    {
    }
};

struct BackendHttpResponse {
    int status = 0;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
};

// The HTTP stack under the backend client; destroying it aborts the requests still on the
// wire, whose callers then end as cancelled. Wrappers (admission guard, refresh time-out)
// install themselves as the interceptor: they get the request and the next step.
class BackendHttp {
public:
    using Send = std::function<Task<BackendHttpResponse>(BackendHttpRequest)>;
    using Interceptor = std::function<Task<BackendHttpResponse>(BackendHttpRequest, Send next)>;

    explicit BackendHttp(QNetworkAccessManager* net);

    Task<BackendHttpResponse> send(BackendHttpRequest request);
    void addInterceptor(Interceptor interceptor);
    // How far the backend's clock is ahead of `clock`, as the Date of every reply so far and
    // every stamp learned tell; unknown before the first.
    BackendClockOffset clockOffsetAgainst(const Clock& clock) const;
    // The same against bootClockMs(), which no setting of the time moves.
    const BackendClockOffset& clockOffsetAgainstBoot() const { return serverClock_; }
    // The backend wrote `stamp` off its own clock into a change sent at `sentBootMs` and answered
    // at `answeredBootMs` (bootClockMs()): known to the millisecond, and kept against the boot
    // clock, so a device clock set afterwards leaves it as fine as it was.
    void learnStamp(qint64 sentBootMs, qint64 answeredBootMs, const QDateTime& stamp);
    // What an earlier run learned (against bootClockMs()), for the time before this run's first
    // reply: a device that starts offline dates its changes in the backend's time, not by its own
    // clock. Never replaces what a reply of this run told.
    void adoptEarlierOffset(const BackendClockOffset& boot);

private:
    Task<BackendHttpResponse> transport(BackendHttpRequest request);

    QNetworkAccessManager* net_;
    QList<Interceptor> interceptors_;
    // Against bootClockMs(), which no one sets and which counts a machine's sleep.
    BackendClockOffset serverClock_;
    TaskScope scope_;
};

} // namespace tallisk
