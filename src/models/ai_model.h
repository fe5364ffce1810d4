#pragma once

#include "utils/json.h"

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <optional>
#include <utility>

namespace tallisk {

enum class AiModelSource { builtin, custom };

enum class CompositeMode { single, multi };
QString compositeModeDbValue(CompositeMode mode);
// Throws std::invalid_argument "Unknown CompositeMode dbValue: <text>".
CompositeMode compositeModeFromDbValue(const QString& text);

enum class AiModelProtocol { openaiCompat, rarudarud };
// Every protocol, for what must hold of each.
inline constexpr AiModelProtocol kAiModelProtocols[] = {AiModelProtocol::openaiCompat, AiModelProtocol::rarudarud};
QString protocolDbValue(AiModelProtocol protocol);
// Any text other than "rarudarud" is the OpenAI-compatible protocol.
AiModelProtocol protocolFromDbValue(const QString& text);

// One provider endpoint: protocol, base URL, model name, key (empty for built-in models) and
// US-dollar prices per million tokens.
struct AiSubModel {
    AiModelProtocol protocol = AiModelProtocol::openaiCompat;
    QString baseUrl;
    QString model;
    QString apiKey;
    double inputPricePerMtok = 0;
    double outputPricePerMtok = 0;
    double cacheReadPricePerMtok = 0;
    double cacheWritePricePerMtok = 0;

    bool operator==(const AiSubModel&) const = default;
    bool isUsable() const { return !baseUrl.isEmpty() && !model.isEmpty(); }
    Json toJson() const;
    // Throws std::invalid_argument when a required key is missing or mistyped.
    static AiSubModel fromJson(const Json& obj);
};

struct ModelTuningParams {
    std::optional<double> temperature;
    std::optional<double> topP;
    std::optional<qint64> defaultMaxTokens;
    std::optional<bool> supportsStreaming;
    std::optional<double> frequencyPenalty;
    std::optional<double> presencePenalty;
    std::optional<qint64> seed;
    std::optional<QStringList> stop;
    Json raw = Json::object();

    // Throws std::invalid_argument on a present value of the wrong kind.
    static ModelTuningParams fromJson(const Json& obj);
};

// One selectable model with its named sub-models: "chat" (single) or "chat_tools" and "vision" (multi).
struct AiModel {
    QString id;
    QString displayName;
    CompositeMode mode = CompositeMode::single;
    QList<std::pair<QString, AiSubModel>> children;
    AiModelSource source = AiModelSource::builtin;
    qint64 contextWindow = 128000;
    qint64 maxOutputTokens = 8192;
    std::optional<qint64> maxOutputTokensEscalated;
    std::optional<ModelTuningParams> params;
    // A custom model's row version as read ("updated_at"): a write is made only over it.
    std::optional<QString> version;

    static QString builtinId(const QString& rowId) { return QStringLiteral("builtin:") + rowId; }
    static QString customId(const QString& rowId) { return QStringLiteral("custom:") + rowId; }

    const AiSubModel* child(const QString& key) const;
    // Throw std::logic_error naming the missing key.
    const AiSubModel& chat() const;
    const AiSubModel& vision() const;
    bool isUsable() const;
    // The id after its last ":".
    QString rowId() const;
};

} // namespace tallisk
