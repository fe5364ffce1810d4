/*
 * Searches stored conversations for a piece of text, on a worker. executeData() turns the JSON
 * into a trimmed query, a bounded limit, an optional cutoff and an abort signal, and passes copies
 * to search(). That walks the listed transcripts line by line, drops what is not a user or
 * assistant message, and collects excerpts until the limit, the byte budget or an abort ends it.
 * The line visitor leaves a file early by throwing a local type that search() catches itself.
 */
#include "tools/session_search_tool.h"

#include "services/sync/dodedov_chat/transcript_scan.h"
#include "tools/tool_input_number.h"
#include "utils/async/abort_signal.h"
#include "utils/async/on_worker.h"
#include "utils/error.h"

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFile>

namespace tallisk {

namespace {

// Characters kept on each side of a match; text of up to twice this is returned whole.
constexpr int kWindow = 160;

QString assistantText(const Json& entry)
{
    // An array of content blocks wins over `content`, even when it holds no text. Non-empty text
    // blocks are joined by newlines and the other kinds are left out.
    if (entry.contains("content_blocks") && entry["content_blocks"].is_array()) {
        QString out;
        for (const Json& b : entry["content_blocks"]) {
            if (!b.is_object() || jsonString(b, "type") != u"text")
                continue;
            const QString t = jsonString(b, "text");
            if (t.isEmpty())
                continue;
            if (!out.isEmpty())
                out += QLatin1Char('\n');
            out += t;
        }
        return out.trimmed();
    }
    return jsonString(entry, "content").trimmed();
}

} // namespace

QString SessionSearchTool::description() const
{
    return QStringLiteral(
        "Search the user's past conversations for a keyword or phrase. Returns only genuine user and assistant "
        "messages (date, role, excerpt); tool output, system notes and other internal content are left out.\n\n"
        "Use it whenever the user asks about something done, discussed or told in earlier conversations. Never answer "
        "such questions from memory, and say so honestly when nothing matches. One call is usually enough: retry once "
        "with a synonym or a broader term, then report. Use `days` for time-bound questions, and cite the matched "
        "entry's date.");
}

Json SessionSearchTool::parametersSchema() const
{
    return Json{{"type", "object"},
                {"properties",
                 Json{{"query", Json{{"type", "string"}, {"description", "Case-insensitive text to find; short and distinctive (a noun, a name, a place)."}}},
                      {"days", Json{{"type", "integer"}, {"description", "Only entries of the last N days."}}},
                      {"limit", Json{{"type", "integer"}, {"description", "Most matches to return (default 20, max 50)."}}}}},
                {"required", Json::array({"query"})},
                {"additionalProperties", false}};
}

std::optional<QString> SessionSearchTool::getToolUseSummary(const Json& input) const
{
    // An empty query gives nullopt, which getActivityDescription() takes as the sign to use its
    // general wording.
    const QString q = jsonString(input, "query");
    if (q.isEmpty())
        return std::nullopt;
    return q;
}

std::optional<QString> SessionSearchTool::getActivityDescription(const Json& input) const
{
    if (const auto s = getToolUseSummary(input))
        return QStringLiteral("Searching past conversations for ") + *s;
    return QStringLiteral("Searching past conversations");
}

std::optional<QString> SessionSearchTool::renderToolUseMessage(const Json& input, bool) const
{
    return QStringLiteral("query: \"") + jsonString(input, "query") + QStringLiteral("\"");
}

bool SessionSearchTool::isResultTruncated(const Json& r) const
{
    // Accepts the bare result as well as one wrapped under "data". Only a true value counts, so an
    // absent or null flag means not truncated.
    const Json& d = r.contains("data") && r["data"].is_object() ? r["data"] : r;
    return d.value("truncated", Json()) == true;
}

QString SessionSearchTool::excerpt(const QString& text, const QString& query)
{
    if (text.size() <= 2 * kWindow)
        return text;
    // With no match indexOf gives -1, which becomes 0, and the excerpt is then taken from the
    // start of the text.
    const qsizetype at = std::max<qsizetype>(0, text.toLower().indexOf(query.toLower()));
    const qsizetype start = std::max<qsizetype>(0, at - kWindow);
    // For 1000 characters and a 5-character query found at 500, start is 340 and end 665: 325
    // characters with an ellipsis on both sides. Near either edge the window is cut short and that
    // ellipsis is dropped.
    const qsizetype end = std::min<qsizetype>(text.size(), at + query.size() + kWindow);
    return (start > 0 ? QStringLiteral("…") : QString()) + text.mid(start, end - start) + (end < text.size() ? QStringLiteral("…") : QString());
}

Task<Json> SessionSearchTool::executeData(Json input)
{
    const QString query = jsonString(input, "query").trimmed();
    if (query.isEmpty())
        throw ToolArgumentError(QStringLiteral("query is required"));
    // An absent limit becomes 20; the clamp turns 0 into 1 and 500 into 50.
    const int limit = std::clamp(toolInputInt(input, "limit", INT_MIN).value_or(20), 1, 50);
    std::optional<QDateTime> cutoff;
    // Counts spans of 24 hours back from now, not calendar days: 7 gives 604800 seconds. The
    // product is widened first because a million days in seconds does not fit in 32 bits.
    if (const auto days = toolInputInt(input, "days", 0, 1000000))
        cutoff = QDateTime::currentDateTimeUtc().addSecs(qint64(*days) * -86400);
    // The signal of this call is preferred over the tool-wide one. It is fetched before the switch
    // to the worker, which then uses its own copy.
    const std::shared_ptr<AbortSignal> signal = currentToolCallAbortSignal() ? currentToolCallAbortSignal() : currentToolAbortSignal();
    const QString folder = sessionsFolder_ ? sessionsFolder_() : QString();
    // Named first: a temporary inside the co_await expression is destroyed twice by g++ 12.
    std::function<Json()> searching = [folder, query, limit, cutoff, signal] { return search(folder, query, limit, cutoff, signal); };
    // search() is static and the lambda holds copies, so the worker touches neither this object
    // nor the coroutine's locals.
    co_return co_await onWorker(std::move(searching));
}

Json SessionSearchTool::search(const QString& folder, const QString& query, int limit, const std::optional<QDateTime>& cutoff,
                               const std::shared_ptr<AbortSignal>& signal)
{
    const QString needle = query.toLower();
    const auto aborted = [&signal] { return signal && signal->isAborted(); };
    // Not derived from std::exception, so the two handlers below stay distinct.
    struct Stop {};
    Json matches = Json::array();
    bool truncated = false;
    qint64 budget = kMaxSearchedBytes;
    // The store's own listing and reader: no link, no FIFO or device, no conversation the user
    // deleted; each line read a piece at a time.
    for (const transcript::ListedTranscript& t : transcript::listTranscripts(folder, false)) {
        // A throw leaves only the current file, so this test is what ends the outer loop. An abort
        // returns the matches so far without setting truncated.
        if (aborted() || truncated)
            break;
        // Charged by the listed size before reading. After a 200 MiB transcript 56 MiB remain, so
        // one of 100 MiB ends the search, and smaller ones after it are not tried.
        if (t.size > budget) {
            truncated = true;
            break;
        }
        budget -= t.size;
        const auto visit = [&](QByteArrayView raw) {
            if (aborted())
                throw Stop{};
            const std::optional<Json> entry = transcript::parseObject(raw);
            // Drops meta entries and those tied to a tool call; a null tool_call_id counts as
            // none.
            if (!entry || entry->value("is_meta", Json()) == true || (entry->contains("tool_call_id") && !(*entry)["tool_call_id"].is_null()))
                return;
            const QString stamp = jsonString(*entry, "timestamp");
            const QDateTime when = QDateTime::fromString(stamp, Qt::ISODateWithMs);
            // An entry without a readable timestamp is dropped even when no cutoff is set, since
            // each match reports a date.
            if (!when.isValid() || (cutoff && when < *cutoff))
                return;
            const QString type = jsonString(*entry, "type");
            QString text;
            if (type == u"user")
                text = jsonString(*entry, "content").trimmed();
            else if (type == u"assistant")
                text = assistantText(*entry);
            else
                return;
            if (text.isEmpty() || !text.toLower().contains(needle))
                return;
            // The first ten characters of an ISO timestamp are its date, reported as stored and
            // not converted to local time.
            matches.push_back(Json{{"date", stamp.left(10)}, {"role", type}, {"excerpt", excerpt(text, query)}, {"session", t.sessionId}});
            // Truncated means the limit was reached, not that further matches are known to exist.
            if (int(matches.size()) >= limit) {
                truncated = true;
                throw Stop{};
            }
        };
        // Matches go straight into the shared array, so those found before a throw are kept.
        try {
            (void)transcript::forEachLineStreamed(t.path, kMaxSearchedLineBytes, visit);
        } catch (const Stop&) {
        } catch (const std::exception&) {
            // A file swapped for a link or a FIFO since the listing is passed over.
        }
    }
    Json out{{"num_matches", matches.size()}, {"matches", matches}};
    if (truncated)
        out["truncated"] = true;
    return out;
}

} // namespace tallisk
