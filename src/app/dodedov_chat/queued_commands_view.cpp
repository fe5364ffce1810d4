/*
 * Draws the waiting commands as a rounded card with one line per entry. The constructor adds
 * prompts and shell commands in list order while it counts task notifications, then adds at most
 * three notification rows and a line for the rest. Rows take their font and color from an
 * AppTextStyle, and paintEvent supplies the card behind them. The content is fixed once built.
 */
#include "app/dodedov_chat/queued_commands_view.h"

#include "app/components/app_colors.h"
#include "app/components/app_elided_label.h"
#include "app/components/app_text_style.h"
#include "utils/i18n.h"

#include <QtGui/QPainter>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

namespace tallisk {

using namespace AppColors;

namespace {

constexpr int kShownNotifications = 3;

AppTextStyle previewStyle()
{
    return AppTextStyle{.size = 12, .color = color(slate)};
}

// The style must carry a color, because it is dereferenced without a check; both styles used in
// this code set one. The row has no parent until the caller adds it to a layout.
QWidget* commandRow(const QString& marker, const QString& text, const AppTextStyle& style)
{
    auto* row = new QWidget;
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 2, 0, 2);
    h->setSpacing(0);
    auto* mark = new QLabel(marker + u' ');
    mark->setFont(style.font());
    QPalette pal = mark->palette();
    pal.setColor(QPalette::WindowText, *style.color);
    mark->setPalette(pal);
    h->addWidget(mark, 0, Qt::AlignTop);
    auto* line = new AppElidedLabel;
    line->setFont(style.font());
    line->setTextColor(*style.color);
    // One line: a multi-line prompt shows as much of itself as fits.
    line->setText(QString(text).replace(u'\n', u' '));
    // The text takes the width left over by the marker and is cut to fit it.
    h->addWidget(line, 1);
    return row;
}

} // namespace

QueuedCommandsView::QueuedCommandsView(const QList<QueuedCommandPtr>& commands, QWidget* parent) : QWidget(parent)
{
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(12, 8, 12, 8);
    column->setSpacing(0);
    int notifications = 0;
    for (const QueuedCommandPtr& c : commands) {
        // Notifications are held back until the loop ends, so they come after the commands even
        // when they were queued earlier.
        if (c->mode == CommandMode::taskNotification)
            ++notifications;
        else
            column->addWidget(commandRow(c->mode == CommandMode::bash ? QStringLiteral(">") : QStringLiteral("↳"), c->value, previewStyle()));
    }
    for (int i = 0; i < std::min(notifications, kShownNotifications); ++i)
        column->addWidget(commandRow(QStringLiteral("◷"), I(QStringLiteral("Background task completed")),
                                     AppTextStyle{.size = 12, .color = color(ink)}));
    // Five notifications give three rows and a remainder of 2 here; exactly three give no extra
    // line.
    if (notifications > kShownNotifications) {
        column->addSpacing(2);
        auto* more = new QLabel(I(QStringLiteral("{count} more task notifications"), {{"count", notifications - kShownNotifications}}));
        more->setFont(previewStyle().font());
        QPalette pal = more->palette();
        pal.setColor(QPalette::WindowText, *previewStyle().color);
        more->setPalette(pal);
        column->addWidget(more);
    }
}

void QueuedCommandsView::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(color(hairline), 1));
    p.setBrush(color(surface));
    // A pen 1 wide is centred on its path, so half of it falls outside. The inset of 0.5 on each
    // side keeps the whole border within the widget and on full pixels.
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
}

} // namespace tallisk
