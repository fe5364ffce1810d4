#pragma once

#include <QtGui/QRgb>
#include <QtCore/QString>

class QLabel;
class QWidget;

namespace tallisk {

class FriendModal;

// A white sheet from the bottom of the window, closed by a tap outside or Escape; heightFraction
// of the window's height when given, else as tall as its content.
FriendModal* openCareSheet(QWidget* context, double heightFraction = 0);
QLabel* careLabel(const QString& text, int px, QRgb color, QWidget* parent, bool bold = false);

} // namespace tallisk
