#pragma once

#include "utils/async/task.h"

#include <memory>
#include <optional>
#include <stdexcept>

namespace tallisk {

enum class LocationPermission { denied, deniedForever, whileInUse, always, unableToDetermine };

struct GeoPosition {
    double latitude = 0;
    double longitude = 0;
    bool operator==(const GeoPosition&) const = default;
};

// No position could be had (no fix, the facility refused); the message says why.
class GeolocationError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The device's position. This machine has no positioning hardware or service, so the process
// default is a fixed point with the permission granted.
class Geolocation {
public:
    virtual ~Geolocation();
    virtual Task<bool> isServiceEnabled() = 0;
    virtual Task<LocationPermission> checkPermission() = 0;
    virtual Task<LocationPermission> requestPermission() = 0;
    // Medium accuracy; callers put their own time limit around it.
    virtual Task<GeoPosition> currentPosition() = 0;
};

class FixedPointGeolocation final : public Geolocation {
public:
    explicit FixedPointGeolocation(GeoPosition point) : point_(point) {}
    Task<bool> isServiceEnabled() override;
    Task<LocationPermission> checkPermission() override;
    Task<LocationPermission> requestPermission() override;
    Task<GeoPosition> currentPosition() override;

private:
    GeoPosition point_;
};

// The process's geolocation; tests put their own in place (null restores the default).
Geolocation& appGeolocation();
void setAppGeolocation(std::shared_ptr<Geolocation> geolocation);

} // namespace tallisk
