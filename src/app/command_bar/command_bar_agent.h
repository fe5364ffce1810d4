#pragma once

#include "app/command_bar/pasted_text.h"
#include "types/chat_refs.h"
#include "types/command.h"
#include "utils/async/task.h"

#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <functional>
#include <memory>

namespace tallisk {

class CommandQueue;
class StateContainer;

// The AI conversation the composer writes into: the selected one ("" before it exists).
class CommandBarAgent : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~CommandBarAgent() override;

    virtual QString conversationId() const = 0;
    virtual bool isBusy() const = 0;
    // Starts a turn when idle, queues the prompt while one runs. The text runs in the mode the
    // composer showed: shown as a prompt, a leading "!" or "/" runs no command.
    virtual Task<void> send(QString text, QList<ChatImageRef> refs, QList<ChatFileRef> files, ComposerSendMode mode) = 0;
    // send, calling accepted once the conversation has taken the message (its turn holds it, or
    // it waits in the queue); before that the composer's stored draft keeps it under sendId,
    // which the stored message carries. By default the end of send stands for that.
    virtual Task<void> sendReportingAcceptance(QString text, QList<ChatImageRef> refs, QList<ChatFileRef> files, ComposerSendMode mode,
                                               std::function<void()> accepted, QString sendId);
    // False while the conversation could not take a send (a new one is still being created):
    // the composer then keeps what was typed.
    virtual bool canTakeSend() const { return true; }
    virtual void cancelTurn() = 0;
    // Prompts typed while a turn runs; null before the conversation's service exists.
    virtual CommandQueue* activeQueue() = 0;
    // The built-ins offered on the desktop, then the conversation's skills.
    virtual QList<CommandPtr> slashCommands() = 0;
    // The signed-in user's "!" history, newest first; empty without a user.
    virtual Task<QStringList> shellHistory() = 0;

Q_SIGNALS:
    // The selected conversation, its busy state, queue or skills changed.
    void changed();
    // The active project changed: the composer starts empty.
    void projectChanged();
};

// The agent of the main page: the selected conversation's controller, service and skills.
std::shared_ptr<CommandBarAgent> makeSelectedConversationAgent(StateContainer& container);

} // namespace tallisk
