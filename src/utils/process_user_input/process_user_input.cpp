/*
 * Turns a line typed by the user into an answer to show or into messages for the model.
 * processSlashCommand parses the line, looks the name up and passes the command to executeLocal or
 * executePrompt; shouldQuery in the result then tells the caller whether a model turn follows. A
 * local command asks for none, and a prompt command asks for one only when it runs inline. Usage
 * counts, skill hooks and invoked skills are recorded along the way, so a run can leave session
 * state behind as well as messages.
 */
#include "utils/process_user_input/process_user_input.h"

#include "commands.h"
#include "services/state/session_scope.h"
#include "skills/command_metadata.h"
#include "skills/prompt_command.h"
#include "utils/exception_text.h"
#include "utils/hooks/hook_input.h"
#include "utils/hooks/hook_registry.h"
#include "utils/hooks/outside_loop.h"
#include "utils/suggestions/skill_usage_store.h"

namespace tallisk {

namespace {

MessagePtr userText(const QString& text, bool meta = false)
{
    auto m = std::make_shared<UserMessage>(text);
    m->isMeta = meta;
    return m;
}

// An answer ends the line here: no model turn and no tool grants.
SlashCommandResult answer(QList<MessagePtr> messages)
{
    return SlashCommandResult{std::move(messages), false, {}};
}

// The final std::get assumes the compact kind. A new alternative needs its own branch above it, or
// std::bad_variant_access is thrown outside executeLocal's try block.
SlashCommandResult localResult(const LocalCommandResult& result)
{
    if (const auto* text = std::get_if<LocalCommandText>(&result)) {
        auto m = std::make_shared<UserMessage>(QStringLiteral("<local-command-stdout>") + text->text + QStringLiteral("</local-command-stdout>"));
        m->renderAsMarkdown = false;
        return answer({m});
    }
    if (const auto* usage = std::get_if<LocalCommandContextUsage>(&result)) {
        auto m = std::make_shared<UserMessage>(QStringLiteral("<local-command-stdout>") + usage->markdown
                                               + QStringLiteral("</local-command-stdout>"));
        m->renderAsMarkdown = true;
        m->contextUsageData = std::make_shared<const ContextUsageData>(usage->data);
        return answer({m});
    }
    const auto& compact = std::get<LocalCommandCompact>(result);
    const CompactionResult& r = compact.compactionResult;
    QList<MessagePtr> messages;
    // The order matters: boundary, summary, kept messages, skills, attachments, hook results, and
    // the command's own output last. Single messages may be null and are skipped.
    for (const MessagePtr& m : {r.boundaryMessage, r.summaryMessage}) {
        if (m)
            messages << m;
    }
    messages << r.messagesToKeep;
    if (r.skillsMessage)
        messages << r.skillsMessage;
    messages << r.attachments << r.hookResults;
    messages << userText(QStringLiteral("<local-command-stdout>\n") + compact.displayText + QStringLiteral("\n</local-command-stdout>"));
    return answer(std::move(messages));
}

// A failure while loading or running becomes a stderr answer and does not reach the caller as an
// exception. The command is held by reference; processSlashCommand keeps the shared pointer until
// this task finishes.
Task<SlashCommandResult> executeLocal(const LocalCommand& command, QString args, CommandCallContext context)
{
    std::exception_ptr failure;
    std::optional<LocalCommandResult> result;
    try {
        if (!command.load)
            throw std::runtime_error("The command " + command.name.toStdString() + " cannot be loaded.");
        const LocalCommandModule module = co_await command.load();
        if (!module.call)
            throw std::runtime_error("The command " + command.name.toStdString() + " has nothing to run.");
        result = co_await module.call(std::move(args), std::move(context));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        co_return answer({userText(QStringLiteral("<local-command-stderr>") + exceptionText(failure) + QStringLiteral("</local-command-stderr>"))});
    co_return localResult(*result);
}

// Runs the Setup hooks with the init trigger. Their extra contexts are joined by newlines into one
// meta message; no result or no context gives nullopt, so no empty reminder is added.
Task<std::optional<MessagePtr>> runInitSetupHooks(QString sessionId)
{
    auto input = std::make_shared<SetupInput>();
    input->sessionId = sessionId;
    input->transcriptPath = transcriptPathFor(sessionId);
    input->trigger = QStringLiteral("init");
    const std::optional<AggregatedHookResult> result = co_await dispatchOutsideLoop(input, QStringLiteral("init"));
    if (!result || result->additionalContexts.isEmpty())
        co_return std::nullopt;
    co_return userText(QStringLiteral("<system-reminder>\nSetup hook additional context: ") + result->additionalContexts.join(QLatin1Char('\n'))
                           + QStringLiteral("\n</system-reminder>"),
                       true);
}

// processSlashCommand fills this by position, so the field order must match that initializer. Two
// swapped strings would still compile.
struct PromptRun {
    QString args;
    QString projectId;
    QString sessionId;
    QString sessionMemory;
    SessionSkillState* skillState = nullptr;
    ShellRunnerFactory makeShellRunner;
    std::optional<QString> userId;
};

Task<SlashCommandResult> executePrompt(std::shared_ptr<const PromptCommand> command, PromptRun run, CommandCallContext context)
{
    if (command->isMcp) {
        co_return answer({userText(QStringLiteral("This is an MCP prompt from an external server and can only be run by the model. Ask "
                                                  "the model to use it, or just describe what you need."))});
    }
    // Done before the body is built, so the skill's hooks are already registered when its embedded
    // shell commands run.
    if (!run.sessionId.isEmpty() && command->hooks && !command->hooks->isEmpty())
        globalHookRegistry().registerSkillHooks(run.sessionId, *command->hooks, command->skillRoot);

    std::optional<MessagePtr> setupMessage;
    if (command->name == QLatin1String("init") && !run.sessionId.isEmpty())
        setupMessage = co_await runInitSetupHooks(run.sessionId);

    SkillInvokeContext invoke;
    invoke.sessionId = run.sessionId;
    // Without a factory the runner stays unset. A command that names no shell gets bash.
    if (run.makeShellRunner)
        invoke.shellRunner = run.makeShellRunner(command->shell.value_or(FrontmatterShell::bash), command->allowedTools);
    invoke.messages = context.messages;
    invoke.sessionMemory = run.sessionMemory;
    invoke.userId = run.userId;
    invoke.projectId = run.projectId;

    QString body;
    std::optional<QString> shellFailure;
    try {
        // A generator receives the arguments and places them itself, while fixed content has them
        // appended. Content `  Do it` with arguments `now` loses its leading blanks and becomes
        // `Do it`, the `## User Request` heading, then `now`.
        if (command->getPromptForCommand) {
            body = co_await command->getPromptForCommand(run.args, invoke);
        } else {
            QString content = command->content;
            qsizetype lead = 0;
            while (lead < content.size() && content.at(lead).isSpace())
                ++lead;
            body = content.mid(lead);
            if (!run.args.isEmpty())
                body += QStringLiteral("\n\n## User Request\n\n") + run.args;
        }
    } catch (const PromptShellCommandError& e) {
        // Only this error type becomes an answer; other exceptions leave the coroutine for the
        // caller to handle.
        shellFailure = QString::fromStdString(e.what());
    }
    if (shellFailure)
        co_return answer({userText(*shellFailure)});

    // A fork hands over the finished body and gets back just text, so the skill state is not
    // touched and the main conversation gets no model turn or tool grants.
    if (command->context == CommandContext::fork) {
        if (!context.forkSkill)
            throw std::runtime_error("Fork mode is not available for this conversation.");
        const QString text = co_await context.forkSkill(command, body);
        co_return answer({userText(QStringLiteral("<local-command-stdout>\n") + text + QStringLiteral("\n</local-command-stdout>"))});
    }

    if (run.skillState)
        run.skillState->addSkill(command->name, command->skillRoot.value_or(QString()), body);
    // Metadata first, body second, then any init hook context. Callers that read by position, as
    // the tests do, depend on this.
    QList<MessagePtr> messages{userText(slashLoadingMetadata(command->name, run.args), true), userText(body, true)};
    if (setupMessage)
        messages << *setupMessage;
    co_return SlashCommandResult{std::move(messages), true, command->allowedTools};
}

} // namespace

QString promptInputModeText(PromptInputMode mode)
{
    return mode == PromptInputMode::bash ? QStringLiteral("PromptInputMode.bash") : QStringLiteral("PromptInputMode.prompt");
}

PromptInputMode getModeFromInput(const QString& text)
{
    return text.startsWith(QLatin1Char('!')) ? PromptInputMode::bash : PromptInputMode::prompt;
}

// Drops the first character whatever it is, so it only makes sense after getModeFromInput returned
// bash. An empty string stays empty.
QString getValueFromInput(const QString& text)
{
    return text.mid(1);
}

// Splits on single spaces and keeps empty parts, so spacing before the arguments survives:
// `/review  12` gives `review`, an empty part and `12`, and the last two rejoin as ` 12`. Tabs do
// not separate. `/github (MCP) list open` takes the marker into the name and leaves `list open`.
std::optional<ParsedSlashCommand> parseSlashCommand(const QString& text)
{
    const QString trimmed = text.trimmed();
    if (!trimmed.startsWith(QLatin1Char('/')))
        return std::nullopt;
    const QStringList words = trimmed.mid(1).split(QLatin1Char(' '));
    if (words.isEmpty() || words.first().isEmpty())
        return std::nullopt;
    QString name = words.first();
    qsizetype argsFrom = 1;
    if (words.size() >= 2 && words.at(1) == QLatin1String("(MCP)")) {
        name += QStringLiteral(" (MCP)");
        argsFrom = 2;
    }
    return ParsedSlashCommand{name, words.mid(argsFrom).join(QLatin1Char(' '))};
}

// An empty name passes too, but parseSlashCommand refuses one before processSlashCommand gets this
// far.
bool looksLikeCommand(const QString& name)
{
    for (QChar c : name) {
        const char16_t u = c.unicode();
        const bool ok = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == ':' || u == '-' || u == '_';
        if (!ok)
            return false;
    }
    return true;
}

const SlashCommandResult& noCommandResult()
{
    static const SlashCommandResult result{{}, true, {}};
    return result;
}

// Most parameters are held by value because a coroutine can outlive its caller's arguments.
// skillState is a raw pointer and must stay valid until the task ends.
Task<SlashCommandResult> processSlashCommand(QList<CommandPtr> commands, CommandCallContext context, QString text, QString projectId,
                                             QString sessionId, QString sessionMemory, SessionSkillState* skillState,
                                             ShellRunnerFactory makeShellRunner, std::optional<QString> userId)
{
    const std::optional<ParsedSlashCommand> parsed = parseSlashCommand(text);
    // Parsing fails for two reasons that need different outcomes: text without a slash goes to the
    // model, while `/` or `/ x` gets the usage line.
    if (!parsed) {
        if (!text.trimmed().startsWith(QLatin1Char('/')))
            co_return noCommandResult();
        co_return answer({userText(QStringLiteral("Commands are in the form `/command [args]`"))});
    }
    const CommandPtr command = findCommand(parsed->commandName, commands);
    if (!command) {
        // `/etc/hosts` parses as the name `etc/hosts`. The inner slash rules it out as a command,
        // so the path goes to the model and is not reported as an unknown skill.
        if (!looksLikeCommand(parsed->commandName))
            co_return noCommandResult();
        QList<MessagePtr> messages{userText(QStringLiteral("Unknown skill: ") + parsed->commandName)};
        if (!parsed->args.isEmpty()) {
            auto note = std::make_shared<SystemMessage>(SystemSubtype::informational);
            note->text = QStringLiteral("Args from unknown skill: ") + parsed->args;
            note->isVisibleInTranscriptOnly = true;
            messages << note;
        }
        co_return answer(std::move(messages));
    }

    const CommandInfo info = commandInfo(*command);
    const auto prompt = std::dynamic_pointer_cast<const PromptCommand>(command);
    // Counted under the typed name and before the run, so a prompt that later fails or is refused
    // still counts.
    if (prompt && info.userInvocable)
        skillUsageStore().recordSkillUsage(parsed->commandName);
    if (!info.userInvocable) {
        co_return answer({userText(QStringLiteral("This skill can only be invoked by the model, not directly by users. Ask the model to "
                                                  "use the \"%1\" skill for you.")
                                       .arg(parsed->commandName))});
    }
    if (prompt) {
        PromptRun run{parsed->args, projectId, sessionId, sessionMemory, skillState, std::move(makeShellRunner), userId};
        co_return co_await executePrompt(prompt, std::move(run), std::move(context));
    }
    if (const auto local = std::dynamic_pointer_cast<const LocalCommand>(command))
        co_return co_await executeLocal(*local, parsed->args, std::move(context));
    co_return noCommandResult();
}

} // namespace tallisk
