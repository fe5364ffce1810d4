/*
 * Typed lookups on a JSON object, built in layers: find() folds absent and null into nullptr, the
 * readers above it check the type and convert, and string() and stringList() add defaults on top.
 * Failures leave as std::invalid_argument naming the key. The pointers handed out refer into the
 * object passed in, so that object has to outlive them and stay unmodified.
 */
#pragma once

// Strict reads for transcript lines: an absent or null key gives the default, a key of the
// wrong type throws, so a damaged line is skipped whole instead of loading half-read.

#include "utils/json.h"

#include <QtCore/QString>

#include <cmath>
#include <optional>
#include <stdexcept>

namespace tallisk::jsonread {

// Being noreturn, it lets the readers go on after a failed check's branch as if the type were
// proved.
[[noreturn]] inline void mistyped(const char* key, const char* expected)
{
    throw std::invalid_argument(std::string("\"") + key + "\" is not " + expected);
}

inline const Json* find(const Json& obj, const char* key)
{
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null())
        return nullptr;
    return &*it;
}

inline std::optional<QString> optString(const Json& obj, const char* key)
{
    const Json* v = find(obj, key);
    if (!v)
        return std::nullopt;
    if (!v->is_string())
        mistyped(key, "a string");
    return QString::fromStdString(v->get_ref<const std::string&>());
}

inline QString string(const Json& obj, const char* key, const QString& fallback = {})
{
    // The fallback covers only an absent or null key; a present empty string is returned as it is.
    return optString(obj, key).value_or(fallback);
}

inline QString requiredString(const Json& obj, const char* key)
{
    // Uses obj.find() rather than the find() above because null has to fail here, not count as
    // absent.
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string())
        throw std::invalid_argument(std::string("required \"") + key + "\" is missing or not a string");
    return QString::fromStdString(it->get_ref<const std::string&>());
}

inline bool flag(const Json& obj, const char* key, bool fallback = false)
{
    const Json* v = find(obj, key);
    if (!v)
        return fallback;
    if (!v->is_boolean())
        mistyped(key, "a boolean");
    return v->get<bool>();
}

// An integer key; a number with a fraction part is mistyped.
inline std::optional<qint64> optInt(const Json& obj, const char* key)
{
    const Json* v = find(obj, key);
    if (!v)
        return std::nullopt;
    // 5.0 is held as a float, so it fails here too, while optTruncated() accepts it.
    if (!v->is_number_integer())
        mistyped(key, "an integer");
    return v->get<qint64>();
}

// Any number, truncated toward zero.
inline std::optional<qint64> optTruncated(const Json& obj, const char* key)
{
    const Json* v = find(obj, key);
    if (!v)
        return std::nullopt;
    // Integers skip the double, which cannot hold every value above 2^53 exactly.
    if (v->is_number_integer())
        return v->get<qint64>();
    if (!v->is_number_float())
        mistyped(key, "a number");
    const double d = v->get<double>();
    if (!std::isfinite(d))
        mistyped(key, "a finite number");
    // -2.7 gives -2.
    return qint64(std::trunc(d));
}

inline const Json* optObject(const Json& obj, const char* key)
{
    const Json* v = find(obj, key);
    if (v && !v->is_object())
        mistyped(key, "an object");
    return v;
}

inline const Json* optArray(const Json& obj, const char* key)
{
    const Json* v = find(obj, key);
    if (v && !v->is_array())
        mistyped(key, "a list");
    return v;
}

inline QStringList stringList(const Json& obj, const char* key)
{
    QStringList out;
    if (const Json* list = optArray(obj, key)) {
        for (const Json& e : *list) {
            // One wrong element rejects the whole list, so positions are never shifted by a
            // skipped entry.
            if (!e.is_string())
                mistyped(key, "a list of strings");
            out.push_back(QString::fromStdString(e.get_ref<const std::string&>()));
        }
    }
    return out;
}

inline std::string str(const QString& s)
{
    return s.toStdString();
}

} // namespace tallisk::jsonread
