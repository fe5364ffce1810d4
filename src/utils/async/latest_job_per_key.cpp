#include "utils/async/latest_job_per_key.h"

namespace tallisk {

LatestJobPerKey::LatestJobPerKey()
{
    pool_.setMaxThreadCount(1);
    pool_.setExpiryTimeout(-1);
}

LatestJobPerKey::~LatestJobPerKey()
{
    pool_.waitForDone();
}

void LatestJobPerKey::ask(const QString& key, std::function<void()> job)
{
    bool waiting = false;
    {
        const std::lock_guard lock(mutex_);
        waiting = waiting_.contains(key);
        waiting_.insert(key, std::move(job));
    }
    if (waiting)
        return;
    pool_.start([this, key] {
        std::function<void()> next;
        {
            const std::lock_guard lock(mutex_);
            next = waiting_.take(key);
        }
        // Run and let go here: what the job holds (a large record) is freed on this thread.
        if (next)
            next();
    });
}

void LatestJobPerKey::drain()
{
    pool_.waitForDone();
}

} // namespace tallisk
