#include "utils/json.h"

#include "utils/json_limits.h"
#include "utils/time.h"

#include <string_view>
#include <unordered_map>
#include <vector>

namespace tallisk {

QByteArray toJsonBytes(const Json& value)
{
    return QByteArray::fromStdString(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

QString toJsonText(const Json& value)
{
    return QString::fromUtf8(toJsonBytes(value));
}

QByteArray toJsonBytesPretty(const Json& value, int indent)
{
    return QByteArray::fromStdString(value.dump(indent, ' ', false, Json::error_handler_t::replace));
}

namespace {
// Calls stop(ch) for each character of the text outside strings until it returns true.
template <typename Stop>
bool anyOutsideStrings(QByteArrayView text, Stop stop)
{
    bool inString = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char ch = text[i];
        if (inString) {
            if (ch == '\\')
                ++i;
            else if (ch == '"')
                inString = false;
        } else if (ch == '"') {
            inString = true;
        } else if (stop(ch)) {
            return true;
        }
    }
    return false;
}
} // namespace

bool jsonNestsDeeperThan(QByteArrayView text, int depth)
{
    int level = 0;
    return anyOutsideStrings(text, [&](char ch) {
        if (ch == '[' || ch == '{')
            return ++level > depth;
        if (ch == ']' || ch == '}')
            --level;
        return false;
    });
}

bool jsonCostsMoreThan(QByteArrayView text, qint64 limit, qint64 containerWeight)
{
    qint64 cost = 0;
    return anyOutsideStrings(text, [&](char ch) {
        if (ch == '[' || ch == '{')
            cost += containerWeight;
        else if (ch == ',' || ch == ':')
            ++cost;
        return cost > limit;
    });
}

bool jsonHasListLongerThan(const Json& value, qsizetype items)
{
    if (value.is_array() && qsizetype(value.size()) > items)
        return true;
    if (value.is_structured())
        for (const Json& member : value)
            if (jsonHasListLongerThan(member, items))
                return true;
    return false;
}

bool jsonObjectWiderThan(QByteArrayView text, int members)
{
    // Members counted per open container: a colon outside strings belongs to the innermost
    // object, and arrays never hold one. Deeper text than kMaxJsonDepth is refused for its
    // depth, so the counts stop growing there.
    std::vector<int> open;
    bool tooDeep = false;
    const bool wide = anyOutsideStrings(text, [&](char ch) {
        if (ch == '[' || ch == '{') {
            tooDeep = int(open.size()) >= kMaxJsonDepth;
            open.push_back(0);
            return tooDeep;
        }
        if (ch == ']' || ch == '}') {
            if (!open.empty())
                open.pop_back();
        } else if (ch == ':' && !open.empty()) {
            return ++open.back() > members;
        }
        return false;
    });
    return wide && !tooDeep;
}

std::optional<Json> tryParseReplyJson(const QByteArray& bytes)
{
    if (jsonObjectWiderThan(bytes, kMaxReplyObjectMembers))
        return std::nullopt;
    return tryParseJson(bytes);
}

void appendNewJsonMember(Json& object, std::string key, Json value)
{
    auto& members = static_cast<Json::object_t::Container&>(object.get_ref<Json::object_t&>());
    members.emplace_back(std::move(key), std::move(value));
}

void mergeJsonObject(Json& into, const Json& from)
{
    std::unordered_map<std::string_view, size_t> at;
    auto& members = static_cast<Json::object_t::Container&>(into.get_ref<Json::object_t&>());
    members.reserve(members.size() + from.size());
    for (size_t i = 0; i < members.size(); ++i)
        at.emplace(members[i].first, i);
    for (auto it = from.begin(); it != from.end(); ++it) {
        if (auto held = at.find(it.key()); held != at.end()) {
            members[held->second].second = it.value();
        } else {
            members.emplace_back(it.key(), it.value());
            at.emplace(members.back().first, members.size() - 1);
        }
    }
}

Json parseJson(const QByteArray& bytes)
{
    if (jsonNestsDeeperThan(bytes, kMaxJsonDepth))
        throw Json::parse_error::create(101, 0, "nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels", nullptr);
    return Json::parse(bytes.constBegin(), bytes.constEnd());
}

Json parseJson(const QString& text)
{
    return parseJson(text.toUtf8());
}

std::optional<Json> tryParseJson(const QByteArray& bytes)
{
    if (jsonNestsDeeperThan(bytes, kMaxJsonDepth))
        return std::nullopt;
    Json j = Json::parse(bytes.constBegin(), bytes.constEnd(), nullptr, false);
    if (j.is_discarded())
        return std::nullopt;
    return j;
}

QString jsonString(const Json& obj, const char* key, const QString& fallback)
{
    if (!obj.is_object())
        return fallback;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string())
        return fallback;
    return QString::fromStdString(it->get_ref<const std::string&>());
}

std::optional<QString> jsonOptString(const Json& obj, const char* key)
{
    if (!obj.is_object())
        return std::nullopt;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string())
        return std::nullopt;
    return QString::fromStdString(it->get_ref<const std::string&>());
}

qint64 jsonInt(const Json& obj, const char* key, qint64 fallback)
{
    if (!obj.is_object())
        return fallback;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_number())
        return fallback;
    return it->is_number_float() ? qint64(it->get<double>()) : it->get<qint64>();
}

double jsonNumber(const Json& obj, const char* key, double fallback)
{
    if (!obj.is_object())
        return fallback;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_number())
        return fallback;
    return it->get<double>();
}

bool jsonBool(const Json& obj, const char* key, bool fallback)
{
    if (!obj.is_object())
        return fallback;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_boolean())
        return fallback;
    return it->get<bool>();
}

} // namespace tallisk

namespace nlohmann {
void adl_serializer<QDateTime>::to_json(tallisk::Json& j, const QDateTime& t)
{
    if (!t.isValid())
        j = nullptr;
    else
        j = tallisk::isoUtc(t).toStdString();
}
void adl_serializer<QDateTime>::from_json(const tallisk::Json& j, QDateTime& t)
{
    t = j.is_string() ? tallisk::parseIsoUtc(QString::fromStdString(j.get<std::string>())).value_or(QDateTime())
                      : QDateTime();
}
} // namespace nlohmann
