#pragma once

#include "utils/files/path_style.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <optional>

namespace tallisk {

// Canonical path forms for comparison, tilde expansion, link resolution, containment and
// display forms. The style decides separators and case folding: Windows paths compare
// case-insensitively, POSIX paths exactly.
class FsPaths {
public:
    FsPaths() = delete;

    // HOME, else USERPROFILE; nothing when neither is set.
    static std::optional<QString> homeFolder();

    static QString foldCase(const QString& path);
    // Windows style turns every "\" into "/"; POSIX leaves the path as it is.
    static QString toPosix(const QString& path, PathStyle style = hostPathStyle());
    static QString expandTilde(const QString& path, PathStyle style = hostPathStyle());
    // Forward slashes, "." and ".." folded, no doubled or trailing slash; lower case for the
    // Windows style only.
    static QString canon(const QString& path, PathStyle style = hostPathStyle());
    // The canonical form as given and that of the link-resolved path, without duplicates.
    static QStringList canonForms(const QString& path, PathStyle style = hostPathStyle());
    // Links resolved for the longest existing ancestor, missing trailing names appended.
    static std::optional<QString> realpathBestEffort(const QString& path);
    // An absolute path as the kernel walks it: each ".." leaves the place the parts before it
    // lead to, links followed, not the text before it. Other parts keep their names, so a link
    // is still named as written (canonForms adds where it leads). Windows applies ".." to the
    // text, and so does this for that style.
    static QString kernelPath(const QString& path, PathStyle style = hostPathStyle());
    static bool isWithin(const QString& folder, const QString& path, PathStyle style = hostPathStyle());
    // isWithin after both are link-resolved; a dangling link on the way counts as outside, since
    // a write through it lands wherever it points.
    static bool isWithinResolved(const QString& folder, const QString& path);
    static bool isUnc(const QString& path);
    static bool hasSuspiciousWindowsPattern(const QString& path);
    // Absolute and normalised against base, the path trimmed first. Throws std::invalid_argument
    // on a NUL character.
    static QString expandPath(const QString& path, const QString& base, PathStyle style = hostPathStyle());
    // The same without the trim: a name's own leading or trailing spaces stay part of it.
    static QString expandPathAsGiven(const QString& path, const QString& base, PathStyle style = hostPathStyle());
    static QString getDisplayPath(const QString& path, const QStringList& roots, PathStyle style = hostPathStyle());
    static QString relativizeForDisplay(const QString& path, const QString& base, PathStyle style = hostPathStyle());
};

} // namespace tallisk
