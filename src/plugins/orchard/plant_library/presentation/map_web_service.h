#pragma once

#include "platform/geolocation.h"
#include "utils/async/task.h"

#include <QtCore/QString>

#include <optional>

class QNetworkAccessManager;

namespace tallisk {

// Where the map picker's tiles and the place look-ups come from. Nothing is built in: without
// an origin the map draws no tiles and look-ups report the service as unavailable.
struct MapServiceConfig {
    // The web service's origin, for example "https://maps.example"; empty: none configured.
    QString serviceOrigin;
    // Sent as the query parameter "key"; never written to a log.
    QString key;
    // The tile host, with "{s}" standing for the subdomain 1 to 4 where the host wants one.
    QString tileOrigin;
};

// The preference entries of the two origins and the secure-store entry of the key.
inline constexpr const char* kMapServiceOriginPref = "map.serviceOrigin_v1";
inline constexpr const char* kMapTileOriginPref = "map.tileOrigin_v1";
inline constexpr const char* kMapServiceKeySecret = "map.serviceKey";

// Reads the configuration from the preference store and the secure store.
Task<MapServiceConfig> loadMapServiceConfig();
// Lets tests point the editor at a loopback server; none returns to the stored configuration.
void setMapServiceConfigOverride(std::optional<MapServiceConfig> config);

// "{origin}/appmaptile?lang=zh_cn&size=1&style=7&x=..&y=..&z=.." with subdomain s (1 to 4).
QString mapTileUrl(const QString& tileOrigin, int x, int y, int z);

enum class PlaceLookupOutcome { found, noPlace, unavailable };
struct PlaceLookup {
    PlaceLookupOutcome outcome = PlaceLookupOutcome::unavailable;
    std::optional<GeoPosition> point;
};

// The map web service's reverse geocoding and place suggestion; each request is given up
// after 8 s. Console lines carry "[location] " and never the key.
class MapWebService {
public:
    explicit MapWebService(MapServiceConfig config);
    ~MapWebService();

    // A place name for the point, or none; never fails.
    Task<std::optional<QString>> reverseGeocode(double lat, double lon);
    // The first suggested place's point for the text.
    Task<PlaceLookup> suggest(QString text);

    // text with every occurrence of the key replaced.
    static QString redacted(QString text, const QString& key);

private:
    Task<std::pair<int, QByteArray>> get(QString pathAndQuery);

    MapServiceConfig config_;
    QNetworkAccessManager* network_;
};

} // namespace tallisk
