#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QSize>
#include <QtCore/QString>
#include <QtGui/QImage>

class QIODevice;
class QImageReader;

namespace tallisk {

// The image codec's name for a raster format sniffed from the bytes (PNG, JPEG, GIF, BMP, WebP,
// TIFF, ICO), empty for anything else. Readers of outside bytes are given it explicitly: left
// to guess, the codec also takes SVG text, and its SVG reader loads the files the text names.
QByteArray rasterFormatName(const QByteArray& bytes);

// Points reader at the open device in the raster format its first bytes name, with guessing
// off; false (and reader untouched) when they name none. byContent also takes the formats the
// codec tells by their content (PPM, TGA and the like), SVG never.
bool useRasterFormat(QImageReader& reader, QIODevice* device, bool byContent = false);

// The size of the frame reader decodes from device (set up by useRasterFormat), from the frame's
// own header where the format's header names another: an ICO's directory names any size, and
// the PNG or bitmap it holds is what is decoded; a GIF's frames are its whole logical screen.
// Invalid when that header cannot be read. Every budget of ours starts from it.
QSize rasterFrameSize(QImageReader& reader, QIODevice* device);

// The size a raster image's header declares; invalid when it is none. The file is opened only
// when it is a regular file, and only its header is read.
QSize rasterSizeOf(const QByteArray& bytes);
QSize rasterSizeOfFile(const QString& path);

} // namespace tallisk
