#pragma once

#include <QtCore/QByteArray>

namespace tallisk {

// The name of a temporary written beside the file `name` and renamed over it: name + suffix, or,
// where that passes the folder's limit on a name, a short name of its own for that file (the
// same each time, so a temporary a crash left is found again) ending in the same suffix.
QByteArray temporaryNameFor(const QByteArray& name, const QByteArray& suffix, long nameMax = 255);

} // namespace tallisk
