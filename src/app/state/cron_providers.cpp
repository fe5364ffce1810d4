/*
 * Carries prompts from the schedule into a conversation. When a task fires, the scheduler calls
 * deliver on the shared target, which passes the prompt to the current sender or holds it until
 * setSender supplies one. The delivery's task ends when the sender's does, so the scheduler can
 * tell a taken prompt from a waiting one. Deleting conversations removes their tasks from the
 * store first and then clears prompts that had already fired.
 */
#include "app/state/cron_providers.h"

#include "app/state/auth/auth_providers.h"
#include "services/cron_scheduler.h"
#include "services/cron_store.h"
#include "utils/error.h"
#include "utils/state/state_container.h"

#include <cstdio>

namespace tallisk {

namespace {

// Everything is taken by value because this runs detached and can outlast the setSender call. Any
// failure of the sender goes to the waiting deliver call through taken, not to the detached task.
Task<void> handOver(ScheduledPromptTarget::Sender send, ScheduledPrompt prompt, Completer<void> taken)
{
    try {
        co_await send(std::move(prompt.text), std::move(prompt.sessionId));
        taken.complete();
    } catch (...) {
        taken.completeError(std::current_exception());
    }
}

} // namespace

// deliver uses no member after it resumes, so a waiting delivery can still end once the target is
// gone.
ScheduledPromptTarget::~ScheduledPromptTarget()
{
    for (Held& held : pending_)
        held.taken.completeError(std::make_exception_ptr(CancelledError(QStringLiteral("the scheduled prompt was not delivered"))));
}

void ScheduledPromptTarget::setSender(Sender sender, Forget forget)
{
    sender_ = std::move(sender);
    forget_ = std::move(forget);
    if (!sender_)
        return;
    // The list is emptied before anything is sent, so a sender that calls back into deliver or
    // forget cannot disturb this loop.
    for (Held& held : std::exchange(pending_, {}))
        spawnDetached(handOver(sender_, std::move(held.prompt), std::move(held.taken)), "held scheduled prompt");
}

Task<void> ScheduledPromptTarget::deliver(QString text, std::optional<QString> sessionId)
{
    if (!sender_) {
        Completer<void> taken;
        // Taken before the completer is moved into pending_.
        SharedFuture<void> done = taken.future();
        pending_.append(Held{ScheduledPrompt{std::move(text), std::move(sessionId)}, std::move(taken)});
        co_await done;
        co_return;
    }
    // A copy: the sender may be replaced while this prompt is being sent.
    Sender send = sender_;
    co_await send(std::move(text), std::move(sessionId));
}

void ScheduledPromptTarget::forget(const QSet<QString>& sessionIds)
{
    // Backwards, so that removeAt does not shift entries still to be visited. Prompts without a
    // session id are kept.
    for (qsizetype i = pending_.size() - 1; i >= 0; --i) {
        if (pending_[i].prompt.sessionId && sessionIds.contains(*pending_[i].prompt.sessionId)) {
            pending_[i].taken.complete();
            pending_.removeAt(i);
        }
    }
    if (forget_)
        forget_(sessionIds);
}

QList<ScheduledPrompt> ScheduledPromptTarget::waiting() const
{
    QList<ScheduledPrompt> out;
    for (const Held& held : pending_)
        out << held.prompt;
    return out;
}

const Provider<std::shared_ptr<ScheduledPromptTarget>> scheduledPromptTargetProvider(
    QStringLiteral("scheduledPromptTargetProvider"), [](StateContainer&) { return std::make_shared<ScheduledPromptTarget>(); });

const Provider<std::shared_ptr<CronStore>> cronStoreProvider(QStringLiteral("cronStoreProvider"), [](StateContainer& c) {
    const std::optional<QString> userId = c.track(currentUserIdProvider).value();
    std::unique_ptr<FileCronPersistence> persistence;
    if (userId && !userId->isEmpty())
        persistence = std::make_unique<FileCronPersistence>(*userId);
    return std::make_shared<CronStore>(std::move(persistence));
});

const Provider<std::shared_ptr<CronScheduler>> cronSchedulerProvider(
    QStringLiteral("cronSchedulerProvider"), [](StateContainer& c) {
        std::shared_ptr<ScheduledPromptTarget> target = c.read(scheduledPromptTargetProvider);
        std::shared_ptr<CronStore> store = c.read(cronStoreProvider);
        const std::optional<QString> userId = c.read(currentUserIdProvider).value();
        auto scheduler = std::make_shared<CronScheduler>(
            store.get(), [target](QString text, std::optional<QString> sessionId) {
                return target->deliver(std::move(text), std::move(sessionId));
            });
        // The scheduler holds the store by pointer; keep it alive as long as the scheduler.
        c.onDispose([scheduler, store] { scheduler->stop(); });
        if (userId && !userId->isEmpty())
            scheduler->start();
        return scheduler;
    });

Task<void> removeScheduledPromptsOf(StateContainer& container, QSet<QString> conversationIds)
{
    std::shared_ptr<CronStore> store = container.read(cronStoreProvider);
    for (const CronTask& t : store->list()) {
        if (!t.sessionId || !conversationIds.contains(*t.sessionId))
            continue;
        // Caught per task, so one failed removal does not stop the others; a cancellation leaves
        // at once and skips the rest.
        try {
            co_await store->remove(t.id);
        } catch (...) {
            if (isCancellation(std::current_exception()))
                throw;
            // The conversation is gone either way; its prompt stays listed for CronDelete.
            std::fprintf(stderr, "[cron] scheduled prompt %s of a deleted conversation not removed\n", qPrintable(t.id));
        }
    }
    // Last, because a task could still fire while the removals are awaited, and its prompt would
    // then be held by the target.
    container.read(scheduledPromptTargetProvider)->forget(conversationIds);
}

} // namespace tallisk
