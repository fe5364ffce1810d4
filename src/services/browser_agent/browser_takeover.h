#pragma once

#include "utils/async/completer.h"

#include <QtCore/QString>

namespace tallisk {

// The user's turn on a shared page: what the takeover bar tells the user, and the one answer:
// true once the user finished, false when the takeover was abandoned or ended without them.
struct BrowserTakeover {
    QString reason;
    Completer<bool> answer;
};

} // namespace tallisk
