#include "platform/backend/backend_clock_offset.h"

#include <QtCore/QStringList>

#include <algorithm>

namespace tallisk {

void BackendClockOffset::learn(const QDateTime& sent, const QDateTime& answered, const QDateTime& stamp)
{
    learnMs(sent.toMSecsSinceEpoch(), answered.toMSecsSinceEpoch(), stamp.toMSecsSinceEpoch());
}

void BackendClockOffset::learnMs(qint64 sentMs, qint64 answeredMs, qint64 stampMs, qint64 resolutionMs)
{
    narrow(stampMs - answeredMs, stampMs + std::max<qint64>(resolutionMs, 1) - 1 - sentMs);
}

void BackendClockOffset::learn(const BackendClockOffset& other)
{
    if (other.isKnown())
        narrow(*other.low_, *other.high_);
}

void BackendClockOffset::narrow(qint64 low, qint64 high)
{
    if (low > high)
        return;
    // A range that no longer meets the known one means a clock was set: the new one holds.
    if (low_ && high_ && low <= *high_ && high >= *low_) {
        low_ = std::max(*low_, low);
        high_ = std::min(*high_, high);
    } else {
        low_ = low;
        high_ = high;
    }
}

BackendClockOffset BackendClockOffset::shifted(qint64 shiftMs) const
{
    BackendClockOffset out;
    if (isKnown()) {
        out.low_ = *low_ + shiftMs;
        out.high_ = *high_ + shiftMs;
    }
    return out;
}

qint64 BackendClockOffset::ms() const
{
    if (!low_ || !high_ || (*low_ <= 0 && *high_ >= 0))
        return 0;
    // The latest the backend's clock can read, not the middle: a reply's Date leaves a second
    // open, and a middle that moves as later replies narrow it would date one change twice
    // differently. Dated so, a write goes past the backend's now, which stamps it and so tells
    // the offset to the millisecond.
    return *high_;
}

QString BackendClockOffset::toText() const
{
    if (!low_ || !high_)
        return {};
    return QStringLiteral("%1 %2").arg(*low_).arg(*high_);
}

void BackendClockOffset::restore(const QString& text)
{
    const QStringList parts = text.split(QLatin1Char(' '));
    bool lowOk = false;
    bool highOk = false;
    const qint64 low = parts.value(0).toLongLong(&lowOk);
    const qint64 high = parts.value(1).toLongLong(&highOk);
    if (parts.size() == 2 && lowOk && highOk && low <= high) {
        low_ = low;
        high_ = high;
    }
}

} // namespace tallisk
