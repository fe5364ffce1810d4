/*
 * Turns JSON values into typed Qt values and back, naming the key in the message when a read
 * fails. The readers by key go through valueOf, which folds a non-object row, a missing key and a
 * null into one case: optional readers turn it into none or an empty list, required ones throw.
 * The writers mirror this by turning an unset optional into null.
 */
#include "plugins/orchard/plant_library/types/plant_json.h"

#include "utils/failures.h"
#include "utils/time.h"

#include <cmath>

namespace tallisk::plant {

namespace {

[[noreturn]] void wrongType(const char* key, const char* wanted)
{
    throw JsonTypeError(QStringLiteral("%1: expected %2").arg(QString::fromLatin1(key), QString::fromLatin1(wanted)));
}

// The pointer aims into row, so it is good only while row lives and is not changed.
const Json* valueOf(const Json& row, const char* key)
{
    if (!row.is_object())
        return nullptr;
    auto it = row.find(key);
    if (it == row.end() || it->is_null())
        return nullptr;
    return &*it;
}

// A text that does not parse is a FormatError; a value that is not text has already failed as a
// JsonTypeError in reqText or optText.
QDateTime parseTime(const QString& text, const char* key)
{
    const std::optional<QDateTime> t = parseIsoUtc(text);
    if (!t)
        throw FormatError(QStringLiteral("%1: invalid date format: %2").arg(QString::fromLatin1(key), text));
    return *t;
}

} // namespace

bool isPresent(const Json& row, const char* key) { return valueOf(row, key) != nullptr; }

QString reqText(const Json& row, const char* key)
{
    const Json* v = valueOf(row, key);
    // Missing and null end in the same "expected text" error as a wrong type; an empty text
    // passes.
    if (!v || !v->is_string())
        wrongType(key, "text");
    return v->get<QString>();
}

std::optional<QString> optText(const Json& row, const char* key)
{
    const Json* v = valueOf(row, key);
    if (!v)
        return std::nullopt;
    if (!v->is_string())
        wrongType(key, "text");
    return v->get<QString>();
}

QDateTime reqTime(const Json& row, const char* key) { return parseTime(reqText(row, key), key); }

std::optional<QDateTime> optTime(const Json& row, const char* key)
{
    const std::optional<QString> s = optText(row, key);
    if (!s)
        return std::nullopt;
    return parseTime(*s, key);
}

std::optional<double> optReal(const Json& row, const char* key)
{
    const Json* v = valueOf(row, key);
    if (!v)
        return std::nullopt;
    if (!v->is_number())
        wrongType(key, "number");
    return v->get<double>();
}

std::optional<qint64> optInt(const Json& row, const char* key)
{
    const Json* v = valueOf(row, key);
    if (!v)
        return std::nullopt;
    // Integers are taken first so that they never pass through a double, which is exact only up to
    // 2^53. Other numbers are cut: 2.9 gives 2 and -2.9 gives -2.
    if (v->is_number_integer())
        return v->get<qint64>();
    if (!v->is_number())
        wrongType(key, "number");
    return qint64(std::trunc(v->get<double>()));
}

std::optional<bool> optBool(const Json& row, const char* key)
{
    const Json* v = valueOf(row, key);
    if (!v)
        return std::nullopt;
    if (!v->is_boolean())
        wrongType(key, "boolean");
    return v->get<bool>();
}

QStringList textList(const Json& row, const char* key)
{
    const Json* v = valueOf(row, key);
    QStringList out;
    if (!v)
        return out;
    if (!v->is_array())
        wrongType(key, "list");
    for (const Json& e : *v) {
        if (!e.is_string())
            wrongType(key, "list of texts");
        out << e.get<QString>();
    }
    return out;
}

QStringList looseTextList(const Json& value)
{
    QStringList out;
    if (!value.is_array())
        return out;
    // No element type is refused: ["a", 7, null] gives "a", "7" and "null", where textList would
    // throw at the 7.
    for (const Json& e : value)
        out << (e.is_string() ? e.get<QString>() : QString::fromStdString(e.dump()));
    return out;
}

std::optional<QList<double>> optRealList(const Json& row, const char* key)
{
    const Json* v = valueOf(row, key);
    if (!v)
        return std::nullopt;
    if (!v->is_array())
        wrongType(key, "list");
    // An empty array gives a set but empty list, which callers can tell from none.
    QList<double> out;
    for (const Json& e : *v) {
        if (!e.is_number())
            wrongType(key, "list of numbers");
        out << e.get<double>();
    }
    return out;
}

Json timeJson(const QDateTime& t) { return isoUtc(t).toStdString(); }
Json timeJson(const std::optional<QDateTime>& t) { return t ? timeJson(*t) : Json(nullptr); }
Json textJson(const std::optional<QString>& s) { return s ? Json(s->toStdString()) : Json(nullptr); }

Json realJson(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }
Json intJson(const std::optional<qint64>& v) { return v ? Json(*v) : Json(nullptr); }

Json realListJson(const QList<double>& values)
{
    // Starting from array() makes an empty list come out as [] and not as null.
    Json a = Json::array();
    for (double v : values)
        a.push_back(v);
    return a;
}

QString numberText(double v)
{
    // Whole values print as integers: 2500000.0 gives "2500000", where QString::number on a double
    // keeps six significant digits and would give "2.5e+06". The bound keeps the cast within
    // qint64 and leaves infinity to the second return.
    if (v == std::trunc(v) && std::abs(v) < 1e15)
        return QString::number(qint64(v));
    return QString::number(v);
}

} // namespace tallisk::plant
