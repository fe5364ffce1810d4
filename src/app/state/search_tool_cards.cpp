/*
 * Turns the result maps of the file search, web fetch and language server tools into tool cards: a
 * one-line summary, sometimes a detail text and a list of files. Each result builder first picks
 * the payload with searchResultData, then reads its counts with intOr0, so a missing or mistyped
 * count shows as 0 instead of failing the card. The error builders give a short fixed summary, or
 * nullopt when the output is verbose. Nothing is kept between calls; each card depends only on its
 * arguments.
 */
#include "app/state/search_tool_cards.h"

#include <QtCore/QStringList>

namespace tallisk {

namespace {
// Accepts both a payload wrapped in a "data" object and a bare one. The reference points into
// resultMap, so the caller must keep that map alive while using it.
const Json& searchResultData(const Json& resultMap)
{
    const auto it = resultMap.find("data");
    return it != resultMap.end() && it->is_object() ? *it : resultMap;
}

// Reading through double accepts 3 and 3.0 alike; a fraction is cut off, so 2.9 gives 2.
qint64 intOr0(const Json& m, const char* key)
{
    const auto it = m.find(key);
    return it != m.end() && it->is_number() ? qint64(it->get<double>()) : 0;
}

// Only exactly 1 takes the singular: 0 gives "0 files", 1 gives "1 file".
QString counted(qint64 n, const char* one, const char* many)
{
    return QString::number(n) + u' ' + QString::fromLatin1(n == 1 ? one : many);
}

std::optional<QStringList> fileList(const Json& d)
{
    const auto it = d.find("search_files");
    if (it == d.end() || !it->is_array())
        return std::nullopt;
    QStringList files;
    // An entry counts only when both paths are strings, though just the absolute one is kept.
    for (const Json& f : *it)
        if (f.is_object() && f.contains("abs") && f["abs"].is_string() && f.contains("rel") && f["rel"].is_string())
            files << f["abs"].get<QString>();
    // An empty list becomes nullopt, so a list that is present has at least one path.
    if (files.isEmpty())
        return std::nullopt;
    return files;
}

std::optional<ToolCardResult> searchError(const Json& resultMap, bool verbose, const char* missingText)
{
    const QString message = jsonString(resultMap, "message");
    if (verbose || message.isEmpty())
        return std::nullopt;
    // The match is a case-sensitive substring test, so the tool's wording and missingText must
    // stay in step; other messages get the general text.
    return ToolCardResult::withSummary(message.contains(QLatin1String(missingText)) ? QStringLiteral("File not found")
                                                                                     : QStringLiteral("Error searching files"),
                                       true);
}

// Each unit starts at its exact power of 1024: 1023 gives "1023 B", 1536 gives "1.5 KB" and
// 1048576 gives "1.0 MB".
QString sizeText(qint64 bytes)
{
    if (bytes < 1024)
        return QString::number(bytes) + QStringLiteral(" B");
    if (bytes < 1048576)
        return QString::number(double(bytes) / 1024.0, 'f', 1) + QStringLiteral(" KB");
    return QString::number(double(bytes) / 1048576.0, 'f', 1) + QStringLiteral(" MB");
}
} // namespace

std::optional<ToolCardResult> GlobToolCard::buildToolResultCard(const Json& resultMap, bool) const
{
    const Json& d = searchResultData(resultMap);
    // The count is the tool's own numFiles, not the length of the name list below.
    ToolCardResult r = ToolCardResult::withSummary(QStringLiteral("Found ") + counted(intOr0(d, "numFiles"), "file", "files"));
    QStringList names;
    if (d.contains("filenames") && d["filenames"].is_array())
        for (const Json& n : d["filenames"])
            if (n.is_string())
                names << n.get<QString>();
    if (!names.isEmpty())
        r.detail = names.join(u'\n');
    r.searchFiles = fileList(d);
    return r;
}

std::optional<ToolCardResult> GlobToolCard::buildToolUseErrorMessage(const Json& resultMap, bool verbose) const
{
    return searchError(resultMap, verbose, "Directory does not exist");
}

std::optional<ToolCardResult> GrepToolCard::buildToolResultCard(const Json& resultMap, bool) const
{
    const Json& d = searchResultData(resultMap);
    const QString mode = jsonString(d, "mode");
    ToolCardResult r;
    if (mode == u"files_with_matches") {
        r.summary = QStringLiteral("Found ") + counted(intOr0(d, "num_files"), "file", "files");
        r.searchFiles = fileList(d);
    } else if (mode == u"count") {
        // Three matches in one file read "Found 3 matches across 1 file".
        r.summary = QStringLiteral("Found ") + counted(intOr0(d, "num_matches"), "match", "matches") +
                    QStringLiteral(" across ") + counted(intOr0(d, "num_files"), "file", "files");
    } else {
        // The presence of num_lines decides, not its type: a non-numeric one gives 0 and does not
        // fall back to num_matches.
        const qint64 lines = d.contains("num_lines") ? intOr0(d, "num_lines") : intOr0(d, "num_matches");
        r.summary = QStringLiteral("Found ") + counted(lines, "line", "lines");
    }
    r.detail = jsonOptString(d, "output");
    return r;
}

std::optional<ToolCardResult> GrepToolCard::buildToolUseErrorMessage(const Json& resultMap, bool verbose) const
{
    return searchError(resultMap, verbose, "Path does not exist");
}

std::optional<ToolCardResult> WebFetchToolCard::buildToolResultCard(const Json& resultMap, bool) const
{
    const Json& d = searchResultData(resultMap);
    QString summary = QStringLiteral("Fetched ");
    // With code 200, 2048 bytes and cached set, the summary becomes "Fetched HTTP 200, 2.0 KB
    // (cached)".
    if (d.contains("code") && d["code"].is_number())
        summary += QStringLiteral("HTTP ") + QString::number(intOr0(d, "code")) + QStringLiteral(", ");
    summary += sizeText(intOr0(d, "bytes"));
    if (jsonBool(d, "cached"))
        summary += QStringLiteral(" (cached)");
    return ToolCardResult::withSummary(summary);
}

std::optional<ToolCardResult> LspToolCard::buildToolResultCard(const Json& resultMap, bool) const
{
    const Json& d = searchResultData(resultMap);
    const QString result = jsonString(d, "result");
    // Both counts are needed for a counted summary; without either one the result text itself is
    // the summary and no detail is set.
    if (!d.contains("resultCount") || !d.contains("fileCount"))
        return ToolCardResult::withSummary(result);
    const qint64 count = intOr0(d, "resultCount");
    const qint64 files = intOr0(d, "fileCount");
    const QString op = jsonString(d, "operation");
    static const QHash<QString, std::pair<const char*, const char*>> labels{
        {"goToDefinition", {"definition", "definitions"}},   {"findReferences", {"reference", "references"}},
        {"documentSymbol", {"symbol", "symbols"}},           {"workspaceSymbol", {"symbol", "symbols"}},
        {"hover", {"hover info", "hover info"}},             {"goToImplementation", {"implementation", "implementations"}},
        {"prepareCallHierarchy", {"call item", "call items"}}, {"incomingCalls", {"caller", "callers"}},
        {"outgoingCalls", {"callee", "callees"}}};
    // An operation missing from the table falls back to "result" and "results".
    const auto label = labels.value(op, {"result", "results"});
    QString summary;
    // A hover without results takes the other branch and reads "Found 0 hover info".
    if (op == u"hover" && count >= 1) {
        summary = QStringLiteral("Hover info available");
    } else {
        summary = QStringLiteral("Found ") + counted(count, label.first, label.second);
        // A single file is not worth naming: 5 references in 3 files give "Found 5 references
        // across 3 files", in 1 file just "Found 5 references".
        if (files >= 2)
            summary += QStringLiteral(" across %1 files").arg(files);
    }
    ToolCardResult r = ToolCardResult::withSummary(summary);
    r.detail = result;
    return r;
}

std::optional<ToolCardResult> LspToolCard::buildToolUseErrorMessage(const Json&, bool verbose) const
{
    if (verbose)
        return std::nullopt;
    return ToolCardResult::withSummary(QStringLiteral("LSP operation failed"), true);
}

} // namespace tallisk
