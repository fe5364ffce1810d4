// One turn of a chat session: its run (a slash command or the agent's turn), the agent's live
// events on the way, and the turn's timing and budget.

#include "app/chat_session/dodedov_chat_session_controller.h"

#include "app/chat_session/chat_session_providers.h"
#include "app/chat_session/composer_draft_store.h"
#include "app/chat_session/dodedov_chat_session_parts.h"
#include "app/chat_session/dodedov_chats_notifier.h"
#include "app/chat_session/snip_boundary_text.h"
#include "app/state/auth/auth_providers.h"
#include "app/state/auth/session_store_providers.h"
#include "app/state/permission_context_providers.h"
#include "app/state/persona_providers.h"
#include "query_engine/ai_service.h"
#include "query_engine/loop_transition.h"
#include "services/sync/dodedov_chat/session_store.h"
#include "tools/tool_names.h"
#include "utils/files/file_history.h"
#include "utils/i18n/i18n.h"
#include "utils/messages.h"
#include "utils/permissions/permission_request.h"
#include "utils/state/state_container.h"

namespace tallisk {

using namespace chat_session_parts;

namespace {

// Declared ahead because onEvent calls it before its definition further down.
bool patchToolCall(QList<MessagePtr>& list, const QString& id, const std::function<void(ToolUseBlock&)>& update);

// Picks out prompts the user sent as such: notes marked meta, tool results and queued prompts do
// not count. runAgentTurn restarts its count of thinking blocks at each of them.
bool isPlainUserPrompt(const MessagePtr& m)
{
    if (m->kind() != MessageKind::user)
        return false;
    const auto* u = static_cast<const UserMessage*>(m.get());
    return !u->isMeta && !u->toolCallId && !u->isQueuedPrompt;
}

// A string is taken as it is. From an array only the text blocks are joined, so a text "a", an
// image and a text "b" give "a" and "b" on two lines; anything else gives an empty string.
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

// System lines are written without a sync mark; one lost is not worth a report.
Task<void> ignoringFailure(Task<int> write)
{
    try {
        co_await std::move(write);
    } catch (...) {
    }
}

} // namespace

// Tool results reach the chat as a result map; its text keys are shown in a fixed order.
QString formatToolOutput(const Json& result)
{
    if (!result.is_object() || result.empty())
        return {};
    QStringList parts;
    auto text = [&](const char* key) -> QString {
        // A key whose value is not a string is treated like a missing one.
        const auto it = result.find(key);
        if (it == result.end() || !it->is_string())
            return {};
        return QString::fromStdString(it->get<std::string>());
    };
    // The order is fixed here, not by the map: a result with stderr "bad" and stdout "ok" shows
    // "ok" first, then a blank line and "bad" under its STDERR heading.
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
    // Fallback when none of the known keys gave any text. Every key is listed as it stands, so
    // {"count": 3} becomes "count: 3". A result with only an empty stdout also ends up here, as
    // "stdout: ".
    QStringList lines;
    for (auto it = result.begin(); it != result.end(); ++it)
        lines << QString::fromStdString(it.key()) + QStringLiteral(": ") +
                     (it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString::fromStdString(it->dump()));
    return lines.join(QStringLiteral("\n"));
}

// What the steps of one turn share. The coroutines and the event callback hold it by shared
// pointer, so it lives as long as the last of them.
struct DodedovChatSessionController::Turn {
    // The agent loop adds to this list while it runs. The chat shows a separate list in the state,
    // which live events keep up until this one replaces it at the turn's end.
    QList<MessagePtr> history;
    // Null when the turn was started from a batch of prepared messages.
    std::shared_ptr<const UserMessage> userMessage;
    QList<MessagePtr> injected;
    // The history as it stood just before the agent ran. What is not in it counts as the turn's
    // own yield.
    QList<MessagePtr> starting;
    QString text;
    // The value of turnEpoch_ at the start; a system message arriving under another epoch is
    // dropped.
    int epoch = 0;
    // Empty until the input has been handed to the transcript; from then on it shares its signal
    // with turnCancelToken_.
    std::optional<TurnCancelToken> token;
    bool userPromptHooks = false;
};

// --- one turn

Task<void> DodedovChatSessionController::sendImpl(QList<ChatImageRef> refs, QString text, QList<ChatFileRef> files, SendOptions origin,
                                                  std::optional<QList<std::shared_ptr<const UserMessage>>> preInjected)
{
    // A Stop between the send and the turn's start finds no turn to cancel: counted here, it
    // holds this prompt instead.
    const quint64 stopsAtSend = origin.stopsSeen.value_or(stops_);
    co_await tasks_.enter();
    // Once a new send starts, the last rewind can no longer be redone: the draft it kept aside
    // comes back to the composer rather than staying hidden.
    if (RedoSlot& slot = *container_.read(pendingRedoProvider(sessionId_)); slot.record) {
        slot.record.reset();
        slot.put = ComposerDraftRecord{};
        container_.read(composerDraftStoreProvider)->returnKeptDraft(sessionId_);
    }
    // Only a line sent from this device and not marked as a plain prompt can run in the shell. The
    // same text from another device goes to the model with its exclamation mark.
    if (!origin.originDeviceId && !origin.promptOnly && text.startsWith(QLatin1Char('!'))) {
        co_await runBashTurn(text.mid(1), refs, files, origin.sendId, origin.accepted);
        co_return;
    }
    auto turn = std::make_shared<Turn>();
    turn->text = text;
    turn->history = state_->messages;
    // Cards left over from before belong to no running call of this turn, so they are cancelled
    // before it starts.
    scope_->permissionRequests.cancelAll();
    const QString personaId = container_.read(dodedovChatSessionActivePersonaIdProvider(sessionId_))->value();
    QList<MessagePtr> added;
    if (!preInjected) {
        auto message = std::make_shared<UserMessage>(text);
        // A prompt-only send is not parsed, so a leading slash in it stays ordinary text.
        const std::optional<ParsedSlashCommand> parsed = origin.promptOnly ? std::nullopt : parseSlashCommand(text);
        message->isSlashCommand = parsed && looksLikeCommand(parsed->commandName);
        if (!refs.isEmpty())
            message->photoRefs = refs;
        if (!files.isEmpty())
            message->fileRefs = files;
        message->personaId = personaId;
        message->originDeviceId = origin.originDeviceId;
        message->originDeviceName = origin.originDeviceName;
        message->sendId = origin.sendId;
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
    // Must come before the next line, since it clears turnStartedAt_ as well.
    resetTurnTiming();
    turnStartedAt_ = QDateTime::currentDateTimeUtc();
    iterationStartedAt_.reset();
    // Reasoning stretches are numbered from 1 within a turn. The index goes back to 0 together
    // with the emptied duration map published below, or old times would be taken for new ones.
    iterationIndex_ = 0;
    publish({.messages = turn->history, .isBusy = true, .iterationDurations = QMap<int, qint64>(), .clearError = true, .clearStreaming = true});
    // Only a send that took the composer's images empties them; a queued or batched turn
    // brings its own and leaves what the user attached since.
    if (!preInjected && !origin.refs)
        container_.read(pendingRefsProvider(sessionId_))->set({});

    // Takes out this send's own messages and works on the state as it is when called, so anything
    // that joined the chat during the waits is kept.
    auto rollback = [this, added] {
        QList<MessagePtr> kept;
        for (const MessagePtr& m : state_->messages)
            if (!added.contains(m))
                kept << m;
        return kept;
    };
    // Undoes what was published above in one step: clock, messages and busy state.
    auto earlyFailure = [this, rollback](ChatError error) {
        resetTurnTiming();
        publish({.messages = rollback(), .isBusy = false, .error = std::move(error)});
    };

    // From here on the busy state is set: every way out clears it.
    std::shared_ptr<AiService> service;
    // Both kinds of failure are undone alike. A service that is not available ends here with the
    // error on show; anything else also goes on to the caller.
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
    // The counter moved since the send, say from 2 to 3, so the user pressed Stop meanwhile. The
    // prompt leaves the chat and goes back to the queue. A prepared batch is not queued again: its
    // turn starts with a cancelled token instead.
    if (stops_ != stopsAtSend && !preInjected) {
        resetTurnTiming();
        publish({.messages = rollback(), .isBusy = false});
        // Set before the wait, so the prompt joins a queue that is already held.
        queueHeld_ = true;
        co_await enqueuePrompt(refs, text, files, true, origin);
        // Called by hand because persistIncremental, which takes it on the normal way, is not
        // reached.
        if (origin.accepted)
            origin.accepted();
        co_return;
    }
    // The input is handed to the transcript before a command or the model runs, so a failure later
    // on does not lose it.
    persistIncremental(added, QStringLiteral("turn_input"), origin.accepted);
    publish({.messages = turn->history, .clearError = true});
    // The token exists before any command runs: Stop ends a command's model call as it ends the turn's.
    // Stopped while the queued batch was being made: the turn ends at its start.
    turn->token.emplace();
    turnCancelToken_ = turn->token;
    if (stops_ != stopsAtSend)
        turn->token->cancel();
    // Batches and prompt-only sends skip this, so a slash at their start does not run a command.
    if (!preInjected && !origin.promptOnly && text.startsWith(QLatin1Char('/'))) {
        const bool askModel = co_await dispatchSlashCommand(turn);
        if (!askModel) {
            // Cleared only while it is still this turn's token; one set by a later turn has
            // another signal.
            if (turnCancelToken_ && turnCancelToken_->signal() == turn->token->signal())
                turnCancelToken_.reset();
            resetTurnTiming();
            publish({.isBusy = false});
            co_await waitForPersist();
            co_return;
        }
    }

    // Taken after the command, whose messages were already handed to the transcript. They count as
    // part of the start, and the turn's end does not write them again.
    turn->starting = turn->history;
    service->snapshotOutputTokensForTurn();
    turn->epoch = turnEpoch_;
    markTurnActive();
    // Prompt hooks run when something in the turn came from the user. A batch of nothing but meta
    // notes or tool results leaves this false.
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

// Runs the typed command, merges what it made into the turn's history and returns whether the
// model is still to be asked.
Task<bool> DodedovChatSessionController::dispatchSlashCommand(std::shared_ptr<Turn> turn)
{
    std::optional<SlashCommandResult> result;
    const AbortSignal stop = turn->token->signal();
    try {
        result = co_await runSlashCommand(turn->history, turn->text, stop);
    } catch (const CancelledError&) {
        // A cancel caused by the turn's own Stop is absorbed here and ends in the false below.
        if (!isAlive() || !stop.isAborted())
            throw; // the controller is gone
    } catch (...) {
        // A command that fails outright leaves the line to the model as typed.
    }
    // Stopped while the command ran: what it made is dropped and the history stays as it was.
    if (isAlive() && stop.isAborted())
        co_return false;
    // With no result, because the command failed or gave none, the history is untouched and the
    // model gets the line as typed.
    if (!result || !isAlive())
        co_return true;
    if (!result->messages.isEmpty()) {
        // A command may hand back its own version of the user's line: same uuid, replaced.
        QSet<QString> replaced;
        // The command's messages go to the end and push out entries with the same uuid. History A,
        // U and a result U', S, where U' has the uuid of U, give A, U', S.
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
    // Names the mapping does not know are left out, so they grant nothing.
    for (const QString& name : result->allowedTools)
        if (const std::optional<QString> canonical = ToolNames::ccToolNameToQv(name))
            granted.insert(*canonical);
    if (!granted.isEmpty()) {
        std::shared_ptr<Notifier<QSet<QString>>> always = container_.read(alwaysAllowToolsProvider(sessionId_));
        // Joined with what the session already allows; setting the new names alone would take
        // earlier grants away.
        always->set(always->value() | granted);
    }
    publish({.messages = turn->history, .clearError = true});
    // Written before the turn too: the turn's end writes only what came after its start, and a
    // reloaded conversation must still hold the skill it ran.
    if (!result->messages.isEmpty())
        persistIncremental(result->messages, QStringLiteral("slash"));
    co_return result->shouldQuery;
}

// Lets the service run the turn, then settles it: a failure is published with the messages made so
// far, otherwise reasoning times and the turn's duration are stamped on before the rest is
// written.
Task<void> DodedovChatSessionController::runAgentTurn(std::shared_ptr<Turn> turn)
{
    std::shared_ptr<AiService> service = co_await requireService();
    std::shared_ptr<bool> alive = aliveFlag_;
    // Guarded by the flag because the service may still call it after the controller is gone.
    // Holding the turn keeps the history alive for late events.
    AgentEventCallback callback = [this, alive, turn](const AgentEvent& event) {
        if (*alive)
            onEvent(event, turn);
    };
    // Kept for later because C++ allows no co_await inside a catch handler, and the handling of a
    // blocked prompt has to wait.
    std::exception_ptr failure;
    try {
        co_await service->sendMessage(*turn->token, turn->history, turn->userPromptHooks, callback);
    } catch (...) {
        failure = std::current_exception();
    }
    // The newest reply is held back until the next event decides its fate. No further event comes
    // now, so it has to be written here or the transcript would lack it.
    flushHeldReply();
    // A newer turn may have set its own token; then neither that token nor its active mark may be
    // cleared.
    if (turnCancelToken_ && turn->token && turnCancelToken_->signal() == turn->token->signal()) {
        turnCancelToken_.reset();
        clearTurnActive();
    }
    if (!isAlive())
        co_return;
    if (failure) {
        resetTurnTiming();
        service->snapshotOutputTokensForTurn();
        // The outer optional says that a hook blocked the prompt, the inner one holds the prompt's
        // uuid, which may be unknown.
        std::optional<std::optional<QString>> blockedUuid;
        try {
            std::rethrow_exception(failure);
        } catch (const UserPromptSubmitBlockedException& blocked) {
            blockedUuid = blocked.blockedPromptUuid();
        } catch (...) {
        }
        // Waits for open writes first, so that the chain loaded below already holds the blocked
        // prompt.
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
                // In a chain A, B, X with X blocked, the tail is set to B. If X is the first
                // message, the tail becomes empty.
                for (int i = 0; i < chain.size(); ++i)
                    if (chain[i]->uuid == **blockedUuid) {
                        store->setActiveTail(sessionId_, i > 0 ? std::optional<QString>(chain[i - 1]->uuid) : std::nullopt);
                        break;
                    }
            }
            publish({.messages = turn->history, .isBusy = false, .error = ChatError(failure), .clearLiveBudget = true, .clearStreaming = true});
        } else {
            // When the last message already tells of the service's error, the chat does not show
            // the same failure a second time as an error state.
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
        // Numbers the thinking blocks after each plain prompt, in step with iterationIndex_, and
        // keeps for each message the number of its first. A message with two such blocks followed
        // by one with a single block get 1 and 3.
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
        // Only replies of this turn are stamped: durations in the state belong to this turn, and
        // the same numbers in earlier turns mean other stretches.
        for (MessagePtr& m : turn->history) {
            if (m->kind() != MessageKind::assistant || turn->starting.contains(m))
                continue;
            const auto* a = static_cast<const AssistantMessage*>(m.get());
            const auto it = counts.find(m.get());
            // A time already set when the message arrived live is kept.
            if (a->iterationDurationMs || it == counts.end() || !state_->iterationDurations.contains(*it))
                continue;
            AssistantMessage::Changes c;
            c.iterationDurationMs = state_->iterationDurations.value(*it);
            // The list gets a changed copy, while other holders of the old message see no change.
            // Its uuid is noted so the copy is patched in the transcript.
            m = a->copyWith(c);
            patched.insert(m->uuid);
        }
    }
    // While a card is still open the clock is left alone and no duration is stamped.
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
    // Patched replies are left out since patchMessage takes care of them; messages from before the
    // run were handed over earlier.
    for (const MessagePtr& m : turn->history)
        if (!turn->starting.contains(m) && !patched.contains(m->uuid))
            fresh << m;
    persistIncremental(fresh, QStringLiteral("turn_end_batch"));
    QString reply;
    // Takes the first reply text of the turn that is not blank, and relies on the turn's messages
    // standing behind the starting ones. If none is found, the title step gets an empty reply.
    for (qsizetype i = turn->starting.size(); i < turn->history.size() && reply.isEmpty(); ++i)
        if (turn->history[i]->kind() == MessageKind::assistant)
            reply = turn->history[i]->content().value_or(QString()).trimmed();
    const QString userText = turn->text;
    tasks_.spawn([this, reply, userText] { return maybeAutoRename(reply, userText); }, "chat auto title");
}

// --- live events

void DodedovChatSessionController::flushHeldReply()
{
    // The slot is emptied in the same step that hands the reply over, so a second flush finds
    // nothing and cannot write it twice.
    if (heldReply_)
        persistIncremental({std::exchange(heldReply_, nullptr)});
}

// Settles the held reply first, then handles the events that need the turn or the transcript
// itself, and passes all others to applyLiveEvent.
void DodedovChatSessionController::onEvent(const AgentEvent& event, std::shared_ptr<Turn> turn)
{
    // A plain message event decides nothing and leaves the reply held. Any other event either
    // proves it final, so it is written, or is the retry that discards it.
    if (heldReply_ && event.kind() != AgentEventKind::message) {
        const auto* start = event.as<AgentIterationStartEvent>();
        if (start && start->transition && start->transition->kind == LoopTransitionKind::maxOutputTokensEscalate)
            heldReply_.reset(); // the loop threw the cut reply away and asks again
        else
            flushHeldReply();
    }
    switch (event.kind()) {
    case AgentEventKind::systemMessage: {
        // An event from a turn that has since been overtaken must not add to the present chat.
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
            // The boundary is only written to the transcript. The chat takes the shortened history
            // instead, so the note is marked meta and needs no place in it.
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
    case AgentEventKind::compactStart:
        publish({.lastEvent = event.kind(), .isCompacting = true});
        return;
    case AgentEventKind::compactError:
        publish({.lastEvent = event.kind(), .isCompacting = false});
        return;
    case AgentEventKind::compactDone:
        // Compaction rewrites the turn's history, so the chat takes it over whole instead of
        // adding to its own list.
        publish({.messages = turn->history, .lastEvent = event.kind(), .isCompacting = false, .clearStreaming = true});
        return;
    case AgentEventKind::permissionAsk: {
        // The call waits for the user's answer and does not run yet: the row says so until the
        // answer comes.
        const QString callId = event.as<AgentPermissionAskEvent>()->toolCallId;
        QList<MessagePtr> messages = state_->messages;
        // Without a call id, or when no row has it, only the event kind is published and the
        // request is still handled below.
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
                // Runs however the request is settled, by an allow, a refusal or a cancel, so the
                // row never keeps waiting for an answer that has come.
                request->addSettledListener([this, alive, callId] {
                    if (!*alive)
                        return;
                    QList<MessagePtr> next = state_->messages;
                    bool answered = false;
                    const bool busy = state_->isBusy;
                    patchToolCall(next, callId, [&](ToolUseBlock& b) {
                        // Remembers whether the row was still waiting; if not, the patched copy is
                        // dropped and nothing is published.
                        answered = b.needsPermission;
                        b.needsPermission = false;
                        // The call counts as running again only while the turn is busy and has no
                        // output for it yet. A row whose result came first stays finished.
                        b.isRunning = busy && !b.output;
                    });
                    if (answered)
                        publish({.messages = next});
                });
            }
            // Started as a task because it lasts until the user answers, while this callback has
            // to return to the agent loop.
            tasks_.spawn([this, request] { return handlePermissionRequest(request); }, "chat permission ask");
        }
        return;
    }
    default:
        break;
    }
    applyLiveEvent(event, turn->history);
    // Sent separately, so the event kind is published also for events that change nothing in the
    // chat.
    ChatStateChange change{.lastEvent = event.kind()};
    publish(change);
}

// Closes the reasoning stretch that is running and returns the duration map with it. Reasoning
// that starts at 0 s and is followed by text at 4 s stores 4000 under the current index; further
// text finds no open stretch and gets the map unchanged.
QMap<int, qint64> DodedovChatSessionController::consumeIterDuration(bool* changed)
{
    if (!iterationStartedAt_ || iterationIndex_ == 0)
        return state_->iterationDurations;
    QMap<int, qint64> next = state_->iterationDurations;
    // The first time stored for an index stands.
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
    // Searched from the end, because the call asked about is normally among the latest messages.
    for (qsizetype i = list.size() - 1; i >= 0; --i) {
        if (list[i]->kind() != MessageKind::assistant)
            continue;
        const auto* a = static_cast<const AssistantMessage*>(list[i].get());
        // Works on a copy of the blocks and swaps in a copied message, since messages are shared
        // with the history and other holders. Without a match the list stays untouched.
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

// Works on copies of the published values and publishes them together at the end, so the chat
// never shows a new message beside the streamed text it replaces. The two flags record whether
// there is anything to publish.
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
        // The same result may already be in the chat. It is recognized by its call id, and then it
        // is neither shown nor written again.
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
        // The stretch is closed before the message is copied, so the reply can carry its own
        // reasoning time.
        durations = consumeIterDuration(&touched);
        std::shared_ptr<const AssistantMessage> m = event.as<AgentAssistantMessageEvent>()->message;
        if (durations.contains(iterationIndex_)) {
            AssistantMessage::Changes c;
            c.iterationDurationMs = durations.value(iterationIndex_);
            m = m->copyWith(c);
        }
        messages << m;
        // The older reply is written before the new one takes the slot, which keeps the transcript
        // in order and loses neither.
        flushHeldReply();
        heldReply_ = m;
        // The finished message takes the place of the streamed text, so both streams end here.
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
            // The text is set together with the running mark; the settled listener in onEvent
            // reads the output to tell that the call is over.
            b.output = output;
            b.isRunning = false;
        });
        changed = true;
        break;
    }
    case AgentEventKind::reasoningDelta: {
        // Only the first delta of a stretch starts the clock; later ones find it running.
        if (!iterationStartedAt_)
            iterationStartedAt_ = QDateTime::currentDateTimeUtc();
        // Empty streamed thinking marks a new stretch. The first delta raises the index from 0 to
        // 1, the following ones leave it, and after a reply has cleared the stream the next delta
        // makes it 2.
        if (!thinking || thinking->isEmpty())
            ++iterationIndex_;
        const auto* e = event.as<AgentReasoningDeltaEvent>();
        // Some events bring the whole text so far and replace it; the others add a piece.
        thinking = e->replacesEarlier ? e->text : thinking.value_or(QString()) + e->text;
        touched = true;
        break;
    }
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
        // In both cases the loop asks again after a reply, so that reply is taken off the chat
        // before the new one streams in.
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
                // Frees the numbers used by the dropped reply, so its successor counts from the
                // same place. With the index at 5 and two thinking blocks, entries 4 and 5 go and
                // the index returns to 3.
                for (int k = iterationIndex_ - c + 1; k <= iterationIndex_; ++k)
                    durations.remove(k);
                iterationIndex_ -= c;
                iterationStartedAt_.reset();
            }
            // Cuts the reply and whatever stands behind it in the chat's list.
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
        // No outcome means the hook has just started. At the end only one entry is removed, so of
        // two running hooks with the same label one stays on show.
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
    // Skips the publish when the event left the chat as it was, such as a thinking event with no
    // open stretch.
    if (!changed && !touched)
        return;
    ChatStateChange change{.messages = messages, .iterationDurations = durations, .activeHookLabels = labels};
    change.streamingThinking = thinking;
    change.streamingText = text;
    publish(change);
}

// --- turn timing and budget

void DodedovChatSessionController::resetTurnTiming()
{
    // Clears the waiting time along with the start, since a wait left over from one turn would be
    // taken off the next one's duration.
    turnStartedAt_.reset();
    permissionWaitMs_ = 0;
    permissionWaitStartedAt_.reset();
}

// Stamps the turn's active time, without the waits for the user's permission, on its last
// assistant message.
void DodedovChatSessionController::applyTurnDuration(QList<MessagePtr>& history, QSet<QString>* patched)
{
    // No start means the clock was reset or already used up, so a second call has no effect.
    if (!turnStartedAt_)
        return;
    // A wait that is still open is closed and counted first, or its time would pass for work.
    if (permissionWaitStartedAt_) {
        permissionWaitMs_ += msSince(*permissionWaitStartedAt_);
        permissionWaitStartedAt_.reset();
    }
    // A turn of 50000 ms with 15000 ms of waiting is 35000 ms active and gets stamped. With 20000
    // ms of waiting it comes to exactly 30000, which is still too short.
    const qint64 active = msSince(*turnStartedAt_) - permissionWaitMs_;
    // The clock is cleared before the threshold is checked, so a short turn leaves nothing behind
    // either.
    turnStartedAt_.reset();
    permissionWaitMs_ = 0;
    if (active <= 30000)
        return;
    // The uuid goes into the patched set, which makes runAgentTurn rewrite the message in the
    // transcript. Without an assistant message the time is dropped.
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
