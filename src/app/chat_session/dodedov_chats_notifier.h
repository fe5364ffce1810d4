#pragma once

#include "models/conversation_entity.h"
#include "utils/async/task.h"
#include "utils/async/task_scope.h"
#include "utils/state/provider.h"

#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QSet>
#include <QtCore/QTimer>

#include <memory>
#include <optional>

namespace tallisk {

class SessionStore;
class StateContainer;

// The signed-in user's conversations, newest first, and the operations on them. Deleting a
// conversation ends its live state; the transcript keeps a tombstone.
class DodedovChatsNotifier : public QObject {
    Q_OBJECT
public:
    explicit DodedovChatsNotifier(StateContainer& container);

    // None until the first read has finished.
    const std::optional<QList<ConversationEntity>>& value() const { return value_; }
    // Why the first read failed, while no list has been read yet.
    const std::optional<QString>& loadError() const { return loadError_; }
    Task<void> refresh();
    Task<ConversationEntity> createNew();
    Task<void> rename(QString id, QString title);
    // Throws "Conversation <id> not found" for an id not in the list.
    Task<void> togglePin(QString id);
    Task<void> remove(QString id);
    Task<void> deleteAllForProject(QString projectId);
    // Another device deleted these conversations. What the user had typed in one of them (text,
    // chips, pastes, attachments, queued prompts) moves whole to a new conversation, and the
    // user is told; the one open here is left for that new one, or for none.
    Task<void> keepWhatWasTypedInDeleted(QStringList ids);
    void select(const QString& id);
    // Selects, or returns the id when the conversation came from another device and belongs
    // to a project this user has: the caller then offers a fork.
    Task<std::optional<QString>> selectOrPromptFork(QString id);
    // Throws "forkAndSelect: SessionStore not ready." without a store.
    Task<QString> forkAndSelect(QString id);
    // This device's newest conversation of the project with a message in the last 30 minutes.
    Task<std::optional<QString>> resumeRecentOrNull(QString projectId);
    Task<std::optional<QString>> mostRecentForProjectOrNull(QString projectId);
    // Marks every conversation of the project for upload.
    Task<void> resumeSyncForProject(QString projectId);

Q_SIGNALS:
    void changed();

private:
    // An operation's edit of the list; publish alone is a read of the store.
    void set(QList<ConversationEntity> list);
    void publish(QList<ConversationEntity> list);
    Task<void> load();
    Task<void> sweepEmptyShells();
    Task<ConversationEntity> createInProject(QString projectId);
    QString activeProjectId() const;
    Task<std::optional<QString>> mostRecentLocalForProject(bool recentOnly, QString projectId);
    bool hasProjectBound(const std::optional<QString>& projectId);

    StateContainer& container_;
    std::optional<QList<ConversationEntity>> value_;
    std::optional<QString> loadError_;
    int edits_ = 0;
    // Reads of the store by the order they started: one that ends after a later one's is older.
    quint64 readsStarted_ = 0;
    quint64 readPublished_ = 0;
    // Conversations createNew is making or has made: the sweep keeps them.
    int creating_ = 0;
    QSet<QString> createdHere_;
    QSet<QString> movingDraftsOf_;
    // The store's creation count when the list started: conversations begun after it (a fork, a
    // test's own) may not have their first lines yet and are not the last run's shells.
    std::weak_ptr<SessionStore> startStore_;
    quint64 startCreations_ = 0;
    QTimer refreshTimer_;
    TaskScope tasks_;
};

extern const Provider<std::shared_ptr<DodedovChatsNotifier>> dodedovChatsProvider;

// The list narrowed to the active project, in list order; none while the list is loading.
class ProjectConversations : public QObject {
    Q_OBJECT
public:
    explicit ProjectConversations(StateContainer& container);
    std::optional<QList<ConversationEntity>> value() const;
    // While the list has never been read: why the read failed, if it did.
    std::optional<QString> error() const;

Q_SIGNALS:
    void changed();

private:
    StateContainer& container_;
};
extern const Provider<std::shared_ptr<ProjectConversations>> projectConversationsProvider;

// The project a conversation belongs to when it names none.
QString effectiveProjectId(const ConversationEntity& conversation);

} // namespace tallisk
