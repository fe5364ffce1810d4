#pragma once

#include <QtCore/QByteArray>

class QImage;

namespace tallisk {

// The image reduced to at most `colours` colours without dithering, as a level-9 PNG; alpha is
// kept (in the palette when the distinct RGBA values fit in it). Empty when encoding fails.
QByteArray encodePalettePng(const QImage& image, int colours = 256);

} // namespace tallisk
