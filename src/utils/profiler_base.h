#pragma once

#include <QtCore/QString>

namespace tallisk {

// Fixed-point with exactly three decimals: 12.3454 gives "12.345".
QString formatMs(double ms);

} // namespace tallisk
