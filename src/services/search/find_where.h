#pragma once

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <optional>

namespace tallisk {

// One file or folder that a find-in-files search runs over.
struct TextSearchTarget {
    QString path;
    bool isFile = false;
    bool operator==(const TextSearchTarget&) const = default;
    QString toString() const;
};

// What the find view's "where" field names: targets, then include and exclude globs for ripgrep.
struct FindScope {
    QList<TextSearchTarget> targets;
    QStringList includeGlobs;
    QStringList excludeGlobs;
    bool isEmpty() const { return targets.isEmpty(); }
    bool operator==(const FindScope&) const = default;
};

FindScope parseFindWhere(const QString& where, const std::optional<QString>& currentFile, const QStringList& openFiles,
                         const QStringList& projectRoots);

// A glob as typed, in the form ripgrep takes ("src/*" covers the whole folder).
QString toRgGlob(const QString& glob);

} // namespace tallisk
