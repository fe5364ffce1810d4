/*
 * Builds the framed preview of queued commands out of one-line rows. One pass over the queue adds
 * a row for each prompt or shell command and merely counts the task notifications, whose rows
 * follow after the loop. Everything is built in the constructor from the list passed in, so a
 * changed queue needs a new view.
 */
#include "app/dodedov_chat/queued_commands_preview.h"

#include "app/components/app_colors.h"
#include "app/components/app_elided_label.h"
#include "platform/outside_text.h"
#include "utils/i18n/i18n.h"
#include "utils/i18n/i18n_count.h"

#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

namespace tallisk {

namespace {

QFont previewFont(const QWidget* w)
{
    QFont f = w->font();
    f.setPixelSize(12);
    return f;
}

QColor previewColor() { return QColor::fromRgba(AppColors::slate); }

} // namespace

QueuedCommandRow::QueuedCommandRow(const QString& marker, const QString& text, std::optional<QColor> color, QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("queued-command"));
    auto* l = new QHBoxLayout(this);
    l->setContentsMargins(0, 2, 0, 2);
    l->setSpacing(0);
    auto* m = plainLabel(marker + QStringLiteral(" "));
    m->setFont(previewFont(this));
    QPalette p = m->palette();
    // WindowText is the palette role a QLabel draws its text with. Without a given color the row
    // falls back to the preview color, here and for the text below.
    p.setColor(QPalette::WindowText, color.value_or(previewColor()));
    m->setPalette(p);
    l->addWidget(m, 0, Qt::AlignTop);
    auto* t = new AppElidedLabel;
    t->setObjectName(QStringLiteral("queued-command-text"));
    t->setFont(previewFont(this));
    // One line: a multi-line prompt shows its start.
    t->setText(QString(text).replace(u'\n', u' '));
    t->setTextColor(color.value_or(previewColor()));
    // The stretch gives the text all the width the marker leaves, and that width decides where the
    // ellipsis falls.
    l->addWidget(t, 1);
}

QueuedCommandsView::QueuedCommandsView(const QList<QueuedCommandPtr>& commands, QWidget* parent) : QFrame(parent)
{
    setObjectName(QStringLiteral("queued-commands"));
    // The selector goes by the object name set above, so the border and background stay on this
    // frame and are not repeated on the labels inside it. Renaming the object without the selector
    // would lose the frame.
    setStyleSheet(QStringLiteral("#queued-commands { background: #F8F8F8; border: 1px solid #DADCE0; border-radius: 12px; }"));
    auto* l = new QVBoxLayout(this);
    l->setContentsMargins(12, 8, 12, 8);
    l->setSpacing(0);
    int notifications = 0;
    for (const QueuedCommandPtr& c : commands) {
        if (c->mode == CommandMode::taskNotification) {
            ++notifications;
            // Counting here instead of adding a row puts the notifications below the commands
            // wherever they stood in the queue. Their raw value is not shown.
            continue;
        }
        l->addWidget(new QueuedCommandRow(c->mode == CommandMode::bash ? QStringLiteral(">") : QStringLiteral("↳"), c->value));
    }
    // With five notifications this adds three rows and the label below counts the other two; with
    // three or fewer there is no label.
    for (int i = 0; i < std::min(notifications, kShownNotifications); ++i)
        l->addWidget(new QueuedCommandRow(QStringLiteral("◷"), I("Background task completed"), QColor::fromRgba(AppColors::ink)));
    if (notifications > kShownNotifications) {
        l->addSpacing(2);
        auto* more = plainLabel(ICount(notifications - kShownNotifications, QStringLiteral("1 more task notification"), QStringLiteral("{count} more task notifications")));
        more->setObjectName(QStringLiteral("queued-more"));
        more->setFont(previewFont(this));
        QPalette p = more->palette();
        p.setColor(QPalette::WindowText, previewColor());
        more->setPalette(p);
        l->addWidget(more);
    }
}

} // namespace tallisk
