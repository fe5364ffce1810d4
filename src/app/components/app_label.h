#pragma once

#include <QtGui/QColor>
#include <QtGui/QFont>

class QLabel;

namespace tallisk {

// A plain label in one size, colour and weight.
QLabel* appLabel(const QString& text, int px, const QColor& color, QFont::Weight weight = QFont::Normal);

} // namespace tallisk
