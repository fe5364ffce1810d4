#pragma once

#include "utils/async/task.h"

#include <QtCore/QString>

#include <functional>

namespace tallisk {

using CleanupFn = std::function<Task<void>()>;

// Asynchronous clean-up functions that long-lived services register for the process and
// withdraw again. A function is held once per key; the returned function withdraws it.
std::function<void()> registerCleanup(const QString& key, CleanupFn fn);
QStringList registeredCleanupKeys();

} // namespace tallisk
