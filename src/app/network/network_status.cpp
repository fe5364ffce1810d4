#include "app/network/network_status.h"

#include "utils/time.h"

#include <QtCore/QPointer>
#include <QtCore/QTimer>

namespace tallisk {

QString toString(NetworkStatus status)
{
    switch (status) {
    case NetworkStatus::online:
        return QStringLiteral("NetworkStatus.online");
    case NetworkStatus::reconnecting:
        return QStringLiteral("NetworkStatus.reconnecting");
    case NetworkStatus::offline:
        return QStringLiteral("NetworkStatus.offline");
    }
    return {};
}

NetworkStatusNotifier::NetworkStatusNotifier(Clock& clock, int recoveryTickMs, QObject* parent)
    : QObject(parent), clock_(clock), recovery_(new QTimer(this))
{
    recovery_->setSingleShot(true);
    recovery_->setInterval(recoveryTickMs);
    connect(recovery_, &QTimer::timeout, this, &NetworkStatusNotifier::autoRecover);
}

NetworkStatusNotifier::~NetworkStatusNotifier() = default;

bool NetworkStatusNotifier::recoveryPending() const
{
    return recovery_->isActive();
}

void NetworkStatusNotifier::prune()
{
    const QDateTime cutoff = clock_.nowUtc().addMSecs(-kWindowMs);
    failures_.removeIf([&](const QDateTime& t) { return t < cutoff; });
}

void NetworkStatusNotifier::setState(NetworkStatus next)
{
    if (state_ == next)
        return;
    state_ = next;
    Q_EMIT changed(next);
}

void NetworkStatusNotifier::markFailure()
{
    failures_.append(clock_.nowUtc());
    prune();
    if (failures_.size() >= kOfflineFailures)
        setState(NetworkStatus::offline);
    else if (state_ == NetworkStatus::online)
        setState(NetworkStatus::reconnecting);
    recovery_->start();
}

void NetworkStatusNotifier::autoRecover()
{
    prune();
    if (!failures_.isEmpty())
        recovery_->start();
    else
        setState(NetworkStatus::online);
}

void NetworkStatusNotifier::markSuccess()
{
    if (state_ == NetworkStatus::online)
        return;
    recovery_->stop();
    failures_.clear();
    setState(NetworkStatus::online);
}

namespace {
QPointer<NetworkStatusNotifier>& hook()
{
    static QPointer<NetworkStatusNotifier> h;
    return h;
}
} // namespace

void setNetworkStatusHook(NetworkStatusNotifier* notifier)
{
    hook() = notifier;
}

void reportNetworkFailure()
{
    if (auto* n = hook().data())
        n->markFailure();
}

void reportNetworkSuccess()
{
    if (auto* n = hook().data())
        n->markSuccess();
}

} // namespace tallisk
