#pragma once

#include <QtCore/QDateTime>
#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QString>

class QTimer;

namespace tallisk {

class Clock;

enum class NetworkStatus { online, reconnecting, offline };
// "NetworkStatus.online" and so on.
QString toString(NetworkStatus status);

// Whether the backend is reachable, from what callers report: three failures within a minute
// mean offline, fewer mean reconnecting; a success, or a minute without failures, is online.
class NetworkStatusNotifier : public QObject {
    Q_OBJECT
public:
    static constexpr int kRecoveryTickMs = 20000;
    static constexpr qint64 kWindowMs = 60000;
    static constexpr int kOfflineFailures = 3;

    explicit NetworkStatusNotifier(Clock& clock, int recoveryTickMs = kRecoveryTickMs, QObject* parent = nullptr);
    ~NetworkStatusNotifier() override;

    NetworkStatus state() const { return state_; }
    void markFailure();
    void markSuccess();
    bool recoveryPending() const;

Q_SIGNALS:
    void changed(tallisk::NetworkStatus status);

private:
    void autoRecover();
    void prune();
    void setState(NetworkStatus next);

    Clock& clock_;
    QList<QDateTime> failures_;
    QTimer* recovery_;
    NetworkStatus state_ = NetworkStatus::online;
};

// The process-wide slot that start-up and every container rebuild point at the current
// container's notifier; reports before that, or after it is gone, are dropped.
void setNetworkStatusHook(NetworkStatusNotifier* notifier);
void reportNetworkFailure();
void reportNetworkSuccess();

} // namespace tallisk
