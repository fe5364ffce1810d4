/*
 * Builds the conversation storage of the current user: metadata cache, transcript store, clean-up
 * and the hook that reports changed transcripts to the sync. Each provider tracks the user id or
 * the sync service it depends on, and yields null or an empty function when that is absent. The
 * sync is held weakly by the closures made here, so none of them keeps it alive after sign-out. A
 * missing backend client does not prevent the store from being built.
 */
#include "app/state/auth/session_store_providers.h"

#include "app/chat_session/chat_session_providers.h"

#include "app/components/app_toast.h"
#include "app/state/auth/auth_providers.h"
#include "app/state/auth/local_database_provider.h"
#include "app/state/sync/sync_service_providers.h"
#include "platform/backend/backend_client.h"
#include "platform/backend/backend_http.h"
#include "platform/device_info.h"
#include "platform/secure_store.h"
#include "services/sync/dodedov_chat/session_cleanup.h"
#include "services/sync/dodedov_chat/session_metadata_cache.h"
#include "services/sync/dodedov_chat/session_store.h"
#include "utils/i18n/i18n.h"
#include "utils/state/state_container.h"
#include "utils/time.h"

#include <QtCore/QPointer>
#include "services/diagnostics/diagnostic_configuration_observer.h"

namespace tallisk {

namespace {

constexpr int kSetAsideNoticeMs = 8000;

// The sync may be gone (sign-out) by the time a change is reported; then nothing is marked.
Task<void> markDirtyIfAlive(std::weak_ptr<SessionSyncService> weak, QString sessionId)
{
    // The locked pointer lives in the coroutine's frame, so the sync stays alive until markDirty
    // has finished. Both parameters are taken by value for the same reason: the caller's copies
    // may be gone by then.
    if (auto sync = weak.lock())
        co_await sync->markDirty(std::move(sessionId));
}

SecureStore& secureStoreOrMemory()
{
    // Held by the process until it ends; start-up sets it before any account is built.
    return *applicationSecureStore();
}

DeviceInfo& deviceInfo()
{
    // Made at the first call and kept until the process ends, so the reference given to a store
    // stays valid across changes of account.
    static const std::unique_ptr<DeviceInfo> info = createDeviceInfo();
    return *info;
}

std::optional<QString> signedInUser(StateContainer& c)
{
    return c.track(currentUserIdProvider).value();
}

} // namespace

// Gives other files the store that the session store uses, so both work on the same one. It must
// not be called before start-up has set the application's store.
SecureStore& processSecureStoreOrMemory()
{
    return secureStoreOrMemory();
}

const Provider<std::shared_ptr<SessionMetadataCache>> dodedovChatSessionMetadataCacheProvider{
    QStringLiteral("dodedovChatSessionMetadataCacheProvider"), [](StateContainer& c) -> std::shared_ptr<SessionMetadataCache> {
        const std::optional<QString> user = signedInUser(c);
        std::shared_ptr<LocalDatabase> db = c.track(localDatabaseProvider);
        // Both are needed: the rows live in the database and are kept under the user's id.
        if (!user || !db)
            return nullptr;
        return std::make_shared<DriftSessionMetadataCache>(std::move(db), *user);
    }};

const Provider<std::shared_ptr<SessionStore>> dodedovChatSessionStoreProvider{
    QStringLiteral("dodedovChatSessionStoreProvider"), [](StateContainer& c) -> std::shared_ptr<SessionStore> {
        const std::optional<QString> user = signedInUser(c);
        if (!user)
            return nullptr;
        // The metadata cache may be null here, when a user is known but the database is not open;
        // the store is built all the same.
        auto store = std::make_shared<SessionStore>(*user, c.track(dodedovChatSessionMetadataCacheProvider), secureStoreOrMemory(),
                                                    deviceInfo());
        BackendClient* client = nullptr;
        try {
            client = c.read(supabaseClientProvider);
        } catch (const std::logic_error&) {
            // No backend in this process: lines go without the backend's time.
        }
        // The offset is asked for at each call, not fixed now, because it may become known only
        // later. The guarded pointer covers a client destroyed before the store; an unknown offset
        // is reported as none, not as zero.
        if (client)
            store->setBackendOffset([client = QPointer<BackendClient>(client)]() -> std::optional<qint64> {
                if (!client)
                    return std::nullopt;
                const BackendClockOffset offset = client->http().clockOffsetAgainst(Clock::system());
                return offset.isKnown() ? std::optional<qint64>(offset.ms()) : std::nullopt;
            });
        // The store tells each damaged conversation once: with no window up, the notice waits for one.
        store->setSetAsideNotice([](const QStringList&) {
            showBackgroundNotice(QStringLiteral("conversation.line_set_aside"), [] {
                return I(QStringLiteral("A damaged line of a conversation could not be read and was set aside; "
                                        "the rest of the conversation is kept"));
            }, AppToastOptions{.type = AppToastType::warning, .durationMs = kSetAsideNoticeMs});
        });
        return store;
    }};

const Provider<std::shared_ptr<SessionCleanup>> dodedovChatSessionCleanupProvider{
    QStringLiteral("dodedovChatSessionCleanupProvider"), [](StateContainer& c) -> std::shared_ptr<SessionCleanup> {
        const std::optional<QString> user = signedInUser(c);
        if (!user)
            return nullptr;
        // Only what the sync's record says the backend holds ages out; without a sync, nothing does.
        std::weak_ptr<SessionSyncService> sync = c.track(dodedovChatSessionSyncServiceProvider);
        // The clean-up asks later, when c is no longer in scope as a parameter, so the container's
        // address is kept; the container must outlive every such call.
        StateContainer* container = &c;
        TranscriptAcknowledgementsFn acknowledgements = [sync, container](QStringList ids) -> Task<TranscriptAcknowledgements> {
            TranscriptAcknowledgements out;
            // The local strong pointer keeps the sync alive across the wait. If it is already
            // gone, out stays empty apart from the ids added below.
            if (std::shared_ptr<SessionSyncService> s = sync.lock())
                out = co_await s->acknowledgements(ids);
            // Open here, it may be written to at any moment: a removed file would come back
            // holding only the next turn.
            const QString open = container->read(currentDodedovChatIdProvider)->value();
            // Read after the wait, so a conversation opened meanwhile counts. With ids a, b and c,
            // where b is open and c has a live controller, b and c become pending whatever the
            // sync answered.
            for (const QString& id : ids)
                if (id == open || liveChatController(*container, id))
                    out.pending.insert(id);
            co_return out;
        };
        return std::make_shared<SessionCleanup>(*user, c.track(dodedovChatSessionMetadataCacheProvider), std::move(acknowledgements),
                                                Clock::system());
    }};

// The value is a function, not a service. It is empty without a sync, so a caller has to test it
// before calling.
const Provider<SessionStoreDodedovChatRepository::MarkDirty> dodedovChatSyncServiceProvider{
    QStringLiteral("dodedovChatSyncServiceProvider"), [](StateContainer& c) -> SessionStoreDodedovChatRepository::MarkDirty {
        std::shared_ptr<SessionSyncService> sync = c.track(dodedovChatSessionSyncServiceProvider);
        if (!sync)
            return {};
        std::weak_ptr<SessionSyncService> weak = sync;
        return [weak](QString sessionId) { return markDirtyIfAlive(weak, std::move(sessionId)); };
    }};

namespace {
// Runs during static initialisation and must stay below the definition of
// dodedovChatSessionStoreProvider, which it passes on.
[[maybe_unused]] const bool storeHeld = [] {
    DiagnosticConfigurationObserver::instance()->holdWeakly(dodedovChatSessionStoreProvider);
    return true;
}();
} // namespace

} // namespace tallisk
