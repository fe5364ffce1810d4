#include "utils/async/ordered_saves.h"

#include "utils/async/on_worker.h"

#include <QtCore/QHash>

#include <mutex>
#include <utility>

namespace tallisk {

struct OrderedSaves::Shared {
    struct Turns {
        quint64 asked = 0;
        quint64 begun = 0;
    };
    // Never held across a write: asking for a save must not wait for the disk.
    std::mutex turnsMutex;
    QHash<QString, Turns> turns;
    // Held while a save writes: two saves never interleave.
    std::mutex writing;
};

OrderedSaves::OrderedSaves() : shared_(std::make_shared<Shared>()) {}

Task<void> OrderedSaves::save(const QString& key, std::function<void()> write)
{
    std::shared_ptr<Shared> shared = shared_;
    quint64 turn = 0;
    {
        const std::lock_guard lock(shared->turnsMutex);
        turn = ++shared->turns[key].asked;
    }
    std::function<void()> run = [shared, key, turn, write = std::move(write)] {
        const std::lock_guard writing(shared->writing);
        {
            const std::lock_guard lock(shared->turnsMutex);
            quint64& begun = shared->turns[key].begun;
            if (begun > turn)
                return;
            begun = turn;
        }
        write();
    };
    // Not a coroutine: the function never becomes a coroutine frame's parameter here.
    return onWorker<void>(std::move(run));
}

} // namespace tallisk
