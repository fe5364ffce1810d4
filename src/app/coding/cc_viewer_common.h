#pragma once

#include <QtCore/QString>

class QLabel;
class QWidget;

namespace tallisk {

// Pieces the file viewers share: the centred message in the theme's disabled colour and the
// centred spinner shown while a file loads.
QLabel* ccViewerMessage(const QString& text, QWidget* parent);
QWidget* ccViewerSpinner(QWidget* parent);
// "File not found: " and the path.
QString ccFileNotFoundText(const QString& path);

} // namespace tallisk
