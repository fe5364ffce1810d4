/*
 * Keeps one process-wide list of keyed clean-up functions in registration order; registering under
 * a key already held leaves the first function in place.
 */
#include "services/cleanup_registry.h"


#include <QtCore/QList>
#include <QtCore/QStringList>

namespace tallisk {

namespace {
QList<std::pair<QString, CleanupFn>>& registry()
{
    static QList<std::pair<QString, CleanupFn>> fns;
    return fns;
}
} // namespace

std::function<void()> registerCleanup(const QString& key, CleanupFn fn)
{
    auto& fns = registry();
    const bool present = std::any_of(fns.cbegin(), fns.cend(), [&](const auto& e) { return e.first == key; });
    if (!present)
        fns.append({key, std::move(fn)});
    // The key is captured by copy, and a second call finds nothing to remove.
    return [key] { registry().removeIf([&](const auto& e) { return e.first == key; }); };
}

QStringList registeredCleanupKeys()
{
    QStringList keys;
    for (const auto& e : registry())
        keys << e.first;
    return keys;
}

} // namespace tallisk
