/*
 * Supports the turn loop around its model calls and tool batches. One group of methods prepares
 * hook dispatches: the common input fields, the options with a progress listener, and the call
 * into the dispatcher held by the service. Another turns hook results and error texts into agent
 * events and error kinds. The rest moves messages into the conversation: queued commands are
 * drained, repeated attachments recognised, reminders appended and snipped ids recorded. The
 * lasting state, such as the queue and the snipped ids, belongs to the service and not to the
 * loop.
 */
#include "query_loop.h"

#include "feature_flags.h"
#include "query/command_queue.h"
#include "query_engine/ai_service.h"
#include "utils/messages.h"
#include "utils/permissions/permission_mode.h"

#include <QtCore/QDebug>

namespace tallisk {

// bundle() and dispatchHooks() dereference the registry and the dispatcher without a test of their
// own, so ask this before calling either.
bool QueryLoop::hooksOn() const
{
    return service_.options().hookDispatcher && service_.options().hookRegistryRef;
}

HookEventBundle QueryLoop::bundle(HookEvent event) const
{
    return service_.options().hookRegistryRef->bundleFor(event, service_.sessionId());
}

HookBase QueryLoop::hookBase() const
{
    HookBase base;
    const std::optional<QvPermissionContext> context = service_.permissionContext();
    // An empty directory in the context counts as none and falls back to the project root. With no
    // provider either, the field stays unset.
    if (context && !context->workingDirectory.isEmpty())
        base.workingDirectory = context->workingDirectory;
    else if (service_.options().projectRootProvider)
        base.workingDirectory = service_.options().projectRootProvider(service_.projectId());
    if (context)
        base.permissionMode = permissionModeWireName(context->mode);
    base.transcriptPath = service_.transcriptPath();
    return base;
}

void QueryLoop::fillHookBase(HookInput& input, bool withMode) const
{
    const HookBase base = hookBase();
    input.sessionId = service_.sessionId();
    input.cwd = base.workingDirectory;
    input.transcriptPath = base.transcriptPath;
    // Without the mode the field stays unset in the input; the PermissionDenied input is built
    // that way.
    if (withMode)
        input.permissionMode = base.permissionMode;
}

HookProgressListener QueryLoop::hookProgressBridge(const AgentEventCallback& onEvent)
{
    // The callback is captured by copy, so the listener stays usable after the caller's reference
    // is gone.
    return [onEvent](HookEvent event, const QString& name, const QString& label, std::optional<HookOutcome> outcome) {
        std::optional<QString> outcomeName;
        if (outcome)
            outcomeName = hookOutcomeName(*outcome);
        onEvent(AgentHookProgressEvent(HookEventX::wireName(event), name, label, outcomeName));
    };
}

HookDispatchOptions QueryLoop::hookOptions(const AgentEventCallback& onEvent, std::optional<AbortSignal> signal) const
{
    HookDispatchOptions o;
    o.progressListener = hookProgressBridge(onEvent);
    o.requestPrompt = service_.hookPromptHandler;
    o.signal = std::move(signal);
    return o;
}

Task<AggregatedHookResult> QueryLoop::dispatchHooks(HookInputPtr input, const HookEventBundle& bundle, QString matchQuery,
                                                    HookDispatchOptions options) const
{
    return service_.options().hookDispatcher->dispatch(std::move(input), bundle.internalHooks, std::move(matchQuery), bundle.pluginHooks,
                                                       bundle.userHooks, std::move(options));
}

QString QueryLoop::hookErrorKind(const QString& errorText)
{
    // The first match wins, so the order of the tests matters: "503 unauthorized" gives
    // authentication_failed, because the authentication words are looked for before the server
    // codes.
    const QString t = errorText.toLower();
    if (t.contains(u"max_output_tokens"))
        return QStringLiteral("max_output_tokens");
    if (t.contains(u"401") || t.contains(u"unauthor") || t.contains(u"auth"))
        return QStringLiteral("authentication_failed");
    if (t.contains(u"429") || t.contains(u"rate_limit") || t.contains(u"rate limit"))
        return QStringLiteral("rate_limit");
    if (t.contains(u"500") || t.contains(u"502") || t.contains(u"503") || t.contains(u"server"))
        return QStringLiteral("server_error");
    return QStringLiteral("unknown");
}

void QueryLoop::emitHookSystemMessages(const AggregatedHookResult& result, const AgentEventCallback& onEvent)
{
    // System messages travel as error events too; only the non-blocking errors get the "Hook
    // error: " prefix.
    for (const QString& m : result.systemMessages)
        onEvent(AgentErrorEvent(m));
    for (const QString& e : result.nonBlockingErrors)
        onEvent(AgentErrorEvent(QStringLiteral("Hook error: ") + e));
}

QList<MessagePtr> QueryLoop::drainQueuedCommands()
{
    CommandQueue& queue = service_.commandQueue();
    QList<QueuedCommandPtr> taken;
    // Slash commands and bash input stay in the queue. The rest is collected first and removed
    // afterwards, so the queue does not change during this walk.
    for (const QueuedCommandPtr& c : queue.getCommandsByMaxPriority(QueuePriority::next))
        if (!CommandQueue::isSlashCommand(*c) && c->mode != CommandMode::bash)
            taken << c;
    QList<MessagePtr> out;
    for (const QueuedCommandPtr& c : taken) {
        queue.remove({c});
        // A prepared message goes out as it is; otherwise one is built from the command's text and
        // keeps its meta flag.
        if (c->preparedMessage) {
            out << c->preparedMessage;
        } else {
            auto m = std::make_shared<UserMessage>(c->value);
            m->isMeta = c->isMeta;
            out << m;
        }
    }
    return out;
}

bool QueryLoop::isDuplicateAttachment(const Attachment& attachment, const QList<MessagePtr>& history)
{
    // These types are never treated as duplicates, so they can be sent again with the same
    // content.
    static const QStringList resent{QStringLiteral("task_reminder"), QStringLiteral("plan_mode"), QStringLiteral("plan_mode_reentry"),
                                    QStringLiteral("plan_mode_exit")};
    const QString type = attachment.type();
    if (resent.contains(type))
        return false;
    // Entries before the newest compact boundary never reach the model again, so an attachment
    // seen only there must be sent anew.
    const qsizetype start = compactCutoffIndex(history);
    // Only the newest attachment of the same type decides. With A and then B of one type in the
    // history, a new A is compared with B, differs, and is sent again.
    for (qsizetype i = history.size() - 1; i >= start; --i) {
        const auto* a = messageAs<AttachmentMessage>(history[i]);
        if (!a || !a->attachment || a->attachment->type() != type)
            continue;
        return toJsonText(a->attachment->toJson()) == toJsonText(attachment.toJson());
    }
    return false;
}

std::shared_ptr<const UserMessage> QueryLoop::appendMemoryAttachment(QList<MessagePtr>& history, const QString& text)
{
    // The returned message is the same object the history now holds, not a copy.
    auto m = std::make_shared<UserMessage>(QStringLiteral("<system-reminder>\n") + text + QStringLiteral("\n</system-reminder>"));
    m->isMeta = true;
    history << m;
    return m;
}

void QueryLoop::handleSnipDispatchResults(const QList<std::pair<ToolCall, DispatchResult>>& pairs, const QList<MessagePtr>& history,
                                          const AgentEventCallback& onEvent)
{
    bool any = false;
    // This is a reference into the service, so ids add up over batches and a repeated id is stored
    // once.
    QSet<QString>& snipped = service_.snippedUuids();
    for (const auto& [call, result] : pairs) {
        if (call.name != u"snip_tool" || !result.snippedUuids || result.snippedUuids->isEmpty())
            continue;
        for (const QString& id : *result.snippedUuids)
            snipped.insert(id);
        onEvent(AgentSnipBoundaryEvent(*result.snippedUuids, result.snipReason));
        if (isAiPromptLogEnabled())
            qDebug().noquote() << QStringLiteral("[TIMING][ai]   snip_tool boundary: %1 uuid(s) marked (cumulative: %2)")
                                      .arg(result.snippedUuids->size())
                                      .arg(snipped.size());
        any = true;
    }
    // One reset is enough for the whole batch, however many snip calls it held.
    if (any)
        service_.snipNudgeState().resetAnchor(history);
}

} // namespace tallisk
