/*
 * Finds deferred tools by name or keyword and reports the names, without their definitions.
 * executeData collects the registry's deferred tools, lets search pick from them, hands the picks
 * to the recordFetched callback and returns them as JSON. formatToolResult reads the "matches" key
 * of that JSON and words the answer. search tries an exact name first, then the "select:" form,
 * then keyword scoring, and the first form that fits decides.
 */
#include "tools/tool_search_tool.h"

#include "tools/tool_input_number.h"
#include "tool_registry.h"

#include <QtCore/QRegularExpression>

#include <algorithm>

namespace tallisk {

namespace {

// ASCII only, so an accented letter counts as a word boundary: "caf" is found as a whole word in
// "café".
bool isWordChar(QChar c) { return c.unicode() < 128 && (c.isLetterOrNumber() || c == QLatin1Char('_')); }

// The term as a whole word, matched literally.
bool containsWord(const QString& text, const QString& term)
{
    // A hit inside a longer word does not end the search: "tab" in "table tab" fails at 0 and is
    // found at 6. The term must not be empty; the caller splits with SkipEmptyParts.
    for (qsizetype at = text.indexOf(term); at >= 0; at = text.indexOf(term, at + 1)) {
        const qsizetype end = at + term.size();
        if ((at == 0 || !isWordChar(text[at - 1])) && (end >= text.size() || !isWordChar(text[end])))
            return true;
    }
    return false;
}

// Splits at underscores and where a lower-case letter meets an upper-case one: "TaskCreate" gives
// "task" and "create". A run of capitals is not split, so "LSPTool" stays "lsptool".
QStringList nameParts(const QString& name)
{
    QString spaced;
    for (qsizetype i = 0; i < name.size(); ++i) {
        spaced += name[i];
        if (i + 1 < name.size() && name[i].isLower() && name[i + 1].isUpper())
            spaced += QLatin1Char(' ');
    }
    spaced.replace(QLatin1Char('_'), QLatin1Char(' '));
    return spaced.toLower().split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
}

} // namespace

// The registry comes from a function called on each run, so the tool always searches the one in
// use at that moment.
ToolSearchTool::ToolSearchTool(std::function<std::shared_ptr<ToolRegistry>()> registry, std::function<void(const QStringList&)> recordFetched)
    : registry_(std::move(registry)), recordFetched_(std::move(recordFetched))
{
}

QString ToolSearchTool::description() const
{
    return QStringLiteral(
        "Fetches the full definition of a deferred (lazily loaded) tool so that you can call it. A few tools are "
        "deferred: they appear by name only, without a parameter schema, and cannot be invoked before they are "
        "fetched.\n\n"
        "Query forms:\n"
        "- \"select:ToolName\" fetches one or more tools by exact name (comma-separated: \"select:A,B\").\n"
        "- Keywords search the deferred tools' names and descriptions and return up to max_results best matches.\n\n"
        "Once fetched, a tool can be called like any other.");
}

Json ToolSearchTool::parametersSchema() const
{
    return Json{{"type", "object"},
                {"properties",
                 Json{{"query", Json{{"type", "string"}, {"description", "\"select:\" and comma-separated tool names, or keywords."}}},
                      {"max_results", Json{{"type", "integer"}, {"description", "Most keyword matches to return (default 5)."}}}}},
                {"required", Json::array({"query"})},
                {"additionalProperties", false}};
}

std::optional<QString> ToolSearchTool::formatToolResult(const Json& data) const
{
    QStringList names;
    for (const Json& n : data.value("matches", Json::array()))
        if (n.is_string())
            names << QString::fromStdString(n.get<std::string>());
    if (names.isEmpty())
        return QStringLiteral("No matching deferred tools found");
    return QStringLiteral("Fetched: ") + names.join(QStringLiteral(", ")) + QString::fromUtf8(" — you can now call ") +
        (names.size() == 1 ? QStringLiteral("this tool") : QStringLiteral("these tools")) + QStringLiteral(".");
}

QStringList ToolSearchTool::search(const QList<std::shared_ptr<AiTool>>& candidates, const QString& query, int maxResults)
{
    // A query that is just a tool's name returns that tool alone, whatever maxResults says.
    const QString lower = query.toLower();
    for (const auto& tool : candidates)
        if (tool->name().toLower() == lower)
            return {tool->name()};
    static const QRegularExpression select(QStringLiteral("^select:(.+)$"), QRegularExpression::CaseInsensitiveOption |
                                                                                  QRegularExpression::DotMatchesEverythingOption);
    // Names come back in the order asked, without duplicates, and unknown ones are left out;
    // maxResults does not apply. With tools A and B, "select:b, a,B" gives B, A. A bare "select:"
    // does not match the pattern and is treated as a keyword.
    if (const QRegularExpressionMatch m = select.match(query); m.hasMatch()) {
        QStringList out;
        for (const QString& piece : m.captured(1).split(QLatin1Char(','))) {
            const QString want = piece.trimmed().toLower();
            if (want.isEmpty())
                continue;
            for (const auto& tool : candidates) {
                if (tool->name().toLower() == want) {
                    if (!out.contains(tool->name()))
                        out << tool->name();
                    break;
                }
            }
        }
        return out;
    }
    const QStringList terms = lower.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
    if (terms.isEmpty())
        return {};
    QList<std::pair<int, QString>> scored;
    for (const auto& tool : candidates) {
        const QStringList parts = nameParts(tool->name());
        const QString description = tool->description().toLower();
        const QString hint = tool->searchHint().value_or(QString()).toLower();
        int score = 0;
        for (const QString& term : terms) {
            // Per term the name earns 10 for a whole part or 5 for a piece of one, never both;
            // hint and description add 4 and 2, so 16 is the most. For CronCreate, "cron" earns 10
            // from the name and "cro" earns 5.
            if (parts.contains(term))
                score += 10;
            else if (std::any_of(parts.begin(), parts.end(), [&term](const QString& p) { return p.contains(term); }))
                score += 5;
            if (!hint.isEmpty() && containsWord(hint, term))
                score += 4;
            if (containsWord(description, term))
                score += 2;
        }
        if (score > 0)
            scored.append({score, tool->name()});
    }
    // Stable, so tools with equal scores keep their order in the candidate list.
    std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    QStringList out;
    for (const auto& [score, name] : scored) {
        // Tested before adding, so a limit of zero or below gives no keyword matches.
        if (out.size() >= maxResults)
            break;
        out << name;
    }
    return out;
}

Task<Json> ToolSearchTool::executeData(Json input)
{
    const QString query = jsonString(input, "query").trimmed();
    int maxResults = 5;
    // The lower bound is INT_MIN so that a negative number is taken rather than refused. It is
    // then clamped: -50 becomes -1, and 5000000 becomes 1000000. Absent or null keeps 5, while a
    // text still throws ToolArgumentError.
    if (const auto given = toolInputInt(input, "max_results", INT_MIN))
        maxResults = std::clamp(*given, -1, 1000000);
    QList<std::shared_ptr<AiTool>> candidates;
    // With no registry function, or a null registry, the candidates stay empty and the answer is
    // "no match" instead of an error.
    if (const std::shared_ptr<ToolRegistry> registry = registry_ ? registry_() : nullptr)
        for (const std::shared_ptr<AiTool>& tool : registry->tools())
            if (tool->shouldDefer())
                candidates << tool;
    const QStringList matches = search(candidates, query, maxResults);
    // Called even when nothing matched, so the receiver must cope with an empty list.
    if (recordFetched_)
        recordFetched_(matches);
    Json names = Json::array();
    for (const QString& n : matches)
        names.push_back(n);
    // The total counts all deferred tools searched, not the matches.
    co_return Json{{"matches", names}, {"query", query}, {"total_deferred_tools", candidates.size()}};
}

} // namespace tallisk
