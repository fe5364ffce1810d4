#pragma once

#include "utils/async/task.h"
#include "utils/files/path_style.h"

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <optional>

namespace tallisk {

enum class BreadcrumbKind { file, folder, rootFolder };

struct BreadcrumbSegment {
    QString path;
    QString name;
    BreadcrumbKind kind = BreadcrumbKind::file;
    bool operator==(const BreadcrumbSegment&) const = default;
    // "BreadcrumbSegment(file, /a/b.txt)"
    QString toString() const;
};

struct BreadcrumbEntry {
    QString path;
    QString name;
    bool isDirectory = false;
    bool operator==(const BreadcrumbEntry&) const = default;
};

// Where the folder picker goes, in the overlay's logical pixels.
struct BreadcrumbPickerGeometry {
    double left = 0;
    double top = 0;
    double width = 0;
    double maxHeight = 0;
    double arrowX = 0;
    bool operator==(const BreadcrumbPickerGeometry&) const = default;
};

// The segments of a file, outermost first. Mode "off" gives none, "last" the file alone.
QList<BreadcrumbSegment> computeBreadcrumbSegments(const QString& filePath, const QString& filePathMode,
                                                   const QStringList& rootFolders, PathStyle style = hostPathStyle());
// A folder's children, folders first, without version-control and desktop clutter; empty on
// any file-system error.
Task<QList<BreadcrumbEntry>> listBreadcrumbDirectory(QString folder);
QList<BreadcrumbEntry> listBreadcrumbDirectorySync(const QString& folder);
int compareBreadcrumbEntries(const BreadcrumbEntry& a, const BreadcrumbEntry& b);
// Case-insensitive with digit runs compared as numbers: file2 before file10.
int compareFileNames(const QString& a, const QString& b);
BreadcrumbPickerGeometry computeBreadcrumbPickerGeometry(std::optional<double> mouseX, double anchorHeight, double anchorLeft,
                                                         double anchorTop, double anchorWidth, double overlayHeight,
                                                         double overlayWidth);

} // namespace tallisk
