#pragma once

// What the explorer tree's parts share: what a row holds and how it is read.

#include <QtCore/QString>
#include <QtGui/QColor>

class QTreeWidgetItem;

namespace tallisk {

namespace explorer_rows {

constexpr int kPathRole = Qt::UserRole + 1;
constexpr int kDirRole = Qt::UserRole + 2;
constexpr int kDepthRole = Qt::UserRole + 3;
const QColor kDropColor(0x22, 0xC5, 0x5E);

QString itemPath(const QTreeWidgetItem* item);
// The folder a row stands for: its own, or a file row's parent.
QString folderOf(const QTreeWidgetItem* item);

} // namespace explorer_rows

} // namespace tallisk
