#pragma once

#include <QtCore/QSet>
#include <QtCore/QString>

namespace tallisk {

// The .NET types PowerShell's constrained language mode lets a script use, lower-cased.
const QSet<QString>& clmAllowedTypes();
// Lower-cased, an array's element type, a generic's outer type.
QString normalizeTypeName(const QString& typeName);
bool isClmAllowedType(const QString& typeName);

} // namespace tallisk
