#pragma once

#include "utils/state/notifier.h"
#include "utils/state/provider.h"

#include <QtCore/QDateTime>
#include <QtCore/QList>
#include <QtCore/QString>

#include <exception>


namespace tallisk {

class Clock;
class DelayTimer;

enum class NetworkStatus { online, reconnecting, offline };
// "NetworkStatus.online" and so on.
QString toString(NetworkStatus status);

// Whether the backend is reachable, from what callers report: three failures within a minute
// mean offline, fewer mean reconnecting; a success, or a minute without failures, is online.
class NetworkStatusNotifier : public Notifier<NetworkStatus> {
public:
    static constexpr int kRecoveryTickMs = 20000;
    static constexpr qint64 kWindowMs = 60000;
    static constexpr int kOfflineFailures = 3;

    explicit NetworkStatusNotifier(Clock& clock, int recoveryTickMs = kRecoveryTickMs, QObject* parent = nullptr);
    ~NetworkStatusNotifier() override;

    NetworkStatus state() const { return value(); }
    void markFailure();
    void markSuccess();
    bool recoveryPending() const;

private:
    void autoRecover();
    void prune();

    Clock& clock_;
    QList<QDateTime> failures_;
    DelayTimer* recovery_;
};

// One notifier per state container, on the system clock; the container's disposal takes its
// timer with it.
extern const Provider<NetworkStatusNotifier> networkStatusProvider;

// The process-wide slot that start-up and every container rebuild point at the current
// container's notifier; reports before that, or after it is gone, are dropped.
void setNetworkStatusHook(NetworkStatusNotifier* notifier);
void reportNetworkFailure();
void reportNetworkSuccess();

// A failure that passes by itself: the backend could not be reached (host lookup, refused,
// reset, time-out, another socket error). An HTTP answer, TLS, cancellation or nothing: false.
bool isTransientNetworkError(std::exception_ptr error);

} // namespace tallisk
