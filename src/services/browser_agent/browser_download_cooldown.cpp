/*
 * Remembers for how long downloads under a key must pause after a refusal. block() works out the
 * end of the pause, from a Retry-After value where one applies, and stores it; active() reports
 * what is left and drops an entry whose time is over. Both work on entries_, a bounded list
 * searched from the front, and take the time in milliseconds from now(). An entry marked capped
 * had a wait beyond the limit, and running out of time does not remove it.
 */
#include "services/browser_agent/browser_download_cooldown.h"

#include <QtCore/QDateTime>
#include <QtCore/QRegularExpression>
#include <QtCore/QUrl>

namespace tallisk {

namespace {

// Gives 1 to 12, or 0 for an unknown name because indexOf then returns -1. The match is
// case-sensitive: "jan" gives 0.
int monthNumber(const QString& name)
{
    static const QStringList months{QStringLiteral("Jan"), QStringLiteral("Feb"), QStringLiteral("Mar"), QStringLiteral("Apr"),
                                    QStringLiteral("May"), QStringLiteral("Jun"), QStringLiteral("Jul"), QStringLiteral("Aug"),
                                    QStringLiteral("Sep"), QStringLiteral("Oct"), QStringLiteral("Nov"), QStringLiteral("Dec")};
    return int(months.indexOf(name)) + 1;
}

// The three date forms of HTTP/1.1: IMF-fixdate, the obsolete RFC 850 form and asctime.
std::optional<qint64> parseHttpDateMs(const QString& text)
{
    static const QRegularExpression imf(QStringLiteral(R"(^[A-Za-z]{3}, (\d{2}) ([A-Za-z]{3}) (\d{4}) (\d{2}):(\d{2}):(\d{2}) GMT$)"));
    static const QRegularExpression rfc850(QStringLiteral(R"(^[A-Za-z]{6,9}, (\d{2})-([A-Za-z]{3})-(\d{2}) (\d{2}):(\d{2}):(\d{2}) GMT$)"));
    static const QRegularExpression asctime(QStringLiteral(R"(^[A-Za-z]{3} ([A-Za-z]{3}) ([ \d]\d) (\d{2}):(\d{2}):(\d{2}) (\d{4})$)"));
    int day = 0, month = 0, year = 0, hour = 0, minute = 0, second = 0;
    // The patterns check shape only: the weekday is not compared with the date, and number ranges
    // are left to the validity test at the end.
    if (const QRegularExpressionMatch m = imf.match(text); m.hasMatch()) {
        day = m.captured(1).toInt();
        month = monthNumber(m.captured(2));
        year = m.captured(3).toInt();
        hour = m.captured(4).toInt(), minute = m.captured(5).toInt(), second = m.captured(6).toInt();
    } else if (const QRegularExpressionMatch m = rfc850.match(text); m.hasMatch()) {
        day = m.captured(1).toInt();
        month = monthNumber(m.captured(2));
        const int yy = m.captured(3).toInt();
        // Two-digit years pivot at 70: 69 becomes 2069 and 70 becomes 1970.
        year = yy < 70 ? 2000 + yy : 1900 + yy;
        hour = m.captured(4).toInt(), minute = m.captured(5).toInt(), second = m.captured(6).toInt();
    } else if (const QRegularExpressionMatch m = asctime.match(text); m.hasMatch()) {
        // This form puts the month before the day and pads a one-digit day with a space, hence the
        // trim.
        month = monthNumber(m.captured(1));
        day = m.captured(2).trimmed().toInt();
        hour = m.captured(3).toInt(), minute = m.captured(4).toInt(), second = m.captured(5).toInt();
        year = m.captured(6).toInt();
    } else {
        return std::nullopt;
    }
    const QDate date(year, month, day);
    const QTime time(hour, minute, second);
    // Catches what the patterns let through, such as 31 Feb, hour 25 or a month name that is not
    // in the list.
    if (month == 0 || !date.isValid() || !time.isValid())
        return std::nullopt;
    return QDateTime(date, time, Qt::UTC).toMSecsSinceEpoch();
}

} // namespace

qint64 BrowserDownloadCooling::remainingSeconds() const
{
    // Rounds up so that a pause still running never shows as 0: 1 ms gives 1, 1000 ms gives 1,
    // 1001 ms gives 2. Zero and negative values give 0.
    return remainingMs <= 0 ? 0 : (remainingMs + 999) / 1000;
}

BrowserDownloadCooling BrowserDownloadCooling::withRemaining(qint64 ms) const
{
    // Only the copy changes; the stored entry keeps its own remainingMs, and untilMs remains the
    // value to count from.
    BrowserDownloadCooling copy = *this;
    copy.remainingMs = ms;
    return copy;
}

BrowserDownloadCooldown::BrowserDownloadCooldown(Clock clock) : clock_(std::move(clock)) {}

qint64 BrowserDownloadCooldown::now() const
{
    // An empty clock function means system time; a supplied one must also count milliseconds since
    // the epoch, because HTTP dates are compared with it.
    return clock_ ? clock_() : QDateTime::currentMSecsSinceEpoch();
}

int BrowserDownloadCooldown::find(const QString& key) const
{
    for (int i = 0; i < entries_.size(); ++i)
        if (entries_[i].first == key)
            return i;
    return -1;
}

void BrowserDownloadCooldown::prune(qint64 nowMs)
{
    // An entry ending exactly now is over, matching active(), which needs untilMs to be later than
    // now. Capped entries stay whatever their time.
    entries_.removeIf([nowMs](const std::pair<QString, BrowserDownloadCooling>& e) { return !e.second.capped && e.second.untilMs <= nowMs; });
}

// The pair holds whether the wait was cut to the limit, and the wait in milliseconds. No value
// means there is no usable wait, and block() then takes its default.
std::optional<std::pair<bool, qint64>> BrowserDownloadCooldown::parseRetryAfter(const QString& raw, qint64 nowMs)
{
    const QString text = raw.trimmed();
    if (text.isEmpty())
        return std::nullopt;
    static const QRegularExpression digits(QStringLiteral("^[0-9]+$"));
    if (digits.match(text).hasMatch()) {
        QString number = text;
        // Leading zeros would spoil the comparison by length below. "007" becomes "7", while "000"
        // becomes empty and counts as no wait given.
        while (number.startsWith(u'0'))
            number.remove(0, 1);
        if (number.isEmpty())
            return std::nullopt;
        // Compared as digit strings, so no value is too long to read.
        const QString limit = QString::number(kLimitSeconds);
        // More digits means a larger number, and at equal length text order is numeric order. With
        // a limit of 500, say, "1000" exceeds it by length and "501" by text, while "500" itself
        // is not capped.
        if (number.size() > limit.size() || (number.size() == limit.size() && number > limit))
            return std::pair{true, kLimitSeconds * 1000};
        return std::pair{false, number.toLongLong() * 1000};
    }
    const std::optional<qint64> at = parseHttpDateMs(text);
    if (!at)
        return std::nullopt;
    // A date becomes a wait relative to now; one that is past or equal to now gives no value.
    const qint64 delta = *at - nowMs;
    if (delta <= 0)
        return std::nullopt;
    if (delta <= kLimitSeconds * 1000)
        return std::pair{false, delta};
    return std::pair{true, kLimitSeconds * 1000};
}

BrowserDownloadCooling BrowserDownloadCooldown::block(const QString& key, const std::optional<QString>& retryAfter, int status)
{
    const qint64 at = now();
    // Pruning before the lookup makes an expired entry for this key count as absent and frees its
    // place before the capacity is checked.
    prune(at);
    std::optional<std::pair<bool, qint64>> parsed;
    // The header counts only for status 429; a 403 gets the default pause even when it carries
    // one.
    if (status == 429 && retryAfter)
        parsed = parseRetryAfter(*retryAfter, at);
    BrowserDownloadCooling fresh;
    fresh.status = status;
    fresh.reason = status == 403 ? QStringLiteral("denied") : QStringLiteral("rateLimited");
    fresh.untilMs = at + (parsed ? parsed->second : kDefaultSeconds * 1000);
    fresh.remainingMs = fresh.untilMs - at;
    fresh.capped = parsed && parsed->first;
    const int i = find(key);
    if (i >= 0) {
        const BrowserDownloadCooling& held = entries_[i].second;
        // A new refusal can lengthen a pause but not shorten it: with 90 s left, a fresh 60 s
        // block returns the held entry. A capped entry is kept even against a later end.
        if (held.capped || held.untilMs >= fresh.untilMs)
            return held.withRemaining(held.untilMs - at);
        entries_[i].second = fresh;
        return fresh;
    }
    // When the list is still full after pruning, the entry added first gives way, however much
    // time it has left. Replacing an entry above does not change its place in that order.
    if (entries_.size() >= kCapacity)
        entries_.removeFirst();
    entries_.append({key, fresh});
    return fresh;
}

std::optional<BrowserDownloadCooling> BrowserDownloadCooldown::active(const QString& key)
{
    const int i = find(key);
    if (i < 0)
        return std::nullopt;
    const qint64 at = now();
    const BrowserDownloadCooling& held = entries_[i].second;
    if (held.untilMs > at)
        return held.withRemaining(held.untilMs - at);
    // A capped entry is still reported after its time, with 0 remaining, so a result here does not
    // imply a positive wait.
    if (held.capped)
        return held.withRemaining(0);
    entries_.removeAt(i);
    return std::nullopt;
}

std::optional<QString> BrowserDownloadCooldown::originKey(const QString& owner, const QString& url)
{
    const QUrl parsed(url, QUrl::StrictMode);
    const QString scheme = parsed.scheme().toLower();
    if (!parsed.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")) || parsed.host().isEmpty())
        return std::nullopt;
    const int port = parsed.port(scheme == QLatin1String("https") ? 443 : 80);
    return owner + u'|' + scheme + QStringLiteral("://") + parsed.host() + u':' + QString::number(port);
}

} // namespace tallisk
