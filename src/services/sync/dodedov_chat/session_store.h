#pragma once

#include "services/sync/dodedov_chat/installation_id_resolver.h"
#include "services/sync/dodedov_chat/log_option.h"
#include "types/message.h"
#include "utils/async/completer.h"
#include "utils/async/serial_queue.h"
#include "utils/async/task.h"
#include "utils/async/task_scope.h"

#include <QtCore/QByteArray>
#include <QtCore/QDateTime>
#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QSet>
#include <QtCore/QString>

#include <functional>
#include <memory>
#include <optional>

namespace tallisk {

class DeviceInfo;
class SecureStore;
class SessionMetadataCache;

namespace transcript {
struct TranscriptIndex;
class SetAsideLog;
}

// What joining the sync's copy of a transcript with the local one did.
struct RawMergeResult {
    // The local transcript file changed (or came to be).
    bool written = false;
    // The local copy holds lines (or newer versions of a message) that the sync's copy lacks.
    bool localOnly = false;
};

// All transcripts of one signed-in user: appends with parent chaining, patches, creation,
// deletion by tombstone, whole-file replacement from the sync, and the reading side (chains,
// metadata, listing, forks). Every change of one conversation runs through that conversation's
// queue, in call order; file work runs on worker threads.
class SessionStore {
public:
    SessionStore(QString userId, std::shared_ptr<SessionMetadataCache> metadataCache, SecureStore& secureStore,
                 DeviceInfo& deviceInfo);
    ~SessionStore();
    SessionStore(const SessionStore&) = delete;
    SessionStore& operator=(const SessionStore&) = delete;

    const QString& userId() const { return userId_; }

    // --- writing

    Task<QString> projectIdFor(QString sessionId);
    // The number of lines written: messages whose uuid is already in the file are skipped, and
    // nothing is written to a deleted conversation.
    Task<int> appendEntries(QString sessionId, QList<MessagePtr> messages);
    // Replaces the line of the message's uuid, keeping that line's parent; no match changes nothing.
    Task<void> patchMessage(QString sessionId, std::shared_ptr<const AssistantMessage> message);
    Task<QString> createSession(std::optional<QString> projectId = std::nullopt);
    // How many conversations this store has begun to create; a conversation created after a given
    // count may still be waiting for its first lines.
    quint64 creationCount() const { return creations_; }
    bool createdAfter(const QString& sessionId, quint64 count) const { return creationOrder_.value(sessionId, 0) > count; }
    Task<void> setModelId(QString sessionId, QString modelId);
    // The sync's copy replaces the transcript whole; projectId may be empty.
    Task<void> writeRawJsonl(QString sessionId, QString projectId, QString text, QDateTime modified);
    // Joins the sync's copy with the local transcript by message id (transcript_merge.h); the file
    // takes the copy's time when it ends up as the copy, and a later one when it keeps local lines.
    // A conversation that lay under fromProjectId moves to projectId: the old file goes only once
    // its lines are in the new one.
    Task<RawMergeResult> mergeRawJsonl(QString sessionId, QString projectId, QString fromProjectId, QString text, QDateTime modified);
    Task<void> drainWrites(QString sessionId);
    // Tombstones the conversation after the writes queued before it; the transcript stays.
    Task<void> deleteSession(QString sessionId);
    // Takes a deletion back (another device continued the conversation after it).
    Task<void> restoreSession(QString sessionId);

    void setActiveTail(const QString& sessionId, std::optional<QString> uuid);
    std::optional<QString> activeTailFor(const QString& sessionId) const;
    bool hasActiveTailOverride(const QString& sessionId) const;
    void clearActiveTail(const QString& sessionId);

    // --- reading

    // The conversation chain, oldest first; empty for a missing or empty transcript.
    Task<QList<MessagePtr>> loadSession(QString sessionId);
    Task<std::optional<LogOption>> getMetadata(QString sessionId);
    // The whole transcript, or "" when there is none.
    Task<QString> readRawJsonl(QString sessionId);
    // Conversations with at least one line, newest first.
    Task<QList<LogOption>> listSessions();
    Task<QString> forkSession(QString sourceSessionId);
    // Rebuilds the metadata rows from the files; the number of transcripts, 0 on any failure.
    Task<int> reconcileMetadataCache();

    Task<QString> deviceId();

    // Told, on the owner's thread, of conversations whose files hold lines that could not be read
    // and were left out (each conversation once per store).
    void setSetAsideNotice(std::function<void(const QStringList& sessionIds)> notice);
    // How far the backend's clock is ahead of this device's, as known now (none before any
    // reply told it): each appended line carries its time in the backend's clock.
    void setBackendOffset(std::function<std::optional<qint64>()> offsetMs) { backendOffset_ = std::move(offsetMs); }

    // --- the chain rules, over the readable lines of one file

    using ParentMap = QHash<QString, std::optional<QString>>;
    static QList<MessagePtr> buildConversationChain(const QHash<QString, MessagePtr>& byUuid,
                                                    const QList<MessagePtr>& fileOrder, const std::optional<QString>& head,
                                                    const ParentMap& parents);
    static QList<MessagePtr> recoverOrphanedParallelToolResults(const QList<MessagePtr>& fileOrder, QList<MessagePtr> chain,
                                                                QSet<QString> chainUuids);
    static void applyPreservedSegmentRelinks(const QHash<QString, MessagePtr>& byUuid, const QList<MessagePtr>& fileOrder,
                                             ParentMap& parents);
    static QSet<QString> collectSnippedUuids(const QList<MessagePtr>& messages);
    // The chain of a transcript's bytes (its lines that are not UTF-8 already left out).
    static QList<MessagePtr> chainFromBytes(const QByteArray& bytes);
    // The joined copy of two transcripts (merged holds the lines of both) whose shown chains
    // part: each copy's turns after the shared start are relinked into one chain in time order,
    // and that chain ends the file, so it is shown and a new turn continues it. Merged as it is
    // when one chain contains the other.
    static QByteArray joinBranches(const QByteArray& local, const QByteArray& remote, const QByteArray& merged);

    static constexpr int loadCacheLimit = 16;

private:
    struct LoadCacheEntry {
        QString sessionId;
        qint64 size = 0;
        qint64 mtimeUs = 0;
        QList<MessagePtr> chain;
    };

    SerialQueue& queueFor(const QString& sessionId);
    // Queues job behind the conversation's earlier writes. The queued steps hold only a ticket
    // (g++ 12 may destroy a coroutine's lambda captures twice when an error unwinds it): the job
    // and its captures wait in pendingJobs_, and its error comes back outside the queue.
    template <typename T>
    Task<T> enqueue(const QString& sessionId, std::function<Task<T>()> job);
    Task<void> runTicket(quint64 ticket);
    std::shared_ptr<transcript::TranscriptIndex> indexFor(const QString& sessionId);
    Task<QString> transcriptPath(QString sessionId);

    struct AppendCount {
        int written = 0;
        bool deleted = false;
    };
    Task<int> appendJob(QString sessionId, QList<MessagePtr> messages);
    Task<AppendCount> appendLines(QString sessionId, QList<MessagePtr> messages);
    void tellSetAside();
    Task<bool> patchJob(QString sessionId, std::shared_ptr<const AssistantMessage> message);
    Task<bool> rawWriteJob(QString sessionId, QString projectId, QString text, QDateTime modified);
    Task<RawMergeResult> rawMergeJob(QString sessionId, QString projectId, QString fromProjectId, QString text, QDateTime modified);
    // Writes the conversation's tombstone, or removes it.
    Task<bool> tombstoneJob(QString sessionId, bool deleted);
    Task<void> upsertQuietly(std::optional<LogOption> meta);
    Task<QString> resolveDeviceId();
    // "" without a metadata cache or when the id cannot be resolved.
    Task<QString> deviceIdForRow();
    Task<QList<LogOption>> listFromDisk();

    QString userId_;
    std::shared_ptr<SessionMetadataCache> cache_;
    InstallationIdResolver installationIds_;
    std::optional<QString> deviceId_;
    std::optional<SharedFuture<QString>> deviceIdPending_;
    QHash<QString, QString> projects_;
    quint64 creations_ = 0;
    QHash<QString, quint64> creationOrder_;
    QHash<QString, std::optional<QString>> activeTails_;
    QHash<QString, std::shared_ptr<SerialQueue>> queues_;
    QHash<quint64, std::function<Task<void>()>> pendingJobs_;
    quint64 nextTicket_ = 0;
    // Touched only by the jobs of the conversation's queue, one at a time.
    QHash<QString, std::shared_ptr<transcript::TranscriptIndex>> indexes_;
    QList<LoadCacheEntry> loadCache_;
    std::shared_ptr<transcript::SetAsideLog> setAside_;
    std::function<void(const QStringList&)> setAsideNotice_;
    std::function<std::optional<qint64>()> backendOffset_;
    TaskScope scope_;
};

} // namespace tallisk
