/*
 * Builds tile URLs and asks a configured web service for place names and coordinates over HTTP.
 * Both look-ups take the same path: the query is encoded, get() returns status and body, and the
 * JSON is checked member by member. They report failures through their return value and the log,
 * while get() and the JSON helpers throw. The look-ups' log lines pass through the key's redaction
 * first. The configuration comes from the stored preferences and secret unless an override is set.
 */
#include "plugins/orchard/plant_library/presentation/map_web_service.h"

#include "app/state/auth/session_store_providers.h"
#include "platform/app_preferences.h"
#include "platform/preference_store.h"
#include "platform/secure_store.h"
#include "utils/failures.h"
#include "utils/json.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDebug>
#include <QtCore/QLocale>
#include <QtCore/QScopeGuard>
#include <QtCore/QUrl>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkReply>
#include <qcoro/qcoronetworkreply.h>

#include <memory>
#include <stdexcept>

namespace tallisk {

namespace {

// Qt applies this limit to a pause in the transfer: the request is aborted when no bytes move for
// this long.
constexpr int kRequestTimeoutMs = 8000;
// A place answer is a few kilobytes; anything far larger is not one.
constexpr qint64 kMaxBodyBytes = 1 << 20;

std::optional<MapServiceConfig>& overrideSlot()
{
    static std::optional<MapServiceConfig> slot;
    return slot;
}

QString shortest(double v) { return QString::number(v, 'g', QLocale::FloatingPointShortest); }

QString formEncoded(const QString& text)
{
    // A plus sign in the text is already %2B at this point, so it cannot be confused with a space:
    // "a+b c" becomes "a%2Bb+c".
    return QString::fromLatin1(QUrl::toPercentEncoding(text)).replace(QStringLiteral("%20"), QStringLiteral("+"));
}

void logLine(const QString& line, const QString& key)
{
    qInfo().noquote() << QStringLiteral("[location] ") + MapWebService::redacted(line, key);
}

// The object's member, or none when it is missing; a member of another kind is an error.
const Json* member(const Json& obj, const char* name)
{
    if (!obj.is_object())
        throw std::runtime_error("map service answer is not an object");
    auto it = obj.find(name);
    if (it == obj.end() || it->is_null())
        return nullptr;
    // Points into obj, so it is valid only as long as that Json is. The member's own type is left
    // to the caller to check.
    return &*it;
}

QString memberText(const Json* v)
{
    if (!v)
        return {};
    if (!v->is_string())
        throw std::runtime_error("map service answer has a member of the wrong type");
    return QString::fromStdString(v->get<std::string>());
}

} // namespace

void setMapServiceConfigOverride(std::optional<MapServiceConfig> config) { overrideSlot() = std::move(config); }

Task<MapServiceConfig> loadMapServiceConfig()
{
    if (overrideSlot())
        co_return *overrideSlot();
    MapServiceConfig c;
    c.serviceOrigin = appPreferences().getString(QString::fromLatin1(kMapServiceOriginPref)).value_or(QString());
    c.tileOrigin = appPreferences().getString(QString::fromLatin1(kMapTileOriginPref)).value_or(QString());
    // An unreadable key leaves c.key empty while the origins still come back, so the map can draw
    // its tiles.
    try {
        const std::optional<QByteArray> key = co_await processSecureStoreOrMemory().read(QString::fromLatin1(kMapServiceKeySecret));
        if (key)
            c.key = QString::fromUtf8(*key).trimmed();
    } catch (const std::exception& e) {
        qInfo().noquote() << QStringLiteral("[location] map service key unreadable: ") + QString::fromUtf8(e.what());
    }
    co_return c;
}

QString mapTileUrl(const QString& tileOrigin, int x, int y, int z)
{
    // The same tile always comes from the same subdomain, so caches stay warm.
    const int s = 1 + ((x + y) % 4 + 4) % 4;
    // For x = 5, y = 4 the sum 9 leaves remainder 1, so s is 2 and "host{s}/" becomes "host2". An
    // origin without the placeholder loses only its trailing slashes.
    QString origin = tileOrigin;
    origin.replace(QStringLiteral("{s}"), QString::number(s));
    while (origin.endsWith(QLatin1Char('/')))
        origin.chop(1);
    // The arg() calls bind to the literal alone, so percent signs in the origin are not taken for
    // placeholders.
    return origin + QStringLiteral("/appmaptile?lang=zh_cn&size=1&style=7&x=%1&y=%2&z=%3").arg(x).arg(y).arg(z);
}

// Shared by every lookup: a manager's end waits for its network thread, on the UI thread.
MapWebService::MapWebService(MapServiceConfig config) : config_(std::move(config))
{
    // Made on first use with the application object as parent, so the application must exist by
    // then; the destructor below leaves it alone.
    static QNetworkAccessManager* shared = new QNetworkAccessManager(qApp);
    network_ = shared;
}

MapWebService::~MapWebService() = default;

QString MapWebService::redacted(QString text, const QString& key)
{
    // An empty search text would match at every position and fill the line with asterisks.
    if (key.isEmpty())
        return text;
    text.replace(key, QStringLiteral("***"));
    // Qt writes failed URLs percent-encoded; the key's encoded form goes too.
    const QString encoded = QString::fromLatin1(QUrl::toPercentEncoding(key));
    // For the key "a b" this second pass catches "a%20b".
    if (encoded != key)
        text.replace(encoded, QStringLiteral("***"));
    return text;
}

Task<std::pair<int, QByteArray>> MapWebService::get(QString pathAndQuery)
{
    QString origin = config_.serviceOrigin.trimmed();
    if (origin.isEmpty())
        throw std::runtime_error("no map service is configured");
    while (origin.endsWith(QLatin1Char('/')))
        origin.chop(1);
    QNetworkRequest request(QUrl(origin + pathAndQuery));
    request.setTransferTimeout(kRequestTimeoutMs);
    QNetworkReply* reply = network_->get(request);
    // Shared, since the handler belongs to the reply and can outlive this coroutine's frame.
    auto tooLarge = std::make_shared<bool>(false);
    QObject::connect(reply, &QNetworkReply::downloadProgress, reply, [reply, tooLarge](qint64 received, qint64) {
        // received is the running total. abort() ends the reply and with it the wait below; a body
        // of exactly 1,048,576 bytes still passes.
        if (received > kMaxBodyBytes && !*tooLarge) {
            *tooLarge = true;
            reply->abort();
        }
    });
    // Whether it finished or this lookup was dropped meanwhile.
    const auto release = qScopeGuard([reply] { reply->deleteLater(); });
    co_await qCoro(reply).waitForFinished();
    // What arrived of a cut-off answer is no answer, however well it parses.
    if (*tooLarge)
        throw std::runtime_error("map service answer is larger than 1 MiB");
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // A status of 0 means no HTTP answer arrived. A 404 sets an error too, but it has a status and
    // goes back to the caller with its body.
    if (reply->error() != QNetworkReply::NoError && status == 0)
        throw std::runtime_error(reply->errorString().toStdString());
    co_return std::pair<int, QByteArray>{status, reply->readAll()};
}

Task<std::optional<QString>> MapWebService::reverseGeocode(double lat, double lon)
{
    try {
        // Latitude comes first. The key is percent-encoded so that a character such as & cannot
        // begin a new parameter.
        const QString query = QStringLiteral("/ws/geocoder/v1/?location=") + shortest(lat) + QLatin1Char(',') + shortest(lon) +
                              QStringLiteral("&key=") + QString::fromLatin1(QUrl::toPercentEncoding(config_.key)) +
                              QStringLiteral("&get_poi=0");
        const auto [status, body] = co_await get(query);
        if (status == 200) {
            const Json answer = parseJson(body);
            const Json* code = member(answer, "status");
            // HTTP 200 is not enough: the answer's own status must also be the number 0.
            if (code && code->is_number() && code->get<double>() == 0) {
                QString name;
                if (const Json* result = member(answer, "result")) {
                    // The parts are joined without separators and missing ones add nothing: city A
                    // and street B without a district give AB. The full address serves only when
                    // all three are empty.
                    if (const Json* parts = member(*result, "address_component"))
                        for (const char* part : {"city", "district", "street"})
                            name += memberText(member(*parts, part));
                    if (name.isEmpty())
                        name = memberText(member(*result, "address"));
                }
                if (!name.isEmpty())
                    co_return name;
            } else {
                logLine(QStringLiteral("reverse geocode status ") + (code ? QString::fromStdString(code->dump()) : QStringLiteral("none")) +
                            QStringLiteral(": ") + memberText(member(answer, "message")),
                        config_.key);
            }
        }
    } catch (...) {
        logLine(QStringLiteral("reverse geocode failed: ") + failureText(std::current_exception()), config_.key);
    }
    // This platform has no reverse geocoder of its own.
    logLine(QStringLiteral("native geocode failed: no platform geocoder"), config_.key);
    co_return std::nullopt;
}

Task<PlaceLookup> MapWebService::suggest(QString placeText)
{
    try {
        const QString query = QStringLiteral("/ws/place/v1/suggestion?keyword=") + formEncoded(placeText.trimmed()) + QStringLiteral("&key=") +
                              QString::fromLatin1(QUrl::toPercentEncoding(config_.key));
        const auto [status, body] = co_await get(query);
        // The default outcome is unavailable, which keeps a failed request apart from an answer
        // that names no place.
        if (status != 200)
            co_return PlaceLookup{};
        const Json answer = parseJson(body);
        const Json* code = member(answer, "status");
        if (!code || !code->is_number() || code->get<double>() != 0) {
            logLine(QStringLiteral("place suggestion status ") + (code ? QString::fromStdString(code->dump()) : QStringLiteral("none")) +
                        QStringLiteral(": ") + memberText(member(answer, "message")),
                    config_.key);
            co_return PlaceLookup{};
        }
        const Json* data = member(answer, "data");
        if (data && !data->is_array())
            throw std::runtime_error("map service answer has a member of the wrong type");
        if (!data || data->empty())
            co_return PlaceLookup{PlaceLookupOutcome::noPlace, std::nullopt};
        const Json* location = member((*data)[0], "location");
        if (!location)
            co_return PlaceLookup{PlaceLookupOutcome::noPlace, std::nullopt};
        const Json* lat = member(*location, "lat");
        const Json* lng = member(*location, "lng");
        if (!lat || !lng)
            co_return PlaceLookup{PlaceLookupOutcome::noPlace, std::nullopt};
        // Coordinates sent as text end up in the catch below and count as unavailable, while
        // absent ones count as noPlace.
        if (!lat->is_number() || !lng->is_number())
            throw std::runtime_error("map service answer has a member of the wrong type");
        co_return PlaceLookup{PlaceLookupOutcome::found, GeoPosition{lat->get<double>(), lng->get<double>()}};
    } catch (...) {
        logLine(QStringLiteral("place suggestion failed: ") + failureText(std::current_exception()), config_.key);
    }
    co_return PlaceLookup{};
}

} // namespace tallisk
