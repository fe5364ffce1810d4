/*
 * Ties the signed-in account to a per-account lease and publishes the outcome as a snapshot. Auth
 * events enter through onAuthState(), which puts an attempt on a serial queue; admit() then waits
 * for a pending cleanup, takes the lease and sets the new state. A sign-out by the user opens a
 * gate, and releaseAfterAccountCleanup() gives the lease back before completing it, so the next
 * account starts with no lease held. Conflict and failed are terminal while admission is enabled:
 * set() ignores later states, and new sign-ins are signed out again.
 */
#include "services/auth/desktop_session_admission_coordinator.h"

#include "services/auth/uid_lease.h"
#include "utils/error.h"

#include <QtCore/QDebug>

namespace tallisk {

DesktopSessionAdmissionCoordinator& DesktopSessionAdmissionCoordinator::instance()
{
    static auto* coordinator = new DesktopSessionAdmissionCoordinator();
    return *coordinator;
}

DesktopSessionAdmissionCoordinator::DesktopSessionAdmissionCoordinator() = default;

// Defined here, where UidLease is a complete type, as the unique_ptr in the header needs that to
// delete it.
DesktopSessionAdmissionCoordinator::~DesktopSessionAdmissionCoordinator() = default;

void DesktopSessionAdmissionCoordinator::prepare(bool enabled)
{
    // Only before start: a running admission cannot be switched off.
    if (started_)
        return;
    enabled_ = enabled;
}

void DesktopSessionAdmissionCoordinator::start(AdmissionClient* client, bool enabled)
{
    if (started_)
        return;
    // Goes before started_ is set, as prepare() does nothing after that.
    prepare(enabled);
    started_ = true;
    client_ = client;
    if (!enabled) {
        set({DesktopAdmissionStatus::disabled, std::nullopt, std::nullopt});
        return;
    }
    set({DesktopAdmissionStatus::signedOut, std::nullopt, std::nullopt});
    if (!client)
        return;
    connect(client, &AdmissionClient::authStateChanged, this, &DesktopSessionAdmissionCoordinator::onAuthState);
    // A session restored before start is this process's initial session.
    if (client->currentUserId())
        onAuthState(AdmissionClient::AuthEvent::initialSession, false);
}

bool DesktopSessionAdmissionCoordinator::isAdmitted(const std::optional<QString>& userId) const
{
    if (!userId || userId->isEmpty())
        return false;
    if (!enabled_)
        return true;
    if (!started_)
        return false;
    // The lease is checked beside the snapshot because releaseAfterAccountCleanup() takes it away
    // without changing the status.
    return snapshot_.status == DesktopAdmissionStatus::admitted && snapshot_.userId == userId && lease_ && lease_->userId() == *userId;
}

bool DesktopSessionAdmissionCoordinator::requiresExit() const
{
    return enabled_ && (snapshot_.status == DesktopAdmissionStatus::conflict || snapshot_.status == DesktopAdmissionStatus::failed);
}

bool DesktopSessionAdmissionCoordinator::shouldBlockDataRequests(const AdmissionClient* client) const
{
    if (!enabled_)
        return false;
    if (!client)
        return true;
    const auto user = client->currentUserId();
    // With nobody signed in there is no account to hold a lease for, so such requests pass.
    return user ? !isAdmitted(user) : false;
}

void DesktopSessionAdmissionCoordinator::set(DesktopAdmissionSnapshot snapshot)
{
    if (requiresExit())
        return; // terminal states stay
    snapshot_ = std::move(snapshot);
    Q_EMIT snapshotChanged(snapshot_);
}

void DesktopSessionAdmissionCoordinator::signOutQuietly()
{
    scope_.spawn([this] { return signOutIgnoringErrors(); }, "admission sign-out");
}

Task<void> DesktopSessionAdmissionCoordinator::signOutIgnoringErrors()
{
    co_await scope_.enter();
    // The client is not owned: it may be gone already.
    if (!client_)
        co_return;
    try {
        co_await client_->signOut();
    } catch (const CancelledError&) {
        // Cancellation must get through to the scope; the catch-all below would swallow it.
        throw;
    } catch (...) {
    }
}

void DesktopSessionAdmissionCoordinator::onAuthState(AdmissionClient::AuthEvent event, bool userInitiated)
{
    using E = AdmissionClient::AuthEvent;
    if (event == E::signedOut) {
        // Makes queued attempts out of date: one spawned at generation 0 finds 1 here and stops in
        // isCurrentAttempt(). A sign-out the user did not ask for does no more than this, keeping
        // the lease and the admitted state for the same account's return.
        ++generation_;
        if (userInitiated) {
            // A second sign-out before the cleanup keeps the first gate, since an attempt may
            // already be waiting on it.
            if (!cleanupGate_)
                cleanupGate_.emplace();
            set({DesktopAdmissionStatus::signedOut, std::nullopt, std::nullopt});
        }
        return;
    }
    if (event != E::signedIn && event != E::initialSession && event != E::tokenRefreshed)
        return;
    const auto user = client_ ? client_->currentUserId() : std::nullopt;
    if (!user)
        return;
    if (requiresExit()) {
        signOutQuietly();
        return;
    }
    if (isAdmitted(user))
        return;
    set({DesktopAdmissionStatus::acquiring, user, std::nullopt});
    // One attempt at a time, in the order the changes came.
    scope_.spawn([this, userId = *user, generation = generation_] {
        return queue_.run([this, userId, generation] { return admit(userId, generation); });
    }, "account admission");
}

bool DesktopSessionAdmissionCoordinator::isCurrentAttempt(const QString& userId, int generation) const
{
    if (requiresExit())
        return false;
    if (generation != generation_)
        return false;
    return client_ && client_->currentUserId() == userId;
}

Task<void> DesktopSessionAdmissionCoordinator::admit(QString userId, int generation)
{
    co_await scope_.enter();
    // A repeated event for the account, such as a token refresh during the wait, queues a second
    // attempt that has nothing left to do.
    if (isAdmitted(userId))
        co_return;
    try {
        if (cleanupGate_) {
            // The future is taken out first because releaseAfterAccountCleanup() empties
            // cleanupGate_ before completing it.
            SharedFuture<void> gate = cleanupGate_->future();
            co_await gate;
        }
        if (!isCurrentAttempt(userId, generation))
            co_return;
        if (lease_)
            throw std::logic_error("Previous account cleanup did not release its lease.");
        std::unique_ptr<UidLease> lease = UidLease::tryAcquire(userId);
        if (!lease) {
            if (!isCurrentAttempt(userId, generation))
                co_return;
            set({DesktopAdmissionStatus::conflict, userId, conflictMessage});
            // Comes after the state is terminal, so the sign-out's own event cannot replace the
            // conflict.
            signOutQuietly();
            co_return;
        }
        if (!isCurrentAttempt(userId, generation)) {
            lease->release();
            co_return;
        }
        lease_ = std::move(lease);
        set({DesktopAdmissionStatus::admitted, userId, std::nullopt});
    } catch (const CancelledError&) {
        throw;
    } catch (const std::exception& e) {
        if (!isCurrentAttempt(userId, generation))
            co_return;
        set({DesktopAdmissionStatus::failed, userId, failedMessage + QLatin1Char('\n') + QString::fromUtf8(e.what())});
        signOutQuietly();
    }
}

Task<void> DesktopSessionAdmissionCoordinator::releaseAfterAccountCleanup()
{
    std::unique_ptr<UidLease> lease = std::move(lease_);
    std::optional<Completer<void>> gate = std::move(cleanupGate_);
    // A moved-from optional still counts as set; without the reset the next admit() would wait on
    // an emptied completer.
    cleanupGate_.reset();
    try {
        if (lease)
            lease->release();
    } catch (...) {
        // Waiting attempts are let go even when the release throws, or the queue would stall
        // behind them.
        if (gate)
            gate->complete();
        throw;
    }
    if (gate)
        gate->complete();
    co_return;
}

void DesktopSessionAdmissionCoordinator::failCleanup(const QString& error)
{
    if (!enabled_) {
        qDebug().noquote() << "[auth] account cleanup failed: " + error;
        return;
    }
    set({DesktopAdmissionStatus::failed, lease_ ? std::optional(lease_->userId()) : std::nullopt,
         cleanupFailedMessage + QLatin1Char('\n') + error});
}

} // namespace tallisk
