#include "app/state/cron_providers.h"

#include "app/state/auth/auth_providers.h"
#include "services/cron_scheduler.h"
#include "services/cron_store.h"
#include "utils/state/state_container.h"

namespace tallisk {

Task<void> ScheduledPromptTarget::deliver(QString text, std::optional<QString> sessionId)
{
    if (!sender_) {
        pending_.append(ScheduledPrompt{std::move(text), std::move(sessionId)});
        co_return;
    }
    // A copy: the sender may be replaced while this prompt is being sent.
    Sender send = sender_;
    co_await send(std::move(text), std::move(sessionId));
}

QList<ScheduledPrompt> ScheduledPromptTarget::takePending()
{
    return std::exchange(pending_, {});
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

} // namespace tallisk
