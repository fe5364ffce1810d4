/*
 * Builds one row from its options, paints the background for hover and selection, and turns mouse
 * events into callbacks. The constructor lays the parts out once from left to right; later only
 * the selection, the hover state and the shortened label text change. The label gets its text in
 * resizeEvent, when its width is known.
 */
#include "app/components/app_tree_tile.h"
#include "platform/outside_text.h"

#include "app/components/app_colors.h"
#include "app/components/app_control_metrics.h"

#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>

namespace tallisk {

AppTreeTile::AppTreeTile(Options options, QWidget* parent) : QWidget(parent), o_(std::move(options))
{
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(rowPadding());
    row->setSpacing(0);
    // The slot is there even without an icon, so labels line up: with the default gap they start
    // at indent + 16 + 4.
    auto* slot = new QWidget(this);
    slot->setFixedWidth(16);
    if (o_.leading) {
        auto* sl = new QHBoxLayout(slot);
        sl->setContentsMargins(0, 0, 0, 0);
        sl->addWidget(o_.leading, 0, Qt::AlignCenter);
    }
    row->addWidget(slot);
    row->addSpacing(o_.gap);
    if (o_.labelView) {
        row->addWidget(o_.labelView, 1);
    } else {
        text_ = new QLabel(this);
        text_->setTextFormat(Qt::PlainText);
        text_->setFont(AppControlStyles::resolve({.size = 12, .color = AppColors::color(AppColors::ink)}).font());
        QPalette p = text_->palette();
        p.setColor(QPalette::WindowText, AppColors::color(AppColors::ink));
        text_->setPalette(p);
        text_->setMinimumWidth(0);
        // Ignored lets the label become narrower than its text, which would otherwise widen the
        // row.
        text_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        row->addWidget(text_, 1);
    }
    if (o_.trailing)
        row->addWidget(o_.trailing);
    if (o_.height)
        setFixedHeight(*o_.height);
}

QMargins AppTreeTile::rowPadding() const
{
    QMargins m = o_.padding.value_or(QMargins(0, 2, 8, 2));
    // An indent of 24 without own padding gives the margins 24, 2, 8, 2.
    m.setLeft(o_.indent);
    return m;
}

AppTreeTile& AppTreeTile::onTap(std::function<void()> tap)
{
    onTap_ = std::move(tap);
    return *this;
}

AppTreeTile& AppTreeTile::onSecondaryTap(std::function<void(QPoint)> tap)
{
    onSecondaryTap_ = std::move(tap);
    return *this;
}

void AppTreeTile::setSelected(bool selected)
{
    o_.selected = selected;
    update();
}

QColor AppTreeTile::backgroundColor() const
{
    // Selection is tested first, so a selected row keeps its colour under the mouse.
    if (o_.selected)
        return QColor::fromRgba(0xFFDDE6F2);
    if (hovered_)
        return QColor::fromRgba(0xFFEEF2F7);
    return Qt::transparent;
}

void AppTreeTile::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.fillRect(rect(), backgroundColor());
}

void AppTreeTile::resizeEvent(QResizeEvent*)
{
    // Shortens the full label from the options, not the text on display, so letters come back when
    // the row grows.
    if (text_)
        setPlainText(text_, text_->fontMetrics().elidedText(o_.label, Qt::ElideRight, std::max(0, text_->width())));
}

void AppTreeTile::enterEvent(QEnterEvent*)
{
    hovered_ = true;
    update();
}

void AppTreeTile::leaveEvent(QEvent*)
{
    hovered_ = false;
    update();
}

void AppTreeTile::mousePressEvent(QMouseEvent* e)
{
    if (e->button() == Qt::RightButton && onSecondaryTap_)
        onSecondaryTap_(e->globalPosition().toPoint());
}

void AppTreeTile::mouseReleaseEvent(QMouseEvent* e)
{
    // The row still gets the release when the mouse was dragged away while pressed; the position
    // test turns that into no tap.
    if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()) && onTap_)
        onTap_();
}

} // namespace tallisk
