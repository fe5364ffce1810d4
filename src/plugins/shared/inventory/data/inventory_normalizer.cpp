/*
 * Turns a free-text item description into a JSON attrs object with one language model call.
 * normalize trims the text, reads the model setting, sends the prompt from systemPrompt and stamps
 * the category on the answer. When no usable model exists or the call fails, fallback supplies an
 * object that keeps the user's words.
 */
#include "plugins/shared/inventory/data/inventory_normalizer.h"

#include "services/api/llm_http.h"
#include "plugins/shared/inventory/types/inventory_schema_registry.h"
#include "services/api/llm_json_client.h"
#include "utils/cancellation.h"
#include "utils/error.h"

namespace tallisk {

QString InventoryNormalizer::systemPrompt(InventoryCategory category)
{
    // The stored category name goes into both rule 4 and the schema heading, and the field list
    // for the same category follows, so the three agree.
    const QString db = inventoryCategoryDbValue(category);
    QStringList lines = {
        QString::fromUtf8("你是用户库存录入助手。把用户的自由文本描述转成 JSON, 严格遵守下面的字段 schema。"),
        QString(),
        QString::fromUtf8("铁律:"),
        QString::fromUtf8("1. 输出 ONLY 一个 JSON 对象, 无 markdown / 无解释 / 无 trailing 文本。"),
        QString::fromUtf8("2. 用户没提到的字段一律省略, 不要编造数据。"),
        QString::fromUtf8("3. 字段名必须用 schema 列出的英文 snake_case, 不要翻译成中文。"),
        QString::fromUtf8("4. category 字段必须等于 \"") + db + QString::fromUtf8("\", 不能改。"),
        QString(),
        QStringLiteral("# Schema for category=") + db,
    };
    return lines.join(QLatin1Char('\n')) + QLatin1Char('\n') + InventorySchemaRegistry::renderForPrompt(category);
}

Json InventoryNormalizer::fallback(InventoryCategory category, const QString& trimmedDescription)
{
    // The normalize_failed flag lets a reader tell this object from a real answer.
    return Json{{"category", inventoryCategoryDbValue(category).toStdString()},
                {"raw_description", trimmedDescription.toStdString()},
                {"normalize_failed", true}};
}

Task<Json> InventoryNormalizer::normalize(InventoryCategory category, std::shared_ptr<SessionCostAccumulator> cost, QString description, AbortSignal stop)
{
    const QString text = description.trimmed();
    const std::string db = inventoryCategoryDbValue(category).toStdString();
    // With nothing to interpret, only the category is returned: no model call and no failure flag.
    if (text.isEmpty())
        co_return Json{{"category", db}};
    std::optional<AiModel> model;
    // Read outside the try below, so an exception from the model source reaches the caller instead
    // of turning into a fallback.
    if (model_) {
        auto reading = model_();
        model = co_await std::move(reading);
    }
    if (!model || !model->isUsable())
        co_return fallback(category, text);
    Json answer;
    try {
        LlmJsonClient::Options options;
        // Temperature and token limit are set here and again on the call; change both places
        // together to keep them equal.
        options.temperature = 0.2;
        options.maxTokens = 600;
        options.backend = backend_;
        LlmJsonClient client(*model, QStringLiteral("inventory_norm"), options);
        LlmJsonClient::Call call;
        call.signal = std::make_shared<AbortSignal>(std::move(stop));
        call.timeoutMs = kLlmSheetCallLimitMs;
        call.cost = std::move(cost);
        call.maxTokens = 600;
        call.temperature = 0.2;
        auto completing = client.completeJson(systemPrompt(category), text, call);
        answer = co_await std::move(completing);
    } catch (const std::exception&) {
        // Must come before the fallback, so that a cancelled call ends as cancelled and not as a
        // stored raw description.
        rethrowIfCancelled();
        co_return fallback(category, text);
    }
    Json out = answer.is_object() ? answer : Json::object();
    // Overwrites whatever category the model wrote; the caller's choice wins.
    out["category"] = db;
    co_return out;
}

} // namespace tallisk
