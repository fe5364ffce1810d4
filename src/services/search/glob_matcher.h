#pragma once

#include "utils/files/path_style.h"

#include <QtCore/QRegularExpression>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <stdexcept>
#include <utility>

namespace tallisk {

// A malformed glob (an unterminated brace).
class GlobFormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A compiled search glob: "**", "*", "?", "{a,b}" alternatives of literals; brackets are
// literal characters. A glob without "/" matches the last path segment only.
class GlobMatcher {
public:
    explicit GlobMatcher(const QString& glob);
    bool matches(const QString& path) const;
    // Whether the glob matches the path ("/"-separated, no leading "/") or one of its folders;
    // in time linear in the path's length, not in its depth times that.
    bool matchesPathOrFolder(const QString& path) const;
    bool basenameOnly() const noexcept { return basenameOnly_; }

private:
    QRegularExpression regex_;
    QRegularExpression withinRegex_;
    bool basenameOnly_ = false;
};

// Splits a glob field at whitespace and commas outside braces.
QStringList splitGlobPatterns(const QString& field);

// Turns one typed glob into the globs an engine passes on (zero, one or two).
QStringList normalizeSearchGlob(const QString& glob, const QString& baseDir, const QString& searchPath);

// Splits a glob at its literal base folder, the part before the first wildcard ("*", "?",
// "[", "{"); for a glob without wildcards, at its last separator: (base folder, remaining
// glob). The base is "" when there is no separator to split at; a root comes back in normal
// form ("/", "\\", "C:\\"), any other base as written. A leading "!" stays on the remaining glob.
std::pair<QString, QString> extractGlobBaseDirectory(const QString& glob, PathStyle style = hostPathStyle());

// Where a glob search of `path` starts: an absolute pattern moves it to the pattern's base
// folder and leaves the rest of the pattern to match below it. (search path, pattern).
std::pair<QString, QString> globSearchStart(const QString& path, const QString& pattern,
                                            PathStyle style = hostPathStyle());

} // namespace tallisk
