#pragma once

#include "types/chat_refs.h"
#include "types/message.h"

#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QString>

#include <functional>
#include <memory>
#include <optional>

namespace tallisk {

enum class CommandMode { prompt, bash, taskNotification };
enum class QueuePriority { next, later };
enum class QueueOperation { enqueue, dequeue, remove, popAll };

// "QueueOperation.enqueue" and the like.
QString commandModeText(CommandMode mode);
QString queuePriorityText(QueuePriority priority);
QString queueOperationText(QueueOperation operation);

struct QueuedCommand {
    CommandMode mode = CommandMode::prompt;
    QString value;
    std::shared_ptr<const UserMessage> preparedMessage;
    std::optional<QueuePriority> priority; // none counts as next
    bool isMeta = false;
    // Shown as a prompt when typed: a leading "/" (a file chip's path) is text, not a command.
    bool asPrompt = false;

    bool isEditable() const { return mode != CommandMode::taskNotification && !isMeta; }
};
// Queued commands are compared by identity: the queue hands out its own copies.
using QueuedCommandPtr = std::shared_ptr<const QueuedCommand>;

struct PoppedEditable {
    QString text;
    QList<ChatImageRef> images;
    QList<ChatFileRef> files;
    int baseOffset = 0;
};

// Input typed while a turn runs. All operations are synchronous on the UI thread, so each is
// atomic with respect to the running turn.
class CommandQueue : public QObject {
    Q_OBJECT
public:
    using OperationLogger = std::function<void(QueueOperation, const std::optional<QString>& text)>;
    using Filter = std::function<bool(const QueuedCommand&)>;

    explicit CommandQueue(QObject* parent = nullptr);

    void setOperationLogger(OperationLogger logger) { logger_ = std::move(logger); }
    int version() const { return version_; }

    QueuedCommandPtr enqueue(const QueuedCommand& command);
    QueuedCommandPtr enqueuePendingNotification(const QueuedCommand& command);
    QueuedCommandPtr peek(const Filter& filter = {}) const;
    QueuedCommandPtr dequeue(const Filter& filter = {});
    QList<QueuedCommandPtr> dequeueAllMatching(const Filter& predicate);
    void remove(const QList<QueuedCommandPtr>& commands);
    QList<QueuedCommandPtr> getCommandsByMaxPriority(QueuePriority highest) const;
    static bool isSlashCommand(const QueuedCommand& command);
    QList<QueuedCommandPtr> snapshot() const { return commands_; }
    bool hasEditableCommands() const;
    std::optional<PoppedEditable> popAllEditable(int cursorOffset, const QString& currentText);

Q_SIGNALS:
    void versionChanged(int version);

private:
    QueuedCommandPtr add(QueuedCommand command, QueuePriority defaultPriority);
    void bump();
    void log(QueueOperation op, const std::optional<QString>& text = std::nullopt) const;

    QList<QueuedCommandPtr> commands_;
    int version_ = 0;
    OperationLogger logger_;
};

} // namespace tallisk
