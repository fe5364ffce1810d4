/*
 * Turns the text of a skill or command file into a typed record and, when a skill is invoked, into
 * the prompt text. Parsing splits the frontmatter from the body and coerces the keys one by one;
 * the record is then copied into a command whose content is still the raw body. Variables,
 * embedded shell commands and arguments are resolved per invocation, in that order, because each
 * later step works on the text the earlier one left. No state is kept between calls.
 */
#include "skills/skill_file.h"

#include "tools/file_tools_sandbox.h"
#include "utils/argument_substitution.h"

namespace tallisk {

namespace {

// A caller without a shell gets a clear refusal, not an empty command output.
PromptShellRunner refuseEveryCommand()
{
    // The co_return after the throw is never reached, but it makes the lambda a coroutine. Without
    // it the exception would leave the call itself instead of passing through the task.
    return [](const QString&, const AbortSignal&) -> Task<PromptShellResult> {
        throw PromptShellPermissionError(QStringLiteral("No shell is available to this skill"));
        co_return PromptShellResult{};
    };
}

} // namespace

QString loadedFromName(LoadedFrom value)
{
    switch (value) {
    case LoadedFrom::skills: return QStringLiteral("skills");
    case LoadedFrom::commandsDeprecated: return QStringLiteral("commandsDeprecated");
    case LoadedFrom::plugin: return QStringLiteral("plugin");
    case LoadedFrom::bundled: return QStringLiteral("bundled");
    case LoadedFrom::mcp: return QStringLiteral("mcp");
    case LoadedFrom::managed: return QStringLiteral("managed");
    }
    // The switch has no default, so a compiler can warn when an enumerator is added without a
    // name. A value outside the enum gives a null string.
    return {};
}

QString commandSourceName(CommandSource value)
{
    switch (value) {
    case CommandSource::userSettings: return QStringLiteral("userSettings");
    case CommandSource::projectSettings: return QStringLiteral("projectSettings");
    case CommandSource::plugin: return QStringLiteral("plugin");
    case CommandSource::bundled: return QStringLiteral("bundled");
    case CommandSource::mcp: return QStringLiteral("mcp");
    case CommandSource::builtin: return QStringLiteral("builtin");
    case CommandSource::localSettings: return QStringLiteral("localSettings");
    case CommandSource::policySettings: return QStringLiteral("policySettings");
    }
    return {};
}

// Only a missing name makes this throw. The other keys fall back to a default or stay unset when
// they are absent.
ParsedSkillFile parseSkillFile(const QString& text, const std::optional<QString>& defaultName,
                               const QString& descriptionFallbackLabel)
{
    const SplitFrontmatterResult split = splitFrontmatter(text);
    const Json& fm = split.frontmatter;
    // A missing key reads as JSON null, so the helpers treat it like a key written with no value.
    // Keys whose default differs from what null would give are tested with contains instead.
    const auto get = [&](const char* key) { return fm.contains(key) ? fm.at(key) : Json(nullptr); };
    ParsedSkillFile out;
    out.body = split.body;
    out.frontmatterIssue = split.issue;
    SkillFrontmatter& f = out.frontmatter;
    // The file's own name wins, then a non-empty default name. A name of blanks counts as missing.
    const std::optional<QString> name = frontmatterOptStr(get("name"));
    if (name)
        f.name = *name;
    else if (defaultName && !defaultName->isEmpty())
        f.name = *defaultName;
    else
        throw SkillFormatError(QStringLiteral("SKILL.md must declare a \"name\" (or a default name)"));
    // The flag records that the author wrote the description. The registry reads it when deciding
    // whether a plugin or mcp skill may be offered to the model, so text taken from the body must
    // leave it false.
    if (const auto d = coerceDescriptionToString(get("description"))) {
        f.description = *d;
        f.hasUserSpecifiedDescription = true;
    } else {
        f.description = extractDescriptionFromMarkdown(split.body, descriptionFallbackLabel);
    }
    f.descriptionZh = coerceDescriptionToString(get("description-zh"));
    f.whenToUse = frontmatterOptStr(get("when_to_use"));
    f.allowedTools = parseAllowedTools(get("allowed-tools"));
    // The text is kept as written, even when it is no known context; promptCommandFromFile decides
    // what it means.
    f.context = frontmatterOptStr(get("context")).value_or(QStringLiteral("inline"));
    f.argumentHint = frontmatterOptStr(get("argument-hint"));
    f.arguments = parseArgumentNames(get("arguments"));
    f.activationConditions = frontmatterStrList(get("activation-conditions"));
    // Read only when present, since the default is true and an absent key must not pass through
    // the boolean parser.
    if (fm.contains("user-invocable"))
        f.userInvocable = parseBooleanFrontmatter(fm.at("user-invocable"));
    f.disableModelInvocation = parseBooleanFrontmatter(get("disable-model-invocation"));
    const Json model = get("model");
    // The exact text "inherit" is stored as no model, the same as leaving the key out.
    f.model = model.is_string() && model.get<std::string>() == "inherit" ? std::nullopt : frontmatterOptStr(model);
    // A present key replaces the desktop default entirely, even when it yields an empty list: a
    // plain "platforms: desktop" is not a list and gives none.
    if (fm.contains("platforms"))
        f.platforms = frontmatterStrList(fm.at("platforms"));
    f.domains = frontmatterStrList(get("domains"));
    f.version = frontmatterOptStr(get("version"));
    f.hooks = parseFrontmatterHooks(get("hooks"));
    f.paths = parseGlobPaths(get("paths"));
    if (!get("effort").is_null())
        f.effort = parseEffortValue(get("effort"));
    f.agent = frontmatterOptStr(get("agent"));
    f.shell = parseShellFrontmatter(get("shell"));
    return out;
}

// The name comes from registryName, not from the frontmatter, because the registry may know a file
// by a longer name such as "git:commit".
PromptCommand promptCommandFromFile(const ParsedSkillFile& file, const QString& registryName)
{
    const SkillFrontmatter& f = file.frontmatter;
    PromptCommand c;
    c.name = registryName;
    c.description = f.description;
    c.descriptionZh = f.descriptionZh;
    c.hasUserSpecifiedDescription = f.hasUserSpecifiedDescription;
    c.whenToUse = f.whenToUse;
    c.argumentHint = f.argumentHint;
    c.userInvocable = f.userInvocable;
    c.disableModelInvocation = f.disableModelInvocation;
    c.version = f.version;
    c.platforms = f.platforms;
    c.allowedTools = f.allowedTools;
    c.model = f.model;
    c.argumentNames = f.arguments;
    c.hooks = f.hooks;
    c.agent = f.agent;
    c.effort = f.effort;
    c.shell = f.shell;
    c.paths = f.paths;
    c.activationConditions = f.activationConditions;
    c.domains = f.domains;
    c.content = file.body;
    // Blanks around the word are ignored but case is not: " fork " forks, while "Fork" runs
    // inline.
    c.context = f.context.trimmed() == u"fork" ? CommandContext::fork : CommandContext::inline_;
    // Hidden skills are also left out by getActiveSkillsFor, so "user-invocable: false" takes the
    // skill out of the model's listing too.
    c.isHidden = !f.userInvocable;
    return c;
}

QString substituteSkillDirVars(const QString& text, const SkillInvokeContext& context)
{
    if (!context.userId || context.userId->isEmpty())
        return text;
    const QString userSkills = FileToolsSandbox::skillsPath(*context.userId);
    // An empty project id counts as none, so both cases share the default sandbox's folder.
    const QString projectId = context.projectId && !context.projectId->isEmpty() ? *context.projectId
                                                                                 : QStringLiteral("default-sandbox");
    const QString projectSkills = FileToolsSandbox::projectSkillsPath(*context.userId, projectId);
    QString out = text;
    out.replace(QStringLiteral("${QV_USER_SKILLS_DIR}"), userSkills);
    out.replace(QStringLiteral("${DOVIVO_USER_SKILLS_DIR}"), userSkills);
    out.replace(QStringLiteral("${QV_PROJECT_SKILLS_DIR}"), projectSkills);
    out.replace(QStringLiteral("${DOVIVO_PROJECT_SKILLS_DIR}"), projectSkills);
    return out;
}

// The parameters are taken by value because the coroutine may suspend while commands run, and
// references to the caller's objects could dangle by then.
Task<QString> resolveSkillPrompt(QStringList argumentNames, QString arguments, std::optional<QString> baseDirectory,
                                 SkillInvokeContext context, std::optional<LoadedFrom> loadedFrom, QString content,
                                 bool executeShell)
{
    QString text = baseDirectory ? QStringLiteral("Base directory for this skill: ") + *baseDirectory
                                       + QStringLiteral("\n\n") + content
                                 : content;
    // Only the variables get forward slashes; the header keeps the path as given. With C:\skills\x
    // the header shows that text and the variable becomes C:/skills/x.
    if (baseDirectory) {
        QString dir = *baseDirectory;
        dir.replace(u'\\', u'/');
        text.replace(QStringLiteral("${QV_SKILL_DIR}"), dir);
        text.replace(QStringLiteral("${DOVIVO_SKILL_DIR}"), dir);
    }
    // These are filled in before the shell step, so embedded commands can use them as well.
    text.replace(QStringLiteral("${QV_SESSION_ID}"), context.sessionId);
    text.replace(QStringLiteral("${DOVIVO_SESSION_ID}"), context.sessionId);
    text = substituteSkillDirVars(text, context);
    // The skill's own commands run first; arguments only ever land in their output's text.
    if (executeShell && loadedFrom != LoadedFrom::mcp) {
        // Without a runner an embedded command fails with an error; a prompt that embeds none
        // never calls the runner.
        PromptShellRunner runner = context.shellRunner ? context.shellRunner : refuseEveryCommand();
        text = co_await executeShellCommandsInPrompt(text, std::move(runner));
    }
    // Non-empty arguments that no placeholder takes are appended: "plain" with "do it" gives
    // "plain", a blank line, then "ARGUMENTS: do it".
    co_return substituteArguments(text, arguments, argumentNames);
}

} // namespace tallisk
