// Loading and paging a conversation's history, and rewind and redo.
#include "app/chat_session/dodedov_chat_session_controller.h"

#include "app/chat_session/chat_session_providers.h"
#include "app/chat_session/composer_draft_store.h"
#include "app/dodedov_chat/dodedov_chat_repository_provider.h"
#include "app/state/ai_service_provider.h"
#include "app/state/auth/auth_providers.h"
#include "app/state/auth/session_store_providers.h"
#include "app/state/conversation/conversation_sources.h"
#include "app/state/model_providers.h"
#include "app/state/permission_context_providers.h"
#include "app/state/persona_providers.h"
#include "app/state/skill_registry_providers.h"
#include "app/state/session_scope_providers.h"
#include "app/state/shared_ui_state.h"
#include "query_engine/ai_service.h"
#include "query_engine/personas.h"
#include "services/sync/dodedov_chat/session_metadata_cache.h"
#include "services/dodedov_chat/normalized_row.h"
#include "services/state/session_scope.h"
#include "services/sync/dodedov_chat/session_store.h"
#include "tasks/old_task_outputs.h"
#include "utils/i18n/i18n.h"
#include "utils/messages.h"
#include "utils/permissions/permission_request.h"
#include "utils/state/async_value.h"
#include "utils/state/state_container.h"

#include <stdexcept>

namespace tallisk {

namespace {

// The first load asks for this many rows, and each older page raises the limit by the same amount.
// There is no offset: a larger limit reads the whole window again.
constexpr int kPageSize = 50;

// The filters can drop rows, so callers decide whether more history exists from the raw page size,
// not from the length of this result.
QList<MessagePtr> displayed(const QList<MessagePtr>& page) { return filterUnresolvedToolUses(filterTranscriptView(page)); }

// Returns the position of the first match, or -1. Callers cut lists with the result, so they test
// for a negative value first.
qsizetype indexOfUuid(const QList<MessagePtr>& messages, const QString& uuid)
{
    for (qsizetype i = 0; i < messages.size(); ++i)
        if (messages[i]->uuid == uuid)
            return i;
    return -1;
}

std::logic_error notInConversation() { return std::logic_error(I(QStringLiteral("The rewind target is no longer in this conversation")).toStdString()); }

} // namespace

// isBusy is not part of this test, so callers that must also keep out of a running turn check it
// separately.
bool DodedovChatSessionController::quiet() const
{
    return !rewindInProgress_ && !sendInFlight_ && !state_->pendingPermission && !hasLivePermissionRequest();
}

// The caller passes the generation it was given. After the read it is compared with
// loadGeneration_, so a load overtaken by a newer load or by a rewind shows nothing. When the
// session is not quiet the method returns before touching the state.
Task<void> DodedovChatSessionController::loadMessages(int generation)
{
    co_await tasks_.enter();
    if (!quiet())
        co_return;
    isLoadingMessages_ = true;
    // A hook may ask while the history loads; its question must outlive the reload.
    auto cleared = std::make_shared<ChatState>();
    cleared->hookPrompt = state_->hookPrompt;
    state_ = cleared;
    Q_EMIT changed();
    try {
        std::shared_ptr<DodedovChatRepository> repo = container_.read(dodedovChatRepositoryProvider);
        const QList<MessagePtr> page = co_await repo->listMessages(sessionId_, kPageSize);
        // The conditions are tested again because a send, a rewind or a permission question may
        // have started while the rows were read, and replacing the state then would wipe it.
        if (generation == loadGeneration_ && quiet() && isAlive() && !state_->isBusy) {
            auto fresh = std::make_shared<ChatState>();
            fresh->messages = displayed(page);
            // A full page is taken to mean there may be more. A conversation of exactly 50 rows
            // therefore reports more once; with a limit of 100 the next read still returns 50, and
            // 50 >= 100 ends the paging.
            fresh->hasMoreHistory = page.size() >= kPageSize;
            // Read from state_ again, not from the earlier copy, since a hook may have asked or
            // been answered during the wait.
            fresh->hookPrompt = state_->hookPrompt;
            state_ = fresh;
            Q_EMIT changed();
            co_await restorePersona(fresh->messages);
            // Spawned, not awaited, so the messages are shown without waiting for the full chain.
            // Passing nullopt makes restoreFromEntries read that chain from the store.
            if (isAlive())
                tasks_.spawn([this] { return restoreFromEntries(std::nullopt); }, "chat history restore");
            if (isAlive() && !learntOldOutputs_) {
                // Set before the task starts, so later reloads of this controller do not start it
                // again, even if the first attempt fails.
                learntOldOutputs_ = true;
                tasks_.spawn([this] { return learnOldOutputs(); }, "old task outputs");
            }
        }
    } catch (const CancelledError&) {
        // The controller is gone: nothing of it may be touched.
        throw;
    } catch (...) {
        // The list was already cleared above, so a failed load leaves it empty with the error set.
        // An empty list is also what lets refreshIfIdle try again.
        if (isAlive() && generation == loadGeneration_ && quiet())
            publish({.isBusy = false, .error = ChatError(std::current_exception()), .isLoadingHistory = false});
    }
    isLoadingMessages_ = false;
}

namespace {

// A failed preference write only means the next start picks another persona.
Task<void> quietly(Task<void> write)
{
    // Taking the task by value keeps it in this coroutine's frame until the write ends, as nothing
    // else holds it once it is detached.
    try {
        co_await std::move(write);
    } catch (...) {
    }
}

} // namespace

Task<std::optional<LogOption>> DodedovChatSessionController::cachedMetadata()
{
    std::shared_ptr<SessionMetadataCache> cache = container_.read(dodedovChatSessionMetadataCacheProvider);
    if (!cache)
        co_return std::nullopt;
    co_return co_await cache->getById(sessionId_);
}

QString DodedovChatSessionController::activeProjectId() const
{
    const auto& sources = container_.read(conversationSourcesProvider);
    // The fallback id covers both a missing sources object and one whose callback is not set.
    return sources && sources->activeProjectId ? sources->activeProjectId() : QStringLiteral("default-sandbox");
}

void DodedovChatSessionController::rememberPersona(const QString& projectId, const QString& personaId)
{
    const std::optional<QString>& user = container_.read(currentUserIdProvider).value();
    // Detached, so the caller neither waits for the write nor sees it fail.
    if (user && !user->isEmpty())
        spawnDetached(quietly(LastUsedPersonaStore::write(*user, projectId, personaId)), "last used persona");
}

// The conversation's persona: the one its metadata names, else the newest message's.
Task<void> DodedovChatSessionController::restorePersona(QList<MessagePtr> shown)
{
    const std::optional<LogOption> meta = co_await cachedMetadata();
    if (!isAlive())
        co_return;
    std::optional<QString> persona = meta ? meta->personaId : std::nullopt;
    // Walks from the newest message back and stops at the first id found. With ids x, none, y,
    // none it skips the last message and takes y. When the metadata names a persona the loop does
    // not run at all.
    for (qsizetype i = shown.size() - 1; i >= 0 && !persona; --i)
        persona = shown[i]->personaId;
    std::shared_ptr<SessionPersonaController> personas = container_.read(dodedovChatSessionActivePersonaIdProvider(sessionId_));
    if (persona && !persona->isEmpty())
        personas->select(*persona);
    // The persona is remembered under the conversation's own project when the metadata names one,
    // which may differ from the project now active.
    const QString project = meta && meta->projectId && !meta->projectId->isEmpty() ? *meta->projectId : activeProjectId();
    // Stores the controller's current value, not the local persona, so there is something to
    // remember even when neither metadata nor messages named one.
    rememberPersona(project, personas->value());
}

Task<void> DodedovChatSessionController::hydrateModel()
{
    co_await tasks_.enter();
    try {
        const std::optional<LogOption> meta = co_await cachedMetadata();
        if (isAlive() && meta && meta->modelId && !meta->modelId->isEmpty())
            container_.read(sessionModelIdProvider(sessionId_)).hydrate(*meta->modelId);
    } catch (...) {
        // the conversation opens on the current model
    }
}

Task<void> DodedovChatSessionController::rememberAsLastOpened()
{
    co_await tasks_.enter();
    const std::optional<QString>& user = container_.read(currentUserIdProvider).value();
    if (sessionId_.isEmpty() || !isAlive() || !user || user->isEmpty())
        co_return;
    // Persona and active project are copied before the wait below, so both writes carry the same
    // persona even if the user switches meanwhile.
    const QString persona = container_.read(dodedovChatSessionActivePersonaIdProvider(sessionId_))->value();
    const QString active = activeProjectId();
    rememberPersona(active, persona);
    container_.invalidate(activePersonaIdProvider);
    const std::optional<LogOption> meta = co_await cachedMetadata();
    // A second write happens just when the conversation belongs to another project. With active
    // project a and conversation project b, both get the persona; with a and a, the first write is
    // enough.
    if (isAlive() && meta && meta->projectId && !meta->projectId->isEmpty() && *meta->projectId != active)
        rememberPersona(*meta->projectId, persona);
}

// Waits for the message load first, then for the photo number scan. A step that was not started or
// has already completed is skipped, so the call can return at once.
Task<void> DodedovChatSessionController::waitForInitialMessageLoad()
{
    for (const std::optional<Completer<void>>* step : {&initialLoad_, &imageIndexScan_}) {
        if (!*step || (*step)->isCompleted())
            continue;
        const SharedFuture<void> done = (*step)->future();
        co_await done;
    }
}

// Takes the current generation without raising it, so an older page gives way to a reload or a
// rewind instead of overtaking one.
Task<void> DodedovChatSessionController::loadOlderMessages()
{
    co_await tasks_.enter();
    if (!quiet() || state_->isBusy || state_->isLoadingHistory || !state_->hasMoreHistory || sessionId_.isEmpty())
        co_return;
    const int generation = loadGeneration_;
    const int limit = state_->loadedLimit + kPageSize;
    // This flag is also the guard tested at the top: a second request made while the page loads
    // returns immediately.
    publish({.isLoadingHistory = true, .clearError = true});
    try {
        std::shared_ptr<DodedovChatRepository> repo = container_.read(dodedovChatRepositoryProvider);
        const QList<MessagePtr> page = co_await repo->listMessages(sessionId_, limit);
        if (!isAlive() || generation != loadGeneration_)
            co_return;
        // A turn or a question began during the read, so the page may lack its messages. It is
        // dropped, but the flag is cleared; loadedLimit stays as it was, so the next request asks
        // for the same window.
        if (!quiet() || state_->isBusy) {
            publish({.isLoadingHistory = false});
            co_return;
        }
        // The new page replaces the list instead of being joined to it. With a limit of 100, 100
        // rows mean there may be more, while 73 mean the start was reached.
        publish({.messages = displayed(page), .loadedLimit = limit, .hasMoreHistory = page.size() >= limit, .isLoadingHistory = false});
    } catch (...) {
        if (isAlive() && generation == loadGeneration_)
            publish({.error = ChatError(std::current_exception()), .isLoadingHistory = false});
    }
}

// Loads just for a conversation that shows no messages, so a refresh cannot replace a list already
// on screen.
Task<void> DodedovChatSessionController::refreshIfIdle()
{
    co_await tasks_.enter();
    if (!isAlive() || sessionId_.isEmpty() || rewindInProgress_ || sendInFlight_ || isLoadingMessages_ || state_->isBusy ||
        state_->pendingPermission || !state_->messages.isEmpty())
        co_return;
    // Raising the generation first makes the results of loads still under way stale.
    co_await loadMessages(++loadGeneration_);
}

// Finds the next free photo number. The full saved chain is read, not the shown page, because a
// photo with a higher number may lie outside that page.
Task<void> DodedovChatSessionController::initImageIndex()
{
    co_await tasks_.enter();
    std::shared_ptr<SessionStore> store = container_.read(dodedovChatSessionStoreProvider);
    if (!store)
        co_return;
    try {
        const QList<MessagePtr> chain = co_await store->loadSession(sessionId_);
        int largest = 0;
        // The kind test is what makes the cast to UserMessage valid.
        for (const MessagePtr& m : chain)
            if (m->kind() == MessageKind::user)
                if (const auto& refs = static_cast<const UserMessage*>(m.get())->photoRefs)
                    for (const ChatImageRef& r : *refs)
                        largest = std::max(largest, r.index);
        // Photos attached while the transcript was read already have their numbers.
        for (const ChatImageRef& r : container_.read(pendingRefsProvider(sessionId_))->value())
            largest = std::max(largest, r.index);
        // With 3 as the highest saved number, 5 as the highest pending one and the cursor at 1,
        // the cursor becomes 6. Taking the maximum keeps it from moving back if it advanced during
        // the read.
        imageIndexCursor_ = std::max(imageIndexCursor_, largest + 1);
    } catch (...) {
    }
}

// The snipped ids and the invoked skills follow the chain the conversation continues from.
Task<void> DodedovChatSessionController::restoreFromEntries(std::optional<QList<MessagePtr>> entries)
{
    co_await tasks_.enter();
    // Captured on entry, so a reload or rewind that begins during the read discards this result
    // instead of having its own overwritten.
    const int generation = loadGeneration_;
    try {
        if (!entries) {
            std::shared_ptr<SessionStore> store = container_.read(dodedovChatSessionStoreProvider);
            if (!store)
                co_return;
            entries = co_await store->loadSession(sessionId_);
        }
        if (!isAlive() || generation != loadGeneration_)
            co_return;
        const QSet<QString> snipped = SessionStore::collectSnippedUuids(*entries);
        // The set is replaced, not merged, so ids that came from entries cut off by a rewind do
        // not linger.
        scope_->snippedUuids = snipped;
        // Services hold their own set and must get the same one as the scope. The weak pointers
        // may have expired, in which case they are skipped.
        for (const std::weak_ptr<AiService>& weak : boundServices_)
            if (std::shared_ptr<AiService> service = weak.lock())
                service->snippedUuids() = snipped;
        restoreInvokedSkillsFromMessages(*entries, scope_->skillState);
    } catch (...) {
    }
}

Task<void> DodedovChatSessionController::learnOldOutputs()
{
    co_await tasks_.enter();
    try {
        // Copied, not referenced, because the value is needed after the waits below, when the
        // provider may hold another user.
        const std::optional<QString> user = container_.read(currentUserIdProvider).value();
        std::shared_ptr<SessionStore> store = container_.read(dodedovChatSessionStoreProvider);
        if (!user || user->isEmpty() || !store)
            co_return;
        const QString id = sessionId_;
        const QString userId = *user;
        Task<ResolvedProject> resolving = resolveConversationProject(container_, id);
        const ResolvedProject project = co_await std::move(resolving);
        if (!isAlive())
            co_return;
        Task<QString> reading = store->readRawJsonl(id);
        QString transcript = co_await std::move(reading);
        if (!isAlive())
            co_return;
        // Named first: g++ 12 destroys a temporary inside a co_await expression twice.
        const QString projectId = project.id();
        Task<void> learning = learnOldTaskOutputs(userId, projectId, id, std::move(transcript));
        co_await std::move(learning);
    } catch (const CancelledError&) {
        throw;
    } catch (...) {
        // Without them, those old outputs are asked for as before.
    }
}

Task<QString> DodedovChatSessionController::reloadPlugins()
{
    co_await tasks_.enter();
    const std::optional<QString> user = container_.read(currentUserIdProvider).value();
    if (!user || user->isEmpty())
        co_return I(QStringLiteral("Not signed in: the plugins cannot be reloaded"));
    std::shared_ptr<Notifier<int>> tick = container_.read(skillReloadTickProvider);
    // Adding one makes the value differ from the previous one on each call, so a repeated reload
    // still counts as a change.
    tick->set(tick->value() + 1);
    // Reported only once the reload has finished: a command that runs next sees the new skills.
    (void)co_await firstAsyncData(container_, skillRegistryProvider(sessionId_));
    co_return I(QStringLiteral("Plugins reloaded"));
}

// --- rewind and redo

Task<void> DodedovChatSessionController::restoreForRewind(std::function<Task<void>()> restoreCode, std::shared_ptr<const UserMessage> target)
{
    co_await tasks_.enter();
    // A loop, not a single test: when several rewinds wait for the same one, the first to wake
    // starts its own, and the others must wait again.
    while (rewindDone_) {
        const SharedFuture<void> earlier = rewindDone_->future();
        co_await earlier;
    }
    if (!isAlive())
        co_return;
    // Checked before anything is stopped, so a stale target fails with the running turn untouched.
    // The check is repeated later because the list can change while the turn winds down.
    if (target && indexOfUuid(state_->messages, target->uuid) < 0)
        throw notInConversation();
    Completer<void> done;
    // The member and the local completer share one result. The local one is still there to
    // complete after the member has been reset.
    rewindDone_ = done;
    rewindInProgress_ = true;
    ++loadGeneration_;
    ++turnEpoch_;
    // The failure is kept and thrown again at the end, so the flags are cleared and waiters
    // released on failure just as on success.
    std::exception_ptr failure;
    try {
        // The order matters: cancel the turn, let the send and the queue finish, then let pending
        // writes reach the store. Cutting the chain earlier could miss entries still being
        // written.
        cancelTurn();
        if (sendIdle_) {
            const SharedFuture<void> idle = sendIdle_->future();
            co_await idle;
        }
        if (queueDrained_ && isAlive()) {
            const SharedFuture<void> drained = queueDrained_->future();
            co_await drained;
        }
        co_await waitForPersist();
        std::shared_ptr<SessionStore> store = isAlive() ? container_.read(dodedovChatSessionStoreProvider) : nullptr;
        if (store)
            co_await store->drainWrites(sessionId_);
        // Runs before the conversation is cut, so if it throws, the messages stay whole. An empty
        // function skips this step and a null target skips the next, which allows rewinding either
        // one alone.
        if (isAlive() && restoreCode)
            co_await restoreCode();
        if (isAlive() && target)
            co_await rewindStoppedConversationTo(target);
    } catch (...) {
        failure = std::current_exception();
    }
    rewindInProgress_ = false;
    // Reset before completing, so a waiting rewind that wakes finds no rewind in progress and can
    // leave its loop.
    rewindDone_.reset();
    done.complete();
    if (isAlive())
        kickQueueProcessor();
    if (failure)
        std::rethrow_exception(failure);
}

Task<void> DodedovChatSessionController::rewindStoppedConversationTo(std::shared_ptr<const UserMessage> target)
{
    const QList<MessagePtr> before = state_->messages;
    const qsizetype at = indexOfUuid(before, target->uuid);
    if (at < 0)
        throw notInConversation();
    // The target itself is removed too, since its text goes back to the composer. For messages a,
    // b, c, d and target c, at is 2 and a, b are kept.
    const QList<MessagePtr> kept = before.mid(0, at);
    std::shared_ptr<SessionStore> store = container_.read(dodedovChatSessionStoreProvider);
    RedoRewind redo;
    redo.messages = before;
    redo.sessionMode = scope_->permissionMode();
    QList<MessagePtr> entries = kept;
    if (store) {
        // The pin flag is stored apart from the tail because a pin can itself be empty, after a
        // rewind to the very first message. Redo must tell that from having no pin.
        redo.hadTailPin = store->hasActiveTailOverride(sessionId_);
        redo.previousTail = store->activeTailFor(sessionId_);
        const QList<MessagePtr> chain = co_await store->loadSession(sessionId_);
        if (!isAlive())
            co_return;
        // The target is looked up again because the shown list is a filtered page and its
        // positions differ from the chain's: index 2 on screen may be index 60 here. A missing
        // target throws before the tail, draft or state has changed.
        const qsizetype found = indexOfUuid(chain, target->uuid);
        if (found < 0)
            throw std::logic_error(I(QStringLiteral("The rewind target is not in the saved conversation chain")).toStdString());
        entries = chain.mid(0, found);
        // The conversation now continues from the entry before the target. With found at 0 there
        // is none, so the tail is pinned to nothing and the next message starts the chain.
        store->setActiveTail(sessionId_, found > 0 ? std::optional<QString>(chain[found - 1]->uuid) : std::nullopt);
    }
    redo.prePlanMode = scope_->prePlanMode();
    // A rewind over one not yet redone: the draft kept aside is still the one the user typed.
    RedoSlot& slot = *container_.read(pendingRedoProvider(sessionId_));
    if (!slot.record)
        container_.read(composerDraftStoreProvider)->keepForRedo(sessionId_);
    else
        container_.read(composerDraftStoreProvider)->keepEditsForRedo(sessionId_, slot.put);
    // One level of redo is kept. After rewinding from 10 messages to 6 and then to 2, redo brings
    // back the 6.
    slot.record = redo;
    publish({.messages = kept, .isBusy = false, .isLoadingHistory = false, .iterationDurations = QMap<int, qint64>(),
             .activeHookLabels = QStringList(), .clearBashMode = true, .clearError = true, .clearHookPrompt = true, .clearLiveBudget = true,
             .clearPendingPermission = true, .clearStreaming = true});
    // A message without a stored mode leaves the current one alone. When the mode does change, the
    // pre-plan mode is dropped, as it belonged to the stretch being removed.
    if (target->permissionMode && scope_->permissionMode() != target->permissionMode) {
        scope_->setSessionMode(target->permissionMode);
        scope_->setPrePlanMode(std::nullopt);
        container_.read(sessionModeUiProvider(sessionId_))->set(scope_->permissionMode());
    }
    // The cut chain is passed in, so the store is not read again. Without a store, the kept shown
    // messages serve instead.
    co_await restoreFromEntries(entries);
    if (!isAlive())
        co_return;
    container_.read(pendingRefsProvider(sessionId_))->set(target->photoRefs.value_or(QList<ChatImageRef>()));
    container_.read(pendingFilesProvider(sessionId_))->set(target->fileRefs.value_or(QList<ChatFileRef>()));
    // The composer gets the line as it was typed, not its stored tag form.
    container_.read(pendingInputProvider(sessionId_)).set(textForResubmit(*target));
    // Records exactly what was just put in the composer, so that a later rewind or redo can tell
    // the user's own edits from the restored line.
    slot.put = ComposerDraftRecord{};
    slot.put.text = textForResubmit(*target);
    slot.put.images = target->photoRefs.value_or(QList<ChatImageRef>());
    slot.put.files = target->fileRefs.value_or(QList<ChatFileRef>());
}

Task<void> DodedovChatSessionController::redoRewind()
{
    co_await tasks_.enter();
    RedoSlot& slot = *container_.read(pendingRedoProvider(sessionId_));
    if (!slot.record)
        co_return;
    // A copy, because it must stay whole through the steps below while the slot is emptied at the
    // end.
    const RedoRewind redo = *slot.record;
    if (std::shared_ptr<SessionStore> store = container_.read(dodedovChatSessionStoreProvider)) {
        // Puts the store back as it was before the rewind: the earlier pin, even an empty one, or
        // no pin at all. Code files changed by the rewind are not touched here.
        if (redo.hadTailPin)
            store->setActiveTail(sessionId_, redo.previousTail);
        else
            store->clearActiveTail(sessionId_);
    }
    publish({.messages = redo.messages, .isBusy = false, .iterationDurations = QMap<int, qint64>(), .clearPendingPermission = true,
             .clearStreaming = true});
    scope_->setSessionMode(redo.sessionMode);
    scope_->setPrePlanMode(redo.prePlanMode);
    container_.read(sessionModeUiProvider(sessionId_))->set(scope_->permissionMode());
    container_.read(pendingInputProvider(sessionId_)).set(std::nullopt);
    // The rewound message leaves the composer; what the user had typed before comes back whole,
    // and so does whatever was typed over the rewound line since.
    container_.read(composerDraftStoreProvider)->restoreKeptForRedo(sessionId_, slot.put);
    // Emptying the slot makes a second redo a no-op, and makes the next rewind set aside a fresh
    // draft.
    slot.record.reset();
    // Reads the chain from the store, so it must come after the tail was put back; otherwise the
    // snipped ids and skills would follow the shortened chain.
    tasks_.spawn([this] { return restoreFromEntries(std::nullopt); }, "chat redo restore");
}

} // namespace tallisk
