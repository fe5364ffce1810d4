/*
 * Turns a stream of page network events into a bounded list of request records and a text report.
 * After start has set the observation, record routes events by kind: some create an entry through
 * add, the others update the entry that requestKeys_ links to their request id. Entries stay in
 * order of arrival, and prune drops the old and surplus ones together with their links before
 * events are applied and before a snapshot is taken. render builds on snapshot and lists the
 * newest entries first until a line or character limit is reached.
 */
#include "services/browser_agent/browser_network_log.h"

#include "services/browser_agent/browser_page_content.h"

#include "utils/time.h"

#include <QtCore/QSet>
#include <QtCore/QStringList>
#include <QtCore/QUrl>

#include <cmath>

namespace tallisk {

namespace {

constexpr qint64 kWindowMs = 600 * 1000;
constexpr int kMaxEntries = 400;
constexpr int kMaxLines = 80;
constexpr int kBudget = 10000;

// Strings come back without JSON quotes and null as empty text; other values are serialized, so
// the number 5 reads "5".
QString valueText(const Json& value)
{
    if (value.is_null())
        return {};
    if (value.is_string())
        return QString::fromStdString(value.get<std::string>());
    return QString::fromUtf8(toJsonBytes(value));
}

// Line breaks and NUL become spaces, so a value from the page cannot start a line of its own in
// the report. A cut value is n characters plus the ellipsis, so n + 1 long.
QString shorten(const Json& value, int n = 100)
{
    QString text = valueText(value);
    for (QChar& c : text)
        if (c == u'\r' || c == u'\n' || c == QChar(0))
            c = u' ';
    if (text.size() > n)
        text = text.left(n) + QStringLiteral("…");
    return text;
}

// A number counts only when finite and not negative.
std::optional<double> numberOf(const Json& map, const char* key)
{
    if (!map.is_object() || !map.contains(key) || !map.at(key).is_number())
        return std::nullopt;
    const double value = map.at(key).get<double>();
    if (!std::isfinite(value) || value < 0)
        return std::nullopt;
    return value;
}

// Gives null for a missing key or a non-object, so callers can test the type of the result without
// a lookup that throws.
Json field(const Json& map, const char* key)
{
    return map.is_object() && map.contains(key) ? map.at(key) : Json(nullptr);
}

// Whole doubles lose their decimal point: 250.0 reads "250" and 12.5 stays "12.5". The 1e15 bound
// keeps the cast within what a double holds exactly and qint64 can take.
QString plainNumber(const Json& value)
{
    if (value.is_number_integer())
        return QString::number(value.get<qint64>());
    if (value.is_number()) {
        const double d = value.get<double>();
        return d == std::floor(d) && std::abs(d) < 1e15 ? QString::number(qint64(d)) : QString::number(d, 'g', 15);
    }
    return valueText(value);
}

} // namespace

// The clock is not owned and must outlive the log.
BrowserNetworkLog::BrowserNetworkLog(const Clock* clock) : clock_(clock ? clock : &Clock::system()) {}

QDateTime BrowserNetworkLog::now() const
{
    return clock_->nowUtc();
}

void BrowserNetworkLog::start(const QString& observationId, const QString& source)
{
    // Has to come first, as clear also resets the id and the start time set below. It drops the
    // unavailable note too, so a note for the new observation must be set after start.
    clear();
    observationId_ = observationId;
    source_ = source;
    since_ = now();
}

void BrowserNetworkLog::clear()
{
    observationId_.reset();
    since_.reset();
    unavailable_.reset();
    entries_.clear();
    requestKeys_.clear();
    counter_ = 0;
    omitted_ = 0;
    timingOmitted_ = 0;
}

QString BrowserNetworkLog::displayUrl(const QString& text)
{
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https")) || url.host().isEmpty())
        return {};
    // The URL is percent-encoded before it is measured, so the limit of 700 counts encoded
    // characters.
    QString shown = url.adjusted(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment).toString(QUrl::FullyEncoded);
    if (shown.size() > 700)
        shown = shown.left(700) + QStringLiteral("…");
    return shown;
}

// The pointer leads into entries_ and is good only until the next add or prune, which may move or
// drop entries.
BrowserNetworkLog::Entry* BrowserNetworkLog::find(const QString& key)
{
    for (Entry& entry : entries_)
        if (entry.key == key)
            return &entry;
    return nullptr;
}

// Gives the entry for the key, creating it if needed, or null when the URL is not displayable or
// the event is too old. An existing entry is returned unchanged, so a repeated event does not
// reset its URL, index or state.
BrowserNetworkLog::Entry* BrowserNetworkLog::add(const QString& key, const Json& event)
{
    const QString url = displayUrl(valueText(field(event, "url")));
    if (url.isEmpty())
        return nullptr;
    if (Entry* existing = find(key))
        return existing;
    const qint64 nowMs = now().toMSecsSinceEpoch();
    qint64 seen = nowMs;
    // Limited before the cast, because converting a double beyond the range of qint64 is
    // undefined.
    if (const std::optional<double> observed = numberOf(event, "observedAt"))
        seen = qint64(std::min(*observed, 8.64e15));
    // Both bounds are inclusive: an event exactly 600 s old, or from the very millisecond the
    // observation began, is still accepted.
    if (seen < nowMs - kWindowMs || (since_ && seen < since_->toMSecsSinceEpoch()))
        return nullptr;
    Entry entry;
    entry.key = key;
    entry.seenMs = seen;
    entry.fields = Json::object();
    // Counted only after the checks above, so refused events leave no gap in the numbering. record
    // relies on this when it builds a key from counter_ + 1.
    entry.fields["index"] = ++counter_;
    entry.fields["url"] = url;
    entry.fields["method"] = shorten(field(event, "method"), 16);
    entry.fields["resourceType"] = shorten(field(event, "resourceType"), 32);
    entry.fields["source"] = shorten(field(event, "source"), 32);
    entry.fields["state"] = "pending";
    const Json timestamp = field(event, "timestamp");
    if (timestamp.is_number())
        entry.start = timestamp.get<double>();
    if (field(event, "frameId").is_string())
        entry.fields["frameId"] = shorten(field(event, "frameId"), 100);
    entries_.push_back(std::move(entry));
    // prune rebuilds the vector, so the new entry has to be looked up again; a pointer taken
    // before would dangle.
    prune();
    return find(key);
}

// Timestamps are in seconds and only their difference matters: 1.0 to 1.25 gives 250 ms. If either
// is missing, or the end lies before the start, the entry keeps the duration it had, if one was
// set.
void BrowserNetworkLog::finishDuration(Entry& entry, const Json& timestamp)
{
    if (!timestamp.is_number() || !entry.start)
        return;
    const double end = timestamp.get<double>();
    if (end < *entry.start)
        return;
    entry.fields["durationMs"] = qint64(std::llround((end - *entry.start) * 1000));
}

void BrowserNetworkLog::prune()
{
    const qint64 cutoff = now().toMSecsSinceEpoch() - kWindowMs;
    QSet<QString> removed;
    std::vector<Entry> kept;
    kept.reserve(entries_.size());
    for (Entry& entry : entries_) {
        if (entry.seenMs < cutoff)
            removed.insert(entry.key);
        else
            kept.push_back(std::move(entry));
    }
    // Arrival order puts the oldest at the front: with 401 entries left, excess is 1 and the first
    // one goes.
    const size_t excess = kept.size() > size_t(kMaxEntries) ? kept.size() - kMaxEntries : 0;
    for (size_t i = 0; i < excess; ++i)
        removed.insert(kept[i].key);
    kept.erase(kept.begin(), kept.begin() + qsizetype(excess));
    // Needed even if nothing was removed, since the loop has moved the entries out of the old
    // vector.
    entries_ = std::move(kept);
    if (removed.isEmpty())
        return;
    // Drops links to removed entries, so later events for those requests are ignored.
    for (auto it = requestKeys_.begin(); it != requestKeys_.end();)
        it = removed.contains(it.value()) ? requestKeys_.erase(it) : std::next(it);
    omitted_ += removed.size();
}

void BrowserNetworkLog::record(const Json& event)
{
    // The type is checked as well as the text, because valueText would make the number 5 equal to
    // an id "5".
    if (!observationId_ || !event.is_object() || valueText(field(event, "observationId")) != *observationId_
        || !field(event, "observationId").is_string())
        return;
    prune();
    const QString kind = valueText(field(event, "kind"));
    const QString requestId = shorten(field(event, "requestId"), 100);
    const QString& id = *observationId_;
    if (kind == QLatin1String("request")) {
        // A known request id that comes again with a redirect status is the next hop: the old
        // entry is closed as "redirected" and a new one is opened. For example, entry 2 ends with
        // 302 and entry 3 gets redirectedFrom 2.
        const QString prior = requestKeys_.value(requestId);
        const Json redirect = field(event, "redirectStatus");
        Entry* priorEntry = prior.isEmpty() ? nullptr : find(prior);
        if (priorEntry && redirect.is_number()) {
            priorEntry->fields["status"] = qint64(redirect.get<double>());
            priorEntry->fields["state"] = "redirected";
            finishDuration(*priorEntry, field(event, "timestamp"));
        }
        // Copied now, because add below may move or drop the entry priorEntry points to.
        const Json priorIndex = priorEntry ? priorEntry->fields["index"] : Json(nullptr);
        Json copy = event;
        copy["source"] = "cdp";
        // counter_ + 1 is the index add will assign, so each hop gets its own key although the
        // request id is the same.
        const QString key = id + QStringLiteral(":request:") + QString::number(counter_ + 1);
        Entry* added = add(key, copy);
        if (!added)
            return;
        // Replaces the link to the previous hop, so the response and the end of the request go to
        // the new entry.
        requestKeys_.insert(requestId, key);
        // Looked up again because making room for the new hop may have evicted the old one; the
        // field is then null, and render leaves it out.
        if (!prior.isEmpty() && redirect.is_number())
            added->fields["redirectedFrom"] = find(prior) ? priorIndex : Json(nullptr);
        return;
    }
    // These kinds carry their own recordId and bypass requestKeys_. The kind is part of the key,
    // so a timing and a navigation response with the same recordId stay separate, while a repeat
    // of one kind updates its entry.
    if (kind == QLatin1String("timing") || kind == QLatin1String("navigationResponse") || kind == QLatin1String("navigationFailure")) {
        const QString recordId = shorten(field(event, "recordId"), 150);
        if (recordId.isEmpty())
            return;
        Entry* entry = add(id + u':' + kind + u':' + recordId, event);
        if (!entry)
            return;
        const Json status = field(event, "status");
        // Other values are ignored, and an entry without a status is rendered as "status unknown".
        if (status.is_number() && status.get<double>() >= 100 && status.get<double>() <= 599)
            entry->fields["status"] = qint64(status.get<double>());
        const Json duration = field(event, "durationMs");
        if (duration.is_number())
            entry->fields["durationMs"] = duration;
        entry->fields["state"] = kind == QLatin1String("timing") ? "observed" : kind == QLatin1String("navigationFailure") ? "failed" : "responseReceived";
        if (kind == QLatin1String("navigationFailure")) {
            entry->fields["failure"] = shorten(field(event, "failure"), 180);
            entry->fields["cancelled"] = field(event, "cancelled") == Json(true);
        }
        return;
    }
    // The remaining kinds only update an entry. Without a live link, as for a refused URL or a
    // request already finished, the event is dropped.
    const QString key = requestKeys_.value(requestId);
    Entry* entry = key.isEmpty() ? nullptr : find(key);
    if (!entry)
        return;
    if (kind == QLatin1String("cache")) {
        entry->fields["fromCache"] = true;
    } else if (kind == QLatin1String("response")) {
        const Json status = field(event, "status");
        if (status.is_number() && status.get<double>() >= 100 && status.get<double>() <= 599)
            entry->fields["status"] = qint64(status.get<double>());
        entry->fields["state"] = "responseReceived";
        const Json fromCache = field(event, "fromCache");
        // True wins over whatever is there, but false is stored only if nothing is known yet, so
        // it cannot undo an earlier "cache" event.
        if (fromCache == Json(true) || (!entry->fields.contains("fromCache") && fromCache.is_boolean()))
            entry->fields["fromCache"] = fromCache;
        const Json fromWorker = field(event, "fromServiceWorker");
        if (fromWorker.is_boolean())
            entry->fields["fromServiceWorker"] = fromWorker;
    } else if (kind == QLatin1String("finished") || kind == QLatin1String("failed")) {
        entry->fields["state"] = kind;
        finishDuration(*entry, field(event, "timestamp"));
        if (kind == QLatin1String("failed")) {
            entry->fields["failure"] = shorten(field(event, "failure"), 180);
            entry->fields["cancelled"] = field(event, "cancelled") == Json(true);
        }
        // The entry stays listed, but later events for this id no longer reach it, and a new
        // request with the same id is not taken for a redirect.
        requestKeys_.remove(requestId);
    }
}

Json BrowserNetworkLog::snapshot()
{
    // Pruning first means entries that aged out since the last event are not reported, but counted
    // in omitted.
    prune();
    Json map = Json::object();
    map["source"] = source_;
    map["coverage"] = source_ == QLatin1String("cdp")
        ? "WebView2 target network events since sharing; separate worker/OOPIF targets may be unavailable."
        : "Main-frame Resource Timing and observed navigation responses only. Request methods, failures, workers, inaccessible frames and "
          "some cross-origin timing/status are unavailable.";
    map["complete"] = false;
    map["since"] = since_ ? Json(since_->toString(Qt::ISODateWithMs)) : Json(nullptr);
    if (unavailable_)
        map["unavailable"] = *unavailable_;
    map["count"] = qint64(entries_.size());
    map["omitted"] = omitted_;
    map["timingOmitted"] = timingOmitted_;
    Json list = Json::array();
    for (const Entry& entry : entries_)
        list.push_back(entry.fields);
    map["entries"] = std::move(list);
    return map;
}

QString BrowserNetworkLog::render(const QUrl& pageUrl)
{
    const Json snap = snapshot();
    const Json& entries = snap["entries"];
    QStringList head;
    head << QStringLiteral("Network observations — %1; %2 retained request/response records.").arg(source_).arg(entries.size());
    head << QString::fromStdString(snap["coverage"].get<std::string>());
    head << QStringLiteral("URL credentials, query and fragment are omitted; headers and bodies are not collected. HTTP 4xx/5xx are responses, "
                           "not transport failures. An observed response does not prove business success or that a download is allowed.");
    if (unavailable_)
        head << QStringLiteral("Observation unavailable: ") + *unavailable_;
    if (timingOmitted_ > 0)
        head << QString::number(timingOmitted_) + QStringLiteral(" Resource Timing entries were evicted before this read.");
    QStringList lines = head;
    QStringList requests;
    // The budget starts with the head and an empty fence already counted, so the loop only has to
    // add the request lines.
    qsizetype used = head.join(u'\n').size() + browserPageContentBlock(pageUrl, QString()).size();
    qsizetype shown = 0;
    // Walks from the newest entry back, so the limits cut off the oldest.
    for (auto it = entries.rbegin(); it != entries.rend() && shown < kMaxLines; ++it) {
        // The keys read without a contains check are those add sets on every entry; the optional
        // ones must be tested first.
        const Json& e = *it;
        const QString method = valueText(e["method"]);
        // One arg call with all the values fills the places in a single pass. Chained calls would
        // treat a percent sequence inside a URL as another place to fill.
        QString line = QStringLiteral("[%1] %2 %3 => %4; %5; %6ms")
                           .arg(plainNumber(e["index"]), method.isEmpty() ? QStringLiteral("?") : method, valueText(e["url"]),
                                e.contains("status") ? plainNumber(e["status"]) : QStringLiteral("status unknown"), valueText(e["state"]),
                                e.contains("durationMs") ? plainNumber(e["durationMs"]) : QStringLiteral("?"));
        if (e.contains("failure"))
            line += QStringLiteral("; ") + valueText(e["failure"]);
        if (e.contains("redirectedFrom") && !e["redirectedFrom"].is_null())
            line += QStringLiteral("; redirected from ") + plainNumber(e["redirectedFrom"]);
        // Stops at the first line that does not fit instead of trying shorter, older ones, so the
        // shown records have no gaps.
        if (used + line.size() > kBudget)
            break;
        used += line.size() + 1;
        requests << line;
        ++shown;
    }
    if (!requests.isEmpty())
        lines << browserPageContentBlock(pageUrl, requests.join(u'\n'));
    const qsizetype retained = qsizetype(entries.size());
    // With 401 requests, 400 are retained and 80 shown, so the note says 320 not shown and 1
    // evicted.
    if (omitted_ > 0 || shown < retained)
        lines << QStringLiteral("%1 retained records not shown; %2 older records evicted. This is not a complete network history.")
                     .arg(retained - shown)
                     .arg(omitted_);
    return lines.join(u'\n');
}

} // namespace tallisk
