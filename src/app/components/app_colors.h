/*
 * Holds the palette as opaque 0xAARRGGBB constants and turns one into a QColor at a chosen
 * opacity.
 */
#pragma once

#include <QtGui/QColor>

namespace tallisk::AppColors {

// The one light palette every control of the kit paints with.
inline constexpr QRgb primaryGreen = 0xFF22C55E;
inline constexpr QRgb deepGreen = 0xFF16A34A;
inline constexpr QRgb lightGreen = 0xFF86EFAC;
inline constexpr QRgb ink = 0xFF4E5067;
inline constexpr QRgb slate = 0xFF475569;
inline constexpr QRgb muted = 0xFF94A3B8;
inline constexpr QRgb hairline = 0xFFDADCE0;
inline constexpr QRgb surface = 0xFFF8F8F8;
inline constexpr QRgb fill = 0xFFE5E5E5;
inline constexpr QRgb danger = 0xFFEF4444;
inline constexpr QRgb infoBlue = 0xFF3B82F6;
inline constexpr QRgb warningAmber = 0xFFF59E0B;
inline constexpr QRgb white = 0xFFFFFFFF;

inline QColor color(QRgb argb, double opacity = 1.0)
{
    QColor c = QColor::fromRgba(argb);
    // Multiplies the constant's own alpha, so 0.5 makes an opaque colour half transparent; opacity
    // must stay within 0 to 1, the range of setAlphaF().
    c.setAlphaF(c.alphaF() * opacity);
    return c;
}

} // namespace tallisk::AppColors
