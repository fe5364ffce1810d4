/*
 * Starts a clean-up in the background when a single-shot wait runs out. The container is held by
 * plain pointer from arm() until disarm(), so it must stay alive for that time; disarm() also
 * cancels work already spawned.
 */
#include "app/dodedov_chat/session_cleanup_scheduler.h"

#include "app/state/auth/session_store_providers.h"
#include "services/sync/dodedov_chat/session_cleanup.h"
#include "utils/state/state_container.h"

namespace tallisk {

namespace {

// The pointer is taken by value so that the coroutine itself keeps the clean-up alive while it is
// suspended.
Task<void> runQuietly(std::shared_ptr<SessionCleanup> cleanup)
{
    try {
        co_await cleanup->run();
    } catch (const std::exception&) {
    }
}

} // namespace

SessionCleanupScheduler::SessionCleanupScheduler(int delay)
{
    timer_.setSingleShot(true);
    timer_.setInterval(delay);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
        if (!container_)
            return;
        std::shared_ptr<SessionCleanup> cleanup;
        try {
            cleanup = container_->read(dodedovChatSessionCleanupProvider);
        } catch (const std::exception&) {
        }
        if (cleanup)
            scope_.spawn([cleanup] { return runQuietly(cleanup); }, "session cleanup");
    });
}

void SessionCleanupScheduler::arm(StateContainer& container)
{
    container_ = &container;
    timer_.start();
}

void SessionCleanupScheduler::disarm()
{
    timer_.stop();
    container_ = nullptr;
    scope_.cancel();
}

} // namespace tallisk
