#pragma once

#include "models/ai_model.h"
#include "services/api/model_params.h"
#include "utils/async/task.h"
#include "utils/async/task_scope.h"
#include "utils/json.h"
#include "utils/model/chat_endpoint.h"
#include "utils/state/async_value.h"
#include "utils/state/notifier.h"
#include "utils/state/provider.h"
#include "utils/state/provider_family.h"

#include <QtCore/QList>
#include <QtCore/QPointer>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <functional>
#include <memory>
#include <optional>

class QTimer;

namespace tallisk {

class BackendChannel;
class BackendClient;
class CustomModelRepository;
class ModelCatalogRepository;
class StateContainer;

// A notifier that follows one part of another notifier's value and tells only when that part
// changes, so that what reads the part is not rebuilt for changes elsewhere.
template <typename T>
class Selection : public Notifier<T> {
public:
    Selection(NotifierBase* source, std::function<T()> select) : Notifier<T>(select()), select_(std::move(select))
    {
        QObject::connect(source, &NotifierBase::changed, this, [this] { this->set(select_()); });
    }

private:
    std::function<T()> select_;
};

// The model part of the user's AI settings.
struct AiModelSettings {
    // Empty: every available model is enabled.
    QStringList enabledModelIds;
    std::optional<QString> smallFastModelId;
    std::optional<ModelOverrides> modelOverrides;
    bool operator==(const AiModelSettings&) const = default;
};

// The model part of the settings document's AI settings; none while the document loads.
extern const Provider<Selection<std::optional<AiModelSettings>>> userAiModelSettingsProvider;
// "enabled_model_ids": empty while the settings load or when unset.
extern const Provider<Selection<QStringList>> userSettingsEnabledModelIdsProvider;
// "small_fast_model_id": none while the settings load or when unset.
extern const Provider<Selection<std::optional<QString>>> userSettingsSmallFastModelIdProvider;
extern const Provider<Selection<std::optional<ModelOverrides>>> userSettingsModelOverridesProvider;

// Saves the user's choice of auxiliary model; the choice shows at once and goes back when the
// save fails.
class SmallFastModelController {
public:
    static constexpr int kSettingsWaitMs = 10000;

    explicit SmallFastModelController(StateContainer* container) : container_(container) {}
    // Fails with "The user settings are not ready yet, …" when the settings are not
    // loaded within 10 s.
    Task<void> select(AiModel model);

private:
    StateContainer* container_;
};

// The model chosen for one conversation; none until chosen or restored.
class SessionModelIdController : public Notifier<std::optional<QString>> {
public:
    SessionModelIdController(StateContainer* container, QString conversationId);

    // Chooses the model, stores it as the signed-in user's last used one and, for a
    // conversation with an id, in its transcript. Choosing the current model does nothing.
    // Fails when the preference cannot be written.
    Task<void> select(AiModel model);
    // Restores the model of an opened conversation; also its user's last used one. An empty id
    // is ignored; a failed preference write is too.
    void hydrate(const QString& modelId);

private:
    StateContainer* container_;
    QString conversationId_;
};

// The signed-in user's profile row.
struct ProfileSnapshot {
    std::optional<QString> username;
    std::optional<QString> displayName;
    std::optional<QString> avatarUrl;
    bool operator==(const ProfileSnapshot&) const = default;
    static ProfileSnapshot fromRow(const Json& row);
};

// The latest profile of the signed-in user: read at once and every 15 s, and on every change
// of its row; a failed read shows as an error until the next one succeeds. Without a user, one
// snapshot with nothing in it.
class ProfileStream : public AsyncNotifier<ProfileSnapshot> {
public:
    static constexpr int kRefreshMs = 15000;

    // The profile columns changed on this device that the backend does not have yet: shown over
    // the row as read, and sent before each read.
    struct Pending {
        std::function<Json()> columns;
        std::function<Task<void>()> send;
    };
    ProfileStream(BackendClient* backend, std::optional<QString> userId, Pending pending = {});
    ~ProfileStream() override;

private:
    Task<void> seed();
    ProfileSnapshot shown(Json row) const;
    Pending pending_;

    QPointer<BackendClient> backend_;
    QString userId_;
    QPointer<BackendChannel> channel_;
    QTimer* timer_ = nullptr;
    // Counts the changes of the value: a read that sees a change land while it was out is older.
    quint64 changes_ = 0;
    TaskScope scope_;
};

extern const Provider<std::shared_ptr<ModelCatalogRepository>> modelCatalogRepositoryProvider;
extern const Provider<std::shared_ptr<CustomModelRepository>> customModelRepositoryProvider;
extern const Provider<AsyncNotifier<QList<AiModel>>> availableModelsProvider;
// The available models the user enabled, in the available order.
extern const Provider<AsyncNotifier<QList<AiModel>>> enabledModelsProvider;
extern const Provider<AsyncNotifier<std::optional<QString>>> defaultSmallFastModelIdProvider;
// The id being saved, else the settings' choice.
extern const Provider<std::optional<QString>> smallFastModelIdProvider;
// Among all available models, enabled for chats or not; fails with the settings hint.
extern const Provider<AsyncNotifier<std::optional<AiModel>>> smallFastModelProvider;
extern const Provider<std::shared_ptr<SmallFastModelController>> smallFastModelControllerProvider;
// By conversation id; the empty id is a new conversation before its first message.
extern const ProviderFamily<SessionModelIdController, QString> sessionModelIdProvider;
extern const Provider<std::optional<QString>> newConversationDefaultModelIdProvider;
extern const ProviderFamily<std::optional<QString>, QString> effectiveSessionModelIdProvider;
// None without enabled models; a custom model lacking a key fails with the text users read.
extern const ProviderFamily<AsyncNotifier<std::optional<AiModel>>, QString> sessionModelProvider;
extern const ProviderFamily<AsyncNotifier<std::optional<ChatEndpoint>>, QString> chatEndpointProvider;
extern const Provider<ProfileStream> profileStreamProvider;

} // namespace tallisk
