/*
 * Builds the memory objects of a project for the signed-in user: the local repository, the service
 * on top of it and, on request, a consolidator that works through past sessions. The two provider
 * families track the user, so a change of account rebuilds them, and they give null while nobody
 * is signed in. The two coroutines read the container once instead and give up quietly when
 * something they need is absent.
 */
#include "app/state/memory_providers.h"

#include "app/state/auth/auth_providers.h"
#include "app/state/auth/session_store_providers.h"
#include "app/state/sync/sync_service_providers.h"
#include "feature_flags.h"
#include "memdir/current_device.h"
#include "memdir/dream_digest.h"
#include "memdir/legacy_note_classifier.h"
#include "memdir/memory_local_data_source.h"
#include "memdir/memory_sync_service_hook.h"
#include "services/sync/dodedov_chat/session_paths.h"
#include "services/sync/dodedov_chat/session_store.h"
#include "utils/state/state_container.h"

namespace tallisk {

// Makes a new store at each call; sharing one per project is left to memoryRepositoryProvider.
std::shared_ptr<MemoryRepository> memoryStoreOf(const QString& userId, const QString& projectId)
{
    return std::make_shared<MemoryLocalDataSource>(&currentMemoryDevice, userId, projectId);
}

const ProviderFamily<std::shared_ptr<MemoryRepository>, QString> memoryRepositoryProvider{
    QStringLiteral("memoryRepositoryProvider"), [](StateContainer& c, const QString& projectId) -> std::shared_ptr<MemoryRepository> {
        const std::optional<QString> user = c.track(currentUserIdProvider).value();
        if (!user)
            return nullptr;
        // The device account is set before the store is made, so the store is not created under
        // the previous account.
        setMemoryDeviceAccount(*user);
        return memoryStoreOf(*user, projectId);
    }};

const ProviderFamily<std::shared_ptr<MemoryService>, QString> memoryServiceProvider{
    QStringLiteral("memoryServiceProvider"), [](StateContainer& c, const QString& projectId) -> std::shared_ptr<MemoryService> {
        std::shared_ptr<MemoryRepository> store = c.track(memoryRepositoryProvider(projectId));
        const std::optional<QString> user = c.track(currentUserIdProvider).value();
        if (!store || !user)
            return nullptr;
        std::shared_ptr<MemorySyncService> sync = c.track(memorySyncServiceProvider);
        std::shared_ptr<MemorySyncHook> hook;
        // Without a sync service the hook stays null and the memory service is still built, for
        // local use.
        if (sync)
            hook = std::make_shared<MemorySyncServiceHook>(sync);
        return std::make_shared<MemoryService>(projectId, store, hook, *user);
    }};

namespace {

// A free coroutine that takes the store by value, so its frame keeps the store alive while the id
// is awaited. No store means no id.
Task<std::optional<QString>> deviceIdOf(std::shared_ptr<SessionStore> store)
{
    if (!store)
        co_return std::nullopt;
    co_return co_await store->deviceId();
}

} // namespace

Task<void> ensureDeviceIdentity(StateContainer& container, QString projectId)
{
    std::shared_ptr<MemoryRepository> store;
    std::shared_ptr<SessionStore> sessions;
    // A provider that throws here ends the call without an error: the identity step is then simply
    // skipped.
    try {
        store = container.read(memoryRepositoryProvider(projectId));
        sessions = container.read(dodedovChatSessionStoreProvider);
    } catch (...) {
        co_return;
    }
    if (!store)
        co_return;
    std::function<Task<std::optional<QString>>()> loader = [sessions] { return deviceIdOf(sessions); };
    co_await ensureDeviceIdentity(std::move(loader), std::move(projectId), store);
}

// Gives null when the service, user, backend client, a valid project id or the transcripts folder
// is lacking. A missing session store is tolerated.
Task<std::shared_ptr<MemoryConsolidator>> buildMemoryConsolidator(StateContainer& container, MemoryConsolidatorInputs inputs)
{
    std::shared_ptr<MemoryService> service;
    std::optional<QString> user;
    std::shared_ptr<SessionStore> sessions;
    BackendClient* client = nullptr;
    // All container reads come before the first co_await, so the container is not touched after a
    // suspension.
    try {
        service = container.read(memoryServiceProvider(inputs.projectId));
        user = container.read(currentUserIdProvider).value();
        sessions = container.read(dodedovChatSessionStoreProvider);
        client = container.read(supabaseClientProvider);
    } catch (const std::exception&) {
        co_return nullptr;
    }
    if (!service || !user || !client || !SessionPaths::isValidProjectId(inputs.projectId))
        co_return nullptr;

    const AutoDreamConfig config = getAutoDreamConfig();
    QString deviceId;
    if (sessions) {
        // Cancellation must pass through to the caller; another standard exception only leaves the
        // id empty, and the key below falls back to the user id.
        try {
            deviceId = co_await sessions->deviceId();
        } catch (const CancelledError&) {
            throw;
        } catch (const std::exception&) {
        }
    }
    QString transcripts;
    try {
        transcripts = SessionPaths::ensureProjectDir(*user, inputs.projectId);
    } catch (const std::exception&) {
        co_return nullptr;
    }
    std::shared_ptr<DreamEvidence> evidence = inputs.evidence ? inputs.evidence : std::make_shared<DreamEvidence>();

    MemoryConsolidator::Options o;
    o.prefixBuilder = inputs.prefixBuilder;
    o.runner = inputs.runner;
    o.gateway = std::make_shared<BackendConsolidationGateway>(client);
    // Device id "d1" gives "app-d1"; without one, user "u1" gives "app-u1".
    o.deviceKey = QStringLiteral("app-") + (deviceId.isEmpty() ? *user : deviceId);
    o.memoryDir = service->memoryDirPath();
    o.transcriptsDir = transcripts;
    o.conversationLister = inputs.conversationLister;
    // A lister from the caller wins; the default looks through the same transcripts folder that
    // the digest builder uses.
    if (!o.conversationLister)
        o.conversationLister = [transcripts](QDateTime since) { return listSessionsTouchedSince(transcripts, since); };
    o.currentConversationId = inputs.conversationId;
    o.digestBuilder = [sessions, evidence, transcripts](QStringList ids, QDateTime since) {
        return buildDreamDigestFromStore(sessions, std::move(ids), std::move(since), evidence, transcripts);
    };
    // Copied out because o is moved into the consolidator at the end, so the closure must not
    // refer to it.
    const QString memoryDir = o.memoryDir;
    o.preRun = [memoryDir, service]() -> Task<void> {
        // Passes the path of a note the classification writes back to the service, so the service
        // hears of it as a written note.
        NoteWrittenCallback written = [service](QString path) { return service->onMemoryNoteWritten(std::move(path)); };
        co_await classifyLegacyNotes(memoryDir, std::move(written));
    };
    o.minHours = config.minHours;
    o.minSessions = config.minSessions;
    o.maxTurns = config.maxTurns;
    // Both switches must be on. The consolidator is built even when they are off, and carries the
    // result as an option.
    o.enabled = isAutoDreamEnabled() && isAutoMemoryEnabled();
    o.taskHooks = inputs.taskHooks;
    o.usageSnapshot = inputs.usageSnapshot;
    if (inputs.logEvent) {
        auto log = inputs.logEvent;
        o.logEvent = [log](const QString& name, const Json& fields) {
            // The fields arrive as const, so a copy takes the extra entry; it replaces a "mobile"
            // value already there.
            Json withPlatform = fields;
            withPlatform["mobile"] = false;
            log(name, withPlatform);
        };
    }
    co_return std::make_shared<MemoryConsolidator>(std::move(o));
}

} // namespace tallisk
