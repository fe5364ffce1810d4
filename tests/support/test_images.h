#pragma once

// Encoded images for tests that hand bytes to an image decoder.
#include <QtCore/QBuffer>
#include <QtCore/QByteArray>
#include <QtGui/QColor>
#include <QtGui/QImage>
#include <QtGui/QImageWriter>

namespace tallisk::test {

inline QByteArray pngBytes(int w, int h, QColor color)
{
    QImage img(w, h, QImage::Format_ARGB32);
    img.fill(color);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    img.save(&buffer, "PNG");
    return bytes;
}

// A phone photo's size as JPEG (8,000 × 6,000 is 48 MP): flat colour, so it is small on disk.
inline QByteArray jpegBytes(int w, int h, QColor color = QColor(90, 140, 60))
{
    QImage img(w, h, QImage::Format_RGB32);
    img.fill(color);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    img.save(&buffer, "JPEG", 50);
    return bytes;
}

// A small progressive JPEG whose frame header then declares width × height: a few hundred
// bytes, but the codec sizes its coefficient buffers, which a progressive file needs whole, to
// what the header declares.
inline QByteArray progressiveJpegDeclaring(int width, int height)
{
    QImage img(16, 16, QImage::Format_RGB32);
    img.fill(QColor(90, 140, 60));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setProgressiveScanWrite(true);
    writer.write(img);
    const qsizetype sof = bytes.indexOf(QByteArray("\xFF\xC2", 2));
    if (sof < 0)
        return {};
    // After the marker: length (2), precision (1), height (2), width (2).
    bytes[sof + 5] = char(height >> 8);
    bytes[sof + 6] = char(height);
    bytes[sof + 7] = char(width >> 8);
    bytes[sof + 8] = char(width);
    return bytes;
}

// An animated GIF written byte by byte: a canvas as large as asked over frames of one pixel
// each, with the given delay (in hundredths of a second; 0 is "no delay"). A few bytes a frame,
// whatever the canvas.
inline QByteArray animatedGif(int width, int height, int frames, int delayCs = 0)
{
    auto le16 = [](int v) -> QByteArray { return QByteArray(1, char(v & 0xff)) + QByteArray(1, char((v >> 8) & 0xff)); };
    QByteArray gif("GIF89a");
    gif += le16(width) + le16(height);
    gif += QByteArray("\x80\x00\x00\xff\x00\x00\x00\x00\xff", 9); // two colours: red, blue
    gif += QByteArray("\x21\xff\x0bNETSCAPE2.0\x03\x01\x00\x00\x00", 19); // loop for ever
    for (int i = 0; i < frames; ++i) {
        gif += QByteArray("\x21\xf9\x04\x00", 4) + le16(delayCs) + QByteArray("\x00\x00", 2);
        gif += QByteArray("\x2c", 1) + le16(i % width) + le16(0) + le16(1) + le16(1) + QByteArray(1, '\0');
        gif += QByteArray("\x02\x02\x44\x01\x00", 5); // one pixel of colour 0
    }
    gif += char(0x3b);
    return gif;
}

// An icon file of one entry whose directory names dirWidth × dirHeight (1 to 256) around frame
// (a PNG or a bitmap), placed at frameOffset (after the directory when 0).
inline QByteArray icoAround(const QByteArray& frame, int dirWidth, int dirHeight, quint32 frameOffset = 0)
{
    QByteArray out;
    auto le16 = [&out](quint32 v) { out.append(char(v & 0xff)).append(char(v >> 8 & 0xff)); };
    auto le32 = [&](quint32 v) { le16(v & 0xffff); le16(v >> 16); };
    le16(0);
    le16(1); // an icon
    le16(1); // one entry
    out.append(char(dirWidth & 0xff)).append(char(dirHeight & 0xff)).append('\0').append('\0');
    le16(1);
    le16(32);
    le32(quint32(frame.size()));
    le32(frameOffset ? frameOffset : 22);
    return out + frame;
}

} // namespace tallisk::test
