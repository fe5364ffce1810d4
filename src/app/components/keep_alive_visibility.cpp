#include "app/components/keep_alive_visibility.h"

#include <QtWidgets/QApplication>

namespace tallisk {

KeepAliveVisibility::KeepAliveVisibility(QWidget* child, int hiddenWidth, QWidget* parent)
    : QWidget(parent), child_(child), width_(hiddenWidth)
{
    child_->setParent(this);
    child_->setGeometry(rect());
}

void KeepAliveVisibility::setContentVisible(bool visible)
{
    if (visible == visible_)
        return;
    visible_ = visible;
    if (!visible) {
        // A hidden widget cannot keep or take the focus; its animations pause in hideEvent.
        if (child_->isAncestorOf(QApplication::focusWidget()))
            QApplication::focusWidget()->clearFocus();
        child_->hide();
        // Disabled as well, so nothing inside can take the focus even when asked in code.
        child_->setEnabled(false);
        child_->setGeometry(0, 0, width_, std::max(height(), child_->height()));
    } else {
        child_->setEnabled(true);
        child_->setGeometry(rect());
        child_->show();
    }
    updateGeometry();
}

QSize KeepAliveVisibility::sizeHint() const
{
    return visible_ ? child_->sizeHint() : QSize(0, 0);
}

QSize KeepAliveVisibility::minimumSizeHint() const
{
    return visible_ ? child_->minimumSizeHint() : QSize(0, 0);
}

void KeepAliveVisibility::resizeEvent(QResizeEvent*)
{
    if (visible_)
        child_->setGeometry(rect());
}

} // namespace tallisk
