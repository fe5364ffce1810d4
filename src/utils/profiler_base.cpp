/*
 * Renders a millisecond value as plain decimal text, without an exponent.
 */
#include "utils/profiler_base.h"

namespace tallisk {

QString formatMs(double ms)
{
    return QString::number(ms, 'f', 3);
}

} // namespace tallisk
