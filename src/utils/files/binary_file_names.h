#pragma once

#include <QtCore/QString>

namespace tallisk {

// Whether a file's name ends in an extension of a binary format (images, media, archives,
// executables, office documents, fonts, databases …), in any case. A name that starts with
// its only dot (".png") has no extension; "/" and "\" both separate folders.
bool hasBinaryExtension(const QString& pathOrName);

} // namespace tallisk
