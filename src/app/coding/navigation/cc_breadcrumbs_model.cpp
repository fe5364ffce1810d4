/*
 * Holds the breadcrumb logic that needs no widgets: it splits a file path into segments, lists a
 * folder's children in display order, and works out where the picker and its arrow go. Splitting
 * and placing depend on their arguments alone. Listing reads the disk, and its Task form does so
 * on a worker pool. Its order puts folders first and then compares names with digit runs taken as
 * numbers.
 */
#include "app/coding/navigation/cc_breadcrumbs_model.h"

#include "utils/async/future.h"
#include "utils/async/on_worker.h"

#include <QtConcurrent/QtConcurrent>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>

#include <algorithm>

namespace tallisk {

namespace {

// Both sides are normalized before they are compared, so different spellings of the same root
// still match. A path without a root, such as a relative one, gives false.
bool crumbIsFileSystemRoot(const QString& path, PathStyle style)
{
    const QString root = pathRoot(path, style);
    return !root.isEmpty() && normalizePath(path, style) == normalizePath(root, style);
}

// Drops leading zeros but keeps the last digit: "007" gives "7" and "000" gives "0", so a number
// never becomes an empty string.
QString crumbTrimmedDigits(const QString& s, qsizetype from, qsizetype to)
{
    while (from < to - 1 && s[from] == u'0')
        ++from;
    return s.mid(from, to - from);
}

bool crumbIsAsciiDigit(QChar c)
{
    return c >= u'0' && c <= u'9';
}

} // namespace

QString BreadcrumbSegment::toString() const
{
    const char* k = kind == BreadcrumbKind::file ? "file" : kind == BreadcrumbKind::folder ? "folder" : "rootFolder";
    return QStringLiteral("BreadcrumbSegment(") + QLatin1String(k) + QStringLiteral(", ") + path + u')';
}

QList<BreadcrumbSegment> computeBreadcrumbSegments(const QString& filePath, const QString& filePathMode, const QStringList& rootFolders,
                                                   PathStyle style)
{
    QList<BreadcrumbSegment> segments;
    if (filePath.isEmpty() || filePathMode == QLatin1String("off"))
        return segments;
    std::optional<QString> root;
    int nonEmptyRoots = 0;
    for (const QString& r : rootFolders) {
        if (r.isEmpty())
            continue;
        ++nonEmptyRoots;
        if (pathStartsWith(filePath, r, style) && (!root || r.size() > root->size()))
            root = r;
    }
    QString p = filePath;
    bool first = true;
    // Climbs from the file towards the root, putting each step in front. A path equal to the root
    // skips the loop, so it yields the root segment or nothing.
    while (!root || !pathsEqual(p, *root, style)) {
        segments.prepend({p, pathBasename(p, style), first ? BreadcrumbKind::file : BreadcrumbKind::folder});
        first = false;
        const QString parent = pathDirname(p, style);
        // Ends the climb for a file outside the roots. A parent that is not shorter would loop
        // forever, and the file-system root gets no segment: D:\tmp\x\y.txt gives tmp, x, y.txt.
        if (parent == p || parent.size() >= p.size() || crumbIsFileSystemRoot(parent, style))
            break;
        p = parent;
    }
    // A lone root would be the same for each file in it, so it is named just when there are
    // several to tell apart.
    if (root && nonEmptyRoots > 1)
        segments.prepend({*root, pathBasename(*root, style), BreadcrumbKind::rootFolder});
    if (filePathMode == QLatin1String("last"))
        return segments.isEmpty() ? segments : QList<BreadcrumbSegment>{segments.last()};
    return segments;
}

QList<BreadcrumbEntry> listBreadcrumbDirectorySync(const QString& folder)
{
    static const QStringList skipped{".git", ".svn", ".hg", "CVS", ".DS_Store", "Thumbs.db"};
    QList<BreadcrumbEntry> out;
    const QDir dir(folder);
    if (!dir.exists())
        return out;
    // Hidden entries are wanted, and System lets broken links through on Unix. The order is set by
    // the sort below.
    const QFileInfoList infos = dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::NoSort);
    if (infos.isEmpty() && !dir.isReadable())
        return out;
    for (const QFileInfo& info : infos) {
        if (skipped.contains(info.fileName()))
            continue;
        // A link counts as a folder when what it leads to is one.
        out.append({info.absoluteFilePath(), info.fileName(), info.isDir()});
    }
    std::sort(out.begin(), out.end(), [](const BreadcrumbEntry& a, const BreadcrumbEntry& b) { return compareBreadcrumbEntries(a, b) < 0; });
    return out;
}

Task<QList<BreadcrumbEntry>> listBreadcrumbDirectory(QString folder)
{
    // The folder is copied into the worker's lambda, so the listing does not depend on the
    // caller's string staying alive.
    QFuture<QList<BreadcrumbEntry>> listing = QtConcurrent::run(blockingWorkPool(), [folder] { return listBreadcrumbDirectorySync(folder); });
    co_return co_await awaitFuture(std::move(listing));
}

int compareBreadcrumbEntries(const BreadcrumbEntry& a, const BreadcrumbEntry& b)
{
    if (a.isDirectory != b.isDirectory)
        return a.isDirectory ? -1 : 1;
    return compareFileNames(a.name, b.name);
}

int compareFileNames(const QString& a, const QString& b)
{
    const QString x = a.toLower();
    const QString y = b.toLower();
    // Two indexes, because matching digit runs can differ in length, as in file2 and file10.
    qsizetype i = 0, j = 0;
    while (i < x.size() && j < y.size()) {
        if (!(crumbIsAsciiDigit(x[i]) && crumbIsAsciiDigit(y[j]))) {
            if (x[i] != y[j])
                return x[i].unicode() < y[j].unicode() ? -1 : 1;
            ++i;
            ++j;
            continue;
        }
        qsizetype ie = i, je = j;
        while (ie < x.size() && crumbIsAsciiDigit(x[ie]))
            ++ie;
        while (je < y.size() && crumbIsAsciiDigit(y[je]))
            ++je;
        // Without leading zeros, the longer run is the larger number; equal lengths compare as text.
        const QString dx = crumbTrimmedDigits(x, i, ie);
        const QString dy = crumbTrimmedDigits(y, j, je);
        // For file2 and file10 the runs are "2" and "10", and the shorter is smaller. Nothing is
        // converted to an integer, so a run of any length works without overflow.
        if (dx.size() != dy.size())
            return dx.size() < dy.size() ? -1 : 1;
        if (const int c = dx.compare(dy); c != 0)
            return c < 0 ? -1 : 1;
        i = ie;
        j = je;
    }
    // Names equal so far, such as a01 and a1 or Readme and readme, are ordered by their original
    // text. The result is 0 for identical names alone, which keeps the sort order fixed.
    if (i >= x.size() && j >= y.size()) {
        const int c = a.compare(b);
        return c < 0 ? -1 : c > 0 ? 1 : 0;
    }
    return i >= x.size() ? -1 : 1;
}

BreadcrumbPickerGeometry computeBreadcrumbPickerGeometry(std::optional<double> mouseX, double anchorHeight, double anchorLeft,
                                                         double anchorTop, double anchorWidth, double overlayHeight, double overlayWidth)
{
    BreadcrumbPickerGeometry g;
    g.maxHeight = std::min(0.7 * overlayHeight, 300.0);
    const double usable = overlayWidth - 8;
    // A quarter or so of the overlay, at least 240: for an overlay of 1000, 992 / 4.17 is about
    // 238 and becomes 240. An overlay narrower than that caps it.
    g.width = std::min(std::max(usable / 4.17, 240.0), usable);
    g.top = anchorTop + anchorHeight + 8;
    // Near the bottom the height shrinks to leave 30 px: top 410 in an overlay of 420 gives -20,
    // which is raised to 0 at the end.
    if (g.top + g.maxHeight >= overlayHeight)
        g.maxHeight = overlayHeight - g.top - 30;
    const double maxLeft = usable - g.width;
    g.left = anchorLeft + g.width >= usable ? maxLeft : anchorLeft;
    if (!mouseX) {
        g.arrowX = anchorLeft + 0.3 * anchorWidth - g.left;
    } else {
        const double d = *mouseX - g.left;
        // The arrow must stay 16 px from the right edge, so the box moves instead. A click at 400
        // with the anchor at 100 and width 240 gives d = 300, which is 76 too far: left becomes
        // 176 and arrowX 224.
        if (d > g.width - 16) {
            g.left = std::min(g.left + (d - (g.width - 16)), maxLeft);
            g.arrowX = g.width - 16;
        } else {
            g.arrowX = d;
        }
    }
    g.maxHeight = std::max(g.maxHeight, 0.0);
    g.arrowX = std::max(g.arrowX, 0.0);
    return g;
}

} // namespace tallisk
