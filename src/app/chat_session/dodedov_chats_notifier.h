#pragma once

#include "models/conversation_entity.h"
#include "utils/async/task.h"
#include "utils/async/task_scope.h"
#include "utils/state/provider.h"

#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QTimer>

#include <memory>
#include <optional>

namespace tallisk {

class StateContainer;

// The signed-in user's conversations, newest first, and the operations on them. Deleting a
// conversation ends its live state; the transcript keeps a tombstone.
class DodedovChatsNotifier : public QObject {
    Q_OBJECT
public:
    explicit DodedovChatsNotifier(StateContainer& container);

    // None until the first read has finished.
    const std::optional<QList<ConversationEntity>>& value() const { return value_; }
    Task<void> refresh();
    Task<ConversationEntity> createNew();
    Task<void> rename(QString id, QString title);
    // Throws "Conversation <id> not found" for an id not in the list.
    Task<void> togglePin(QString id);
    Task<void> remove(QString id);
    Task<void> deleteAllForProject(QString projectId);
    void select(const QString& id);

Q_SIGNALS:
    void changed();

private:
    void set(QList<ConversationEntity> list);
    Task<void> load();
    Task<void> sweepEmptyShells();
    QString activeProjectId() const;

    StateContainer& container_;
    std::optional<QList<ConversationEntity>> value_;
    QTimer refreshTimer_;
    TaskScope tasks_;
};

extern const Provider<std::shared_ptr<DodedovChatsNotifier>> dodedovChatsProvider;

// The project a conversation belongs to when it names none.
QString effectiveProjectId(const ConversationEntity& conversation);

} // namespace tallisk
