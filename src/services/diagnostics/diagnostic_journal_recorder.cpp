/*
 * Holds the journal's events in memory between the moment they happen and the moment they are
 * written. Fields are merged and redacted by cleanFields, then record stamps and queues them;
 * takeBatch hands the queue to a writer, formatLines turns it into JSON lines, and restore puts
 * back what was not written. Alongside runs a bounded list of active operations, updated by the
 * same events. Only the account has a lock here: calls that touch the queue, the counters or the
 * operations must be serialised by the caller.
 */
#include "services/diagnostics/diagnostic_journal_recorder.h"

#include "services/diagnostics/diagnostic_journal.h"
#include "utils/time.h"

#include <QtCore/QStringList>

#include <cstdio>
#include <mutex>

#if defined(__GLIBC__)
#include <cstdlib>
#include <execinfo.h>
#endif

namespace tallisk {

namespace {

constexpr int stackFrames = 24;
// The first frames are the capture itself and the journal's startOperation.
constexpr int skippedFrames = 2;
constexpr int shownFrames = 8;

// Checks length and alphabet only, not where the dashes stand. QChar::isDigit also accepts digits
// of other scripts, hence the extra ASCII limit.
bool isUuidText(const QString& s)
{
    if (s.size() != 36)
        return false;
    for (QChar c : s) {
        if (!(c.isDigit() && c.unicode() < 128) && !(c >= u'a' && c <= u'f') && !(c >= u'A' && c <= u'F') && c != u'-')
            return false;
    }
    return true;
}

// "hash:" and 24 lower-case hex digits make the 29 characters.
bool isFingerprint(const QString& s)
{
    if (s.size() != 29 || !s.startsWith(QLatin1String("hash:")))
        return false;
    for (qsizetype i = 5; i < s.size(); ++i) {
        const QChar c = s.at(i);
        if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f')))
            return false;
    }
    return true;
}

// An id that is already a fingerprint passes unchanged, so it is not hashed a second time; free
// text never reaches the line as it is.
QString normalisedOperationId(const QString& id, const DiagnosticRedaction& redaction)
{
    if (isUuidText(id) || isFingerprint(id))
        return id;
    return redaction.fingerprint(id);
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civilFromDays(qint64 z, int& year, int& month, int& day)
{
    // Shifts day 0 to 0000-03-01, so that a leap day is the last day of its counted year. For
    // 1970-01-01, z becomes 719468: era 4, day 135080 of it, year 369, day 306 of that year, month
    // index 10. That gives day 1, month 1 and, as January and February belong to the next civil
    // year, 369 + 1600 + 1 = 1970.
    z += 719468;
    const qint64 era = (z >= 0 ? z : z - 146096) / 146097;
    const qint64 doe = z - era * 146097;
    const qint64 yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const qint64 doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const qint64 mp = (5 * doy + 2) / 153;
    day = int(doy - (153 * mp + 2) / 5 + 1);
    month = int(mp < 10 ? mp + 3 : mp - 9);
    year = int(yoe + era * 400 + (month <= 2 ? 1 : 0));
}

} // namespace

// A stack taken at an operation's start. Symbols are looked up once, on the worker that first
// writes a run state showing the operation; most operations end before that.
class JournalStack {
public:
    // The first caller's redaction shapes the text and later ones get the stored result.
    // Concurrent callers wait for the first, and the reference stays valid as long as this object
    // lives.
    const std::string& text(const DiagnosticRedaction& redaction)
    {
        std::call_once(once_, [&] { text_ = redaction.safeStack(symbolize(), shownFrames).toStdString(); });
        return text_;
    }

    void* frames[stackFrames] = {};
    int count = 0;

private:
    QString symbolize() const
    {
#if defined(__GLIBC__)
        char** symbols = backtrace_symbols(frames, count);
        if (!symbols)
            return {};
        QStringList lines;
        for (int i = skippedFrames; i < count; ++i)
            lines << QString::fromLocal8Bit(symbols[i]);
        // backtrace_symbols returns one allocated block holding the strings too, so they are
        // copied out first and only the outer pointer is freed.
        std::free(symbols);
        return lines.join(u'\n');
#else
        return {};
#endif
    }

    std::once_flag once_;
    std::string text_;
};

// The monotonic reading taken here is the zero point for every entry's elapsed_ms.
DiagnosticJournalRecorder::DiagnosticJournalRecorder(QString runId, const DiagnosticRedaction& redaction,
                                                     const Clock& clock)
    : runIdUtf8_(runId.toStdString()), redaction_(redaction), clock_(clock), startedMono_(clock.monotonicMs())
{
}

// The event's fields win over context fields of the same name, and a value that is not an object
// goes under "value". Redaction runs after the merge, so context values pass through it too.
Json DiagnosticJournalRecorder::cleanFields(const Json* context, const Json& fields) const
{
    // Outside any context the overlay is the event's own fields; skipping it saves a copy.
    if (!context || !context->is_object() || context->empty())
        return redaction_.fields(fields);
    Json out = *context;
    if (fields.is_object()) {
        for (auto it = fields.begin(); it != fields.end(); ++it)
            out[it.key()] = it.value();
    } else if (!fields.is_null()) {
        out["value"] = fields;
    }
    return redaction_.fields(out);
}

// Expects fields that cleanFields has already redacted; only the event name and the error are
// cleaned here. The sequence number is taken before the queue is checked, so dropped events show
// as gaps.
DiagnosticJournalRecorder::Flush DiagnosticJournalRecorder::record(const QString& event, Json cleanFields,
                                                                   const std::exception_ptr& error, const QString& stack,
                                                                   const QString& operationId, bool updatesOperation)
{
    JournalEntry entry;
    entry.sequence = ++sequence_;
    entry.utcMs = clock_.nowUtc().toMSecsSinceEpoch();
    // Taken from the monotonic clock, so a change of the system time does not distort it.
    entry.elapsedMs = clock_.monotonicMs() - startedMono_;
    entry.event = redaction_.scrub(event);
    entry.operationId = operationId;
    {
        const std::lock_guard lock(accountMutex_);
        entry.account = account_;
    }
    if (error)
        entry.error = redaction_.error(error, stack);
    // Has to come before the move below, which empties cleanFields.
    if (updatesOperation && !operationId.isNull())
        noteOperationEvent(operationId, entry.event, entry.utcMs, cleanFields);
    entry.fields = std::move(cleanFields);
    // A full queue gives up its oldest entry, so the latest events survive.
    if (queue_.size() >= size_t(DiagnosticJournal::queueLimit)) {
        queue_.pop_front();
        ++dropped_;
    }
    queue_.push_back(std::move(entry));
    const bool urgent = error || event.endsWith(QLatin1String(".end")) || event.endsWith(QLatin1String(".start"));
    return urgent ? Flush::now : Flush::later;
}

// Affects later events only; entries already queued keep the account they were recorded under.
void DiagnosticJournalRecorder::setAccount(const QString& account)
{
    const std::lock_guard lock(accountMutex_);
    account_ = account;
}

// Fields add up over an operation's events, the latest value winning: {"a":1} followed by
// {"a":2,"b":3} leaves {"a":2,"b":3}. An id that has ended or been pushed out is ignored.
void DiagnosticJournalRecorder::noteOperationEvent(const QString& id, const QString& name, qint64 utcMs,
                                                   const Json& fields)
{
    const auto found = activeById_.constFind(id);
    if (found == activeById_.constEnd())
        return;
    JournalActiveOperation& op = **found;
    op.seen = true;
    op.lastEvent = name;
    op.lastUtcMs = utcMs;
    if (fields.is_object()) {
        for (auto it = fields.begin(); it != fields.end(); ++it)
            op.fields[it.key()] = it.value();
    } else if (!fields.is_null()) {
        op.fields["value"] = fields;
    }
}

std::vector<JournalEntry> DiagnosticJournalRecorder::takeBatch()
{
    std::vector<JournalEntry> batch(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
    queue_.clear();
    return batch;
}

// Unwritten entries are older than those queued since, so they go back in front and the sequence
// order holds. If both exceed the limit, the oldest are dropped: with a limit of 4, three restored
// and two new entries lose the first restored one.
void DiagnosticJournalRecorder::restore(std::vector<JournalEntry> unwritten)
{
    queue_.insert(queue_.begin(), std::make_move_iterator(unwritten.begin()), std::make_move_iterator(unwritten.end()));
    while (queue_.size() > size_t(DiagnosticJournal::queueLimit)) {
        queue_.pop_front();
        ++dropped_;
    }
}

void DiagnosticJournalRecorder::registerOperation(JournalActiveOperation op)
{
    if (active_.size() >= size_t(DiagnosticJournal::maxActiveOperations)) {
        // The index holds iterators into active_, so the entry must leave it while front() still
        // exists to supply the id.
        activeById_.remove(active_.front().id);
        active_.pop_front();
        ++omittedOperations_;
    }
    const QString id = op.id;
    active_.push_back(std::move(op));
    activeById_.insert(id, std::prev(active_.end()));
}

// The list element is erased through the iterator stored in the index, so the index entry goes
// last. An id already pushed out by newer operations does nothing.
void DiagnosticJournalRecorder::endOperation(const QString& id) noexcept
{
    const auto found = activeById_.find(id);
    if (found == activeById_.end())
        return;
    active_.erase(*found);
    activeById_.erase(found);
}

// Copies in order of registration, so the result can be formatted while the live list changes.
std::vector<JournalActiveOperation> DiagnosticJournalRecorder::activeOperations() const
{
    return {active_.begin(), active_.end()};
}

JournalLines DiagnosticJournalRecorder::formatLines(std::vector<JournalEntry>& entries, const JournalLineFormat& format)
{
    JournalLines out;
    out.lines.reserve(entries.size());
    for (JournalEntry& e : entries) {
        // An entry restored after a failed write already has its line. It must be reused because
        // formatting moved the fields and error out of the entry, and it is not counted as
        // oversized again.
        if (!e.line.isEmpty()) {
            out.lines.push_back(e.line);
            continue;
        }
        Json line = Json::object();
        line["schema"] = 1;
        line["run_id"] = format.runId;
        line["sequence"] = e.sequence;
        line["utc"] = timeText(e.utcMs).toStdString();
        line["elapsed_ms"] = e.elapsedMs;
        line["event"] = e.event.toStdString();
        // Null for nobody's time, so that a line without the key is known as an earlier version's.
        line["account"] = e.account.isEmpty() ? Json() : Json(e.account.toStdString());
        if (!e.operationId.isNull())
            line["operation_id"] = normalisedOperationId(e.operationId, format.redaction).toStdString();
        line["fields"] = std::move(e.fields);
        if (!e.error.is_null())
            line["error"] = std::move(e.error);
        QByteArray bytes = toJsonBytes(line);
        // Only fields gives way to a preview; the ids, times and any error stay. The preview is
        // built before fields is overwritten.
        if (bytes.size() > DiagnosticJournal::maxEventBytes) {
            const QString preview = format.redaction.scrub(toJsonText(line["fields"]));
            line["fields"] = Json{{"truncated", true}, {"preview", preview.toStdString()}};
            bytes = toJsonBytes(line);
            ++out.oversized;
        }
        e.line = bytes;
        out.lines.push_back(std::move(bytes));
    }
    return out;
}

Json DiagnosticJournalRecorder::activeOperationsJson(const std::vector<JournalActiveOperation>& ops,
                                                     const DiagnosticRedaction& redaction)
{
    Json list = Json::array();
    for (const auto& op : ops) {
        Json entry = Json::object();
        entry["operation_id"] = op.id.toStdString();
        entry["name"] = op.name.toStdString();
        entry["started_utc"] = timeText(op.startedUtcMs).toStdString();
        entry["start_stack"] = op.startStack ? op.startStack->text(redaction) : std::string();
        // Without any event since its start, an operation has no last_event, last_utc or fields
        // keys.
        if (op.seen) {
            entry["last_event"] = op.lastEvent.toStdString();
            entry["last_utc"] = timeText(op.lastUtcMs).toStdString();
            entry["fields"] = op.fields;
        }
        list.push_back(std::move(entry));
    }
    return list;
}

#if defined(__GNUC__)
// Must stay a frame of its own: skippedFrames counts it, and if it were inlined a real caller
// would be cut from the stack.
__attribute__((noinline))
#endif
std::shared_ptr<JournalStack> DiagnosticJournalRecorder::captureStack()
{
    auto stack = std::make_shared<JournalStack>();
#if defined(__GLIBC__)
    // Collects bare addresses only and leaves the costly symbol lookup to text(). On other
    // platforms count stays 0 and the stack is empty.
    stack->count = backtrace(stack->frames, stackFrames);
#endif
    return stack;
}

// Formatted by hand because it runs for every event.
QString DiagnosticJournalRecorder::timeText(qint64 utcMs)
{
    // Rounds down for times before 1970 too: -1 gives day -1 and 86399999 ms within it, hence
    // 1969-12-31T23:59:59.999Z. Plain division would give day 0 and a negative time of day.
    const qint64 days = (utcMs >= 0 ? utcMs : utcMs - 86399999) / 86400000;
    const qint64 inDay = utcMs - days * 86400000;
    int year = 0, month = 0, day = 0;
    civilFromDays(days, year, month, day);
    const int ms = int(inDay % 1000);
    const int secs = int(inDay / 1000);
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", year, month, day, secs / 3600,
                  (secs / 60) % 60, secs % 60, ms);
    return QString::fromLatin1(buffer);
}

} // namespace tallisk
