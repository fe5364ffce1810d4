/*
 * Keeps the conversation list in memory in step with the session store and tells listeners when it
 * changes. Creating, renaming, pinning and deleting go to the repository first and then patch the
 * list through set(), which counts the edit so that a refresh already reading knows its result is
 * stale. At start the sweep of unused conversations runs before the first refresh; a timer repeats
 * the refresh from then on. Coroutines suspend at each co_await, so values such as the list and
 * the selection are read again afterwards instead of being carried across. The providers at the
 * end publish the whole list and a view narrowed to the active project.
 */
#include "app/chat_session/dodedov_chats_notifier.h"

#include "app/chat_session/chat_session_providers.h"
#include "app/chat_session/composer_draft_store.h"
#include "app/components/app_toast.h"
#include "app/chat_session/dodedov_chat_session_controller.h"
#include "app/dodedov_chat/dodedov_chat_repository_provider.h"
#include "app/state/auth/auth_providers.h"
#include "app/state/conversation/conversation_sources.h"
#include "app/state/cron_providers.h"
#include "app/state/auth/session_store_providers.h"
#include "app/state/project_providers.h"
#include "app/state/sync/sync_service_providers.h"
#include "services/sync/dodedov_chat/session_store.h"
#include "utils/shown_failure.h"
#include "utils/error.h"
#include "utils/exception_text.h"
#include "utils/i18n/i18n.h"
#include "utils/state/state_container.h"
#include "services/diagnostics/diagnostic_configuration_observer.h"

#include <QtCore/QDateTime>
#include <QtCore/QScopeGuard>

#include <algorithm>
#include <stdexcept>

namespace tallisk {

namespace {

const QString kDefaultSandbox = QStringLiteral("default-sandbox");

// A missing user id and an empty one both count as signed out. createInProject relies on this
// check before it dereferences the id.
bool signedIn(StateContainer& c)
{
    const std::optional<QString> user = c.read(currentUserIdProvider).value();
    return user && !user->isEmpty();
}

// Does nothing unless the conversation has an active turn and a live controller. Both callers run
// it ahead of evictChatConversation, because cancelling goes through that controller.
void stopConversation(StateContainer& c, const QString& id)
{
    if (c.read(activeTurnsProvider)->value().contains(id))
        if (std::shared_ptr<DodedovChatSessionController> controller = liveChatController(c, id))
            controller->cancelTurn();
}

void showNotice(const QString& text)
{
    // With no window to carry it, the notice is dropped.
    if (QWidget* window = backgroundNoticeWindow())
        AppToast::showOnOverlay(window->window(), text, AppToastOptions{.type = AppToastType::warning});
}

} // namespace

// A null or empty project id means the default sandbox, so filtering by "default-sandbox" also
// finds conversations that carry no project at all.
QString effectiveProjectId(const ConversationEntity& conversation)
{
    return conversation.projectId && !conversation.projectId->isEmpty() ? *conversation.projectId : kDefaultSandbox;
}

DodedovChatsNotifier::DodedovChatsNotifier(StateContainer& container) : container_(container)
{
    // The creation count at start is the baseline that lets the sweep recognise conversations made
    // during this run. It means something only for this same store object, hence the remembered
    // pointer, which does not keep the store alive.
    if (std::shared_ptr<SessionStore> store = container_.read(dodedovChatSessionStoreProvider)) {
        startStore_ = store;
        startCreations_ = store->creationCount();
    }
    refreshTimer_.setInterval(30000);
    // A tick comes every 30 seconds whether or not the previous refresh has finished; refresh()
    // sorts out overlapping reads by their numbers.
    connect(&refreshTimer_, &QTimer::timeout, this, [this] { tasks_.spawn([this] { return refresh(); }, "conversation list refresh"); });
    refreshTimer_.start();
    tasks_.spawn([this] { return load(); }, "conversation list load");
}

Task<void> DodedovChatsNotifier::load()
{
    co_await tasks_.enter();
    // Swept first so that the first list shown no longer has the removed entries. The sweep
    // swallows its own failures, so the refresh still follows.
    co_await sweepEmptyShells();
    co_await refresh();
}

// A conversation created and never used holds only its project line; it goes at the next start.
Task<void> DodedovChatsNotifier::sweepEmptyShells()
{
    co_await tasks_.enter();
    std::shared_ptr<SessionStore> store = container_.read(dodedovChatSessionStoreProvider);
    if (!store || !signedIn(container_))
        co_return;
    try {
        std::shared_ptr<DodedovChatRepository> repo = container_.read(dodedovChatRepositoryProvider);
        // An open conversation may have its first messages still on the way to the store; one
        // made in this run is the user's new chat, and the read may list it before createNew
        // has selected it.
        const bool sameStore = startStore_.lock() == store;
        std::shared_ptr<ComposerDraftStore> drafts = container_.read(composerDraftStoreProvider);
        // A conversation with something typed in it is the user's, sent or not.
        auto kept = [this, &store, &drafts, sameStore](const QString& id) {
            // Any single reason is enough to keep a conversation. While creating_ is above zero
            // everything is kept, because the id of the conversation being made is not known until
            // the repository returns it.
            return creating_ > 0 || !drafts->record(id).isEmpty() || (sameStore && store->createdAfter(id, startCreations_)) || createdHere_.contains(id) || liveChatController(container_, id) ||
                   container_.read(currentDodedovChatIdProvider)->value() == id;
        };
        const QList<ConversationEntity> all = co_await repo->listForUser();
        for (const ConversationEntity& e : all) {
            if (kept(e.id))
                continue;
            // The read suspends, and the user may open the conversation or type in it meanwhile,
            // so kept() is asked a second time before the removal.
            const std::optional<LogOption> meta = co_await store->getMetadata(e.id);
            // A line count of 1 is the project line alone; at 2 something else has been written
            // and the conversation stays. Missing metadata, a deleted mark or no project id also
            // leave it untouched.
            if (meta && !meta->deleted && meta->lineCount <= 1 && meta->projectId && !meta->projectId->isEmpty() && !kept(e.id))
                co_await repo->remove(e.id);
        }
    } catch (...) {
        // the first failure ends the sweep; the list shows what is left
    }
}

// For changes made by this object's own operations. The count goes up before the list is
// published, so a refresh waiting on its read finds a different number and discards what it read.
void DodedovChatsNotifier::set(QList<ConversationEntity> list)
{
    ++edits_;
    publish(std::move(list));
}

// Used directly by refresh(), whose result is not an edit. Once a list is published, even an empty
// one, value_ is set and the load error is cleared; later refresh failures no longer surface as an
// error.
void DodedovChatsNotifier::publish(QList<ConversationEntity> list)
{
    value_ = std::move(list);
    loadError_.reset();
    Q_EMIT changed();
}

QString DodedovChatsNotifier::activeProjectId() const
{
    // Both the sources object and its callback may be unset; the default sandbox then stands as
    // the active project.
    const auto& sources = container_.read(conversationSourcesProvider);
    return sources && sources->activeProjectId ? sources->activeProjectId() : kDefaultSandbox;
}

Task<void> DodedovChatsNotifier::refresh()
{
    co_await tasks_.enter();
    if (!signedIn(container_)) {
        // Signed out is shown as a loaded, empty list, not as a list still missing.
        publish({});
        co_return;
    }
    try {
        std::shared_ptr<DodedovChatRepository> repo = container_.read(dodedovChatRepositoryProvider);
        // A read that an operation overtook (a conversation created meanwhile) would take its
        // edit back out of the list: read again, the store has it by now.
        for (int attempt = 0; attempt < 3; ++attempt) {
            // If edits_ is 4 here and a creation raises it to 5 during the read, 4 no longer
            // matches and the loop reads again. After three overtaken reads the list stays as the
            // edits left it until the next refresh.
            const int seen = edits_;
            // Reads are numbered in the order they start. If reads 7 and 8 overlap and 8 is
            // published first, 7 is below readPublished_ when it returns and is dropped.
            const quint64 started = ++readsStarted_;
            QList<ConversationEntity> read = co_await repo->listForUser();
            // A later read is shown already; this one would take back what came since (a
            // conversation a sync brought while the first load was still reading).
            if (started < readPublished_)
                break;
            if (seen == edits_) {
                readPublished_ = started;
                publish(std::move(read));
                break;
            }
        }
    } catch (const CancelledError&) {
        // Caught apart from other failures so that cancellation never reaches the handler below,
        // which writes to members.
        throw; // the notifier is gone
    } catch (...) {
        // A failed refresh keeps the list as it was; before any list it is the list's state.
        if (!value_) {
            loadError_ = shownFailureText(std::current_exception());
            Q_EMIT changed();
        }
    }
}

Task<ConversationEntity> DodedovChatsNotifier::createNew()
{
    co_await tasks_.enter();
    const ConversationEntity created = co_await createInProject(activeProjectId());
    // The list already holds the new conversation at this point, so whoever reacts to the
    // selection can find it there.
    container_.read(currentDodedovChatIdProvider)->set(created.id);
    co_return created;
}

// Creates and lists the conversation but leaves the selection to the caller. It throws when signed
// out or when the repository fails, and the list is then unchanged.
Task<ConversationEntity> DodedovChatsNotifier::createInProject(QString projectId)
{
    co_await tasks_.enter();
    if (!signedIn(container_))
        throw std::logic_error("Not authenticated — cannot create conversation.");
    std::shared_ptr<DodedovChatRepository> repo = container_.read(dodedovChatRepositoryProvider);
    // Raised across the wait so the sweep spares a conversation that is stored but not yet known
    // by id. Both the failing and the normal path lower it again; a leftover count would make the
    // sweep keep everything.
    ++creating_;
    ConversationEntity created;
    try {
        created = co_await repo->create(projectId, *container_.read(currentUserIdProvider).value());
    } catch (...) {
        --creating_;
        throw;
    }
    --creating_;
    // Nothing suspends between lowering creating_ and this insert, so the sweep's protection
    // passes from the counter to the id without a gap.
    createdHere_.insert(created.id);
    // The newest goes to the front. value_ is read after the wait, so edits made during the
    // creation are kept.
    QList<ConversationEntity> next{created};
    next << value_.value_or(QList<ConversationEntity>());
    set(next);
    co_return created;
}

// Clears away conversations deleted on another device, one id at a time. An empty draft is simply
// cleared; otherwise the typed text moves to a new conversation in the same project. The ids are
// taken by value because the coroutine can outlive the caller's list.
Task<void> DodedovChatsNotifier::keepWhatWasTypedInDeleted(QStringList ids)
{
    co_await tasks_.enter();
    std::shared_ptr<ComposerDraftStore> drafts = container_.read(composerDraftStoreProvider);
    for (const QString& id : std::as_const(ids)) {
        // Two pulls may bring the same deletion: the first one moves the draft.
        if (id.isEmpty() || movingDraftsOf_.contains(id))
            continue;
        movingDraftsOf_.insert(id);
        // Releases the id on every way out, including continue and exceptions, so a later pull can
        // try again with a draft that could not be moved.
        const auto done = qScopeGuard([this, id] { movingDraftsOf_.remove(id); });
        QString title;
        // Used only when the id is not in the list; a listed conversation supplies its own project
        // below.
        QString project = activeProjectId();
        QList<ConversationEntity> next;
        for (const ConversationEntity& e : value_.value_or(QList<ConversationEntity>())) {
            if (e.id == id) {
                title = e.title;
                project = effectiveProjectId(e);
            } else {
                next << e;
            }
        }
        // Remembered now, then compared with the selection again after each wait, so a
        // conversation the user has switched to meanwhile is not replaced.
        const bool wasOpen = container_.read(currentDodedovChatIdProvider)->value() == id;
        // Read before the eviction: the live queue goes with it, its prompts stay in the record.
        ComposerDraftRecord typed = drafts->record(id);
        set(next);
        stopConversation(container_, id);
        evictChatConversation(container_, id);
        QSet<QString> its;
        its.insert(id);
        co_await removeScheduledPromptsOf(container_, std::move(its));
        const QString name = title.isEmpty() ? I(QStringLiteral("Untitled Conversation")) : title;
        if (typed.isEmpty()) {
            drafts->setRecord(id, {});
            if (wasOpen && container_.read(currentDodedovChatIdProvider)->value() == id) {
                // The deleted id has left value_ through set() above, so this search starts from a
                // list without it. When nothing qualifies, the selection becomes an empty id.
                const std::optional<QString> recent = co_await mostRecentForProjectOrNull(project);
                if (container_.read(currentDodedovChatIdProvider)->value() == id)
                    container_.read(currentDodedovChatIdProvider)->set(recent.value_or(QString()));
                showNotice(I(QStringLiteral("“{title}” was deleted on another device"), {{QStringLiteral("title"), name}}));
            }
            continue;
        }
        ConversationEntity created;
        try {
            // In the deleted conversation's own project: its queued shell lines and file names
            // mean that project's folder.
            created = co_await createInProject(project);
        } catch (...) {
            // Nowhere to move it: the record stays under its old key, on disk, until a later pull.
            continue;
        }
        // Typed on while the conversation was made: the newest text goes.
        if (const ComposerDraftRecord now = drafts->record(id); !now.isEmpty())
            typed = now;
        // Written at its new key before it leaves the old one, so a kill in between keeps it.
        drafts->setRecord(created.id, typed);
        drafts->flush();
        drafts->setRecord(id, {});
        // Selected only once the draft is stored under the new id, so whatever opens on the
        // selection can find the text.
        if (wasOpen && container_.read(currentDodedovChatIdProvider)->value() == id)
            select(created.id);
        showNotice(I(QStringLiteral("“{title}” was deleted on another device; what you had typed there is in a new conversation"),
                     {{QStringLiteral("title"), name}}));
    }
}

Task<void> DodedovChatsNotifier::rename(QString id, QString title)
{
    co_await tasks_.enter();
    // The repository goes first: if it throws, the list keeps the old title.
    co_await container_.read(dodedovChatRepositoryProvider)->rename(id, title);
    // With no list loaded there is nothing to patch; publishing one here would pass off an empty
    // list as loaded.
    if (!value_)
        co_return;
    QList<ConversationEntity> next = *value_;
    for (ConversationEntity& e : next)
        if (e.id == id)
            e.title = title;
    set(next);
}

Task<void> DodedovChatsNotifier::togglePin(QString id)
{
    co_await tasks_.enter();
    // A copy, so the iterator found below does not depend on value_. An id that is not listed is
    // an error, since the new state is derived from the shown one.
    const QList<ConversationEntity> list = value_.value_or(QList<ConversationEntity>());
    const auto entry = std::find_if(list.begin(), list.end(), [&](const ConversationEntity& e) { return e.id == id; });
    if (entry == list.end())
        throw std::logic_error(QStringLiteral("Conversation %1 not found").arg(id).toStdString());
    const bool pinned = !entry->pinned;
    co_await container_.read(dodedovChatRepositoryProvider)->setPinned(id, pinned);
    // Patch the list as it is now: a refresh may have replaced it meanwhile.
    QList<ConversationEntity> next = value_.value_or(QList<ConversationEntity>());
    // Writes the state chosen before the wait instead of flipping again. If a refresh has already
    // brought pinned as true, a second flip would turn it back off.
    for (ConversationEntity& e : next)
        if (e.id == id)
            e.pinned = pinned;
    set(next);
}

Task<void> DodedovChatsNotifier::remove(QString id)
{
    co_await tasks_.enter();
    // If this throws, the list, the draft and the scheduled prompts are all left as they were.
    co_await container_.read(dodedovChatRepositoryProvider)->remove(id);
    // Kept from the entry before it leaves the list, because the replacement selection is looked
    // for in the same project.
    QString project = kDefaultSandbox;
    QList<ConversationEntity> next;
    for (const ConversationEntity& e : value_.value_or(QList<ConversationEntity>())) {
        if (e.id == id)
            project = effectiveProjectId(e);
        else
            next << e;
    }
    set(next);
    stopConversation(container_, id);
    evictChatConversation(container_, id);
    // Deleted by the user: what was typed there and waits in its queue goes with it.
    container_.read(composerDraftStoreProvider)->setRecord(id, {});
    QSet<QString> its;
    its.insert(id);
    co_await removeScheduledPromptsOf(container_, std::move(its));
    if (container_.read(currentDodedovChatIdProvider)->value() == id) {
        const std::optional<QString> recent = co_await mostRecentForProjectOrNull(project);
        // The selection may have moved on while the store was read.
        if (container_.read(currentDodedovChatIdProvider)->value() == id)
            container_.read(currentDodedovChatIdProvider)->set(recent.value_or(QString()));
    }
}

Task<void> DodedovChatsNotifier::deleteAllForProject(QString projectId)
{
    co_await tasks_.enter();
    if (!signedIn(container_))
        co_return;
    std::shared_ptr<DodedovChatRepository> repo = container_.read(dodedovChatRepositoryProvider);
    // Read from the repository instead of value_, so the deletion works even when no list has been
    // loaded.
    const QList<ConversationEntity> all = co_await repo->listForUser();
    QSet<QString> gone;
    for (const ConversationEntity& e : all) {
        // For the default sandbox this also takes in conversations with a null or empty project
        // id.
        if (effectiveProjectId(e) != projectId)
            continue;
        co_await repo->remove(e.id);
        gone.insert(e.id);
        if (std::shared_ptr<DodedovChatSessionController> controller = liveChatController(container_, e.id))
            controller->cancelTurn();
        evictChatConversation(container_, e.id);
        container_.read(composerDraftStoreProvider)->setRecord(e.id, {});
    }
    // The list is patched once, after all removals, so listeners hear one change. It filters the
    // current list by the removed ids, so a conversation created meanwhile stays.
    QList<ConversationEntity> next;
    for (const ConversationEntity& e : value_.value_or(QList<ConversationEntity>()))
        if (!gone.contains(e.id))
            next << e;
    set(next);
    co_await removeScheduledPromptsOf(container_, gone);
}

void DodedovChatsNotifier::select(const QString& id)
{
    container_.read(currentDodedovChatIdProvider)->set(id);
    touchConversation(container_, id);
}

// Tells whether the project is among those known here. No project and the default sandbox count as
// bound without a lookup.
bool DodedovChatsNotifier::hasProjectBound(const std::optional<QString>& projectId)
{
    if (!projectId || projectId->isEmpty() || *projectId == kDefaultSandbox)
        return true;
    for (const ResolvedProject& p : container_.read(allProjectsProvider))
        if (p.id() == *projectId)
            return true;
    return false;
}

// Returns the id, with the selection untouched, when the conversation belongs to another device
// and its project is bound here; the caller then has to decide. In the other cases it selects the
// conversation and returns nothing.
Task<std::optional<QString>> DodedovChatsNotifier::selectOrPromptFork(QString id)
{
    co_await tasks_.enter();
    std::shared_ptr<SessionStore> store = container_.read(dodedovChatSessionStoreProvider);
    if (store) {
        const std::optional<LogOption> meta = co_await store->getMetadata(id);
        const QString device = co_await store->deviceId();
        // For example, metadata from device B read on device A with a known project returns the
        // id. The same conversation with an unknown project, or without metadata, is opened
        // directly.
        if (meta && meta->deviceId != device && hasProjectBound(meta->projectId))
            co_return id;
    }
    select(id);
    co_return std::nullopt;
}

Task<QString> DodedovChatsNotifier::forkAndSelect(QString id)
{
    co_await tasks_.enter();
    std::shared_ptr<SessionStore> store = container_.read(dodedovChatSessionStoreProvider);
    if (!store)
        throw std::logic_error("forkAndSelect: SessionStore not ready.");
    const QString forked = co_await store->forkSession(id);
    // Brings the fork into the list before it is selected; forkSession writes to the store and
    // does not touch value_.
    co_await refresh();
    select(forked);
    // Runs detached, so the fork is returned without waiting for the mark. An empty callback means
    // there is nothing to mark it with.
    if (const SessionStoreDodedovChatRepository::MarkDirty& markDirty = container_.read(dodedovChatSyncServiceProvider))
        spawnDetached(markDirty(forked), "forked conversation upload mark");
    co_return forked;
}

Task<std::optional<QString>> DodedovChatsNotifier::resumeRecentOrNull(QString projectId)
{
    return mostRecentLocalForProject(true, std::move(projectId));
}

Task<std::optional<QString>> DodedovChatsNotifier::mostRecentForProjectOrNull(QString projectId)
{
    return mostRecentLocalForProject(false, std::move(projectId));
}

// Finds the newest conversation of the project that was made on this device and has more than its
// project line. It returns nothing when signed out, without a store, or when none fits.
Task<std::optional<QString>> DodedovChatsNotifier::mostRecentLocalForProject(bool recentOnly, QString projectId)
{
    co_await tasks_.enter();
    std::shared_ptr<SessionStore> store = container_.read(dodedovChatSessionStoreProvider);
    if (!store || !signedIn(container_))
        co_return std::nullopt;
    QList<ConversationEntity> list;
    // A loaded list saves a repository read; an empty loaded list is still used as it is.
    if (value_)
        list = *value_;
    else
        list = co_await container_.read(dodedovChatRepositoryProvider)->listForUser();
    const QString device = co_await store->deviceId();
    if (recentOnly) {
        // 1800 seconds is half an hour: at 12:00 UTC an entry last active at 11:29 is dropped,
        // while one at exactly 11:30 stays.
        const QDateTime since = QDateTime::currentDateTimeUtc().addSecs(-1800);
        list.removeIf([&](const ConversationEntity& e) { return e.lastMessageAt.toUTC() < since; });
    }
    // With the newest first, the loop can return at its first match and skip the metadata reads
    // for the rest. Equal times keep their list order.
    std::stable_sort(list.begin(), list.end(),
                     [](const ConversationEntity& a, const ConversationEntity& b) { return a.lastMessageAt > b.lastMessageAt; });
    for (const ConversationEntity& e : list) {
        const std::optional<LogOption> meta = co_await store->getMetadata(e.id);
        if (!meta || meta->deviceId != device || meta->lineCount <= 1)
            continue;
        // The project comes from the stored metadata, not the list entry, with the same fallback
        // to the default sandbox as effectiveProjectId.
        const QString project = meta->projectId && !meta->projectId->isEmpty() ? *meta->projectId : kDefaultSandbox;
        if (project == projectId)
            co_return e.id;
    }
    co_return std::nullopt;
}

Task<void> DodedovChatsNotifier::resumeSyncForProject(QString projectId)
{
    co_await tasks_.enter();
    // Held as a copy so it stays callable across the waits in the loop. Without a callback there
    // is nothing to resume.
    const SessionStoreDodedovChatRepository::MarkDirty markDirty = container_.read(dodedovChatSyncServiceProvider);
    if (!signedIn(container_) || !markDirty)
        co_return;
    const QList<ConversationEntity> all = co_await container_.read(dodedovChatRepositoryProvider)->listForUser();
    for (const ConversationEntity& e : all)
        if (effectiveProjectId(e) == projectId)
            co_await markDirty(e.id);
}

ProjectConversations::ProjectConversations(StateContainer& container) : container_(container) {}

// Filtered afresh on each call, so it follows the active project without a cache. No value means
// the whole list is not loaded yet; an empty list means the project has no conversations.
std::optional<QList<ConversationEntity>> ProjectConversations::value() const
{
    const std::optional<QList<ConversationEntity>>& all = container_.read(dodedovChatsProvider)->value();
    if (!all)
        return std::nullopt;
    const auto& sources = container_.read(conversationSourcesProvider);
    const QString active = sources && sources->activeProjectId ? sources->activeProjectId() : kDefaultSandbox;
    QList<ConversationEntity> out;
    for (const ConversationEntity& e : *all)
        if (effectiveProjectId(e) == active)
            out << e;
    return out;
}

std::optional<QString> ProjectConversations::error() const
{
    const std::shared_ptr<DodedovChatsNotifier>& all = container_.read(dodedovChatsProvider);
    // A load error is reported only while there is no list, matching the way refresh() records it.
    return all && !all->value() ? all->loadError() : std::nullopt;
}

// Constructing the notifier starts its timer and the first load, so the work begins when the
// provider creates it.
const Provider<std::shared_ptr<DodedovChatsNotifier>> dodedovChatsProvider(QStringLiteral("dodedovChatsProvider"), [](StateContainer& c) {
    return std::make_shared<DodedovChatsNotifier>(c);
});

const Provider<std::shared_ptr<ProjectConversations>> projectConversationsProvider(
    QStringLiteral("projectConversationsProvider"), [](StateContainer& c) {
        auto narrowed = std::make_shared<ProjectConversations>(c);
        // Follows the whole list; the active project is read each time the value is asked for.
        QObject::connect(c.read(dodedovChatsProvider).get(), &DodedovChatsNotifier::changed, narrowed.get(), &ProjectConversations::changed);
        // Switching projects changes the filtered result even though the whole list stays the
        // same, so it has to be announced too.
        QObject::connect(&c.read(activeProjectIdProvider), &NotifierBase::changed, narrowed.get(), &ProjectConversations::changed);
        return narrowed;
    });

namespace {
// The export finds the selected conversation's project here.
[[maybe_unused]] const bool chatsSummarised = [] {
    // Registered during static initialisation, purely for the side effect. It has to stay below
    // the definition of dodedovChatsProvider, because globals in one source file are initialised
    // in order.
    DiagnosticConfigurationObserver::instance()->summarise(dodedovChatsProvider, [](const std::shared_ptr<DodedovChatsNotifier>& chats) {
        constexpr int kMaxPairs = 128;
        Json projects = Json::object();
        if (chats && chats->value()) {
            const QList<ConversationEntity>& list = *chats->value();
            // The cap limits the entries looked at, not the pairs written: of 200 conversations
            // the first 128 are checked, and those without a project add nothing.
            for (qsizetype i = 0; i < std::min<qsizetype>(list.size(), kMaxPairs); ++i)
                if (list[i].projectId && !list[i].projectId->isEmpty())
                    projects[list[i].id.toStdString()] = *list[i].projectId;
        }
        return projects;
    });
    return true;
}();
} // namespace

} // namespace tallisk
