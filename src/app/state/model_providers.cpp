/*
 * Decides which AI model the assistant's auxiliary work and a conversation's chat use, and follows
 * the signed-in user's profile row. The providers form a chain: the settings document is narrowed
 * to its model part, joined with the model catalog and the user's own choices, and resolved to a
 * model and then to a chat endpoint. Tracked values rebuild what was derived from them, while
 * loading and error states pass down the chain through deriveAsync. The two controllers write
 * choices back, showing the new value before the slower save finishes. The profile stream stands
 * apart and joins reads, row changes and unsent local edits into one value.
 */
#include "app/state/model_providers.h"

#include "app/state/async_load.h"
#include "app/state/auth/auth_providers.h"
#include "services/auth/account_repository.h"
#include "app/state/auth/session_store_providers.h"
#include "app/state/settings_providers.h"
#include "platform/backend/backend_channel.h"
#include "platform/backend/backend_client.h"
#include "platform/backend/backend_query.h"
#include "platform/backend/backend_realtime.h"
#include "services/api/model_catalog.h"
#include "services/settings_sync/user_settings_controller.h"
#include "services/sync/dodedov_chat/session_store.h"
#include "utils/async/completer.h"
#include "utils/async/shared_task.h"
#include "utils/async/timeout.h"
#include "utils/error.h"
#include "utils/state/state_container.h"
#include "services/diagnostics/diagnostic_configuration_observer.h"
#include "utils/i18n/i18n.h"

#include <QtCore/QTimer>

#include <stdexcept>

namespace tallisk {

namespace {

// Tracks the user notifier instead of just reading it, so a provider that calls this while
// building is rebuilt when someone signs in or out.
std::optional<QString> trackedUserId(StateContainer& c)
{
    return c.track(currentUserIdProvider).value();
}

// The id of an auxiliary model whose save is under way, none otherwise. SmallFastModelController
// writes it and smallFastModelIdProvider puts it before the stored choice.
const Provider<Notifier<std::optional<QString>>> optimisticSmallFastIdProvider(
    QStringLiteral("_optimisticSmallFastIdProvider"), [](StateContainer&) { return Notifier<std::optional<QString>>(std::nullopt); });

// Builds a selection on top of userAiModelSettingsProvider. The lambda outlives this call, so it
// owns the picking function and the loading value and keeps a pointer to the notifier, whose
// current value it looks up on each run.
template <typename T>
Selection<T> selectSetting(StateContainer& c, std::function<T(const AiModelSettings&)> part, T whileLoading)
{
    Notifier<std::optional<AiModelSettings>>* settings = &c.read(userAiModelSettingsProvider);
    return Selection<T>(settings, [settings, part = std::move(part), whileLoading] {
        const std::optional<AiModelSettings>& s = settings->value();
        return s ? part(*s) : whileLoading;
    });
}

// Resolves once the settings are loaded, or fails when they are not within the limit.
Task<void> settingsLoaded(QPointer<Notifier<std::optional<AiModelSettings>>> settings, int timeoutMs)
{
    // A notifier that is already gone also returns without an error, as does one destroyed during
    // the wait below. The caller therefore has to test its own pointer again before going on.
    if (!settings || settings->value())
        co_return;
    Completer<void> loaded;
    Notifier<std::optional<AiModelSettings>>* watched = settings.data();
    // The connection ends with the notifier; a gone notifier settles the wait as well.
    const QMetaObject::Connection changed = QObject::connect(watched, &NotifierBase::changed, watched, [watched, loaded]() mutable {
        // A change can also leave the settings unloaded, so the wait ends just for a value that is
        // there.
        if (watched->value())
            loaded.complete();
    });
    // This connection has no receiver object that would end it, so it is cut by hand below. The
    // lambda holds its own copy of the completer and does not touch the dying notifier's value.
    const QMetaObject::Connection gone = QObject::connect(watched, &QObject::destroyed, [loaded]() mutable { loaded.complete(); });
    SharedFuture<void> future = loaded.future();
    auto wait = [future] { return awaitShared(future); };
    const bool ready = co_await withTimeout(wait, timeoutMs);
    // Cut before the result is looked at, so a timeout leaves no connection behind either.
    QObject::disconnect(changed);
    QObject::disconnect(gone);
    if (!ready)
        throw std::logic_error(I(QStringLiteral("The user settings are not ready yet, so the assistant model choice was not saved. Please try again.")).toStdString());
}

// Flattens a load to its id: loading, failed and loaded without an id all come out as none. Use it
// where a missing default may simply be skipped, not where a failure has to be shown.
std::optional<QString> dataOrNone(const AsyncValue<std::optional<QString>>& v)
{
    return v.kind == AsyncValue<std::optional<QString>>::Kind::data && v.value ? *v.value : std::nullopt;
}

} // namespace

// The first of two filters on the settings document. The selections below follow one field of this
// value, so saving a new smallFastModelId changes this one but leaves the enabled ids equal, and
// enabledModelsProvider is not rebuilt for it.
const Provider<Selection<std::optional<AiModelSettings>>> userAiModelSettingsProvider(
    QStringLiteral("userAiModelSettingsProvider"), [](StateContainer& c) {
        Selection<std::optional<UserSettings>>* doc = &c.read(userSettingsProvider);
        return Selection<std::optional<AiModelSettings>>(doc, [doc]() -> std::optional<AiModelSettings> {
            if (!doc->value())
                return std::nullopt;
            const AiSettings& ai = doc->value()->ai;
            return AiModelSettings{ai.enabledModelIds, ai.smallFastModelId, ai.modelOverrides};
        });
    });

// The loading value is the same empty list that means "no restriction", so until the settings
// arrive the available models count as enabled.
const Provider<Selection<QStringList>> userSettingsEnabledModelIdsProvider(
    QStringLiteral("userSettingsEnabledModelIdsProvider"), [](StateContainer& c) {
        return selectSetting<QStringList>(c, [](const AiModelSettings& s) { return s.enabledModelIds; }, QStringList());
    });

const Provider<Selection<std::optional<QString>>> userSettingsSmallFastModelIdProvider(
    QStringLiteral("userSettingsSmallFastModelIdProvider"), [](StateContainer& c) {
        return selectSetting<std::optional<QString>>(c, [](const AiModelSettings& s) { return s.smallFastModelId; }, std::nullopt);
    });

const Provider<Selection<std::optional<ModelOverrides>>> userSettingsModelOverridesProvider(
    QStringLiteral("userSettingsModelOverridesProvider"), [](StateContainer& c) {
        return selectSetting<std::optional<ModelOverrides>>(c, [](const AiModelSettings& s) { return s.modelOverrides; }, std::nullopt);
    });

const Provider<std::shared_ptr<ModelCatalogRepository>> modelCatalogRepositoryProvider(
    QStringLiteral("modelCatalogRepositoryProvider"), [](StateContainer& c) {
        // The catalog lists the signed-in user's own models too: a new user gets a fresh one.
        trackedUserId(c);
        return std::make_shared<ModelCatalogRepository>(c.read(supabaseClientProvider), &processSecureStoreOrMemory());
    });

const Provider<std::shared_ptr<CustomModelRepository>> customModelRepositoryProvider(
    QStringLiteral("customModelRepositoryProvider"),
    [](StateContainer& c) { return std::make_shared<CustomModelRepository>(c.read(supabaseClientProvider), &processSecureStoreOrMemory()); });

// The loader shares ownership of the repository, so a rebuild of modelCatalogRepositoryProvider
// does not destroy the catalog under a loader that still holds it.
const Provider<AsyncNotifier<QList<AiModel>>> availableModelsProvider(
    QStringLiteral("availableModelsProvider"), [](StateContainer& c) {
        std::shared_ptr<ModelCatalogRepository> catalog = c.read(modelCatalogRepositoryProvider);
        return loadAsync<QList<AiModel>>(c, availableModelsProvider, [catalog] { return catalog->fetchAvailable(); });
    });

// Follows both the id list and the catalog. Ids without a model in the catalog add nothing: a list
// holding just "builtin:gone" gives an empty result, not the unrestricted one. The callback refers
// to the local ids, so it has to run before this builder returns.
const Provider<AsyncNotifier<QList<AiModel>>> enabledModelsProvider(QStringLiteral("enabledModelsProvider"), [](StateContainer& c) {
    const QStringList ids = c.track(userSettingsEnabledModelIdsProvider).value();
    return deriveAsync<QList<AiModel>>(c.track(availableModelsProvider).value(),
                                       [&](const QList<AiModel>& available) { return enabledModels(available, ids); });
});

const Provider<AsyncNotifier<std::optional<QString>>> defaultSmallFastModelIdProvider(
    QStringLiteral("defaultSmallFastModelIdProvider"), [](StateContainer& c) {
        std::shared_ptr<ModelCatalogRepository> catalog = c.read(modelCatalogRepositoryProvider);
        return loadAsync<std::optional<QString>>(c, defaultSmallFastModelIdProvider,
                                                 [catalog] { return catalog->fetchDefaultSmallFastModelId(); });
    });

// With "builtin:chat-oa" stored and "builtin:chat-vendor" being saved, this gives the vendor id at
// once. When the save fails, the optimistic id is reset and the stored one shows again.
const Provider<std::optional<QString>> smallFastModelIdProvider(QStringLiteral("smallFastModelIdProvider"), [](StateContainer& c) {
    const std::optional<QString> optimistic = c.track(optimisticSmallFastIdProvider).value();
    const std::optional<QString> chosen = c.track(userSettingsSmallFastModelIdProvider).value();
    return optimistic ? optimistic : chosen;
});

const Provider<AsyncNotifier<std::optional<AiModel>>> smallFastModelProvider(
    QStringLiteral("smallFastModelProvider"), [](StateContainer& c) {
        using Value = AsyncValue<std::optional<AiModel>>;
        const AsyncValue<QList<AiModel>>& available = c.track(availableModelsProvider).value();
        // A catalog that is loading or failed passes its state on. One that loaded empty gives no
        // model and skips the resolution below, so a choice is not reported as missing from an
        // empty list.
        if (available.kind != AsyncValue<QList<AiModel>>::Kind::data || available.value->isEmpty())
            return deriveAsync<std::optional<AiModel>>(available, [](const QList<AiModel>&) { return std::optional<AiModel>(); });
        const std::optional<QString> chosen = c.read(smallFastModelIdProvider);
        std::optional<QString> fallback;
        // The default is consulted just when nothing is chosen, so a slow or failing default
        // cannot hold up or break an explicit choice.
        if (!chosen) {
            // The catalog's default counts only once it has loaded.
            const AsyncValue<std::optional<QString>>& d = c.track(defaultSmallFastModelIdProvider).value();
            if (d.kind == AsyncValue<std::optional<QString>>::Kind::loading)
                return AsyncNotifier<std::optional<AiModel>>(Value::loading());
            if (d.kind == AsyncValue<std::optional<QString>>::Kind::error)
                return AsyncNotifier<std::optional<AiModel>>(Value::failure(d.error));
            // Loading and error have returned by now, so the outer value is there. The id inside
            // may still be none, when the catalog names no default.
            fallback = *d.value;
        }
        // A chosen id the catalog does not list, such as "builtin:gone", ends as a failure and is
        // not replaced by the default. The search covers the available models, so a model not
        // enabled for chats is still found.
        return deriveAsync<std::optional<AiModel>>(
            available, [&](const QList<AiModel>& models) { return resolveSmallFastModel(models, chosen, fallback); });
    });

// The controller keeps a plain pointer to the container, so a holder of the shared pointer must
// not use it after the container is gone.
const Provider<std::shared_ptr<SmallFastModelController>> smallFastModelControllerProvider(
    QStringLiteral("smallFastModelControllerProvider"),
    [](StateContainer& c) { return std::make_shared<SmallFastModelController>(&c); });

// Shows the id first, waits for the settings, edits the document and flushes it. A failure in the
// steps after the id is shown goes through the one catch block, which puts the earlier optimistic
// value back.
Task<void> SmallFastModelController::select(AiModel model)
{
    // Held weakly across the wait: the account's state may be replaced meanwhile.
    QPointer<Notifier<std::optional<QString>>> optimistic = &container_->read(optimisticSmallFastIdProvider);
    QPointer<Notifier<std::optional<AiModelSettings>>> settings = &container_->read(userAiModelSettingsProvider);
    const std::optional<QString> previous = optimistic->value();
    optimistic->set(model.id);
    try {
        // Editing has to wait for a loaded document. With the limit of 10000 ms the wait is still
        // open at 9999 ms and fails at 10000 ms.
        co_await settingsLoaded(settings, kSettingsWaitMs);
        // settingsLoaded also returns normally when the notifier was destroyed, so this check
        // keeps a choice made in the old account state from being written into the new one.
        if (!settings)
            throw CancelledError(QStringLiteral("the account's settings are gone"));
        std::shared_ptr<UserSettingsController> controller = container_->read(userSettingsControllerProvider);
        const QString id = model.id;
        // The edit starts from a copy of the document it is handed and replaces one field, so the
        // other settings are kept. Returning none for an id that is already stored means there is
        // no edit to make.
        controller->update([id](const UserSettings& doc) -> std::optional<UserSettings> {
            if (doc.ai.smallFastModelId == id)
                return std::nullopt;
            UserSettings next = doc;
            next.ai.smallFastModelId = id;
            return next;
        });
        // The optimistic id is cleared after the flush, so a failed write still reaches the
        // rollback. By then the document holds the id and the displayed choice does not jump.
        co_await controller->flush();
        if (optimistic)
            optimistic->set(std::nullopt);
    } catch (...) {
        // Null when the account's state was replaced during a wait; then there is nothing left to
        // roll back.
        if (optimistic)
            optimistic->set(previous);
        throw;
    }
}

SessionModelIdController::SessionModelIdController(StateContainer* container, QString conversationId)
    : Notifier(std::nullopt), container_(container), conversationId_(std::move(conversationId))
{
}

Task<void> SessionModelIdController::select(AiModel model)
{
    // The comparison is with this conversation's value, not with the stored preference, so
    // choosing the same model again does not refresh the last used one.
    if (value() == model.id)
        co_return;
    // Everything the writes need is taken first: setting the value rebuilds what reads it.
    const QString conversationId = conversationId_;
    const std::optional<QString> user = container_->read(currentUserIdProvider).value();
    // An empty id stands for a conversation before its first message, which has no transcript to
    // write to. The store may be null as well, hence the check before the write.
    std::shared_ptr<SessionStore> transcripts = conversationId.isEmpty() ? nullptr : container_->read(dodedovChatSessionStoreProvider);
    set(model.id);
    // A throw here leaves the new choice showing and ends the call before the transcript is
    // written.
    if (user)
        LastUsedModelStore::instance().write(*user, model.id);
    if (transcripts)
        co_await transcripts->setModelId(conversationId, model.id);
}

// Unlike select, this leaves the transcript alone and does not let a failed preference write stop
// the opening. The user is read before the value is set, for the same reason as in select.
void SessionModelIdController::hydrate(const QString& modelId)
{
    if (modelId.isEmpty())
        return;
    const std::optional<QString> user = container_->read(currentUserIdProvider).value();
    set(modelId);
    if (!user)
        return;
    try {
        LastUsedModelStore::instance().write(*user, modelId);
    } catch (...) {
        // Opening the conversation goes on; only the default of the next new one is older.
    }
}

const ProviderFamily<SessionModelIdController, QString> sessionModelIdProvider(
    QStringLiteral("sessionModelIdProvider"),
    [](StateContainer& c, const QString& conversationId) { return SessionModelIdController(&c, conversationId); });

// Gathers the candidates for a conversation without a choice of its own. When no model was used
// before and none is set, the catalog's default is what remains, for example "builtin:chat-oa".
const Provider<std::optional<QString>> newConversationDefaultModelIdProvider(
    QStringLiteral("newConversationDefaultModelIdProvider"), [](StateContainer& c) {
        const std::optional<QString> user = trackedUserId(c);
        // The store hands out a plain value that is not tracked, so a later write to it does not
        // rebuild this provider by itself.
        const std::optional<QString> lastUsed = user ? LastUsedModelStore::instance().read(*user) : std::nullopt;
        const std::optional<QString> smallFast = c.read(smallFastModelIdProvider);
        // Tracked, so the default joins in once it has loaded. Until then, or after a failed load,
        // the other two candidates decide alone.
        const std::optional<QString> catalogDefault = dataOrNone(c.track(defaultSmallFastModelIdProvider).value());
        return newConversationDefaultModelId(lastUsed, smallFast, catalogDefault);
    });

const ProviderFamily<std::optional<QString>, QString> effectiveSessionModelIdProvider(
    QStringLiteral("effectiveSessionModelIdProvider"), [](StateContainer& c, const QString& conversationId) {
        const std::optional<QString> chosen = c.track(sessionModelIdProvider(conversationId)).value();
        return chosen ? chosen : c.read(newConversationDefaultModelIdProvider);
    });

// The new-conversation default is passed along beside the effective id because a stored model may
// have been disabled since. A conversation restored with "builtin:gone" then gets the default,
// "builtin:chat-oa", if that is enabled.
const ProviderFamily<AsyncNotifier<std::optional<AiModel>>, QString> sessionModelProvider(
    QStringLiteral("sessionModelProvider"), [](StateContainer& c, const QString& conversationId) {
        const std::optional<QString> effective = c.read(effectiveSessionModelIdProvider(conversationId));
        const std::optional<QString> newDefault = c.read(newConversationDefaultModelIdProvider);
        return deriveAsync<std::optional<AiModel>>(c.track(enabledModelsProvider).value(), [&](const QList<AiModel>& enabled) {
            return resolveSessionModel(enabled, effective, newDefault);
        });
    });

// Rebuilt when the overrides, the user or the conversation's model change, so an endpoint taken
// earlier keeps the old parameters and should be read anew. No model gives no endpoint, which is a
// loaded value and not an error.
const ProviderFamily<AsyncNotifier<std::optional<ChatEndpoint>>, QString> chatEndpointProvider(
    QStringLiteral("chatEndpointProvider"), [](StateContainer& c, const QString& conversationId) {
        const std::optional<ModelOverrides> overrides = c.track(userSettingsModelOverridesProvider).value();
        const QString user = trackedUserId(c).value_or(QString());
        return deriveAsync<std::optional<ChatEndpoint>>(
            c.track(sessionModelProvider(conversationId)).value(), [&](const std::optional<AiModel>& model) -> std::optional<ChatEndpoint> {
                if (!model)
                    return std::nullopt;
                return buildChatEndpoint(*model, overrides, c.read(supabaseClientProvider), user);
            });
    });

// A column that is missing, null or not a string becomes none instead of throwing. {"username":
// "ada", "avatar_url": null} gives the username "ada" and two empty fields.
ProfileSnapshot ProfileSnapshot::fromRow(const Json& row)
{
    const auto text = [&row](const char* key) -> std::optional<QString> {
        const auto it = row.find(key);
        if (it == row.end() || !it->is_string())
            return std::nullopt;
        return QString::fromStdString(it->get<std::string>());
    };
    return ProfileSnapshot{text("username"), text("display_name"), text("avatar_url")};
}

ProfileStream::ProfileStream(BackendClient* backend, std::optional<QString> userId, Pending pending)
    : Notifier<AsyncValue<ProfileSnapshot>>(userId ? AsyncValue<ProfileSnapshot>::loading() : AsyncValue<ProfileSnapshot>::data(ProfileSnapshot{})),
      pending_(std::move(pending)), backend_(backend), userId_(userId.value_or(QString()))
{
    // Signed out, the empty snapshot set above is final: there is no channel, timer or read, and
    // the destructor finds null pointers.
    if (!userId || !backend)
        return;
    // Connected before the channel and the first read start, so that what they set is counted.
    // seed relies on this count to tell whether its answer is out of date.
    QObject::connect(this, &NotifierBase::changed, this, [this] { ++changes_; });
    channel_ = backend->realtime().channel(QStringLiteral("profile-") + userId_);
    channel_->onRowChange(QStringLiteral("*"), QStringLiteral("profiles"), QStringLiteral("id=eq.") + userId_, [this](const Json& change) {
        // A row the channel could not carry is read anew.
        if (change.contains("errors")) {
            scope_.spawn([this] { return seed(); }, "profile read");
            return;
        }
        const auto it = change.find("new");
        // A deletion has no new record and changes nothing.
        if (it != change.end() && it->is_object() && !it->empty())
            set(AsyncValue<ProfileSnapshot>::data(shown(*it)));
    });
    // Subscribed after the handler is in place and before the first read, so a change that arrives
    // while that read is out is handled and counted.
    channel_->subscribe();
    timer_ = new QTimer(this);
    timer_->setInterval(kRefreshMs);
    QObject::connect(timer_, &QTimer::timeout, this, [this] { scope_.spawn([this] { return seed(); }, "profile read"); });
    timer_->start();
    // The timer first fires after a full interval, so without this read the profile could stay in
    // loading for 15 s.
    scope_.spawn([this] { return seed(); }, "profile read");
}

// The realtime client keeps a channel until it is removed, so without this a sign-out or rebuild
// would leave the user's channel open. The timer and channel are null when the constructor
// returned early.
ProfileStream::~ProfileStream()
{
    if (timer_)
        timer_->stop();
    if (backend_ && channel_)
        backend_->realtime().removeChannel(channel_);
}

// One read of the row, run at the start, on the timer and when a change came without its data.
// Unsent local columns go out first, so that the read can already see them.
Task<void> ProfileStream::seed()
{
    co_await scope_.enter();
    if (!backend_)
        co_return;
    if (pending_.send && pending_.columns && !pending_.columns().empty()) {
        try {
            auto sending = pending_.send();
            co_await std::move(sending);
        } catch (const CancelledError&) {
            // Cancellation must end the read here. The handler below would swallow it and go on to
            // query the backend.
            throw;
        } catch (...) {
            // Still out of reach: the change waits for the next read.
        }
    }
    // A change of the row that arrives while the read is out is newer than what the read saw.
    const quint64 before = changes_;
    try {
        BackendQuery query = backend_->from(QStringLiteral("profiles"));
        query.select(QStringLiteral("username,display_name,avatar_url")).eq(QStringLiteral("id"), userId_.toStdString()).maybeSingle();
        const Json row = co_await query.execute();
        // If the count was 4 when the query went out and a row change made it 5, the answer is
        // dropped. The same holds between two overlapping reads once the first has changed the
        // value. A user without a row yields no object, and the value stays as it was.
        if (row.is_object() && changes_ == before)
            set(AsyncValue<ProfileSnapshot>::data(shown(row)));
    } catch (const CancelledError&) {
        throw;
    } catch (...) {
        // The failure carries the last known profile along, so a reader can keep showing it. A
        // failure overtaken by a change is dropped like an overtaken row.
        if (changes_ == before)
            set(AsyncValue<ProfileSnapshot>::failure(std::current_exception(), value().value));
    }
}

// Applied to rows from the channel and from reads alike, so neither hides an edit that has not
// been sent. With "Ada" in the row and "Grace" pending as display_name, the result shows "Grace".
// The row is taken by value because it is overwritten here.
ProfileSnapshot ProfileStream::shown(Json row) const
{
    if (pending_.columns && row.is_object()) {
        const Json pending = pending_.columns();
        for (const auto& [column, value] : pending.items())
            row[column] = value;
    }
    return ProfileSnapshot::fromRow(row);
}

// A change of user replaces the whole stream, and the old one's destructor removes its channel.
// The two callbacks share ownership of the account repository, so it lives as long as the stream
// that calls it.
const Provider<ProfileStream> profileStreamProvider(QStringLiteral("profileStreamProvider"), [](StateContainer& c) {
    const std::optional<QString> user = trackedUserId(c);
    std::shared_ptr<AccountRepository> account = c.read(accountRepositoryProvider);
    return ProfileStream(c.read(supabaseClientProvider), user,
                         {[account] { return account->pendingProfileColumns(); }, [account] { return account->sendPendingProfile(); }});
});

namespace {
// The constant exists for its initializer, which registers the summary when the program loads. It
// has to stay below sessionModelProvider, since objects in one source file are initialized in the
// order they are defined.
[[maybe_unused]] const bool modelSummarised = [] {
    DiagnosticConfigurationObserver::instance()->summarise(sessionModelProvider, [](const AsyncNotifier<std::optional<AiModel>>& model) {
        return diagnosticAsyncSummary(
            model.value(), [](const std::optional<AiModel>& m) { return m ? diagnosticModelJson(*m) : Json(); }, false);
    });
    return true;
}();
} // namespace

} // namespace tallisk
