#pragma once

#include <QtCore/QString>

namespace tallisk {

// Files shipped with the application, by key ("assets/rg/linux-x64/rg"). They are looked
// up beside the installed program, then in the build tree, so tests and scripts/run find them.
QString appAssetPath(const QString& key);

} // namespace tallisk
