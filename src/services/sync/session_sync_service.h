#pragma once

#include "services/sync/dodedov_chat/session_cleanup.h"
#include "services/sync/push_refusal.h"
#include "services/sync/session_remote_data_source.h"
#include "utils/async/task.h"
#include "utils/async/task_scope.h"

#include <QtCore/QDateTime>
#include <QtCore/QObject>
#include <QtCore/QStringList>

#include <functional>
#include <memory>
#include <optional>

class QTimer;

namespace tallisk {

class Clock;
class LocalDatabase;
class SessionStore;

struct SessionPullResult {
    int applied = 0;
    bool ok = false;
};

// Keeps the user's transcripts in step with cc_chat_sessions: changed conversations are
// marked dirty and pushed whole after a delay (or at once on request), every pending push
// waits in the outbox, and pulls delete local transcripts or join newer rows with them by
// message id. A push is written only over the row version it read (a newer row is joined
// first), so no device's lines are overwritten. A push the backend refuses for good leaves the
// outbox (the transcript stays here) and is told as pushRejected. Rows are dated by the backend's clock: a device
// whose clock runs ahead never deletes turns written after its deletion. A transcript the backend
// refuses as too large is reported once and stays queued; it is not sent again until it changes
// size.
class SessionSyncService : public QObject {
    Q_OBJECT
public:
    using LocalOnlyTest = std::function<bool(const QString& projectId)>;
    static constexpr int kFlushDelayMs = 600 * 1000;
    static constexpr const char* kOutboxKind = "chat_session_push";
    // Joins of a row that changes again while this device sends it, before the push gives up.
    static constexpr int kMaxPushAttempts = 5;

    SessionSyncService(std::shared_ptr<LocalDatabase> db, LocalOnlyTest isProjectLocalOnly, std::shared_ptr<SessionRemoteDataSource> remote,
                       std::shared_ptr<SessionStore> store, QString userId, int flushDelayMs = kFlushDelayMs, QObject* parent = nullptr);
    ~SessionSyncService() override;

    const QString& userId() const { return userId_; }
    // The clock this device's transcripts are dated by (the system's unless a test gives one).
    void useClock(const Clock& clock) { clock_ = &clock; }

    Task<void> markDirty(QString sessionId);
    // Pushes every dirty conversation now; the number of pushes that succeeded.
    Task<int> flushNow();
    // True when the conversation is on the backend or had nothing to send; never throws for a
    // failed upload (it stays in the outbox).
    Task<bool> push(QString sessionId);
    Task<SessionPullResult> pull();
    // The settings page's manual sync: pull, flush, replay the outbox, stamp. Fails, stamping
    // nothing, when the pull did not reach the backend.
    Task<void> forceSyncNow();
    Task<std::optional<QDateTime>> readLastSyncAt();
    // What the backend acknowledged of these transcripts (the time of the copy it holds, in its
    // clock) and which still have changes waiting to go out.
    Task<TranscriptAcknowledgements> acknowledgements(QStringList sessionIds);

    bool isFlushArmed() const { return timer_ != nullptr; }

Q_SIGNALS:
    // The backend refused the conversation's transcript as too large; once per conversation.
    void transcriptTooLarge(const QString& sessionId, qint64 byteSize, const QString& title);
    // A pull tombstoned these conversations here: another device deleted them.
    void conversationsDeletedElsewhere(const QStringList& sessionIds);
    // The backend did not take the conversation and not for an outage (nor as too large).
    void pushRejected(const tallisk::PushRefusal& refusal);

private:
    Task<void> pushCore(QString sessionId);
    // One conditional upload; false when another device's write came in between.
    Task<bool> pushOnce(QString sessionId);
    Task<void> noteTooLarge(QString sessionId);
    Task<qint64> enqueuePushOp(QString sessionId);
    Task<void> settleFailedPush(QString sessionId, qint64 opId, std::exception_ptr failure, const char* stage, bool countAttempt);
    Task<void> restoreDirtyOnce();
    Task<int> flushAll();
    Task<int> drainPendingQueue();
    Task<void> bumpSessionCursor(QString sessionId, QDateTime time);
    Task<std::optional<QDateTime>> readSessionCursor(QString sessionId);
    Task<void> stampLastSyncAt();
    Task<qint64> readPullSeq();
    Task<SessionPullResult> pullImpl();
    // How far the backend's clock is ahead of this device's: the rows carry the backend's time,
    // the transcript files this device's.
    Task<qint64> backendOffsetMs();

    std::shared_ptr<LocalDatabase> db_;
    LocalOnlyTest isProjectLocalOnly_;
    std::shared_ptr<SessionRemoteDataSource> remote_;
    std::shared_ptr<SessionStore> store_;
    QString userId_;
    const Clock* clock_;
    int flushDelayMs_;
    QStringList dirty_;
    QTimer* timer_ = nullptr;
    bool restored_ = false;
    // While a manual sync runs: the conversations the backend refused for good meanwhile.
    std::optional<QStringList> refusedInSync_;
    TaskScope scope_;
};

} // namespace tallisk
