#pragma once

#include <QtCore/QString>

namespace tallisk::searchPaths {

// Resolves "." and ".." and duplicate separators; keeps the path's own separators style
// ("\" becomes "/").
QString normalize(const QString& path);
// The path of target relative to from, with "/" between segments ("." when equal).
QString relativeSlash(const QString& from, const QString& target);
// Windows-style containment: compared trimmed, normalised and lower-cased.
bool isWithinWindowsForm(const QString& parent, const QString& candidate);
// Relative to base with "/", or the path itself (with "/") when it would climb out.
QString relativizeForDisplay(const QString& path, const QString& base);

} // namespace tallisk::searchPaths
