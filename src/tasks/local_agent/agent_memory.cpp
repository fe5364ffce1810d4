/*
 * Gives each agent type a folder for lasting notes and builds the system prompt section that tells
 * the agent how to use it. loadAgentMemoryPrompt drives the main path: it resolves and checks the
 * folder through getAgentMemoryDir, creates it, reads MEMORY.md, and joins fixed guidance, a line
 * for the scope and the shortened index. Two further functions work the other way, from a path:
 * isAgentMemoryPath decides whether it lies in one of a user's memory folders, and
 * parseAgentMemoryPath recovers scope, agent and project. Both work on the path's text alone and
 * never open the file.
 */
#include "tasks/local_agent/agent_memory.h"

#include "tools/file_tools_sandbox.h"
#include "utils/files/folder_walk.h"
#include "utils/files/fs_paths.h"
#include "utils/files/owner_only_files.h"
#include "utils/files/regular_file.h"
#include "utils/i18n/i18n.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QStringDecoder>
#include <QtCore/QStringList>

namespace tallisk {

namespace {

// Both limits apply to the trimmed index, lines first. The 200 is also written out in
// kMemoryRules, so the two must change together.
constexpr int kIndexMaxLines = 200;
constexpr int kIndexMaxChars = 25000;

QStringList pathSegments(const QString& path)
{
    // Backslashes become slashes before cleanPath, so ".." is resolved for either style:
    // "C:\a\..\b" gives "C:" and "b". This is text work only; links are not followed.
    QString p = path;
    p.replace(u'\\', u'/');
    p = QDir::cleanPath(p);
    return p.split(u'/', Qt::SkipEmptyParts);
}

// Index of the last "agent-memory" or "agent-memory-local" segment, or -1.
qsizetype lastMemorySegment(const QStringList& segments)
{
    // Searching from the end means that the innermost marker decides when a path holds several.
    for (qsizetype i = segments.size() - 1; i >= 0; --i)
        if (segments[i] == QLatin1String("agent-memory") || segments[i] == QLatin1String("agent-memory-local"))
            return i;
    return -1;
}

QString userRootOrEmpty(const QString& userId)
{
    // An empty result means that no root is known, and isAgentMemoryPath then answers false. A
    // throwing path lookup ends the same way, so that check does not pass these exceptions on to
    // its caller.
    if (userId.isEmpty())
        return {};
    try {
        return QDir::cleanPath(QDir::fromNativeSeparators(FileToolsSandbox::userRootPath(userId)));
    } catch (const std::exception&) {
        return {};
    }
}

// Prompt text sent to the model as it stands. The four type names are repeated in the saving steps
// of kMemoryRules, so a type added or renamed here must be changed there too.
const char* const kMemoryTypes = R"(## Types of memory

<types>
<type>
<name>user</name>
<description>Who the user is: their role, expertise, goals and the way they like to work.</description>
<when_to_save>When you learn something lasting about the user that changes how you should help them.</when_to_save>
<how_to_use>Tailor explanations, defaults and suggestions to the person you are working with.</how_to_use>
<examples>
- The user grows apples on a small orchard and prefers metric units.
- The user is an experienced engineer and wants terse answers without basics.
</examples>
</type>
<type>
<name>feedback</name>
<description>Corrections and confirmations about how you work: what to avoid and what to keep doing.</description>
<when_to_save>When the user corrects an approach, or confirms that a non-obvious approach was right.</when_to_save>
<how_to_use>Apply the rule the next time the same situation comes up, without being told again.</how_to_use>
<body_structure>Lead with the rule itself, then a **Why:** line with the reason the user gave, then a **How to apply:** line saying when the rule applies.</body_structure>
<examples>
- Do not summarise the diff at the end of a reply. **Why:** the user reads the diff anyway. **How to apply:** end with the outcome only.
</examples>
</type>
<type>
<name>project</name>
<description>Facts about the work that are not visible in the files: decisions, deadlines, owners, constraints.</description>
<when_to_save>When you learn context that future conversations about this work will need.</when_to_save>
<how_to_use>Use it to make suggestions that fit the situation, and check that it still holds.</how_to_use>
<body_structure>Lead with the fact or decision, then a **Why:** line with its reason, then a **How to apply:** line saying what it changes.</body_structure>
<examples>
- The spring spraying plan is frozen until the inspection on the 12th. **Why:** the inspector asked for it. **How to apply:** propose changes for after that date.
</examples>
</type>
<type>
<name>reference</name>
<description>Where to find things: external systems, documents, dashboards and the people who own them.</description>
<when_to_save>When you learn where information lives that you will need to look up again.</when_to_save>
<how_to_use>Go to the named place instead of searching from scratch.</how_to_use>
<examples>
- Weather data for the orchard comes from the station dashboard the user bookmarked as "north field".
</examples>
</type>
</types>
)";

// The agent learns the file layout from this text alone: one file per memory plus a pointer line
// in MEMORY.md. loadAgentMemoryPrompt puts only MEMORY.md into the prompt, so a memory without a
// pointer would not show up there.
const char* const kMemoryRules = R"(## What NOT to save in memory

- What the current project state, the git history or the instruction files already tell.
- Recipes for fixing a particular error: the fix is in the code, the lesson (if any) is feedback.
- Ephemeral details of the task at hand: progress, temporary file names, intermediate results.
These exclusions hold even when the user asks you to save such a thing; save the lasting lesson behind it instead.

## How to save memories

Saving a memory takes two steps:
1. Write the memory to its own file in the memory directory, with frontmatter that has `name`, `description` and `type` (one of user, feedback, project, reference), and the memory itself as the body.
2. Add a one-line pointer to that file in `MEMORY.md`: "- [Title](file.md) — one-line hook", under about 150 characters. `MEMORY.md` is an index, not a memory: it has no frontmatter, it is always loaded into your context, and it is cut after 200 lines, so keep it short.
Update or remove memories that turn out to be wrong or outdated, and do not write duplicates: check for an existing memory first.

## When to access memories

- When a memory looks relevant to the task, and always when the user asks you to recall something.
- When the user tells you to ignore memory, proceed as if `MEMORY.md` were empty.
- Memories can be stale: verify what a memory says against the current state before you rely on it, and fix or remove it when it no longer holds.

## Before recommending from memory

A memory that names a file, function or flag says it existed when the memory was written. Before you recommend it, check that the file exists and grep for the function or flag.

## Memory and other forms of persistence

Memory is for what matters in future conversations. For what only matters in the current conversation, use a plan or the task list instead.
)";

QString scopeLine(AgentMemoryScope scope)
{
    switch (scope) {
    case AgentMemoryScope::user:
        return QStringLiteral("- Since this memory is user-scope, keep learnings general since they apply across all projects");
    case AgentMemoryScope::project:
        return QStringLiteral("- Since this memory is project-scope and shared with your team via version control, tailor "
                              "your memories to this project");
    case AgentMemoryScope::local:
        return QStringLiteral("- Since this memory is local-scope (not checked into version control), tailor your memories "
                              "to this project and machine");
    }
    return {};
}

} // namespace

std::optional<AgentMemoryScope> agentMemoryScopeFromText(const QString& text)
{
    // The match is exact and case-sensitive: "User" or " user" gives nullopt, not a default scope.
    if (text == QLatin1String("user"))
        return AgentMemoryScope::user;
    if (text == QLatin1String("project"))
        return AgentMemoryScope::project;
    if (text == QLatin1String("local"))
        return AgentMemoryScope::local;
    return std::nullopt;
}

QString sanitizeAgentTypeForPath(const QString& agentType)
{
    // ':' is no file name character on Windows; escaping '%' as well keeps two ids from ever
    // sharing a folder, and an id with neither keeps the folder it always had. A folder an older
    // build folded "a:b" into ("a-b") stays with the id that names it: nothing is copied to the
    // ':' id, since a newcomer of that name (a plugin's agent, a cloned project's) cannot be told
    // from the agent that wrote those notes.
    QString out;
    out.reserve(agentType.size());
    for (const QChar c : agentType) {
        // Without this escape two types could meet in one folder. With it "a:b" becomes "a%3Ab",
        // while a type literally named "a%3Ab" becomes "a%253Ab".
        if (c == u'%')
            out += QLatin1String("%25");
        else if (c == u':')
            out += QLatin1String("%3A");
        else
            out += c;
    }
    return out;
}

QString agentMemoryFolderName(const QString& agentType)
{
    const QString folder = sanitizeAgentTypeForPath(agentType);
    // The checks run on the escaped name, the one that reaches the disk: "plugin:agent" passes as
    // "plugin%3Aagent". An empty name, "." and "..", either kind of slash and control characters
    // are refused, since the name must stay a single path segment.
    bool plain = !folder.isEmpty() && folder != QLatin1String(".") && folder != QLatin1String("..");
    for (const QChar c : folder)
        plain = plain && c != u'/' && c != u'\\' && c.category() != QChar::Other_Control;
    if (!plain)
        throw AgentMemoryArgumentError("agent type is not a valid folder name");
    return folder;
}

QString getAgentMemoryDir(const QString& agentType, AgentMemoryScope scope, const QString& projectId, const QString& userId)
{
    // Comes before any path is built, so a bad agent type throws whatever the scope is.
    const QString folder = agentMemoryFolderName(agentType);
    QString dir;
    switch (scope) {
    case AgentMemoryScope::user: dir = FileToolsSandbox::agentMemoryUserPath(userId, folder); break;
    case AgentMemoryScope::project:
        // Both project scopes need the id as a path segment; the user scope ignores projectId.
        if (projectId.isEmpty())
            throw AgentMemoryArgumentError("projectId is required for project scope");
        dir = FileToolsSandbox::agentMemoryProjectPath(userId, projectId, folder);
        break;
    case AgentMemoryScope::local:
        if (projectId.isEmpty())
            throw AgentMemoryArgumentError("projectId is required for local scope");
        dir = FileToolsSandbox::agentMemoryLocalPath(userId, projectId, folder);
        break;
    }
    // A folder that is a link out of its scope's root would take the agent's writes with it.
    if (!FsPaths::isWithinResolved(QFileInfo(dir).absolutePath(), dir))
        throw AgentMemoryArgumentError("agent memory folder leaves its root");
    return dir;
}

QString memoryScopeDisplay(AgentMemoryScope scope)
{
    switch (scope) {
    case AgentMemoryScope::user: return I(QStringLiteral("User (all projects)"));
    case AgentMemoryScope::project: return I(QStringLiteral("Project"));
    case AgentMemoryScope::local: return I(QStringLiteral("Local"));
    }
    return {};
}

bool isAgentMemoryPath(const QString& path, const QString& userId)
{
    const QString root = userRootOrEmpty(userId);
    if (root.isEmpty())
        return false;
    // Normalised before the prefix test, so ".." cannot carry a path out of the root and still
    // match: "<root>/agent-memory/../x" is compared as "<root>/x".
    QString p = path.trimmed();
    p.replace(u'\\', u'/');
    p = QDir::cleanPath(p);
    // Letter case counts where the file system tells names apart by it: a look-alike folder
    // there is another folder, and this answer lets writes through without asking.
#if defined(Q_OS_WIN) || defined(Q_OS_MACOS)
    constexpr Qt::CaseSensitivity kCase = Qt::CaseInsensitive;
#else
    constexpr Qt::CaseSensitivity kCase = Qt::CaseSensitive;
#endif
    // The added slash makes the root match as a whole folder name; without it a root ending in
    // "user_1" would also accept paths under "user_10".
    if (!p.startsWith(root + u'/', kCase))
        return false;
    // Skips the root and its slash, leaving segments relative to the user's folder. The size
    // checks below require at least an agent segment after the marker, so the bare agent-memory
    // folder does not count, but an agent's own folder does.
    const QStringList rel = p.mid(root.size() + 1).split(u'/', Qt::SkipEmptyParts);
    // <user>/agent-memory/<agent>/..., or <user>/projects/<id>/agent-memory[-local]/<agent>/...
    if (rel.size() >= 2 && rel[0] == QLatin1String("agent-memory"))
        return true;
    // Four segments are the minimum: "projects", the id, the marker and the agent. With only
    // three, the path would be the memory root shared by the project's agents.
    return rel.size() >= 4 && rel[0] == QLatin1String("projects")
        && (rel[2] == QLatin1String("agent-memory") || rel[2] == QLatin1String("agent-memory-local"));
}

std::optional<AgentMemoryPathInfo> parseAgentMemoryPath(const QString& path, const QString& userId)
{
    // For "/d/user_7/projects/p1/agent-memory/coder/x.md" the marker is at index 4 of 7 segments.
    // The segment two before it is "projects", so the result is project scope, project "p1", agent
    // "coder" and file "x.md".
    const QStringList s = pathSegments(path);
    const qsizetype i = lastMemorySegment(s);
    // At least three segments must remain from the marker on: the marker, the agent and a file. A
    // path to the agent's folder itself gives nullopt.
    if (i < 0 || s.size() - i < 3)
        return std::nullopt;
    AgentMemoryPathInfo info;
    // Taken as it stands on disk, so an escaped name is not turned back: "plugin%3Aagent" stays
    // that way.
    info.agentType = s[i + 1];
    // Only the last segment is kept; subfolders between the agent and the file are dropped.
    info.fileName = s.last();
    const bool inProject = i >= 2 && s[i - 2] == QLatin1String("projects");
    if (s[i] == QLatin1String("agent-memory-local")) {
        // A local folder exists only below a project, so the marker without "projects" two
        // segments earlier is no memory path.
        if (!inProject)
            return std::nullopt;
        info.scope = AgentMemoryScope::local;
        info.projectId = s[i - 1];
        return info;
    }
    if (inProject) {
        info.scope = AgentMemoryScope::project;
        info.projectId = s[i - 1];
        return info;
    }
    // Reached only outside a project. The folder before the marker must name this very user, and
    // an empty userId never matches; the project scopes above do not consult userId.
    if (i >= 1 && !userId.isEmpty() && s[i - 1] == QStringLiteral("user_") + userId) {
        info.scope = AgentMemoryScope::user;
        return info;
    }
    return std::nullopt;
}

QString truncateAgentMemoryIndex(const QString& text)
{
    const QString trimmed = text.trimmed();
    // Newlines plus one, so a text without a newline counts as one line.
    const qsizetype lineCount = trimmed.count(u'\n') + 1;
    const qsizetype length = trimmed.size();
    const bool tooManyLines = lineCount > kIndexMaxLines;
    const bool tooLong = length > kIndexMaxChars;
    // Text within both limits returns trimmed and without a warning.
    if (!tooManyLines && !tooLong)
        return trimmed;
    QString out = trimmed;
    if (tooManyLines)
        out = trimmed.split(u'\n').mid(0, kIndexMaxLines).join(u'\n');
    // Tested again on what the line cut left. An index of 250 lines of 150 characters has 37749
    // characters; its first 200 lines still have 30199, so this cut follows.
    if (out.size() > kIndexMaxChars) {
        // Searches backwards from position 25000 so that the text ends on a whole line: in that
        // example at 24914, after 165 lines. A first line longer than the limit has no newline to
        // find, and is cut at 25000.
        const qsizetype cut = out.lastIndexOf(u'\n', kIndexMaxChars);
        out.truncate(cut > 0 ? cut : kIndexMaxChars);
    }
    // The warning reports the size before cutting, so the agent learns how far the index is over;
    // the example above reads "250 lines and 37749 bytes".
    QString size;
    if (tooLong && !tooManyLines)
        size = QStringLiteral("%1 bytes (limit: %2) — index entries are too long").arg(length).arg(kIndexMaxChars);
    else if (tooManyLines && tooLong)
        size = QStringLiteral("%1 lines and %2 bytes").arg(lineCount).arg(length);
    else
        size = QStringLiteral("%1 lines (limit: %2)").arg(lineCount).arg(kIndexMaxLines);
    // Appended after the cut, so the returned text can exceed both limits by the length of this
    // notice.
    return out + QStringLiteral("\n\n> WARNING: MEMORY.md is ") + size
        + QStringLiteral(". Only part of it was loaded. Keep index entries to one line under ~200 chars; move detail "
                         "into topic files.");
}

// Passed to the file read as its limit, 4194304 bytes, so the size of MEMORY.md cannot decide how
// much is asked for before the index is cut.
constexpr qint64 kMaxIndexFileBytes = 4 * 1024 * 1024;

QString loadAgentMemoryPrompt(const QString& agentType, AgentMemoryScope scope, const QString& projectId,
                              const QString& userId)
{
    // Throws AgentMemoryArgumentError for a bad agent type, a missing project id or a link out of
    // the root, before anything is created on disk.
    const QString dir = getAgentMemoryDir(agentType, scope, projectId, userId);
    // Must come before the prompt is built, because the text below tells the agent that the
    // directory exists and that it need not check.
    makeOwnerOnlyFolders(dir);
    QString index;
    // Only the folder's own regular file: a link out would put another file into the prompt, a FIFO
    // would hold the caller. The index is cut far below the cap anyway.
    const QString indexFile = QDir(dir).filePath(QStringLiteral("MEMORY.md"));
    // A file that is missing, refused or fails to read leaves index empty. That is no error: the
    // prompt is still built and describes MEMORY.md as empty.
    if (const std::optional<WalkedFile> file = FolderWalk::judgeFile(indexFile, dir))
        if (const RegularFileRead read = FolderWalk::read(*file, kMaxIndexFileBytes); read.ok())
            index = QString::fromUtf8(read.bytes);
    // Entries are joined with one newline at the end, so each empty QString() after a paragraph
    // becomes the blank line that Markdown needs.
    QStringList lines;
    lines << QStringLiteral("# Persistent Agent Memory") << QString();
    lines << QStringLiteral("You have a persistent, file-based memory system at `") + dir
            + QStringLiteral("`. This directory already exists — write to it directly with the Write tool (do not run "
                             "mkdir or check for its existence).")
          << QString();
    lines << QStringLiteral("Build up this memory over time, so that future conversations know who the user is, how they "
                            "like to collaborate with you, which behaviours to avoid or repeat, and the context behind "
                            "their work.")
          << QString();
    lines << QStringLiteral("If the user explicitly asks you to remember something, save it immediately as whichever type "
                            "fits best. If they ask you to forget something, find and remove the relevant entry.")
          << QString();
    // Decoded as UTF-8 because the rules text contains non-ASCII characters such as the long dash.
    lines << QString::fromUtf8(kMemoryTypes) << QString::fromUtf8(kMemoryRules);
    lines << scopeLine(scope) << QString();
    lines << QStringLiteral("## MEMORY.md") << QString();
    // An index of nothing but whitespace counts as empty too, so the agent gets the explanatory
    // sentence instead of a bare heading.
    if (index.trimmed().isEmpty())
        lines << QStringLiteral("Your MEMORY.md is currently empty. When you save new memories, they will appear here.");
    else
        lines << truncateAgentMemoryIndex(index);
    return lines.join(u'\n');
}

} // namespace tallisk
