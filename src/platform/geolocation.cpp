/*
 * Answers location questions from a fixed point with permission granted, and keeps the
 * process-wide instance in slot().
 */
#include "platform/geolocation.h"

namespace tallisk {

Geolocation::~Geolocation() = default;

Task<bool> FixedPointGeolocation::isServiceEnabled() { co_return true; }
Task<LocationPermission> FixedPointGeolocation::checkPermission() { co_return LocationPermission::whileInUse; }
Task<LocationPermission> FixedPointGeolocation::requestPermission() { co_return LocationPermission::whileInUse; }
Task<GeoPosition> FixedPointGeolocation::currentPosition() { co_return point_; }

namespace {
std::shared_ptr<Geolocation>& slot()
{
    // Created on first use, so it is ready even for callers that run during static initialisation.
    static std::shared_ptr<Geolocation> g;
    return g;
}
} // namespace

Geolocation& appGeolocation()
{
    // Tested on each call, so a null set later brings the default back.
    if (!slot())
        // Shenzhen, the map picker's own default centre.
        slot() = std::make_shared<FixedPointGeolocation>(GeoPosition{22.5431, 114.0579});
    // The reference does not keep the object alive; setAppGeolocation() may destroy it.
    return *slot();
}

void setAppGeolocation(std::shared_ptr<Geolocation> geolocation) { slot() = std::move(geolocation); }

} // namespace tallisk
