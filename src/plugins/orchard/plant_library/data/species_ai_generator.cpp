/*
 * Asks the auxiliary model for a care profile of one species or cultivar and stores it through the
 * profile repository. The order matters: a usable model is found first, then the backend is asked
 * for the generation slot, and the model is called just when the slot is granted. Up to three
 * attempts are made to get a reply that readReply accepts. The result is then seeded as the
 * aggregate, or the generation is marked failed. Reading is lenient with numbers, so a reply with
 * gaps still gives a payload.
 */
#include "plugins/orchard/plant_library/data/species_ai_generator.h"

#include "plugins/orchard/plant_library/data/species_profile_repository.h"
#include "services/api/llm_json_client.h"
#include "utils/cancellation.h"
#include "utils/error.h"
#include "utils/failures.h"

#include <QtCore/QCryptographicHash>

namespace tallisk {

namespace {

// A number, or a decimal text; anything else is none.
std::optional<double> looseNumber(const Json& v)
{
    // Models sometimes quote their numbers, so 2.5 and " 2.5 " both give 2.5. Null, booleans,
    // lists and objects end as none.
    if (v.is_number())
        return v.get<double>();
    if (v.is_string()) {
        bool ok = false;
        const double d = QString::fromStdString(v.get<std::string>()).trimmed().toDouble(&ok);
        if (ok)
            return d;
    }
    return std::nullopt;
}

// Entries that do not read as numbers are dropped, and a list left with nothing counts as no list:
// ["0.5", 2, 4, 12] gives 0.5, 2, 4, 12, while [null] and [] give none.
std::optional<QList<double>> looseNumberList(const Json& v)
{
    if (!v.is_array())
        return std::nullopt;
    QList<double> out;
    for (const Json& e : v)
        if (const std::optional<double> d = looseNumber(e); d && (e.is_number() || e.is_string()))
            out << *d;
    if (out.isEmpty())
        return std::nullopt;
    return out;
}

} // namespace

// Hashes the canonical names alone, joined by a colon, with "-" in place of a cultivar. Changing
// the prompt wording or a cultivar's facts therefore leaves the hash as it was.
QString SpeciesAiGenerator::promptHash(const SpeciesEntity& species, const std::optional<CultivarEntity>& cultivar)
{
    const QString text = species.canonicalName + QLatin1Char(':') + (cultivar ? cultivar->canonicalName : QStringLiteral("-"));
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}

// The snake_case keys named here are the ones readReply looks up, so both must change together.
QString SpeciesAiGenerator::systemPrompt()
{
    const char* const lines[] = {
        "你是一位中文果树栽培专家。根据给定品种，输出一份简洁的栽培常识 JSON。",
        "字段含义：",
        "- sunlight_hours_min/max: 每日直射光照小时数范围（小数）",
        "- light_intensity_stars: 光照强度偏好 1.0-5.0 允许半星",
        "- watering_stars: 浇水量偏好 1.0-5.0",
        "- care_tips: 一句话（20-60 字）的关键管理要点",
        "- stage_thresholds: 按顺序 4 个年龄分界点 [→juvenile(幼树期), →first_fruit(初果期), →peak(盛果期), →decline(衰老期)]，单位为年。例如蓝莓 [0.5, 2, 4, 12]，葡萄 [0.5, 1.5, 3, 10]，草莓（短命）[0.2, 0.5, 1, 2.5]。木本/藤本必填；草本（草莓等）可把\"幼树期\"段写得很短（如 0.2-0.5）以示跳过",
        "",
        "严格要求：",
        "1. 仅返回 JSON 对象，不要任何解释、Markdown 或前缀后缀文字",
        "2. 字段名完全按照上面的 snake_case 拼写",
        "3. 所有数值保留 1 位小数",
        "4. 无法判断的字段可留空但仍保留键（如 \"care_tips\": null）",
    };
    QString out;
    for (const char* line : lines)
        out += QString::fromUtf8(line) + QLatin1Char('\n');
    return out;
}

// Names the object and adds known facts, which come from the cultivar alone; for a bare species
// the known-facts line is left out. A cultivar with chill hours 200 to 400 and ripening months 5
// and 6 adds "需冷量 200-400h，成熟期 5/6 月".
QString SpeciesAiGenerator::userPrompt(const SpeciesEntity& species, const std::optional<CultivarEntity>& cultivar)
{
    QString object = species.displayNameZh;
    QStringList facts;
    if (cultivar) {
        object += QStringLiteral(" · ") + cultivar->displayNameZh;
        if (cultivar->originRegion)
            object += QStringLiteral(" (") + *cultivar->originRegion + QLatin1Char(')');
        // A range needs both ends, so a cultivar with just one of them gets no chill fact.
        if (cultivar->chillHoursMin && cultivar->chillHoursMax)
            facts << QStringLiteral("需冷量 %1-%2h").arg(*cultivar->chillHoursMin).arg(*cultivar->chillHoursMax);
        if (!cultivar->ripeningMonth.isEmpty()) {
            QStringList months;
            for (qint64 m : cultivar->ripeningMonth)
                months << QString::number(m);
            facts << QStringLiteral("成熟期 ") + months.join(QLatin1Char('/')) + QStringLiteral(" 月");
        }
    }
    QString known;
    if (!facts.isEmpty())
        known = QStringLiteral("\n已知信息：") + facts.join(QStringLiteral("，"));
    return QStringLiteral("对象：") + object + known + QStringLiteral("\n返回上述 JSON。");
}

AiAggregatePayload SpeciesAiGenerator::readReply(const Json& reply, const QString& model)
{
    // A missing key, a null value and a reply that is not an object all come out as null, so the
    // readers below need no check of their own.
    auto field = [&](const char* key) { return reply.is_object() && reply.contains(key) ? reply[key] : Json(nullptr); };
    AiAggregatePayload p;
    p.sunlightHoursMin = looseNumber(field("sunlight_hours_min"));
    p.sunlightHoursMax = looseNumber(field("sunlight_hours_max"));
    p.lightIntensityStars = looseNumber(field("light_intensity_stars"));
    p.wateringStars = looseNumber(field("watering_stars"));
    const Json tips = field("care_tips");
    // Stricter than the numbers: a wrongly typed number reads as none, but a tip of the wrong type
    // throws, which in generate uses up the attempt.
    if (!tips.is_null() && !tips.is_string())
        throw JsonTypeError(QStringLiteral("care_tips: expected text"));
    if (tips.is_string())
        p.careTips = QString::fromStdString(tips.get<std::string>());
    p.stageThresholds = looseNumberList(field("stage_thresholds"));
    p.model = model;
    return p;
}

Task<SpeciesGeneration> SpeciesAiGenerator::generate(SpeciesEntity species, std::optional<CultivarEntity> cultivar)
{
    // Exactly one of the two targets is set, and the cultivar wins when there is one.
    const std::optional<QString> speciesTarget = cultivar ? std::nullopt : std::optional(species.id);
    const std::optional<QString> cultivarTarget = cultivar ? std::optional(cultivar->id) : std::nullopt;
    auto reading = usableAuxModel(model_);
    const std::optional<AiModel> model = co_await std::move(reading);
    if (!model) {
        try {
            auto marking = profiles_->markAiFailed(speciesTarget, cultivarTarget);
            co_await std::move(marking);
        } catch (const std::exception&) {
            // A marking that fails is dropped because the outcome is failed either way, but a
            // cancellation must still reach the caller.
            rethrowIfCancelled();
        }
        co_return SpeciesGeneration::failed;
    }
    const QString modelName = model->chat().model;
    auto requesting = profiles_->requestAiGeneration(speciesTarget, cultivarTarget, modelName, promptHash(species, cultivar));
    if (!co_await std::move(requesting))
        co_return SpeciesGeneration::slotTaken;

    LlmJsonClient::Options options;
    options.temperature = 0.2;
    options.maxTokens = 768;
    options.backend = options_.backend;
    LlmJsonClient client(*model, QStringLiteral("species_gen"), options);
    std::optional<AiAggregatePayload> payload;
    // The loop ends at the first reply that readReply accepts; a failed call and an unreadable
    // reply each cost one attempt.
    for (int attempt = 0; attempt < 3 && !payload; ++attempt) {
        try {
            LlmJsonClient::Call call;
            call.cost = options_.cost;
            call.retries = 1;
            call.temperature = 0.2;
            call.maxTokens = 768;
            call.timeoutMs = options_.attemptTimeoutMs;
            auto completing = client.completeJson(systemPrompt(), userPrompt(species, cultivar), call);
            const Json reply = co_await std::move(completing);
            payload = readReply(reply, modelName);
        } catch (const std::exception&) {
            // Without this a cancelled generation would go on to its next attempt.
            rethrowIfCancelled();
        }
    }
    if (!payload) {
        // Unlike in the branch without a model, an error from this marking goes on to the caller.
        auto marking = profiles_->markAiFailed(speciesTarget, cultivarTarget);
        co_await std::move(marking);
        co_return SpeciesGeneration::failed;
    }
    // Target and id are chosen by the same test, so the id belongs to the table that the seeding
    // addresses.
    auto seeding = profiles_->seedAiAggregate(cultivar ? ProfileTarget::cultivar : ProfileTarget::species, cultivar ? cultivar->id : species.id,
                                              *payload);
    co_await std::move(seeding);
    co_return SpeciesGeneration::seeded;
}

} // namespace tallisk
