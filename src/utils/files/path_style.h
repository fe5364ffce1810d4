#pragma once

#include <QtCore/QString>

#include <optional>

namespace tallisk {

// How a path string is read. Pure string functions, so the Windows rules can be checked
// anywhere; the application passes hostPathStyle().
//
// Windows: '\' and '/' both separate and '\' is written. Absolute (fully qualified) paths are
// "C:\x" / "C:/x", UNC "\\server\share\x" and device paths "\\?\..." / "\\.\...". "C:x" is
// relative to the current folder of drive C and "\x" to the current drive's root: neither is
// absolute. Names compare case-insensitively. Posix: '/' only, case-sensitive.
enum class PathStyle { posix, windows };

PathStyle hostPathStyle();

QChar pathSeparator(PathStyle style);
bool isPathSeparator(QChar c, PathStyle style);

bool isAbsolutePath(const QString& path, PathStyle style);
// The root in normal form: "/", "C:\", "C:", "\", "\\server\share\", "\\?\C:\", or "" when
// the path has none.
QString pathRoot(const QString& path, PathStyle style);

// Drops "." and empty names, resolves ".." (never above a root; kept at the front of a
// relative path) and writes the separator; no trailing separator except a root's. "" and
// paths that cancel out give ".".
QString normalizePath(const QString& path, PathStyle style);
// Appends `child` to `base` and normalizes. An absolute child is still appended.
QString joinPath(const QString& base, const QString& child, PathStyle style);

// The path without its last name ("/a/b" -> "/a", "a" -> ".", a root -> itself).
QString pathDirname(const QString& path, PathStyle style);
// The last name ("/a/b/" -> "b"); "" for a root.
QString pathBasename(const QString& path, PathStyle style);
// The last name's extension with its dot ("a.tar.gz" -> ".gz"); "" for ".bashrc" or "a".
QString pathExtension(const QString& path, PathStyle style);

// The path that leads from `from` to `to` ("." when they are the same). Nullopt when there
// is none: different roots, or `from` climbs above its relative start with "..".
std::optional<QString> relativePath(const QString& from, const QString& to, PathStyle style);

// Compare normalized paths name by name (so "/ab" does not start with "/a").
bool pathsEqual(const QString& a, const QString& b, PathStyle style);
// True when `path` is `prefix` or lies below it.
bool pathStartsWith(const QString& path, const QString& prefix, PathStyle style);
// True when `path` lies strictly below `folder`.
bool isPathInside(const QString& path, const QString& folder, PathStyle style);

// Separators as the platform writes them, and back to '/'. Posix paths are left as they are.
QString toNativeSeparators(const QString& path, PathStyle style);
QString fromNativeSeparators(const QString& path, PathStyle style);

} // namespace tallisk
