#pragma once

#include <QtCore/QRectF>
#include <QtCore/QString>
#include <QtGui/QColor>

#include <vector>

class QPainter;

namespace tallisk {

// The modules of a QR code for a text: size × size, true for dark.
struct QrMatrix {
    int size = 0;
    std::vector<bool> dark;
    bool at(int x, int y) const { return dark[size_t(y) * size_t(size) + size_t(x)]; }
};

// Medium error correction; an empty matrix when the text cannot be encoded.
QrMatrix encodeQr(const QString& text);

// Square black modules on nothing, filling box less margin on every side.
void paintQr(QPainter& p, const QrMatrix& qr, const QRectF& box, double margin, const QColor& color = Qt::black);

} // namespace tallisk
