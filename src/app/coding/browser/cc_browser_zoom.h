#pragma once

#include <QtCore/QString>

#include <array>

namespace tallisk {

// The zoom steps of a browser tab, smallest first.
inline constexpr std::array<double, 17> kBrowserZoomSteps{0.25, 1.0 / 3.0, 0.5, 2.0 / 3.0, 0.75, 0.8, 0.9, 1.0, 1.1,
                                                           1.25, 1.5,       1.75, 2.0,       2.5,  3.0, 4.0, 5.0};
// The step of 100%.
int browserZoomDefaultIndex();
int clampBrowserZoomIndex(int index);
// "125%" for 1.25.
QString browserZoomLabel(double factor);

} // namespace tallisk
