/*
 * Turns usage figures, costs and release notes into the texts that the local commands return.
 * Small number formatters come first, and the two reports are put together from them: context
 * usage as Markdown tables, session cost as aligned plain text. The functions keep no state and
 * leave their inputs unchanged; only the release notes reader touches the disk, and it answers any
 * failure with one fixed sentence.
 */
#include "commands/builtin_text.h"

#include "services/compact/context_usage.h"
#include "services/state/session_cost_accumulator.h"
#include "tools/bash_tool.h"
#include "utils/json.h"

#include <QtCore/QFile>

#include <cmath>

namespace tallisk {

namespace {

QString percent(double part, double whole)
{
    // 0 / 0 gives NaN, which gets its own text below. 12345 of 200000 is 6.1725 and becomes "6.2".
    const double value = part / whole * 100.0;
    if (std::isnan(value))
        return QStringLiteral("NaN");
    return QString::number(value, 'f', 1);
}

QString row(const QString& a, const QString& b, const QString& c)
{
    return QStringLiteral("| ") + a + QStringLiteral(" | ") + b + QStringLiteral(" | ") + c + QStringLiteral(" |\n");
}

// An empty list adds nothing, not even the heading. The cells callback must return a complete row
// with its line break, and the final empty line separates the section from the next one.
template <typename List, typename Cells>
void appendSection(QString& out, const char* heading, const char* header, const char* rule, const List& list, Cells cells)
{
    if (list.isEmpty())
        return;
    out += QLatin1String(heading) + QStringLiteral("\n\n") + QLatin1String(header) + QLatin1Char('\n') + QLatin1String(rule)
        + QLatin1Char('\n');
    for (const auto& item : list)
        out += cells(item);
    out += QLatin1Char('\n');
}

QString plural(qint64 n)
{
    return n == 1 ? QStringLiteral("line") : QStringLiteral("lines");
}

} // namespace

QString formatTokens(qint64 tokens)
{
    if (tokens < 1000 && tokens > -1000)
        return QString::number(tokens);
    // The sign is taken off first, because the loop counts characters: "-123456" would otherwise
    // become "-,123,456".
    QString digits = QString::number(tokens < 0 ? -tokens : tokens);
    // Working from the right keeps the remaining positions valid: 1234567 gets a comma at 4, then
    // at 1. Stopping before 0 avoids a leading comma when the digits divide evenly into threes.
    for (qsizetype i = digits.size() - 3; i > 0; i -= 3)
        digits.insert(i, QLatin1Char(','));
    return tokens < 0 ? QLatin1Char('-') + digits : digits;
}

QString formatContextAsMarkdown(const ContextUsageData& data)
{
    const double window = double(data.contextWindow);
    QString out = QStringLiteral("## Context Usage\n\n**Model:** ") + data.model + QStringLiteral("\n**Tokens:** ")
        + formatTokens(data.totalTokens) + QStringLiteral(" / ") + formatTokens(data.contextWindow) + QStringLiteral(" (")
        + (data.contextWindow < 1 ? QStringLiteral("0.0") : percent(double(data.totalTokens), window)) + QStringLiteral("%)\n\n");

    // These two names are compared with the category names in the data, so they must match them
    // letter for letter.
    const QString freeName = QStringLiteral("Free space");
    const QString bufferName = QStringLiteral("Autocompact buffer");
    QList<ContextCategory> shown;
    std::optional<ContextCategory> freeSpace, buffer;
    // Splits off the two special rows so that they can follow the ordinary ones wherever they
    // stood in the input. Ordinary categories keep their order; if a special name occurs twice,
    // the last one counts.
    for (const ContextCategory& c : data.categories) {
        if (c.tokens <= 0)
            continue;
        if (c.name == freeName)
            freeSpace = c;
        else if (c.name == bufferName)
            buffer = c;
        else
            shown << c;
    }
    // Free space and buffer rows appear only together with at least one ordinary category; alone
    // they produce no table.
    if (!shown.isEmpty()) {
        out += QStringLiteral("### Estimated usage by category\n\n| Category | Tokens | Percentage |\n|----------|--------|------------|\n");
        for (const ContextCategory& c : shown)
            out += row(c.name, formatTokens(c.tokens), percent(double(c.tokens), window) + QLatin1Char('%'));
        if (freeSpace)
            out += row(freeName, formatTokens(freeSpace->tokens), percent(double(freeSpace->tokens), window) + QLatin1Char('%'));
        if (buffer)
            out += row(bufferName, formatTokens(buffer->tokens), percent(double(buffer->tokens), window) + QLatin1Char('%'));
        out += QLatin1Char('\n');
    }
    appendSection(out, "### MCP Tools", "| Tool | Server | Tokens |", "|------|--------|--------|", data.mcpTools,
                  [](const McpToolUsage& t) { return row(t.toolName, t.serverName, formatTokens(t.tokens)); });
    appendSection(out, "### Custom Agents", "| Agent Type | Source | Tokens |", "|------------|--------|--------|", data.agents,
                  [](const AgentUsage& a) { return row(a.agentType, a.source, formatTokens(a.tokens)); });
    appendSection(out, "### Memory Files", "| Type | Path | Tokens |", "|------|------|--------|", data.memoryFiles,
                  [](const MemoryFileUsage& m) { return row(m.type, m.path, formatTokens(m.tokens)); });
    appendSection(out, "### Skills", "| Skill | Source | Tokens |", "|-------|--------|--------|", data.skills,
                  [](const SkillUsage& s) { return row(s.name, s.source, formatTokens(s.tokens)); });

    // Each part ends with an empty line, whichever one comes last, so the surplus is cut once
    // here.
    qsizetype end = out.size();
    while (end > 0 && out.at(end - 1).isSpace())
        --end;
    out.truncate(end);
    return out;
}

QString formatCostText(double usd)
{
    // Exactly 0.5 still gets four digits: "$0.5000".
    return QLatin1Char('$') + QString::number(usd, 'f', usd > 0.5 ? 2 : 4);
}

QString formatDurationText(double ms)
{
    if (ms == 0)
        return QStringLiteral("0s");
    // The order of the tests matters: whole minutes and up go to the shared formatter, and 1 ms up
    // to a minute is rounded down, so 59999 gives "59s" and never "60s". What remains is below 1
    // ms, negatives included: -1500 gives "-1.5s".
    if (ms >= 60000)
        return BashTool::formatDuration(qint64(ms));
    if (ms >= 1)
        return QString::number(qint64(std::floor(ms / 1000))) + QLatin1Char('s');
    return QString::number(ms / 1000, 'f', 1) + QLatin1Char('s');
}

QString formatCompactCount(qint64 n)
{
    // Negative counts also leave here, printed in full.
    if (n < 1000)
        return QString::number(n);
    static const char* const kUnits[] = {"k", "m", "b", "t"};
    double value = double(n);
    // Starts one before "k", so the first division lands on index 0. Any n that gets this far is
    // at least 1000 and is divided at least once. 999960 becomes 999.96, rounds to 1000.0, is
    // divided again and prints "1.0m". Past "t" the number just grows.
    int unit = -1;
    // Rounding to one digit can reach the next unit ("999.95k" is "1.0m").
    while (unit < 3 && std::round(value * 10) / 10 >= 1000) {
        value /= 1000;
        ++unit;
    }
    return QString::number(value, 'f', 1) + QLatin1String(kUnits[std::max(unit, 0)]);
}

QString formatCostReport(const SessionCostAccumulator& cost)
{
    QString out = QStringLiteral("Total cost:            ") + formatCostText(cost.totalCostUSD());
    out += QStringLiteral("\nTotal duration (API):  ") + formatDurationText(cost.totalAPIDuration());
    out += QStringLiteral("\nTotal duration (wall): ") + formatDurationText(cost.totalDurationMs());
    // Ends with a line break, so both usage variants below start without one.
    out += QStringLiteral("\nTotal code changes:    ") + QString::number(cost.totalLinesAdded()) + QLatin1Char(' ')
        + plural(cost.totalLinesAdded()) + QStringLiteral(" added, ") + QString::number(cost.totalLinesRemoved()) + QLatin1Char(' ')
        + plural(cost.totalLinesRemoved()) + QStringLiteral(" removed\n");
    if (cost.modelUsage().isEmpty())
        return out + QStringLiteral("Usage:                 0 input, 0 output, 0 cache read, 0 cache write");
    out += QStringLiteral("Usage by model:");
    for (const auto& [model, usage] : cost.modelUsage()) {
        // Pads name and colon to 21 columns: "glm-4:" gets 15 spaces. Longer names are not cut and
        // push their figures to the right.
        out += QLatin1Char('\n') + QString(model + QLatin1Char(':')).rightJustified(21, QLatin1Char(' ')) + formatCompactCount(usage.inputTokens)
            + QStringLiteral(" input, ") + formatCompactCount(usage.outputTokens) + QStringLiteral(" output, ")
            + formatCompactCount(usage.cacheReadTokens) + QStringLiteral(" cache read, ") + formatCompactCount(usage.cacheCreationTokens)
            + QStringLiteral(" cache write");
        if (usage.webSearchRequests > 0)
            out += QStringLiteral(", ") + formatCompactCount(usage.webSearchRequests) + QStringLiteral(" web search");
        out += QStringLiteral(" (") + formatCostText(usage.costUSD) + QLatin1Char(')');
    }
    return out;
}

QString releaseNotesText(const QString& path)
{
    const QString none = QStringLiteral("No release notes available.");
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return none;
    // A failed parse becomes a null value, which the object test below rejects, so both cases
    // share one exit.
    const Json doc = tryParseJson(file.readAll()).value_or(Json());
    if (!doc.is_object() || doc.empty())
        return none;
    QStringList blocks;
    for (const auto& [version, notes] : doc.items()) {
        // One malformed entry discards the whole text, including versions already collected. An
        // empty array is accepted and leaves just its version line.
        if (!notes.is_array())
            return none;
        QString block = QStringLiteral("Version ") + QString::fromStdString(version) + QLatin1Char(':');
        for (const Json& note : notes) {
            if (!note.is_string())
                return none;
            block += QStringLiteral("\n· ") + QString::fromStdString(note.get<std::string>());
        }
        blocks << block;
    }
    return blocks.join(QStringLiteral("\n\n"));
}

} // namespace tallisk
