/*
 * Drives one agent turn as a loop: build the view of the history, call the model, run the tools it
 * asked for, and repeat until an answer stands or something ends the turn. QueryLoop::run owns the
 * control flow and edits the caller's message list in place, while LoopState carries the retry
 * counters and the reason for the next pass. callLlm turns the view into a request for one of two
 * chat protocols, and consumeStream folds either stream into one LlmResponse while passing deltas
 * on as events. Hooks, output-limit recovery, forced compaction and the token budget can each send
 * the loop round again. Each way out of run passes through finishRun.
 */
#include "query_loop.h"

#include "feature_flags.h"
#include "query/command_queue.h"
#include "query_engine/ai_service.h"
#include "query_engine/build_assistant_message.h"
#include "services/api/llm_errors.h"
#include "services/api/openai_client.h"
#include "services/api/rarudarud_chat_client.h"
#include "services/debug/prompt_dump.h"
#include "services/diagnostics/diagnostics.h"
#include "query_engine/attachment_texts.h"
#include "services/dodedov_chat/message_packer.h"
#include "tools/snip_tool.h"
#include "utils/exception_text.h"
#include "utils/hooks/async_hook_registry.h"
#include "utils/hooks/outside_loop.h"
#include "utils/i18n/i18n.h"
#include "utils/messages.h"
#include "utils/query_profiler.h"
#include "utils/stack_trace.h"
#include "utils/uuid.h"

#include <QtCore/QDateTime>
#include <QtCore/QElapsedTimer>

namespace tallisk {

namespace {

// The turn's stop for the hooks it waits on; none for a run without one.
std::optional<AbortSignal> turnSignal(const std::optional<TurnCancelToken>& token)
{
    return token ? std::optional<AbortSignal>(token->signal()) : std::nullopt;
}

// The escaped bytes are a UTF-8 dash, so the text has to be read with fromUtf8. It is added to the
// request view and not to the history, so it does not pile up.
const char kSnipReminder[] =
    "<system-reminder>\nYour conversation has grown \xE2\x80\x94 if some earlier turns are no longer relevant, you MAY invoke "
    "`snip_tool` with their `[id:xxxxxxxx]` ids to drop them from your context. Use sparingly; original entries remain "
    "visible to the user.\n</system-reminder>";

// Unlike the snip reminder this goes into the history, right after the cut reply it asks the model
// to continue.
const char kRecoveryNudge[] =
    "[max_output_tokens reached] Output token limit hit. Resume directly \xE2\x80\x94 no apology, no recap of what you were "
    "doing. Pick up mid-thought if that is where the cut happened. Break remaining work into smaller pieces.";

// The isMeta flag separates text the loop puts in itself from what the user typed, although both
// travel as user messages.
std::shared_ptr<UserMessage> metaMessage(const QString& text)
{
    auto m = std::make_shared<UserMessage>(text);
    m->isMeta = true;
    return m;
}

QString stackText()
{
    return stackTraceLines(32).join(u'\n');
}

// Shared between the detached retrieval task, which fills record and then sets ready, and run,
// which sets consumed so that the record is used once. A ready prefetch without a record means
// that retrieval failed.
struct Prefetch {
    bool ready = false;
    bool consumed = false;
    std::optional<MemoryAttachmentRecord> record;
};

// Parameters are taken by value because the task is detached and may outlive the run that started
// it. A failure is swallowed here: missing memory must not fail the turn.
Task<void> runPrefetch(std::shared_ptr<Prefetch> prefetch, Task<MemoryAttachmentRecord> build, QString query,
                       std::function<void(const QString&)> log)
{
    try {
        MemoryAttachmentRecord record = co_await std::move(build);
        if (!record.text.isEmpty()) {
            // Keeps the log line short: a query of 55 characters is shown as its first 40 plus an
            // ellipsis, one of 40 is shown whole.
            const QString shown = query.size() > 40 ? query.left(40) + QString::fromUtf8("\xE2\x80\xA6") : query;
            log(QStringLiteral("    memory attachment: %1 chars (query=\"%2\")").arg(record.text.size()).arg(shown));
        }
        prefetch->record = std::move(record);
    } catch (...) {
        prefetch->record.reset();
    }
    // Set last, after success and failure alike, so that run never sees ready before the record is
    // settled.
    prefetch->ready = true;
}

// A template because the two chat clients return different stream types that yield the same
// events. It returns whatever was gathered when the stream ends or the stop is seen; errors from
// the stream pass to the caller.
template <typename Stream>
Task<LlmResponse> consumeStream(Stream& stream, std::optional<TurnCancelToken> cancelToken, const AgentEventCallback& onEvent)
{
    QString text;
    QString reasoning;
    LlmResponse response;
    bool first = true;
    auto it = co_await stream.begin();
    while (it != stream.end()) {
        // The two checkpoints mark the arrival of the first event, so they are taken once per
        // stream.
        if (first && isAiPromptLogEnabled()) {
            queryCheckpoint(QStringLiteral("query_first_chunk_received"));
            queryCheckpoint(QStringLiteral("query_profile_end"));
        }
        first = false;
        // An event that arrives after the stop is not part of the reply.
        if (cancelToken && cancelToken->isCancelled())
            break;
        const LlmStreamEvent& event = *it;
        if (const auto* t = std::get_if<LlmTextDelta>(&event)) {
            text += t->text;
            onEvent(AgentTextDeltaEvent(t->text));
        } else if (const auto* r = std::get_if<LlmReasoningDelta>(&event)) {
            // Some reasoning events restate the whole text. After "ab", a replacing "xyz" gives
            // "xyz", and a following plain "1" gives "xyz1". The event passes the flag on so that
            // the receiver can do the same.
            reasoning = r->replacesEarlier ? r->text : reasoning + r->text;
            onEvent(AgentReasoningDeltaEvent(r->text, r->replacesEarlier));
        } else if (const auto* c = std::get_if<LlmToolCallReady>(&event)) {
            response.toolCalls << c->toolCall;
        } else if (const auto* d = std::get_if<LlmStreamDone>(&event)) {
            // The finish reason comes with this last event, so a reply stopped earlier has none
            // from the model; run then marks the message as interrupted itself.
            response.raw = d->raw;
            response.finishReason = d->finishReason;
        }
        // What arrived so far is the reply; the stream closes when it goes out of scope.
        if (cancelToken && cancelToken->isCancelled())
            break;
        // Advancing may wait for the next event, so the check just before spares a stopped turn
        // that wait.
        co_await ++it;
    }
    response.content = text;
    // Left unset when there was no reasoning, because run takes a present reasoningContent as
    // proof that the model produced some.
    if (!reasoning.isEmpty())
        response.reasoningContent = reasoning;
    co_return response;
}

QString rolesOf(const QList<MessagePtr>& view)
{
    QStringList roles;
    for (const MessagePtr& m : view)
        roles << roleName(m->role());
    return roles.join(u',');
}

// Both protocols' stream requests carry the same turn fields.
template <typename Args>
void fillStreamArgs(Args& args, const AiService& service, std::optional<qint64> maxTokens, std::shared_ptr<AbortSignal> signal,
                    const std::optional<Json>& tools)
{
    args.cost = service.options().costAccumulator;
    args.maxTokens = maxTokens;
    args.sessionId = service.sessionId();
    args.signal = std::move(signal);
    args.tools = tools;
    args.usageKind = service.options().usageKind;
}

// Must be called with the packed conversation before the system prompt is added, since the prompt
// alone would make an empty conversation look sendable. The logged roles show what the packer had
// to work with.
void requirePacked(bool empty, const AiService& service, const char* packer, const QList<MessagePtr>& view)
{
    if (!empty)
        return;
    service.log(QStringLiteral("    ! %1 produced zero messages; history roles=").arg(QLatin1String(packer)) + rolesOf(view));
    throw LlmProtocolException(QStringLiteral("Cannot send request: conversation history contains no valid messages (all were empty or "
                                              "malformed). Try starting a new chat."));
}

// Does nothing unless prompt logging is on. The record is taken by value and the write is
// detached, so the request does not wait for it.
void dumpPrompt(const AiService& service, Json record)
{
    if (!isAiPromptLogEnabled())
        return;
    Json dump{{"timestamp", QDateTime::currentDateTime().toString(Qt::ISODateWithMs)}};
    if (const auto model = service.activeModel()) {
        dump["model_id"] = model->id;
        dump["model_name"] = model->displayName;
    }
    // Copied last, so a key in the record wins over one of the same name set above.
    for (auto& [k, v] : record.items())
        dump[k] = v;
    spawnDetached(PromptDump::dump(std::move(dump), service.userId()), "prompt dump");
}

} // namespace

// Leaves the current state untouched and returns a changed copy. Fields that are unset in changes
// keep their value, so a counter survives until some transition resets it by name.
LoopState LoopState::next(LoopTransitionKind kind, const Next& changes) const
{
    LoopState n = *this;
    if (changes.hasAttemptedEscalate)
        n.hasAttemptedEscalate = *changes.hasAttemptedEscalate;
    if (changes.hasAttemptedReactiveCompact)
        n.hasAttemptedReactiveCompact = *changes.hasAttemptedReactiveCompact;
    if (changes.hookBlockCounts)
        n.hookBlockCounts = *changes.hookBlockCounts;
    if (changes.maxOutputTokensRecoveryCount)
        n.maxOutputTokensRecoveryCount = *changes.maxOutputTokensRecoveryCount;
    // Not carried over like the fields above: a transition that wants the flag on has to pass it
    // each time.
    n.stopHookActive = changes.stopHookActive;
    n.iteration = iteration + 1;
    // The next pass reads this kind to decide on the raised output limit, and reports it in its
    // start event.
    n.transition = std::make_shared<const LoopTransition>(LoopTransition{kind});
    return n;
}

// Used after a tool batch. The escalation flag, the recovery count and the hook block counts all
// carry on, so their limits span tool turns instead of starting afresh with each one.
LoopState LoopState::next(LoopTransitionKind kind) const
{
    return next(kind, Next{});
}

// A given system prompt is sent as it is. It also keeps finishRun from closing and logging the
// query profile.
QueryLoop::QueryLoop(AiService& service, std::optional<QString> systemPrompt) : service_(service), systemPrompt_(std::move(systemPrompt)) {}

// Stands in as the result of a tool call that was not executed because the user stopped the turn.
Json QueryLoop::interruptedResult()
{
    return Json{{"ok", false}, {"error", "Interrupted"}, {"message", "[Request interrupted by user for tool use]"}};
}

// Appends to messages as it goes, so the caller sees the partial turn even when the run fails. The
// result is the content of the last reply, an empty string when stopped at an iteration boundary
// or when a hook withheld the reply, or a fixed text at the iteration limit. Model errors are
// reported as an event and also thrown.
Task<QString> QueryLoop::run(AgentEventCallback onEvent, QList<MessagePtr>& messages, std::optional<TurnCancelToken> cancelToken)
{
    QList<MessagePtr>& history = messages;
    const auto& options = service_.options();
    LoopState s;
    queryCheckpoint(QStringLiteral("query_query_start"));

    // Memory retrieval runs beside the first model call and is picked up at a later boundary.
    auto prefetch = std::make_shared<Prefetch>();
    // A separate stop for the memory retrieval. It fires with the turn's own stop and also when
    // the run ends normally, so retrieval does not go on for a finished turn.
    AbortSignal childSignal;
    // Zero means that no listener was added; finishRun relies on that.
    AbortListenerId tokenListener = 0;
    const QString memoryQuery = AiService::extractMemoryQuery(history);
    // With a blank query or no builder nothing is started. The prefetch then never becomes ready,
    // and the pickup in the loop is passed over.
    if (!memoryQuery.trimmed().isEmpty() && options.memoryAttachmentBuilder) {
        if (cancelToken)
            tokenListener = cancelToken->signal().addAbortListener([childSignal]() mutable { childSignal.abort(); });
        // Copies the sink instead of reaching through the service, since the detached retrieval
        // can still log after this run has returned.
        auto log = [sink = options.logSink](const QString& text) {
            if (!isAiPromptLogEnabled())
                return;
            if (sink)
                sink(QStringLiteral("[TIMING][ai] ") + text);
            else
                qDebug().noquote() << "[TIMING][ai]" << text;
        };
        Task<MemoryAttachmentRecord> build = service_.safeBuildMemoryAttachment(service_.recentToolNames(history), childSignal, memoryQuery);
        spawnDetached(runPrefetch(prefetch, std::move(build), memoryQuery, log), "memory prefetch");
    }

    // Has to run before each return. Removing the listener matters because the token belongs to
    // the caller and can live longer than this run; without it, listeners of finished runs would
    // stay attached.
    auto finishRun = [&] {
        childSignal.abort();
        if (cancelToken && tokenListener)
            cancelToken->signal().removeAbortListener(tokenListener);
        if (!systemPrompt_) {
            queryCheckpoint(QStringLiteral("query_end"));
            logQueryProfileReport();
        }
    };

    QString lastContent;
    // Holds an exception until finishRun has done its work, then it is thrown again at the end.
    std::exception_ptr failure;
    try {
        queryCheckpoint(QStringLiteral("query_setup_start"));
        // Built once per run. callLlm puts the text in front of each request, and it is not stored
        // in the history.
        const QString instructions = co_await service_.safeBuildInstructions();
        if (!instructions.isEmpty())
            service_.log(QStringLiteral("    instructions: %1 chars").arg(instructions.size()));
        queryCheckpoint(QStringLiteral("query_setup_end"));

        // A pass either continues with a new state from next(), returns, or reaches the break at
        // the bottom once nothing asks for more work.
        for (;;) {
            if (cancelToken && cancelToken->isCancelled()) {
                service_.log(QStringLiteral("  turn interrupted by user (iteration boundary)"));
                finishRun();
                co_return QString();
            }
            // Checked without waiting: if retrieval is still running, this pass goes ahead without
            // memory and a later one picks it up. If the turn ends first, the record is neither
            // shown nor committed.
            if (prefetch->ready && !prefetch->consumed) {
                if (prefetch->record) {
                    if (!prefetch->record->text.isEmpty()) {
                        auto m = appendMemoryAttachment(history, prefetch->record->text);
                        onEvent(AgentMetaMessageEvent(m));
                    }
                    // Comes after the append, so the record is committed only once its text is in
                    // the history. An empty record is committed too.
                    if (prefetch->record->commit)
                        prefetch->record->commit();
                }
                prefetch->consumed = true;
            }
            // With a limit of 5, iteration 5 still runs and 6 stops. Retries count as well,
            // because next() raises the number for each kind of transition.
            if (options.maxIterations && s.iteration > *options.maxIterations) {
                onEvent(AgentMaxIterationsEvent());
                finishRun();
                co_return QString::fromLatin1(kMaxIterationsResult);
            }
            onEvent(AgentIterationStartEvent(s.iteration, s.transition));
            onEvent(AgentThinkingEvent());

            // The request view: the history itself unless something below needs a copy.
            queryCheckpoint(QStringLiteral("query_autocompact_start"));
            // Zero means that the whole history is sent. With 42 messages and a cutoff of 30, the
            // view is the last 12.
            const qsizetype cutoff = compactCutoffIndex(history);
            queryCheckpoint(QStringLiteral("query_autocompact_end"));
            QList<MessagePtr> viewCopy;
            // While this is true, view and history are one list, and anything appended to the view
            // stays in the history. Steps that want a change for the request alone must call
            // makeCopy first.
            bool viewIsHistory = cutoff == 0;
            if (!viewIsHistory)
                viewCopy = history.mid(cutoff);
            // Safe to call repeatedly: after the first copy it does nothing, so earlier changes to
            // the view are kept.
            auto makeCopy = [&] {
                if (viewIsHistory) {
                    viewCopy = history;
                    viewIsHistory = false;
                }
            };

            // Bound again on each pass because the history has grown since the last one. The map
            // is built from the full history, not from the shortened view.
            if (auto snip = options.toolRegistry ? std::dynamic_pointer_cast<SnipTool>(options.toolRegistry->lookup(QStringLiteral("snip_tool"))) : nullptr) {
                snip->bindShortIdLookup(DefaultMessagePacker::buildShortIdMap(history));
                snip->bindCurrentTurnIds({});
            }
            QSet<QString>& snipped = service_.snippedUuids();
            // Snipped messages are filtered out of the copy alone. The history keeps them, so the
            // projection has to be repeated on each pass.
            if (!snipped.isEmpty()) {
                queryCheckpoint(QStringLiteral("query_snip_start"));
                makeCopy();
                const qsizetype before = viewCopy.size();
                viewCopy.removeIf([&](const MessagePtr& m) { return snipped.contains(m->uuid); });
                if (const qsizetype removed = before - viewCopy.size(); removed > 0)
                    service_.log(QStringLiteral("  snip projection: filtered %1 entry(ies) (total snipped this session: %2)")
                                     .arg(removed)
                                     .arg(snipped.size()));
                queryCheckpoint(QStringLiteral("query_snip_end"));
            }

            // The nudge is judged on the view after snipping, which is what the model will really
            // receive, so messages already dropped no longer count towards it.
            if (options.toolRegistry && options.toolRegistry->lookup(QStringLiteral("snip_tool"))
                && service_.snipNudgeState().shouldNudgeForSnips(viewIsHistory ? history : viewCopy)) {
                service_.log(QStringLiteral("  snip nudge: injecting reminder (history~%1 msgs)").arg((viewIsHistory ? history : viewCopy).size()));
                makeCopy();
                viewCopy << metaMessage(QString::fromUtf8(kSnipReminder));
            }

            // Picks up what was queued while the turn was running, so the model sees it in the
            // next call without a new turn.
            const QList<MessagePtr> drained = drainQueuedCommands();
            if (!drained.isEmpty()) {
                for (const MessagePtr& m : drained) {
                    history << m;
                    // When the view is the history, the line above has already added the message;
                    // a second append would send it twice.
                    if (!viewIsHistory)
                        viewCopy << m;
                }
                for (const MessagePtr& m : drained)
                    if (auto u = std::dynamic_pointer_cast<const UserMessage>(m))
                        onEvent(AgentUserInputEvent(u));
                service_.log(QStringLiteral("  mid-turn drain: injected %1 queued command(s)").arg(drained.size()));
            }

            // Built after the drain, so that attachments can take the newly injected input into
            // account.
            const QList<AttachmentPtr> attachments = co_await service_.buildAttachments(history);
            if (!attachments.isEmpty())
                service_.log(QStringLiteral("    attachments: %1 blocks").arg(attachments.size()));
            for (const AttachmentPtr& a : attachments) {
                // Compared with the history as it grows, so one added earlier in this same loop
                // counts as well.
                if (!a || isDuplicateAttachment(*a, history))
                    continue;
                auto m = std::make_shared<AttachmentMessage>(a);
                m->uuid = newUuidV4();
                history << m;
            }

            // The model call.
            QElapsedTimer watch;
            watch.start();
            // Set just for the pass that directly follows an escalation. Other passes send no
            // explicit limit, even later ones in the same run.
            std::optional<qint64> cap;
            const std::optional<AiModel> model = service_.activeModel();
            if (s.transition && s.transition->kind == LoopTransitionKind::maxOutputTokensEscalate && model)
                cap = model->maxOutputTokensEscalated;
            // A reference, not a copy: callLlm may append to it, and that reaches the history when
            // both are the same list.
            QList<MessagePtr>& view = viewIsHistory ? history : viewCopy;
            LlmResponse response;
            std::exception_ptr callError;
            try {
                Task<LlmResponse> call = Diagnostics::withContext(Json{{"iteration", s.iteration}}, [&] {
                    return callLlm(view, cancelToken, onEvent, instructions, cap);
                });
                response = co_await std::move(call);
            } catch (...) {
                // Only stored here, because C++ does not allow co_await inside a catch block and
                // the compaction below has to be awaited.
                callError = std::current_exception();
            }
            if (callError) {
                // A prompt that is too long gets one forced compaction and a retry. If the retry
                // is still too long the flag is already set and the error goes to the user, which
                // prevents an endless loop. The flag is cleared again only by a token budget
                // continuation.
                if (isPromptTooLongError(callError) && !s.hasAttemptedReactiveCompact) {
                    service_.log(QStringLiteral("  reactive autoCompact: caught %1, forcing compact + retry").arg(exceptionText(callError)));
                    co_await service_.maybeAutoCompact(history, onEvent, true, cancelToken);
                    LoopState::Next n;
                    n.hasAttemptedReactiveCompact = true;
                    s = s.next(LoopTransitionKind::reactiveCompactRetry, n);
                    continue;
                }
                const QString errorText = exceptionText(callError);
                if (hooksOn()) {
                    auto input = std::make_shared<StopFailureInput>();
                    input->sessionId = service_.sessionId();
                    input->transcriptPath = service_.transcriptPath();
                    input->error = hookErrorKind(errorText);
                    input->errorDetails = errorText;
                    // Detached, since the error should reach the user without waiting for these
                    // hooks.
                    spawnDetached(dispatchOutsideLoop(input, input->error), "StopFailure hooks");
                }
                onEvent(AgentErrorEvent(callError, stackText()));
                // Caught by the outer handler of this method, which lets finishRun clean up before
                // the caller sees it.
                std::rethrow_exception(callError);
            }

            service_.log(QStringLiteral("iter#%1 LLM call %2ms \xC2\xB7 history=%3 \xC2\xB7 finish=%4 \xC2\xB7 contentLen=%5 \xC2\xB7 thinkingLen=%6 \xC2\xB7 toolCalls=%7")
                             .arg(s.iteration - 1)
                             .arg(watch.elapsed())
                             .arg(history.size())
                             .arg(response.finishReason)
                             .arg(response.content.size())
                             .arg(response.reasoningContent ? response.reasoningContent->size() : 0)
                             .arg(response.toolCalls.size()));
            // Usage figures are a by-product: a malformed usage object is ignored and must not
            // cost the user the reply.
            try {
                if (response.raw.is_object() && response.raw.contains("usage"))
                    if (auto usage = UsageSnapshot::fromRawUsage(response.raw["usage"])) {
                        service_.lastUsage = usage;
                        // Taken before the reply is appended, so it is the number of messages the
                        // history held when the call was answered.
                        service_.lastUsageMessageCount = history.size();
                    }
            } catch (...) {
            }
            lastContent = response.content;
            // Settled before the assistant message is built, so that the message and the tool
            // results appended later refer to the same ids.
            giveToolCallsTheirOwnIds(response.toolCalls, history);
            if (options.toolRegistry)
                options.toolRegistry->nameCallsByTheirTools(response.toolCalls);

            // From here on personaId holds a value, so the tool batch below can dereference it
            // without a check.
            std::optional<QString> personaId = options.activePersonaIdProvider ? options.activePersonaIdProvider() : std::nullopt;
            if (!personaId)
                personaId = QStringLiteral("general");
            // Must come before buildAssistantMessage, so that calls dropped from a cut reply do
            // not end up in the stored message.
            const bool lengthFinish = dropCallsOfACutReply(response);
            std::shared_ptr<AssistantMessage> assistant = buildAssistantMessage(response, personaId);
            // A reply the user stopped keeps what had arrived, marked as cut short.
            if (cancelToken && cancelToken->isCancelled())
                assistant->finishReason = QStringLiteral("interrupted");

            // PostSampling hooks.
            if (hooksOn()) {
                // These hooks see the reply before it is stored: messages holds the history
                // without it, and the reply travels separately in assistantMessage.
                const HookEventBundle postBundle = bundle(HookEvent::postSampling);
                if (!postBundle.isEmpty()) {
                    auto input = hookInput<PostSamplingInput>();
                    input->messages = history;
                    input->assistantMessage = assistant;
                    service_.enterAwait(TurnAwait::postSamplingHooks);
                    Task<AggregatedHookResult> dispatch = dispatchHooks(input, postBundle, QString(), hookOptions(onEvent, turnSignal(cancelToken)));
                    const AggregatedHookResult result = co_await std::move(dispatch);
                    emitHookSystemMessages(result, onEvent);
                    // A stopped turn keeps the reply as it came; a hook cut short decides nothing.
                    if (result.hasBlock() && !(cancelToken && cancelToken->isCancelled())) {
                        const QString hookName = result.blockingHookName.value_or(QStringLiteral("unknown_post_sampling_hook"));
                        const QString reason = result.blockingErrors.isEmpty() ? QStringLiteral("[%1] hook blocked").arg(hookName)
                                                                               : result.blockingErrors.first();
                        // Blocks 1 to 3 of the same hook each lead to another attempt, the fourth
                        // withholds the reply. A refused reply is left out of the history; the
                        // model gets just the hook's reason as a meta message.
                        const int count = s.hookBlockCounts.value(hookName) + 1;
                        if (count <= 3) {
                            history << metaMessage(QStringLiteral("[%1]: %2").arg(hookName, reason));
                            service_.log(QStringLiteral("  hook \"%1\" blocked turn (attempt %2/3)").arg(hookName).arg(count));
                            onEvent(AgentHookBlockEvent(hookName, count, reason));
                            LoopState::Next n;
                            // next() replaces the whole table, so the counts of the other hooks
                            // have to be copied along.
                            QHash<QString, int> counts = s.hookBlockCounts;
                            counts.insert(hookName, count);
                            n.hookBlockCounts = counts;
                            s = s.next(LoopTransitionKind::stopHookBlocking, n);
                            continue;
                        }
                        // A reply the hook still refuses is withheld: it reaches neither the user nor
                        // the history (a hook that found a secret in it would otherwise pass it on).
                        onEvent(AgentErrorEvent(I18n::translate(
                            QStringLiteral("The hook \"{name}\" blocked the reply {count} times: the reply is withheld. Reason: {reason}"),
                            {{QStringLiteral("name"), hookName}, {QStringLiteral("count"), count}, {QStringLiteral("reason"), reason}})));
                        // What came before the withheld reply is still worth extracting, and the
                        // history passed here does not contain that reply.
                        if (options.memoryExtractTrigger)
                            options.memoryExtractTrigger(history, service_.lastSystemPrompt,
                                                         [onEvent](std::shared_ptr<const SystemMessage> m) { onEvent(AgentSystemMessageEvent(m)); });
                        finishRun();
                        co_return QString();
                    }
                }
            }

            // The escalation paths below take this reply out again with removeLast, so nothing may
            // be appended between here and there on those paths.
            history << assistant;
            onEvent(AgentAssistantMessageEvent(assistant));
            if (!response.content.isEmpty())
                onEvent(AgentMessageEvent(response.content));

            if (cancelToken && cancelToken->isCancelled()) {
                for (const ToolCall& call : response.toolCalls) {
                    auto m = std::make_shared<UserMessage>(toJsonText(interruptedResult()));
                    m->toolCallId = call.id;
                    m->toolName = call.name;
                    m->isError = true;
                    m->toolUseResult = interruptedResult();
                    m->personaId = personaId;
                    history << m;
                    onEvent(AgentToolResultEvent(call.id, interruptedResult(), false));
                }
                service_.log(QStringLiteral("  turn interrupted by user (mid-stream, %1 tool call(s) not executed)").arg(response.toolCalls.size()));
                finishRun();
                co_return response.content;
            }

            // A reply cut at the output limit is handled in this order: raise the limit once, then
            // ask the model to go on up to three times, then give up. Each branch continues or
            // returns, so the tool batch below never runs for a cut reply.
            if (lengthFinish) {
                // Needs a model with a raised limit and a run that has not used it yet. The flag
                // is not cleared within a run, so this happens at most once.
                const bool canEscalate = model && model->maxOutputTokensEscalated && !s.hasAttemptedEscalate;
                // With thinking alone there is no text to resume, so the recovery nudge would have
                // nothing to build on; a higher limit is the one retry that makes sense.
                if (response.reasoningContent && response.content.isEmpty() && response.toolCalls.isEmpty()) {
                    service_.log(QStringLiteral("  max_output_tokens hit but only thinking content (%1 chars) was produced; no content or tools to resume \xE2\x86\x92 escalate or stop")
                                     .arg(response.reasoningContent->size()));
                    if (!canEscalate) {
                        // Otherwise the turn ends on nothing and the user cannot tell why.
                        auto notice = std::make_shared<SystemMessage>(SystemSubtype::informational);
                        notice->text = I(QStringLiteral("The model reached its output limit while thinking and gave no answer. Ask again, or "
                                                        "choose a model with a larger output limit."));
                        onEvent(AgentSystemMessageEvent(notice));
                        finishRun();
                        co_return response.content;
                    }
                    // Removes the reply appended above, so that the retry starts from the same
                    // history instead of continuing a fragment.
                    history.removeLast();
                    service_.log(QStringLiteral("  max_output_tokens escalate \xE2\x86\x92 %1 (thinking-only guard)").arg(*model->maxOutputTokensEscalated));
                    LoopState::Next n;
                    n.hasAttemptedEscalate = true;
                    s = s.next(LoopTransitionKind::maxOutputTokensEscalate, n);
                    continue;
                }
                if (canEscalate) {
                    // The question is asked again from scratch under the higher limit, so the cut
                    // text is dropped and no nudge is added.
                    history.removeLast();
                    service_.log(QStringLiteral("  max_output_tokens escalate \xE2\x86\x92 %1 (no resume inject)").arg(*model->maxOutputTokensEscalated));
                    LoopState::Next n;
                    n.hasAttemptedEscalate = true;
                    s = s.next(LoopTransitionKind::maxOutputTokensEscalate, n);
                    continue;
                }
                // Counts of 0, 1 and 2 still get a nudge, logged as attempts 1/3 to 3/3. The next
                // cut ends the turn and returns just the last piece; the earlier ones are in the
                // history.
                if (s.maxOutputTokensRecoveryCount >= 3) {
                    onEvent(AgentErrorEvent(QStringLiteral("max_output_tokens exceeded after 3 recovery attempts")));
                    finishRun();
                    co_return response.content;
                }
                // The cut reply stays in the history ahead of this message, because the model
                // needs it to see where to resume.
                history << metaMessage(QString::fromUtf8(kRecoveryNudge));
                service_.log(QStringLiteral("  max_output_tokens recovery attempt %1/3").arg(s.maxOutputTokensRecoveryCount + 1));
                LoopState::Next n;
                n.maxOutputTokensRecoveryCount = s.maxOutputTokensRecoveryCount + 1;
                s = s.next(LoopTransitionKind::maxOutputTokensRecovery, n);
                continue;
            }

            if (!response.toolCalls.isEmpty()) {
                // The batch works on the history itself. If the user stops the turn meanwhile and
                // the batch returns normally, the check at the top of the next pass ends the run.
                Task<std::shared_ptr<ToolBatch>> batchTask =
                    runToolBatch(response.toolCalls, cancelToken, onEvent, &history, s.iteration, *personaId);
                const std::shared_ptr<ToolBatch> batch = co_await std::move(batchTask);
                // A hook's veto is reported as an error event, while a permission stop ends the
                // turn without one from here. Both return the reply that asked for the tools.
                if (batch->preventContinuation) {
                    const QString suffix = batch->stopReason ? QStringLiteral(": ") + *batch->stopReason : QString();
                    service_.log(QStringLiteral("  PreToolUse hook stopped the turn") + suffix);
                    onEvent(AgentErrorEvent(QStringLiteral("Execution stopped by PreToolUse hook") + suffix));
                    finishRun();
                    co_return response.content;
                }
                if (batch->permissionStop) {
                    finishRun();
                    co_return response.content;
                }
                queryCheckpoint(QStringLiteral("query_recursive_call"));
                // No changes are passed, so the counters stay as they are.
                s = s.next(LoopTransitionKind::nextTurn);
                continue;
            }

            // Stop hooks.
            if (hooksOn()) {
                // Reached only by a complete reply without tool calls, that is, a candidate for
                // the final answer. Unlike the hooks above, these find the answer already in the
                // history.
                const HookEventBundle stopBundle = bundle(HookEvent::stop);
                if (!stopBundle.isEmpty()) {
                    auto input = hookInput<StopInput>();
                    input->lastAssistantMessage = response.content;
                    // Tells a hook that this answer was itself prompted by an earlier block, so it
                    // can avoid blocking forever.
                    input->stopHookActive = s.stopHookActive;
                    input->messages = history;
                    service_.enterAwait(TurnAwait::stopHooks);
                    Task<AggregatedHookResult> dispatch = dispatchHooks(input, stopBundle, QString(), hookOptions(onEvent, turnSignal(cancelToken)));
                    const AggregatedHookResult result = co_await std::move(dispatch);
                    emitHookSystemMessages(result, onEvent);
                    // Tested first, so a result from hooks that were cut short by the stop cannot
                    // force another pass.
                    if (cancelToken && cancelToken->isCancelled()) {
                        // Stopped while the hooks judged the answer: the answer stands.
                    } else if (result.preventContinuation) {
                        service_.log(QStringLiteral("  stop hook prevented continuation") +
                                     (result.stopReason ? QStringLiteral(": ") + *result.stopReason : QString()));
                        onEvent(AgentErrorEvent(result.stopReason.value_or(QStringLiteral("Stop hook prevented continuation"))));
                    } else if (result.hasBlock()) {
                        const QString name = result.blockingHookName.value_or(QStringLiteral("stop_hook"));
                        const QString reason = result.blockingErrors.isEmpty() ? QStringLiteral("Stop hook blocked") : result.blockingErrors.first();
                        // The prefix keeps these counts apart from the post-sampling ones, which
                        // use the bare hook name in the same table. One hook name can therefore
                        // block three times in each role.
                        const QString key = QStringLiteral("stop:") + name;
                        const int count = s.hookBlockCounts.value(key) + 1;
                        // The fourth block is reported and then ignored: the answer stands and the
                        // turn goes on to its end.
                        if (count > 3) {
                            const QString text = QStringLiteral("Stop hook \"%1\" kept blocking (%2 attempts); giving up.").arg(name).arg(count);
                            service_.log(QStringLiteral("  ") + text);
                            onEvent(AgentErrorEvent(text));
                        } else {
                            history << metaMessage(QStringLiteral("Stop hook feedback:\n") + reason);
                            service_.log(QStringLiteral("  stop hook \"%1\" blocked turn (attempt %2/3)").arg(name).arg(count));
                            LoopState::Next n;
                            QHash<QString, int> counts = s.hookBlockCounts;
                            counts.insert(key, count);
                            n.hookBlockCounts = counts;
                            n.stopHookActive = true;
                            // The hook's feedback starts a new answer, which gets its own three
                            // recovery attempts.
                            n.maxOutputTokensRecoveryCount = 0;
                            s = s.next(LoopTransitionKind::stopHookBlocking, n);
                            continue;
                        }
                    }
                }
            }

            // Token budget.
            if (options.tokenBudgetCheck && getFeatureValue<bool>(QStringLiteral("token_budget"), true)) {
                if (const auto decision = options.tokenBudgetCheck(service_.turnOutputTokens())) {
                    if (!decision->logLine.isEmpty())
                        service_.log(decision->logLine);
                    if (decision->nudge) {
                        service_.incrementBudgetContinuationCount();
                        // The nudge goes into the history as a meta message and makes the model
                        // keep working although its answer was complete.
                        history << metaMessage(*decision->nudge);
                        LoopState::Next n;
                        n.maxOutputTokensRecoveryCount = 0;
                        // A continued turn can grow the prompt again, so it may use another forced
                        // compaction.
                        n.hasAttemptedReactiveCompact = false;
                        s = s.next(LoopTransitionKind::tokenBudgetContinuation, n);
                        continue;
                    }
                }
            }
            break;
        }

        // Runs after a normal end of the loop. The early returns above skip it, apart from the
        // withheld reply, which calls the trigger itself. An exception from either trigger is
        // caught below and fails the run.
        if (options.memoryExtractTrigger)
            options.memoryExtractTrigger(history, service_.lastSystemPrompt,
                                         [onEvent](std::shared_ptr<const SystemMessage> m) { onEvent(AgentSystemMessageEvent(m)); });
        if (options.promptSuggestionTrigger)
            options.promptSuggestionTrigger(history, service_.lastUsage);
    } catch (...) {
        failure = std::current_exception();
    }
    // Placed after the try block so that it covers success and failure alike, before the stored
    // exception leaves.
    finishRun();
    if (failure)
        std::rethrow_exception(failure);
    co_return lastContent;
}

// Collects the tools, builds the system prompt, packs the messages for the configured protocol and
// streams the reply. view and onEvent are references held across suspensions, so the caller must
// keep both alive until the task is done. The service's lastSystemPrompt and lastToolSchemas are
// updated on the way.
Task<LlmResponse> QueryLoop::callLlm(QList<MessagePtr>& view, std::optional<TurnCancelToken> cancelToken, const AgentEventCallback& onEvent,
                                     QString instructions, std::optional<qint64> maxTokens)
{
    const auto& options = service_.options();
    const ToolFilterContext filter = options.toolFilterContextProvider ? options.toolFilterContextProvider() : ToolFilterContext{};
    queryCheckpoint(QStringLiteral("query_tool_schema_build_start"));
    QStringList visibleNames;
    // Stays unset when no tool is visible, so the request then carries no tool list rather than an
    // empty one.
    std::optional<Json> schemas;
    if (options.toolRegistry) {
        const QSet<QString> discovered = options.discoveredToolNamesProvider ? options.discoveredToolNamesProvider() : QSet<QString>();
        const auto visible = options.toolRegistry->visibleTools(filter);
        if (!visible.isEmpty()) {
            schemas = Json::array();
            for (const auto& tool : visible) {
                visibleNames << tool->name();
                // A deferred tool sends a stub until its name is among the discovered ones, then
                // its full schema. Its name is in visibleNames either way.
                schemas->push_back(tool->shouldDefer() && !discovered.contains(tool->name()) ? tool->toDeferredStubSchema()
                                                                                              : tool->toOpenAiSchema());
            }
        }
    }
    queryCheckpoint(QStringLiteral("query_tool_schema_build_end"));

    // The built prompt depends on the names of the visible tools, so this has to follow the schema
    // loop.
    QString systemPrompt;
    if (systemPrompt_)
        systemPrompt = *systemPrompt_;
    else
        systemPrompt = co_await service_.buildSystemPrompt(visibleNames);
    // Kept for later readers; run hands it to the memory extraction when the turn ends.
    service_.lastSystemPrompt = systemPrompt;
    service_.lastToolSchemas = schemas;

    // Drained before the request list is put together, so the responses of asynchronous hooks go
    // out with this very call.
    if (const QList<MessagePtr> pending = drainAsyncHookResponses(service_.sessionId()); !pending.isEmpty()) {
        service_.log(QStringLiteral("    async hook responses: %1").arg(pending.size()));
        view << pending;
    }

    // A separate list, so that the instructions can lead the request without entering the view or
    // the history.
    QList<MessagePtr> requestMessages;
    if (!instructions.isEmpty()) {
        requestMessages << metaMessage(
            QStringLiteral("<system-reminder>\nAs you answer the user's questions, you can use the following context:\n# instructions\n") +
            instructions +
            QStringLiteral("\n\nIMPORTANT: this context may or may not be relevant to your tasks. You should not respond to this context "
                           "unless it is highly relevant to your task.\n</system-reminder>"));
    }
    // Only the newest browser state goes out; older ones in the history are stale.
    requestMessages << projectBrowserStateForRequest(view, options.browserStateTextBuilder, visibleNames);

    const ChatEndpoint endpoint = service_.endpoint();
    const std::shared_ptr<const MessagePacker> packer = service_.packer();
    // Null for a run without a token. With one, the client gets the turn's stop directly and can
    // end the request while no events arrive.
    std::shared_ptr<AbortSignal> signal = cancelToken ? std::make_shared<AbortSignal>(cancelToken->signal()) : nullptr;
    QElapsedTimer watch;

    // When both clients are configured this one is used, because the branch returns.
    if (endpoint.openAi) {
        queryCheckpoint(QStringLiteral("query_message_normalization_start"));
        watch.start();
        const Json packed = co_await packer->packOpenAi(requestMessages);
        service_.log(QStringLiteral("    packOpenAi %1ms (msgs=%2, history=%3)").arg(watch.elapsed()).arg(packed.size()).arg(view.size()));
        queryCheckpoint(QStringLiteral("query_message_normalization_end"));
        // Checked before the system message goes in below, which would hide an empty conversation.
        requirePacked(packed.empty(), service_, "packOpenAi", view);
        Json messages = Json::array();
        if (!systemPrompt.isEmpty())
            messages.push_back(Json{{"role", "system"}, {"content", systemPrompt}});
        for (const Json& m : packed)
            messages.push_back(m);
        // Has to come before messages is moved into the arguments further down.
        dumpPrompt(service_, Json{{"client", "openai"}, {"messages", messages}, {"tool_names", visibleNames}});
        queryCheckpoint(QStringLiteral("query_api_request_sent"));
        OpenAiClient::StreamArgs args;
        fillStreamArgs(args, service_, maxTokens, signal, schemas);
        args.messages = std::move(messages);
        // Restarted so that the logged time covers the stream and leaves out the packing measured
        // above.
        watch.restart();
        service_.enterAwait(TurnAwait::modelReply);
        auto stream = endpoint.openAi->chatCompletionStream(std::move(args));
        LlmResponse response = co_await consumeStream(stream, cancelToken, onEvent);
        service_.log(QStringLiteral("    http(openai) stream %1ms").arg(watch.elapsed()) +
                     (maxTokens ? QStringLiteral(" \xC2\xB7 cap=%1").arg(*maxTokens) : QString()));
        co_return response;
    }
    // Thrown like a failed model call, so run reports it as an error event and ends the turn.
    if (!endpoint.rarudarud)
        throw std::logic_error("AiService has no chat client configured.");

    queryCheckpoint(QStringLiteral("query_message_normalization_start"));
    watch.start();
    RarudarudPack pack = co_await packer->packRarudarud(requestMessages);
    service_.log(QStringLiteral("    packRarudarud %1ms (msgs=%2, history=%3)").arg(watch.elapsed()).arg(pack.messages.size()).arg(view.size()));
    queryCheckpoint(QStringLiteral("query_message_normalization_end"));
    requirePacked(pack.messages.empty(), service_, "packRarudarud", view);
    // The system prompt travels in cacheableSystemBlocks on this protocol, so the pack's own
    // system field is cleared and the prompt has one source.
    pack.system.reset();
    QStringList blocks;
    if (!systemPrompt.isEmpty())
        blocks << systemPrompt;
    dumpPrompt(service_, Json{{"client", "rarudarud"},
                              {"cacheable_system_blocks", blocks},
                              {"system", nullptr},
                              {"messages", pack.messages},
                              {"tool_names", visibleNames}});
    queryCheckpoint(QStringLiteral("query_api_request_sent"));
    RarudarudChatClient::StreamArgs args;
    fillStreamArgs(args, service_, maxTokens, signal, schemas);
    args.cacheableSystemBlocks = blocks;
    // Moved last, after the empty check and the prompt dump have read the pack.
    args.pack = std::move(pack);
    watch.restart();
    service_.enterAwait(TurnAwait::modelReply);
    auto stream = endpoint.rarudarud->chatCompletionStream(std::move(args));
    // From here both protocols behave alike: the same events, the same handling of a stop and the
    // same response type for run.
    LlmResponse response = co_await consumeStream(stream, cancelToken, onEvent);
    service_.log(QStringLiteral("    http(rarudarud) stream %1ms").arg(watch.elapsed()) +
                 (maxTokens ? QStringLiteral(" \xC2\xB7 cap=%1").arg(*maxTokens) : QString()));
    co_return response;
}

} // namespace tallisk
