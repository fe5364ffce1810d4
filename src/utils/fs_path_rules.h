#pragma once

#include <QtCore/QString>

#include <optional>

namespace tallisk {

// Path syntax as pure string functions, so Windows rules can be checked on any host.
// Windows: "\" and "/" separate, drive letters and UNC roots, case-insensitive comparison.
enum class FsPathStyle { posix, windows };

FsPathStyle hostFsPathStyle();

class FsPathRules {
public:
    FsPathRules() = delete;

    static QChar separator(FsPathStyle style);
    static bool isSeparator(QChar c, FsPathStyle style);
    // The root part: "/" , "C:\", "C:", "\", "\\server\share\" (empty when relative).
    static QString root(const QString& path, FsPathStyle style);
    static bool isAbsolute(const QString& path, FsPathStyle style);
    // Folds "." and "..", removes doubled and trailing separators; "" becomes ".".
    static QString normalize(const QString& path, FsPathStyle style);
    // Joins b onto a; an absolute b replaces a.
    static QString join(const QString& a, const QString& b, FsPathStyle style);
    static QString dirname(const QString& path, FsPathStyle style);
    static QString basename(const QString& path, FsPathStyle style);
    // path relative to from (both made absolute against nothing: relative inputs stay relative);
    // nothing when their roots differ.
    static std::optional<QString> relative(const QString& path, const QString& from, FsPathStyle style);
    static bool equals(const QString& a, const QString& b, FsPathStyle style);
    // True when path is folder or lies below it.
    static bool isWithin(const QString& folder, const QString& path, FsPathStyle style);
};

} // namespace tallisk
