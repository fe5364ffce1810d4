#pragma once

#include "app/chat_session/composer_draft_record.h"
#include "utils/state/notifier.h"
#include "utils/state/provider.h"

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QObject>
#include <QtCore/QSet>
#include <QtCore/QString>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace tallisk {

class CommandQueue;
class ComposerDraftWriter;
class StateContainer;
struct QueuedCommand;

// What a composer may hold, stored: half of what a draft file may be, so the draft a rewind keeps
// aside and the line it puts in the composer fit in one record together.
inline constexpr qint64 kMaxComposerDraftBytes = qint64(32) << 20;

// The drafts of one account, one record per composer key (a conversation id, "" for the
// conversation not yet created, a friend chat's key). Each changed record is written whole to
// its own file by the store's writer thread, so a kill leaves the old record or the new one and
// a keystroke never waits for a large record's write; the store outlives pages and evicted
// conversations, and a new store over the same folder (a restart, the next sign-in) reads every
// record back.
class ComposerDraftStore : public QObject {
    Q_OBJECT
public:
    // In memory only until a folder is opened (no account yet).
    ComposerDraftStore();
    ~ComposerDraftStore() override;

    // The account's folder: its records are read, and what was typed before goes there too.
    // taken tells a send that was under way when the last process ended and that its
    // conversation had already stored: only the others come back to the composer.
    void openFolder(const QString& folder, const std::function<bool(const QString& key, const QString& sendId)>& taken = {});

    ComposerDraftRecord record(const QString& key) const;
    void setRecord(const QString& key, ComposerDraftRecord record);
    template <typename T>
    void setField(const QString& key, T ComposerDraftRecord::*field, T value)
    {
        ComposerDraftRecord r = record(key);
        r.*field = std::move(value);
        setRecord(key, std::move(r));
    }
    // A rewind puts its message in the composer: what the user had there is kept aside, and a
    // redo of that rewind puts it back whole.
    void keepForRedo(const QString& key);
    // Another rewind before the redo: the composer holds what the last one put there (put), or
    // the user's edits of it, which join the draft kept aside.
    void keepEditsForRedo(const QString& key, const ComposerDraftRecord& put);
    // The redo: the kept draft comes back, followed by what the user typed over put since.
    void restoreKeptForRedo(const QString& key, const ComposerDraftRecord& put);
    // The redo is gone (the conversation was evicted, the application restarted): the draft
    // kept aside comes back before what the composer holds now.
    void returnKeptDraft(const QString& key);
    // A send left key's composer with parts: kept in the record under the returned id until
    // endSend (its conversation took it) or returnSend (it failed: the parts go back before what
    // the composer holds now). A record read at the next start gives such sends back.
    QString beginSend(const QString& key, ComposerDraftRecord parts);
    void endSend(const QString& key, const QString& id);
    void returnSend(const QString& key, const QString& id);
    // Queued commands a turn took from key's queue: they stay in the stored queue, in front,
    // until releaseQueued (the turn's input is in the transcript, or they went back into the
    // queue), so a kill in between brings them back queued.
    QString holdQueued(const QString& key, const QList<std::shared_ptr<const QueuedCommand>>& taken);
    void releaseQueued(const QString& key, const QString& id);
    // How large key's record is as stored.
    qint64 storedBytes(const QString& key) const;
    // Prompts and commands waiting unsent in every conversation's queue.
    int queuedCount() const;
    // Writes every change made so far now, and waits until it is on disk.
    void flush();
    QString folder() const { return folder_; }

Q_SIGNALS:
    // key's record is another now; the notifiers of its parts follow it.
    void recordChanged(const QString& key);

private:
    QString fileFor(const QString& key) const;
    void changed(const QString& key);
    // Gives every change made so far to the writer, without waiting for it.
    void handOff();

    QString folder_;
    QHash<QString, ComposerDraftRecord> records_;
    QHash<QString, std::vector<std::pair<QString, QList<QueuedDraft>>>> held_;
    QSet<QString> unwritten_;
    bool flushQueued_ = false;
    std::unique_ptr<ComposerDraftWriter> writer_;
};

extern const Provider<std::shared_ptr<ComposerDraftStore>> composerDraftStoreProvider;
// The signed-in account's drafts live in its own folder; called when the account is known.
void openComposerDrafts(StateContainer& container, const QString& userId);
// Whether the user's transcript of the conversation holds the user message of a composer send.
bool transcriptHoldsSend(const QString& userId, const QString& sessionId, const QString& sendId);

// key's queue starts from the stored record's queued prompts and writes every change back, so a
// prompt typed while a turn ran outlives an eviction, a sign-out and a killed application.
// Whether the record brought prompts back.
bool keepQueueInDraft(StateContainer& container, const QString& key, CommandQueue& queue);

// A notifier of one part of key's draft: it starts from the stored record and writes every
// change back, so whoever sets it (the composer, a send, a rewind) keeps the record current.
template <typename T>
std::shared_ptr<Notifier<T>> draftBackedNotifier(StateContainer& container, const QString& key, T ComposerDraftRecord::*field);

} // namespace tallisk
