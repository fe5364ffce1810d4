/*
 * Supplies the widgets a settings screen shows for notices, empty lists, failures and loading, and
 * a bar of buttons that wraps. The first four are set up in their constructors and then just
 * display what they were given. The bar has no QLayout: arrange() both measures and places its
 * buttons, so the height reported to the parent and the actual positions come from the same
 * calculation. Hidden buttons take no room in either.
 */
#include "app/settings/settings_status.h"
#include "platform/outside_text.h"

#include "app/components/app_action_button.h"
#include "app/components/app_glyphs.h"
#include "app/components/spinner_glyph.h"
#include "app/settings/settings_scaffold.h"
#include "app/settings/settings_typography.h"
#include "utils/i18n/i18n.h"

#include <QtGui/QPainter>
#include <QtGui/QResizeEvent>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QVBoxLayout>

#include <algorithm>

namespace tallisk {

SettingsNotice::SettingsNotice(const QString& message, SettingsNoticeKind kind, QWidget* parent) : QLabel(message, parent)
{
    // Plain text shows any markup in a message literally instead of rendering it.
    setTextFormat(Qt::PlainText);
    setObjectName(QStringLiteral("settingsNotice"));
    setWordWrap(true);
    QFont f = SettingsTypography::font(SettingsTextRole::bodySmall, font());
    setFont(f);
    QPalette pal = palette();
    pal.setColor(QPalette::WindowText, colorOf(kind));
    setPalette(pal);
}

// The values are 0xAARRGGBB, and fromRgba() takes the leading FF as full opacity. A value outside
// the enum gives an invalid colour.
QColor SettingsNotice::colorOf(SettingsNoticeKind kind)
{
    switch (kind) {
    case SettingsNoticeKind::info: return QColor::fromRgba(0xFF3B82F6);
    case SettingsNoticeKind::warning: return QColor::fromRgba(0xFFF59E0B);
    case SettingsNoticeKind::error: return QColor::fromRgba(0xFFEF4444);
    }
    return {};
}

SettingsEmptyView::SettingsEmptyView(const QString& message, QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("settingsEmptyView"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    auto* text = plainLabel(message);
    text->setTextFormat(Qt::PlainText);
    text->setObjectName(QStringLiteral("settingsEmptyText"));
    text->setAlignment(Qt::AlignCenter);
    text->setWordWrap(true);
    SettingsTypography::apply(text, SettingsTextRole::bodySmall);
    // The label is created without a parent; the card's layout adopts it.
    column->addWidget(new SettingsCard(text, 16, this));
}

// Two equal stretches centre the message vertically, and the scroll area takes over when a long
// message needs more height than there is. Without onRetry no button is made and retryButton()
// stays null.
SettingsErrorView::SettingsErrorView(const QString& message, std::function<void()> onRetry, QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("settingsErrorView"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    auto* inner = new QWidget(scroll);
    auto* column = new QVBoxLayout(inner);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(12);
    column->addStretch(1);
    message_ = plainLabel(message, inner);
    message_->setTextFormat(Qt::PlainText);
    message_->setObjectName(QStringLiteral("settingsErrorText"));
    message_->setAlignment(Qt::AlignCenter);
    message_->setWordWrap(true);
    // Lets the user select the error text and copy it.
    message_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    message_->setFont(SettingsTypography::font(SettingsTextRole::bodyMedium, message_->font()));
    QPalette pal = message_->palette();
    pal.setColor(QPalette::WindowText, QColor::fromRgba(0xFFEF4444));
    message_->setPalette(pal);
    column->addWidget(message_);
    if (onRetry) {
        retry_ = new AppActionButton(I(QStringLiteral("Retry")), AppActionKind::secondary, inner);
        retry_->setObjectName(QStringLiteral("settingsRetry"));
        retry_->onPressed(std::move(onRetry));
        column->addWidget(retry_, 0, Qt::AlignHCenter);
    }
    column->addStretch(1);
    scroll->setWidget(inner);
    outer->addWidget(scroll);
}

QString SettingsErrorView::message() const
{
    return message_->text();
}

SettingsLoadingView::SettingsLoadingView(QWidget* parent) : QWidget(parent), spin_(new SpinnerAnimation(this))
{
    setObjectName(QStringLiteral("settingsLoadingView"));
    // Leaves 18 above and below the ring of 28: 18 + 28 + 18 = 64.
    setMinimumHeight(64);
    spin_->setActive(true);
}

void SettingsLoadingView::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Half the ring is taken off the centre: in a view of 200 by 64 it starts at x = 86, y = 18.
    // Dividing by 2.0 keeps the half pixel of an odd size.
    const QRectF ring(width() / 2.0 - 14, height() / 2.0 - 14, 28, 28);
    paintCircularSpinner(p, ring, 3, QColor(0x22, 0xC5, 0x5E), spin_->phase());
}

// The bar becomes the parent of the buttons but keeps plain pointers to them, so a button must not
// be deleted while the bar is in use. The height-for-width policy makes a parent layout ask
// heightForWidth() once it knows the width.
AppActionButtonBar::AppActionButtonBar(const QList<QWidget*>& children, int spacing, QWidget* parent)
    : QWidget(parent), buttons_(children), spacing_(spacing)
{
    setObjectName(QStringLiteral("appActionButtonBar"));
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    for (QWidget* b : buttons_) {
        // A new parent hides a widget; only one its maker hid stays hidden.
        const bool hidden = b->testAttribute(Qt::WA_WState_ExplicitShowHide) && b->isHidden();
        b->setParent(this);
        if (!hidden)
            b->show();
    }
}

namespace {

// What a layout would give the button: its hint within its own minimum and maximum.
QSize buttonSize(const QWidget* b)
{
    // A widget without a hint reports -1 by -1, which the empty size raises to zero. The maximum
    // is applied last and so wins over a larger minimum.
    return b->sizeHint().expandedTo(b->minimumSize()).expandedTo(QSize(0, 0)).boundedTo(b->maximumSize());
}

} // namespace

// With width 200, spacing 8 and buttons 90, 80 and 70 wide and 32 high, the first two use 90 + 8 +
// 80 = 178. The third would need 256 and starts a second line. The lines begin at x = 22 and x =
// 130, and the result is 32 + 8 + 32 = 72.
int AppActionButtonBar::arrange(int width, bool apply) const
{
    // Lines are filled left to right in order, then each line is pushed to the right edge.
    QList<QList<QWidget*>> lines;
    QList<int> lineWidths;
    int used = 0;
    for (QWidget* b : buttons_) {
        if (b->isHidden())
            continue;
        // A button wider than the bar is cut to the bar's width and so fills a line of its own
        // instead of running past the edge.
        const int w = std::min(width, buttonSize(b).width());
        if (lines.isEmpty() || (used > 0 && used + spacing_ + w > width)) {
            lines.append(QList<QWidget*>());
            lineWidths.append(0);
            used = 0;
        }
        used += (used > 0 ? spacing_ : 0) + w;
        lines.last().append(b);
        lineWidths.last() = used;
    }
    int y = 0;
    for (int i = 0; i < lines.size(); ++i) {
        int lineHeight = 0;
        for (QWidget* b : lines[i])
            lineHeight = std::max(lineHeight, buttonSize(b).height());
        if (apply) {
            int x = width - lineWidths[i];
            for (QWidget* b : lines[i]) {
                const QSize hint = buttonSize(b);
                const int w = std::min(width, hint.width());
                // Lower buttons are centred in their line: one 24 high in a line of 32 sits 4
                // down.
                b->setGeometry(x, y + (lineHeight - hint.height()) / 2, w, hint.height());
                x += w + spacing_;
            }
        }
        // The gap is added only between lines, so the last line leaves none below it, and a bar
        // without shown buttons needs height 0.
        y += lineHeight + (i + 1 < lines.size() ? spacing_ : 0);
    }
    return y;
}

int AppActionButtonBar::heightForWidth(int width) const
{
    return arrange(width, false);
}

// The preferred size is everything on one line: buttons of 90, 80 and 70 with spacing 8 ask for
// 256. Wrapping comes into play when the parent gives less.
QSize AppActionButtonBar::sizeHint() const
{
    int w = 0;
    int h = 0;
    for (QWidget* b : buttons_) {
        if (b->isHidden())
            continue;
        w += (w > 0 ? spacing_ : 0) + buttonSize(b).width();
        h = std::max(h, buttonSize(b).height());
    }
    return {w, h};
}

// The narrowest useful bar fits its widest button, and the height is what the wrapped lines need
// at that width. At least 1 is passed on when no button is shown.
QSize AppActionButtonBar::minimumSizeHint() const
{
    int w = 0;
    for (QWidget* b : buttons_)
        if (!b->isHidden())
            w = std::max(w, b->minimumSizeHint().width());
    return {w, heightForWidth(std::max(1, w))};
}

void AppActionButtonBar::resizeEvent(QResizeEvent* e)
{
    QWidget::resizeEvent(e);
    arrange(width(), true);
}

bool AppActionButtonBar::event(QEvent* e)
{
    // A button that changed its text or was shown or hidden moves the others.
    if (e->type() == QEvent::LayoutRequest) {
        // The parent layout is told first, since the number of lines may have changed. The buttons
        // are then placed here as well, because an unchanged size would bring no resizeEvent().
        updateGeometry();
        arrange(width(), true);
    }
    return QWidget::event(e);
}

} // namespace tallisk
