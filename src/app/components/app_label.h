#pragma once

#include <QtGui/QColor>
#include <QtGui/QFont>

class QLabel;
class QWidget;

namespace tallisk {

// A plain label in one size, colour and weight.
QLabel* appLabel(const QString& text, int px, const QColor& color, QFont::Weight weight = QFont::Normal);

// Makes widget paint its whole area in color behind its children.
void fillBackground(QWidget* widget, const QColor& color);

} // namespace tallisk
