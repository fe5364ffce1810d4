/*
 * Turns a text into a grid of dark and light modules with libqrencode and draws that grid with
 * QPainter, centred in a box; an empty grid draws nothing.
 */
#include "app/login/qr_code_painter.h"

#include <QtGui/QPainter>

#include <qrencode.h>

#include <cmath>

namespace tallisk {

QrMatrix encodeQr(const QString& text)
{
    QrMatrix out;
    const QByteArray utf8 = text.toUtf8();
    // Version 0 lets the library choose the smallest symbol that holds the text.
    QRcode* code = QRcode_encodeString8bit(utf8.constData(), 0, QR_ECLEVEL_M);
    if (!code)
        return out;
    out.size = code->width;
    out.dark.resize(size_t(code->width) * size_t(code->width));
    // The library packs several flags into each byte; the lowest bit is the module's colour.
    for (size_t i = 0; i < out.dark.size(); ++i)
        out.dark[i] = (code->data[i] & 1) != 0;
    QRcode_free(code);
    return out;
}

void paintQr(QPainter& p, const QrMatrix& qr, const QRectF& box, double margin, const QColor& color)
{
    if (qr.size <= 0)
        return;
    const QRectF area = box.adjusted(margin, margin, -margin, -margin);
    // Whole pixels per module where they fit: modules of one size read best.
    const double exact = std::min(area.width(), area.height()) / qr.size;
    // A 29-module code in 180 px gives 6.2, so modules are 6 px and 3 px stay free on each side.
    // Below 1 px the fraction is kept, as rounding down would give 0.
    const double module = exact >= 1 ? std::floor(exact) : exact;
    const QPointF origin(area.center().x() - module * qr.size / 2, area.center().y() - module * qr.size / 2);
    p.save();
    // Hard edges: a blurred module boundary is what scanners misread.
    p.setRenderHint(QPainter::Antialiasing, false);
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    for (int y = 0; y < qr.size; ++y) {
        for (int x = 0; x < qr.size; ++x) {
            if (qr.at(x, y))
                p.drawRect(QRectF(origin.x() + x * module, origin.y() + y * module, module, module));
        }
    }
    p.restore();
}

} // namespace tallisk
