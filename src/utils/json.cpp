#include "utils/json.h"

#include "utils/json_limits.h"
#include "utils/time.h"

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

bool jsonNestsDeeperThan(QByteArrayView text, int depth)
{
    int level = 0;
    bool inString = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char ch = text[i];
        if (inString) {
            if (ch == '\\')
                ++i;
            else if (ch == '"')
                inString = false;
            continue;
        }
        if (ch == '"') {
            inString = true;
        } else if (ch == '[' || ch == '{') {
            if (++level > depth)
                return true;
        } else if (ch == ']' || ch == '}') {
            --level;
        }
    }
    return false;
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
