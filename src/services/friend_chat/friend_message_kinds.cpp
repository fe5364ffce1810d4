/*
 * Reads and writes the small fields of a friend message's payload. Text is first decoded to a JSON
 * object, and the readers then look a key up through kindsField and check its type, so a missing
 * or mistyped field gives a default and does not throw. Nothing here keeps state.
 */
#include "services/friend_chat/friend_message_kinds.h"
#include "utils/json_limits.h"

#include "utils/time.h"

#include <QtCore/QUuid>

#include <cmath>

namespace tallisk {

namespace {

// The pointer borrows from the payload and is valid only while that lives unchanged. A key holding
// JSON null gives a non-null pointer, so callers still have to check the type.
const Json* kindsField(const Json& payload, const char* key)
{
    if (!payload.is_object())
        return nullptr;
    const auto it = payload.find(key);
    return it == payload.end() ? nullptr : &*it;
}

} // namespace

Json decodeFriendPayload(const QString& payloadText)
{
    const std::optional<Json> parsed = tryParsePeerJson(payloadText.toUtf8());
    if (parsed && parsed->is_object())
        return *parsed;
    return Json::object();
}

std::optional<double> friendPayloadDimension(const Json& payload, const char* key)
{
    const Json* v = kindsField(payload, key);
    if (!v || !v->is_number())
        return std::nullopt;
    return v->get<double>();
}

qint64 friendPayloadDuration(const Json& payload)
{
    const Json* v = kindsField(payload, "duration");
    if (!v)
        return 0;
    // Taken before the general number case because a double cannot hold every integer above 2^53
    // exactly.
    if (v->is_number_integer())
        return v->get<qint64>();
    if (v->is_number()) {
        const double d = v->get<double>();
        // Converting an out-of-range double to qint64 is undefined, so infinities, NaN and
        // magnitudes from 9.0e18 up, just below the type's limit, give 0. 12.9 gives 12 and -2.7
        // gives -2.
        return std::isfinite(d) && std::fabs(d) < 9.0e18 ? qint64(std::trunc(d)) : 0;
    }
    if (v->is_string()) {
        bool ok = false;
        // The whole text must be an integer: " 12 " gives 12, but "12.5" gives 0.
        const qint64 n = QString::fromStdString(v->get<std::string>()).trimmed().toLongLong(&ok);
        return ok ? n : 0;
    }
    return 0;
}

QString friendPayloadObjectPath(const Json& payload)
{
    const Json* v = kindsField(payload, "object_path");
    return v && v->is_string() ? QString::fromStdString(v->get<std::string>()) : QString();
}

std::optional<QDateTime> friendPayloadDownloadExpiresAt(const Json& payload)
{
    const Json* v = kindsField(payload, "download_expires_at");
    if (!v || !v->is_string())
        return std::nullopt;
    const QString text = QString::fromStdString(v->get<std::string>()).trimmed();
    if (text.isEmpty())
        return std::nullopt;
    return parseIsoUtc(text);
}

bool friendPayloadIsStickerLoose(const Json& payload)
{
    const Json* v = kindsField(payload, "sticker");
    if (!v)
        return false;
    if (v->is_boolean())
        return v->get<bool>();
    if (v->is_number())
        return v->get<double>() != 0;
    if (v->is_string()) {
        const QString t = QString::fromStdString(v->get<std::string>()).trimmed().toLower();
        return t == QLatin1String("true") || t == QLatin1String("1");
    }
    return false;
}

bool friendPayloadIsStickerStrict(const Json& payload)
{
    const Json* v = kindsField(payload, "sticker");
    return v && v->is_boolean() && v->get<bool>();
}

QString friendDownloadExpiresAtText(const QDateTime& sentAt)
{
    // 1209600 seconds are 14 * 86400.
    return isoUtc(sentAt.toUTC().addSecs(kFriendMediaUrlSeconds));
}

QString friendCallContent(const QString& callType)
{
    return callType == QLatin1String("video") ? QStringLiteral("视频通话") : QStringLiteral("音频通话");
}

QString friendCallType(const Json& payload)
{
    const Json* v = kindsField(payload, "call_type");
    // An empty string counts as missing too; other text is returned as it is, even an unknown
    // type.
    if (v && v->is_string() && !v->get<std::string>().empty())
        return QString::fromStdString(v->get<std::string>());
    return QStringLiteral("audio");
}

QString newFriendUuid()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

} // namespace tallisk
