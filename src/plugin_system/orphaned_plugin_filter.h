#pragma once

#include <QtCore/QString>
#include <QtCore/QStringList>

namespace tallisk {

// "**/plugins/cache/<marketplace>/<plugin>/<version>/**" for every orphaned version of the
// user's cache, for searches to leave out. Computed once per user until plugins are reloaded
// (clearPluginCacheExclusions); empty for an empty id.
QStringList orphanCacheExcludeGlobs(const QString& userId);

} // namespace tallisk
