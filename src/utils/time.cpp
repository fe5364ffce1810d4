/*
 * Converts times to and from the ISO-8601 and HTTP date texts and supplies the clocks. Each parser
 * tries the text against fixed forms and returns none if no form fits; what it does return is in
 * UTC. The boot clock asks the operating system first and falls back to a timer of this process.
 */
#include "utils/time.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QLocale>
#include <QtCore/QTimeZone>

#if defined(Q_OS_LINUX)
#include <time.h>
#elif defined(Q_OS_WIN)
#include <windows.h>
#endif

namespace tallisk {

QString isoUtc(const QDateTime& t)
{
    return t.toUTC().toString(Qt::ISODateWithMs);
}

QDateTime wholeMsUtc(const QDateTime& t)
{
    return QDateTime::fromMSecsSinceEpoch(t.toMSecsSinceEpoch(), Qt::UTC);
}

std::optional<QDateTime> parseIsoUtc(const QString& text)
{
    QDateTime t = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!t.isValid())
        t = QDateTime::fromString(text, Qt::ISODate);
    if (!t.isValid())
        return std::nullopt;
    // A text without zone is taken as UTC, as the backend writes it.
    if (t.timeSpec() == Qt::LocalTime && !text.endsWith(u'Z') && !text.contains(u'+'))
        t.setTimeSpec(Qt::UTC);
    return t.toUTC();
}

QByteArray httpDate(const QDateTime& t)
{
    // The C locale keeps day and month names English whatever the user's language; GMT is quoted
    // so that its letters are not read as format codes.
    return QLocale::c().toString(t.toUTC(), QStringLiteral("ddd, dd MMM yyyy HH:mm:ss 'GMT'")).toLatin1();
}

std::optional<QDateTime> parseHttpDate(const QByteArray& text)
{
    const QString s = QString::fromLatin1(text.trimmed());
    // The form has a fixed width: 25 characters of date and time, then the 4 of " GMT".
    if (s.size() != 29 || !s.endsWith(QLatin1String(" GMT")))
        return std::nullopt;
    QDateTime t = QLocale::c().toDateTime(s.left(25), QStringLiteral("ddd, dd MMM yyyy HH:mm:ss"));
    if (!t.isValid())
        return std::nullopt;
    // The digits were read as local time. This relabels them as UTC without shifting them, which
    // toUTC() would do.
    t.setTimeSpec(Qt::UTC);
    return t;
}

qint64 bootClockMs()
{
#if defined(Q_OS_LINUX)
    timespec ts{};
    if (clock_gettime(CLOCK_BOOTTIME, &ts) == 0)
        return qint64(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
#elif defined(Q_OS_WIN)
    return qint64(GetTickCount64());
#endif
    // Reached when no system clock answered: counts from the first call, which starts the timer.
    static QElapsedTimer sinceStart = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return sinceStart.elapsed();
}

const QByteArray& bootId()
{
    static const QByteArray id = [] {
#if defined(Q_OS_LINUX)
        QFile f(QStringLiteral("/proc/sys/kernel/random/boot_id"));
        if (f.open(QIODevice::ReadOnly))
            return f.read(64).trimmed();
#endif
        return QByteArray();
    }();
    return id;
}

namespace {
class SystemClock final : public Clock {
public:
    SystemClock() { timer_.start(); }
    QDateTime nowUtc() const override { return QDateTime::currentDateTimeUtc(); }
    qint64 monotonicMs() const override { return timer_.elapsed(); }

private:
    QElapsedTimer timer_;
};
} // namespace

Clock& Clock::system()
{
    static SystemClock clock;
    return clock;
}

} // namespace tallisk
