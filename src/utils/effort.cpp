/*
 * Turns a stored effort setting into a level or a number, and that into the fields of two request
 * styles. JSON input is sorted by type first and text input only checked for being empty; both
 * then share one text parser, so they accept the same words. The two mappers parse the text anew
 * on each call and keep no state.
 */
#include "utils/effort.h"

#include <QtCore/QRegularExpression>

#include <cmath>

namespace tallisk {

namespace {

std::optional<EffortValue> parseText(const QString& raw)
{
    const QString text = raw.toLower();
    if (text == u"low")
        return EffortLevelValue{EffortLevel::low};
    if (text == u"medium")
        return EffortLevelValue{EffortLevel::medium};
    if (text == u"high")
        return EffortLevelValue{EffortLevel::high};
    if (text == u"max")
        return EffortLevelValue{EffortLevel::max};
    // Checked before converting because toLongLong ignores surrounding spaces: "20000 " must give
    // nothing, while "+5" gives 5.
    static const QRegularExpression integer(QStringLiteral(R"(^[+-]?\d+$)"));
    if (!integer.match(text).hasMatch())
        return std::nullopt;
    bool ok = false;
    // Digits that do not fit 64 bits pass the pattern but clear ok, and so give nothing.
    const qint64 v = text.toLongLong(&ok);
    return ok ? std::optional<EffortValue>(EffortNumericValue{v}) : std::nullopt;
}

std::optional<EffortValue> fromOptionalText(const std::optional<QString>& effort)
{
    if (!effort || effort->isEmpty())
        return std::nullopt;
    return parseText(*effort);
}

} // namespace

std::optional<EffortValue> parseEffortValue(const Json& value)
{
    if (value.is_null())
        return std::nullopt;
    if (value.is_number_integer())
        return EffortNumericValue{value.is_number_unsigned() ? qint64(value.get<quint64>()) : value.get<qint64>()};
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // Accepts 2.0 but not 2.5. The bound stays below 2^63 (about 9.22e18), beyond which the
        // cast to qint64 would be undefined.
        if (!std::isfinite(d) || d != std::trunc(d) || std::fabs(d) > 9.0e18)
            return std::nullopt;
        return EffortNumericValue{qint64(d)};
    }
    if (value.is_string()) {
        const QString text = value.get<QString>();
        if (text.isEmpty())
            return std::nullopt;
        return parseText(text);
    }
    // Booleans, arrays and objects are tried as their JSON text: true becomes "true", and ["high"]
    // keeps its brackets and quotes, so neither matches a level or number.
    return parseText(QString::fromStdString(value.dump()));
}

std::optional<qint64> effortThinkingBudget(const std::optional<QString>& effort)
{
    const auto v = fromOptionalText(effort);
    if (!v)
        return std::nullopt;
    if (const auto* n = std::get_if<EffortNumericValue>(&*v))
        return n->effort;
    switch (std::get<EffortLevelValue>(*v).level) {
    case EffortLevel::low:
        return std::nullopt;
    case EffortLevel::medium:
        return 4096;
    case EffortLevel::high:
        return 16000;
    case EffortLevel::max:
        return 32000;
    }
    return std::nullopt;
}

std::optional<QString> effortReasoningLevel(const std::optional<QString>& effort)
{
    const auto v = fromOptionalText(effort);
    // A numeric budget has no level name, so "20000" gives nothing here.
    if (!v || !std::holds_alternative<EffortLevelValue>(*v))
        return std::nullopt;
    switch (std::get<EffortLevelValue>(*v).level) {
    case EffortLevel::medium:
        return QStringLiteral("medium");
    case EffortLevel::high:
    case EffortLevel::max:
        return QStringLiteral("high");
    case EffortLevel::low:
        break;
    }
    return std::nullopt;
}

} // namespace tallisk
