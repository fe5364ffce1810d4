#pragma once

#include <QtCore/QByteArray>

namespace tallisk {

// The image codec's name for a raster format sniffed from the bytes (PNG, JPEG, GIF, BMP, WebP,
// TIFF, ICO), empty for anything else. Readers of outside bytes are given it explicitly: left
// to guess, the codec also takes SVG text, and its SVG reader loads the files the text names.
QByteArray rasterFormatName(const QByteArray& bytes);

} // namespace tallisk
