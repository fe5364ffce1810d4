/*
 * Builds the list of built-in slash commands and looks commands up by name. Each local command
 * pairs a name and description with a coroutine that takes the typed arguments and a call context,
 * whose callbacks and cost totals supply what it reports. The prompt commands in the same list
 * come from their own factories. Lookup works on whatever list the caller passes in, so it keeps
 * no state here, and the throwing and boolean lookups both rest on the one that returns null.
 */
#include "commands.h"

#include "commands/builtin_prompts.h"
#include "commands/builtin_text.h"
#include "commands/local_command.h"
#include "platform/app_assets.h"
#include "services/state/session_cost_accumulator.h"
#include "utils/i18n/i18n.h"

#include <stdexcept>

namespace tallisk {

namespace {

using Call = std::function<Task<LocalCommandResult>(QString, CommandCallContext)>;

// Throws, so the line after each guard may use the callback or pointer it tested. Called inside a
// coroutine body, the exception goes to the task's promise.
[[noreturn]] void unavailable(const char* what)
{
    throw std::runtime_error(std::string(what) + " is not available for this conversation.");
}

// The built-ins are ready at once; loading stays asynchronous for commands that are not.
Task<LocalCommandModule> readyModule(Call call)
{
    co_return LocalCommandModule{std::move(call)};
}

// The Chinese description is the catalog's, whichever language the screen shows now.
CommandPtr local(const char* name, const char* description, Call call, std::optional<QString> argumentHint = std::nullopt)
{
    auto c = std::make_shared<LocalCommand>();
    c->name = QString::fromLatin1(name);
    c->description = QString::fromUtf8(description);
    // The English description is the lookup key, so rewording it here without changing the catalog
    // breaks the match.
    c->descriptionZh = I18n::messageIn(QString::fromLatin1(I18n::chinese), QString::fromUtf8(description));
    c->argumentHint = std::move(argumentHint);
    // The lambda keeps its own copy of the call and passes on a fresh copy each time, so load can
    // run more than once.
    c->load = [call = std::move(call)] { return readyModule(call); };
    return c;
}

Task<LocalCommandResult> filesCall(QString, CommandCallContext context)
{
    if (!context.readFilePaths)
        unavailable("The file list");
    const QStringList paths = context.readFilePaths();
    if (paths.isEmpty())
        co_return LocalCommandText{QStringLiteral("No files in context")};
    co_return LocalCommandText{QStringLiteral("Files in context:\n") + paths.join(QLatin1Char('\n'))};
}

Task<LocalCommandResult> compactCall(QString arguments, CommandCallContext context)
{
    if (!context.compact)
        unavailable("Compaction");
    CompactionResult result = co_await context.compact(arguments);
    co_return localCommandCompact(std::move(result));
}

Task<LocalCommandResult> contextCall(QString, CommandCallContext context)
{
    std::optional<ContextUsageData> data;
    if (context.analyzeContextUsage)
        data = co_await context.analyzeContextUsage();
    // A missing callback and an analysis without a result end in the same text; unlike the other
    // commands, this one does not throw.
    if (!data)
        co_return LocalCommandText{QStringLiteral("Context usage unavailable.")};
    // Format before the move in the next statement, which empties data.
    const QString markdown = formatContextAsMarkdown(*data);
    co_return LocalCommandContextUsage{std::move(*data), markdown};
}

Task<LocalCommandResult> costCall(QString, CommandCallContext context)
{
    if (!context.costAccumulator)
        unavailable("The cost report");
    co_return LocalCommandText{formatCostReport(*context.costAccumulator)};
}

Task<LocalCommandResult> releaseNotesCall(QString, CommandCallContext)
{
    // The file is read again on each call, so nothing is cached between calls.
    co_return LocalCommandText{releaseNotesText(appAssetPath(QStringLiteral("assets/release_notes.json")))};
}

Task<LocalCommandResult> insightsCall(QString, CommandCallContext context)
{
    if (!context.generateInsights)
        unavailable("Insights");
    QString text = co_await context.generateInsights();
    co_return LocalCommandText{std::move(text)};
}

Task<LocalCommandResult> reloadPluginsCall(QString, CommandCallContext context)
{
    if (!context.reloadPlugins)
        unavailable("Plugin reload");
    QString text = co_await context.reloadPlugins();
    co_return LocalCommandText{std::move(text)};
}

} // namespace

QList<CommandPtr> builtInCommands()
{
    // Every factory makes a new object, so commands from two calls must be compared by name, not
    // by pointer.
    return {
        local("files", "List all files currently in context", filesCall),
        local("compact", "Clear conversation history but keep a summary in context. Optional: /compact [instructions for summarization]", compactCall,
              QStringLiteral("<optional custom summarization instructions>")),
        securityReviewCommand(),
        reviewCommand(),
        initCommand(),
        commitCommand(),
        local("context", "Show current context usage", contextCall),
        local("cost", "Show the total cost and duration of the current session", costCall),
        local("release-notes", "View release notes", releaseNotesCall),
        prCommentsCommand(),
        local("insights", "Generate a report analyzing your app sessions", insightsCall),
        local("reload-plugins", "Reload plugins to apply updates", reloadPluginsCall),
    };
}

QList<CommandPtr> desktopBuiltInCommands()
{
    QList<CommandPtr> out;
    for (const CommandPtr& c : builtInCommands()) {
        if (commandInfo(*c).platforms.contains(QStringLiteral("desktop")))
            out << c;
    }
    return out;
}

CommandPtr findCommand(const QString& name, const QList<CommandPtr>& commands)
{
    // Both names are tested on one command before the next, so with a clash the earlier entry
    // wins, even if the later one matches by its plain name.
    for (const CommandPtr& c : commands) {
        if (c->name == name || getCommandName(*c) == name)
            return c;
    }
    return nullptr;
}

bool hasCommand(const QString& name, const QList<CommandPtr>& commands)
{
    return findCommand(name, commands) != nullptr;
}

CommandPtr getCommand(const QString& name, const QList<CommandPtr>& commands)
{
    if (CommandPtr found = findCommand(name, commands))
        return found;
    QStringList names;
    for (const CommandPtr& c : commands)
        names << getCommandName(*c);
    names.sort();
    // The two-argument arg() fills both places in one pass, so a typed name that contains "%2"
    // stays as typed.
    throw std::invalid_argument(
        QStringLiteral("Command %1 not found. Available commands: %2").arg(name, names.join(QStringLiteral(", "))).toStdString());
}

} // namespace tallisk
