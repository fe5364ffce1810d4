/*
 * Converts between ISO 8601 text and a count of microseconds since the Unix epoch. Parsing walks
 * the text once with a cursor through date, optional time, fraction and zone, and yields nothing
 * when a piece is malformed or text is left over. Qt's date types stop at milliseconds, so both
 * directions carry the finer digits separately.
 */
#include "types/message_time.h"


#include <chrono>
#include <cstdio>

namespace tallisk {

MessageTime MessageTime::now()
{
    using namespace std::chrono;
    return MessageTime(duration_cast<microseconds>(system_clock::now().time_since_epoch()).count());
}

namespace {

// A failed take leaves the position alone, so alternatives can be tried in turn. A failed digits
// may already have moved it, so the caller has to give up.
struct Cursor {
    const QChar* p;
    const QChar* end;
    bool atEnd() const { return p == end; }
    bool take(char16_t c)
    {
        if (!atEnd() && p->unicode() == c) {
            ++p;
            return true;
        }
        return false;
    }
    // Exactly n digits.
    bool digits(int n, int& out)
    {
        out = 0;
        for (int i = 0; i < n; ++i, ++p) {
            // isDigit also accepts digits of other scripts, for which subtracting '0' would give
            // no digit value.
            if (atEnd() || !p->isDigit() || p->unicode() > '9')
                return false;
            out = out * 10 + (p->unicode() - '0');
        }
        return true;
    }
};

} // namespace

std::optional<MessageTime> MessageTime::parse(const QString& text)
{
    Cursor c{text.constData(), text.constData() + text.size()};
    int year, month, day, hour = 0, minute = 0, second = 0;
    if (!c.digits(4, year) || !c.take('-') || !c.digits(2, month) || !c.take('-') || !c.digits(2, day))
        return std::nullopt;
    qint64 micros = 0;
    if (c.take('T') || c.take('t') || c.take(' ')) {
        if (!c.digits(2, hour) || !c.take(':') || !c.digits(2, minute))
            return std::nullopt;
        if (c.take(':')) {
            if (!c.digits(2, second))
                return std::nullopt;
            if (c.take('.') || c.take(',')) {
                int n = 0;
                // The first digit is worth 100000 microseconds: ".25" gives 2 * 100000 + 5 * 10000
                // = 250000. A seventh digit is read past but adds nothing.
                qint64 scale = 100000;
                while (!c.atEnd() && c.p->isDigit() && c.p->unicode() <= '9') {
                    if (n < 6)
                        micros += (c.p->unicode() - '0') * scale;
                    scale /= 10;
                    ++n;
                    ++c.p;
                }
                if (n == 0)
                    return std::nullopt;
            }
        }
    }
    // Stays empty when no zone is written, which means local time, unlike the 0 that "Z" sets.
    std::optional<int> offsetSeconds;
    if (c.take('Z') || c.take('z')) {
        offsetSeconds = 0;
    } else if (!c.atEnd() && (c.p->unicode() == '+' || c.p->unicode() == '-')) {
        const int sign = c.p->unicode() == '-' ? -1 : 1;
        ++c.p;
        int oh = 0, om = 0;
        if (!c.digits(2, oh))
            return std::nullopt;
        c.take(':');
        if (!c.atEnd() && !c.digits(2, om))
            return std::nullopt;
        offsetSeconds = sign * (oh * 3600 + om * 60);
    }
    if (!c.atEnd())
        return std::nullopt;

    const QDate date(year, month, day);
    const QTime time(hour, minute, second);
    if (!date.isValid() || !time.isValid())
        return std::nullopt;
    if (offsetSeconds) {
        // The offset is how far the written time is ahead of UTC, so it is subtracted: 10:00+02:00
        // becomes 08:00Z.
        const qint64 ms = QDateTime(date, time, Qt::UTC).toMSecsSinceEpoch() - qint64(*offsetSeconds) * 1000;
        return MessageTime(ms * 1000 + micros);
    }
    const QDateTime local(date, time, Qt::LocalTime);
    if (!local.isValid())
        return std::nullopt;
    return MessageTime(local.toMSecsSinceEpoch() * 1000 + micros);
}

QString MessageTime::toIsoText() const
{
    // Rounding down keeps subMicros in 0 to 999 before 1970 too: -1 gives ms -1 and subMicros 999,
    // printed as 23:59:59.999999Z.
    const qint64 ms = floorDiv(us_, 1000);
    const int subMicros = int(us_ - ms * 1000);
    const QDateTime dt = QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC);
    const QDate d = dt.date();
    const QTime t = dt.time();
    char buf[40];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", d.year(), d.month(), d.day(), t.hour(),
                          t.minute(), t.second(), t.msec());
    if (subMicros != 0)
        n += std::snprintf(buf + n, sizeof buf - size_t(n), "%03d", subMicros);
    // Overwrites the terminating null, so the length has to be passed on.
    buf[n++] = 'Z';
    return QString::fromLatin1(buf, n);
}

} // namespace tallisk
