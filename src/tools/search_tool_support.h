#pragma once

#include "utils/json.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <functional>
#include <optional>

namespace tallisk {

class ToolPathResolver;

// Steps the Glob and Grep tools share.
namespace search_tool {

// The orphaned plugin versions of a user that searches leave out (empty for an empty id).
using OrphanGlobs = std::function<QStringList(const QString& userId)>;

// The "pattern" input as the activity line shows it; none when it is empty or missing.
std::optional<QString> patternSummary(const Json& input);
// A pattern as the activity line shows it: at most 50 UTF-16 code units, never half a pair.
QString shortenSummary(const QString& text);
// The credential globs, the application's own configuration and state, and the user's orphaned
// plugin versions. A search aimed inside that state itself was asked for, and searches it.
QStringList excludeGlobs(const QString& userId, const OrphanGlobs& orphans, const QString& searchPath = {});
// Whether a path a search meets lies in another account's tree than userId's; one walk shares it.
std::function<bool(const QString&)> otherAccountFilter(const QString& userId);
// "abs"/"rel" objects of the display paths, the base joined with each.
Json searchFiles(const QStringList& displayPaths, const QString& base);
// A sibling of the missing path with the same name ignoring case (with or without the
// extension); none when listing fails or nothing fits.
std::optional<QString> similarSibling(const QString& missingPath, bool ignoreExtension);
// "pattern: \"…\"" and, with a path, ", path: \"…\"" (shortened unless verbose).
QString renderPatternAndPath(const ToolPathResolver& resolver, const QString& pattern, const QString& path, bool verbose);
// "word" for 1, else "words".
QString plural(qint64 n, const char* singular);
// Truncation flag of a result map, looked up in its "data" object when there is one.
const Json& resultData(const Json& resultMap);

} // namespace search_tool

} // namespace tallisk
