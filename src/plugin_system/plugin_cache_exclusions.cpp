/*
 * Keeps glob lists by user id in one process-wide hash that the three functions share, from when
 * they are remembered until that user's entry is cleared.
 */
#include "plugin_system/plugin_cache_exclusions.h"

#include <QtCore/QHash>

namespace tallisk {

namespace {
QHash<QString, QStringList>& cachedExclusions()
{
    static QHash<QString, QStringList> cache;
    return cache;
}
} // namespace

std::optional<QStringList> cachedPluginCacheExclusions(const QString& userId)
{
    const auto it = cachedExclusions().constFind(userId);
    // An empty stored list is still a hit; only an absent id gives nullopt.
    if (it == cachedExclusions().constEnd())
        return std::nullopt;
    return *it;
}

void rememberPluginCacheExclusions(const QString& userId, QStringList globs)
{
    if (!userId.isEmpty())
        cachedExclusions().insert(userId, std::move(globs));
}

void clearPluginCacheExclusions(const QString& userId)
{
    cachedExclusions().remove(userId);
}

} // namespace tallisk
