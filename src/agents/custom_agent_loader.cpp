/*
 * Reads agent definitions from Markdown files with YAML frontmatter. loadAgentsFromDir collects
 * the files, reads and decodes each, parses it and hands the result to buildAgentDefinition, which
 * turns loosely typed values into a SubagentDefinition. Values of the wrong type mostly fall back
 * to "absent" or a default, while a file that cannot be used is skipped and recorded in the
 * diagnostics. The user, project and managed loaders differ in the folder they choose and the
 * source they stamp on the result.
 */
#include "agents/custom_agent_loader.h"

#include "services/diagnostics/diagnostics.h"
#include "skills/frontmatter.h"
#include "skills/frontmatter_parser.h"
#include "tools/file_tools_sandbox.h"
#include "utils/files/atomic_file.h"
#include "utils/files/folder_walk.h"
#include "utils/files/regular_file.h"
#include "utils/error.h"
#include "utils/settings/settings_layers.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QStringDecoder>

#include <cmath>

namespace tallisk {

namespace {

// "*" alone, or a list holding it, means every tool (absent).
std::optional<QStringList> toolList(const Json& value)
{
    // A value of another type, such as a number, counts as absent too and so leaves every tool
    // available.
    if (!value.is_string() && !value.is_array())
        return std::nullopt;
    // An empty result is kept as an empty list, which differs from an absent one: "tools: [1, 2]"
    // names no tool and grants none.
    const QStringList names = parseAllowedTools(value);
    if (names.contains(QLatin1String(SubagentDefinition::kAllTools)))
        return std::nullopt;
    return names;
}

QStringList disallowedList(const Json& value)
{
    const QStringList names = parseAllowedTools(value);
    // "*" here takes every tool away; a single marker keeps the meaning plain.
    if (names.contains(QLatin1String(SubagentDefinition::kAllTools)))
        return {QString::fromLatin1(SubagentDefinition::kAllTools)};
    return names;
}

std::optional<int> maxTurnsOf(const Json& value)
{
    if (!value.is_number())
        return std::nullopt;
    const double n = value.get<double>();
    // Written as !(n > 0) so that NaN is refused too. The upper bound keeps the conversion to int
    // in range.
    if (!(n > 0) || n >= 1e9)
        return std::nullopt;
    // 7.9 becomes 7. 0.5 passes the check above but truncates to 0, so it is tested once more.
    const int turns = int(std::trunc(n));
    return turns > 0 ? std::optional<int>(turns) : std::nullopt;
}

// The stand-in check of an inline server until MCP server configs are read here: a local
// command or a remote URL.
bool looksLikeServerConfig(const Json& config)
{
    // contains() must come first, because operator[] on a const Json needs an existing key.
    const auto text = [&config](const char* k) {
        return config.contains(k) && config[k].is_string() && !config[k].get<std::string>().empty();
    };
    return config.is_object() && (text("command") || text("url"));
}

std::optional<QList<AgentMcpServerSpec>> mcpServersOf(const Json& value)
{
    if (!value.is_array())
        return std::nullopt;
    // Unusable entries are dropped one by one and the rest kept: a blank name, a number, an object
    // with two keys, or {broken: {args: [1]}}, which has neither command nor url.
    QList<AgentMcpServerSpec> out;
    for (const Json& entry : value) {
        if (entry.is_string()) {
            const QString name = QString::fromStdString(entry.get<std::string>()).trimmed();
            if (!name.isEmpty())
                out.append(AgentMcpServerRef{name});
        } else if (entry.is_object() && entry.size() == 1 && entry.begin().value().is_object()) {
            if (looksLikeServerConfig(entry.begin().value()))
                out.append(AgentMcpServerInline{QString::fromStdString(entry.begin().key()), entry.begin().value()});
        }
    }
    // A list with nothing usable left counts as absent, as [""] does.
    if (out.isEmpty())
        return std::nullopt;
    return out;
}

// An agent's file is its system prompt: one larger than this is left out.
constexpr qint64 kMaxAgentFileBytes = 512 * 1024;

// Links are never followed here; the walk bounds depth and number.
void collectMarkdown(const QString& dir, QList<WalkedFile>& files)
{
    // The callback returns true just for folders, which lets the walk descend. Links are turned
    // away first, so a link to a folder is not entered either.
    FolderWalk::walk(dir, [&](const WalkEntry& e, int) {
        if (e.isSymLink())
            return false;
        if (e.isDir())
            return true;
        if (!e.fileName().endsWith(QLatin1String(".md"), Qt::CaseInsensitive))
            return false;
        if (const std::optional<WalkedFile> listed = e.listed())
            files << *listed;
        return false;
    });
}

// Cuts the three characters whatever their case: "Gamma.MD" gives "Gamma".
QString withoutMdSuffix(const QString& name)
{
    return name.endsWith(QLatin1String(".md"), Qt::CaseInsensitive) ? name.left(name.size() - 3) : name;
}

} // namespace

std::optional<SubagentDefinition> buildAgentDefinition(const ParsedAgentFile& parsed, SubagentSource source,
                                                       const QString& fileName)
{
    const AgentFrontmatter& f = parsed.frontmatter;
    // A blank description counts as none, so when-to-use is tried next.
    std::optional<QString> description = frontmatterOptStr(f.description);
    if (!description)
        description = frontmatterOptStr(f.whenToUse);
    if (!description || !f.name)
        return std::nullopt;
    SubagentDefinition d;
    d.agentType = *f.name;
    d.description = *description;
    // The trimmed prompt is captured by value, so the definition does not depend on parsed once
    // this returns.
    d.getSystemPrompt = [prompt = parsed.body.trimmed()] { return prompt; };
    d.memory = f.memory.is_string() ? agentMemoryScopeFromText(QString::fromStdString(f.memory.get<std::string>()))
                                    : std::nullopt;
    // With memory set, the block below extends this list: "tools: Bash" becomes Bash, Write, Edit,
    // Read. An absent list already means every tool, and an empty one is left empty so that it
    // still grants nothing.
    d.tools = toolList(f.tools);
    // Notes are files: a memory-keeping agent may always read and write them.
    if (d.memory && d.tools && !d.tools->isEmpty())
        for (const char* tool : {"Write", "Edit", "Read"})
            if (!d.tools->contains(QLatin1String(tool)))
                d.tools->append(QString::fromLatin1(tool));
    d.disallowedTools = disallowedList(f.disallowedTools);
    // "inherit" in any letter case leaves the model unset, the same as no model key.
    if (const auto model = frontmatterOptStr(f.model); model && model->compare(QLatin1String("inherit"), Qt::CaseInsensitive) != 0)
        d.model = *model;
    d.maxTurns = maxTurnsOf(f.maxTurns).value_or(SubagentDefinition::kDefaultMaxTurns);
    d.source = source;
    d.background = parseBooleanFrontmatter(f.background);
    d.effort = f.effort.is_null() ? std::nullopt : parseEffortValue(f.effort);
    d.skills = parseAllowedTools(f.skills);
    d.fileName = fileName;
    d.mcpServers = mcpServersOf(f.mcpServers);
    if (f.hooks.is_object())
        d.hooks = parseFrontmatterHooks(f.hooks);
    return d;
}

QList<SubagentDefinition> loadAgentsFromDir(const QString& dir, SubagentSource source)
{
    QList<SubagentDefinition> out;
    if (dir.isEmpty() || !QFileInfo(dir).isDir())
        return out;
    QList<WalkedFile> files;
    collectMarkdown(dir, files);
    for (const WalkedFile& file : files) {
        const QString& path = file.path;
        // A broken file costs only itself, and says why it was left out.
        const auto skip = [&path](const QString& reason) {
            Diagnostics::record(QStringLiteral("agents.file_skipped"), Json{{"path", path}, {"reason", reason}});
        };
        try {
            // The size limit is passed to the read, and a file above it gets a reason of its own
            // in the record.
            const RegularFileRead read = FolderWalk::read(file, kMaxAgentFileBytes);
            if (read.status == RegularFileRead::Status::tooLarge) {
                skip(QStringLiteral("the file is larger than %1 KiB").arg(kMaxAgentFileBytes / 1024));
                continue;
            }
            if (!read.ok()) {
                skip(QStringLiteral("the file cannot be read"));
                continue;
            }
            // A new decoder for each file, so an error or a cut sequence in one cannot affect the
            // next.
            QStringDecoder decoder(QStringDecoder::Utf8);
            const QString text = decoder.decode(read.bytes);
            // Without this check invalid bytes would turn into replacement characters and end up
            // in the prompt.
            if (decoder.hasError()) {
                skip(QStringLiteral("the file is not valid UTF-8"));
                continue;
            }
            // Throws when the file declares no name, which the catch below turns into a skip with
            // that message.
            const ParsedAgentFile parsed = parseAgentFile(text);
            // An issue alone does not drop the file: a repaired block is recorded and the
            // definition still loads.
            if (parsed.frontmatterIssue)
                recordFrontmatterIssue(QStringLiteral("agent"), path, *parsed.frontmatterIssue);
            if (auto d = buildAgentDefinition(parsed, source, withoutMdSuffix(QFileInfo(path).fileName())))
                out.append(std::move(*d));
            else
                skip(QStringLiteral("the frontmatter has no \"description\" (or \"when-to-use\")"));
        } catch (const Error& e) {
            skip(e.message());
        } catch (const std::exception& e) {
            skip(QString::fromUtf8(e.what()));
        }
    }
    return out;
}

QList<SubagentDefinition> loadUserAgents(const QString& userId)
{
    // Covers the path lookup, which runs before loadAgentsFromDir and outside its catch for single
    // files.
    try {
        return loadAgentsFromDir(FileToolsSandbox::userAgentsPath(userId), SubagentSource::user);
    } catch (const std::exception&) {
        return {};
    }
}

QList<SubagentDefinition> loadProjectAgents(const QString& userId, const QString& projectId)
{
    try {
        return loadAgentsFromDir(FileToolsSandbox::projectAgentsPath(userId, projectId), SubagentSource::project);
    } catch (const std::exception&) {
        return {};
    }
}

QList<SubagentDefinition> loadManagedAgents()
{
    const QString managed = managedSettingsDirPath();
    // Must be checked before filePath(), since QDir("") is the current folder and agents would be
    // looked for there.
    if (managed.isEmpty())
        return {};
    return loadAgentsFromDir(QDir(managed).filePath(QStringLiteral(".dovivo/agents")), SubagentSource::policy);
}

} // namespace tallisk
