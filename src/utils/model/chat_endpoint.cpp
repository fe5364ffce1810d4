/*
 * Decides which AI model a conversation uses and builds what it needs to talk to it. A model is
 * looked up by id with fallbacks, then buildChatEndpoint makes the client for its protocol, a
 * vision client in multi mode and the message packer. Built-in models get a proxy client tied to
 * their row id, custom ones a null proxy. The last used model is kept per user in a preference
 * store, and settings the user has to mend surface as std::logic_error with text meant for them.
 */
#include "utils/model/chat_endpoint.h"
#include "platform/account_stores.h"

#include "platform/app_preferences.h"
#include "platform/preference_store.h"
#include "utils/async/task.h"
#include "services/api/edge_function_llm_client.h"
#include "services/api/openai_client.h"
#include "services/api/rarudarud_chat_client.h"
#include "utils/i18n/i18n.h"

#include <stdexcept>

namespace tallisk {

DefaultMessagePacker messagePackerFor(const AiModel* model, const QString& userId)
{
    // A null model counts as not single, hence the pointer test before the mode is read.
    return DefaultMessagePacker(chatMessagePackerOptions(model && model->mode == CompositeMode::single, userId));
}

ChatClients buildChatClients(const AiModel& model, const std::optional<ModelOverrides>& overrides, BackendClient* backend)
{
    ChatClients out;
    const bool builtin = model.source == AiModelSource::builtin;
    const AiSubModel& chat = model.chat();
    // Both pointers stay null on this path, so callers must test them before use.
    if (chat.baseUrl.isEmpty() || chat.model.isEmpty())
        return out;
    if (chat.protocol == AiModelProtocol::openaiCompat) {
        auto proxy = builtin ? std::make_shared<EdgeFunctionLlmClient>(QStringLiteral("bearer"), model.rowId(), std::nullopt, backend) : nullptr;
        // Only the temperature is taken from the resolved parameters; the output limit is the
        // model's own maxOutputTokens. The client in the other branch is handed the parameters and
        // overrides unresolved.
        const EffectiveParams p = resolveParams(AiModelProtocol::openaiCompat, model.params, overrides);
        out.openAi = std::make_shared<OpenAiClient>(LlmProviderConfig{chat.baseUrl, chat.apiKey, chat.model, p.temperature, model.maxOutputTokens, {}}, chat,
                                                    std::make_shared<LlmHttpClient>(), proxy);
    } else {
        auto proxy = builtin ? std::make_shared<EdgeFunctionLlmClient>(QStringLiteral("x-api-key"), model.rowId(), std::nullopt, backend) : nullptr;
        out.rarudarud = std::make_shared<RarudarudChatClient>(chat, std::make_shared<LlmHttpClient>(), proxy, model.params, overrides);
    }
    return out;
}

ChatEndpoint buildChatEndpoint(const AiModel& model, const std::optional<ModelOverrides>& overrides, BackendClient* backend,
                               const QString& userId)
{
    ChatEndpoint e;
    e.model = model;
    const bool builtin = model.source == AiModelSource::builtin;
    ChatClients chat = buildChatClients(model, overrides, backend);
    e.openAi = std::move(chat.openAi);
    e.rarudarud = std::move(chat.rarudarud);
    if (model.mode == CompositeMode::multi) {
        const AiSubModel& vision = model.vision();
        // A vision sub-model of another protocol, or one without a URL or name, leaves
        // visionClient null; the endpoint is still returned, so a caller must test it even in
        // multi mode.
        if (vision.protocol == AiModelProtocol::openaiCompat && !vision.baseUrl.isEmpty() && !vision.model.isEmpty()) {
            // The chat proxy uses the same row id with nullopt in this place; "vision" is what
            // tells the two apart.
            auto proxy = builtin ? std::make_shared<EdgeFunctionLlmClient>(QStringLiteral("bearer"), model.rowId(), QStringLiteral("vision"), backend) : nullptr;
            const EffectiveParams p = resolveParams(AiModelProtocol::openaiCompat, model.params, overrides);
            e.visionClient = std::make_shared<OpenAiClient>(LlmProviderConfig{vision.baseUrl, vision.apiKey, vision.model, p.temperature, p.maxTokens, {}},
                                                            vision, std::make_shared<LlmHttpClient>(), proxy);
        }
    }
    e.packer = messagePackerFor(&model, userId);
    return e;
}

QList<AiModel> enabledModels(const QList<AiModel>& available, const QStringList& enabledIds)
{
    if (enabledIds.isEmpty())
        return available;
    // Ids that match no available model drop out silently, so a non-empty list of outdated ids
    // gives an empty result, not all models.
    QList<AiModel> out;
    for (const AiModel& m : available)
        if (enabledIds.contains(m.id))
            out.append(m);
    return out;
}

namespace {
// The result points into list, which must outlive it; null when there is no id or no match.
const AiModel* findModel(const QList<AiModel>& list, const std::optional<QString>& id)
{
    if (!id)
        return nullptr;
    for (const AiModel& m : list)
        if (m.id == *id)
            return &m;
    return nullptr;
}

// The part after the last colon, for messages: "custom:my-model" gives "my-model". Without a colon
// lastIndexOf returns -1, so mid starts at 0 and the whole id is kept.
QString tailOf(const QString& id)
{
    return id.mid(id.lastIndexOf(u':') + 1);
}

// Callers count on this not returning: after a failed check they go on to dereference the id or
// the model.
[[noreturn]] void stateError(const QString& message)
{
    throw std::logic_error(message.toStdString());
}
} // namespace

std::optional<AiModel> resolveSessionModel(const QList<AiModel>& enabled, const std::optional<QString>& chosenId,
                                           const std::optional<QString>& newConversationDefaultId)
{
    if (enabled.isEmpty())
        return std::nullopt;
    // A chosen id that is no longer enabled does not end the search. With A and B enabled, C
    // chosen and B as the default, the first lookup fails and the second finds B; if the default
    // were missing too, A would be taken.
    const AiModel* m = findModel(enabled, chosenId ? chosenId : newConversationDefaultId);
    if (!m)
        m = findModel(enabled, newConversationDefaultId);
    if (!m)
        m = &enabled.first();
    // One incomplete entry among the children rejects the whole model. Built-in models skip the
    // check, as they do not run on a key of the user's.
    if (m->source == AiModelSource::custom)
        for (const auto& [key, sub] : m->children)
            if (sub.baseUrl.isEmpty() || sub.model.isEmpty() || sub.apiKey.isEmpty())
                stateError(I(QStringLiteral("The API key of the custom model [{model}] is missing or malformed. Edit the model in Settings → AI Models to "
                                            "add its key, then try again."),
                             {{QStringLiteral("model"), tailOf(m->id)}}));
    return *m;
}

std::optional<QString> newConversationDefaultModelId(const std::optional<QString>& lastUsed, const std::optional<QString>& smallFastId,
                                                     const std::optional<QString>& defaultSmallFastId)
{
    // Takes the first id that is set without checking that such a model exists;
    // resolveSessionModel copes with one that is not enabled.
    if (lastUsed)
        return lastUsed;
    if (smallFastId)
        return smallFastId;
    return defaultSmallFastId;
}

std::optional<AiModel> resolveSmallFastModel(const QList<AiModel>& available, const std::optional<QString>& smallFastId,
                                             const std::optional<QString>& defaultSmallFastId)
{
    if (available.isEmpty())
        return std::nullopt;
    // The default stands in only for an unset id. One that is set but not available ends in the
    // error below instead of falling back, unlike in resolveSessionModel.
    const std::optional<QString> id = smallFastId ? smallFastId : defaultSmallFastId;
    if (!id)
        stateError(I(QStringLiteral("No default assistant model is set. Choose an "
                                    "assistant model in Settings → AI Models → Advanced.")));
    const AiModel* m = findModel(available, id);
    if (!m)
        stateError(I(QStringLiteral("The assistant model [{model}] is not available: it is not enabled or does not exist. Choose another "
                                    "assistant model in Settings → AI Models → Advanced."),
                     {{QStringLiteral("model"), tailOf(*id)}}));
    if (m->source == AiModelSource::custom)
        for (const auto& [key, sub] : m->children)
            if (sub.apiKey.isEmpty())
                stateError(I(QStringLiteral("The API key of the assistant model [{model}] is missing or malformed. Edit the model in Settings → AI "
                                            "Models to add its key, then try again."),
                             {{QStringLiteral("model"), tailOf(*id)}}));
    return *m;
}

LastUsedModelStore& LastUsedModelStore::instance()
{
    // Allocated once and never deleted, so it stays usable while other static objects are
    // destroyed at exit.
    static LastUsedModelStore* const store = new LastUsedModelStore;
    return *store;
}

void LastUsedModelStore::ensureInitialized()
{
    if (store_)
        return;
    // A failure to open is swallowed: store_ stays null, read returns none, and the next write on
    // the process's store tries again.
    try {
        store_ = &appPreferences();
    } catch (...) {
        store_ = nullptr;
    }
}

std::optional<QString> LastUsedModelStore::key(const QString& userId) const
{
    // Dereferences store_ without a test, so read and write check it before calling.
    return takeOverAccountPreference(*store_, userId, QStringLiteral("last_used_chat_model_id"), QStringLiteral("last_used_chat_model_id:") + userId);
}

std::optional<QString> LastUsedModelStore::read(const QString& userId) const
{
    const std::optional<QString> k = store_ ? key(userId) : std::nullopt;
    if (!k)
        return std::nullopt;
    return store_->getString(*k);
}

void LastUsedModelStore::write(const QString& userId, const QString& modelId)
{
    // Only the process's store loads itself; an object constructed with a null store stays without
    // one, and its writes do nothing.
    if (!store_ && this == &instance())
        ensureInitialized();
    if (!store_)
        return;
    // Picked on the loop: the file's sync runs off it, in the store's order.
    const std::optional<QString> k = key(userId);
    if (k && store_->getString(*k) != modelId)
        spawnDetached(store_->saveString(*k, modelId), "last used model");
}

std::optional<QString> resolveSkillModelOverride(const std::optional<QString>& field)
{
    if (!field)
        return std::nullopt;
    // Trimmed again after the suffix is cut, as a blank may stand before it: " Standard [1M] "
    // becomes "standard [1m]", then "standard " and at last "standard".
    QString t = field->trimmed().toLower();
    if (t.endsWith(QLatin1String("[1m]"))) {
        t.chop(4);
        t = t.trimmed();
    }
    // Also reached by a field that held nothing but the suffix.
    if (t.isEmpty())
        return std::nullopt;
    if (t == QLatin1String("standard"))
        return QStringLiteral("dovivo-standard-4.6");
    // A hyphen is taken as the sign of a full model name; whether such a model exists is not
    // checked here.
    if (t.contains(u'-'))
        return t;
    return std::nullopt;
}

} // namespace tallisk
