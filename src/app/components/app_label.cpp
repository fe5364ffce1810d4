/*
 * Styles widgets by changing a copy of their palette and setting it back, so the other colour
 * roles stay as they were.
 */
#include "app/components/app_label.h"

#include "platform/outside_text.h"

#include <QtWidgets/QLabel>

namespace tallisk {

// px must be above zero, as QFont rejects other pixel sizes.
QLabel* appLabel(const QString& text, int px, const QColor& color, QFont::Weight weight)
{
    auto* l = plainLabel(text);
    QFont f = l->font();
    f.setPixelSize(px);
    f.setWeight(weight);
    l->setFont(f);
    QPalette pal = l->palette();
    pal.setColor(QPalette::WindowText, color);
    l->setPalette(pal);
    return l;
}

void fillBackground(QWidget* widget, const QColor& color)
{
    // Without this flag a plain child widget would not paint its Window colour.
    widget->setAutoFillBackground(true);
    QPalette pal = widget->palette();
    pal.setColor(QPalette::Window, color);
    widget->setPalette(pal);
}

} // namespace tallisk
