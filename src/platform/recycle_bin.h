#pragma once

#include "utils/async/task.h"

#include <QtCore/QString>

namespace tallisk {

// Moves a file or folder to the desktop's recycle bin through the system's own trash API, so
// the user can restore it; the path never passes through a shell. Off the UI thread; an
// empty text on success, else what went wrong.
Task<QString> moveToRecycleBin(QString path);

} // namespace tallisk
