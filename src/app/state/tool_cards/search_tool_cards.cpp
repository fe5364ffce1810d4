/*
 * Builds the chat rows for file searches, web fetches and language server queries. Each result
 * builder first unwraps the data object, then reads counts and texts with helpers that tolerate
 * missing fields, and picks a translated sentence by count. Glob and Grep also pass on a list of
 * absolute paths when the result holds one, and share one error builder that differs only in the
 * text it looks for. Nothing is kept between calls except the constant label table of the LSP
 * card.
 */
#include "app/state/tool_cards/search_tool_cards.h"

#include "utils/i18n/i18n_count.h"

#include <QtCore/QStringList>

namespace tallisk {

namespace {
// Accepts both a wrapped result and bare fields. The reference points into the argument, so it is
// valid only as long as that map.
const Json& searchResultData(const Json& resultMap)
{
    const auto it = resultMap.find("data");
    return it != resultMap.end() && it->is_object() ? *it : resultMap;
}

// A missing or non-numeric field counts as 0, which is why an empty Glob result reads "Found 0
// files". The value passes through double, so a fraction is dropped and integers beyond 2^53 may
// lose their last digits.
qint64 numberOr0(const Json& m, const char* key)
{
    const auto it = m.find(key);
    return it != m.end() && it->is_number() ? qint64(it->get<double>()) : 0;
}

std::optional<QStringList> fileList(const Json& d)
{
    const auto it = d.find("search_files");
    if (it == d.end() || !it->is_array())
        return std::nullopt;
    QStringList files;
    // An entry needs both abs and rel as strings, though only abs is kept; others are skipped
    // without failing the list.
    for (const Json& f : *it)
        if (f.is_object() && f.contains("abs") && f["abs"].is_string() && f.contains("rel") && f["rel"].is_string())
            files << f["abs"].get<QString>();
    // An empty list is reported as no list, so callers see one state for nothing to show.
    if (files.isEmpty())
        return std::nullopt;
    return files;
}

// Returns nothing in verbose mode or when there is no message. Otherwise missingText, the wording
// of the calling tool, decides the row: "Directory does not exist: x." gives "File not found" for
// Glob but "Error searching files" for Grep.
std::optional<ToolCardResult> searchError(const Json& resultMap, bool verbose, const char* missingText)
{
    const QString message = jsonString(resultMap, "message");
    if (verbose || message.isEmpty())
        return std::nullopt;
    return ToolCardResult::withSummary(message.contains(QLatin1String(missingText)) ? I(QStringLiteral("File not found"))
                                                                                     : I(QStringLiteral("Error searching files")),
                                       true);
}

// Units are powers of 1024 with one decimal from KB up: 512 gives "512 B", 2048 gives "2.0 KB" and
// 3145728 gives "3.0 MB".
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
    // The count comes from numFiles, not from the names listed below, so the two may differ.
    ToolCardResult r = ToolCardResult::withSummary(ICount(numberOr0(d, "numFiles"), QStringLiteral("Found 1 file"), QStringLiteral("Found {count} files")));
    QStringList names;
    if (d.contains("filenames") && d["filenames"].is_array())
        for (const Json& n : d["filenames"])
            if (n.is_string())
                names << n.get<QString>();
    // Without names the detail stays unset instead of becoming an empty string.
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
        r.summary = ICount(numberOr0(d, "num_files"), QStringLiteral("Found 1 file"), QStringLiteral("Found {count} files"));
        r.searchFiles = fileList(d);
    } else if (mode == u"count") {
        const qint64 files = numberOr0(d, "num_files");
        const QString matches = ICount(numberOr0(d, "num_matches"), QStringLiteral("1 match"), QStringLiteral("{count} matches"));
        // Two counts need two plural choices: the match phrase is built first and then placed in
        // the sentence chosen by the number of files, as in "Found 1 match across 1 file".
        r.summary = ICount(files, QStringLiteral("Found {matches} across 1 file"), QStringLiteral("Found {matches} across {count} files"),
                           {{QStringLiteral("matches"), matches}});
    } else {
        // Reached for content mode and for a missing or unknown mode. When num_lines is absent the
        // match count stands in, so num_matches 2 alone gives "Found 2 lines".
        const qint64 lines = d.contains("num_lines") ? numberOr0(d, "num_lines") : numberOr0(d, "num_matches");
        r.summary = ICount(lines, QStringLiteral("Found 1 line"), QStringLiteral("Found {count} lines"));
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
    const QString size = sizeText(numberOr0(d, "bytes"));
    const bool cached = jsonBool(d, "cached");
    // The status is named only when code is a number. A missing bytes field shows as "0 B".
    if (d.contains("code") && d["code"].is_number()) {
        const I18nArgs args{{QStringLiteral("code"), numberOr0(d, "code")}, {QStringLiteral("size"), size}};
        return ToolCardResult::withSummary(cached ? I(QStringLiteral("Fetched HTTP {code}, {size} (cached)"), args)
                                                  : I(QStringLiteral("Fetched HTTP {code}, {size}"), args));
    }
    const I18nArgs args{{QStringLiteral("size"), size}};
    return ToolCardResult::withSummary(cached ? I(QStringLiteral("Fetched {size} (cached)"), args) : I(QStringLiteral("Fetched {size}"), args));
}

std::optional<ToolCardResult> LspToolCard::buildToolResultCard(const Json& resultMap, bool) const
{
    const Json& d = searchResultData(resultMap);
    const QString result = jsonString(d, "result");
    // Without both counts the tool's own text becomes the summary, which is how a message such as
    // "No LSP server available for file type: .x" reaches the row.
    if (!d.contains("resultCount") || !d.contains("fileCount"))
        return ToolCardResult::withSummary(result);
    const qint64 count = numberOr0(d, "resultCount");
    const qint64 files = numberOr0(d, "fileCount");
    const QString op = jsonString(d, "operation");
    // Whole sentences for one and many, so each language counts its own way.
    static const QHash<QString, std::pair<const char*, const char*>> labels{
        {"goToDefinition", {I18N_NOOP("Found 1 definition"), I18N_NOOP("Found {count} definitions")}},
        {"findReferences", {I18N_NOOP("Found 1 reference"), I18N_NOOP("Found {count} references")}},
        {"documentSymbol", {I18N_NOOP("Found 1 symbol"), I18N_NOOP("Found {count} symbols")}},
        {"workspaceSymbol", {I18N_NOOP("Found 1 symbol"), I18N_NOOP("Found {count} symbols")}},
        {"hover", {I18N_NOOP("Found 1 hover info"), I18N_NOOP("Found {count} hover info")}},
        {"goToImplementation", {I18N_NOOP("Found 1 implementation"), I18N_NOOP("Found {count} implementations")}},
        {"prepareCallHierarchy", {I18N_NOOP("Found 1 call item"), I18N_NOOP("Found {count} call items")}},
        {"incomingCalls", {I18N_NOOP("Found 1 caller"), I18N_NOOP("Found {count} callers")}},
        {"outgoingCalls", {I18N_NOOP("Found 1 callee"), I18N_NOOP("Found {count} callees")}}};
    // An operation missing from the table still gets a counted sentence, in general words.
    const auto label = labels.value(op, {I18N_NOOP("Found 1 result"), I18N_NOOP("Found {count} results")});
    QString summary;
    // A hover that found something needs no number; with a count of 0 it falls through to "Found 0
    // hover info".
    if (op == u"hover" && count >= 1) {
        summary = I(QStringLiteral("Hover info available"));
    } else {
        summary = ICount(count, QString::fromLatin1(label.first), QString::fromLatin1(label.second));
        // The finished sentence is wrapped, not rebuilt: 3 references in 2 files become "Found 3
        // references across 2 files". With one file or none the file count is not mentioned.
        if (files >= 2)
            summary = I(QStringLiteral("{found} across {count} files"), {{QStringLiteral("found"), summary}, {QStringLiteral("count"), files}});
    }
    ToolCardResult r = ToolCardResult::withSummary(summary);
    r.detail = result;
    return r;
}

std::optional<ToolCardResult> LspToolCard::buildToolUseErrorMessage(const Json&, bool verbose) const
{
    // The result map is not looked at, so every failure gets the same short row unless verbose is
    // set.
    if (verbose)
        return std::nullopt;
    return ToolCardResult::withSummary(I(QStringLiteral("LSP operation failed")), true);
}

} // namespace tallisk
