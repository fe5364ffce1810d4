#pragma once

#include <QtCore/QRectF>
#include <QtGui/QColor>
#include <QtGui/QIcon>

class QIcon;
class QPainter;
class QRect;

namespace tallisk {

// Small line-drawn icons, so the kit needs no icon font.
enum class AppGlyph {
    checkCircle,
    errorCircle,
    infoCircle,
    warningTriangle,
    check,
    helpCircle,
    arrowDropDown,
    unfoldMore,
    camera,
    brokenImage,
    mail,
    lock,
    atSign,
    key,
    eye,
    eyeOff,
    clear,
    swap,
    cloudOff,
    refresh,
    laptop,
    arrowBack,
    note,
    globe,
    search,
    flower,
    shield,
};

void paintAppGlyph(QPainter& p, const QRectF& box, AppGlyph glyph, const QColor& color);
// The glyph as an icon, for the places Qt draws icons itself (menus, line edit actions).
QIcon appGlyphIcon(AppGlyph glyph, const QColor& color = QColor(0x33, 0x41, 0x55));
// Paints an icon as a one-colour glyph in the given colour.
void paintTintedIcon(QPainter& p, const QIcon& icon, const QRect& box, const QColor& color);
// An indeterminate circular spinner at phase 0..1.
void paintCircularSpinner(QPainter& p, const QRectF& box, double stroke, const QColor& color, double phase);

} // namespace tallisk
