/*
 * Shows a reason beside two buttons and moves the buttons below the text when the bar gets narrow.
 * Clicks are only passed on as signals; what follows is up to the owner.
 */
#include "app/coding/browser/cc_browser_takeover_bar.h"
#include "platform/outside_text.h"

#include "app/components/app_action_button.h"
#include "app/components/app_colors.h"
#include "utils/i18n/i18n.h"

#include <QtGui/QPainter>
#include <QtWidgets/QBoxLayout>
#include <QtWidgets/QLabel>

namespace tallisk {

CcBrowserTakeoverBar::CcBrowserTakeoverBar(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("browser-takeover"));
    layout_ = new QBoxLayout(QBoxLayout::LeftToRight, this);
    // The bottom margin is one pixel larger than the top one, matching the line that paintEvent()
    // draws along the lower edge.
    layout_->setContentsMargins(12, 6, 12, 7);
    layout_->setSpacing(8);
    text_ = new QLabel(this);
    text_->setTextFormat(Qt::PlainText); // the reason is the model's
    text_->setWordWrap(true);
    // The stretch factor hands spare width to the text, while the buttons keep to what they need.
    layout_->addWidget(text_, 1);
    auto* buttons = new QWidget(this);
    auto* row = new QHBoxLayout(buttons);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    row->addStretch(1);
    giveUp_ = new AppActionButton(I(QStringLiteral("Give Up")), AppActionKind::text, buttons);
    done_ = new AppActionButton(I(QStringLiteral("Done, Continue")), AppActionKind::primary, buttons);
    for (AppActionButton* b : {giveUp_, done_})
        b->setFixedHeight(28);
    giveUp_->onPressed([this] { Q_EMIT gaveUp(); });
    done_->onPressed([this] { Q_EMIT done(); });
    row->addWidget(giveUp_);
    row->addWidget(done_);
    layout_->addWidget(buttons);
}

void CcBrowserTakeoverBar::setReason(const QString& reason)
{
    setPlainText(text_, I(QStringLiteral("You need to take over: {reason}"), {{QStringLiteral("reason"), reason}}));
}

// Reads the layout itself, so it reports the arrangement chosen at the last resize.
bool CcBrowserTakeoverBar::isStacked() const
{
    return layout_->direction() == QBoxLayout::TopToBottom;
}

void CcBrowserTakeoverBar::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // At 440 pixels the bar is still one row; at 439 it stacks. The direction is set only when
    // that limit is crossed, which avoids needless relayouts.
    const auto direction = width() >= kOneRowWidth ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom;
    if (layout_->direction() != direction)
        layout_->setDirection(direction);
}

void CcBrowserTakeoverBar::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.fillRect(rect(), AppColors::color(AppColors::primaryGreen, 0.08));
    p.fillRect(QRect(0, height() - 1, width(), 1), QColor::fromRgba(AppColors::hairline));
}

} // namespace tallisk
