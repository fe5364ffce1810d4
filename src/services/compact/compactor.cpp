/*
 * Builds the messages that stand in for a conversation once a model has summarised it, and
 * separately blanks old tool results in place. A full compaction lets PreCompact hooks add
 * instructions, flattens the visible messages to role-and-text entries, asks the summariser, with
 * a shorter list after a too-long error, and checks the reply. Only an accepted summary leads on
 * to the boundary and summary messages, the restored files, the SessionStart and PostCompact hooks
 * and the skills entry. The read-file state is shared with the caller and is emptied on the way.
 */
#include "services/compact/compactor.h"

#include "query/read_file_state.h"
#include "services/compact/compact_prompt.h"
#include "services/compact/token_estimation.h"
#include "services/dodedov_chat/tool_category.h"
#include "services/state/session_scope.h"
#include "types/attachment.h"
#include "utils/hooks/hook_dispatcher.h"
#include "utils/hooks/hook_input.h"
#include "utils/hooks/hook_registry.h"
#include "utils/hooks/outside_loop.h"
#include "utils/async/abort_signal.h"
#include "utils/error.h"
#include "utils/i18n/i18n.h"
#include "utils/messages.h"

#include <algorithm>
#include <stdexcept>

namespace tallisk {

namespace {

// Counts the retries after the first attempt, so the summariser runs at most four times.
constexpr int kMaxPromptTooLongRetries = 3;
constexpr int kMaxFilesToRestore = 5;
// cutForCompaction applies this limit to skills as well as files.
constexpr qint64 kMaxTokensPerFile = 5000;
constexpr qint64 kFileTokenBudget = 50000;
constexpr qint64 kSkillTokenBudget = 25000;
// The cut text plus its notice comes to 20,000 characters in both cases.
constexpr qsizetype kFileCut = 19907;
constexpr qsizetype kSkillCut = 19900;

const TokenEstimator kEstimator;

MessagePtr metaUserMessage(const QString& text)
{
    auto m = std::make_shared<UserMessage>(text);
    m->isMeta = true;
    return m;
}

// Replaces photos by text markers, since the summary request carries text only. A message "look"
// with images 1 and 2 becomes "look\n[Image #1] [Image #2]"; without text, only the markers
// remain.
QList<MessagePtr> stripImages(const QList<MessagePtr>& view)
{
    QList<MessagePtr> out;
    for (const MessagePtr& m : view) {
        const auto* u = messageAs<UserMessage>(m);
        if (!u || !u->photoRefs || u->photoRefs->isEmpty()) {
            out << m;
            continue;
        }
        QStringList tokens;
        for (const ChatImageRef& image : *u->photoRefs)
            tokens << QStringLiteral("[Image #%1]").arg(image.index);
        const QString text = (u->text.isEmpty() ? QString() : u->text + QLatin1Char('\n')) + tokens.join(QLatin1Char(' '));
        // A new message is built because the history still points at the original, which must keep
        // its photos.
        auto copy = std::make_shared<UserMessage>(text);
        copy->uuid = u->uuid;
        copy->timestamp = u->timestamp;
        copy->parentUuid = u->parentUuid;
        copy->isMeta = u->isMeta;
        copy->isVisibleInTranscriptOnly = u->isVisibleInTranscriptOnly;
        copy->isCompactSummary = u->isCompactSummary;
        out << copy;
    }
    return out;
}

// A reply such as "lol" or "ok" summarises nothing: replacing the conversation by it would lose
// the conversation. A CJK character carries about what a short word does.
bool isSummaryText(const QString& summary)
{
    // A letter or digit weighs 1 and a CJK character 3, so "lol" comes to 3 and fails, while four
    // Han characters reach 12 and pass. Spaces and punctuation weigh nothing, and the "Summary:"
    // heading is removed first so that it cannot lift a short reply over the limit.
    constexpr int kMinimumWeight = 12;
    QString body = summary;
    if (body.startsWith(QStringLiteral("Summary:")))
        body = body.mid(8);
    int weight = 0;
    for (const QChar c : std::as_const(body)) {
        if (c.script() == QChar::Script_Han || c.script() == QChar::Script_Hiragana || c.script() == QChar::Script_Katakana ||
            c.script() == QChar::Script_Hangul)
            weight += 3;
        else if (c.isLetterOrNumber())
            weight += 1;
    }
    return weight >= kMinimumWeight;
}

QString orEmptyMarker(const QString& text) { return text.isEmpty() ? QStringLiteral("(empty)") : text; }

// An empty given path counts as none. With no path for the session either, the hook gets an empty
// string.
QString hookTranscriptPath(const std::optional<QString>& given, const QString& sessionId)
{
    if (given && !given->isEmpty())
        return *given;
    return transcriptPathFor(sessionId).value_or(QString());
}

// Over 5,000 rough tokens: the first `keep` characters and the notice.
QString cutForCompaction(const QString& content, qsizetype keep, const QString& notice)
{
    // The estimate decides whether to cut, but the cut itself is by characters. Content at exactly
    // the limit stays whole.
    if (kEstimator.roughTokenCountForString(content) <= kMaxTokensPerFile)
        return content;
    return content.left(keep) + notice;
}

// Gives the model back its most recently read files as messages, and empties the shared read
// state. The clone must come before the clear, as the entries are read from it afterwards.
QList<MessagePtr> restoreFiles(ReadFileState& state)
{
    const ReadFileState copy = state.clone();
    state.clear();
    struct Candidate {
        QString path;
        ReadFileEntry entry;
    };
    QList<Candidate> candidates;
    for (const QString& path : copy.keys()) {
        // Partial views, entries with a content hash and memory notes are not restored, yet they
        // leave the read state with the rest.
        const std::optional<ReadFileEntry> e = copy.get(path);
        if (e && !e->isPartialView && e->contentSha256.isEmpty() && !isMemoryNotePath(path))
            candidates << Candidate{path, *e};
    }
    // Newest first, so the limits below fall on the files read longest ago.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.entry.timestamp > b.entry.timestamp; });
    QList<MessagePtr> out;
    qint64 total = 0;
    // The limit counts candidates looked at, not files restored: one skipped for the budget still
    // uses up one of the five places.
    for (qsizetype i = 0; i < std::min<qsizetype>(candidates.size(), kMaxFilesToRestore); ++i) {
        const QString content = cutForCompaction(
            candidates.at(i).entry.content, kFileCut,
            QStringLiteral("\n\n[... file content truncated for compaction; use Read on the path if you need the full text]"));
        const qint64 tokens = kEstimator.roughTokenCountForString(content);
        if (total + tokens > kFileTokenBudget)
            continue;
        total += tokens;
        // The two-argument arg() fills both places in one pass, so a "%1" or "%2" inside the
        // file's content stays as it is.
        out << metaUserMessage(QStringLiteral("<file path=\"%1\">\n%2\n</file>").arg(candidates.at(i).path, content));
    }
    return out;
}

// Gathers the invoked skills into one meta message, newest first within the token budget. Null
// means there is nothing to add: no state, no skills, or none that fit.
MessagePtr invokedSkillsEntry(const SessionSkillState* state)
{
    if (!state)
        return nullptr;
    QList<InvokedSkillInfo> skills = state->getInvokedSkillsForAgent().values();
    if (skills.isEmpty())
        return nullptr;
    std::stable_sort(skills.begin(), skills.end(), [](const InvokedSkillInfo& a, const InvokedSkillInfo& b) { return a.invokedAt > b.invokedAt; });
    QStringList blocks;
    QList<InvokedSkill> records;
    qint64 total = 0;
    for (const InvokedSkillInfo& s : skills) {
        const QString content = cutForCompaction(
            s.content, kSkillCut,
            QStringLiteral("\n\n[... skill content truncated for compaction; use Read on the skill path if you need the full text]"));
        const qint64 tokens = kEstimator.roughTokenCountForString(content);
        // A smaller, older skill may still fit after a large one is skipped.
        if (total + tokens > kSkillTokenBudget)
            continue;
        // Only accepted skills count. Five skills of 5,000 tokens fill the 25,000 exactly and all
        // fit; a sixth is skipped.
        total += tokens;
        blocks << QStringLiteral("<skill name=\"%1\" path=\"%2\">\n%3\n</skill>").arg(s.commandName, s.skillRoot, content);
        // The record holds the cut content, so it matches the text shown to the model.
        records << InvokedSkill{s.commandName, s.skillRoot, content};
    }
    if (blocks.isEmpty())
        return nullptr;
    auto m = std::make_shared<UserMessage>(blocks.join(QStringLiteral("\n\n")));
    m->isMeta = true;
    m->invokedSkills = records;
    return m;
}

// Compaction runs inside a turn: its hooks end with the turn's stop.
HookDispatchOptions stoppedBy(const std::shared_ptr<AbortSignal>& signal)
{
    HookDispatchOptions o;
    // Without a signal the options keep their default one.
    if (signal)
        o.signal = *signal;
    return o;
}

} // namespace

// Flattens the conversation to plain text entries, with tool calls and results written out as
// bracketed text instead of structured blocks. Messages that are neither user nor assistant
// messages are passed over.
Json Compactor::packForSummary(const QList<MessagePtr>& view)
{
    Json packed = Json::array();
    for (const MessagePtr& m : view) {
        if (const auto* u = messageAs<UserMessage>(m)) {
            // A tool result travels as a user message with a toolCallId. Empty text becomes
            // "(empty)", so no user entry has empty content.
            if (u->toolCallId)
                packed.push_back({{"role", "user"},
                                  {"content", QStringLiteral("[tool_result name=\"%1\"]: %2")
                                                  .arg(u->toolName.value_or(QStringLiteral("unknown")), orEmptyMarker(u->text))}});
            else
                packed.push_back({{"role", "user"}, {"content", orEmptyMarker(u->text)}});
        } else if (const auto* a = messageAs<AssistantMessage>(m)) {
            // Text comes first, then one line per tool call. An assistant message with neither
            // adds no entry.
            QStringList lines;
            if (const std::optional<QString> text = a->content(); text && !text->isEmpty())
                lines << *text;
            for (const ToolCall& call : a->toolCalls().value_or(QList<ToolCall>()))
                lines << QStringLiteral("[tool_use name=\"%1\" input=%2]").arg(call.name, call.arguments);
            if (!lines.isEmpty())
                packed.push_back({{"role", "assistant"}, {"content", lines.join(QLatin1Char('\n'))}});
        }
    }
    return packed;
}

// Drops about a fifth of the entries from the front after a too-long error. The last entry is the
// summary request and must survive, so n - 1 counts the conversation alone; with one conversation
// entry or none there is nothing to give up and the result is empty.
std::optional<Json> Compactor::truncateHeadForRetry(const Json& packed)
{
    const qsizetype n = qsizetype(packed.size());
    if (n - 1 <= 1)
        return std::nullopt;
    // For 12 entries, 11 * 0.2 = 2.2 drops 2. For 3 entries, 0.4 rounds down to 0 and is raised to
    // 1, which leaves one conversation entry and the request.
    const qsizetype drop = std::clamp<qsizetype>(qsizetype((n - 1) * 0.2), 1, n - 2);
    Json out = Json::array();
    for (qsizetype i = drop; i < n; ++i)
        out.push_back(packed.at(std::size_t(i)));
    // The cut can land just before an assistant entry; the marker keeps the list opening with a
    // user entry and tells the model that earlier text is gone.
    if (out.front().value("role", std::string()) != "user")
        out.insert(out.begin(), Json{{"role", "user"}, {"content", "[earlier conversation truncated for compaction retry]"}});
    return out;
}

// Turns hook results into lines for display, in the order of the results, such as "PreCompact
// [name] failed: reason". Successes show their output and failures their error text, both trimmed;
// blank text leaves just the status.
QStringList Compactor::hookDisplayLines(const QString& eventName, const AggregatedHookResult& result)
{
    QStringList lines;
    for (const HookExecutionResult& r : result.results) {
        const QString head = eventName + QStringLiteral(" [") + r.hookName + QStringLiteral("] ");
        const QString out = r.stdoutText.value_or(QString()).trimmed();
        const QString err = r.errorText.value_or(QString()).trimmed();
        switch (r.outcome) {
        case HookOutcome::success:
            lines << (out.isEmpty() ? QString(head + QStringLiteral("completed successfully"))
                                    : QString(head + QStringLiteral("completed successfully: ") + out));
            break;
        // A blocking result is only reported here: compactConversation goes on after it.
        case HookOutcome::blocking:
        case HookOutcome::nonBlockingError:
            lines << (err.isEmpty() ? QString(head + QStringLiteral("failed")) : QString(head + QStringLiteral("failed: ") + err));
            break;
        case HookOutcome::cancelled: lines << head + QStringLiteral("failed: Hook cancelled"); break;
        case HookOutcome::asyncDetached: lines << head + QStringLiteral("completed successfully"); break;
        }
    }
    return lines;
}

MessagePtr Compactor::buildPlanModeAttachment(bool planExists, const QString& planFilePath)
{
    return std::make_shared<AttachmentMessage>(std::make_shared<PlanModeAttachment>(PlanReminderType::full, planFilePath, planExists));
}

// Runs the SessionStart hooks with "compact" as their source and returns what they say as meta
// user messages. The list is empty when hooks are not set up or none is registered for the event.
Task<QList<MessagePtr>> Compactor::runSessionStartHooks(std::shared_ptr<const HookDispatcher> dispatcher,
                                                        std::shared_ptr<const HookRegistry> registry, QString sessionId,
                                                        std::shared_ptr<AbortSignal> signal)
{
    QList<MessagePtr> out;
    if (!dispatcher || !registry)
        co_return out;
    const HookEventBundle bundle = registry->bundleFor(HookEvent::sessionStart, sessionId);
    if (bundle.isEmpty())
        co_return out;
    auto input = std::make_shared<SessionStartInput>();
    input->source = QStringLiteral("compact");
    input->sessionId = sessionId;
    input->transcriptPath = transcriptPathFor(sessionId);
    Task<AggregatedHookResult> dispatching =
        dispatcher->dispatch(input, bundle.internalHooks, QStringLiteral("compact"), bundle.pluginHooks, bundle.userHooks, stoppedBy(signal));
    const AggregatedHookResult result = co_await std::move(dispatching);
    // Each output becomes its own message, while the additional contexts are joined into a single
    // one after them.
    for (const QString& output : result.outputs)
        out << metaUserMessage(output);
    if (!result.additionalContexts.isEmpty())
        out << metaUserMessage(result.additionalContexts.join(QStringLiteral("\n\n")));
    co_return out;
}

// Runs one full compaction. It throws CancelledError on a stop seen around the summary call, and
// an Error when there is nothing to summarise or the reply cannot serve as a summary. These checks
// come before the read state is cleared, so a rejected summary leaves it untouched.
Task<CompactionResult> Compactor::compactConversation(QList<MessagePtr> history, std::shared_ptr<const HookDispatcher> dispatcher,
                                                      std::shared_ptr<const HookRegistry> registry, bool isAuto, qint64 preTokens,
                                                      std::shared_ptr<ReadFileState> readFileState, QString sessionId,
                                                      std::shared_ptr<const SessionSkillState> skillState, CompactOptions options) const
{
    QStringList displayLines;
    const QString trigger = isAuto ? QStringLiteral("auto") : QStringLiteral("manual");
    const bool hooks = dispatcher && registry;
    std::optional<QString> instructions = options.customInstructions;

    if (hooks) {
        const HookEventBundle bundle = registry->bundleFor(HookEvent::preCompact, sessionId);
        if (!bundle.isEmpty()) {
            auto input = std::make_shared<PreCompactInput>();
            input->trigger = trigger;
            input->customInstructions = options.customInstructions;
            input->sessionId = sessionId;
            input->transcriptPath = hookTranscriptPath(options.transcriptPath, sessionId);
            Task<AggregatedHookResult> dispatching =
                dispatcher->dispatch(input, bundle.internalHooks, trigger, bundle.pluginHooks, bundle.userHooks, stoppedBy(options.signal));
            const AggregatedHookResult pre = co_await std::move(dispatching);
            // Only non-empty output of successful hooks becomes instructions. It follows the
            // user's own after a blank line: "keep names" and hook text "keep paths" give "keep
            // names\n\nkeep paths".
            QStringList outputs;
            for (const HookExecutionResult& r : pre.results)
                if (r.outcome == HookOutcome::success && r.stdoutText && !r.stdoutText->isEmpty())
                    outputs << *r.stdoutText;
            const QString hookText = outputs.join(QStringLiteral("\n\n"));
            const QString given = instructions.value_or(QString());
            if (!given.isEmpty() && !hookText.isEmpty())
                instructions = given + QStringLiteral("\n\n") + hookText;
            else if (!hookText.isEmpty())
                instructions = hookText;
            displayLines << hookDisplayLines(QStringLiteral("PreCompact"), pre);
        }
    }

    // From here on the view is what gets summarised and counted.
    const QList<MessagePtr> view = stripImages(filterLlmView(history));
    if (view.isEmpty())
        throw Error(ErrorKind::generic, QStringLiteral("Compactor: LLM view is empty — nothing to summarise."), QStringLiteral("compact_empty_view"));

    Json packed = packForSummary(view);
    // The request must be the last entry, because truncateHeadForRetry cuts from the front and
    // relies on it.
    packed.push_back({{"role", "user"}, {"content", buildCompactPrompt(instructions)}});

    QString raw;
    // The loop ends with a reply or by throwing. Only a too-long error leads to another round, and
    // only while retries and entries to drop remain.
    for (int retries = 0;; ++retries) {
        std::exception_ptr failure;
        try {
            if (options.signal && options.signal->isAborted())
                throw CancelledError();
            // The list is not moved into the call, since a failure needs it again for shortening.
            Task<QString> call = summariser_(packed, options.signal);
            raw = co_await std::move(call);
            break;
        } catch (...) {
            failure = std::current_exception();
        }
        // Checked before the error is judged, so a failure that comes with a stop is reported as a
        // cancellation and not retried.
        if (options.signal && options.signal->isAborted())
            throw CancelledError();
        if (retries >= kMaxPromptTooLongRetries || !isPromptTooLongError(failure))
            std::rethrow_exception(failure);
        std::optional<Json> shorter = truncateHeadForRetry(packed);
        if (!shorter)
            std::rethrow_exception(failure);
        packed = std::move(*shorter);
    }

    // A stop may arrive while the reply comes in; the summary is then discarded.
    if (options.signal && options.signal->isAborted())
        throw CancelledError();
    // An analysis or summary left open is a reply cut short, whatever its finish reason said.
    if (raw.count(QLatin1String("<analysis>")) > raw.count(QLatin1String("</analysis>"))
        || raw.count(QLatin1String("<summary>")) > raw.count(QLatin1String("</summary>")))
        throw Error(ErrorKind::generic, I(QStringLiteral("The model's summary was cut off before it ended.")), QStringLiteral("compact_summary_cut"));
    const QString summary = formatCompactSummary(raw);
    // Tested before the length check, so a reply with nothing in it gets its own message and code.
    if (summary.isEmpty())
        throw Error(ErrorKind::generic, I(QStringLiteral("The model returned an empty summary.")), QStringLiteral("compact_empty_summary"));
    if (!isSummaryText(summary))
        throw Error(ErrorKind::generic, I(QStringLiteral("The model's summary is too short to stand for the conversation: \"{summary}\"."),
                                          {{QStringLiteral("summary"), summary.left(80)}}),
                    QStringLiteral("compact_no_summary"));
    // A refusal or any other reply without its summary block summarises nothing.
    if (!raw.contains(QLatin1String("</summary>")))
        throw Error(ErrorKind::generic, I(QStringLiteral("The model's reply holds no summary of the conversation.")), QStringLiteral("compact_no_summary"));

    auto boundary = std::make_shared<SystemMessage>(SystemSubtype::compactBoundary);
    boundary->text = QStringLiteral("Conversation compacted");
    // The count is of messages in the filtered view, not the whole history, and does not shrink
    // when retries dropped entries from the request.
    boundary->payload = Json{{"trigger", trigger}, {"pre_tokens", preTokens}, {"messages_summarized", qint64(view.size())}};

    auto summaryMessage = std::make_shared<UserMessage>(
        getCompactUserSummaryMessage(summary, options.suppressFollowUpQuestions, options.transcriptPath));
    summaryMessage->isCompactSummary = true;
    summaryMessage->isVisibleInTranscriptOnly = true;

    CompactionResult result;
    result.boundaryMessage = boundary;
    result.summaryMessage = summaryMessage;
    result.preTokens = preTokens;
    result.messagesSummarized = view.size();
    // This clears the caller's read state, so it has to wait until the summary has passed its
    // checks.
    if (readFileState)
        result.attachments = restoreFiles(*readFileState);

    // SessionStart hooks run before the PostCompact ones, and their messages go into the result;
    // their outcomes are not added to the display lines.
    Task<QList<MessagePtr>> sessionStart = runSessionStartHooks(dispatcher, registry, sessionId, options.signal);
    result.hookResults = co_await std::move(sessionStart);

    if (hooks) {
        const HookEventBundle bundle = registry->bundleFor(HookEvent::postCompact, sessionId);
        if (!bundle.isEmpty()) {
            auto input = std::make_shared<PostCompactInput>();
            input->trigger = trigger;
            // The hook sees the formatted summary, without the model's analysis.
            input->compactSummary = summary;
            input->sessionId = sessionId;
            input->transcriptPath = hookTranscriptPath(options.transcriptPath, sessionId);
            Task<AggregatedHookResult> dispatching =
                dispatcher->dispatch(input, bundle.internalHooks, trigger, bundle.pluginHooks, bundle.userHooks, stoppedBy(options.signal));
            const AggregatedHookResult post = co_await std::move(dispatching);
            displayLines << hookDisplayLines(QStringLiteral("PostCompact"), post);
        }
    }

    result.skillsMessage = invokedSkillsEntry(skillState.get());
    if (!displayLines.isEmpty())
        result.hookDisplayText = displayLines.join(QLatin1Char('\n'));
    co_return result;
}

// Blanks older tool results directly in the given list, walking from the newest message back. With
// results of Read, Grep, Edit and Bash, oldest first, Bash and Edit stay and Grep and Read are
// blanked.
MicrocompactResult Microcompactor::clearOldToolResults(QList<MessagePtr>& history)
{
    static const QStringList kCleared{"Read", "Write", "Edit", "Grep", "Glob", "WebFetch", "Bash", "PowerShell"};
    static const QString kPlaceholder = QStringLiteral("[Old tool result content cleared]");
    int kept = 0;
    for (qsizetype i = history.size() - 1; i >= 0; --i) {
        const auto* u = messageAs<UserMessage>(history.at(i));
        if (!u || !u->toolCallId)
            continue;
        // The two newest results are kept whatever their tool, so one from a tool outside the list
        // also takes a place.
        if (kept < 2) {
            ++kept;
            continue;
        }
        // Results already blanked are skipped, so a repeated run does not replace them again.
        if (!kCleared.contains(u->toolName.value_or(QString())) || u->text == kPlaceholder)
            continue;
        // A new message takes the slot, so other holders of the old pointer keep the full text.
        // The toolCallId is carried over so that the result still answers its call.
        auto cleared = std::make_shared<UserMessage>(kPlaceholder);
        cleared->toolCallId = u->toolCallId;
        cleared->toolName = u->toolName;
        cleared->timestamp = u->timestamp;
        history[i] = cleared;
    }
    return {};
}

} // namespace tallisk
