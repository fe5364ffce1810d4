#pragma once

#include <QtCore/QString>

namespace tallisk {

// The text as a terminal may print it: every control character (C0, DEL, C1), line breaks
// included, written as an escape ("\x1b", "\u009b"), so that a server's or a peer's bytes in
// a log line cannot move the cursor, set the title or write the clipboard of whoever reads it.
QString logSafeText(const QString& text);

} // namespace tallisk
