/*
 * Turns reported request outcomes into one network status, and sorts errors into passing and
 * lasting ones. Reports go through a process-wide weak pointer to the current notifier, which
 * keeps the times of recent failures. A single-shot timer rechecks that list until it is empty and
 * then sets the status back to online, unless a success does so first.
 */
#include "app/network/network_status.h"
#include "utils/network_error.h"

#include "utils/delay_timer.h"
#include "utils/time.h"
#include "services/diagnostics/diagnostic_configuration_observer.h"

#include <QtCore/QPointer>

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
    : Notifier<NetworkStatus>(NetworkStatus::online), clock_(clock), recovery_(new DelayTimer(this))
{
    setParent(parent);
    recovery_->setSingleShot(true);
    recovery_->setInterval(recoveryTickMs);
    connect(recovery_, &DelayTimer::timeout, this, &NetworkStatusNotifier::autoRecover);
}

NetworkStatusNotifier::~NetworkStatusNotifier() = default;

bool NetworkStatusNotifier::recoveryPending() const
{
    return recovery_->isActive();
}

void NetworkStatusNotifier::prune()
{
    const QDateTime cutoff = clock_.nowUtc().addMSecs(-kWindowMs);
    // The comparison is strict: a failure exactly 60 s old still counts, one of 61 s does not.
    failures_.removeIf([&](const QDateTime& t) { return t < cutoff; });
}

// A failure can worsen the status but not improve it: when old entries have expired and one new
// failure arrives, offline stays offline.
void NetworkStatusNotifier::markFailure()
{
    failures_.append(clock_.nowUtc());
    prune();
    recovery_->start();
    // Last: a listener may dispose of this notifier.
    if (failures_.size() >= kOfflineFailures)
        set(NetworkStatus::offline);
    else if (state() == NetworkStatus::online)
        set(NetworkStatus::reconnecting);
}

void NetworkStatusNotifier::autoRecover()
{
    prune();
    // The timer fires once per start, so it is started again while failures remain. Recovery
    // therefore comes at the first tick after the last failure leaves the window, not at the exact
    // minute.
    if (!failures_.isEmpty())
        recovery_->start();
    else
        set(NetworkStatus::online);
}

void NetworkStatusNotifier::markSuccess()
{
    // While online the list is empty and no recheck is due, so there is nothing to clear.
    if (state() == NetworkStatus::online)
        return;
    recovery_->stop();
    failures_.clear();
    set(NetworkStatus::online);
}

const Provider<NetworkStatusNotifier> networkStatusProvider(
    QStringLiteral("networkStatusProvider"), [](StateContainer&) { return NetworkStatusNotifier(Clock::system()); });

namespace {
QPointer<NetworkStatusNotifier>& hook()
{
    // A QPointer turns null when its notifier is destroyed, so late reports find nothing to call.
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

namespace tallisk {

bool isTransientNetworkError(std::exception_ptr error)
{
    if (!error)
        return false;
    try {
        // Rethrowing is how the type behind an exception_ptr is found; types other than
        // NetworkError end in the false below.
        std::rethrow_exception(error);
    } catch (const NetworkError& e) {
        switch (e.failure()) {
        case NetworkFailure::hostLookup:
        case NetworkFailure::refused:
        case NetworkFailure::reset:
        case NetworkFailure::timeout:
        case NetworkFailure::other: return true;
        case NetworkFailure::tls:
        case NetworkFailure::httpStatus:
        case NetworkFailure::cancelled: return false;
        }
    } catch (...) {
    }
    return false;
}

namespace {
// Registers during static initialisation; the provider is defined earlier in this source file, so
// it already exists.
[[maybe_unused]] const bool networkSummarised = [] {
    DiagnosticConfigurationObserver::instance()->summarise(networkStatusProvider, [](const NetworkStatusNotifier& status) {
        const QString text = toString(status.value());
        // Keeps what follows the last dot: "NetworkStatus.offline" becomes "offline".
        return Json(text.mid(text.lastIndexOf(QLatin1Char('.')) + 1));
    });
    return true;
}();
} // namespace

} // namespace tallisk
