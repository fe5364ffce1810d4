#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QDateTime>
#include <QtCore/QString>

#include <optional>

namespace tallisk {

// "2025-03-01T08:15:02.517Z": UTC with milliseconds.
QString isoUtc(const QDateTime& t);
// Accepts ISO-8601 with or without fraction and with "Z" or an offset; the result is UTC.
std::optional<QDateTime> parseIsoUtc(const QString& text);
// t in UTC with whole milliseconds only: the backend keeps no more, so times read back compare equal.
QDateTime wholeMsUtc(const QDateTime& t);
// "Sun, 06 Nov 1994 08:49:37 GMT": the HTTP date, whole seconds in UTC.
QByteArray httpDate(const QDateTime& t);
// An HTTP date of that form; none for anything else (the obsolete forms included).
std::optional<QDateTime> parseHttpDate(const QByteArray& text);

// Time source for code that depends on now; tests install a ManualClock.
class Clock {
public:
    virtual ~Clock() = default;
    virtual QDateTime nowUtc() const = 0;
    // Monotonic milliseconds, for durations.
    virtual qint64 monotonicMs() const = 0;

    static Clock& system();
};

// Milliseconds since the machine started, its sleep included, on a clock that no setting of the
// time moves: what the backend told of its clock stays true across a clock step and, on the same
// start of the machine (bootId), across restarts of the application.
qint64 bootClockMs();
// Names this start of the machine; empty where the system does not tell one.
const QByteArray& bootId();

class ManualClock : public Clock {
public:
    explicit ManualClock(QDateTime start = QDateTime::fromMSecsSinceEpoch(0, Qt::UTC)) : now_(start) {}
    QDateTime nowUtc() const override { return now_; }
    qint64 monotonicMs() const override { return mono_; }
    void set(const QDateTime& t) { now_ = t.toUTC(); }
    void advanceMs(qint64 ms)
    {
        now_ = now_.addMSecs(ms);
        mono_ += ms;
    }

private:
    QDateTime now_;
    qint64 mono_ = 0;
};

} // namespace tallisk
