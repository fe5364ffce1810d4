#include "app/components/app_help_icon.h"
#include "platform/outside_markup.h"

#include "app/components/app_colors.h"
#include "app/components/app_glyphs.h"
#include "app/components/shown_texts_language.h"

#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtWidgets/QToolTip>

namespace tallisk {

AppHelpIcon::AppHelpIcon(QString message, int size, QColor color, QWidget* parent)
    : QWidget(parent), message_(std::move(message)), size_(size),
      color_(color.isValid() ? color : AppColors::color(AppColors::slate))
{
    setCursor(Qt::PointingHandCursor);
    setFixedSize(size_, size_);
    setAttribute(Qt::WA_Hover);
}

AppHelpIcon& AppHelpIcon::onTap(std::function<void()> tap)
{
    onTap_ = std::move(tap);
    return *this;
}

void AppHelpIcon::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    paintAppGlyph(p, rect(), AppGlyph::helpCircle, color_);
}

void AppHelpIcon::showTip(int)
{
    // Below the icon; rich text so the tooltip wraps at its greatest width. Built at each showing,
    // in the language of the moment: the page around the icon may have been built in another.
    const QString message = shownTextInTheLanguage(message_).value_or(message_);
    const QString html = QStringLiteral("<div style='line-height:150%; font-size:12px; max-width:%1px'>%2</div>")
                             .arg(tooltipMaxWidth)
                             .arg(outsideMarkup(OutsideText(message), OutsideLines::many));
    QToolTip::showText(mapToGlobal(QPoint(0, height() + 4)), html, this);
}

void AppHelpIcon::mouseReleaseEvent(QMouseEvent* e)
{
    if (e->button() != Qt::LeftButton)
        return;
    if (onTap_)
        onTap_();
    else
        showTip(0);
}

bool AppHelpIcon::event(QEvent* e)
{
    if (e->type() == QEvent::ToolTip) {
        showTip(tooltipWaitMs);
        return true;
    }
    return QWidget::event(e);
}

} // namespace tallisk
