/*
 * Reads and builds the JSON object that holds a user's notes about a friend: greeting, phones,
 * memo and photos. The readers go through remarkField and mostly remarkTextOf, so a missing key, a
 * value of another type or a remark that is not an object gives an empty result or a text form
 * instead of an exception. The two builders produce only the keys of their own form, and
 * mergeFriendRemark lays such an object over the stored one.
 */
#include "services/friend_chat/friend_remark_info.h"
#include "utils/json_limits.h"

namespace tallisk {

namespace {

QString remarkTextOf(const Json& v)
{
    if (v.is_null())
        return {};
    if (v.is_string())
        return QString::fromStdString(v.get<std::string>());
    // Other types give their JSON text: 12 becomes "12", true becomes "true", and a list becomes
    // its whole bracketed text.
    return QString::fromStdString(v.dump());
}

const Json* remarkField(const Json& remark, const char* key)
{
    if (!remark.is_object())
        return nullptr;
    const auto it = remark.find(key);
    // The pointer leads into the remark itself, so it is valid only while the caller's object
    // lives unchanged.
    return it == remark.end() ? nullptr : &*it;
}

Json remarkTextList(const QStringList& items)
{
    Json out = Json::array();
    for (const QString& s : items)
        out.push_back(s.toStdString());
    return out;
}

} // namespace

Json parseFriendRemarkInfo(const QString& stored)
{
    if (stored.trimmed().isEmpty())
        return Json::object();
    const std::optional<Json> parsed = tryParsePeerJson(stored.toUtf8());
    return parsed && parsed->is_object() ? *parsed : Json::object();
}

QString friendRemarkText(const Json& remark, const char* key)
{
    const Json* v = remarkField(remark, key);
    return v ? remarkTextOf(*v) : QString();
}

QString resolveFriendRequestGreeting(const Json& remark)
{
    // The order of the names is the priority. A blank text does not end the search, so a later
    // name can still supply the greeting.
    for (const char* key : {"requestMessage", "request_message", "verifyMessage", "verify_message", "hello", "content"}) {
        const QString t = friendRemarkText(remark, key).trimmed();
        if (!t.isEmpty())
            return t;
    }
    return {};
}

QString friendRequestFormGreeting(const Json& remark)
{
    // Presence decides here, not content: {"requestMessage":"","verifyMessage":"hi"} gives "" here
    // but "hi" from resolveFriendRequestGreeting.
    const Json* v = remarkField(remark, "requestMessage");
    if (!v || v->is_null())
        v = remarkField(remark, "verifyMessage");
    return v ? remarkTextOf(*v).trimmed() : QString();
}

QStringList friendRemarkPhones(const Json& remark)
{
    QStringList out;
    const Json* v = remarkField(remark, "phone");
    if (!v || v->is_null())
        return out;
    if (v->is_array()) {
        for (const Json& e : *v) {
            // List entries are not trimmed, so one made of spaces stays; null and "" are dropped.
            const QString t = remarkTextOf(e);
            if (!e.is_null() && !t.isEmpty())
                out << t;
        }
        return out;
    }
    // The text "1, 2,," gives "1" and "2". A bare number also comes this way and gives one phone.
    for (const QString& part : remarkTextOf(*v).split(QLatin1Char(','))) {
        const QString t = part.trimmed();
        if (!t.isEmpty())
            out << t;
    }
    return out;
}

QStringList friendRemarkPhotos(const Json& remark)
{
    QStringList out;
    const Json* v = remarkField(remark, "photos");
    if (!v || !v->is_array())
        return out;
    for (const Json& e : *v)
        if (e.is_string())
            out << QString::fromStdString(e.get<std::string>());
    return out;
}

QStringList friendRequestFormPhotos(const Json& remark)
{
    QStringList out;
    for (const QString& p : friendRemarkPhotos(remark)) {
        // Blank entries are skipped before the count, so they do not use up any of the five
        // places.
        if (p.trimmed().isEmpty())
            continue;
        out << p;
        if (out.size() == kFriendRemarkMaxPhotos)
            break;
    }
    return out;
}

Json friendRequestRemark(const QString& greeting, const QString& memo, const QStringList& photos)
{
    // Trimming comes before the cut, so leading spaces do not take up any of the 50 characters.
    // Both greeting keys get the same text, so a reader of either one finds it.
    const std::string g = greeting.trimmed().left(kFriendRequestGreetingMaxLength).toStdString();
    return Json{{"requestMessage", g}, {"verifyMessage", g}, {"memo", memo.trimmed().toStdString()}, {"photos", remarkTextList(photos.mid(0, kFriendRemarkMaxPhotos))}};
}

Json friendRemarkEditorRemark(const QStringList& phones, const QString& wechatId, const QString& memo, const QStringList& photos)
{
    QStringList kept;
    for (const QString& p : phones)
        if (!p.trimmed().isEmpty())
            kept << p.trimmed();
    // Phones are stored as one text: "1", " " and "2" become "1,2", which friendRemarkPhones
    // splits back into two.
    return Json{{"phone", kept.join(QLatin1Char(',')).toStdString()},
                {"wechatId", wechatId.trimmed().toStdString()},
                {"memo", memo.trimmed().toStdString()},
                {"photos", remarkTextList(photos.mid(0, kFriendRemarkMaxPhotos))}};
}

QString friendRemarkPhotoObjectPath(const QString& userId, const QString& friendId, qint64 uploadedAtMs)
{
    // User "u", friend "f" and time 17 give "u/remarks/f/17.jpg". The time is all that tells two
    // photos of the same friend apart.
    return userId + QStringLiteral("/remarks/") + friendId + QLatin1Char('/') + QString::number(uploadedAtMs) + QStringLiteral(".jpg");
}

Json mergeFriendRemark(const Json& stored, const Json& written)
{
    // The merge goes one level deep and an empty value also replaces: {"memo":"a","hello":"x"}
    // with {"memo":""} written gives {"memo":"","hello":"x"}. A written photo list takes the place
    // of the stored one as a whole.
    Json out = stored.is_object() ? stored : Json::object();
    if (written.is_object())
        for (auto it = written.begin(); it != written.end(); ++it)
            out[it.key()] = it.value();
    return out;
}

} // namespace tallisk
