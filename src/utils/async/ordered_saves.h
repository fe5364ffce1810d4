#pragma once

#include "utils/async/task.h"

#include <QtCore/QString>

#include <functional>
#include <memory>

namespace tallisk {

// Saves of files on workers (a save's fsync can hold a busy disk for long), in the order they
// were asked for: a save of a key whose worker starts after a later save of that key began is
// dropped, so a file never goes back to older content. They run on onWorker's pool, which is
// waited for when the application object goes: a save asked for before quitting still lands.
class OrderedSaves {
public:
    OrderedSaves();

    // Runs write on a worker unless a later save of key began first; what write throws reaches
    // the awaiting caller.
    Task<void> save(const QString& key, std::function<void()> write);

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

} // namespace tallisk
