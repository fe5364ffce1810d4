#include "app/chat_session/dodedov_chat_session_controller.h"
#include "utils/error.h"

#include "app/chat_session/chat_session_providers.h"
#include "app/chat_session/composer_draft_store.h"
#include "app/chat_session/dodedov_chat_session_parts.h"
#include "app/chat_session/dodedov_chats_notifier.h"
#include "app/dodedov_chat/dodedov_chat_repository_provider.h"
#include "app/state/ai_service_provider.h"
#include "app/state/auth/session_store_providers.h"
#include "app/state/conversation/conversation_tool_registry.h"
#include "app/state/permission_context_providers.h"
#include "app/state/persona_providers.h"
#include "app/state/session_scope_providers.h"
#include "app/state/small_fast_providers.h"
#include "query_engine/ai_service.h"
#include "services/diagnostics/diagnostics.h"
#include "services/dodedov_chat/conversation_titler.h"
#include "services/state/session_scope.h"
#include "services/sync/dodedov_chat/log_option.h"
#include "services/sync/dodedov_chat/session_store.h"
#include "models/conversation_entity.h"
#include "utils/i18n/i18n.h"
#include "utils/permissions/permission_request.h"
#include "utils/state/async_value.h"
#include "utils/state/state_container.h"

#include <QtCore/QUuid>
namespace tallisk {

namespace chat_session_parts {

qint64 msSince(const QDateTime& t) { return t.msecsTo(QDateTime::currentDateTimeUtc()); }

std::shared_ptr<DodedovChatRepository> repositoryOf(StateContainer& c)
{
    try {
        return c.read(dodedovChatRepositoryProvider);
    } catch (...) {
        return nullptr; // nobody signed in, or no transcript sync
    }
}

} // namespace chat_session_parts

using namespace chat_session_parts;

namespace {

Task<PermissionResponse> deliveredResponse(std::shared_ptr<PermissionRequest> request)
{
    const SharedFuture<PermissionResponse> response = request->response();
    co_return co_await response;
}

Task<std::optional<QString>> noHookAnswer() { co_return std::nullopt; }

Task<void> loadThen(Task<void> load, Completer<void> done)
{
    try {
        co_await std::move(load);
    } catch (...) {
    }
    done.complete();
}

} // namespace

struct DodedovChatSessionController::Writes {
    int pending = 0;
    std::optional<Completer<void>> settled;
};

DodedovChatSessionController::DodedovChatSessionController(StateContainer& container, QString sessionId)
    : container_(container), sessionId_(std::move(sessionId)), writes_(std::make_shared<Writes>()),
      hookPromptTail_(std::make_shared<Completer<void>>())
{
    hookPromptTail_->complete();
    scope_ = container_.read(sessionScopeProvider(sessionId_));
    // Prompts queued before a restart or an eviction wait until the user sends again.
    queueHeld_ = scope_->queueBroughtBack && scope_->commandQueue->hasEditableCommands();
    std::shared_ptr<bool> alive = aliveFlag_;
    scope_->permissionRequestHandler = [this, alive](std::shared_ptr<PermissionRequest> request) {
        if (*alive)
            tasks_.spawn([this, request] { return handlePermissionRequest(request); }, "chat permission request");
        else
            request->onAbort();
    };
    scope_->onPermissionContextChanged = [this, alive] {
        if (*alive)
            refreshPermissionProjection();
    };
    for (const std::shared_ptr<PermissionRequest>& request : scope_->permissionRequests.requests())
        scope_->permissionRequestHandler(request);
    if (!sessionId_.isEmpty()) {
        tasks_.spawn([this] { return hydrateModel(); }, "chat model hydration");
        Completer<void> loaded;
        initialLoad_ = loaded;
        const int generation = ++loadGeneration_;
        tasks_.spawn([this, generation, loaded]() mutable { return loadThen(loadMessages(generation), loaded); }, "chat first load");
        Completer<void> scanned;
        imageIndexScan_ = scanned;
        tasks_.spawn([this, scanned]() mutable { return loadThen(initImageIndex(), scanned); }, "chat image index");
    }
}

DodedovChatSessionController::~DodedovChatSessionController() { discard(); }

void DodedovChatSessionController::discard()
{
    if (!*aliveFlag_)
        return;
    cancelTurn();
    *aliveFlag_ = false;
    if (scope_) {
        scope_->permissionRequestHandler = nullptr;
        scope_->onPermissionContextChanged = nullptr;
    }
    for (const std::weak_ptr<AiService>& weak : boundServices_)
        if (std::shared_ptr<AiService> service = weak.lock()) {
            service->permissionRequestHandler = nullptr;
            service->hookPromptHandler = nullptr;
        }
    boundServices_.clear();
    try {
        clearTurnActive();
    } catch (...) {
        // the container is being disposed with everything in it
    }
}

void DodedovChatSessionController::publish(const ChatStateChange& change)
{
    if (!isAlive())
        return;
    state_ = copyChatState(*state_, change);
    Q_EMIT changed();
}

void DodedovChatSessionController::setSendInFlight(bool value)
{
    if (sendInFlight_ == value)
        return;
    sendInFlight_ = value;
    if (value) {
        sendIdle_.emplace();
    } else if (sendIdle_) {
        Completer<void> idle = *sendIdle_;
        sendIdle_.reset();
        idle.complete();
    }
}

void DodedovChatSessionController::markTurnActive()
{
    if (!isAlive() || sessionId_.isEmpty())
        return;
    auto& turns = container_.read(activeTurnsProvider);
    if (turns->value().contains(sessionId_))
        return;
    QSet<QString> next = turns->value();
    next.insert(sessionId_);
    turns->set(next);
}

void DodedovChatSessionController::clearTurnActive()
{
    if (sessionId_.isEmpty())
        return;
    auto& turns = container_.read(activeTurnsProvider);
    if (!turns->value().contains(sessionId_))
        return;
    QSet<QString> next = turns->value();
    next.remove(sessionId_);
    turns->set(next);
}

void DodedovChatSessionController::bindService(const std::shared_ptr<AiService>& service)
{
    bool known = false;
    for (const std::weak_ptr<AiService>& weak : boundServices_)
        known = known || weak.lock() == service;
    if (!known)
        boundServices_.push_back(service);
    std::shared_ptr<bool> alive = aliveFlag_;
    service->permissionRequestHandler = [this, alive](std::shared_ptr<PermissionRequest> request) -> Task<PermissionResponse> {
        if (!*alive)
            request->onAbort();
        if (!*alive)
            return deliveredResponse(request);
        return handlePermissionRequest(request);
    };
    service->hookPromptHandler = [this, alive](HookPromptRequest request) -> Task<std::optional<QString>> {
        if (!*alive)
            return noHookAnswer();
        return handleHookPrompt(std::move(request));
    };
}

Task<std::shared_ptr<AiService>> DodedovChatSessionController::requireService()
{
    std::shared_ptr<AiService> service = co_await firstAsyncData(container_, aiServiceProvider(sessionId_));
    if (!service)
        throw NoChatModelError();
    if (!isAlive())
        throw ChatServiceUnavailableException(QStringLiteral("The conversation was closed."));
    bindService(service);
    co_return service;
}

QList<ChatImageRef> DodedovChatSessionController::takePendingRefs() { return container_.read(pendingRefsProvider(sessionId_))->value(); }

QList<ChatFileRef> DodedovChatSessionController::pendingFiles() const { return container_.read(pendingFilesProvider(sessionId_))->value(); }

void DodedovChatSessionController::clearPendingRefs(bool files)
{
    container_.read(pendingRefsProvider(sessionId_))->set({});
    if (files && !pendingFiles().isEmpty())
        container_.read(pendingFilesProvider(sessionId_))->set({});
}

namespace {

// A queued command that its turn did not take goes back in front of the queue, in its order,
// so that a failure before the turn starts loses nothing and the next kick runs it once.
void putBackInFront(CommandQueue& queue, const QList<QueuedCommandPtr>& taken)
{
    const QList<QueuedCommandPtr> rest = queue.snapshot();
    queue.remove(rest);
    for (const QueuedCommandPtr& c : taken + rest)
        queue.enqueue(*c);
}

// What a turn took from the queue stays in the stored queue until its input is in the
// transcript: the returned call lets it go (its write landed, or it went back into the queue).
std::function<void()> holdInStoredQueue(StateContainer& container, const QString& key, const QList<QueuedCommandPtr>& taken)
{
    std::shared_ptr<ComposerDraftStore> store = container.read(composerDraftStoreProvider);
    const QString id = store->holdQueued(key, taken);
    return [drafts = std::weak_ptr<ComposerDraftStore>(store), key, id] {
        if (std::shared_ptr<ComposerDraftStore> s = drafts.lock())
            s->releaseQueued(key, id);
    };
}

// Whether a queued command's send took it: it did not throw, and tookIt() says its turn holds it.
Task<bool> ranQueued(Task<void> sending, std::function<bool()> tookIt)
{
    bool failed = false;
    try {
        co_await std::move(sending);
    } catch (const CancelledError&) {
        throw;
    } catch (...) {
        failed = true;
    }
    co_return !failed && tookIt();
}

} // namespace

// --- sending and the queue

Task<void> DodedovChatSessionController::send(QString text, SendOptions options)
{
    const quint64 stopsSeen = options.stopsSeen.value_or(stops_);
    co_await tasks_.enter();
    if (sessionId_.isEmpty()) {
        co_await sendOnNewConversation(text, options);
        co_return;
    }
    while (rewindDone_) {
        const SharedFuture<void> rewound = rewindDone_->future();
        co_await rewound;
    }
    // Gone before it took the message: the sender must hear of it to give the text back.
    if (!isAlive())
        throw ChatServiceUnavailableException(I(QStringLiteral("The conversation was closed.")));
    // Sends are admitted in the order they were made: the device check waits on the store, and
    // without the order a prompt typed later could be queued before one typed earlier.
    auto admit = [this, text, options, stopsSeen] { return admitSend(text, options, stopsSeen); };
    Task<std::optional<AdmittedSend>> admission = sendOrder_.run(admit);
    const std::optional<AdmittedSend> admitted = co_await std::move(admission);
    if (!admitted)
        co_return;
    const std::shared_ptr<bool> alive = aliveFlag_;
    std::exception_ptr failure;
    options.stopsSeen = stopsSeen;
    try {
        co_await sendImpl(admitted->refs, admitted->text, admitted->files, options, std::nullopt);
    } catch (...) {
        failure = std::current_exception();
    }
    // A controller that ended during the send has nothing left to clear or to kick.
    if (*alive) {
        setSendInFlight(false);
        kickQueueProcessor();
    }
    if (failure)
        std::rethrow_exception(failure);
}

bool DodedovChatSessionController::canTakeSend() const
{
    // The same conditions under which the slot's send acts at all.
    return isAlive() && (!sessionId_.isEmpty() || quiet());
}

// Decides a send's road; a send that runs at once leaves with `sendInFlight_` set, so the sends
// admitted after it are queued.
Task<std::optional<DodedovChatSessionController::AdmittedSend>> DodedovChatSessionController::admitSend(QString text, SendOptions options,
                                                                                                       quint64 stopsSeen)
{
    co_await tasks_.enter();
    // The first load replaces the whole state when it ends: a send made before that (the first
    // message of a conversation just created, say) would have its prompt, reply or error wiped.
    if (initialLoad_ && !initialLoad_->isCompleted()) {
        const SharedFuture<void> loaded = initialLoad_->future();
        co_await loaded;
    }
    if (!isAlive())
        throw ChatServiceUnavailableException(I(QStringLiteral("The conversation was closed.")));
    touchConversation(container_, sessionId_);
    if (std::shared_ptr<SessionStore> store = container_.read(dodedovChatSessionStoreProvider)) {
        const std::optional<LogOption> meta = co_await store->getMetadata(sessionId_);
        const QString device = co_await store->deviceId();
        if (!isAlive())
            throw ChatServiceUnavailableException(I(QStringLiteral("The conversation was closed.")));
        if (meta && !meta->deviceId.isEmpty() && meta->deviceId != device) {
            const QString refused = I(QStringLiteral("This conversation belongs to another device. Fork it before editing."));
            publish({.error = ChatError(refused)});
            // Refused, busy or not: the sender gets the prompt back.
            throw ChatServiceUnavailableException(refused);
        }
    }
    AdmittedSend admitted;
    // A prompt goes as it was typed (a pasted code block keeps its first line's indentation); a
    // shell line or a command is read from its first character, as the composer showed it.
    const QString trimmed = text.trimmed();
    const bool command = !options.promptOnly && (trimmed.startsWith(QLatin1Char('!')) || trimmed.startsWith(QLatin1Char('/')));
    admitted.text = trimmed.isEmpty() || command ? trimmed : text;
    admitted.refs = options.refs ? *options.refs : takePendingRefs();
    admitted.files = options.files ? *options.files : pendingFiles();
    if (admitted.text.isEmpty() && admitted.refs.isEmpty() && admitted.files.isEmpty())
        co_return std::nullopt;
    // Text from another device is always a prompt: a remote viewer never runs a shell command.
    const bool shell = !options.originDeviceId && !options.promptOnly && admitted.text.startsWith(QLatin1Char('!'));
    // A Stop pressed after this text was sent but before it started (a viewer's Stop right after
    // its input, say) stops it too: it waits in the queue with what the Stop held.
    if (stopsSeen != stops_) {
        queueHeld_ = true;
        if (shell)
            co_await enqueueBash(admitted.text.mid(1));
        else
            co_await enqueuePrompt(admitted.refs, admitted.text, admitted.files, true, options);
        if (options.accepted)
            options.accepted();
        co_return std::nullopt;
    }
    // After a Stop the held prompts go first: this one joins the queue behind them.
    const bool behindHeld = std::exchange(queueHeld_, false) && scope_->commandQueue->hasEditableCommands();
    if (!state_->isBusy && !sendInFlight_ && !behindHeld) {
        setSendInFlight(true);
        co_return admitted;
    }
    const bool live = hasLivePermissionRequest();
    if (live)
        cancelTurn();
    if (shell)
        co_await enqueueBash(admitted.text.mid(1));
    else
        co_await enqueuePrompt(admitted.refs, admitted.text, admitted.files, !live, options);
    if (options.accepted)
        options.accepted();
    co_return std::nullopt;
}

// The first send of a new chat creates its conversation and hands the prompt over.
Task<void> DodedovChatSessionController::sendOnNewConversation(QString text, SendOptions options)
{
    if (rewindInProgress_ || sendInFlight_ || state_->pendingPermission || hasLivePermissionRequest())
        co_return;
    setSendInFlight(true);
    std::exception_ptr failure;
    try {
        const std::optional<ComposerPermissionMode> composerMode = scope_->composerPermissionMode;
        std::shared_ptr<DodedovChatsNotifier> list = container_.read(dodedovChatsProvider);
        const ConversationEntity created = co_await list->createNew();
        if (composerMode) {
            container_.read(sessionScopeProvider(created.id))->composerPermissionMode = composerMode;
            scope_->clearComposerPermissionMode();
        }
        std::shared_ptr<SessionPersonaController> slotPersona = container_.read(dodedovChatSessionActivePersonaIdProvider(sessionId_));
        if (slotPersona->userSelected())
            container_.read(dodedovChatSessionActivePersonaIdProvider(created.id))->select(slotPersona->value());
        slotPersona->resetToDefault();
        std::shared_ptr<DodedovChatSessionController> target = container_.read(chatStateProvider(created.id));
        const std::shared_ptr<const ChatState> before = target->stateValue();
        co_await target->send(text, options);
        // A send the new conversation could not start took the prompt back and shows only its
        // error there; the composer that sent it must hear of it to give the text back.
        const std::shared_ptr<const ChatState> after = target->stateValue();
        if (!after->isBusy && after->error && after->messages.size() <= before->messages.size())
            throw ChatServiceUnavailableException(chatErrorText(*after->error));
    } catch (...) {
        failure = std::current_exception();
    }
    setSendInFlight(false);
    if (failure)
        std::rethrow_exception(failure);
}

Task<void> DodedovChatSessionController::maybeAutoRename(QString reply, QString userText)
{
    co_await tasks_.enter();
    try {
        std::shared_ptr<DodedovChatsNotifier> list = container_.read(dodedovChatsProvider);
        std::optional<ConversationEntity> entry;
        for (const ConversationEntity& e : list->value().value_or(QList<ConversationEntity>()))
            if (e.id == sessionId_)
                entry = e;
        if (!entry)
            co_return;
        if (!isUntitledConversation(entry->title, sessionId_) || userText.trimmed().isEmpty())
            co_return;
        std::shared_ptr<ConversationTitler> titler = container_.read(conversationTitlerProvider);
        if (!titler)
            co_return;
        // The conversation's own work: closing it ends the title's model call too.
        const std::optional<QString> generated = co_await titler->generate(userText, reply, sessionId_, tasks_.signal());
        if (generated && !generated->trimmed().isEmpty() && isAlive())
            co_await list->rename(sessionId_, *generated);
    } catch (...) {
        // titling is best effort
    }
}

Task<void> DodedovChatSessionController::enqueuePrompt(QList<ChatImageRef> refs, QString text, QList<ChatFileRef> files, bool isQueuedPrompt,
                                                       SendOptions origin)
{
    co_await tasks_.enter();
    try {
        auto message = std::make_shared<UserMessage>(text);
        if (!refs.isEmpty())
            message->photoRefs = refs;
        if (!files.isEmpty())
            message->fileRefs = files;
        message->personaId = container_.read(dodedovChatSessionActivePersonaIdProvider(sessionId_))->value();
        message->originDeviceId = origin.originDeviceId;
        message->originDeviceName = origin.originDeviceName;
        message->isQueuedPrompt = isQueuedPrompt;
        message->permissionMode = scope_->permissionMode();
        // Written with its turn, it tells a restart that this queued prompt was taken.
        message->sendId = origin.sendId && !origin.sendId->isEmpty() ? *origin.sendId : QUuid::createUuid().toString(QUuid::WithoutBraces);
        std::shared_ptr<AiService> service = co_await requireService();
        QueuedCommand command;
        command.mode = CommandMode::prompt;
        command.value = text;
        command.preparedMessage = message;
        command.asPrompt = origin.promptOnly;
        service->commandQueue().enqueue(command);
        // Only what the prompt took from this device's composer leaves it: a prompt that brought
        // its own attachments (another device's) leaves the chips the user has pending here.
        if (!origin.refs)
            container_.read(pendingRefsProvider(sessionId_))->set({});
        if (!origin.files && !pendingFiles().isEmpty())
            container_.read(pendingFilesProvider(sessionId_))->set({});
        kickQueueProcessor();
    } catch (const std::exception&) {
        // Not queued: the sender gets it back, not only the error.
        publish({.error = ChatError(std::current_exception())});
        throw;
    }
}

Task<void> DodedovChatSessionController::enqueueBash(QString command)
{
    co_await tasks_.enter();
    try {
        std::shared_ptr<AiService> service = co_await requireService();
        QueuedCommand queued;
        queued.mode = CommandMode::bash;
        queued.value = command;
        service->commandQueue().enqueue(queued);
        kickQueueProcessor();
    } catch (const std::exception&) {
        publish({.error = ChatError(std::current_exception())});
        throw;
    }
}

void DodedovChatSessionController::kickQueueProcessor()
{
    if (isAlive())
        tasks_.spawn([this] { return processQueueIfIdle(); }, "chat queue processor");
}

Task<void> DodedovChatSessionController::processQueueIfIdle()
{
    co_await tasks_.enter();
    if (rewindInProgress_ || queueProcessing_ || sendInFlight_ || !isAlive() || state_->isBusy || hasLivePermissionRequest())
        co_return;
    queueProcessing_ = true;
    Completer<void> drained;
    queueDrained_ = drained;
    const int run = ++queueRun_;
    const std::shared_ptr<bool> alive = aliveFlag_;
    try {
        std::shared_ptr<AiService> service = co_await requireService();
        CommandQueue& queue = service->commandQueue();
        while (!rewindInProgress_ && !queue.snapshot().isEmpty() && !sendInFlight_ && isAlive() && !state_->isBusy) {
            // Held: only the agent's own notifications run until the user sends again.
            const QueuedCommandPtr head = queueHeld_ ? queue.peek([](const QueuedCommand& c) { return c.mode == CommandMode::taskNotification; }) : queue.peek();
            if (!head)
                break;
            if (CommandQueue::isSlashCommand(*head)) {
                queue.dequeue();
                const std::function<void()> release = holdInStoredQueue(container_, sessionId_, {head});
                // A slash command runs alone with what was queued with it; the composer's pending
                // attachments stay with the composer.
                SendOptions none;
                none.accepted = release;
                none.refs = head->preparedMessage ? head->preparedMessage->photoRefs.value_or(QList<ChatImageRef>()) : QList<ChatImageRef>();
                none.files = head->preparedMessage ? head->preparedMessage->fileRefs.value_or(QList<ChatFileRef>()) : QList<ChatFileRef>();
                const qsizetype shown = state_->messages.size();
                // A send that could not start shows only its error and no new message.
                std::function<bool()> took = [this, shown] { return state_->isBusy || !state_->error || state_->messages.size() > shown; };
                Task<void> sending = send(head->value, none);
                const bool ran = co_await ranQueued(std::move(sending), std::move(took));
                if (!ran) {
                    putBackInFront(queue, {head});
                    release();
                    break;
                }
                continue;
            }
            if (head->mode == CommandMode::bash) {
                queue.dequeue();
                // A line that could not start (no project, signed out) waits again, in front.
                bool started = false;
                std::exception_ptr failure;
                try {
                    const qsizetype shown = state_->messages.size();
                    co_await runBashTurn(head->value, {}, {});
                    started = state_->messages.size() > shown;
                } catch (...) {
                    failure = std::current_exception();
                }
                if (!started) {
                    putBackInFront(queue, {head});
                    if (failure && isCancellation(failure))
                        std::rethrow_exception(failure);
                    break;
                }
                continue;
            }
            QList<QueuedCommandPtr> taken;
            const bool notifications = head->mode == CommandMode::taskNotification;
            if (notifications)
                taken = queue.dequeueAllMatching([](const QueuedCommand& c) { return c.mode == CommandMode::taskNotification; });
            else
                taken = queue.dequeueAllMatching(
                    [](const QueuedCommand& c) { return c.mode == CommandMode::prompt && !CommandQueue::isSlashCommand(c); });
            if (taken.isEmpty())
                break;
            const std::function<void()> release = holdInStoredQueue(container_, sessionId_, taken);
            QList<std::shared_ptr<const UserMessage>> messages;
            for (const QueuedCommandPtr& c : taken) {
                if (!notifications && c->preparedMessage) {
                    messages << c->preparedMessage;
                    continue;
                }
                auto m = std::make_shared<UserMessage>(c->value);
                m->uuid = QUuid::createUuid().toString(QUuid::WithoutBraces);
                m->isMeta = notifications;
                m->isQueuedPrompt = !notifications;
                messages << m;
            }
            // A batch whose turn could not start is rolled off the screen again.
            std::function<bool()> took = [this, first = messages.first()->uuid] {
                return std::any_of(state_->messages.cbegin(), state_->messages.cend(), [&](const MessagePtr& m) { return m->uuid == first; });
            };
            Task<void> sending = sendPreInjected(messages, release);
            const bool ran = co_await ranQueued(std::move(sending), std::move(took));
            if (!ran) {
                putBackInFront(queue, taken);
                release();
                break;
            }
        }
    } catch (...) {
        // The commands not yet taken stay queued for the next kick.
    }
    if (!*alive) {
        drained.complete();
        co_return;
    }
    queueProcessing_ = false;
    if (queueDrained_ && queueRun_ == run)
        queueDrained_.reset();
    drained.complete();
}

Task<void> DodedovChatSessionController::sendPreInjected(QList<std::shared_ptr<const UserMessage>> messages, std::function<void()> written)
{
    if (messages.isEmpty())
        co_return;
    setSendInFlight(true);
    // The turn may end after the controller went (its page closed mid-send).
    const std::shared_ptr<bool> alive = aliveFlag_;
    std::exception_ptr failure;
    try {
        SendOptions origin;
        origin.accepted = std::move(written);
        co_await sendImpl({}, QString(), {}, std::move(origin), messages);
    } catch (...) {
        failure = std::current_exception();
    }
    if (*alive)
        setSendInFlight(false);
    if (failure)
        std::rethrow_exception(failure);
}

void DodedovChatSessionController::stopTurn()
{
    ++stops_;
    queueHeld_ = true;
    cancelTurn();
}

void DodedovChatSessionController::cancelTurn()
{
    if (scope_)
        scope_->permissionRequests.cancelAll();
    if (turnCancelToken_)
        turnCancelToken_->cancel();
    if (bashCancelToken_)
        bashCancelToken_->cancel();
    answerHookPrompt(std::nullopt);
}

void DodedovChatSessionController::appendMessage(MessagePtr message)
{
    if (sessionId_.isEmpty() || !isAlive())
        return;
    QList<MessagePtr> messages = state_->messages;
    messages << message;
    publish({.messages = messages});
    persistIncremental({message});
}

// --- transcript writes

void DodedovChatSessionController::trackWrite(Task<void> write, QString stage, Json fields, std::function<void()> written)
{
    std::shared_ptr<Writes> writes = writes_;
    ++writes->pending;
    fields["session_id"] = sessionId_.toStdString();
    fields["stage"] = stage.toStdString();
    spawnDetached(
        [](Task<void> w, std::shared_ptr<Writes> writes, Json fields, std::function<void()> written) -> Task<void> {
            try {
                co_await std::move(w);
                if (written)
                    written();
            } catch (...) {
                Diagnostics::tryRecord(QStringLiteral("session.controller_persist_failed"), fields, std::current_exception());
            }
            if (--writes->pending == 0 && writes->settled) {
                Completer<void> done = *writes->settled;
                writes->settled.reset();
                done.complete();
            }
        }(std::move(write), writes, std::move(fields), std::move(written)),
        "chat transcript write");
}

void DodedovChatSessionController::persistIncremental(QList<MessagePtr> messages, const QString& stage, std::function<void()> written)
{
    if (messages.isEmpty() || sessionId_.isEmpty())
        return;
    std::shared_ptr<DodedovChatRepository> repo = repositoryOf(container_);
    if (!repo) {
        Diagnostics::tryRecord(QStringLiteral("session.controller_persist_failed"),
                               Json{{"session_id", sessionId_.toStdString()}, {"stage", stage.toStdString()}, {"attempted_count", messages.size()}});
        return;
    }
    const qsizetype count = messages.size();
    trackWrite(repo->appendMessages(sessionId_, std::move(messages)), stage, Json{{"attempted_count", count}}, std::move(written));
}

Task<void> DodedovChatSessionController::waitForPersist()
{
    if (writes_->pending == 0)
        co_return;
    if (!writes_->settled)
        writes_->settled.emplace();
    const SharedFuture<void> settled = writes_->settled->future();
    co_await settled;
}

} // namespace tallisk
