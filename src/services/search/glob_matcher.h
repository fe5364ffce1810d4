#pragma once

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
    bool basenameOnly() const noexcept { return basenameOnly_; }

private:
    QRegularExpression regex_;
    bool basenameOnly_ = false;
};

// Splits a glob field at whitespace and commas outside braces.
QStringList splitGlobPatterns(const QString& field);

// Turns one typed glob into the globs an engine passes on (zero, one or two).
QStringList normalizeSearchGlob(const QString& glob, const QString& baseDir, const QString& searchPath);

// Splits the fixed leading folders off a glob: (base folder, remaining glob).
// windowsRules selects the platform's path rules (tests check both).
std::pair<QString, QString> extractGlobBaseDirectory(const QString& glob, bool windowsRules = false);
std::pair<QString, QString> extractGlobBaseDirectoryHost(const QString& glob);

} // namespace tallisk
