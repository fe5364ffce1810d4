#pragma once

#include <QtCore/QString>

namespace tallisk {

// The code editor's language id for a file's base name; "plaintext" when nothing matches.
QString detectMonacoLanguage(const QString& name);

} // namespace tallisk
