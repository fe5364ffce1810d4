/*
 * Finds files by glob pattern from a JSON input and returns the matches as a JSON record.
 * validateInput checks the path ahead of a run; executeData resolves it again, picks one or more
 * folders, searches them in turn through the engine and merges the names into one list. The record
 * carries the text that formatToolResult returns and the flag that isResultTruncated reads. The
 * remaining methods derive the schema, display texts and the search root.
 */
#include "tools/glob_tool.h"

#include "services/search/glob_matcher.h"
#include "services/search/search_engine.h"
#include "tools/file_tools_sandbox.h"
#include "tools/tool_path_resolver.h"
#include "utils/async/abort_signal.h"
#include "utils/files/fs_paths.h"

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QSet>

#include <stdexcept>

namespace tallisk {

namespace {
// Applied after the results of the roots are merged, so it bounds the whole answer and not one
// folder's share.
constexpr int maxFiles = 100;

} // namespace

GlobTool::GlobTool(std::shared_ptr<const ToolPathResolver> resolver, std::function<QString()> userId,
                   std::shared_ptr<SearchEngine> engine, search_tool::OrphanGlobs orphanGlobs)
    : FileSearchTool("Glob", std::move(resolver), std::move(userId), std::move(engine), std::move(orphanGlobs))
{
}

QString GlobTool::description() const
{
    return QStringLiteral(
        "- Fast file pattern matching tool that works with any codebase size\n"
        "- Supports glob patterns like \"**/*.js\" or \"src/**/*.ts\"\n"
        "- Returns matching file paths sorted by modification time\n"
        "- Use this tool when you need to find files by name patterns\n"
        "- When you are doing an open ended search that may require multiple rounds of globbing and grepping, use "
        "the Agent tool instead");
}

// An empty path satisfies this schema; validateInput and executeData treat it like a path left
// out.
Json GlobTool::parametersSchema() const
{
    return Json{
        {"type", "object"},
        {"properties",
         Json{{"pattern", Json{{"type", "string"}, {"description", "The glob pattern to match files against"}}},
              {"path", Json{{"type", "string"},
                            {"description",
                             "The directory to search in. If not specified, the default directory will be used. "
                             "IMPORTANT: Omit this field to use the default directory. DO NOT enter \"undefined\" or "
                             "\"null\" - simply omit it for the default behavior. Must be a valid directory path if "
                             "provided."}}}}},
        {"required", Json::array({"pattern"})},
        {"additionalProperties", false}};
}

std::optional<QString> GlobTool::searchHint() const
{
    return QStringLiteral("find files by name pattern or wildcard");
}

std::optional<QString> GlobTool::getToolUseSummary(const Json& input) const
{
    return search_tool::patternSummary(input);
}

std::optional<QString> GlobTool::getActivityDescription(const Json& input) const
{
    const auto summary = getToolUseSummary(input);
    return summary ? QStringLiteral("Finding ") + *summary : QStringLiteral("Finding files");
}

// A missing or empty pattern gives an empty text, not nullopt, and the path is then not shown
// either.
std::optional<QString> GlobTool::renderToolUseMessage(const Json& input, bool verbose) const
{
    const QString pattern = jsonOptString(input, "pattern").value_or(QString());
    if (pattern.isEmpty())
        return QString();
    return search_tool::renderPatternAndPath(*resolver_, pattern, jsonOptString(input, "path").value_or(QString()), verbose);
}

std::optional<QString> GlobTool::toAutoClassifierInput(const Json& input) const
{
    return jsonOptString(input, "pattern");
}

std::optional<QString> GlobTool::getPath(const Json& input) const
{
    return resolver_->resolveSync(jsonOptString(input, "path"));
}

// The search walks the whole tree below its root.
std::vector<ToolReadPath> GlobTool::readPaths(const Json& input) const
{
    // No root, or an empty one, gives an empty list. The true in the entry stands for the tree
    // below the root.
    const std::optional<QString> p = getPath(input);
    if (!p || p->isEmpty())
        return {};
    return {{*p, true}};
}

// Checks the path alone; an empty pattern is refused later by executeData. Code 1 means that the
// path was refused or does not exist, code 2 that it is not a directory.
Task<ToolValidation> GlobTool::validateInput(const Json& input)
{
    const QString path = jsonOptString(input, "path").value_or(QString());
    // A UNC path is accepted before any lookup, so this check does not touch a network share.
    if (path.isEmpty() || FsPaths::isUnc(path))
        co_return ToolValidation::valid();
    ReadPathResolution r;
    try {
        r = resolver_->resolveRead(path);
    } catch (const SandboxViolation& v) {
        co_return ToolValidation::invalid(v.message(), 1);
    }
    const QFileInfo info(r.absolutePath);
    // Asked before isDir, which is also false for a missing path and would give the wrong message.
    if (!info.exists()) {
        QString message = QStringLiteral("Directory does not exist: ") + path + u'.';
        // The suggestion is looked up beside the resolved path, while the message quotes the path
        // as it was given.
        if (const auto suggestion = search_tool::similarSibling(r.absolutePath, false))
            message += QStringLiteral(" Did you mean ") + *suggestion + u'?';
        co_return ToolValidation::invalid(message, 1);
    }
    if (!info.isDir())
        co_return ToolValidation::invalid(QStringLiteral("Path is not a directory: ") + path, 2);
    co_return ToolValidation::valid();
}

std::optional<QString> GlobTool::formatToolResult(const Json& data) const
{
    return jsonOptString(data, "output").value_or(QStringLiteral("No files found"));
}

bool GlobTool::isResultTruncated(const Json& resultMap) const
{
    return jsonBool(search_tool::resultData(resultMap), "truncated");
}

// The input is taken by value because the coroutine suspends at the engine call, and a reference
// could outlive the caller's object. Refusals by the resolver and errors from the search leave as
// ToolArgumentError.
Task<Json> GlobTool::executeData(Json input)
{
    QString pattern = jsonOptString(input, "pattern").value_or(QString());
    if (pattern.isEmpty())
        throw ToolArgumentError(QStringLiteral("pattern is required"));
    const qint64 started = QDateTime::currentMSecsSinceEpoch();
    // Calling an empty std::function would throw, so a missing source counts as an empty user id.
    const QString userId = userId_ ? userId_() : QString();
    const std::optional<QString> path = jsonOptString(input, "path");

    std::vector<ReadPathResolution> roots;
    try {
        // An absolute pattern names its own folder; that folder is checked like any path.
        const auto [patternFolder, rest] = globSearchStart(QString(), pattern);
        // The order decides which root wins: the folder of an absolute pattern, then path, then
        // the project root. In the first case path is ignored and the pattern shrinks to the part
        // below its folder.
        if (!patternFolder.isEmpty()) {
            roots.push_back(resolver_->resolveRead(patternFolder));
            pattern = rest;
        } else if (path && !path->isEmpty()) {
            roots.push_back(resolver_->resolveRead(*path));
        } else if (resolver_->hasProjectRoot()) {
            roots.push_back(resolver_->resolveRead(std::nullopt));
        }
    } catch (const SandboxViolation& v) {
        throw ToolArgumentError(v.message());
    }
    // With no root chosen so far, the user's own folders are searched, which is how a run comes to
    // have several roots.
    if (roots.empty()) {
        const QString projectId = resolver_->projectId().value_or(QStringLiteral("default-sandbox"));
        for (const QString& folder : FileToolsSandbox::userOwnedRoots(userId, projectId)) {
            // A refused folder is skipped and the others are still searched. If none is left, the
            // loop below does not run and the answer is "No files found".
            try {
                roots.push_back(resolver_->resolveRead(folder));
            } catch (const SandboxViolation&) {
            }
        }
    }

    const std::shared_ptr<AbortSignal> signal = currentToolAbortSignal();
    // A search rooted above the account leaves the other accounts' trees out.
    const auto refused = search_tool::otherAccountFilter(resolver_->userId());
    // names and absolutes grow and are cut together: entry i of one belongs to entry i of the
    // other.
    QStringList names;
    QStringList absolutes;
    QSet<QString> seen;
    bool truncated = false;
    // What a search could not cover (a time limit, a stop, entries it could not read) is told
    // with what it found, as Grep tells it.
    QStringList notes;
    try {
        for (const ReadPathResolution& root : roots) {
            // Built anew for each root, since the request is moved into the engine and its
            // exclusions depend on the root.
            GlobRequest request;
            request.path = root.absolutePath;
            request.baseDir = root.base;
            request.pattern = pattern;
            request.excludeGlobs = search_tool::excludeGlobs(userId, orphanGlobs_, root.absolutePath);
            request.refused = refused;
            if (signal)
                request.signal = *signal;
            const GlobResult found = co_await engine_->glob(std::move(request));
            for (const QString& name : found.files) {
                if (seen.contains(name))
                    continue;
                seen.insert(name);
                names << name;
                // Relative names are joined to the root's base, not to the searched folder, and
                // cleaned: base "/p" with "../q/a.txt" gives "/q/a.txt".
                absolutes << (QFileInfo(name).isAbsolute() ? name : QDir::cleanPath(QDir(root.base).filePath(name)));
            }
            truncated = truncated || found.truncated;
            for (const QString& note : found.notes)
                if (!notes.contains(note))
                    notes << note;
        }
    } catch (const GrepError& e) {
        throw ToolArgumentError(e.toString());
    } catch (const ToolArgumentError&) {
        // Passed on unchanged, ahead of the general handler below.
        throw;
    } catch (const std::exception& e) {
        throw ToolArgumentError(QString::fromUtf8(e.what()));
    }
    // Exactly 100 names are not a truncation. Names stand in root order, so the cut falls on the
    // later roots: with 80 distinct names from the first and 50 from the second, the 80 and the
    // next 20 stay.
    if (names.size() > maxFiles) {
        names = names.mid(0, maxFiles);
        absolutes = absolutes.mid(0, maxFiles);
        truncated = true;
    }

    Json files = Json::array();
    for (qsizetype i = 0; i < names.size(); ++i)
        files.push_back(Json{{"abs", absolutes[i]}, {"rel", names[i]}});
    QString output = QStringLiteral("No files found");
    // The hint about truncation is added only below actual names; the truncated entry is set
    // either way.
    if (!names.isEmpty()) {
        output = names.join(u'\n');
        if (truncated)
            output += QStringLiteral("\n(Results are truncated. Consider using a more specific path or pattern.)");
    }
    // Added even to "No files found", so that an incomplete search does not read as proof that
    // nothing matches.
    if (!notes.isEmpty())
        output += QStringLiteral("\n\n") + notes.join(u'\n');
    Json data = Json::object();
    data["durationMs"] = QDateTime::currentMSecsSinceEpoch() - started;
    // Counts the names after the cut, so it does not exceed 100.
    data["numFiles"] = names.size();
    data["filenames"] = names;
    data["search_files"] = std::move(files);
    data["truncated"] = truncated;
    if (!notes.isEmpty())
        data["notes"] = notes;
    data["output"] = output;
    co_return data;
}

} // namespace tallisk
