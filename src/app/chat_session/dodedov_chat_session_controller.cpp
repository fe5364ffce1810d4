#include "app/chat_session/dodedov_chat_session_controller.h"

#include "app/chat_session/chat_session_providers.h"
#include "app/chat_session/dodedov_chats_notifier.h"
#include "app/chat_session/snip_boundary_text.h"
#include "app/state/small_fast_providers.h"
#include "services/dodedov_chat/conversation_titler.h"
#include "utils/i18n/i18n.h"
#include "app/dodedov_chat/dodedov_chat_repository_provider.h"
#include "app/state/ai_service_provider.h"
#include "app/state/auth/auth_providers.h"
#include "app/state/auth/session_store_providers.h"
#include "app/state/conversation/conversation_tool_registry.h"
#include "app/state/permission_context_providers.h"
#include "app/state/persona_providers.h"
#include "app/state/session_scope_providers.h"
#include "app/state/settings_providers.h"
#include "query_engine/ai_service.h"
#include "query_engine/loop_transition.h"
#include "services/diagnostics/diagnostics.h"
#include "services/settings_sync/permission_update_applier.h"
#include "services/state/session_cost_accumulator.h"
#include "services/state/session_scope.h"
#include "services/sync/dodedov_chat/session_store.h"
#include "tool.h"
#include "tool_registry.h"
#include "tools/tool_names.h"
#include "utils/files/file_history.h"
#include "utils/messages.h"
#include "utils/permissions/permission_request.h"
#include "utils/state/async_value.h"
#include "utils/state/state_container.h"

#include <QtCore/QUuid>

namespace tallisk {

namespace {

bool patchToolCall(QList<MessagePtr>& list, const QString& id, const std::function<void(ToolUseBlock&)>& update);

const QString kNoModel = I18N_NOOP(QStringLiteral("No chat-capable model selected. Open Settings to choose a model."));

qint64 msSince(const QDateTime& t) { return t.msecsTo(QDateTime::currentDateTimeUtc()); }

std::shared_ptr<DodedovChatRepository> repositoryOf(StateContainer& c)
{
    try {
        return c.read(dodedovChatRepositoryProvider);
    } catch (...) {
        return nullptr; // nobody signed in, or no transcript sync
    }
}

bool isPlainUserPrompt(const MessagePtr& m)
{
    if (m->kind() != MessageKind::user)
        return false;
    const auto* u = static_cast<const UserMessage*>(m.get());
    return !u->isMeta && !u->toolCallId && !u->isQueuedPrompt;
}

QString contentAsDisplayText(const Json& value)
{
    if (value.is_string())
        return QString::fromStdString(value.get<std::string>());
    QStringList parts;
    if (value.is_array())
        for (const Json& block : value)
            if (block.is_object() && block.value("type", std::string()) == "text")
                parts << QString::fromStdString(block.value("text", std::string()));
    return parts.join(QStringLiteral("\n"));
}

Task<PermissionResponse> deliveredResponse(std::shared_ptr<PermissionRequest> request)
{
    const SharedFuture<PermissionResponse> response = request->response();
    co_return co_await response;
}

Task<std::optional<QString>> noHookAnswer() { co_return std::nullopt; }

// System lines are written without a sync mark; one lost is not worth a report.
Task<void> ignoringFailure(Task<int> write)
{
    try {
        co_await std::move(write);
    } catch (...) {
    }
}

Task<void> loadThen(Task<void> load, Completer<void> done)
{
    try {
        co_await std::move(load);
    } catch (...) {
    }
    done.complete();
}

} // namespace

// Tool results reach the chat as a result map; its text keys are shown in a fixed order.
QString formatToolOutput(const Json& result)
{
    if (!result.is_object() || result.empty())
        return {};
    QStringList parts;
    auto text = [&](const char* key) -> QString {
        const auto it = result.find(key);
        if (it == result.end() || !it->is_string())
            return {};
        return QString::fromStdString(it->get<std::string>());
    };
    if (const QString s = text("stdout"); !s.isEmpty())
        parts << s;
    if (const QString s = text("stderr"); !s.isEmpty())
        parts << QStringLiteral("STDERR:\n") + s;
    if (const QString s = text("output"); !s.isEmpty())
        parts << s;
    if (const auto it = result.find("content"); it != result.end())
        if (const QString s = contentAsDisplayText(*it); !s.isEmpty())
            parts << s;
    if (const QString s = text("error"); !s.isEmpty())
        parts << QStringLiteral("ERROR:\n") + s;
    if (!parts.isEmpty())
        return parts.join(QStringLiteral("\n\n"));
    QStringList lines;
    for (auto it = result.begin(); it != result.end(); ++it)
        lines << QString::fromStdString(it.key()) + QStringLiteral(": ") +
                     (it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString::fromStdString(it->dump()));
    return lines.join(QStringLiteral("\n"));
}

struct DodedovChatSessionController::Writes {
    int pending = 0;
    std::optional<Completer<void>> settled;
};

struct DodedovChatSessionController::Turn {
    QList<MessagePtr> history;
    std::shared_ptr<const UserMessage> userMessage;
    QList<MessagePtr> injected;
    QList<MessagePtr> starting;
    QString text;
    int epoch = 0;
    std::optional<TurnCancelToken> token;
    bool userPromptHooks = false;
};

DodedovChatSessionController::DodedovChatSessionController(StateContainer& container, QString sessionId)
    : container_(container), sessionId_(std::move(sessionId)), writes_(std::make_shared<Writes>()),
      hookPromptTail_(std::make_shared<Completer<void>>())
{
    hookPromptTail_->complete();
    scope_ = container_.read(sessionScopeProvider(sessionId_));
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
        throw ChatServiceUnavailableException(I(kNoModel));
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

// --- sending and the queue

Task<void> DodedovChatSessionController::send(QString text, SendOptions options)
{
    co_await tasks_.enter();
    if (sessionId_.isEmpty()) {
        co_await sendOnNewConversation(text, options);
        co_return;
    }
    while (rewindDone_) {
        const SharedFuture<void> rewound = rewindDone_->future();
        co_await rewound;
    }
    if (!isAlive())
        co_return;
    // Sends are admitted in the order they were made: the device check waits on the store, and
    // without the order a prompt typed later could be queued before one typed earlier.
    auto admit = [this, text, options] { return admitSend(text, options); };
    Task<std::optional<AdmittedSend>> admission = sendOrder_.run(admit);
    const std::optional<AdmittedSend> admitted = co_await std::move(admission);
    if (!admitted)
        co_return;
    const std::shared_ptr<bool> alive = aliveFlag_;
    std::exception_ptr failure;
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
Task<std::optional<DodedovChatSessionController::AdmittedSend>> DodedovChatSessionController::admitSend(QString text, SendOptions options)
{
    co_await tasks_.enter();
    // The first load replaces the whole state when it ends: a send made before that (the first
    // message of a conversation just created, say) would have its prompt, reply or error wiped.
    if (initialLoad_ && !initialLoad_->isCompleted()) {
        const SharedFuture<void> loaded = initialLoad_->future();
        co_await loaded;
    }
    if (!isAlive())
        co_return std::nullopt;
    touchConversation(container_, sessionId_);
    if (std::shared_ptr<SessionStore> store = container_.read(dodedovChatSessionStoreProvider)) {
        const std::optional<LogOption> meta = co_await store->getMetadata(sessionId_);
        const QString device = co_await store->deviceId();
        if (!isAlive())
            co_return std::nullopt;
        if (meta && !meta->deviceId.isEmpty() && meta->deviceId != device) {
            publish({.error = ChatError(I(QStringLiteral("This conversation belongs to another device. Fork it before editing.")))});
            co_return std::nullopt;
        }
    }
    AdmittedSend admitted;
    admitted.text = text.trimmed();
    admitted.refs = options.refs ? *options.refs : takePendingRefs();
    admitted.files = options.files ? *options.files : pendingFiles();
    if (admitted.text.isEmpty() && admitted.refs.isEmpty() && admitted.files.isEmpty())
        co_return std::nullopt;
    // Text from another device is always a prompt: a remote viewer never runs a shell command.
    const bool shell = !options.originDeviceId && admitted.text.startsWith(QLatin1Char('!'));
    if (!state_->isBusy && !sendInFlight_) {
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
        const QString title = entry->title.trimmed();
        // The English default counts too, or conversations of an English interface would never
        // get a title.
        const bool isDefault = title.isEmpty() || title == QStringLiteral("新对话") || title.startsWith(QStringLiteral("会话 ")) ||
                               title == I(QStringLiteral("New conversation")) || title == QStringLiteral("New conversation");
        if (!isDefault || userText.trimmed().isEmpty())
            co_return;
        std::shared_ptr<ConversationTitler> titler = container_.read(conversationTitlerProvider);
        if (!titler)
            co_return;
        const std::optional<QString> generated = co_await titler->generate(userText, reply, sessionId_);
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
        std::shared_ptr<AiService> service = co_await requireService();
        QueuedCommand command;
        command.mode = CommandMode::prompt;
        command.value = text;
        command.preparedMessage = message;
        service->commandQueue().enqueue(command);
        // Only what the prompt took from this device's composer leaves it: a prompt that brought
        // its own attachments (another device's) leaves the chips the user has pending here.
        if (!origin.refs)
            container_.read(pendingRefsProvider(sessionId_))->set({});
        if (!origin.files && !pendingFiles().isEmpty())
            container_.read(pendingFilesProvider(sessionId_))->set({});
        kickQueueProcessor();
    } catch (const std::exception& e) {
        publish({.error = ChatError(QString::fromUtf8(e.what()))});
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
    } catch (const std::exception& e) {
        publish({.error = ChatError(QString::fromUtf8(e.what()))});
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
            const QueuedCommandPtr head = queue.peek();
            if (!head)
                break;
            if (CommandQueue::isSlashCommand(*head)) {
                queue.dequeue();
                // A slash command runs alone; the composer's pending attachments stay with the
                // composer, they were not part of what was queued.
                SendOptions none;
                none.refs = QList<ChatImageRef>();
                none.files = QList<ChatFileRef>();
                co_await send(head->value, none);
                continue;
            }
            if (head->mode == CommandMode::bash) {
                queue.dequeue();
                co_await runBashTurn(head->value, {}, {});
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
            co_await sendPreInjected(messages);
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

Task<void> DodedovChatSessionController::sendPreInjected(QList<std::shared_ptr<const UserMessage>> messages)
{
    if (messages.isEmpty())
        co_return;
    setSendInFlight(true);
    // The turn may end after the controller went (its page closed mid-send).
    const std::shared_ptr<bool> alive = aliveFlag_;
    std::exception_ptr failure;
    try {
        co_await sendImpl({}, QString(), {}, {}, messages);
    } catch (...) {
        failure = std::current_exception();
    }
    if (*alive)
        setSendInFlight(false);
    if (failure)
        std::rethrow_exception(failure);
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

// --- one turn

Task<void> DodedovChatSessionController::sendImpl(QList<ChatImageRef> refs, QString text, QList<ChatFileRef> files, SendOptions origin,
                                                  std::optional<QList<std::shared_ptr<const UserMessage>>> preInjected)
{
    co_await tasks_.enter();
    // Once a new send starts, the last rewind can no longer be redone.
    container_.read(pendingRedoProvider(sessionId_))->record.reset();
    if (!origin.originDeviceId && text.startsWith(QLatin1Char('!'))) {
        co_await runBashTurn(text.mid(1), refs, files);
        co_return;
    }
    auto turn = std::make_shared<Turn>();
    turn->text = text;
    turn->history = state_->messages;
    scope_->permissionRequests.cancelAll();
    const QString personaId = container_.read(dodedovChatSessionActivePersonaIdProvider(sessionId_))->value();
    QList<MessagePtr> added;
    if (!preInjected) {
        auto message = std::make_shared<UserMessage>(text);
        const std::optional<ParsedSlashCommand> parsed = parseSlashCommand(text);
        message->isSlashCommand = parsed && looksLikeCommand(parsed->commandName);
        if (!refs.isEmpty())
            message->photoRefs = refs;
        if (!files.isEmpty())
            message->fileRefs = files;
        message->personaId = personaId;
        message->originDeviceId = origin.originDeviceId;
        message->originDeviceName = origin.originDeviceName;
        message->permissionMode = scope_->permissionMode();
        turn->userMessage = message;
        added << message;
        spawnDetached(fileHistoryMakeSnapshot(std::shared_ptr<FileHistoryState>(scope_, &scope_->fileHistory), message->uuid),
                      "file history snapshot");
    } else {
        for (const auto& m : *preInjected)
            added << m;
    }
    turn->history << added;
    resetTurnTiming();
    turnStartedAt_ = QDateTime::currentDateTimeUtc();
    iterationStartedAt_.reset();
    iterationIndex_ = 0;
    publish({.messages = turn->history, .isBusy = true, .iterationDurations = QMap<int, qint64>(), .clearError = true, .clearStreaming = true});
    // Only a send that took the composer's images empties them; a queued or batched turn
    // brings its own and leaves what the user attached since.
    if (!preInjected && !origin.refs)
        container_.read(pendingRefsProvider(sessionId_))->set({});

    auto rollback = [this, added] {
        QList<MessagePtr> kept;
        for (const MessagePtr& m : state_->messages)
            if (!added.contains(m))
                kept << m;
        return kept;
    };
    auto earlyFailure = [this, rollback](ChatError error) {
        resetTurnTiming();
        publish({.messages = rollback(), .isBusy = false, .error = std::move(error)});
    };

    // From here on the busy state is set: every way out clears it.
    std::shared_ptr<AiService> service;
    try {
        service = co_await requireService();
    } catch (const ChatServiceUnavailableException&) {
        earlyFailure(std::current_exception());
        co_return;
    } catch (...) {
        earlyFailure(std::current_exception());
        throw;
    }
    if (!container_.read(currentUserIdProvider).value()) {
        earlyFailure(std::make_exception_ptr(ChatServiceUnavailableException(QStringLiteral("Not authenticated."))));
        co_return;
    }
    persistIncremental(added, QStringLiteral("turn_input"));
    publish({.messages = turn->history, .clearError = true});
    if (!preInjected && text.startsWith(QLatin1Char('/'))) {
        const bool askModel = co_await dispatchSlashCommand(turn);
        if (!askModel) {
            resetTurnTiming();
            publish({.isBusy = false});
            co_await waitForPersist();
            co_return;
        }
    }

    turn->starting = turn->history;
    service->snapshotOutputTokensForTurn();
    turn->token.emplace();
    turnCancelToken_ = turn->token;
    turn->epoch = turnEpoch_;
    markTurnActive();
    turn->userPromptHooks = turn->userMessage != nullptr;
    if (preInjected)
        for (const auto& m : *preInjected)
            turn->userPromptHooks = turn->userPromptHooks || (!m->isMeta && !m->toolCallId);

    try {
        co_await runAgentTurn(turn);
    } catch (...) {
        // The turn's own failures end in the state; anything left must not leave the chat busy.
        if (isAlive() && state_->isBusy)
            publish({.messages = turn->history, .isBusy = false, .error = ChatError(std::current_exception()), .clearLiveBudget = true,
                     .clearStreaming = true});
    }
    co_await waitForPersist();
}

Task<bool> DodedovChatSessionController::dispatchSlashCommand(std::shared_ptr<Turn> turn)
{
    std::optional<SlashCommandResult> result;
    try {
        result = co_await runSlashCommand(turn->history, turn->text);
    } catch (const CancelledError&) {
        throw; // the controller is gone
    } catch (...) {
        // A command that fails outright leaves the line to the model as typed.
    }
    if (!result || !isAlive())
        co_return true;
    if (!result->messages.isEmpty()) {
        // A command may hand back its own version of the user's line: same uuid, replaced.
        QSet<QString> replaced;
        for (const MessagePtr& m : result->messages)
            replaced.insert(m->uuid);
        QList<MessagePtr> kept;
        for (const MessagePtr& m : turn->history)
            if (!replaced.contains(m->uuid))
                kept << m;
        kept << result->messages;
        turn->history = kept;
    }
    QSet<QString> granted;
    for (const QString& name : result->allowedTools)
        if (const std::optional<QString> canonical = ToolNames::ccToolNameToQv(name))
            granted.insert(*canonical);
    if (!granted.isEmpty()) {
        std::shared_ptr<Notifier<QSet<QString>>> always = container_.read(alwaysAllowToolsProvider(sessionId_));
        always->set(always->value() | granted);
    }
    publish({.messages = turn->history, .clearError = true});
    // Written before the turn too: the turn's end writes only what came after its start, and a
    // reloaded conversation must still hold the skill it ran.
    if (!result->messages.isEmpty())
        persistIncremental(result->messages, QStringLiteral("slash"));
    co_return result->shouldQuery;
}

Task<void> DodedovChatSessionController::runAgentTurn(std::shared_ptr<Turn> turn)
{
    std::shared_ptr<AiService> service = co_await requireService();
    std::shared_ptr<bool> alive = aliveFlag_;
    AgentEventCallback callback = [this, alive, turn](const AgentEvent& event) {
        if (*alive)
            onEvent(event, turn);
    };
    std::exception_ptr failure;
    try {
        co_await service->sendMessage(*turn->token, turn->history, turn->userPromptHooks, callback);
    } catch (...) {
        failure = std::current_exception();
    }
    flushHeldReply();
    if (turnCancelToken_ && turn->token && turnCancelToken_->signal() == turn->token->signal()) {
        turnCancelToken_.reset();
        clearTurnActive();
    }
    if (!isAlive())
        co_return;
    if (failure) {
        resetTurnTiming();
        service->snapshotOutputTokensForTurn();
        std::optional<std::optional<QString>> blockedUuid;
        try {
            std::rethrow_exception(failure);
        } catch (const UserPromptSubmitBlockedException& blocked) {
            blockedUuid = blocked.blockedPromptUuid();
        } catch (...) {
        }
        if (blockedUuid) {
            // The next prompt hangs under the last message that was not blocked.
            co_await waitForPersist();
            std::shared_ptr<SessionStore> store = container_.read(dodedovChatSessionStoreProvider);
            if (store && *blockedUuid) {
                QList<MessagePtr> chain;
                try {
                    chain = co_await store->loadSession(sessionId_);
                } catch (...) {
                }
                for (int i = 0; i < chain.size(); ++i)
                    if (chain[i]->uuid == **blockedUuid) {
                        store->setActiveTail(sessionId_, i > 0 ? std::optional<QString>(chain[i - 1]->uuid) : std::nullopt);
                        break;
                    }
            }
            publish({.messages = turn->history, .isBusy = false, .error = ChatError(failure), .clearLiveBudget = true, .clearStreaming = true});
        } else {
            const bool apiError = !turn->history.isEmpty() && isSyntheticApiErrorMessage(turn->history.last());
            ChatStateChange change{.messages = turn->history, .isBusy = false, .clearLiveBudget = true, .clearStreaming = true};
            if (apiError)
                change.clearError = true;
            else
                change.error = ChatError(failure);
            publish(change);
        }
        co_return;
    }
    const bool cancelled = turn->token->isCancelled();

    // Reasoning times of the turn's iterations, on the assistant messages that carry thinking.
    QSet<QString> patched;
    {
        QHash<const Message*, int> counts;
        int count = 0;
        for (const MessagePtr& m : turn->history) {
            if (isPlainUserPrompt(m))
                count = 0;
            if (m->kind() != MessageKind::assistant)
                continue;
            const auto* a = static_cast<const AssistantMessage*>(m.get());
            bool first = true;
            for (const ContentBlock& b : a->contentBlocks)
                if (std::holds_alternative<ThinkingBlock>(b)) {
                    ++count;
                    if (first)
                        counts.insert(m.get(), count);
                    first = false;
                }
        }
        for (MessagePtr& m : turn->history) {
            if (m->kind() != MessageKind::assistant || turn->starting.contains(m))
                continue;
            const auto* a = static_cast<const AssistantMessage*>(m.get());
            const auto it = counts.find(m.get());
            if (a->iterationDurationMs || it == counts.end() || !state_->iterationDurations.contains(*it))
                continue;
            AssistantMessage::Changes c;
            c.iterationDurationMs = state_->iterationDurations.value(*it);
            m = a->copyWith(c);
            patched.insert(m->uuid);
        }
    }
    if (!state_->pendingPermission) {
        applyTurnDuration(turn->history, &patched);
        if (!cancelled)
            applyTurnBudget(turn->history, *service, &patched);
        service->snapshotOutputTokensForTurn();
    }
    // Every assistant message whose turn-end fields changed is rewritten, so the transcript holds
    // what the chat shows (a uuid already written is never appended twice).
    if (std::shared_ptr<DodedovChatRepository> repo = repositoryOf(container_))
        for (const MessagePtr& m : turn->history)
            if (patched.contains(m->uuid) && m->kind() == MessageKind::assistant)
                trackWrite(repo->patchMessage(sessionId_, std::static_pointer_cast<const AssistantMessage>(m)), QStringLiteral("turn_end_patch"),
                           Json{{"message_uuid", m->uuid.toStdString()}});
    publish({.messages = turn->history, .isBusy = false, .clearLiveBudget = true, .clearStreaming = true});
    QList<MessagePtr> fresh;
    for (const MessagePtr& m : turn->history)
        if (!turn->starting.contains(m) && !patched.contains(m->uuid))
            fresh << m;
    persistIncremental(fresh, QStringLiteral("turn_end_batch"));
    QString reply;
    for (qsizetype i = turn->starting.size(); i < turn->history.size() && reply.isEmpty(); ++i)
        if (turn->history[i]->kind() == MessageKind::assistant)
            reply = turn->history[i]->content().value_or(QString()).trimmed();
    const QString userText = turn->text;
    tasks_.spawn([this, reply, userText] { return maybeAutoRename(reply, userText); }, "chat auto title");
}

// --- live events

void DodedovChatSessionController::flushHeldReply()
{
    if (heldReply_)
        persistIncremental({std::exchange(heldReply_, nullptr)});
}

void DodedovChatSessionController::onEvent(const AgentEvent& event, std::shared_ptr<Turn> turn)
{
    if (heldReply_ && event.kind() != AgentEventKind::message) {
        const auto* start = event.as<AgentIterationStartEvent>();
        if (start && start->transition && start->transition->kind == LoopTransitionKind::maxOutputTokensEscalate)
            heldReply_.reset(); // the loop threw the cut reply away and asks again
        else
            flushHeldReply();
    }
    switch (event.kind()) {
    case AgentEventKind::systemMessage: {
        if (turnEpoch_ != turn->epoch || sessionId_.isEmpty())
            return;
        const auto* e = event.as<AgentSystemMessageEvent>();
        QList<MessagePtr> messages = state_->messages;
        messages << e->message;
        publish({.messages = messages});
        if (std::shared_ptr<SessionStore> store = container_.read(dodedovChatSessionStoreProvider)) {
            spawnDetached(ignoringFailure(store->appendEntries(sessionId_, {e->message})), "system message write");
        }
        return;
    }
    case AgentEventKind::snipBoundary: {
        const auto* e = event.as<AgentSnipBoundaryEvent>();
        if (std::shared_ptr<SessionStore> store = container_.read(dodedovChatSessionStoreProvider); store && !sessionId_.isEmpty()) {
            const qsizetype n = e->removedUuids.size();
            auto boundary = std::make_shared<SystemMessage>(SystemSubtype::snipBoundary);
            boundary->text = snipBoundaryText(n).english();
            boundary->isMeta = true;
            SnipMetadata meta;
            meta.removedUuids = e->removedUuids;
            meta.reason = e->reason;
            boundary->snipMetadata = meta;
            spawnDetached(ignoringFailure(store->appendEntries(sessionId_, {boundary})), "snip boundary write");
        }
        publish({.messages = turn->history, .lastEvent = event.kind(), .clearStreaming = true});
        return;
    }
    case AgentEventKind::compactDone:
        publish({.messages = turn->history, .lastEvent = event.kind(), .clearStreaming = true});
        return;
    case AgentEventKind::permissionAsk: {
        // The call waits for the user's answer and does not run yet: the row says so until the
        // answer comes.
        const QString callId = event.as<AgentPermissionAskEvent>()->toolCallId;
        QList<MessagePtr> messages = state_->messages;
        if (!callId.isEmpty() && patchToolCall(messages, callId, [](ToolUseBlock& b) {
                b.needsPermission = true;
                b.isRunning = false;
            }))
            publish({.messages = messages, .lastEvent = event.kind()});
        else
            publish({.lastEvent = event.kind()});
        if (const std::shared_ptr<PermissionRequest> request = event.as<AgentPermissionAskEvent>()->request) {
            if (!callId.isEmpty()) {
                std::shared_ptr<bool> alive = aliveFlag_;
                request->addSettledListener([this, alive, callId] {
                    if (!*alive)
                        return;
                    QList<MessagePtr> next = state_->messages;
                    bool answered = false;
                    const bool busy = state_->isBusy;
                    patchToolCall(next, callId, [&](ToolUseBlock& b) {
                        answered = b.needsPermission;
                        b.needsPermission = false;
                        b.isRunning = busy && !b.output;
                    });
                    if (answered)
                        publish({.messages = next});
                });
            }
            tasks_.spawn([this, request] { return handlePermissionRequest(request); }, "chat permission ask");
        }
        return;
    }
    default:
        break;
    }
    applyLiveEvent(event, turn->history);
    ChatStateChange change{.lastEvent = event.kind()};
    publish(change);
}

QMap<int, qint64> DodedovChatSessionController::consumeIterDuration(bool* changed)
{
    if (!iterationStartedAt_ || iterationIndex_ == 0)
        return state_->iterationDurations;
    QMap<int, qint64> next = state_->iterationDurations;
    if (!next.contains(iterationIndex_))
        next.insert(iterationIndex_, msSince(*iterationStartedAt_));
    iterationStartedAt_.reset();
    *changed = true;
    return next;
}

namespace {

// The first assistant message from the end with a tool-use block of that id gets the update.
bool patchToolCall(QList<MessagePtr>& list, const QString& id, const std::function<void(ToolUseBlock&)>& update)
{
    for (qsizetype i = list.size() - 1; i >= 0; --i) {
        if (list[i]->kind() != MessageKind::assistant)
            continue;
        const auto* a = static_cast<const AssistantMessage*>(list[i].get());
        QList<ContentBlock> blocks = a->contentBlocks;
        for (ContentBlock& b : blocks)
            if (auto* use = std::get_if<ToolUseBlock>(&b); use && use->toolCallId == id) {
                update(*use);
                AssistantMessage::Changes c;
                c.contentBlocks = blocks;
                list[i] = a->copyWith(c);
                return true;
            }
    }
    return false;
}

} // namespace

void DodedovChatSessionController::applyLiveEvent(const AgentEvent& event, const QList<MessagePtr>& history)
{
    QList<MessagePtr> messages = state_->messages;
    QMap<int, qint64> durations = state_->iterationDurations;
    std::optional<QString> thinking = state_->streamingThinking;
    std::optional<QString> text = state_->streamingText;
    QStringList labels = state_->activeHookLabels;
    bool changed = false;
    bool touched = false;
    switch (event.kind()) {
    case AgentEventKind::metaMessage:
    case AgentEventKind::userInput: {
        const std::shared_ptr<const UserMessage> m =
            event.kind() == AgentEventKind::metaMessage ? event.as<AgentMetaMessageEvent>()->message : event.as<AgentUserInputEvent>()->message;
        messages << m;
        persistIncremental({m});
        changed = true;
        break;
    }
    case AgentEventKind::hookBlock: {
        const auto* e = event.as<AgentHookBlockEvent>();
        const QString text = QStringLiteral("[") + e->hookName + QStringLiteral("]: ") + e->reason;
        // The loop has put this note into the turn's history already: show and write that very
        // message, or the transcript would get it twice under two ids.
        MessagePtr m;
        if (!history.isEmpty() && history.last()->kind() == MessageKind::user && history.last()->isMeta &&
            history.last()->content().value_or(QString()) == text)
            m = history.last();
        if (!m) {
            auto note = std::make_shared<UserMessage>(text);
            note->isMeta = true;
            m = note;
        }
        messages << m;
        persistIncremental({m});
        changed = true;
        break;
    }
    case AgentEventKind::toolResultMessage: {
        const std::shared_ptr<const UserMessage> m = event.as<AgentToolResultMessageEvent>()->message;
        bool seen = false;
        for (const MessagePtr& x : messages)
            if (x->kind() == MessageKind::user && static_cast<const UserMessage*>(x.get())->toolCallId == m->toolCallId)
                seen = true;
        if (!seen) {
            messages << m;
            persistIncremental({m});
            changed = true;
        }
        break;
    }
    case AgentEventKind::assistantMessage: {
        durations = consumeIterDuration(&touched);
        std::shared_ptr<const AssistantMessage> m = event.as<AgentAssistantMessageEvent>()->message;
        if (durations.contains(iterationIndex_)) {
            AssistantMessage::Changes c;
            c.iterationDurationMs = durations.value(iterationIndex_);
            m = m->copyWith(c);
        }
        messages << m;
        flushHeldReply();
        heldReply_ = m;
        thinking.reset();
        text.reset();
        changed = true;
        break;
    }
    case AgentEventKind::toolCall:
        durations = consumeIterDuration(&touched);
        patchToolCall(messages, event.as<AgentToolCallEvent>()->call.id, [](ToolUseBlock& b) { b.isRunning = true; });
        changed = true;
        break;
    case AgentEventKind::toolResult: {
        const auto* e = event.as<AgentToolResultEvent>();
        const QString output = formatToolOutput(e->result);
        patchToolCall(messages, e->toolCallId, [&](ToolUseBlock& b) {
            b.output = output;
            b.isRunning = false;
        });
        changed = true;
        break;
    }
    case AgentEventKind::reasoningDelta:
        if (!iterationStartedAt_)
            iterationStartedAt_ = QDateTime::currentDateTimeUtc();
        if (!thinking || thinking->isEmpty())
            ++iterationIndex_;
        thinking = thinking.value_or(QString()) + event.as<AgentReasoningDeltaEvent>()->text;
        touched = true;
        break;
    case AgentEventKind::textDelta:
        durations = consumeIterDuration(&touched);
        text = text.value_or(QString()) + event.as<AgentTextDeltaEvent>()->text;
        touched = true;
        break;
    case AgentEventKind::thinking:
        durations = consumeIterDuration(&touched);
        break;
    case AgentEventKind::iterationStart: {
        const auto* e = event.as<AgentIterationStartEvent>();
        const bool retry = e->transition && (e->transition->kind == LoopTransitionKind::maxOutputTokensEscalate ||
                                             e->transition->kind == LoopTransitionKind::stopHookBlocking);
        qsizetype last = -1;
        for (qsizetype i = messages.size() - 1; i >= 0 && last < 0; --i)
            if (messages[i]->kind() == MessageKind::assistant)
                last = i;
        if (retry && last >= 0) {
            int c = 0;
            for (const ContentBlock& b : static_cast<const AssistantMessage*>(messages[last].get())->contentBlocks)
                c += std::holds_alternative<ThinkingBlock>(b) ? 1 : 0;
            if (c > 0) {
                for (int k = iterationIndex_ - c + 1; k <= iterationIndex_; ++k)
                    durations.remove(k);
                iterationIndex_ -= c;
                iterationStartedAt_.reset();
            }
            messages = messages.mid(0, last);
            changed = true;
        }
        thinking.reset();
        text.reset();
        touched = true;
        break;
    }
    case AgentEventKind::hookProgress: {
        const auto* e = event.as<AgentHookProgressEvent>();
        if (!e->outcome)
            labels << e->label;
        else
            labels.removeOne(e->label);
        touched = true;
        break;
    }
    default:
        break;
    }
    if (!changed && !touched)
        return;
    ChatStateChange change{.messages = messages, .iterationDurations = durations, .activeHookLabels = labels};
    change.streamingThinking = thinking;
    change.streamingText = text;
    publish(change);
}

// --- transcript writes

void DodedovChatSessionController::trackWrite(Task<void> write, QString stage, Json fields)
{
    std::shared_ptr<Writes> writes = writes_;
    ++writes->pending;
    fields["session_id"] = sessionId_.toStdString();
    fields["stage"] = stage.toStdString();
    spawnDetached(
        [](Task<void> w, std::shared_ptr<Writes> writes, Json fields) -> Task<void> {
            try {
                co_await std::move(w);
            } catch (...) {
                Diagnostics::tryRecord(QStringLiteral("session.controller_persist_failed"), fields, std::current_exception());
            }
            if (--writes->pending == 0 && writes->settled) {
                Completer<void> done = *writes->settled;
                writes->settled.reset();
                done.complete();
            }
        }(std::move(write), writes, std::move(fields)),
        "chat transcript write");
}

void DodedovChatSessionController::persistIncremental(QList<MessagePtr> messages, const QString& stage)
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
    trackWrite(repo->appendMessages(sessionId_, std::move(messages)), stage, Json{{"attempted_count", count}});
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

// --- turn timing and budget

void DodedovChatSessionController::resetTurnTiming()
{
    turnStartedAt_.reset();
    permissionWaitMs_ = 0;
    permissionWaitStartedAt_.reset();
}

void DodedovChatSessionController::applyTurnDuration(QList<MessagePtr>& history, QSet<QString>* patched)
{
    if (!turnStartedAt_)
        return;
    if (permissionWaitStartedAt_) {
        permissionWaitMs_ += msSince(*permissionWaitStartedAt_);
        permissionWaitStartedAt_.reset();
    }
    const qint64 active = msSince(*turnStartedAt_) - permissionWaitMs_;
    turnStartedAt_.reset();
    permissionWaitMs_ = 0;
    if (active <= 30000)
        return;
    for (qsizetype i = history.size() - 1; i >= 0; --i)
        if (history[i]->kind() == MessageKind::assistant) {
            AssistantMessage::Changes c;
            c.turnDurationMs = active;
            history[i] = static_cast<const AssistantMessage*>(history[i].get())->copyWith(c);
            patched->insert(history[i]->uuid);
            return;
        }
}

void DodedovChatSessionController::applyTurnBudget(QList<MessagePtr>& history, AiService& service, QSet<QString>* patched)
{
    (void)history;
    (void)service;
    (void)patched; // turns of this build carry no token budget
}

} // namespace tallisk
