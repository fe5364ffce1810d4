#include "services/dodedov_chat/tool_category.h"

#include "services/dodedov_chat/bash_command_category.h"
#include "tools/tool_names.h"
#include "utils/i18n.h"

#include <QtCore/QSet>
#include <QtCore/QStringList>

namespace tallisk {

namespace {

std::function<bool()>& flagReader()
{
    static std::function<bool()> reader;
    return reader;
}

bool memoryDetailUi()
{
    const auto& reader = flagReader();
    return reader && reader();
}

QStringList segments(const QString& path)
{
    QString p = path;
    p.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return p.split(QLatin1Char('/'), Qt::SkipEmptyParts);
}

QString pathArg(const Json& args, const char* first, const char* second = nullptr)
{
    QString p = jsonString(args, first);
    if (p.isEmpty() && second)
        p = jsonString(args, second);
    return p;
}

} // namespace

void setMemoryDetailUiFlagReader(std::function<bool()> reader) { flagReader() = std::move(reader); }

bool isAgentMemoryPath(const QString& path)
{
    const QStringList seg = segments(path);
    return seg.contains(QLatin1String("agent-memory")) || seg.contains(QLatin1String("agent-memory-local"));
}

bool isMemoryWriteOrEdit(const QString& tool, const Json& args)
{
    if (memoryDetailUi() || (tool != QLatin1String("Write") && tool != QLatin1String("Edit")))
        return false;
    const QString p = pathArg(args, "file_path", "path");
    return !p.isEmpty() && (isMemoryNotePath(p) || isAgentMemoryPath(p));
}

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
    return !p.isEmpty() && (isInMemoryDir(p) || isAgentMemoryPath(p));
}

ToolCategory toolCategory(const QString& tool, const Json& args)
{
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
    return ToolCategory::write;
}

namespace {

// One category's words: the running and finished verbs and the noun in both numbers.
struct CategoryWords {
    const char* running;
    const char* finished;
    const char* one;
    const char* many;
};

std::optional<CategoryWords> categoryWords(ToolCategory category)
{
    switch (category) {
    case ToolCategory::search: return CategoryWords{"Searching for", "searched for", "pattern", "patterns"};
    case ToolCategory::read: return CategoryWords{"Reading", "read", "file", "files"};
    case ToolCategory::lsp: return CategoryWords{"Inspecting", "inspected", "symbol", "symbols"};
    case ToolCategory::list: return CategoryWords{"Listing", "listed", "directory", "directories"};
    case ToolCategory::bash: return CategoryWords{"Running", "ran", "bash command", "bash commands"};
    // Writes carry no verb.
    case ToolCategory::write: return CategoryWords{"", "", "write", "writes"};
    case ToolCategory::browser: return CategoryWords{"performed", "performed", "browser action", "browser actions"};
    case ToolCategory::memoryWrite: return CategoryWords{"Writing", "wrote", "memory", "memories"};
    case ToolCategory::memoryRead: return CategoryWords{"Recalling", "recalled", "memory", "memories"};
    case ToolCategory::memorySearch: return CategoryWords{"Searching", "searched", "memory", "memories"};
    case ToolCategory::memoryDelete: return CategoryWords{"Forgetting", "forgot", "memory", "memories"};
    case ToolCategory::meta: break;
    }
    return std::nullopt;
}

// The English text is the catalog's key: "ran 1 bash command", "ran {count} bash commands".
QString countedLabel(int count, const char* verb, const CategoryWords& w)
{
    const QString prefix = *verb ? QString::fromLatin1(verb) + QLatin1Char(' ') : QString();
    if (count == 1)
        return I(prefix + QStringLiteral("1 ") + QString::fromLatin1(w.one));
    return I(prefix + QStringLiteral("{count} ") + QString::fromLatin1(w.many), {{QStringLiteral("count"), count}});
}

} // namespace

QString categoryToolLabel(int count, ToolCategory category, bool running)
{
    const std::optional<CategoryWords> w = categoryWords(category);
    if (count == 0 || !w)
        return QString();
    return countedLabel(count, running ? w->running : w->finished, *w);
}

QString rejectedToolLabel(int count, ToolCategory category)
{
    const std::optional<CategoryWords> w = categoryWords(category);
    if (count == 0 || !w)
        return QString();
    return countedLabel(count, "rejected", *w);
}

} // namespace tallisk
