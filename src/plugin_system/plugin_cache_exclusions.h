#pragma once

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <optional>

namespace tallisk {

// The orphan globs computed for a user's plugin cache, kept until plugins are reloaded: a
// reload may have installed or removed versions, so the globs are computed again.
std::optional<QStringList> cachedPluginCacheExclusions(const QString& userId);
void rememberPluginCacheExclusions(const QString& userId, QStringList globs);
void clearPluginCacheExclusions(const QString& userId);

} // namespace tallisk
