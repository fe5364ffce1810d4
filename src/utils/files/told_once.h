#pragma once

#include <QtCore/QSet>
#include <QtCore/QString>

#include <functional>
#include <mutex>

namespace tallisk {

// A notice of what a background read left out, told once per path while the application runs,
// from whichever thread read it; the notice is called outside the lock.
class ToldOnce {
public:
    void setNotice(std::function<void(const QString& path)> notice)
    {
        const std::lock_guard lock(mutex_);
        notice_ = std::move(notice);
    }

    void tell(const QString& path)
    {
        std::function<void(const QString&)> notice;
        {
            const std::lock_guard lock(mutex_);
            if (told_.contains(path))
                return;
            told_.insert(path);
            notice = notice_;
        }
        if (notice)
            notice(path);
    }

private:
    std::mutex mutex_;
    QSet<QString> told_;
    std::function<void(const QString&)> notice_;
};

} // namespace tallisk
