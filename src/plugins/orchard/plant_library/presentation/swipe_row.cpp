/*
 * Turns mouse input on a card into either a tap or a leftward swipe that uncovers a red ground. A
 * press records its position, moves shift the card, and the release decides between tap, swipe and
 * return. After a swipe the row stays open and ignores input until springBack() is called.
 */
#include "plugins/orchard/plant_library/presentation/swipe_row.h"
#include "utils/i18n/i18n.h"

#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>

namespace tallisk {

namespace {
constexpr int kDragSlop = 8;
}

SwipeRow::SwipeRow(QWidget* card, bool swipeable, std::function<void()> onTap, std::function<void()> onSwiped, QWidget* parent)
    : QWidget(parent), card_(card), swipeable_(swipeable), onTap_(std::move(onTap)), onSwiped_(std::move(onSwiped))
{
    setObjectName(QStringLiteral("swipeRow"));
    card_->setParent(this);
    // The card and its children let the mouse through, so press, move and release all arrive at
    // this row.
    card_->setAttribute(Qt::WA_TransparentForMouseEvents);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    QSizePolicy policy = sizePolicy();
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

int SwipeRow::heightForWidth(int w) const
{
    const int h = card_->hasHeightForWidth() ? card_->heightForWidth(w) : -1;
    return h > 0 ? h : card_->sizeHint().height();
}

QSize SwipeRow::sizeHint() const
{
    return card_->sizeHint();
}

void SwipeRow::springBack()
{
    waiting_ = false;
    offset_ = 0;
    place();
}

void SwipeRow::mousePressEvent(QMouseEvent* e)
{
    if (e->button() != Qt::LeftButton || waiting_)
        return;
    pressX_ = int(e->position().x());
    dragging_ = false;
}

void SwipeRow::mouseMoveEvent(QMouseEvent* e)
{
    if (pressX_ < 0 || !swipeable_ || waiting_)
        return;
    const int dx = int(e->position().x()) - pressX_;
    // Up to 8 pixels leftwards still count as a tap; once passed, the drag stays on even if the
    // pointer returns.
    if (!dragging_ && dx < -kDragSlop)
        dragging_ = true;
    if (dragging_) {
        offset_ = std::clamp(dx, -width(), 0);
        place();
    }
}

void SwipeRow::mouseReleaseEvent(QMouseEvent* e)
{
    if (e->button() != Qt::LeftButton || pressX_ < 0)
        return;
    pressX_ = -1;
    if (!dragging_) {
        if (rect().contains(e->position().toPoint()) && onTap_)
            onTap_();
        return;
    }
    dragging_ = false;
    // At a width of 300, an offset of -100 springs back and -101 is a swipe.
    if (-offset_ > width() / 3) {
        waiting_ = true;
        offset_ = -width();
        // The card is moved out before the callback, which may call springBack() at once.
        place();
        if (onSwiped_)
            onSwiped_();
    } else {
        springBack();
    }
}

void SwipeRow::resizeEvent(QResizeEvent*)
{
    place();
}

void SwipeRow::place()
{
    card_->setGeometry(offset_, 0, width(), height());
    update();
}

void SwipeRow::paintEvent(QPaintEvent*)
{
    // Without an offset the card covers the whole row, so there is no ground to paint.
    if (offset_ >= 0)
        return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0xEF, 0x44, 0x44));
    p.drawRoundedRect(QRectF(rect()), 16, 16);
    p.setPen(Qt::white);
    QFont f = font();
    f.setPixelSize(13);
    f.setBold(true);
    p.setFont(f);
    p.drawText(rect().adjusted(0, 0, -20, 0), Qt::AlignVCenter | Qt::AlignRight, I(QStringLiteral("🗑 Delete draft")));
}

} // namespace tallisk
