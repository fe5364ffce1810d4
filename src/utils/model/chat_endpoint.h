#pragma once

#include "models/ai_model.h"
#include "services/api/model_params.h"
#include "services/dodedov_chat/message_packer.h"

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <memory>
#include <optional>

namespace tallisk {

class BackendClient;
class OpenAiClient;
class PreferenceStore;
class RarudarudChatClient;

// The chat client of a model's protocol; both are absent when the chat sub-model lacks a URL or
// model name.
struct ChatClients {
    std::shared_ptr<OpenAiClient> openAi;
    std::shared_ptr<RarudarudChatClient> rarudarud;
};

// A conversation's model with ready clients: the chat client of its protocol (none when the
// chat sub-model lacks a URL or model name) and, for a multi-mode model, the vision client.
struct ChatEndpoint {
    AiModel model;
    std::shared_ptr<OpenAiClient> openAi;
    std::shared_ptr<RarudarudChatClient> rarudarud;
    std::shared_ptr<OpenAiClient> visionClient;
    DefaultMessagePacker packer;
};

// The packer for a model's requests: it carries the user's images only for a loaded
// single-mode model (a multi-mode model reads them in the vision pre-analysis), and reads local
// images only from the user's own chat image folder.
DefaultMessagePacker messagePackerFor(const AiModel* model, const QString& userId);

// The chat clients of a model, without a vision client; the rules of buildChatEndpoint.
ChatClients buildChatClients(const AiModel& model, const std::optional<ModelOverrides>& overrides, BackendClient* backend);

// Built-in models go through the backend proxy with the signed-in session, custom models
// straight to the provider with the user's key. Throws the model's missing-sub state errors.
ChatEndpoint buildChatEndpoint(const AiModel& model, const std::optional<ModelOverrides>& overrides, BackendClient* backend,
                               const QString& userId);

// All available models when the list is empty, else those named, in the available order.
QList<AiModel> enabledModels(const QList<AiModel>& available, const QStringList& enabledIds);

// The conversation's model: the chosen id, else the new-conversation default, else the first
// enabled model; none without enabled models. A custom model lacking a key, URL or model name
// throws std::logic_error with the message the user reads.
std::optional<AiModel> resolveSessionModel(const QList<AiModel>& enabled, const std::optional<QString>& chosenId,
                                           const std::optional<QString>& newConversationDefaultId);

// The last used model, else the chosen auxiliary model, else the catalog's default one.
std::optional<QString> newConversationDefaultModelId(const std::optional<QString>& lastUsed, const std::optional<QString>& smallFastId,
                                                     const std::optional<QString>& defaultSmallFastId);

// The auxiliary model among all available ones (it need not be enabled for chats); throws
// std::logic_error with the settings hint when it is not configured, gone or lacks a key.
std::optional<AiModel> resolveSmallFastModel(const QList<AiModel>& available, const std::optional<QString>& smallFastId,
                                             const std::optional<QString>& defaultSmallFastId);

// The last chat model of each user, under "last_used_chat_model_id:" + user id.
class LastUsedModelStore {
public:
    explicit LastUsedModelStore(PreferenceStore* store = nullptr) : store_(store) {}
    // The process's store; start-up loads its handle on the application's preferences.
    static LastUsedModelStore& instance();
    void ensureInitialized(PreferenceStore* store) { store_ = store; }
    // Loads the application's preferences once; a store that cannot open leaves it unloaded.
    void ensureInitialized();
    // None while the handle is not loaded.
    std::optional<QString> read(const QString& userId) const;
    // Loads the handle the process store needs first; writes only a changed value;
    // PreferenceStoreError when it cannot be saved.
    void write(const QString& userId, const QString& modelId);

private:
    // The account's key, taking over the one earlier versions made with the id spliced in; none
    // for an id that names no account.
    std::optional<QString> key(const QString& userId) const;

    PreferenceStore* store_;
};

// A skill's model field: "standard" (any case, blanks, a "[1m]" suffix) maps to its model, a
// name with a hyphen stays (lower-cased), anything else is none.
std::optional<QString> resolveSkillModelOverride(const std::optional<QString>& field);

} // namespace tallisk
