/*
 * Turns per-session records and the model's answers into totals, prompt text and the finished
 * report. aggregateData folds the session records, with facets looked up by session id, into one
 * AggregatedData; dataContext flattens that into the plain text sent to the model, and
 * generateHtmlReport and atAGlanceText render the totals and answers for the user. Answers are
 * read through itemsOf and fieldText, which tolerate missing parts but throw std::invalid_argument
 * on a wrong shape, so such an error leaves the rendering methods.
 */
#include "services/insights/insights_service.h"

#include "services/insights/insights_parts.h"

#include <QtCore/QDateTime>

#include <algorithm>
#include <cmath>
#include <set>
#include <stdexcept>

namespace tallisk {

using namespace insights_parts;

namespace {

QString oneDecimal(double v)
{
    return QString::number(v, 'f', 1);
}

// A real as the report's data context has always shown it: whole values keep a ".0".
QString realText(double v)
{
    // 8.0 prints as "8.0" here, while 8.3 falls through to the general format. The 1e15 bound
    // keeps the cast well inside the range of qint64.
    if (std::isfinite(v) && v == std::floor(v) && std::abs(v) < 1e15)
        return QString::number(static_cast<qint64>(v)) + QStringLiteral(".0");
    return QString::number(v, 'g', 15);
}

QString joinCounts(const CountMap& entries)
{
    QStringList parts;
    for (const auto& [k, v] : entries)
        parts << k + "=" + QString::number(v);
    return parts.join(", ");
}

// Takes the map by value because sorting and cutting must not touch the caller's counts. The
// stable sort leaves equal counts in their earlier order, so the same data gives the same text.
QString topN(CountMap map)
{
    std::stable_sort(map.begin(), map.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    if (map.size() > 10)
        map.resize(10);
    return joinCounts(map);
}

QString dateOnly(const QDateTime& t)
{
    return t.toLocalTime().date().toString(QStringLiteral("yyyy-MM-dd"));
}

// A missing answer, an answer that is not an object and an absent or null key all give null, which
// itemsOf turns into an empty list.
const Json* listOf(const std::optional<Json>& answer, const char* key)
{
    if (!answer || !answer->is_object())
        return nullptr;
    return present(*answer, key);
}

} // namespace

namespace insights_parts {

// Numbers and booleans are accepted because a model may send 3 instead of "3"; dump() turns both
// into the same text.
QString fieldText(const Json& item, const char* key)
{
    const Json* v = present(item, key);
    if (!v)
        return QStringLiteral("null");
    if (v->is_string())
        return QString::fromStdString(v->get<std::string>());
    if (v->is_structured())
        throw std::invalid_argument(std::string("insights answer: \"") + key + "\" is not a text");
    return QString::fromStdString(v->dump());
}

// Items of an answer's list; a list or item of another JSON type is an error.
std::vector<const Json*> itemsOf(const std::optional<Json>& answer, const char* key)
{
    std::vector<const Json*> out;
    const Json* list = listOf(answer, key);
    if (!list)
        return out;
    if (!list->is_array())
        throw std::invalid_argument(std::string("insights answer: \"") + key + "\" is not a list");
    for (const Json& item : *list) {
        if (!item.is_object())
            throw std::invalid_argument(std::string("insights answer: an item of \"") + key + "\" is not an object");
        // The pointers refer into the caller's answer, so that answer must outlive the returned
        // vector.
        out.push_back(&item);
    }
    return out;
}

} // namespace insights_parts

// One pass over the session records. A session without facets still counts in the totals and is
// left out only of outcomes, session types and friction.
AggregatedData InsightsService::aggregateData(const QList<SessionMeta>& metas,
                                              const std::map<QString, SessionFacets>& facets)
{
    AggregatedData d;
    d.sessions = metas.size();
    QList<QDateTime> starts;
    std::set<QDate> days;
    double responseSum = 0;
    qint64 responseCount = 0;
    double minutes = 0;
    for (const SessionMeta& m : metas) {
        QDateTime start;
        if (m.startTime)
            start = QDateTime::fromString(*m.startTime, Qt::ISODateWithMs);
        // Sessions without a readable start share midnight of 1970-01-01 local time, so together
        // they add one active day and sort before later dates.
        if (!start.isValid())
            start = QDateTime(QDate(1970, 1, 1), QTime(0, 0), Qt::LocalTime);
        starts << start;
        // A set of local dates, so two sessions on the same day count as one active day.
        days.insert(start.toLocalTime().date());
        d.totalMessages += m.userMessageCount;
        minutes += m.durationMinutes;
        d.gitCommits += m.gitCommits;
        d.gitPushes += m.gitPushes;
        for (const auto& [k, v] : m.toolCounts)
            addCount(d.toolCounts, k, v);
        for (const auto& [k, v] : m.languages)
            addCount(d.languages, k, v);
        d.toolErrors += m.toolErrors;
        for (const auto& [k, v] : m.toolErrorCategories)
            addCount(d.toolErrorCategories, k, v);
        d.interruptions += m.userInterruptions;
        // Sums single responses, not session averages: times of 10 and 20 in one session and 60 in
        // another give 90 / 3 = 30 seconds.
        for (double t : m.userResponseTimes) {
            responseSum += t;
            ++responseCount;
        }
        d.sessionsUsingAgent += m.usesTaskAgent ? 1 : 0;
        d.sessionsUsingMcp += m.usesMcp ? 1 : 0;
        d.sessionsUsingWeb += m.usesWebFetch ? 1 : 0;
        d.linesAdded += m.linesAdded;
        d.linesRemoved += m.linesRemoved;
        // Adds up the sessions' own lists, so a file changed in two sessions counts twice.
        d.filesModified += m.filesModified.size();
        auto f = facets.find(m.sessionId);
        if (f != facets.end()) {
            addCount(d.outcomes, f->second.outcome);
            addCount(d.sessionTypes, f->second.sessionType);
            // Friction types listed with a count of zero are dropped, or the context would show
            // entries such as "buggy_code=0".
            for (const auto& [k, v] : f->second.frictionCounts)
                if (v > 0)
                    addCount(d.friction, k, v);
        }
    }
    d.totalDurationHours = minutes / 60.0;
    // The first and last dates come from the ends of this list, and the order of metas is not
    // relied on.
    std::sort(starts.begin(), starts.end());
    if (!starts.isEmpty()) {
        d.firstDate = dateOnly(starts.first());
        d.lastDate = dateOnly(starts.last());
    }
    d.avgResponseTime = responseCount ? responseSum / responseCount : 0;
    d.daysActive = static_cast<qint64>(days.size());
    // Rounds to one decimal: 25 messages on 3 days are 8.33, times 10 is 83.3, rounded to 83,
    // giving 8.3. No active days gives 0 instead of a division by zero.
    d.messagesPerDay = d.daysActive ? std::round(static_cast<double>(d.totalMessages) / d.daysActive * 10) / 10 : 0;
    return d;
}

// Builds the text that the section prompts share. The caps of 50 summaries and 20 friction details
// bound its length, and facets are taken in the order given.
QString InsightsService::dataContext(const AggregatedData& d, const QList<SessionFacets>& facets)
{
    QStringList summaries;
    for (const SessionFacets& f : facets) {
        if (summaries.size() == 50)
            break;
        summaries << "- " + f.briefSummary + " (" + f.outcome + ", " + f.helpfulness + ")";
    }
    QStringList details;
    for (const SessionFacets& f : facets) {
        // The cap counts lines kept, so sessions with a blank detail do not use up places.
        if (details.size() == 20)
            break;
        if (!f.frictionDetail.trimmed().isEmpty())
            details << "- " + f.frictionDetail;
    }
    QStringList l;
    l << "Total sessions: " + QString::number(d.sessions);
    l << "Date range: " + d.firstDate + " to " + d.lastDate;
    l << "Total messages: " + QString::number(d.totalMessages);
    l << "Total duration (hours): " + oneDecimal(d.totalDurationHours);
    l << "Git commits: " + QString::number(d.gitCommits) + ", Git pushes: " + QString::number(d.gitPushes);
    l << "Top tools: " + topN(d.toolCounts);
    l << "Top languages: " + topN(d.languages);
    l << "Outcomes: " + joinCounts(d.outcomes);
    l << "Session types: " + joinCounts(d.sessionTypes);
    l << "Friction: " + joinCounts(d.friction);
    l << "Tool errors: " + QString::number(d.toolErrors) + " " + joinCounts(d.toolErrorCategories);
    l << "Interruptions: " + QString::number(d.interruptions);
    l << "Avg response time (s): " + oneDecimal(d.avgResponseTime);
    l << "Days active: " + QString::number(d.daysActive) + ", Messages/day: " + realText(d.messagesPerDay);
    l << "Sessions using agent: " + QString::number(d.sessionsUsingAgent) + ", MCP: " +
             QString::number(d.sessionsUsingMcp) + ", Web: " + QString::number(d.sessionsUsingWeb);
    l << "Lines added/removed: +" + QString::number(d.linesAdded) + " -" + QString::number(d.linesRemoved) +
             ", files: " + QString::number(d.filesModified);
    l << "" << "Session summaries:" << summaries.join('\n');
    l << "" << "Friction details:" << details.join('\n');
    return l.join('\n') + "\n";
}

// A missing answer leaves its heading with nothing below it, while a list of the wrong type throws
// and no report is returned. Keys read here must match the forms that the section prompts ask for.
QString InsightsService::generateHtmlReport(const AggregatedData& d, const InsightResults& r)
{
    auto esc = [](const QString& s) { return s.toHtmlEscaped(); };
    // Model text goes through this helper to be escaped, so "<b>" in an answer appears as written
    // and does not become markup.
    auto field = [&](const Json& item, const char* key) { return esc(fieldText(item, key)); };
    QString h = QStringLiteral("<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Insights</title></head><body>"
                               "<h1>Insights</h1>");
    h += "<p>" + QString::number(d.sessions) + " sessions · " + esc(d.firstDate) + " to " + esc(d.lastDate) + "</p>";
    h += "<h2>Project Areas</h2>";
    for (const Json* it : itemsOf(r.projectAreas, "areas"))
        h += "<p><b>" + field(*it, "name") + "</b> (" + field(*it, "session_count") + " sessions)<br>" +
             field(*it, "description") + "</p>";
    h += "<h2>Interaction Style</h2>";
    QString narrative;
    // Checked with present first because fieldText would print the word "null" for a missing
    // narrative.
    if (r.interactionStyle && r.interactionStyle->is_object())
        narrative = present(*r.interactionStyle, "narrative") ? field(*r.interactionStyle, "narrative") : QString();
    h += "<p>" + narrative + "</p>";
    h += "<h2>What's Working</h2>";
    for (const Json* it : itemsOf(r.whatWorks, "impressive_workflows"))
        h += "<p><b>" + field(*it, "title") + "</b><br>" + field(*it, "description") + "</p>";
    h += "<h2>Friction</h2>";
    for (const Json* it : itemsOf(r.frictionAnalysis, "categories"))
        h += "<p><b>" + field(*it, "category") + "</b><br>" + field(*it, "description") + "</p>";
    h += "<h2>Suggestions</h2>";
    for (const Json* it : itemsOf(r.suggestions, "features_to_try"))
        h += "<p><b>" + field(*it, "feature") + "</b> — " + field(*it, "one_liner") + "<br>" +
             field(*it, "why_for_you") + "</p>";
    h += "<h2>On the Horizon</h2>";
    for (const Json* it : itemsOf(r.onTheHorizon, "opportunities"))
        h += "<p><b>" + field(*it, "title") + "</b><br>" + field(*it, "whats_possible") + "</p>";
    h += "<h2>Stats</h2><pre>";
    h += "Total messages: " + QString::number(d.totalMessages) + "\n";
    h += "Duration: " + oneDecimal(d.totalDurationHours) + "h\n";
    h += "Git: " + QString::number(d.gitCommits) + " commits, " + QString::number(d.gitPushes) + " pushes\n";
    h += "Tool errors: " + QString::number(d.toolErrors) + "\n";
    h += "Lines: +" + QString::number(d.linesAdded) + " -" + QString::number(d.linesRemoved) + "\n";
    h += "</pre></body></html>";
    return h;
}

// Gives empty text when there is no usable answer. The table fixes the order of the paragraphs,
// whatever the order of keys in the answer.
QString InsightsService::atAGlanceText(const std::optional<Json>& atAGlance)
{
    if (!atAGlance || !atAGlance->is_object())
        return {};
    static const std::pair<const char*, const char*> parts[] = {
        {"whats_working", "**What's working:** "},
        {"whats_hindering", "**What's hindering you:** "},
        {"quick_wins", "**Quick wins to try:** "},
        {"ambitious_workflows", "**Ambitious workflows:** "},
    };
    QStringList paragraphs{QStringLiteral("## At a Glance")};
    for (const auto& [key, lead] : parts) {
        const Json* v = present(*atAGlance, key);
        if (!v)
            continue;
        // Stricter than fieldText: a number or boolean is also refused here, since each part must
        // be prose.
        if (!v->is_string())
            throw std::invalid_argument(std::string("insights answer: \"") + key + "\" is not a text");
        const QString text = QString::fromStdString(v->get<std::string>());
        if (!text.isEmpty())
            paragraphs << QString::fromUtf8(lead) + text;
    }
    QString out = paragraphs.join("\n\n");
    while (!out.isEmpty() && out.back().isSpace())
        out.chop(1);
    return out;
}

} // namespace tallisk
