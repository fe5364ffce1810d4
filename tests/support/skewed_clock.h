#pragma once

// A device clock that runs a fixed time ahead of the machine's (behind when negative).
#include "utils/time.h"

namespace tallisk::test {

class SkewedClock : public Clock {
public:
    explicit SkewedClock(qint64 ms = 0) : skewMs(ms) {}
    QDateTime nowUtc() const override { return QDateTime::currentDateTimeUtc().addMSecs(skewMs); }
    qint64 monotonicMs() const override { return Clock::system().monotonicMs(); }
    qint64 skewMs = 0;
};

// An hour ahead: the skew of a clock set to the wrong time zone.
constexpr qint64 kHourMs = 3600 * 1000;

} // namespace tallisk::test
