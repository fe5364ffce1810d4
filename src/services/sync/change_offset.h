#pragma once

#include "platform/backend/backend_clock_offset.h"

#include <QtCore/QString>

#include <optional>

namespace tallisk {

// The offset a change is dated by, from the range of the backend's offset known when it was
// made (as BackendClockOffset::toText wrote it) and the offset known now: now's while it lies in
// that range (no clock was set since, and now's is the finer one); else the range's, since the
// clock was set after the change; now's when nothing was known at the change.
inline qint64 datingOffsetMs(const std::optional<QString>& rangeAtChange, qint64 nowMs)
{
    if (!rangeAtChange)
        return nowMs;
    BackendClockOffset made;
    made.restore(*rangeAtChange);
    if (!made.isKnown())
        return nowMs;
    const QStringList bounds = rangeAtChange->split(QLatin1Char(' '));
    const qint64 low = bounds.value(0).toLongLong();
    const qint64 high = bounds.value(1).toLongLong();
    return nowMs >= low && nowMs <= high ? nowMs : made.ms();
}

} // namespace tallisk
