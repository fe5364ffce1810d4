/*
 * Runs one turn of a conversation from the user's message to the final text. sendMessage() wraps
 * the turn in a diagnostic operation and a counting callback, and runTurn() prepares the message
 * list in a fixed order: compaction, image pre-analysis, skill listing, session start messages and
 * prompt hooks, before it hands over to QueryLoop. These steps change the caller's list in place,
 * so it must stay alive until the task ends. State such as the command queue and the compaction
 * failures lives in the scope when there is one, otherwise in the service. The remaining methods
 * wrap optional callbacks and supply a default where none is set.
 */
#include "query_engine/ai_service.h"

#include "feature_flags.h"
#include "query/command_queue.h"
#include "query_loop.h"
#include "services/diagnostics/diagnostics.h"
#include "services/dodedov_chat/message_packer.h"
#include "services/state/session_cost_accumulator.h"
#include "tool_registry.h"
#include "tools/extra_message.h"
#include "utils/exception_text.h"
#include "utils/hooks/hook_dispatcher.h"
#include "utils/i18n/i18n.h"
#include "utils/hooks/hook_input.h"
#include "utils/hooks/hook_registry.h"
#include "utils/hooks/outside_loop.h"
#include "utils/messages.h"
#include "utils/permissions/permission_engine.h"
#include "utils/permissions/permission_mode.h"
#include "utils/query_profiler.h"
#include "utils/stack_trace.h"

#include <QtCore/QDebug>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace tallisk {

namespace {

QString stackText()
{
    return stackTraceLines(32).join(u'\n');
}

// The meta flag matters: without it isRealPrompt() would take a hook's text for the user's own
// question.
std::shared_ptr<UserMessage> metaMessage(const QString& text)
{
    auto m = std::make_shared<UserMessage>(text);
    m->isMeta = true;
    return m;
}

// Tool results and delivered files also travel as UserMessage, so the type alone does not tell
// what the user wrote. Messages of other types fail the cast and give false.
bool isRealPrompt(const MessagePtr& m)
{
    const auto* u = messageAs<UserMessage>(m);
    return u && !u->isMeta && !u->toolCallId && !u->isToolDelivery;
}

// The user's newest own message, none when a compaction summary is newer.
MessagePtr lastUserPrompt(const QList<MessagePtr>& messages)
{
    for (qsizetype i = messages.size() - 1; i >= 0; --i) {
        const auto* u = messageAs<UserMessage>(messages[i]);
        // Tested before isRealPrompt(), which does not look at this flag and could take the
        // summary for a prompt. With a prompt, a summary and a reply in that order, the result is
        // null.
        if (u && u->isCompactSummary)
            return nullptr;
        if (isRealPrompt(messages[i]))
            return messages[i];
    }
    return nullptr;
}

// Shared by the emitter, which fills it in while the turn runs, and sendMessage(), which reads it
// for the final record.
struct TurnCounters {
    int agentErrorCount = 0;
    int toolFailureCount = 0;
    int blockedOrCancelledToolCount = 0;
    // Holds the number of the iteration that started last and is set, not counted up; 0 means that
    // the loop reported none.
    int iteration = 0;
};

// Wraps the consumer's callback so that an event is first written to diagnostics and counted, then
// passed on unchanged. The counters are held by shared pointer, because the callback may be copied
// and its copies must add to the same numbers.
AgentEventCallback countingEmitter(AgentEventCallback onEvent, DiagnosticOperation op, std::shared_ptr<TurnCounters> counters)
{
    return [onEvent = std::move(onEvent), op, counters](const AgentEvent& event) {
        const QString opId = op.id();
        switch (event.kind()) {
        case AgentEventKind::subagentStart: {
            const auto* e = event.as<AgentSubagentStartEvent>();
            Diagnostics::record(QStringLiteral("query.subagent_start"),
                                Json{{"agent_id", e->agentId}, {"parent_tool_call_id", e->parentToolCallId}, {"sidechain_path", e->sidechainPath},
                                     {"agent_type", e->agentType}, {"is_async", e->isAsync}},
                                nullptr, {}, opId);
            break;
        }
        case AgentEventKind::hookBlock: {
            const auto* e = event.as<AgentHookBlockEvent>();
            // The event has no iteration of its own, so the number comes from the last
            // iterationStart seen.
            Diagnostics::record(QStringLiteral("query.hook_block"),
                                Json{{"hook_name", e->hookName}, {"attempt", e->attempt}, {"iteration", counters->iteration}}, nullptr, {}, opId);
            break;
        }
        case AgentEventKind::compactError: {
            const auto* e = event.as<AgentCompactErrorEvent>();
            const auto* ep = std::get_if<std::exception_ptr>(&e->error);
            Diagnostics::record(QStringLiteral("query.compact_error"), Json::object(), ep ? *ep : nullptr, e->stackTrace.value_or(QString()), opId);
            break;
        }
        case AgentEventKind::permissionAsk:
            op.checkpoint(QStringLiteral("permission_wait"), Json{{"tool_call_id", event.as<AgentPermissionAskEvent>()->toolCallId}});
            break;
        case AgentEventKind::error: {
            const auto* e = event.as<AgentErrorEvent>();
            ++counters->agentErrorCount;
            op.checkpoint(QStringLiteral("agent_error"));
            // The variant holds one of the two, so one pointer is null: a text goes into the
            // fields, an exception is passed as such.
            const auto* ep = std::get_if<std::exception_ptr>(&e->error);
            const auto* text = std::get_if<QString>(&e->error);
            Diagnostics::record(QStringLiteral("query.agent_error"), text ? Json{{"error", *text}} : Json::object(), ep ? *ep : nullptr,
                                e->stackTrace.value_or(QString()), opId);
            break;
        }
        case AgentEventKind::toolResultMessage:
            // The checkpoint is taken before the consumer sees the message, so it can only say
            // that the message was emitted, not that it was stored.
            op.checkpoint(QStringLiteral("transcript_emitted"), Json{{"message_id", event.as<AgentToolResultMessageEvent>()->message->uuid},
                                                                      {"iteration", counters->iteration},
                                                                      {"persisted", false}});
            break;
        case AgentEventKind::assistantMessage:
            op.checkpoint(QStringLiteral("transcript_emitted"), Json{{"message_id", event.as<AgentAssistantMessageEvent>()->message->uuid},
                                                                      {"iteration", counters->iteration},
                                                                      {"persisted", false}});
            break;
        case AgentEventKind::toolResult: {
            const auto* e = event.as<AgentToolResultEvent>();
            // A result that is no object, or has no "ok", counts as a success.
            const bool failed = e->result.is_object() && e->result.value("ok", true) == false;
            // Codes for calls that were stopped or refused rather than tried and failed.
            static const QStringList blockedCodes{QStringLiteral("Interrupted"), QStringLiteral("AbortedBySiblingFailure"),
                                                  QStringLiteral("PermissionDenied"), QStringLiteral("HookDenied"),
                                                  QStringLiteral("HookStoppedContinuation")};
            // For a result that is no object both sides of the next test are end(), so it is never
            // taken as blocked.
            const auto errorIt = e->result.is_object() ? e->result.find("error") : e->result.end();
            const bool blocked = errorIt != e->result.end() && errorIt->is_string()
                                 && blockedCodes.contains(QString::fromStdString(errorIt->get<std::string>()));
            // {"ok": false, "error": "PermissionDenied"} raises the blocked count, while the same
            // result with a code outside the list raises the failure count. The difference shows
            // at the end of the turn: blocked calls alone do not make it "completed_with_errors".
            if (failed && blocked)
                ++counters->blockedOrCancelledToolCount;
            else if (failed)
                ++counters->toolFailureCount;
            op.checkpoint(QStringLiteral("tool_result"), Json{{"iteration", counters->iteration},
                                                              {"tool_call_id", e->toolCallId},
                                                              {"tool_failed", failed && !blocked},
                                                              {"blocked_or_cancelled", failed && blocked},
                                                              {"result_truncated", e->resultTruncated}});
            break;
        }
        case AgentEventKind::toolCall: {
            const auto* e = event.as<AgentToolCallEvent>();
            op.checkpoint(QStringLiteral("tool_dispatch"), Json{{"iteration", counters->iteration}, {"tool", e->call.name}, {"tool_call_id", e->call.id}});
            break;
        }
        case AgentEventKind::iterationStart: {
            const auto* e = event.as<AgentIterationStartEvent>();
            // Set before the event is passed on, so that records of later events carry the new
            // number.
            counters->iteration = e->iteration;
            op.checkpoint(QStringLiteral("iteration"),
                          Json{{"iteration", e->iteration}, {"transition", e->transition ? Json(e->transition->name()) : Json(nullptr)}});
            break;
        }
        case AgentEventKind::thinking: op.checkpoint(QStringLiteral("model_wait")); break;
        case AgentEventKind::hookProgress: {
            const auto* e = event.as<AgentHookProgressEvent>();
            Diagnostics::record(QStringLiteral("query.hook_progress"),
                                Json{{"hook_event", e->hookEvent}, {"hook_name", e->hookName},
                                     {"outcome", e->outcome.value_or(QStringLiteral("running"))}, {"iteration", counters->iteration}},
                                nullptr, {}, opId);
            break;
        }
        default: break;
        }
        // Reached for every kind, including those the switch leaves alone. It comes last, so the
        // record exists even if the consumer throws.
        onEvent(event);
    };
}

} // namespace

// text_ is made from message_, since the parameter has been moved from by then. Members are
// initialized in the order of their declaration, so message_ must be declared before text_.
UserPromptSubmitBlockedException::UserPromptSubmitBlockedException(QString message, std::optional<QString> blockedPromptUuid)
    : message_(std::move(message)), uuid_(std::move(blockedPromptUuid)), text_(message_.toStdString())
{
}

AiService::AiService(AiServiceOptions options) : options_(std::move(options))
{
    // An accumulator passed in wins, then the scope's, then a new one. The token methods below use
    // the pointer without a check and rely on this.
    if (!options_.costAccumulator)
        options_.costAccumulator = options_.scope ? options_.scope->costAccumulator : std::make_shared<SessionCostAccumulator>();
    engine_ = options_.permissionEngine;
    // Writes to the user's own notes pass without a question.
    if (!engine_ && options_.toolRegistry)
        engine_ = std::make_shared<const PermissionEngine>(options_.toolRegistry, userInternalPlaces(options_.userIdProvider));
    // The logger captures this. The call also creates the service's own queue when there is no
    // scope.
    commandQueue().setOperationLogger([this](QueueOperation op, const std::optional<QString>& text) {
        log(QStringLiteral("[queue] ") + queueOperationText(op) + (text && !text->isEmpty() ? QStringLiteral(" ") + *text : QString()));
    });
}

AiService::~AiService()
{
    // The scope's queue can outlive the service, and its logger would then call into a destroyed
    // object.
    if (options_.scope)
        options_.scope->commandQueue->setOperationLogger({});
}

CommandQueue& AiService::commandQueue()
{
    if (options_.scope)
        return *options_.scope->commandQueue;
    // Made once and then kept, so that references handed out earlier stay valid.
    if (!ownQueue_)
        ownQueue_ = std::make_shared<CommandQueue>();
    return *ownQueue_;
}

// With a scope the set is shared with whoever else uses that scope and lasts beyond this service;
// without one it ends with the service. The two methods below follow the same rule.
QSet<QString>& AiService::snippedUuids()
{
    return options_.scope ? options_.scope->snippedUuids : ownSnipped_;
}

SnipNudgeState& AiService::snipNudgeState()
{
    return options_.scope ? options_.scope->snipNudgeState : ownSnipNudge_;
}

AutoCompactTrackingState& AiService::autoCompactState()
{
    return options_.scope ? options_.scope->autoCompactState : ownCompactState_;
}

// Prefers the endpoint that runTurn() fixed for the turn, so a model switched halfway does not
// take effect before the next turn. Outside a turn it asks the provider, and it throws when
// neither gives one.
ChatEndpoint AiService::endpoint() const
{
    if (resolvedEndpoint)
        return *resolvedEndpoint;
    if (options_.endpointProvider)
        if (auto e = options_.endpointProvider())
            return *e;
    throw std::logic_error("No chat endpoint resolved for the conversation model");
}

// Looks in the same order as endpoint() but reports a missing model as an empty value, which lets
// maybeAutoCompact() skip its work instead of failing.
std::optional<AiModel> AiService::activeModel() const
{
    if (resolvedEndpoint)
        return resolvedEndpoint->model;
    if (options_.endpointProvider)
        if (auto e = options_.endpointProvider())
            return e->model;
    return std::nullopt;
}

std::shared_ptr<const MessagePacker> AiService::packer() const
{
    // The provider needs an endpoint, so with a provider set this call can throw as endpoint()
    // does. A provider that returns null leads to the shared default.
    if (options_.packerProvider)
        if (auto p = options_.packerProvider(endpoint()))
            return p;
    static const auto fallback = std::make_shared<const DefaultMessagePacker>();
    return fallback;
}

// The difference to the last snapshot: with 1200 tokens at the snapshot and 1500 now, the turn has
// used 300.
qint64 AiService::turnOutputTokens() const
{
    return options_.costAccumulator->totalOutputTokens() - turnStartOutputTokens;
}

// Sets the starting point for turnOutputTokens(). The continuation count is reset along with it,
// since it belongs to the same span.
void AiService::snapshotOutputTokensForTurn()
{
    turnStartOutputTokens = options_.costAccumulator->totalOutputTokens();
    budgetContinuationCount = 0;
}

// An empty id stands for no session: transcriptPath() then gives none, and runTurn() skips the
// session start messages.
QString AiService::sessionId() const
{
    return options_.sessionIdProvider ? options_.sessionIdProvider() : QString();
}

QString AiService::userId() const
{
    return options_.userIdProvider ? options_.userIdProvider() : QString();
}

QString AiService::projectId() const
{
    return options_.projectIdProvider ? options_.projectIdProvider() : QString();
}

std::optional<QString> AiService::transcriptPath() const
{
    const QString id = sessionId();
    if (id.isEmpty())
        return std::nullopt;
    return transcriptPathFor(id);
}

std::optional<QvPermissionContext> AiService::permissionContext() const
{
    return options_.permissionContextProvider ? options_.permissionContextProvider() : std::nullopt;
}

void AiService::log(const QString& text) const
{
    // Checked here, not by the callers, so their text is put together even when the log is off.
    if (!isAiPromptLogEnabled())
        return;
    if (options_.logSink)
        options_.logSink(QStringLiteral("[TIMING][ai] ") + text);
    else
        qDebug().noquote() << QStringLiteral("[TIMING][ai] ") + text;
}

// Instructions are optional: a builder that throws costs the turn its instructions and a log line,
// not the turn.
Task<QString> AiService::safeBuildInstructions()
{
    if (!options_.instructionsBuilder)
        co_return QString();
    try {
        co_return co_await options_.instructionsBuilder();
    } catch (...) {
        log(QStringLiteral("    instructions failed: ") + exceptionText(std::current_exception()));
        co_return QString();
    }
}

Task<MemoryAttachmentRecord> AiService::safeBuildMemoryAttachment(QStringList recentTools, AbortSignal signal, QString query)
{
    if (!options_.memoryAttachmentBuilder)
        co_return MemoryAttachmentRecord{};
    // The builder outlives nothing of the driver but its own copy.
    auto builder = options_.memoryAttachmentBuilder;
    // Past this point no member is used, not even the log in the handler, so a failure yields an
    // empty record without a trace.
    try {
        co_return co_await builder(std::move(recentTools), std::move(signal), std::move(query));
    } catch (...) {
        co_return MemoryAttachmentRecord{};
    }
}

// Takes the history by value, so the builder keeps its own list while the turn's list changes. A
// failure is logged and gives no attachments.
Task<QList<AttachmentPtr>> AiService::buildAttachments(QList<MessagePtr> history)
{
    if (!options_.attachmentsBuilder)
        co_return QList<AttachmentPtr>{};
    try {
        co_return co_await options_.attachmentsBuilder(std::move(history));
    } catch (...) {
        log(QStringLiteral("    attachments failed: ") + exceptionText(std::current_exception()));
        co_return QList<AttachmentPtr>{};
    }
}

// Unlike the builders above, this one catches nothing: a failure to build the system prompt
// reaches the caller.
Task<QString> AiService::buildSystemPrompt(QStringList visibleToolNames)
{
    if (!options_.systemPromptBuilder)
        co_return QString();
    co_return co_await options_.systemPromptBuilder(std::move(visibleToolNames));
}

MessagePtr AiService::extraToChatMessage(const ExtraMessage& extra) const
{
    // A converter from the options replaces the default below entirely, flags included.
    if (options_.extraToChatMessage)
        return options_.extraToChatMessage(extra);
    auto m = std::make_shared<UserMessage>(extra.caption);
    // Both flags are carried over because isRealPrompt() reads them; without them a delivered file
    // could pass for the user's newest question.
    m->isMeta = extra.isMeta;
    m->isToolDelivery = extra.isToolDelivery;
    m->photoRefs = extra.photoRefs;
    m->fileRefs = extra.fileRefs;
    return m;
}

// Walks back from the newest message and lists each name once. The limit of 10 is tested between
// messages, not within one: with 9 names found, a message with 3 new ones brings the list to 12.
QStringList AiService::recentToolNames(const QList<MessagePtr>& history) const
{
    QStringList names;
    for (qsizetype i = history.size() - 1; i >= 0 && names.size() < 10; --i)
        if (const auto* a = messageAs<AssistantMessage>(history[i]))
            if (const auto calls = a->toolCalls())
                for (const ToolCall& c : *calls)
                    if (!names.contains(c.name))
                        names << c.name;
    return names;
}

// Stops at the newest real prompt even when its text is empty, as with a message of only images,
// and does not fall back to an older one.
QString AiService::extractMemoryQuery(const QList<MessagePtr>& history)
{
    for (qsizetype i = history.size() - 1; i >= 0; --i)
        if (isRealPrompt(history[i]))
            return messageAs<UserMessage>(history[i])->text.trimmed();
    return {};
}

Task<QString> AiService::sendMessage(TurnCancelToken cancelToken, QList<MessagePtr>& messages, bool runPromptHooks, AgentEventCallback onEvent)
{
    const QString sid = sessionId();
    const QString uid = userId();
    // Read before this turn sets its own context, so that a turn started inside another one
    // records the outer ids as its parent. At the top level they are null.
    const Json parent = Diagnostics::context();
    const DiagnosticOperation op =
        Diagnostics::startOperation(QStringLiteral("query.turn"), Json{{"session_id", sid}, {"count", messages.size()}});
    auto counters = std::make_shared<TurnCounters>();
    const AgentEventCallback emit = countingEmitter(std::move(onEvent), op, counters);
    const Json contextFields{{"session_id", sid},
                             {"user_id", uid},
                             {"turn_id", op.id()},
                             {"parent_turn_id", parent.value("turn_id", Json(nullptr))},
                             {"parent_session_id", parent.value("session_id", Json(nullptr))}};

    QString finalText;
    // Kept instead of rethrown at once, so that the closing steps below run for failed and blocked
    // turns too.
    std::exception_ptr failure;
    bool blocked = false;
    try {
        // The task is created inside the context, so that what runs in it is recorded under this
        // turn's ids.
        Task<QString> turn = Diagnostics::withContext(contextFields, [&] { return runTurn(cancelToken, messages, runPromptHooks, emit, op); });
        finalText = co_await std::move(turn);
    } catch (const UserPromptSubmitBlockedException&) {
        failure = std::current_exception();
        blocked = true;
    } catch (...) {
        failure = std::current_exception();
    }
    // Called however the turn ended, and before the operation is closed.
    if (options_.turnEnded)
        options_.turnEnded();
    if (failure) {
        op.finish(blocked ? QStringLiteral("blocked") : QStringLiteral("failure"), Json::object(), failure, stackText());
        std::rethrow_exception(failure);
    }
    const bool withErrors = counters->agentErrorCount > 0 || counters->toolFailureCount > 0;
    // A cancelled turn returns normally, mostly with an empty text, so the token has to be asked
    // to tell it from a success.
    op.finish(cancelToken.isCancelled() ? QStringLiteral("cancelled") : QStringLiteral("success"),
              Json{{"count", messages.size()},
                   {"agent_error_count", counters->agentErrorCount},
                   {"tool_failure_count", counters->toolFailureCount},
                   {"blocked_or_cancelled_tool_count", counters->blockedOrCancelledToolCount},
                   {"iterations", counters->iteration},
                   {"response_chars", finalText.size()},
                   {"response_empty", finalText.trimmed().isEmpty()},
                   {"completion_status", withErrors ? "completed_with_errors" : "completed"},
                   {"task_correctness", "not_evaluated"}});
    co_return finalText;
}

// Prepares the list and runs the loop. The order of the steps counts, as later ones work on the
// list that earlier ones leave. A cancelled token ends the turn with an empty text, not with an
// exception.
Task<QString> AiService::runTurn(TurnCancelToken cancelToken, QList<MessagePtr>& messages, bool runPromptHooks, AgentEventCallback emit,
                                 DiagnosticOperation op)
{
    if (!options_.endpointProvider)
        throw std::logic_error("No chat endpoint resolved for the conversation model");
    // Asked anew for every turn, so a model changed between turns is picked up here and then stays
    // fixed.
    resolvedEndpoint = options_.endpointProvider();
    if (!resolvedEndpoint)
        throw std::logic_error("No chat endpoint resolved for the conversation model");

    // This block only describes the turn for diagnostics; if it throws, that is recorded and the
    // turn goes on.
    try {
        const std::optional<QvPermissionContext> context = permissionContext();
        auto orNull = [](const std::optional<QString>& v) { return v ? Json(*v) : Json(nullptr); };
        Json fields{{"model_id", resolvedEndpoint->model.id},
                    {"persona_id", orNull(options_.activePersonaIdProvider ? options_.activePersonaIdProvider() : std::nullopt)},
                    {"user_id", userId()},
                    {"project_id", projectId()}};
        if (context) {
            QStringList always(context->alwaysAllowTools.begin(), context->alwaysAllowTools.end());
            // Sorted so that the same set of tools gives the same list in each record.
            always.sort();
            fields["working_directory"] = context->workingDirectory;
            fields["permission_mode"] = permissionModeValueName(context->mode);
            fields["auto_mode_active"] = context->autoModeActive;
            fields["always_allow_tools"] = always;
            fields["avoid_permission_prompts"] = context->shouldAvoidPermissionPrompts;
        } else {
            // The keys are written as null so that the record has the same shape with and without
            // a permission context.
            for (const char* key : {"working_directory", "permission_mode", "auto_mode_active", "always_allow_tools", "avoid_permission_prompts"})
                fields[key] = nullptr;
        }
        op.checkpoint(QStringLiteral("effective_configuration"), fields);
    } catch (...) {
        Diagnostics::record(QStringLiteral("diagnostics.turn_configuration_failed"), Json::object(), std::current_exception(), stackText());
    }

    op.checkpoint(QStringLiteral("compact"));
    // Comes before anything is inserted, so the skill listing and session start messages land in
    // the compacted list and are not summarized away. It returns normally when cancelled, hence
    // the check after it.
    co_await maybeAutoCompact(messages, emit, false, cancelToken);
    if (cancelToken.isCancelled())
        co_return QString();

    op.checkpoint(QStringLiteral("vision_preanalysis"));
    if (options_.visionPreAnalysis) {
        // Stored first, since what follows depends on whether the user had stopped the turn: then
        // the error is only a result of stopping and the answer is empty.
        std::exception_ptr visionError;
        try {
            enterAwait(TurnAwait::visionPreAnalysis);
            co_await options_.visionPreAnalysis(&messages, std::make_shared<AbortSignal>(cancelToken.signal()));
        } catch (...) {
            visionError = std::current_exception();
        }
        if (visionError && cancelToken.isCancelled())
            co_return QString();
        if (visionError) {
            log(QStringLiteral("    vision pre-analysis failed: ") + exceptionText(visionError));
            // The consumer is told through the event and the caller through the exception; both
            // are needed, as they take separate paths.
            emit(AgentErrorEvent(visionError, stackText()));
            std::rethrow_exception(visionError);
        }
    }

    injectSkillListing(messages);

    const QString sid = sessionId();
    if (!sid.isEmpty()) {
        const QList<MessagePtr> startMessages = drainSessionStartHookMessages(sid);
        if (!startMessages.isEmpty()) {
            // Front of what the model sees: after the newest compact boundary, not before it.
            qsizetype at = compactCutoffIndex(messages);
            // Raising the index after each insert keeps the order: with a cutoff of 3, two
            // messages go to 3 and 4.
            for (const MessagePtr& m : startMessages)
                messages.insert(at++, m);
        }
    }

    if (runPromptHooks) {
        op.checkpoint(QStringLiteral("user_prompt_hooks"));
        // The last step before the loop, so a prompt that a hook blocks does not enter it.
        co_await runUserPromptSubmitHooks(messages, cancelToken);
        if (cancelToken.isCancelled())
            co_return QString();
    }

    op.checkpoint(QStringLiteral("loop"));
    // The loop object lives in this coroutine's frame, which the co_await below keeps until the
    // run is over. Returning the loop's task without awaiting it would leave it pointing to a
    // destroyed object.
    QueryLoop loop(*this);
    co_return co_await loop.run(emit, messages, cancelToken);
}

// Puts the listing right before the newest user message, so the question stays after it. The
// builder sees the whole list and may return nothing, in which case the messages stay as they are.
void AiService::injectSkillListing(QList<MessagePtr>& messages)
{
    if (!options_.skillListingBuilder)
        return;
    std::optional<QString> persona = options_.activePersonaIdProvider ? options_.activePersonaIdProvider() : std::nullopt;
    const QList<MessagePtr> listing = options_.skillListingBuilder(messages, persona.value_or(QStringLiteral("general")));
    if (listing.isEmpty())
        return;
    const auto content = listing.first()->content();
    log(QStringLiteral("    skill listing injected: %1 chars").arg(content ? content->size() : 0));
    // Used when no such message is found: the listing then goes to the end.
    qsizetype at = messages.size();
    for (qsizetype i = messages.size() - 1; i >= 0; --i) {
        const auto* u = messageAs<UserMessage>(messages[i]);
        if (u && !u->isMeta && !u->toolCallId) {
            at = i;
            break;
        }
    }
    // With a question, a reply and a second question, the index is 2 and the listing lands between
    // the reply and the second question.
    for (const MessagePtr& m : listing)
        messages.insert(at++, m);
}

// Shows the newest prompt to the hooks and acts on their answer: a block removes the prompt and
// throws, a stop throws and leaves the list alone, and other output is appended as meta messages
// for the model.
Task<void> AiService::runUserPromptSubmitHooks(QList<MessagePtr>& messages, TurnCancelToken cancelToken)
{
    if (!options_.hookDispatcher || !options_.hookRegistryRef)
        co_return;
    const HookEventBundle bundle = options_.hookRegistryRef->bundleFor(HookEvent::userPromptSubmit, sessionId());
    if (bundle.isEmpty())
        co_return;
    // An index rather than a pointer, since a block erases from this position. It is used again
    // after the await, so nothing else may insert or remove messages before it while the hooks
    // run.
    qsizetype promptIndex = -1;
    for (qsizetype i = messages.size() - 1; i >= 0; --i)
        if (isRealPrompt(messages[i])) {
            promptIndex = i;
            break;
        }
    const auto* promptMessage = promptIndex >= 0 ? messageAs<UserMessage>(messages[promptIndex]) : nullptr;
    const QString prompt = promptMessage ? promptMessage->text : QString();
    // A prompt of only images or files is still the user's prompt: the check sees it, with no text.
    const bool attachesSomething = promptMessage && ((promptMessage->photoRefs && !promptMessage->photoRefs->isEmpty()) ||
                                                     (promptMessage->fileRefs && !promptMessage->fileRefs->isEmpty()));
    // Also covers a list without any prompt, so promptIndex is valid from here on.
    if (prompt.isEmpty() && !attachesSomething)
        co_return;

    const std::optional<QvPermissionContext> context = permissionContext();
    // The permission context's folder comes first, then the project root; with neither, the hooks
    // get no folder.
    std::optional<QString> cwd;
    if (context && !context->workingDirectory.isEmpty())
        cwd = context->workingDirectory;
    else if (options_.projectRootProvider)
        cwd = options_.projectRootProvider(projectId());
    auto input = std::make_shared<UserPromptSubmitInput>();
    input->sessionId = sessionId();
    input->cwd = cwd;
    input->transcriptPath = transcriptPath();
    if (context)
        input->permissionMode = permissionModeWireName(context->mode);
    input->prompt = prompt;
    HookDispatchOptions dispatchOptions;
    dispatchOptions.requestPrompt = hookPromptHandler;
    dispatchOptions.signal = cancelToken.signal();
    enterAwait(TurnAwait::promptHooks);
    Task<AggregatedHookResult> dispatching = options_.hookDispatcher->dispatch(input, bundle.internalHooks, QString(), bundle.pluginHooks,
                                                                               bundle.userHooks, dispatchOptions);
    const AggregatedHookResult result = co_await std::move(dispatching);
    if (cancelToken.isCancelled())
        co_return; // stopped: the prompt stays, and a hook cut short blocks nothing
    for (const QString& m : result.systemMessages)
        log(QStringLiteral("  UserPromptSubmit hook systemMessage: ") + m);
    for (const QString& e : result.nonBlockingErrors)
        log(QStringLiteral("  UserPromptSubmit hook non-blocking error: ") + e);
    // Tested before preventContinuation, so a result with both is handled as a block. Of several
    // blocking errors the first one gives the reason.
    if (result.hasBlock()) {
        const QString reason = result.blockingErrors.isEmpty() ? QStringLiteral("User prompt blocked") : result.blockingErrors.first();
        // Copied before the erase, which may destroy the message. It tells the caller which prompt
        // is gone.
        const QString uuid = messages[promptIndex]->uuid;
        // Everything after the prompt goes with it, as it belongs to the same question; messages
        // before it stay.
        messages.erase(messages.begin() + promptIndex, messages.end());
        // Shown to the user as it is: in the interface language, with what they wrote.
        throw UserPromptSubmitBlockedException(
            I("UserPromptSubmit operation blocked by hook:\n{reason}\n\nOriginal prompt: {prompt}", {{"reason", reason}, {"prompt", prompt}}), uuid);
    }
    // Here the prompt stays in the list, so the exception names no uuid.
    if (result.preventContinuation)
        throw UserPromptSubmitBlockedException(result.stopReason ? I("Operation stopped by hook: {reason}", {{"reason", *result.stopReason}})
                                                                 : I("Operation stopped by hook"));
    // Appended after the prompt and marked as meta, so a later search still finds the user's own
    // message.
    if (!result.additionalContexts.isEmpty())
        messages << metaMessage(QStringLiteral("<system-reminder>\nUserPromptSubmit hook additional context: ") +
                                result.additionalContexts.join(u'\n') + QStringLiteral("\n</system-reminder>"));
    for (const QString& out : result.outputs)
        messages << metaMessage(QStringLiteral("<system-reminder>\nUserPromptSubmit hook success: ") + out + QStringLiteral("\n</system-reminder>"));
}

// Estimates the tokens in use and, from the threshold on, replaces the model's view of the history
// by a summary. Failures are reported as events and not thrown, so the turn goes on with the list
// as it was. With force the threshold is ignored, but not the checks at the top.
Task<void> AiService::maybeAutoCompact(QList<MessagePtr>& messages, AgentEventCallback onEvent, bool force,
                                       std::optional<TurnCancelToken> cancelToken)
{
    const std::optional<AiModel> model = activeModel();
    // After three failures in a row no more attempts are made, forced ones included; a successful
    // compaction sets the count back to 0.
    if (!options_.compaction || !options_.compaction->compact || !model || autoCompactState().consecutiveFailures >= 3 || messages.isEmpty())
        co_return;
    const qsizetype boundary = compactCutoffIndex(messages);
    // Messages already covered by the last usage figure are not estimated again. With a count of 6
    // the loop starts at index 7; with -1 it starts at the boundary. A newer boundary wins over
    // both.
    const qsizetype start = std::max(boundary, lastUsageMessageCount >= 0 ? lastUsageMessageCount + 1 : qsizetype(0));
    qint64 estimate = lastUsage ? lastUsage->contextTokens() : 0;
    for (qsizetype i = start; i < messages.size(); ++i) {
        const MessagePtr& m = messages[i];
        QString summary;
        if (const auto* u = messageAs<UserMessage>(m)) {
            summary = (u->toolCallId ? QStringLiteral("tool") : QStringLiteral("user")) + u':' + u->text;
            if (u->photoRefs && !u->photoRefs->isEmpty())
                summary += QStringLiteral(" [%1 photo(s)]").arg(u->photoRefs->size());
        } else {
            // An attachment adds just the label to the estimate, not its content.
            summary = QStringLiteral("assistant:") + (m->kind() == MessageKind::attachment ? QString() : m->content().value_or(QString()));
            if (const auto* a = messageAs<AssistantMessage>(m))
                if (const auto calls = a->toolCalls())
                    for (const ToolCall& c : *calls)
                        summary += QStringLiteral(" tool=") + c.name + QStringLiteral(" args=") + c.arguments;
        }
        // Takes four characters as one token: "user:hello" has 10, which gives 2.5 and rounds to
        // 3.
        estimate += qint64(std::round(summary.size() / 4.0));
    }
    // Without a threshold function the limit is 0, and an estimate of 0 or more already reaches
    // it.
    const qint64 threshold = options_.compaction->threshold ? options_.compaction->threshold(*model) : 0;
    if (!force && estimate < threshold)
        co_return;

    onEvent(AgentCompactStartEvent());
    std::exception_ptr error;
    try {
        CompactRequest request;
        request.history = messages;
        // The part since the newest boundary, next to the full history above.
        request.afterBoundary = messages.mid(boundary);
        request.estimate = estimate;
        request.threshold = threshold;
        request.sessionId = sessionId();
        request.projectId = projectId();
        request.transcriptPath = transcriptPath();
        request.force = force;
        if (cancelToken)
            request.signal = std::make_shared<AbortSignal>(cancelToken->signal());
        enterAwait(TurnAwait::compaction);
        Task<CompactionResult> compacting = options_.compaction->compact(std::move(request));
        // The list is changed only after the result is there, so a failed or cancelled compaction
        // leaves no half-replaced history.
        const CompactionResult result = co_await std::move(compacting);
        // What the user asked last stays word for word after the summary: a summary alone would
        // leave the model without the question it is to answer.
        QList<MessagePtr> keep = result.messagesToKeep;
        if (const MessagePtr ask = lastUserPrompt(messages)) {
            // Compared by uuid, because the compaction may return a copy and not the same object.
            const bool kept = std::any_of(keep.cbegin(), keep.cend(), [&](const MessagePtr& m) { return m->uuid == ask->uuid; });
            if (!kept)
                keep.prepend(ask);
        }
        if (!keep.isEmpty()) {
            QSet<QString> kept;
            for (const MessagePtr& m : keep)
                kept.insert(m->uuid);
            // Kept messages leave their old place before they are appended again, or they would
            // appear twice. A list of A, reply and B with nothing else to keep becomes A, reply,
            // boundary, summary, B.
            messages.removeIf([&](const MessagePtr& m) { return kept.contains(m->uuid); });
        }
        // The boundary goes in before the summary, so that a search for the newest boundary leaves
        // the summary in view. Either may be null and is then skipped.
        for (const MessagePtr& m : {result.boundaryMessage, result.summaryMessage})
            if (m)
                messages << m;
        messages << keep;
        if (result.skillsMessage)
            messages << result.skillsMessage;
        messages << result.attachments << result.hookResults;
        // The figure and its index describe the old list; kept, they would make the next estimate
        // too high and start it at the wrong message.
        lastUsage.reset();
        lastUsageMessageCount = -1;
        autoCompactState().consecutiveFailures = 0;
        onEvent(AgentCompactDoneEvent());
    } catch (...) {
        error = std::current_exception();
    }
    if (error && cancelToken && cancelToken->isCancelled())
        co_return; // stopped: not a failure, and the turn ends at its next check
    if (error) {
        // Counts towards the three failures that end further attempts.
        autoCompactState().noteFailure();
        onEvent(AgentCompactErrorEvent(error, stackText()));
        // The error event carries the exception and stack for diagnostics; this notice gives the
        // user the reason in the interface language.
        auto notice = std::make_shared<SystemMessage>(SystemSubtype::informational);
        notice->text = I(QStringLiteral("The conversation could not be compacted: {reason}"), {{QStringLiteral("reason"), exceptionText(error)}});
        onEvent(AgentSystemMessageEvent(notice));
    }
}

} // namespace tallisk
