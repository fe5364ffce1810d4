#pragma once

#include <nlohmann/json.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QDateTime>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <optional>

namespace tallisk {

// Ordered JSON: keeps key order (hand-edited files, tool inputs in the model's order) and
// tells integers from reals. Whole reals serialise as "300.0".
using Json = nlohmann::ordered_json;

// Compact JSON text with non-ASCII characters unescaped; invalid UTF-16 is replaced.
QByteArray toJsonBytes(const Json& value);
QString toJsonText(const Json& value);
// Indented form for files users read.
QByteArray toJsonBytesPretty(const Json& value, int indent = 2);
// Built in time linear in the text, objects of any width included; nesting past kMaxJsonDepth
// is refused. What peers send goes through tryParsePeerJson (utils/json_limits.h).
// Throws Json::parse_error on malformed input.
Json parseJson(const QByteArray& bytes);
Json parseJson(const QString& text);
// Null on malformed input.
std::optional<Json> tryParseJson(const QByteArray& bytes);

// Typed reads that never throw: the fallback when the key is missing or has another type.
QString jsonString(const Json& obj, const char* key, const QString& fallback = {});
std::optional<QString> jsonOptString(const Json& obj, const char* key);
qint64 jsonInt(const Json& obj, const char* key, qint64 fallback = 0);
double jsonNumber(const Json& obj, const char* key, double fallback = 0);
bool jsonBool(const Json& obj, const char* key, bool fallback = false);

} // namespace tallisk

// ISO-8601 UTC text with milliseconds, as every file of the system writes times.
namespace nlohmann {
template <>
struct adl_serializer<QString> {
    static void to_json(tallisk::Json& j, const QString& s) { j = s.toStdString(); }
    static void from_json(const tallisk::Json& j, QString& s) { s = QString::fromStdString(j.get<std::string>()); }
};
template <>
struct adl_serializer<QByteArray> {
    static void to_json(tallisk::Json& j, const QByteArray& s) { j = s.toStdString(); }
    static void from_json(const tallisk::Json& j, QByteArray& s) { s = QByteArray::fromStdString(j.get<std::string>()); }
};
template <>
struct adl_serializer<QStringList> {
    static void to_json(tallisk::Json& j, const QStringList& l)
    {
        j = tallisk::Json::array();
        for (const QString& s : l)
            j.push_back(s.toStdString());
    }
    static void from_json(const tallisk::Json& j, QStringList& l)
    {
        l.clear();
        for (const auto& e : j)
            l.push_back(QString::fromStdString(e.get<std::string>()));
    }
};
template <>
struct adl_serializer<QDateTime> {
    static void to_json(tallisk::Json& j, const QDateTime& t);
    static void from_json(const tallisk::Json& j, QDateTime& t);
};
template <typename T>
struct adl_serializer<std::optional<T>> {
    static void to_json(tallisk::Json& j, const std::optional<T>& v)
    {
        if (v)
            j = *v;
        else
            j = nullptr;
    }
    static void from_json(const tallisk::Json& j, std::optional<T>& v)
    {
        if (j.is_null())
            v.reset();
        else
            v = j.get<T>();
    }
};
} // namespace nlohmann
