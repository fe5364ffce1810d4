/*
 * Finds the 100% entry of the zoom step table, clamps step indexes to it and formats factors as
 * labels.
 */
#include "app/coding/browser/cc_browser_zoom.h"

#include <algorithm>
#include <cmath>

namespace tallisk {

int browserZoomDefaultIndex()
{
    static const int index = [] {
        for (size_t i = 0; i < kBrowserZoomSteps.size(); ++i)
            if (kBrowserZoomSteps[i] == 1.0)
                return int(i);
        return -1;
    }();
    return index;
}

int clampBrowserZoomIndex(int index)
{
    return std::clamp(index, 0, int(kBrowserZoomSteps.size()) - 1);
}

QString browserZoomLabel(double factor)
{
    // Rounds to a whole percent: 1.0 / 3.0 reads 33%, 2.0 / 3.0 reads 67%.
    return QString::number(std::llround(factor * 100)) + u'%';
}

} // namespace tallisk
