#pragma once

#include <QtCore/QDateTime>
#include <QtCore/QList>
#include <QtCore/QString>

#include <optional>

namespace tallisk {

// A parsed five-field cron expression: each list sorted, without duplicates, never empty.
// Day of week counts 0 = Sunday to 6 = Saturday.
struct CronFields {
    QList<int> minutes;
    QList<int> hours;
    QList<int> daysOfMonth;
    QList<int> months;
    QList<int> daysOfWeek;
    bool operator==(const CronFields&) const = default;
};

// Numbers, "*", ranges, steps and lists only; nothing for anything else.
std::optional<CronFields> parseCronExpression(const QString& expression);
// The first local whole minute after the minute holding start at which fields fire.
std::optional<QDateTime> computeNextCronRun(const CronFields& fields, const QDateTime& start);
std::optional<qint64> nextCronRunMs(const QString& expression, qint64 startMs);
// A short English phrase for common shapes; other expressions come back unchanged.
QString cronToHuman(const QString& expression);

} // namespace tallisk
