/*
 * Turns five-field cron text into lists of allowed values, searches the local calendar for the
 * next minute that fits them, and words common schedules in English. nextCronRunMs chains the
 * first two: parseCronExpression expands the text field by field, and computeNextCronRun walks
 * forward from the start time. cronToHuman takes a separate path, matching the raw text against a
 * few shapes without expanding it. Bad input never throws here: the parsing and search functions
 * return nullopt, and cronToHuman hands the expression back unchanged.
 */
#include "utils/cron.h"

#include <QtCore/QRegularExpression>

#include <set>

namespace tallisk {

namespace {

struct FieldRange {
    int min;
    int max;
};
// Indexed by position in the expression: minute, hour, day of month, month, weekday with Sunday as
// 0. expandField recognises the weekday field by its 0 to 6 range.
constexpr FieldRange kRanges[5] = {{0, 59}, {0, 23}, {1, 31}, {1, 12}, {0, 6}};
// Bounds the steps of the search, not the time it covers: one step may skip an hour, a day or a
// month, so a rare date such as 29 February is still reached years ahead.
constexpr int kMaxIterations = 527040; // minutes in 366 days

// Matches a bare star or a star with a step; group 1 is captured only when a step is written, and
// expandField takes 1 otherwise.
const QRegularExpression& stepRe()
{
    static const QRegularExpression re(QStringLiteral(R"(^\*(?:/(\d+))?$)"));
    return re;
}
const QRegularExpression& rangeRe()
{
    static const QRegularExpression re(QStringLiteral(R"(^(\d+)-(\d+)(?:/(\d+))?$)"));
    return re;
}
const QRegularExpression& singleRe()
{
    static const QRegularExpression re(QStringLiteral(R"(^\d+$)"));
    return re;
}
const QRegularExpression& whitespace()
{
    static const QRegularExpression re(QStringLiteral(R"(\s+)"));
    return re;
}

// Digit runs too long for an integer make the expression invalid rather than throwing.
std::optional<qint64> number(QStringView digits)
{
    bool ok = false;
    const qint64 v = digits.toLongLong(&ok);
    return ok ? std::optional<qint64>(v) : std::nullopt;
}

// Expands one comma-separated field. The set drops duplicates and sorts, so "5,1-3,2" gives 1, 2,
// 3, 5. One bad item, even the empty one in "1,,2", rejects the whole field.
std::optional<QList<int>> expandField(const QString& part, FieldRange range)
{
    const bool weekday = range.min == 0 && range.max == 6;
    std::set<int> values;
    for (const QString& item : part.split(u',')) {
        if (auto m = stepRe().match(item); m.hasMatch()) {
            const auto step = m.hasCaptured(1) ? number(m.capturedView(1)) : std::optional<qint64>(1);
            if (!step || *step == 0)
                return std::nullopt;
            for (qint64 v = range.min; v <= range.max; v = *step > range.max - v ? range.max + 1 : v + *step)
                values.insert(int(v));
        } else if (auto r = rangeRe().match(item); r.hasMatch()) {
            const auto start = number(r.capturedView(1));
            const auto end = number(r.capturedView(2));
            const auto step = r.hasCaptured(3) ? number(r.capturedView(3)) : std::optional<qint64>(1);
            if (!start || !end || !step)
                return std::nullopt;
            // A weekday range may end in 7 as a second name for Sunday: "5-7" passes the check and
            // is stored as 5, 6, 0.
            const int maxEnd = weekday ? 7 : range.max;
            if (*start > *end || *step < 1 || *start < range.min || *end > maxEnd)
                return std::nullopt;
            for (qint64 v = *start; v <= *end; v = *step > *end - v ? *end + 1 : v + *step)
                values.insert(weekday && v == 7 ? 0 : int(v));
        } else if (singleRe().match(item).hasMatch()) {
            auto v = number(item);
            if (!v)
                return std::nullopt;
            // Must come before the range check, which would reject 7.
            if (weekday && *v == 7)
                v = 0;
            if (*v < range.min || *v > range.max)
                return std::nullopt;
            values.insert(int(*v));
        } else {
            return std::nullopt;
        }
    }
    return QList<int>(values.begin(), values.end());
}

QDateTime localAt(QDate date, int hour, int minute)
{
    return QDateTime(date, QTime(hour, minute), Qt::LocalTime);
}

QString twoDigits(qint64 v)
{
    return QStringLiteral("%1").arg(v, 2, 10, QLatin1Char('0'));
}

// Hour 0 shows as 12 AM and hour 12 as 12 PM: 0 and 5 give "12:05 AM", 13 and 5 give "1:05 PM".
QString fmt12(qint64 hour, qint64 minute)
{
    const qint64 shown = hour == 0 ? 12 : (hour <= 12 ? hour : hour - 12);
    return QString::number(shown) + u':' + twoDigits(minute) + (hour <= 11 ? u" AM" : u" PM");
}

} // namespace

std::optional<CronFields> parseCronExpression(const QString& expression)
{
    // Trimming first matters: a leading space would otherwise split off an empty part and make the
    // count wrong.
    const QStringList parts = expression.trimmed().split(whitespace());
    if (parts.size() != 5)
        return std::nullopt;
    QList<int> lists[5];
    for (int i = 0; i < 5; ++i) {
        auto values = expandField(parts[i], kRanges[i]);
        if (!values)
            return std::nullopt;
        lists[i] = std::move(*values);
    }
    // Filled by position, so the order of kRanges, the parts and the members of CronFields must
    // agree.
    return CronFields{lists[0], lists[1], lists[2], lists[3], lists[4]};
}

// Finds the first matching minute strictly after the start's own minute; seconds are ignored, so
// both 10:15:00 and 10:15:30 begin the search at 10:16. An empty list in any field matches nothing
// and ends in nullopt.
std::optional<QDateTime> computeNextCronRun(const CronFields& fields, const QDateTime& start)
{
    const std::set<int> minutes(fields.minutes.begin(), fields.minutes.end());
    const std::set<int> hours(fields.hours.begin(), fields.hours.end());
    const std::set<int> doms(fields.daysOfMonth.begin(), fields.daysOfMonth.end());
    const std::set<int> months(fields.months.begin(), fields.months.end());
    const std::set<int> dows(fields.daysOfWeek.begin(), fields.daysOfWeek.end());
    // Free means that every value is allowed, however it was written: "1-31" counts the same as a
    // star.
    const bool domFree = doms.size() == 31;
    const bool dowFree = dows.size() == 7;

    // The search walks local calendar fields and forms a date-time only for the result, so the
    // full bound of a never-firing expression stays cheap.
    const QDateTime local = start.toLocalTime();
    QDate d = local.date();
    int hour = local.time().hour();
    int minute = local.time().minute();
    // Carries minute into hour and hour into day, so 23:59 becomes 00:00 on the next day.
    const auto nextMinute = [&] {
        if (++minute < 60)
            return;
        minute = 0;
        if (++hour < 24)
            return;
        hour = 0;
        d = d.addDays(1);
    };
    nextMinute();

    for (int i = 0; i < kMaxIterations; ++i) {
        if (!months.count(d.month())) {
            // Goes to day 1 before adding the month, so the jump lands on the start of the next
            // month. The time is reset too, or early hours of that day would be missed.
            d = QDate(d.year(), d.month(), 1).addMonths(1);
            hour = minute = 0;
            continue;
        }
        const bool domHit = doms.count(d.day()) > 0;
        const bool dowHit = dows.count(d.dayOfWeek() % 7) > 0; // Qt counts Monday 1 .. Sunday 7
        // When both day fields are restricted, either one is enough: "0 9 13 * 5" fires on each
        // 13th and also each Friday. When only one is restricted, it alone decides.
        bool dayOk;
        if (domFree && dowFree)
            dayOk = true;
        else if (dowFree)
            dayOk = domHit;
        else if (domFree)
            dayOk = dowHit;
        else
            dayOk = domHit || dowHit;
        if (!dayOk) {
            d = d.addDays(1);
            hour = minute = 0;
            continue;
        }
        if (!hours.count(hour)) {
            // Setting 59 makes nextMinute roll over to the next full hour: 10:20 becomes 11:00.
            // From hour 23 it enters a new day, which the loop then tests again from the month
            // down.
            minute = 59;
            nextMinute();
            continue;
        }
        if (minutes.count(minute))
            return localAt(d, hour, minute);
        nextMinute();
    }
    // Reached by dates that never occur, such as "0 0 30 2 *".
    return std::nullopt;
}

// The fields are read in the machine's local time zone, while the start and the result are
// milliseconds since the epoch.
std::optional<qint64> nextCronRunMs(const QString& expression, qint64 startMs)
{
    const auto fields = parseCronExpression(expression);
    if (!fields)
        return std::nullopt;
    const auto next = computeNextCronRun(*fields, QDateTime::fromMSecsSinceEpoch(startMs, Qt::LocalTime));
    if (!next)
        return std::nullopt;
    return next->toMSecsSinceEpoch();
}

// The shapes are tried from the most frequent schedule to the more specific; lists, most ranges
// and restricted months fall through to the raw expression.
QString cronToHuman(const QString& expression)
{
    static const QRegularExpression everyN(QStringLiteral(R"(^\*/(\d+)$)"));
    static const QRegularExpression digits(QStringLiteral(R"(^\d+$)"));
    static const QRegularExpression oneDigit(QStringLiteral(R"(^\d$)"));
    static const char* const kDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

    const QStringList p = expression.trimmed().split(whitespace());
    if (p.size() != 5)
        return expression;
    const QString &m = p[0], &h = p[1], &dom = p[2], &mon = p[3], &dow = p[4];
    const auto star = [](const QString& s) { return s == u"*"; };
    const bool restStars = star(dom) && star(mon) && star(dow);
    const auto value = [](const QString& s) { return number(s); };

    if (const auto mm = everyN.match(m); mm.hasMatch() && star(h) && restStars) {
        const auto n = value(mm.captured(1));
        if (!n)
            return expression;
        return *n == 1 ? QStringLiteral("Every minute") : QStringLiteral("Every %1 minutes").arg(*n);
    }
    const bool mDigits = digits.match(m).hasMatch();
    // From here on, mv holds a value whenever mDigits is true, which the dereferences below rely
    // on.
    const auto mv = mDigits ? value(m) : std::nullopt;
    if (mDigits && !mv)
        return expression;
    if (mDigits && star(h) && restStars)
        return *mv == 0 ? QStringLiteral("Every hour") : QStringLiteral("Every hour at :") + twoDigits(*mv);
    if (const auto hm = everyN.match(h); mDigits && hm.hasMatch() && restStars) {
        const auto n = value(hm.captured(1));
        if (!n)
            return expression;
        const QString suffix = *mv == 0 ? QString() : QStringLiteral(" at :") + twoDigits(*mv);
        return (*n == 1 ? QStringLiteral("Every hour") : QStringLiteral("Every %1 hours").arg(*n)) + suffix;
    }
    if (!mDigits || !digits.match(h).hasMatch())
        return expression;
    const auto hv = value(h);
    if (!hv)
        return expression;
    const QString time = fmt12(*hv, *mv);
    if (restStars)
        return QStringLiteral("Every day at ") + time;
    // The remainder turns 7 into index 0, so it reads as Sunday just as in expandField.
    if (star(dom) && star(mon) && oneDigit.match(dow).hasMatch())
        return QStringLiteral("Every ") + QLatin1String(kDays[dow.toInt() % 7]) + QStringLiteral(" at ") + time;
    if (star(dom) && star(mon) && dow == u"1-5")
        return QStringLiteral("Weekdays at ") + time;
    return expression;
}

} // namespace tallisk
