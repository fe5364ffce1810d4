/*
 * Builds prompt commands from skill files shipped as assets and from the prompts and skill
 * resources that MCP servers offer. Assets are read on a worker pool, parsed, given a function
 * that renders their prompt, and registered once the whole set has parsed. Rendering happens at
 * each call, when placeholders are filled from the invocation context; the verify skill also puts
 * its example files on disk first. MCP entries carry only listing data and a fixed content line.
 * PromptLibrary reads its one prompt the same way, and its loadAll() must finish before body() is
 * called.
 */
#include "skills/bundled_skill_loader.h"

#include "platform/app_assets.h"
#include "services/mcp/mcp_client.h"
#include "skills/filesystem_skill_loader.h"
#include "skills/skill_file.h"
#include "skills/skill_registry.h"
#include "tools/file_tools_sandbox.h"
#include "utils/async/future.h"
#include "utils/async/on_worker.h"
#include "utils/async/shared_task.h"
#include "utils/error.h"
#include "utils/files/confined_file.h"
#include "utils/files/owner_only_files.h"
#include "utils/messages.h"

#include <QtConcurrent/QtConcurrentRun>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QRegularExpression>

namespace tallisk {

namespace {

// The order here is the order in which the skills are read and registered. An entry that cannot be
// read makes the whole load fail.
const QStringList& bundledAssets()
{
    static const QStringList assets = {
        "assets/skills/vision-analysis/SKILL.md",      "assets/skills/orchard-recording/SKILL.md",
        "assets/skills/cooking-recipes/SKILL.md",      "assets/skills/inventory-management/SKILL.md",
        "assets/skills/simplify/SKILL.md",             "assets/skills/remember/SKILL.md",
        "assets/skills/skillify/SKILL.md",             "assets/skills/update-config/SKILL.md",
        "assets/skills/verify/SKILL.md",               "assets/skills/run-skill-generator/SKILL.md",
    };
    return assets;
}

// Each pair holds the path inside the extracted skill folder and the asset key its text comes
// from.
const QList<std::pair<QString, QString>>& verifyFiles()
{
    static const QList<std::pair<QString, QString>> files = {
        {"examples/cli.md", "assets/skills/verify/examples/cli.md"},
        {"examples/server.md", "assets/skills/verify/examples/server.md"},
    };
    return files;
}

QString readAsset(const QString& key)
{
    const QString path = appAssetPath(key);
    QFile f(path);
    // An unknown key and an unreadable file end in the same error, which names the key and not the
    // path.
    if (path.isEmpty() || !f.open(QIODevice::ReadOnly))
        throw Error(ErrorKind::file, QStringLiteral("Missing asset %1").arg(key));
    return QString::fromUtf8(f.readAll());
}

// Carries the outcome from the worker to the coroutine. When error is set, texts may be partly
// filled and must not be used.
struct AssetTexts {
    QStringList texts;
    std::exception_ptr error;
};

Task<QStringList> readAssets(QStringList keys)
{
    // The keys are captured by copy because the closure runs on another thread.
    auto read = [keys] {
        AssetTexts r;
        try {
            for (const QString& k : keys)
                r.texts << readAsset(k);
        } catch (...) {
            // The exception travels as a value because QtConcurrent would otherwise deliver one
            // that is not a QException as QUnhandledException, hiding its type.
            r.error = std::current_exception();
        }
        return r;
    };
    QFuture<AssetTexts> running = QtConcurrent::run(blockingWorkPool(), std::move(read));
    AssetTexts done = co_await awaitFuture(std::move(running));
    // Rethrown in the awaiting coroutine, so the caller sees the original error. Reading stops at
    // the first failure and the texts read until then are dropped.
    if (done.error)
        std::rethrow_exception(done.error);
    co_return done.texts;
}

// Writes the extra files once per process; nothing when that failed.
Task<std::optional<QString>> extractOnce(QString skillName, QList<std::pair<QString, QString>> files)
{
    auto write = [skillName, files]() -> std::optional<QString> {
        try {
            const QString folder = FileToolsSandbox::bundledSkillPath(skillName);
            // The folder has to exist with owner-only access before a file is written into it.
            if (!makeOwnerOnlyFolders(folder))
                return std::nullopt;
            // Whole or not at all: a reader never meets a file cut short, and no link is followed.
            for (const auto& [rel, key] : files)
                if (!writeConfinedFile(folder, rel, readAsset(key).toUtf8()))
                    return std::nullopt;
            // The path ends up in the prompt text, so it uses the platform's separators,
            // backslashes on Windows.
            return QDir::toNativeSeparators(folder);
        } catch (...) {
            // A missing asset or a failed write becomes an empty result, which lets the skill run
            // without its folder.
            return std::nullopt;
        }
    };
    QFuture<std::optional<QString>> running = QtConcurrent::run(blockingWorkPool(), std::move(write));
    co_return co_await awaitFuture(std::move(running));
}

// Keeps one shared task per skill name, so callers that arrive while the files are being written
// wait for the same run. A failed run is kept as well and not tried again. The files argument
// counts only on the first call for a name, and the map has no lock, so calls must stay on one
// thread.
Task<std::optional<QString>> extractBundledSkillFiles(const QString& skillName,
                                                      const QList<std::pair<QString, QString>>& files)
{
    static QHash<QString, SharedFuture<std::optional<QString>>> cache;
    auto it = cache.find(skillName);
    if (it == cache.end())
        it = cache.insert(skillName, shareTask(extractOnce(skillName, files)));
    return awaitShared(*it);
}

Task<QString> renderVerify(QString body, QString arguments, SkillInvokeContext context)
{
    // Waits for the files, so the folder named in the prompt is complete by the time the model
    // reads about it.
    const std::optional<QString> folder = co_await extractBundledSkillFiles(QStringLiteral("verify"), verifyFiles());
    QString text = substituteSkillDirVars(body, context);
    if (!arguments.trimmed().isEmpty())
        text += QStringLiteral("\n\n## User Request\n\n") + arguments.trimmed();
    // Added after the variables were substituted, so the folder path itself is left untouched.
    // Without a folder the line is missing and the rest of the prompt stays the same.
    if (folder)
        text = QStringLiteral("Base directory for this skill: ") + *folder + QStringLiteral("\n\n") + text;
    co_return text;
}

QString renderSkillify(const QString& body, const QString& arguments, const SkillInvokeContext& context)
{
    QString text = substituteSkillDirVars(body, context);
    text.replace(QStringLiteral("{{sessionMemory}}"),
                 context.sessionMemory.isEmpty() ? QStringLiteral("No session memory available.") : context.sessionMemory);
    QStringList userTexts;
    // The messages may be null, in which case the placeholder is replaced with empty text.
    if (context.messages)
        for (const MessagePtr& m : filterLlmView(*context.messages))
            if (m && m->kind() == MessageKind::user) {
                // The cast relies on the kind check just above.
                const auto* u = static_cast<const UserMessage*>(m.get());
                // Messages that carry a toolCallId and blank ones are left out, so the skill is
                // shown what the user wrote.
                if (!u->toolCallId && !u->text.trimmed().isEmpty())
                    userTexts << u->text;
            }
    text.replace(QStringLiteral("{{userMessages}}"), userTexts.join(QStringLiteral("\n\n---\n\n")));
    // Without arguments the placeholder is removed, so the model does not see a bare marker.
    text.replace(QStringLiteral("{{userDescriptionBlock}}"),
                 arguments.isEmpty() ? QString()
                                     : QStringLiteral("The user described this process as: \"") + arguments + u'"');
    return text;
}

// Has two modes. Arguments that begin with "[hooks-only]" return just the marked hooks section
// plus the task, before any placeholder is filled; all others return the whole body with the
// settings and paths filled in.
QString renderUpdateConfig(QString body, const QString& rawArguments, const SkillInvokeContext& context,
                           const std::function<Json()>& defaultSettingsJson)
{
    static const QRegularExpression leading(QStringLiteral("^\\s+"));
    // Only leading space is removed, so that "  [hooks-only] x" is still recognised by the prefix
    // test.
    const QString arguments = QString(rawArguments).remove(leading);
    if (arguments.startsWith(QStringLiteral("[hooks-only]"))) {
        // 12 is the length of "[hooks-only]", so "[hooks-only] log edits" leaves "log edits" as
        // the task.
        const QString task = arguments.mid(12).trimmed();
        const QString start = QStringLiteral("<!-- HOOKS_ONLY_START -->"), end = QStringLiteral("<!-- HOOKS_ONLY_END -->");
        const qsizetype s = body.indexOf(start), e = body.indexOf(end);
        // Cuts from the start marker through the end marker, both included: with s = 100, e = 400
        // and an end marker of 23 characters it takes 323. If a marker is missing or they stand in
        // the wrong order, the whole body is used.
        if (s >= 0 && e >= 0 && s < e)
            body = body.mid(s, e + end.size() - s);
        return task.isEmpty() ? body : body + QStringLiteral("\n\n## Task\n\n") + task;
    }
    // Asks for the defaults at each call; without a callback the placeholder becomes an empty JSON
    // object.
    body.replace(QStringLiteral("{{settingsDefaultJson}}"),
                 toJsonText(defaultSettingsJson ? defaultSettingsJson() : Json::object()));
    // The user's own path needs only the user id, while the two project paths need a project as
    // well and say so in words when there is none.
    if (context.userId && !context.userId->isEmpty()) {
        body.replace(QStringLiteral("{{mcpConfigPath}}"), FileToolsSandbox::mcpConfigPath(*context.userId));
        if (context.projectId && !context.projectId->isEmpty()) {
            const QString project = FileToolsSandbox::projectDirPathSync(*context.userId, *context.projectId);
            body.replace(QStringLiteral("{{projectMcpConfigPath}}"), QDir(project).filePath(QStringLiteral("mcp.json")));
            body.replace(QStringLiteral("{{localMcpConfigPath}}"), QDir(project).filePath(QStringLiteral("mcp.local.json")));
        } else {
            body.replace(QStringLiteral("{{projectMcpConfigPath}}"), QStringLiteral("(no active project)"));
            body.replace(QStringLiteral("{{localMcpConfigPath}}"), QStringLiteral("(no active project)"));
        }
    } else {
        // Without a user no real path can be built, so the text shows the general pattern with
        // <uid> and <pid> left in.
        body.replace(QStringLiteral("{{mcpConfigPath}}"), QStringLiteral("<docs>/qv_files/user_<uid>/mcp.json"));
        body.replace(QStringLiteral("{{projectMcpConfigPath}}"),
                     QStringLiteral("<docs>/qv_files/user_<uid>/projects/<pid>/mcp.json"));
        body.replace(QStringLiteral("{{localMcpConfigPath}}"),
                     QStringLiteral("<docs>/qv_files/user_<uid>/projects/<pid>/mcp.local.json"));
    }
    // Appended after the replacements, so a placeholder typed by the user stays as typed.
    if (!arguments.isEmpty())
        body += QStringLiteral("\n\n## User Request\n\n") + arguments;
    return body;
}

// Wraps finished text in a task, so that renderers which need no waiting fit the same function
// type as renderVerify().
Task<QString> ready(QString text) { co_return text; }

// The marks that prompts and resources from a server share; both builders start from it and add
// the rest.
PromptCommand mcpBase(QString name)
{
    PromptCommand c;
    c.name = std::move(name);
    c.loadedFrom = LoadedFrom::mcp;
    c.source = CommandSource::mcp;
    c.isMcp = true;
    return c;
}

// Gives an empty string when the value is not an object, the key is missing or its value is not a
// string, so callers can pass on server data unchecked.
QString jsonText(const Json& obj, const char* key)
{
    return obj.is_object() && obj.contains(key) && obj.at(key).is_string() ? QString::fromStdString(obj.at(key).get<std::string>())
                                                                           : QString();
}

} // namespace

PromptCommand BundledSkillLoader::skillFromAsset(const QString& text, std::function<Json()> defaultSettingsJson)
{
    // The name in the frontmatter becomes the command's name and also picks the renderer below, so
    // renaming a skill in its asset moves it to the standard builder.
    const ParsedSkillFile parsed = parseSkillFile(text);
    PromptCommand c = promptCommandFromFile(parsed, parsed.frontmatter.name);
    c.loadedFrom = LoadedFrom::bundled;
    c.source = CommandSource::bundled;
    // Sets the conditions for every bundled skill, with an empty list for all but vision-analysis,
    // whatever the file itself gave.
    c.activationConditions = c.name == u"vision-analysis" ? QStringList{"has_image", "model_mode=single"} : QStringList{};
    // The closures below outlive this call and the local command, so each captures its own copy of
    // the text.
    const QString body = c.content;
    if (c.name == u"simplify") {
        c.getPromptForCommand = [body](QString arguments, SkillInvokeContext) {
            const QString focus = arguments.trimmed();
            return ready(focus.isEmpty() ? body : body + QStringLiteral("\n\n## Additional Focus\n\n") + focus);
        };
    } else if (c.name == u"verify") {
        c.getPromptForCommand = [body](QString arguments, SkillInvokeContext context) {
            return renderVerify(body, std::move(arguments), std::move(context));
        };
    } else if (c.name == u"skillify") {
        c.getPromptForCommand = [body](QString arguments, SkillInvokeContext context) {
            return ready(renderSkillify(body, arguments, context));
        };
    } else if (c.name == u"update-config") {
        // Captures the function and not its result, so the settings are read when the skill is
        // called and not when it is loaded.
        c.getPromptForCommand = [body, defaultSettingsJson](QString arguments, SkillInvokeContext context) {
            return ready(renderUpdateConfig(body, arguments, context, defaultSettingsJson));
        };
    } else {
        attachStandardPromptBuilder(c, std::nullopt, false);
    }
    return c;
}

Task<void> BundledSkillLoader::loadAll()
{
    const QStringList texts = co_await readAssets(bundledAssets());
    // All skills are built before the first is registered, so one that throws while parsing leaves
    // the registry as it was.
    QList<PromptCommandPtr> skills;
    for (const QString& t : texts)
        skills << std::make_shared<const PromptCommand>(skillFromAsset(t, defaultSettingsJson_));
    for (const PromptCommandPtr& s : skills)
        registry_.registerBundled(s);
}

namespace {
// A server's prompt or path named in the listing: one line and cut, so the skill's name is
// exactly what the model sees and can call; a call goes out under the server's own name.
QString mcpSkillName(const QString& serverName, const QString& own)
{
    const QString prefix = QStringLiteral("mcp__") + normalizeNameForMcp(serverName) + QStringLiteral("__");
    // The prefix counts against the limit: when it takes 20 characters, the server's own name gets
    // the limit less 20. At least one is always allowed, even if the prefix alone fills the limit.
    return prefix + skillListingText(own, std::max<qsizetype>(1, kSkillListingNameLimit - prefix.size()));
}

// Each argument's name and description are cut at the first limit and the joined hint at the
// second, so a server with many or long arguments cannot flood the listing.
constexpr qsizetype kArgumentTextLimit = 200;
constexpr qsizetype kArgumentHintLimit = 1000;
} // namespace

PromptCommand McpSkillLoader::toSkill(const QString& serverName, const McpPromptDescriptor& prompt)
{
    PromptCommand c = mcpBase(mcpSkillName(serverName, prompt.name));
    // The original name is kept only when the listed one no longer ends with it, that is after
    // cutting or rewriting; a short plain name needs no second copy.
    if (!c.name.endsWith(prompt.name))
        c.mcpPromptName = prompt.name;
    QStringList expected;
    for (const Json& arg : prompt.arguments) {
        // Only a JSON true makes an argument required; a missing flag or the string "true" counts
        // as optional.
        const bool required = arg.is_object() && arg.contains("required") && arg.at("required") == true;
        // Produces entries such as "city (required): Town to look up".
        expected << skillListingText(jsonText(arg, "name"), kArgumentTextLimit) + QStringLiteral(" (") + (required ? "required" : "optional") +
                        QStringLiteral("): ") + skillListingText(jsonText(arg, "description"), kArgumentTextLimit);
        // The name is kept uncut here, unlike in the hint. An argument without a name still shows
        // in the hint but adds no entry to argumentNames.
        const QString name = jsonText(arg, "name");
        if (!name.isEmpty())
            c.argumentNames << name;
    }
    if (!prompt.arguments.empty())
        c.argumentHint = skillListingText(QStringLiteral("Pass arguments as a JSON object, e.g., {\"key\": \"value\"}. Expected keys: ") +
                                              expected.join(QStringLiteral(", ")),
                                          kArgumentHintLimit);
    // The flag is taken from the server's description before the fallback text fills the gap, so a
    // made-up description is not counted as the author's.
    c.hasUserSpecifiedDescription = !prompt.description.isEmpty();
    c.description = c.hasUserSpecifiedDescription ? prompt.description : QStringLiteral("MCP prompt: ") + prompt.name;
    // A fixed line stands in the content, since the descriptor brings no prompt text.
    c.content = QStringLiteral("Dynamic MCP Prompt Template. Use Skill to execute.");
    attachStandardPromptBuilder(c, std::nullopt);
    return c;
}

PromptCommand McpSkillLoader::toResourceSkill(const QString& serverName, const McpResourceDescriptor& resource)
{
    // Callers must pass skill resources only; any other scheme throws std::invalid_argument.
    if (!resource.uri.startsWith(QStringLiteral("skill://")))
        throw std::invalid_argument(QString(QStringLiteral("Not a skill resource: ") + resource.uri).toStdString());
    const QString path = resource.uri.mid(8);
    PromptCommand c = mcpBase(mcpSkillName(serverName, path));
    c.hasUserSpecifiedDescription = !resource.description.isEmpty();
    c.description = c.hasUserSpecifiedDescription ? resource.description : QStringLiteral("MCP skill: ") + path;
    c.content = QStringLiteral("Dynamic MCP Skill. Use Skill to execute.");
    // The full URI is kept because the listed name may be cut and cannot be turned back into it.
    c.resourceUri = resource.uri;
    attachStandardPromptBuilder(c, std::nullopt);
    return c;
}

Task<void> PromptLibrary::loadAll()
{
    QStringList keys;
    keys << QStringLiteral("assets/prompts/vision_chat_assist.md");
    const QStringList texts = co_await readAssets(std::move(keys));
    const ParsedSkillFile parsed = parseSkillFile(texts.first());
    // Only the body is stored; the frontmatter is dropped. The key must match the one body() looks
    // up.
    bodies_.insert(QStringLiteral("vision-chat-assist"), parsed.body);
}

QString PromptLibrary::body() const
{
    const auto it = bodies_.constFind(QStringLiteral("vision-chat-assist"));
    // Calling this before loadAll() has finished is a programming error, so it throws a
    // logic_error instead of returning an empty prompt.
    if (it == bodies_.cend())
        throw std::logic_error("Prompt \"vision-chat-assist\" not loaded. Did you call PromptLibrary.loadAll() first?");
    return *it;
}

} // namespace tallisk
