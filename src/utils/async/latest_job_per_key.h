#pragma once

#include <QtCore/QHash>
#include <QtCore/QString>
#include <QtCore/QThreadPool>

#include <functional>
#include <mutex>

namespace tallisk {

// Runs jobs on one thread of its own, with at most one job per key waiting: a job asked for
// while an earlier one of its key still waits takes its place. So the last job of a key runs
// last, and a burst of them (a write per keystroke) costs one run per run's time.
class LatestJobPerKey {
public:
    LatestJobPerKey();
    // Waits for every job asked for.
    ~LatestJobPerKey();

    void ask(const QString& key, std::function<void()> job);
    // Waits until every job asked for so far has run.
    void drain();

private:
    QThreadPool pool_;
    std::mutex mutex_;
    QHash<QString, std::function<void()>> waiting_;
};

} // namespace tallisk
