/*
 * Turns stored text and JSON into typed model settings and back, and picks the sub-model that
 * serves chat or vision. The fromJson functions read through shared helpers that throw
 * std::invalid_argument naming the offending key, so a bad value stops the whole read and no
 * half-filled object is returned. The composite mode then decides which child key chat() and
 * vision() look up.
 */
#include "models/ai_model.h"

#include <cmath>
#include <stdexcept>

namespace tallisk {

QString compositeModeDbValue(CompositeMode mode)
{
    return mode == CompositeMode::multi ? QStringLiteral("multi") : QStringLiteral("single");
}

// Strict, unlike protocolFromDbValue: the mode selects the child keys that chat() and vision()
// require, so an unknown text is refused rather than defaulted.
CompositeMode compositeModeFromDbValue(const QString& text)
{
    if (text == QLatin1String("single"))
        return CompositeMode::single;
    if (text == QLatin1String("multi"))
        return CompositeMode::multi;
    throw std::invalid_argument(QString(QStringLiteral("Unknown CompositeMode dbValue: ") + text).toStdString());
}

QString protocolDbValue(AiModelProtocol protocol)
{
    return protocol == AiModelProtocol::rarudarud ? QStringLiteral("rarudarud") : QStringLiteral("openai_compat");
}

AiModelProtocol protocolFromDbValue(const QString& text)
{
    return text == QLatin1String("rarudarud") ? AiModelProtocol::rarudarud : AiModelProtocol::openaiCompat;
}

namespace {
// Missing, null and non-text values fail alike. An empty string passes; for the base URL and model
// name it is isUsable() that turns it down later.
QString requiredText(const Json& obj, const char* key)
{
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string())
        throw std::invalid_argument(std::string(key) + " must be text");
    return QString::fromStdString(it->get<std::string>());
}

// Absent and null both become 0, so afterwards an unstated price cannot be told from a price of
// zero.
double optionalPrice(const Json& obj, const char* key)
{
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null())
        return 0;
    if (!it->is_number())
        throw std::invalid_argument(std::string(key) + " must be a number");
    return it->get<double>();
}

// Absent and null stay unset, which keeps "not configured" distinct from an explicit 0.
template <typename T>
std::optional<T> optionalNumber(const Json& obj, const char* key)
{
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null())
        return std::nullopt;
    if (!it->is_number())
        throw std::invalid_argument(std::string(key) + " must be a number");
    // An integer field also accepts a fractional number and drops the fraction toward zero: 4096.9
    // gives 4096, -1.5 gives -1.
    if constexpr (std::is_integral_v<T>)
        return it->is_number_float() ? T(std::trunc(it->get<double>())) : it->get<T>();
    else
        return it->get<double>();
}
} // namespace

// The key names must match those fromJson reads. A protocol text that fromJson did not recognise
// comes back out as "openai_compat".
Json AiSubModel::toJson() const
{
    return Json{{"protocol", protocolDbValue(protocol)},
                {"base_url", baseUrl},
                {"model", model},
                {"api_key", apiKey},
                {"input_price_per_mtok", inputPricePerMtok},
                {"output_price_per_mtok", outputPricePerMtok},
                {"cache_read_price_per_mtok", cacheReadPricePerMtok},
                {"cache_write_price_per_mtok", cacheWritePricePerMtok}};
}

AiSubModel AiSubModel::fromJson(const Json& obj)
{
    if (!obj.is_object())
        throw std::invalid_argument("a sub-model must be an object");
    AiSubModel s;
    s.protocol = protocolFromDbValue(requiredText(obj, "protocol"));
    s.baseUrl = requiredText(obj, "base_url");
    s.model = requiredText(obj, "model");
    // The key is optional: absent or null leaves apiKey empty, and isUsable() does not look at it.
    auto key = obj.find("api_key");
    if (key != obj.end() && !key->is_null()) {
        if (!key->is_string())
            throw std::invalid_argument("api_key must be text");
        s.apiKey = QString::fromStdString(key->get<std::string>());
    }
    s.inputPricePerMtok = optionalPrice(obj, "input_price_per_mtok");
    s.outputPricePerMtok = optionalPrice(obj, "output_price_per_mtok");
    s.cacheReadPricePerMtok = optionalPrice(obj, "cache_read_price_per_mtok");
    s.cacheWritePricePerMtok = optionalPrice(obj, "cache_write_price_per_mtok");
    return s;
}

ModelTuningParams ModelTuningParams::fromJson(const Json& obj)
{
    ModelTuningParams p;
    // Keeps the object as given, including keys not parsed below and values before conversion: a
    // seed of 7.9 is 7 in the field but still 7.9 here.
    p.raw = obj;
    p.temperature = optionalNumber<double>(obj, "temperature");
    p.topP = optionalNumber<double>(obj, "top_p");
    p.defaultMaxTokens = optionalNumber<qint64>(obj, "default_max_tokens");
    p.frequencyPenalty = optionalNumber<double>(obj, "frequency_penalty");
    p.presencePenalty = optionalNumber<double>(obj, "presence_penalty");
    p.seed = optionalNumber<qint64>(obj, "seed");
    if (auto it = obj.find("supports_streaming"); it != obj.end() && !it->is_null()) {
        if (!it->is_boolean())
            throw std::invalid_argument("supports_streaming must be a flag");
        p.supportsStreaming = it->get<bool>();
    }
    if (auto it = obj.find("stop"); it != obj.end() && !it->is_null()) {
        if (!it->is_array())
            throw std::invalid_argument("stop must be a list");
        // Elements that are not text are kept as their JSON text, so 42 becomes "42". An empty
        // list yields a set but empty value, not an unset one.
        QStringList stop;
        for (const Json& e : *it)
            stop << (e.is_string() ? QString::fromStdString(e.get<std::string>()) : QString::fromStdString(e.dump()));
        p.stop = stop;
    }
    return p;
}

// Scans in list order, so the first of two equal keys wins. The pointer refers into children and
// must not be used after that list changes or the model is gone.
const AiSubModel* AiModel::child(const QString& key) const
{
    for (const auto& [k, sub] : children)
        if (k == key)
            return &sub;
    return nullptr;
}

const AiSubModel& AiModel::chat() const
{
    const QString key = mode == CompositeMode::single ? QStringLiteral("chat") : QStringLiteral("chat_tools");
    if (const AiSubModel* s = child(key))
        return *s;
    throw std::logic_error(QString(QStringLiteral("Composite model ") + id + QStringLiteral(" is missing required chat sub (") + key + QStringLiteral(").")).toStdString());
}

const AiSubModel& AiModel::vision() const
{
    // In single mode this is the same sub-model chat() returns; only multi mode has a separate
    // one.
    const QString key = mode == CompositeMode::single ? QStringLiteral("chat") : QStringLiteral("vision");
    if (const AiSubModel* s = child(key))
        return *s;
    throw std::logic_error(QString(QStringLiteral("Composite model ") + id + QStringLiteral(" is missing required vision sub (") + key + QStringLiteral(").")).toStdString());
}

// One unusable child makes the whole model unusable. With no children the answer is true, and the
// presence of the keys chat() and vision() need is not checked.
bool AiModel::isUsable() const
{
    for (const auto& [k, sub] : children)
        if (!sub.isUsable())
            return false;
    return true;
}

QString AiModel::rowId() const
{
    // For "custom:42" the colon is at 6, so the text from 7 on, "42", is returned. Without a colon
    // lastIndexOf gives -1 and the whole id comes back.
    return id.mid(id.lastIndexOf(u':') + 1);
}

} // namespace tallisk
