/*
 * Sorts tool calls into categories and words the summary labels for groups of them. toolCategory
 * tests a call in a fixed order: browser names, the four memory predicates, Bash by its command
 * text, then fixed name sets, with write as the fallback. The memory predicates share one
 * process-wide flag reader and return false while the flag is on, so those calls fall through to
 * their plain category. The two label functions see only a count and a category, not the calls
 * themselves.
 */
#include "services/dodedov_chat/tool_category.h"

#include "services/dodedov_chat/bash_command_category.h"
#include "tools/tool_names.h"
#include "utils/i18n/i18n.h"

#include <QtCore/QSet>
#include <QtCore/QStringList>

namespace tallisk {

namespace {

// Holds the single reader as a function-local static, built on first use, so it can be installed
// even during static initialization elsewhere. The returned reference lets the setter replace it.
std::function<bool()>& flagReader()
{
    static std::function<bool()> reader;
    return reader;
}

bool memoryDetailUi()
{
    const auto& reader = flagReader();
    // Calling an empty std::function throws, so the reader is tested first. The flag is read
    // afresh for each query, so a change takes effect with the next call.
    return reader && reader();
}

// Turning backslashes into slashes lets Windows and Unix paths split alike, and empty parts are
// dropped: C:\a\\b/ gives C:, a and b.
QStringList segments(const QString& path)
{
    QString p = path;
    p.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return p.split(QLatin1Char('/'), Qt::SkipEmptyParts);
}

// The second key counts only when the first yields an empty string, so a call carrying both is
// judged by the first.
QString pathArg(const Json& args, const char* first, const char* second = nullptr)
{
    QString p = jsonString(args, first);
    if (p.isEmpty() && second)
        p = jsonString(args, second);
    return p;
}

} // namespace

// Passing an empty function removes the reader, which turns the flag off again.
void setMemoryDetailUiFlagReader(std::function<bool()> reader) { flagReader() = std::move(reader); }

bool isAgentMemoryPath(const QString& path)
{
    const QStringList seg = segments(path);
    return seg.contains(QLatin1String("agent-memory")) || seg.contains(QLatin1String("agent-memory-local"));
}

// Accepts the path under either key. A call without a path is not a memory write and ends up as an
// ordinary write.
bool isMemoryWriteOrEdit(const QString& tool, const Json& args)
{
    if (memoryDetailUi() || (tool != QLatin1String("Write") && tool != QLatin1String("Edit")))
        return false;
    const QString p = pathArg(args, "file_path", "path");
    return !p.isEmpty() && (isMemoryNotePath(p) || isAgentMemoryPath(p));
}

// Looks at file_path alone, unlike the read and write checks, which also accept path.
bool isMemoryDelete(const QString& tool, const Json& args)
{
    if (memoryDetailUi() || tool != QLatin1String("Delete"))
        return false;
    const QString p = pathArg(args, "file_path");
    return !p.isEmpty() && (isMemoryNotePath(p) || isAgentMemoryPath(p));
}

bool isMemoryRead(const QString& tool, const Json& args)
{
    if (memoryDetailUi() || tool != QLatin1String("Read"))
        return false;
    const QString p = pathArg(args, "file_path", "path");
    return !p.isEmpty() && (isMemoryNotePath(p) || isAgentMemoryPath(p));
}

bool isMemorySearch(const QString& tool, const Json& args)
{
    if (memoryDetailUi() || (tool != QLatin1String("Grep") && tool != QLatin1String("Glob")))
        return false;
    const QString p = pathArg(args, "path");
    // A search target is usually a folder, hence the directory check here instead of the note
    // check. A Grep or Glob without a path is an ordinary search.
    return !p.isEmpty() && (isInMemoryDir(p) || isAgentMemoryPath(p));
}

ToolCategory toolCategory(const QString& tool, const Json& args)
{
    // The sets are static, so they are built once, on the first call.
    static const QSet<QString> kSearch = {"Grep", "Glob", "WebFetch", "orchard_search_recipes"};
    static const QSet<QString> kRead = {"Read",
                                        "orchard_query_trees",
                                        "orchard_query_growth_history",
                                        "orchard_query_care_logs",
                                        "orchard_summarize",
                                        "orchard_get_recipe",
                                        "cooking_query_recipes",
                                        "cooking_get_recipe",
                                        "read_mcp_resource",
                                        "TaskGet",
                                        "TaskOutput",
                                        "CronList",
                                        "g_episode_query",
                                        "g_inventory_query"};
    static const QSet<QString> kList = {"list_mcp_resources",   "TaskList",          "orchard_list_species",
                                        "orchard_list_cultivars", "orchard_list_my_recipes", "orchard_list_tree_selections",
                                        "orchard_list_my_bundles", "g_schedule_list"};
    if (ToolNames::isBrowserToolName(tool))
        return ToolCategory::browser;
    // The memory checks must come before the name sets: Read, Grep and Glob are also listed there
    // and would otherwise be taken as plain reads and searches.
    if (isMemoryWriteOrEdit(tool, args))
        return ToolCategory::memoryWrite;
    if (isMemoryRead(tool, args))
        return ToolCategory::memoryRead;
    if (isMemorySearch(tool, args))
        return ToolCategory::memorySearch;
    if (isMemoryDelete(tool, args))
        return ToolCategory::memoryDelete;
    if (tool == QLatin1String("Bash")) {
        const BashCommandCategory c = categorizeBashCommand(jsonString(args, "command"));
        // A command can carry several flags; search wins over read, and read over list. With none
        // set, as for a call without a command, it stays bash.
        return c.search ? ToolCategory::search : c.read ? ToolCategory::read : c.list ? ToolCategory::list : ToolCategory::bash;
    }
    if (kSearch.contains(tool))
        return ToolCategory::search;
    if (tool == QLatin1String("LSP"))
        return ToolCategory::lsp;
    if (kRead.contains(tool))
        return ToolCategory::read;
    if (kList.contains(tool))
        return ToolCategory::list;
    if (tool == QLatin1String("snip_tool") || tool == QLatin1String("Skill"))
        return ToolCategory::meta;
    // Every name not matched above lands here, including Write, Edit and Delete outside memory and
    // unknown MCP tools. A new read-only tool shows as a write until it is added to a set.
    return ToolCategory::write;
}

QString categoryToolLabel(int count, ToolCategory category, bool running)
{
    if (count == 0)
        return QString();
    // Whole sentences per form, so a catalog can order the words its own way.
    const auto label = [&](const char* runningOne, const char* runningMany, const char* finishedOne, const char* finishedMany) {
        // The count picks singular or plural and running picks the tense: 2 running list calls
        // select the text "Listing {count} directories", which becomes "Listing 2 directories".
        const char* text = running ? (count == 1 ? runningOne : runningMany) : (count == 1 ? finishedOne : finishedMany);
        // The text is a runtime variable here, which is why the literals are wrapped in I18N_NOOP
        // where they are written.
        return I(QString::fromLatin1(text), {{QStringLiteral("count"), count}});
    };
    switch (category) {
    case ToolCategory::search:
        return label(I18N_NOOP("Searching for 1 pattern"), I18N_NOOP("Searching for {count} patterns"), I18N_NOOP("searched for 1 pattern"),
                     I18N_NOOP("searched for {count} patterns"));
    case ToolCategory::read:
        return label(I18N_NOOP("Reading 1 file"), I18N_NOOP("Reading {count} files"), I18N_NOOP("read 1 file"),
                     I18N_NOOP("read {count} files"));
    case ToolCategory::lsp:
        return label(I18N_NOOP("Inspecting 1 symbol"), I18N_NOOP("Inspecting {count} symbols"), I18N_NOOP("inspected 1 symbol"),
                     I18N_NOOP("inspected {count} symbols"));
    case ToolCategory::list:
        return label(I18N_NOOP("Listing 1 directory"), I18N_NOOP("Listing {count} directories"), I18N_NOOP("listed 1 directory"),
                     I18N_NOOP("listed {count} directories"));
    case ToolCategory::bash:
        return label(I18N_NOOP("Running 1 bash command"), I18N_NOOP("Running {count} bash commands"), I18N_NOOP("ran 1 bash command"),
                     I18N_NOOP("ran {count} bash commands"));
    // The wording has no verb, so running and finished calls read the same.
    case ToolCategory::write: return label(I18N_NOOP("1 write"), I18N_NOOP("{count} writes"), I18N_NOOP("1 write"), I18N_NOOP("{count} writes"));
    // Browser actions keep the past tense even while running.
    case ToolCategory::browser:
        return label(I18N_NOOP("performed 1 browser action"), I18N_NOOP("performed {count} browser actions"), I18N_NOOP("performed 1 browser action"),
                     I18N_NOOP("performed {count} browser actions"));
    case ToolCategory::memoryWrite:
        return label(I18N_NOOP("Writing 1 memory"), I18N_NOOP("Writing {count} memories"), I18N_NOOP("wrote 1 memory"),
                     I18N_NOOP("wrote {count} memories"));
    case ToolCategory::memoryRead:
        return label(I18N_NOOP("Recalling 1 memory"), I18N_NOOP("Recalling {count} memories"), I18N_NOOP("recalled 1 memory"),
                     I18N_NOOP("recalled {count} memories"));
    case ToolCategory::memorySearch:
        return label(I18N_NOOP("Searching 1 memory"), I18N_NOOP("Searching {count} memories"), I18N_NOOP("searched 1 memory"),
                     I18N_NOOP("searched {count} memories"));
    case ToolCategory::memoryDelete:
        return label(I18N_NOOP("Forgetting 1 memory"), I18N_NOOP("Forgetting {count} memories"), I18N_NOOP("forgot 1 memory"),
                     I18N_NOOP("forgot {count} memories"));
    // Meta tools have no wording and fall out to the empty string. The switch has no default, so
    // compilers can warn when a new category lacks a case.
    case ToolCategory::meta: break;
    }
    return QString();
}

// Needs no running form, since a refused call has only one state. Zero and meta give an empty
// string, as in categoryToolLabel.
QString rejectedToolLabel(int count, ToolCategory category)
{
    if (count == 0)
        return QString();
    const auto label = [&](const char* one, const char* many) {
        return I(QString::fromLatin1(count == 1 ? one : many), {{QStringLiteral("count"), count}});
    };
    switch (category) {
    case ToolCategory::search: return label(I18N_NOOP("rejected 1 pattern"), I18N_NOOP("rejected {count} patterns"));
    case ToolCategory::read: return label(I18N_NOOP("rejected 1 file"), I18N_NOOP("rejected {count} files"));
    case ToolCategory::lsp: return label(I18N_NOOP("rejected 1 symbol"), I18N_NOOP("rejected {count} symbols"));
    case ToolCategory::list: return label(I18N_NOOP("rejected 1 directory"), I18N_NOOP("rejected {count} directories"));
    case ToolCategory::bash: return label(I18N_NOOP("rejected 1 bash command"), I18N_NOOP("rejected {count} bash commands"));
    case ToolCategory::write: return label(I18N_NOOP("rejected 1 write"), I18N_NOOP("rejected {count} writes"));
    case ToolCategory::browser: return label(I18N_NOOP("rejected 1 browser action"), I18N_NOOP("rejected {count} browser actions"));
    // The four memory categories share one wording, so a caller that counts them separately gets
    // labels that look alike.
    case ToolCategory::memoryWrite:
    case ToolCategory::memoryRead:
    case ToolCategory::memorySearch:
    case ToolCategory::memoryDelete: return label(I18N_NOOP("rejected 1 memory"), I18N_NOOP("rejected {count} memories"));
    case ToolCategory::meta: break;
    }
    return QString();
}

} // namespace tallisk
