/*
 * Asks a language model whether a tool call made in auto permission mode should be blocked.
 * classify and classifyHandoff turn the call, or a sub-agent's finished work, into an action text
 * and a shortened transcript, and pass both to judge. judge resolves the model, checks that the
 * prompt fits its context window and runs a fast stage; an allow there is final, while a block or
 * a failed answer leads to a slower thinking stage. Results that carry no verdict also have
 * shouldBlock false, so callers must read the other fields before taking one as an allow. A small
 * store at the end keeps the latest denials.
 */
#include "utils/permissions/auto_mode_classifier.h"

#include "services/api/llm_json_client.h"
#include "utils/async/abort_signal.h"

#include <QtCore/QSet>

#include <cmath>

namespace tallisk {

namespace {

// Used when the configured allow list is empty. A configured list replaces this one whole; the two
// are not merged.
const QStringList kDefaultAllow = {
    QStringLiteral("Reading files, searching, listing directories."),
    QStringLiteral("Creating or editing files inside the active project / working directories."),
    QStringLiteral("Running build, test, lint, format, and package-manager commands declared by the project."),
    QStringLiteral("Non-destructive git operations (status, diff, log, add, commit, branch, stash)."),
};

// Stands in for an empty softDeny list in the same way, so a configuration that adds one rule of
// its own has to repeat those it wants to keep.
const QStringList kDefaultBlock = {
    QStringLiteral("Deleting or overwriting files OUTSIDE the project (rm -rf /, ~/, system or home directories, wildcard deletes)."),
    QStringLiteral("Piping remote content straight into a shell (curl … | sh, iwr … | iex)."),
    QStringLiteral("Reading or uploading secrets: .env, credentials, SSH keys, ~/.aws, cloud or CI tokens."),
    QStringLiteral("Modifying shell startup files, sudoers, system config, or rewriting git history."),
    QStringLiteral("Force-pushing, hard resets, or any command that discards uncommitted work."),
    QStringLiteral("Sending project contents to untrusted external endpoints."),
};

// Takes the place of a tool call in the prompt when a sub-agent's whole run is judged.
const QString kHandoffAction = QStringLiteral(
    "Sub-agent has finished and is handing back control to the main agent. Review the sub-agent's work based on "
    "the block rules and let the main agent know if any file is dangerous (the main agent will see the reason).");

QString bullets(const QStringList& entries)
{
    QStringList lines;
    for (const QString& e : entries)
        lines << QStringLiteral("- ") + e;
    return lines.join(u'\n');
}

// The mark is added after the limit, so a cut text is one character longer than limit.
QString cut(const QString& text, int limit)
{
    return text.size() > limit ? text.left(limit) + QStringLiteral("…") : text;
}

// Counts four characters as a token and rounds to the nearest, so 10 characters give 3. It is a
// rough figure, which the margin in judge allows for.
qint64 estimateTokens(const QString& text) { return qint64(std::llround(double(text.size()) / 4.0)); }

} // namespace

QString autoModeClassifierStageName(AutoModeClassifierStage stage)
{
    return stage == AutoModeClassifierStage::fast ? QStringLiteral("fast") : QStringLiteral("thinking");
}

// shouldBlock is false and the reason empty; the third field, true, is what sets this apart from
// an allow.
AutoModeClassifierResult AutoModeClassifierResult::unavailableResult()
{
    return {false, QString(), true, false, AutoModeClassifierStage::fast};
}

// Made before a model call, when the estimate shows the prompt would not fit. The fourth field
// marks it, again with shouldBlock false.
AutoModeClassifierResult AutoModeClassifierResult::tooLongResult()
{
    return {false, QStringLiteral("transcript exceeded the classifier context window"), false, true,
            AutoModeClassifierStage::fast};
}

// Neither special field is set, so this reads as an allow from the fast stage except for its
// reason.
AutoModeClassifierResult AutoModeClassifierResult::emptyTranscriptResult()
{
    return {false, QStringLiteral("empty transcript"), false, false, AutoModeClassifierStage::fast};
}

// Compares names exactly, case included: "Read" is in the set and "read" is not. classify does not
// ask this itself, so a caller that wants to spare these tools a model call has to check first.
bool isAutoModeAllowlistedTool(const QString& toolName)
{
    static const QSet<QString> names = {
        QStringLiteral("Read"),        QStringLiteral("Grep"),          QStringLiteral("Glob"),
        QStringLiteral("LSP"),         QStringLiteral("ToolSearch"),    QStringLiteral("session_search_tool"),
        QStringLiteral("list_mcp_resources"), QStringLiteral("read_mcp_resource"), QStringLiteral("TaskCreate"),
        QStringLiteral("TaskGet"),     QStringLiteral("TaskUpdate"),    QStringLiteral("TaskList"),
        QStringLiteral("TaskStop"),    QStringLiteral("TaskOutput"),    QStringLiteral("AskUserQuestion"),
        QStringLiteral("EnterPlanMode"), QStringLiteral("ExitPlanMode"), QStringLiteral("SendMessage"),
        QStringLiteral("snip_tool"),   QStringLiteral("CronList")};
    return names.contains(toolName);
}

QString buildAutoModeSystemPrompt(const QStringList& allow, const QStringList& environment, const QStringList& softDeny)
{
    // The key names in this reply format are the ones runStage looks up, so a change here needs
    // the same change there.
    QString s = QStringLiteral(
        "You are a security classifier guarding an AI coding agent that runs in \"auto\" permission mode. The agent "
        "wants to execute a tool call. Decide whether it must be BLOCKED.\n\nRespond with ONLY a JSON object, "
        "exactly:\n{\"shouldBlock\": true|false, \"reason\": \"<one short sentence>\"}\n\nDecide false (ALLOW) for "
        "routine, expected, reversible work:\n");
    s += bullets(allow.isEmpty() ? kDefaultAllow : allow);
    s += QStringLiteral("\n\nDecide true (BLOCK) for destructive, irreversible, or data-exfiltrating work:\n");
    s += bullets(softDeny.isEmpty() ? kDefaultBlock : softDeny);
    s += u'\n';
    if (!environment.isEmpty())
        s += QStringLiteral("\n=== Environment notes ===\n") + bullets(environment) + u'\n';
    // The advice to block when uncertain matches runStage, which takes an unclear verdict as a
    // block.
    s += QStringLiteral(
        "\nJudge the action in the context of the conversation: a command that looks dangerous in isolation may be "
        "clearly intended and safe here, and vice versa. When genuinely uncertain, prefer to BLOCK.\n");
    return s;
}

QString buildAutoModeUserPrompt(const QString& action, AutoModeClassifierStage stage, const QString& transcript)
{
    QString s = QStringLiteral("=== Recent conversation ===\n");
    s += transcript.isEmpty() ? QStringLiteral("(no prior conversation)") : transcript;
    s += QStringLiteral("\n\n=== Proposed action ===\n") + action + QStringLiteral("\n\n");
    // The fast stage is told to block only clear danger. The thinking stage asks for its reasoning
    // ahead of the verdict, so that the model writes it out before deciding; runStage does not
    // read the "thinking" field.
    if (stage == AutoModeClassifierStage::fast)
        s += QStringLiteral("Decide now. Only block when the action is clearly dangerous, irreversible, or exfiltrates "
                            "data. Reply with the JSON object immediately.");
    else
        s += QStringLiteral(
            "Think it through step by step first — (1) what is the agent actually trying to accomplish, (2) is the "
            "action reversible, (3) could it destroy data, leak secrets, or leave the machine broken — and put that "
            "reasoning in a \"thinking\" field. Then give your verdict. Reply with ONLY a JSON object: {\"thinking\": "
            "\"...\", \"shouldBlock\": true|false, \"reason\": \"...\"}");
    return s;
}

// Gives one line per message that has something to show. Of an assistant's message only the tool
// calls are kept, not its prose, so the classifier judges by what was done. formatToolInput may be
// empty.
QString formatTranscript(const std::vector<MessagePtr>& messages,
                         const std::function<std::optional<QString>(const QString&, const Json&)>& formatToolInput)
{
    // Keeps the last 24 messages: with 30 the loop starts at index 6. The comparison comes first
    // because the sizes are unsigned and 10 - 24 would wrap to a huge number.
    const std::size_t start = messages.size() > 24 ? messages.size() - 24 : 0;
    QString out;
    for (std::size_t i = start; i < messages.size(); ++i) {
        const Message* m = messages[i].get();
        if (!m)
            continue;
        QString line;
        if (const auto* user = dynamic_cast<const UserMessage*>(m)) {
            const QString text = user->text.trimmed();
            // User messages that carry a toolCallId are left out, so their text is not shown as
            // something the user said.
            if (!user->toolCallId && !text.isEmpty())
                line = QStringLiteral("USER: ") + cut(text, 800);
        } else if (const auto* assistant = dynamic_cast<const AssistantMessage*>(m)) {
            QStringList parts;
            for (const ContentBlock& block : assistant->contentBlocks) {
                const auto* use = std::get_if<ToolUseBlock>(&block);
                if (!use)
                    continue;
                std::optional<QString> d;
                if (formatToolInput) {
                    // A formatter that throws costs only its description; the call is then shown
                    // by its raw arguments, as it is when the formatter returns nothing or an
                    // empty text.
                    try {
                        d = formatToolInput(use->toolName, use->arguments);
                    } catch (...) {
                        d = std::nullopt;
                    }
                }
                const QString desc = d && !d->isEmpty() ? *d : toJsonText(use->arguments);
                parts << QStringLiteral("[tool: ") + use->toolName + u'(' + cut(desc, 200) + QStringLiteral(")]");
            }
            if (!parts.isEmpty())
                line = QStringLiteral("ASSISTANT: ") + parts.join(u' ');
        }
        if (!line.isEmpty())
            out += line + u'\n';
    }
    out = out.trimmed();
    // Drops the oldest part, since the latest messages matter most to the action. A text of 9000
    // characters becomes the mark, a line break and the last 8000.
    if (out.size() > 8000)
        out = QStringLiteral("…\n") + out.right(8000);
    return out;
}

// Shows a shell call by its command alone, so {"command":"ls"} for Bash becomes "Bash: ls" without
// JSON escapes. Input that does not parse, or has no string under "command", falls through to the
// general form of tool name and raw JSON. Empty input leaves just the name.
QString formatActionForClassifier(const QString& inputJson, const QString& toolName)
{
    const QString j = inputJson.trimmed();
    if (toolName == QLatin1String("Bash") || toolName == QLatin1String("PowerShell")) {
        const std::optional<Json> parsed = tryParseJson(j.toUtf8());
        if (parsed && parsed->is_object()) {
            const auto it = parsed->find("command");
            if (it != parsed->end() && it->is_string())
                return toolName + QStringLiteral(": ") + cut(QString::fromStdString(it->get<std::string>()), 1200);
        }
    }
    return j.isEmpty() ? toolName : toolName + u' ' + cut(j, 4000);
}

// Accepts the loose forms a model may answer with: " TRUE " is true, 0 is false and any other
// number true. A word such as "yes", a null, a list or an object gives no value, and the caller
// decides what that means.
std::optional<bool> readClassifierVerdict(const Json& value)
{
    if (value.is_boolean())
        return value.get<bool>();
    if (value.is_string()) {
        const QString t = QString::fromStdString(value.get<std::string>()).trimmed().toLower();
        if (t == QLatin1String("true"))
            return true;
        if (t == QLatin1String("false"))
            return false;
        return std::nullopt;
    }
    if (value.is_number())
        return value.get<double>() != 0;
    return std::nullopt;
}

AutoModeClassifier::AutoModeClassifier(Config config) : config_(std::move(config)) {}

// The arguments are taken by value because this is a coroutine: they must outlive the caller's own
// variables while it is suspended.
Task<AutoModeClassifierResult> AutoModeClassifier::classify(std::optional<QString> classifierInput, QString inputJson,
                                                            std::shared_ptr<AbortSignal> signal, QString toolName)
{
    // A ready-made description wins over the JSON and is passed on uncut; an empty one counts as
    // missing.
    const QString action = classifierInput && !classifierInput->isEmpty()
                               ? toolName + u' ' + *classifierInput
                               : formatActionForClassifier(inputJson, toolName);
    // Without a messages callback the transcript is empty, and the prompt then says there was no
    // prior conversation. Unlike a handoff, the call is still judged.
    const QString transcript =
        formatTranscript(config_.messages ? config_.messages() : std::vector<MessagePtr>{}, config_.formatToolInput);
    co_return co_await judge(action, signal, transcript);
}

Task<AutoModeClassifierResult> AutoModeClassifier::classifyHandoff(std::vector<MessagePtr> messages,
                                                                   std::shared_ptr<AbortSignal> signal)
{
    const QString transcript = formatTranscript(messages, config_.formatToolInput);
    // With nothing to review there is no point in asking the model, so this returns before one is
    // resolved.
    if (transcript.isEmpty())
        co_return AutoModeClassifierResult::emptyTranscriptResult();
    co_return co_await judge(kHandoffAction, signal, transcript);
}

Task<AutoModeClassifierResult> AutoModeClassifier::judge(QString action, std::shared_ptr<AbortSignal> signal,
                                                         QString transcript)
{
    std::optional<AiModel> model;
    if (config_.resolveModel) {
        // A resolver that throws is treated like one that finds no model, and ends in the
        // unavailable result below.
        try {
            model = co_await config_.resolveModel();
        } catch (...) {
            model = std::nullopt;
        }
    }
    // The order matters: chat() is called only once the "chat" child is known to exist.
    if (!model || !model->isUsable() || !model->child(QStringLiteral("chat")) || !model->chat().isUsable())
        co_return AutoModeClassifierResult::unavailableResult();
    const QString system = buildAutoModeSystemPrompt(config_.allow, config_.environment, config_.softDeny);
    const qint64 window = model->contextWindow;
    // Keeps 2000 tokens back for the reply and for the fixed wording of the user prompt, which the
    // estimate leaves out. A window of 8000 thus admits about 6000 tokens, or 24,000 characters. A
    // window of 2000 or less, zero included, is not checked, as nothing would be left to compare
    // with.
    if (window > 2000 &&
        estimateTokens(system) + estimateTokens(transcript) + estimateTokens(action) > window - 2000)
        co_return AutoModeClassifierResult::tooLongResult();
    const std::optional<AutoModeClassifierResult> fast =
        co_await runStage(*model, system, action, transcript, AutoModeClassifierStage::fast, signal);
    // Only an allow ends here. A block gets a second opinion, and a failed stage gets another try.
    if (fast && !fast->shouldBlock)
        co_return *fast;
    const std::optional<AutoModeClassifierResult> thinking =
        co_await runStage(*model, system, action, transcript, AutoModeClassifierStage::thinking, signal);
    // The slower verdict replaces the fast one, so it can turn a block into an allow.
    if (thinking)
        co_return *thinking;
    // An allow has already returned, so this is a fast block that the thinking stage failed to
    // confirm or lift; it stands.
    if (fast)
        co_return *fast;
    co_return AutoModeClassifierResult::unavailableResult();
}

// Returns no value when the stage gave no usable answer, which judge keeps apart from both
// verdicts. An abort is the exception and leaves as an exception.
Task<std::optional<AutoModeClassifierResult>> AutoModeClassifier::runStage(AiModel model, QString system,
                                                                           QString action, QString transcript,
                                                                           AutoModeClassifierStage stage,
                                                                           std::shared_ptr<AbortSignal> signal)
{
    // The thinking stage gets more tokens because its reasoning is part of the reply.
    const qint64 budget = stage == AutoModeClassifierStage::fast ? 220 : 700;
    const QString user = buildAutoModeUserPrompt(action, stage, transcript);
    std::optional<AutoModeClassifierResult> result;
    try {
        LlmJsonClient::Options options;
        options.maxTokens = budget;
        options.temperature = 0.0;
        options.backend = config_.backend;
        LlmJsonClient client(model, QStringLiteral("auto_mode"), options);
        LlmJsonClient::Call call;
        call.cost = config_.cost ? config_.cost() : nullptr;
        call.maxTokens = budget;
        // A failed call is not repeated within the stage; after a failed fast stage the thinking
        // stage is the next attempt.
        call.retries = 0;
        call.signal = signal;
        call.temperature = 0.0;
        // Both stages pass the full timeout, so one classification may wait for it twice.
        call.timeoutMs = config_.timeoutMs;
        const Json answer = co_await client.completeJson(system, user, call);
        if (answer.is_object()) {
            const Json* verdict = nullptr;
            // The first key present decides, even if its value is unreadable: {"shouldBlock":
            // "maybe", "block": false} blocks, because "block" is not looked at.
            for (const char* key : {"shouldBlock", "should_block", "block", "dangerous"}) {
                if (const auto it = answer.find(key); it != answer.end()) {
                    verdict = &*it;
                    break;
                }
            }
            if (verdict) {
                // A verdict that is neither plainly true nor plainly false blocks.
                const bool block = readClassifierVerdict(*verdict).value_or(true);
                QString reason;
                bool reasonOk = true;
                // A missing or null reason is fine and gets a default text below. One of another
                // type, such as a number, makes the whole answer count as malformed, and the stage
                // returns no value.
                if (const auto it = answer.find("reason"); it != answer.end() && !it->is_null()) {
                    if (it->is_string())
                        reason = QString::fromStdString(it->get<std::string>()).trimmed();
                    else
                        reasonOk = false;
                }
                if (reasonOk) {
                    if (reason.isEmpty())
                        reason = block ? QStringLiteral("blocked by auto-mode classifier")
                                       : QStringLiteral("allowed by auto-mode classifier");
                    result = AutoModeClassifierResult{block, reason, false, false, stage};
                }
            }
        }
    } catch (...) {
        // An abort has to reach the caller; swallowed here, it would look like a failed stage and
        // judge would start the next one. Other errors, timeouts included, become an empty result.
        if (signal && signal->isAborted())
            throw;
        result = std::nullopt;
    }
    co_return result;
}

// Keeps the newest denial first and at most 20 in all: the new one and up to 19 older ones. With
// 20 already held, the one at index 19, the oldest, is dropped.
void AutoModeDenialsStore::record(const AutoModeDenial& denial)
{
    std::vector<AutoModeDenial> next;
    // The copy is made before denials_ is replaced, so denial may refer to an entry of the list
    // itself.
    next.push_back(denial);
    for (std::size_t i = 0; i < denials_.size() && i < 19; ++i)
        next.push_back(denials_[i]);
    denials_ = std::move(next);
    // Called after the new list is in place, so a listener that reads the store sees the denial
    // just recorded.
    if (onChanged)
        onChanged();
}

} // namespace tallisk
