#pragma once

#include "services/auth/admission_client.h"
#include "utils/async/completer.h"
#include "utils/async/serial_queue.h"
#include "utils/async/task_scope.h"
#include "utils/i18n/i18n.h"

#include <QtCore/QObject>
#include <QtCore/QPointer>

#include <memory>
#include <optional>

namespace tallisk {

class UidLease;

enum class DesktopAdmissionStatus { disabled, signedOut, acquiring, admitted, conflict, failed };

struct DesktopAdmissionSnapshot {
    DesktopAdmissionStatus status = DesktopAdmissionStatus::disabled;
    std::optional<QString> userId;
    std::optional<QString> message;
    bool operator==(const DesktopAdmissionSnapshot&) const = default;
};

// Grants a signed-in account to this instance only while it holds the account's lease, so
// one account is never open in two instances of this machine.
class DesktopSessionAdmissionCoordinator : public QObject {
    Q_OBJECT
public:
    static DesktopSessionAdmissionCoordinator& instance();
    // A separate coordinator (tests; the process uses instance()).
    DesktopSessionAdmissionCoordinator();
    ~DesktopSessionAdmissionCoordinator() override;

    // Catalog keys: the screen that shows a message looks up its first line.
    static inline const QString conflictMessage =
        QString::fromUtf8(I18N_NOOP("This account is signed in in another instance on this computer. This instance will quit."));
    static inline const QString failedMessage =
        QString::fromUtf8(I18N_NOOP("Could not make sure the account is not in use by another instance. This instance will quit."));
    static inline const QString cleanupFailedMessage =
        QString::fromUtf8(I18N_NOOP("The account's data could not be cleaned up safely. This instance will quit."));

    void prepare(bool enabled);
    void start(AdmissionClient* client, bool enabled);

    const DesktopAdmissionSnapshot& snapshot() const { return snapshot_; }
    bool isAdmitted(const std::optional<QString>& userId) const;
    bool requiresExit() const;
    bool shouldBlockDataRequests(const AdmissionClient* client) const;

    Task<void> releaseAfterAccountCleanup();
    void failCleanup(const QString& error);

    // Resolves when every admission attempt queued so far has finished.
    SharedFuture<void> idle() const { return queue_.idle(); }

Q_SIGNALS:
    void snapshotChanged(const tallisk::DesktopAdmissionSnapshot& snapshot);

private:
    void set(DesktopAdmissionSnapshot snapshot);
    void onAuthState(AdmissionClient::AuthEvent event, bool userInitiated);
    Task<void> signOutIgnoringErrors();
    Task<void> admit(QString userId, int generation);
    bool isCurrentAttempt(const QString& userId, int generation) const;
    void signOutQuietly();

    DesktopAdmissionSnapshot snapshot_;
    std::unique_ptr<UidLease> lease_;
    SerialQueue queue_;
    std::optional<Completer<void>> cleanupGate_;
    int generation_ = 0;
    bool enabled_ = false;
    bool started_ = false;
    QPointer<AdmissionClient> client_;
    TaskScope scope_;
};

} // namespace tallisk
