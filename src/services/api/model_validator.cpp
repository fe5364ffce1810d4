/*
 * Finds out whether a model's settings work by sending a one-token chat call through the client of
 * its protocol. validateModel first refuses blank fields, then answers from a set of settings that
 * passed earlier in this process, and only then goes to the network. A success is remembered; a
 * failure is not, so the next try calls again. What the call throws is caught and turned into a
 * message by handleValidationError.
 */
#include "services/api/model_validator.h"

#include "services/api/llm_errors.h"
#include "services/api/openai_client.h"
#include "services/api/rarudarud_chat_client.h"
#include "utils/network_error.h"
#include "utils/json_limits.h"

#include <QtCore/QSet>

namespace tallisk {

namespace {

QSet<QString>& validModelCache()
{
    static QSet<QString> cache;
    return cache;
}

// All four parts belong in the key: a change to the address, name, key or protocol must lead to a
// new check.
QString cacheKey(const AiSubModel& m)
{
    return protocolDbValue(m.protocol) + u'|' + m.baseUrl + u'|' + m.model + u'|' + m.apiKey;
}

// Rethrows to learn the type. Status 0 counts as a connection failure, while other statuses mean
// that the service answered.
bool isConnectionError(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const LlmHttpException& e) {
        return e.statusCode() == 0;
    } catch (const NetworkError&) {
        return true;
    } catch (const Error& e) {
        return e.kind() == ErrorKind::timeout || e.kind() == ErrorKind::network;
    } catch (...) {
        return false;
    }
}

ModelValidationResult failure(QString message)
{
    return ModelValidationResult{false, std::move(message)};
}

// The status is judged first, since 404, 401 and 0 need no body. Other statuses are explained by
// the body where it can be read.
ModelValidationResult handleValidationError(const std::exception_ptr& error, const QString& modelName)
{
    const QString notFound = QStringLiteral("Model '") + modelName + QStringLiteral("' not found");
    try {
        std::rethrow_exception(error);
    } catch (const LlmHttpException& e) {
        if (e.statusCode() == 404)
            return failure(notFound);
        if (e.statusCode() == 401)
            return failure(QStringLiteral("Authentication failed. Please check your API credentials."));
        if (e.statusCode() == 0)
            return failure(QStringLiteral("Network error. Please check your internet connection."));
        std::optional<Json> apiError;
        // A body that isn't JSON or has no error object leaves apiError empty, and the raw body is
        // shown instead.
        if (auto body = tryParsePeerJson(e.body().toUtf8()); body && body->is_object() && body->contains("error") && (*body)["error"].is_object())
            apiError = (*body)["error"];
        if (apiError && jsonString(*apiError, "type") == QLatin1String("not_found_error") && jsonString(*apiError, "message").contains(QLatin1String("model:")))
            return failure(notFound);
        const QString message = apiError ? jsonString(*apiError, "message") : QString();
        return failure(QStringLiteral("API error: ") + (message.isEmpty() ? e.body() : message));
    } catch (...) {
    }
    // Reached for exceptions other than LlmHttpException, which the empty handler above lets fall
    // through.
    if (isConnectionError(error))
        return failure(QStringLiteral("Network error. Please check your internet connection."));
    return failure(QStringLiteral("Unable to validate model: ") + errorText(error));
}

} // namespace

// The model is taken by value because the coroutine still uses it after a suspension, when the
// caller's object may be gone.
Task<ModelValidationResult> validateModel(AiSubModel model, int timeoutMs)
{
    if (model.model.trimmed().isEmpty())
        co_return failure(QStringLiteral("Model name cannot be empty"));
    if (model.baseUrl.trimmed().isEmpty())
        co_return failure(QStringLiteral("Base URL cannot be empty"));
    if (model.apiKey.trimmed().isEmpty())
        co_return failure(QStringLiteral("API key cannot be empty"));
    const QString key = cacheKey(model);
    if (validModelCache().contains(key))
        co_return ModelValidationResult{true, std::nullopt};
    auto http = std::make_shared<LlmHttpClient>();
    std::exception_ptr error;
    try {
        if (model.protocol == AiModelProtocol::rarudarud) {
            RarudarudChatClient client(model, http);
            RarudarudChatClient::CallArgs args;
            // One token is enough, as only success or failure counts and the reply is dropped.
            args.maxTokens = 1;
            args.timeoutMs = timeoutMs;
            args.usageKind = QStringLiteral("model_validation");
            RarudarudPack pack;
            pack.messages = Json::array(
                {Json{{"role", "user"}, {"content", Json::array({Json{{"type", "text"}, {"text", "Hi"}, {"cache_control", {{"type", "ephemeral"}}}}})}}});
            auto call = client.chatCompletion(pack, args);
            co_await std::move(call);
        } else {
            OpenAiClient client(LlmProviderConfig{model.baseUrl, model.apiKey, model.model, 0.3, 2048, {}}, std::nullopt, http);
            OpenAiClient::CallArgs args;
            args.maxTokens = 1;
            args.timeoutMs = timeoutMs;
            args.usageKind = QStringLiteral("model_validation");
            auto call = client.chatCompletionRaw(Json::array({Json{{"role", "user"}, {"content", "Hi"}}}), args);
            co_await std::move(call);
        }
    } catch (...) {
        // Kept for later so that the client is closed on both paths before the result is worked
        // out.
        error = std::current_exception();
    }
    http->close();
    if (!error) {
        validModelCache().insert(key);
        co_return ModelValidationResult{true, std::nullopt};
    }
    co_return handleValidationError(error, model.model.trimmed());
}

} // namespace tallisk
