/*
 * Searches file contents by regular expression from a JSON input and returns a JSON record.
 * validateInput checks the path ahead of a run; executeData reads the input into a GrepRequest,
 * awaits the engine and stores the formatted text with figures that depend on the output mode.
 * formatToolResult and isResultTruncated read that record back. The constructor notes whether the
 * engine is ripgrep, which changes the description and the schema offered to the model, but not
 * the way a request is built.
 */
#include "tools/grep_tool.h"

#include "services/search/ripgrep_search_engine.h"
#include "services/search/search_engine.h"
#include "tools/tool_input_number.h"
#include "tools/tool_path_resolver.h"
#include "utils/async/abort_signal.h"
#include "utils/files/fs_paths.h"

#include <QtCore/QFileInfo>

#include <chrono>
#include <cmath>
#include <stdexcept>

namespace tallisk {

namespace {

// Bounds of the model's numbers: wide enough for any real search, far from any overflow.
constexpr int kMaxContextLines = 1000000;
// At this bound the time window is 86,400,000,000,000 ms, far inside the range of qint64.
constexpr int kMaxDays = 1000000;

// Accepts a real JSON boolean and nothing else. The text "true" or the number 1 counts as absent,
// so the caller's default applies.
std::optional<bool> optBool(const Json& input, const char* key)
{
    const auto it = input.find(key);
    if (it == input.end() || !it->is_boolean())
        return std::nullopt;
    return it->get<bool>();
}

// The schema entry states no range; executeData passes the bounds to toolInputInt instead.
Json integer(const char* description)
{
    return Json{{"type", "integer"}, {"description", description}};
}
} // namespace

// An absent mode gives the default, but an unknown text throws instead of falling back to it. The
// three names must agree with the enum in parametersSchema and with grepOutputModeName.
GrepOutputMode parseGrepOutputMode(const std::optional<QString>& text)
{
    if (!text || *text == u"files_with_matches")
        return GrepOutputMode::filesWithMatches;
    if (*text == u"content")
        return GrepOutputMode::content;
    if (*text == u"count")
        return GrepOutputMode::count;
    throw GrepError(QStringLiteral("invalid output_mode: ") + *text);
}

QString grepOutputModeName(GrepOutputMode mode)
{
    switch (mode) {
    case GrepOutputMode::content:
        return QStringLiteral("content");
    case GrepOutputMode::count:
        return QStringLiteral("count");
    // Leaves the switch for the shared return, so a value outside the enum also gets the default
    // name. Without a default label, compilers can warn when a new mode is not handled here.
    case GrepOutputMode::filesWithMatches:
        break;
    }
    return QStringLiteral("files_with_matches");
}

GrepTool::GrepTool(std::shared_ptr<const ToolPathResolver> resolver, std::function<QString()> userId,
                   std::shared_ptr<SearchEngine> engine, search_tool::OrphanGlobs orphanGlobs)
    : FileSearchTool("Grep", std::move(resolver), std::move(userId), std::move(engine), std::move(orphanGlobs))
{
    // Tests the member, because the engine parameter has already been moved from. A null engine
    // casts to null and counts as not ripgrep.
    usesRipgrep_ = dynamic_cast<RipgrepSearchEngine*>(engine_.get()) != nullptr;
}

// The two texts promise different things: the type parameter and ripgrep's pattern syntax appear
// only in the first. A change to what the tool offers must be made in both.
QString GrepTool::description() const
{
    if (usesRipgrep_)
        return QStringLiteral(
            "A powerful search tool built on ripgrep\n\n"
            "Usage:\n"
            "- ALWAYS use Grep for search tasks. NEVER invoke `grep` or `rg` as a Bash command. The Grep tool has been "
            "optimized for correct permissions and access.\n"
            "- For questions about past conversations, use session_search_tool instead.\n"
            "- Supports full regex syntax (e.g., \"log.*Error\", \"function\\s+\\w+\")\n"
            "- Filter files with glob parameter (e.g., \"*.js\", \"**/*.tsx\") or type parameter (e.g., \"js\", "
            "\"py\")\n"
            "- Output modes: \"content\" shows matching lines, \"files_with_matches\" shows only file paths "
            "(default), \"count\" shows match counts\n"
            "- Use the Agent tool for open-ended searches requiring multiple rounds\n"
            "- Pattern syntax: Uses ripgrep (not grep) - literal braces need escaping (use `interface\\{\\}` to find "
            "`interface{}` in Go code)\n"
            "- Case-sensitive unless -i is true\n"
            "- Patterns match within single lines only unless you set `multiline: true`");
    return QStringLiteral(
        "A search tool for the contents of local files\n\n"
        "Usage:\n"
        "- Use Grep for search tasks over files.\n"
        "- For questions about past conversations, use session_search_tool instead.\n"
        "- Supports full regex syntax (e.g., \"log.*Error\", \"function\\s+\\w+\")\n"
        "- Filter files with the glob parameter (e.g., \"*.jsonl\", \"*.md\")\n"
        "- Output modes: \"content\" shows matching lines, \"files_with_matches\" shows only file paths "
        "(default), \"count\" shows match counts\n"
        "- Use the Agent tool for open-ended searches requiring multiple rounds\n"
        "- Pattern syntax: standard regular expressions of the built-in search (not ripgrep syntax)\n"
        "- Case-sensitive unless -i is true\n"
        "- Patterns match within single lines only unless you set `multiline: true`");
}

// Builds the properties one by one because two of them depend on the engine: the wording of
// pattern and the presence of type. The names here must match the keys that executeData reads.
Json GrepTool::parametersSchema() const
{
    Json props = Json::object();
    props["pattern"] = Json{{"type", "string"},
                            {"description", usesRipgrep_
                                                ? "The regular expression pattern to search for in file contents "
                                                  "(ripgrep syntax)"
                                                : "The regular expression pattern to search for in file contents"}};
    props["path"] = Json{{"type", "string"},
                         {"description", "File or directory to search in (rg PATH). Defaults to current working "
                                         "directory."}};
    props["glob"] = Json{{"type", "string"},
                         {"description", "Glob pattern to filter files (e.g. \"*.js\", \"*.{ts,tsx}\") - maps to rg "
                                         "--glob. Bare patterns without \"/\" match file base names."}};
    // Offered with ripgrep alone. executeData still copies a type into the request whatever the
    // engine is.
    if (usesRipgrep_)
        props["type"] = Json{{"type", "string"},
                             {"description", "File type to search (rg --type). Common types: js, py, rust, go, java, "
                                             "etc. More efficient than glob for standard file types."}};
    props["output_mode"] = Json{
        {"type", "string"},
        {"enum", Json::array({"content", "files_with_matches", "count"})},
        {"description", "Output mode: \"content\" shows matching lines (supports -A/-B/-C context, -n line numbers, "
                        "head_limit), \"files_with_matches\" shows file paths (supports head_limit), \"count\" shows "
                        "match counts (supports head_limit). Defaults to \"files_with_matches\"."}};
    props["-B"] = integer("Number of lines to show before each match (rg -B). Requires output_mode: \"content\", "
                          "ignored otherwise.");
    props["-A"] = integer("Number of lines to show after each match (rg -A). Requires output_mode: \"content\", "
                          "ignored otherwise.");
    // When both are given, executeData takes context and does not look at -C.
    props["-C"] = integer("Alias for context.");
    props["context"] = integer("Number of lines to show before and after each match (rg -C). Requires output_mode: "
                               "\"content\", ignored otherwise.");
    props["-n"] = Json{{"type", "boolean"},
                       {"description", "Show line numbers in output (rg -n). Requires output_mode: \"content\", "
                                       "ignored otherwise. Defaults to true."}};
    props["-i"] = Json{{"type", "boolean"},
                       {"description", "Case insensitive search (rg -i). Defaults to false. For past conversations "
                                       "use session_search_tool."}};
    // executeData hands on an absent head_limit as absent and sets no 250 itself, so this text
    // must be kept in step with the engine.
    props["head_limit"] = integer("Limit output to first N lines/entries. Works across all output modes. Defaults to "
                                  "250. Pass 0 for unlimited (use sparingly - large result sets waste context).");
    props["offset"] = integer("Skip first N lines/entries before applying head_limit. Defaults to 0.");
    props["multiline"] = Json{{"type", "boolean"},
                              {"description", "Enable multiline mode where . matches newlines and patterns can span "
                                              "lines (rg -U --multiline-dotall). Default: false."}};
    props["time_range_days"] = integer("Only search files modified within the last N days (by modification time). "
                                       "Default: unlimited.");
    return Json{{"type", "object"},
                {"properties", std::move(props)},
                {"required", Json::array({"pattern"})},
                {"additionalProperties", false}};
}

std::optional<QString> GrepTool::searchHint() const
{
    return QStringLiteral("search file contents with regex (ripgrep)");
}

std::optional<QString> GrepTool::getToolUseSummary(const Json& input) const
{
    return search_tool::patternSummary(input);
}

std::optional<QString> GrepTool::getActivityDescription(const Json& input) const
{
    const auto summary = getToolUseSummary(input);
    return summary ? QStringLiteral("Searching for ") + *summary : QStringLiteral("Searching");
}

// A missing pattern or path is handed on as empty text, which leaves the choice of what to show to
// the shared helper.
std::optional<QString> GrepTool::renderToolUseMessage(const Json& input, bool verbose) const
{
    return search_tool::renderPatternAndPath(*resolver_, jsonOptString(input, "pattern").value_or(QString()),
                                             jsonOptString(input, "path").value_or(QString()), verbose);
}

// Pattern "foo" with path "src" gives "foo in src", and "foo" when there is no path. Without a
// pattern there is no text, even if a path is given.
std::optional<QString> GrepTool::toAutoClassifierInput(const Json& input) const
{
    const auto pattern = jsonOptString(input, "pattern");
    if (!pattern)
        return std::nullopt;
    const auto path = jsonOptString(input, "path");
    return path ? *pattern + QStringLiteral(" in ") + *path : *pattern;
}

// A missing path is handed to the resolver as well, so the resolver decides on the default root.
// readPaths builds on this result.
std::optional<QString> GrepTool::getPath(const Json& input) const
{
    return resolver_->resolveSync(jsonOptString(input, "path"));
}

// The search walks the whole tree below its root.
std::vector<ToolReadPath> GrepTool::readPaths(const Json& input) const
{
    // No root, or an empty one, gives an empty list. The true in the entry stands for the tree
    // below the root.
    const std::optional<QString> p = getPath(input);
    if (!p || p->isEmpty())
        return {};
    return {{*p, true}};
}

// Checks the path alone; the pattern, the mode and the numbers are read in executeData. Unlike
// Glob, a single file is a valid target. Each refusal here has code 1.
Task<ToolValidation> GrepTool::validateInput(const Json& input)
{
    const QString path = jsonOptString(input, "path").value_or(QString());
    // An empty path means the default root, and a UNC path is accepted before any lookup, so this
    // check does not touch a network share.
    if (path.isEmpty() || FsPaths::isUnc(path))
        co_return ToolValidation::valid();
    ReadPathResolution r;
    try {
        r = resolver_->resolveRead(path);
    } catch (const SandboxViolation& v) {
        co_return ToolValidation::invalid(v.message(), 1);
    }
    // Comes before the check of the target's kind, so that a missing path gets its own message,
    // with a similar name when one is found.
    if (!QFileInfo::exists(r.absolutePath)) {
        QString message = QStringLiteral("Path does not exist: ") + path + u'.';
        if (const auto suggestion = search_tool::similarSibling(r.absolutePath, true))
            message += QStringLiteral(" Did you mean ") + *suggestion + u'?';
        co_return ToolValidation::invalid(message, 1);
    }
    // The path exists at this point, but it is of a kind that cannot be searched.
    if (searchTargetKind(r.absolutePath) == SearchTarget::other)
        co_return ToolValidation::invalid(unsearchableTargetMessage(path), 1);
    co_return ToolValidation::valid();
}

std::optional<QString> GrepTool::formatToolResult(const Json& data) const
{
    return jsonOptString(data, "output").value_or(QStringLiteral("No matches found"));
}

// The presence of the key is the signal, whatever its value: executeData writes applied_limit only
// when the engine reports that a limit took effect.
bool GrepTool::isResultTruncated(const Json& resultMap) const
{
    return search_tool::resultData(resultMap).contains("applied_limit");
}

// The input is taken by value because the coroutine suspends at the engine call, and a reference
// could outlive the caller's object. The checks of validateInput are not relied on: the pattern is
// tested and the path resolved here again.
Task<Json> GrepTool::executeData(Json input)
{
    const QString pattern = jsonOptString(input, "pattern").value_or(QString());
    if (pattern.isEmpty())
        throw ToolArgumentError(QStringLiteral("pattern is required"));
    ReadPathResolution root;
    try {
        // There is one root in each run; an absent path goes to the resolver as nullopt.
        root = resolver_->resolveRead(jsonOptString(input, "path"));
    } catch (const SandboxViolation& v) {
        throw ToolArgumentError(v.message());
    }
    GrepRequest request;
    try {
        request.outputMode = parseGrepOutputMode(jsonOptString(input, "output_mode"));
    } catch (const GrepError& e) {
        // An unknown output_mode leaves as std::runtime_error, while a missing pattern or a
        // refused path leaves as ToolArgumentError.
        throw std::runtime_error(e.toString().toStdString());
    }
    std::optional<int> before = toolInputInt(input, "-B", 0, kMaxContextLines);
    std::optional<int> after = toolInputInt(input, "-A", 0, kMaxContextLines);
    std::optional<int> context = toolInputInt(input, "context", 0, kMaxContextLines);
    // -C is read only when context is absent, so a context of 0 still wins over -C.
    if (!context)
        context = toolInputInt(input, "-C", 0, kMaxContextLines);
    // Tests for presence, not for a non-zero value. -A 5 with -C 2 gives 2 lines on both sides, -A
    // 5 with context 0 gives none, and -A 5 alone gives 0 before and 5 after.
    if (context)
        before = after = context;
    request.beforeLines = before.value_or(0);
    request.afterLines = after.value_or(0);
    request.caseInsensitive = optBool(input, "-i").value_or(false);
    // Line numbers are on unless -n is an explicit false; the other two flags are off unless set
    // to true.
    request.lineNumbers = optBool(input, "-n").value_or(true);
    request.multiline = optBool(input, "multiline").value_or(false);
    // Stays optional, because 0 asks for unlimited output and must differ from a limit that was
    // not given.
    request.headLimit = toolInputInt(input, "head_limit");
    request.offset = toolInputInt(input, "offset").value_or(0);
    // The cast comes before the multiplication: 25 days are 2,160,000,000 ms, already too much for
    // a 32-bit int. Seven days give 604,800,000.
    if (const auto days = toolInputInt(input, "time_range_days", 0, kMaxDays))
        request.modifiedWithin = std::chrono::milliseconds(qint64(*days) * 86400 * 1000);
    request.glob = jsonOptString(input, "glob");
    request.type = jsonOptString(input, "type");
    request.pattern = pattern;
    request.path = root.absolutePath;
    // The engine gets the absolute path to search and, apart from it, the base folder; the same
    // base is used for search_files below.
    request.baseDir = root.base;
    // Without a current signal the request keeps its default one.
    if (const std::shared_ptr<AbortSignal> signal = currentToolAbortSignal())
        request.signal = *signal;
    // Saved now because the request is moved into the engine, while the mode is still needed to
    // choose the entries of the record.
    const GrepOutputMode mode = request.outputMode;

    Json data = Json::object();
    try {
        // Inside the try block, so a standard exception from building the exclusions is also
        // turned into ToolArgumentError. Both this and refused must be set before the request is
        // moved.
        request.excludeGlobs = search_tool::excludeGlobs(userId_ ? userId_() : QString(), orphanGlobs_, request.path);
        // A search rooted above the account leaves the other accounts' trees out.
        request.refused = search_tool::otherAccountFilter(resolver_->userId());
        const GrepResult result = co_await engine_->grep(std::move(request));
        data["output"] = formatGrepResult(result);
        data["mode"] = grepOutputModeName(mode);
        // Content mode reports 0 here, whatever the engine counted, and gives num_lines instead.
        data["num_files"] = mode == GrepOutputMode::content ? 0 : result.numFiles;
        if (mode == GrepOutputMode::content)
            data["num_lines"] = result.numLines.value_or(0);
        // Present in count mode alone; a total that the engine left out reads as 0.
        if (mode == GrepOutputMode::count)
            data["num_matches"] = result.numMatches.value_or(0);
        // Written only when the engine reports a limit. Adding the key in other cases would make
        // isResultTruncated call a full result truncated.
        if (result.appliedLimit)
            data["applied_limit"] = *result.appliedLimit;
        if (result.appliedOffset)
            data["applied_offset"] = *result.appliedOffset;
        // File entries are given only in the mode whose result is a list of files, and the key is
        // left out when nothing matched.
        if (mode == GrepOutputMode::filesWithMatches && !result.filenames.isEmpty())
            data["search_files"] = search_tool::searchFiles(result.filenames, root.base);
    } catch (const GrepError& e) {
        // GrepError has its own handler so that its text comes from toString; other standard
        // exceptions give their what() text below.
        throw ToolArgumentError(e.toString());
    } catch (const std::exception& e) {
        throw ToolArgumentError(QString::fromUtf8(e.what()));
    }
    co_return data;
}

} // namespace tallisk
