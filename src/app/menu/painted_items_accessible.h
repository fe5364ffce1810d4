#pragma once

#include <QtCore/QList>
#include <QtCore/QRectF>
#include <QtGui/QAccessible>

#include <functional>

class QWidget;

namespace tallisk {

// One control a widget paints itself (a menu label, a row, a caption button).
struct PaintedAccessibleItem {
    QString name;
    QAccessible::Role role = QAccessible::Button;
    QAccessible::State state;
    QRectF rect; // in the widget's coordinates
};

using PaintedItemsSource = std::function<QList<PaintedAccessibleItem>()>;

// Lets assistive technology see the painted controls of w as its children.
void setPaintedAccessibleItems(QWidget* w, PaintedItemsSource source);

} // namespace tallisk
