#pragma once

#include <QtCore/QDateTime>
#include <QtCore/QString>

#include <optional>

namespace tallisk {

// A UTC instant with microsecond precision: transcripts written by other builds carry
// microseconds, and a line must read back exactly as it was written.
class MessageTime {
public:
    MessageTime() = default;
    static MessageTime fromMicrosSinceEpoch(qint64 us) { return MessageTime(us); }
    static MessageTime fromDateTime(const QDateTime& t) { return MessageTime(t.toMSecsSinceEpoch() * 1000); }
    static MessageTime now();

    // ISO 8601 with an optional fraction and zone ("Z" or ±hh[:mm]); a text without zone is
    // local time. Digits past the microseconds are dropped.
    static std::optional<MessageTime> parse(const QString& text);

    // "2025-03-01T08:15:30.123Z", or with six fraction digits when the microseconds are not zero.
    QString toIsoText() const;

    qint64 microsSinceEpoch() const { return us_; }
    QDateTime toDateTime() const { return QDateTime::fromMSecsSinceEpoch(floorDiv(us_, 1000), Qt::UTC); }

    auto operator<=>(const MessageTime&) const = default;

private:
    explicit MessageTime(qint64 us) : us_(us) {}
    static qint64 floorDiv(qint64 a, qint64 b) { return a / b - ((a % b) < 0 ? 1 : 0); }
    qint64 us_ = 0;
};

} // namespace tallisk
