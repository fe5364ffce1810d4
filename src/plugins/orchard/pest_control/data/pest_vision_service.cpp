/*
 * Asks a vision model which pest or disease a photo shows and turns the reply into a typed result.
 * identifyFromImage picks the configured model, sends the fixed system prompt with the user prompt
 * and image, and passes the reply text through answerObject and then resultOf. An empty result
 * means the reply held no JSON object or named no pest. A field of the wrong type throws instead,
 * so callers must handle both outcomes.
 */
#include "plugins/orchard/pest_control/data/pest_vision_service.h"

#include "services/api/llm_http.h"
#include "services/api/edge_function_llm_client.h"
#include "services/api/model_params.h"
#include "services/api/openai_client.h"
#include "utils/failures.h"
#include "utils/i18n/i18n.h"

#include <QtCore/QRegularExpression>

#include <algorithm>
#include <cmath>

namespace tallisk {

namespace {

// The field names listed here are the keys resultOf looks up, so a rename has to be made in both
// places. The text must stay UTF-8, since systemPrompt decodes it as such.
const char* const kSystemPrompt =
    "你是一位果树病虫害专家。用户会上传一张植物叶/果/枝的照片。请识别最可能的\n"
    "病虫害，按字典 canonical_name 返回 JSON。\n"
    "\n"
    "可能的 canonical_name 包括（但不限于）：\n"
    "- 虫害: aphid, scale-insect, spider-mite, thrips, whitefly, fruit-fly,\n"
    "       caterpillar, leaf-miner, slug, snail, ants, weevil, leafhopper, stink-bug\n"
    "- 真菌病: anthracnose, powdery-mildew, downy-mildew, rust, gray-mold,\n"
    "          root-rot, leaf-spot, scab\n"
    "- 细菌/病毒: canker, fire-blight, mosaic-virus\n"
    "- 缺素: iron-deficiency, magnesium-deficiency, calcium-deficiency, boron-deficiency\n"
    "- 生理: sunburn, cold-injury, fruit-cracking\n"
    "\n"
    "返回 JSON 字段：\n"
    "- pest_canonical_name: 上述字符串（必填；如不确定请返回最接近的一项）\n"
    "- confidence: 0.0-1.0 的把握度\n"
    "- affected_parts: [\"leaf\"/\"fruit\"/\"stem\"/\"root\"] 中的几项\n"
    "- severity_suggestion: 1-5 的严重程度建议（整数）\n"
    "- explanation: 1-2 句中文解释为何判断为该项\n"
    "\n"
    "严格要求：\n"
    "1. 仅返回 JSON 对象，不要任何解释文字或 Markdown\n"
    "2. 严格使用 snake_case 字段名\n"
    "3. 所有数值为数字（非字符串）\n"
    "4. 若无法从图片判断，置 confidence < 0.3 并在 explanation 说明原因\n";

std::optional<Json> objectOf(const QString& text)
{
    std::optional<Json> j = tryParseJson(text.toUtf8());
    if (j && j->is_object())
        return j;
    return std::nullopt;
}

[[noreturn]] void wrongType(const char* key, const char* wanted)
{
    throw JsonTypeError(QStringLiteral("%1: expected %2").arg(QString::fromLatin1(key), QString::fromLatin1(wanted)));
}

} // namespace

QString PestVisionService::systemPrompt() { return QString::fromUtf8(kSystemPrompt); }

QString PestVisionService::userPrompt(const std::optional<QString>& plantHint)
{
    QString text = QStringLiteral("请识别这张照片中的果树病虫害，返回上述 JSON。");
    if (plantHint)
        text += QStringLiteral("\n已知植物：") + *plantHint + QStringLiteral("（可作为判断参考）");
    return text;
}

std::optional<Json> PestVisionService::answerObject(const QString& answer)
{
    QString text = answer.trimmed();
    if (text.startsWith(QLatin1String("```"))) {
        // Models may wrap the JSON in a Markdown code fence despite the prompt. The opening marks
        // go together with an optional "json" tag and the blank space after them, and the closing
        // marks only at the very end.
        static const QRegularExpression leading(QStringLiteral("^```(?:json)?[ \\t\\r\\n]*"));
        static const QRegularExpression trailing(QStringLiteral("```[ \\t]*$"));
        text.remove(leading);
        text.remove(trailing);
        text = text.trimmed();
    }
    if (std::optional<Json> whole = objectOf(text))
        return whole;
    // Second try for an object with prose around it: in 'Result: {"a":1} ok' first is 8 and last
    // is 14, so 7 characters are cut out and parsed. Two separate objects would be taken as one
    // span, fail to parse and give nothing.
    const qsizetype first = text.indexOf(u'{');
    const qsizetype last = text.lastIndexOf(u'}');
    if (first >= 0 && last > first)
        return objectOf(text.mid(first, last - first + 1));
    return std::nullopt;
}

std::optional<PestIdentificationResult> PestVisionService::resultOf(const Json& answer)
{
    auto name = answer.find("pest_canonical_name");
    // An absent, null or empty name means no pest was identified, which is a normal outcome; a
    // name of another type is a malformed answer and throws. The remaining fields are optional and
    // keep their defaults when absent or null.
    if (name == answer.end() || name->is_null() || (name->is_string() && name->get<std::string>().empty()))
        return std::nullopt;
    if (!name->is_string())
        wrongType("pest_canonical_name", "text");
    PestIdentificationResult r;
    r.canonicalName = name->get<QString>();
    if (auto c = answer.find("confidence"); c != answer.end() && !c->is_null()) {
        if (!c->is_number())
            wrongType("confidence", "number");
        r.confidence = c->get<double>();
    }
    if (auto e = answer.find("explanation"); e != answer.end() && !e->is_null()) {
        if (!e->is_string())
            wrongType("explanation", "text");
        r.explanation = e->get<QString>();
    }
    if (auto p = answer.find("affected_parts"); p != answer.end() && !p->is_null()) {
        if (!p->is_array())
            wrongType("affected_parts", "list");
        // An entry that is not text is kept as its JSON form, so 3 becomes "3", rather than
        // failing the whole answer.
        for (const Json& part : *p)
            r.affectedParts << (part.is_string() ? part.get<QString>() : QString::fromStdString(part.dump()));
    }
    // Fractions are cut toward zero: 3.9 gives 3, and 1e12 ends as 1000.
    if (auto s = answer.find("severity_suggestion"); s != answer.end() && !s->is_null()) {
        if (!s->is_number())
            wrongType("severity_suggestion", "number");
        // An absurd number must not overflow the cast: anything beyond the levels is clamped later.
        r.suggestedSeverity = int(std::clamp(std::trunc(s->get<double>()), -1000.0, 1000.0));
    }
    return r;
}

Task<std::optional<PestIdentificationResult>> PestVisionService::identifyFromImage(QString imageUrl, std::optional<QString> plantHint, AbortSignal stop)
{
    auto reading = requireAuxModel(model_);
    const AiModel model = co_await std::move(reading);
    // This pointer is obtained from model, so model has to stay alive for as long as it is used.
    const AiSubModel* vision = nullptr;
    try {
        vision = &model.vision();
    } catch (const std::logic_error& e) {
        throw StateError(QString::fromStdString(e.what()));
    }
    // The messages below are in the OpenAI chat format, so other protocols are turned away before
    // any request is made.
    if (vision->protocol != AiModelProtocol::openaiCompat)
        throw Error(ErrorKind::generic, I(QStringLiteral("Pest identification works only with vision models of the OpenAI-compatible protocol for now")));

    const Json messages = Json::array(
        {Json{{"role", "system"}, {"content", systemPrompt().toStdString()}},
         Json{{"role", "user"},
              {"content", Json::array({Json{{"type", "text"}, {"text", userPrompt(plantHint).toStdString()}},
                                       Json{{"type", "image_url"}, {"image_url", Json{{"url", imageUrl.toStdString()}, {"detail", "high"}}}}})}}});

    const EffectiveParams defaults = resolveParams(vision->protocol, std::nullopt, std::nullopt);
    std::shared_ptr<EdgeFunctionLlmClient> proxy;
    // Only built-in models go through the edge function; for others proxy stays null. The "vision"
    // part is named only when the model is in multi mode.
    if (model.source == AiModelSource::builtin)
        proxy = std::make_shared<EdgeFunctionLlmClient>(QStringLiteral("bearer"), model.rowId(),
                                                        model.mode == CompositeMode::multi ? std::optional(QStringLiteral("vision")) : std::nullopt,
                                                        backend_);
    OpenAiClient client(LlmProviderConfig{vision->baseUrl, vision->apiKey, vision->model, defaults.temperature, defaults.maxTokens, {}}, *vision,
                        std::make_shared<LlmHttpClient>(), proxy);
    // Closes the client and then the proxy on every way out, exceptions included. It must be
    // declared after both, so that it is destroyed first and its reference to client is still
    // valid.
    struct Closer {
        OpenAiClient& c;
        std::shared_ptr<EdgeFunctionLlmClient> p;
        ~Closer()
        {
            c.close();
            if (p)
                p->close();
        }
    } closer{client, proxy};

    OpenAiClient::CallArgs args;
    args.temperature = 0.1;
    // A reply that hits this cap before its closing brace does not parse, and the caller gets an
    // empty result.
    args.maxTokens = 512;
    args.signal = std::make_shared<AbortSignal>(std::move(stop));
    args.timeoutMs = kLlmSheetCallLimitMs;
    args.responseFormat = QStringLiteral("json_object");
    args.cost = cost_;
    args.usageKind = QStringLiteral("pest_vision");
    auto calling = client.chatCompletionRaw(messages, std::move(args));
    const LlmResponse response = co_await std::move(calling);
    const std::optional<Json> answer = answerObject(response.content);
    if (!answer)
        co_return std::nullopt;
    co_return resultOf(*answer);
}

} // namespace tallisk
