/*
 * Connects the composer to whichever AI conversation is selected. The agent keeps no copy of the
 * selection: each call looks up the current id in the state container, then the controller,
 * service or skill registry for that id. Changes travel the other way, since a new selection moves
 * the signal connections to the new conversation and every signal from it is passed on as one
 * changed signal. Sends go through the controller, and a send that never started comes back as an
 * exception.
 */
#include "app/command_bar/command_bar_agent.h"

#include "app/chat_session/chat_session_providers.h"
#include "app/chat_session/dodedov_chat_session_controller.h"
#include "app/state/ai_service_provider.h"
#include "app/state/auth/auth_providers.h"
#include "app/state/project_providers.h"
#include "app/state/skill_registry_providers.h"
#include "commands.h"
#include "query_engine/ai_service.h"
#include "skills/skill_registry.h"
#include "utils/shell/shell_history.h"
#include "utils/state/state_container.h"

#include <QtCore/QPointer>

#include <stdexcept>

namespace tallisk {

CommandBarAgent::~CommandBarAgent() = default;

// If send throws, the exception leaves here before accepted runs, so a failed send is never
// reported as taken. The send id is ignored in this default.
Task<void> CommandBarAgent::sendReportingAcceptance(QString text, QList<ChatImageRef> refs, QList<ChatFileRef> files, ComposerSendMode mode,
                                                   std::function<void()> accepted, QString)
{
    co_await send(std::move(text), std::move(refs), std::move(files), mode);
    if (accepted)
        accepted();
}

namespace {

class SelectedConversationAgent final : public CommandBarAgent {
public:
    // The two connections made here last as long as the agent and stay out of bound_. The closing
    // rebind covers the conversation already selected, for which no change signal would come.
    explicit SelectedConversationAgent(StateContainer& container) : container_(container)
    {
        auto& current = container_.read(currentDodedovChatIdProvider);
        connect(current.get(), &NotifierBase::changed, this, [this] { rebind(); });
        connect(&container_.read(activeProjectIdProvider), &NotifierBase::changed, this, &CommandBarAgent::projectChanged);
        rebind();
    }

    QString conversationId() const override { return container_.read(currentDodedovChatIdProvider)->value(); }
    bool isBusy() const override { return controller() && controller()->state().isBusy; }
    bool canTakeSend() const override
    {
        // Without a controller nothing can be holding a send back, so the answer is true.
        std::shared_ptr<DodedovChatSessionController> c = controller();
        return !c || c->canTakeSend();
    }

    Task<void> send(QString text, QList<ChatImageRef> refs, QList<ChatFileRef> files, ComposerSendMode mode) override
    {
        // This override does not call send, unlike the base one, so the two do not recurse.
        co_await sendReportingAcceptance(std::move(text), std::move(refs), std::move(files), mode, {}, {});
    }

    Task<void> sendReportingAcceptance(QString text, QList<ChatImageRef> refs, QList<ChatFileRef> files, ComposerSendMode mode,
                                       std::function<void()> accepted, QString sendId) override
    {
        // Held across the await, so the states before and after come from the same conversation
        // even if the selection moves meanwhile.
        std::shared_ptr<DodedovChatSessionController> c = controller();
        SendOptions options;
        options.accepted = std::move(accepted);
        // An empty id leaves the default of SendOptions in place.
        if (!sendId.isEmpty())
            options.sendId = std::move(sendId);
        options.refs = std::move(refs);
        options.files = std::move(files);
        options.promptOnly = mode == ComposerSendMode::prompt;
        const std::shared_ptr<const ChatState> before = c->stateValue();
        co_await c->send(std::move(text), std::move(options));
        // A send that cannot start takes the prompt back and only shows an error; the composer
        // must hear of it to give the text back.
        const std::shared_ptr<const ChatState> after = c->stateValue();
        // All four conditions are needed. With 4 messages before and 4 after, idle both times and
        // an error set, the prompt was not kept and this throws; with 5 after, the conversation
        // holds it and the error stays there. A prompt sent during a running turn never throws
        // here.
        if (!before->isBusy && !after->isBusy && after->error && after->messages.size() <= before->messages.size())
            throw std::runtime_error(chatErrorText(*after->error).toStdString());
    }

    void cancelTurn() override
    {
        if (auto c = controller())
            c->stopTurn();
    }

    CommandQueue* activeQueue() override
    {
        const QString id = conversationId();
        if (id.isEmpty())
            return nullptr;
        // Both the loaded value and the pointer inside it can be empty. The queue belongs to the
        // service, so callers only borrow it.
        const auto& service = container_.read(aiServiceProvider(id)).value();
        return service.value && *service.value ? &(*service.value)->commandQueue() : nullptr;
    }

    QList<CommandPtr> slashCommands() override
    {
        QList<CommandPtr> out = desktopBuiltInCommands();
        // Until the registry has loaded, only the built-ins are returned; its change signal, bound
        // in rebind, tells the composer to ask again.
        const auto& registry = container_.read(skillRegistryProvider(conversationId())).value();
        if (registry.value && *registry.value) {
            for (const PromptCommandPtr& skill : (*registry.value)->all())
                out << skill;
        }
        return out;
    }

    Task<QStringList> shellHistory() override
    {
        const std::optional<QString> user = container_.read(currentUserIdProvider).value();
        if (!user || user->isEmpty())
            co_return QStringList();
        co_return co_await ShellHistory::commands(*user);
    }

private:
    std::shared_ptr<DodedovChatSessionController> controller() const
    {
        return container_.read(chatStateProvider(conversationId()));
    }

    void rebind()
    {
        // Old connections go first, otherwise a conversation left behind would keep emitting
        // changed, and one selected again would emit it twice.
        for (const QMetaObject::Connection& c : bound_)
            disconnect(c);
        bound_.clear();
        const QString id = conversationId();
        if (auto c = controller())
            bound_ << connect(c.get(), &DodedovChatSessionController::changed, this, &CommandBarAgent::changed);
        bound_ << connect(&container_.read(aiServiceProvider(id)), &NotifierBase::changed, this, &CommandBarAgent::changed);
        bound_ << connect(&container_.read(skillRegistryProvider(id)), &NotifierBase::changed, this, &CommandBarAgent::changed);
        // Emitted last, so listeners that query the agent find the new bindings in place.
        Q_EMIT changed();
    }

    StateContainer& container_;
    QList<QMetaObject::Connection> bound_;
};

} // namespace

std::shared_ptr<CommandBarAgent> makeSelectedConversationAgent(StateContainer& container)
{
    // The agent keeps a reference to the container, which must outlive it.
    return std::make_shared<SelectedConversationAgent>(container);
}

} // namespace tallisk
