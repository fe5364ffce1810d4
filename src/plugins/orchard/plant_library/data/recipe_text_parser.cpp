/*
 * Turns recipe text into JSON with one low-temperature model call. The recipe kind picks a Chinese
 * system prompt that spells out the JSON fields, while the user's own text travels in the user
 * message. parse waits for an auxiliary model first, then sets up a client and a call for it and
 * returns the reply object without mapping it to a recipe type. The prompts hold the field
 * contract, so renaming a field in one of them must go together with the code that reads the JSON.
 */
#include "plugins/orchard/plant_library/data/recipe_text_parser.h"

#include "services/api/llm_http.h"
#include "services/api/llm_json_client.h"

namespace tallisk {

namespace {

// Ends each line with a newline, the last one too, so an empty string in the list becomes a blank
// line between sections. The literals are UTF-8 Chinese, hence fromUtf8.
QString promptLines(std::initializer_list<const char*> lines)
{
    QString out;
    for (const char* l : lines)
        out += QString::fromUtf8(l) + QLatin1Char('\n');
    return out;
}

} // namespace

QString RecipeTextParser::systemPrompt(RecipeKind kind)
{
    // Without a default case the compiler can warn when a new RecipeKind has no prompt; a value
    // outside the four cases falls through to an empty prompt.
    switch (kind) {
    case RecipeKind::soil:
        return promptLines({"你是配土方案解析器。把用户写的中文配土方案转成 JSON。", "", "输出 JSON 字段（snake_case）：",
                            "- components: [{name, ratio(0-1), notes?, is_acidifier?}]", "  - 比例可以从 \"50%\" / \"0.5\" / \"五成\" 推断；总和应接近 1.0",
                            "  - notes 只在用户写了备注时出", "  - is_acidifier 仅当用户明确标注/语义暗示是酸化剂时为 true", "- ph_min, ph_max: 1 位小数；用户没写就 null",
                            "- drainage_level: 1-5 整数；从描述推断（\"强排水\"≈4-5，\"保水\"≈1-2）；没线索就 null", "- organic_friendly: boolean；没线索默认 false",
                            "", "严格要求：", "1. 仅返回 JSON 对象，不要 Markdown 代码块或解释文字", "2. 不要捏造用户没说的成分；用户写啥你转啥",
                            "3. components 名字保留中文原文"});
    case RecipeKind::feeding:
        // A missing npk is asked for as [0,0,0] and not as null, so zeros in the reply can also
        // mean that the user gave no figures.
        return promptLines({"你是肥水方案解析器。把用户写的中文施肥方案转成 JSON。", "", "输出 JSON 字段（snake_case）：",
                            "- phases: [{name, npk:[N,P,K], freq_days?, dose_g?, ec_ms?, notes?}]", "  - npk 三个整数（如 \"20-10-10\" → [20,10,10]）；用户没写就 [0,0,0]",
                            "  - freq_days：从 \"每周\"=\"7\"、\"每月\"=\"30\"、\"每 5 天\"=\"5\" 解析", "  - dose_g：克数；用户写 \"2克\"=\"2\"",
                            "- foliar_spray: boolean", "- organic_friendly: boolean", "- total_cycle_days: 整体周期；没说就 null", "", "严格要求：",
                            "1. 仅返回 JSON 对象", "2. 阶段名保留用户原文（\"幼苗期\"/\"花果期\"/\"开花期\"等）", "3. 不要捏造没出现的阶段"});
    case RecipeKind::pruning:
        // The stage names are the ones the pruning row reader accepts, so a parsed stage is kept.
        return promptLines({"你是修剪方案解析器。把用户写的中文修剪方案转成 JSON。", "", "输出 JSON 字段（snake_case）：",
                            "- seasons: [{name, months:[int 1-12], intensity, goals:[string], techniques:[string], tools:[string], notes?}]",
                            "  - intensity ∈ {\"light\"(小修)/\"heavy\"(重剪)/\"major\"(大剪)}；没说就 null", "  - months 是 1-12 的整数列表",
                            "- max_intensity ∈ {\"light\",\"heavy\",\"major\"} 或 null",
                            "- target_stage ∈ {\"nursery\",\"juvenile\",\"firstFruit\",\"peak\",\"decline\"} 或 null", "", "严格要求：", "1. 仅返回 JSON 对象",
                            "2. 季节名保留中文原文（\"冬剪\"/\"夏剪\"/\"花后\"等）", "3. goals/techniques/tools 是字符串数组，不要拼成单个长句"});
    case RecipeKind::repot:
        // Trigger types are fixed English words, and text that fits none of the first three has
        // custom to fall back on.
        return promptLines({"你是换盆方案解析器。把用户写的中文换盆方案转成 JSON。", "", "输出 JSON 字段（snake_case）：", "- cycle_months: 月数；没说就 null",
                            "- from_pot_diameter_cm, to_pot_diameter_cm: 数字；没说就 null", "- triggers: [{type, value?, notes?}]",
                            "  - type ∈ {\"pot_full_ratio\"(占盆比例)/\"root_bound\"(根系满盆)/\"time_since_last\"(到周期)/\"custom\"}",
                            "  - value：仅 pot_full_ratio / time_since_last 用得上", "- procedure_steps: [{order(1-based), action, notes?}]", "", "严格要求：",
                            "1. 仅返回 JSON 对象", "2. procedure_steps 按用户给的执行顺序编号", "3. 触发条件中文表述映射到固定的 type 枚举，不要原样塞中文"});
    }
    return {};
}

Task<Json> RecipeTextParser::parse(RecipeKind kind, QString text, AbortSignal stop)
{
    auto checking = requireAuxModel(model_);
    const AiModel model = co_await std::move(checking);
    LlmJsonClient::Options options;
    options.temperature = 0.1;
    options.maxTokens = 1500;
    options.backend = backend_;
    LlmJsonClient client(model, QStringLiteral("recipe_fmt"), options);
    LlmJsonClient::Call call;
    // stop is the coroutine's own copy, so it can be moved into the shared signal that the call
    // carries.
    call.signal = std::make_shared<AbortSignal>(std::move(stop));
    call.timeoutMs = kLlmSheetCallLimitMs;
    // Temperature and token limit repeat the client options above; change both places together.
    call.temperature = 0.1;
    call.maxTokens = 1500;
    auto completing = client.completeJson(systemPrompt(kind), QStringLiteral("原文如下，请按系统消息约定输出 JSON：\n\n") + text + QLatin1Char('\n'), call);
    co_return co_await std::move(completing);
}

} // namespace tallisk
