/*
 * Lays out a chat bubble and paints its rounded frame. The frame's own layout holds the child with
 * its padding; an outer column puts the frame, and the footer if there is one, on the speaker's
 * side. The width limit is set at construction and again on each resize.
 */
#include "app/dodedov_chat/render/chat_bubble_content.h"

#include "app/components/app_colors.h"

#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QVBoxLayout>

#include <algorithm>

namespace tallisk {

using namespace AppColors;

namespace {

class BubbleFrame : public QWidget {
public:
    BubbleFrame(bool isMe, QWidget* parent) : QWidget(parent), isMe_(isMe) {}

protected:
    void paintEvent(QPaintEvent*) override
    {
        // The path runs clockwise from the top left. arcTo counts angles anticlockwise from three
        // o'clock, so a sweep of -90 turns clockwise, and its box is twice the radius wide. With
        // isMe_ set, the bottom left radius is 18 and the bottom right 4.
        const double big = 18, small = 4;
        const double bl = isMe_ ? big : small, br = isMe_ ? small : big;
        const QRectF r(rect());
        QPainterPath path;
        path.moveTo(r.left() + big, r.top());
        path.lineTo(r.right() - big, r.top());
        path.arcTo(r.right() - 2 * big, r.top(), 2 * big, 2 * big, 90, -90);
        path.lineTo(r.right(), r.bottom() - br);
        path.arcTo(r.right() - 2 * br, r.bottom() - 2 * br, 2 * br, 2 * br, 0, -90);
        path.lineTo(r.left() + bl, r.bottom());
        path.arcTo(r.left(), r.bottom() - 2 * bl, 2 * bl, 2 * bl, 270, -90);
        path.lineTo(r.left(), r.top() + big);
        path.arcTo(r.left(), r.top(), 2 * big, 2 * big, 180, -90);
        path.closeSubpath();
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.fillPath(path, color(isMe_ ? lightGreen : fill));
    }

private:
    bool isMe_;
};

} // namespace

ChatBubbleContent::ChatBubbleContent(bool isMe, QWidget* child, QWidget* footer, QWidget* parent)
    : QWidget(parent), isMe_(isMe), bubble_(new BubbleFrame(isMe, this))
{
    auto* inner = new QVBoxLayout(bubble_);
    inner->setContentsMargins(12, 8, 12, 8);
    inner->setSpacing(0);
    child->setParent(bubble_);
    inner->addWidget(child);

    const Qt::Alignment side = isMe ? Qt::AlignRight : Qt::AlignLeft;
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    column->addWidget(bubble_, 0, side);
    if (footer) {
        footer->setParent(this);
        column->addWidget(footer, 0, side);
    }
    updateMaxWidth();
}

int ChatBubbleContent::computeMaxWidth(int screenWidth)
{
    // A window 800 wide gives 560; 300 gives 210, raised to 220; 1000 gives 700, cut to 680.
    return std::clamp(int(screenWidth * 0.7), 220, 680);
}

void ChatBubbleContent::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    updateMaxWidth();
}

void ChatBubbleContent::updateMaxWidth()
{
    // window() is the widget itself while it has no parent, so the limit from the constructor can
    // be provisional; a resize after it is placed works it out afresh.
    const int screen = window() ? window()->width() : width();
    bubble_->setMaximumWidth(computeMaxWidth(screen));
}

} // namespace tallisk
