#pragma once

#include <QtCore/QString>

#include <optional>

namespace tallisk {

// Moves a file that cannot be read back out of the way as "<name>.corrupt" (or
// "<name>.corrupt.2" and so on when that is taken), so the next write does not destroy what
// may still be recovered by hand. The new path, or none when the move failed.
std::optional<QString> setFileAside(const QString& path);

} // namespace tallisk
