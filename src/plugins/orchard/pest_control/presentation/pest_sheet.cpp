/*
 * Shows a sheet over a dimmed window and builds the small styled widgets that go in it. The
 * constructor makes the card, shows itself and lays itself out; content is then added through the
 * card's layout. A press on the backdrop, Escape and the end of the account all go through finish,
 * which settles the future and then closes the sheet.
 */
#include "plugins/orchard/pest_control/presentation/pest_sheet.h"

#include "app/components/account_overlays.h"
#include "platform/outside_text.h"

#include <QtGui/QKeyEvent>
#include <QtGui/QPainter>
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

namespace tallisk {

PestSheet::PestSheet(QWidget* context, std::optional<double> heightFraction) : QWidget(context->window()), fraction_(heightFraction)
{
    setObjectName(QStringLiteral("pestSheet"));
    setAttribute(Qt::WA_DeleteOnClose);
    setFocusPolicy(Qt::StrongFocus);
    card_ = new QWidget(this);
    card_->setObjectName(QStringLiteral("pestSheetCard"));
    card_->setAttribute(Qt::WA_StyledBackground);
    card_->setStyleSheet(QStringLiteral("#pestSheetCard { background: white; border-top-left-radius: 20px; border-top-right-radius: 20px; }"));
    content_ = new QVBoxLayout(card_);
    content_->setContentsMargins(20, 10, 20, 20);
    content_->setSpacing(10);
    // The sheet is in no layout, so nothing else resizes it with the window; the filter passes on
    // the window's events.
    parentWidget()->installEventFilter(this);
    // Laid over the window's pages: it goes, unanswered, with the account it opened for.
    attachToAccount(this, [this] { finish(); });
    show();
    raise();
    setFocus();
    relayout();
}

void PestSheet::finish(bool withValue)
{
    // The first answer stands: a second call, say from a press after Escape, does nothing.
    if (done_.isCompleted())
        return;
    // Completed before close, because closing schedules the deletion of the sheet and done_ with
    // it.
    done_.complete(withValue);
    close();
}

void PestSheet::relayout()
{
    setGeometry(parentWidget()->rect());
    const int w = std::min(width(), 720);
    // A window 1000 by 800 with a fraction of 0.5 gives a card 720 by 400 at x 140, y 400. Without
    // a fraction, heightForWidth is -1 when the layout has no wrapping content, and the size hint
    // is used instead.
    int h = fraction_ ? int(height() * *fraction_) : (card_->heightForWidth(w) > 0 ? card_->heightForWidth(w) : card_->sizeHint().height());
    h = std::min(h, height());
    card_->setGeometry((width() - w) / 2, height() - h, w, h);
}

bool PestSheet::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == parentWidget() && event->type() == QEvent::Resize)
        relayout();
    if (watched == parentWidget() && event->type() == QEvent::LayoutRequest)
        relayout();
    return QWidget::eventFilter(watched, event);
}

void PestSheet::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.fillRect(rect(), QColor(0, 0, 0, int(0.54 * 255)));
}

void PestSheet::mousePressEvent(QMouseEvent* event)
{
    // Presses that the card's widgets leave unhandled arrive here too, so the position has to be
    // checked.
    if (!card_->geometry().contains(event->position().toPoint()))
        finish();
}

void PestSheet::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Escape) {
        finish();
        return;
    }
    QWidget::keyPressEvent(event);
}

namespace pest_ui {

QLabel* label(const QString& text, int px, const QString& color, QWidget* parent, bool bold)
{
    auto* l = plainLabel(text, parent);
    QFont f = l->font();
    f.setPixelSize(px);
    f.setBold(bold);
    l->setFont(f);
    l->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(color));
    return l;
}

QWidget* dragHandle(QWidget* parent)
{
    auto* bar = new QWidget(parent);
    bar->setFixedSize(40, 4);
    bar->setAttribute(Qt::WA_StyledBackground);
    bar->setStyleSheet(QStringLiteral("background: #CBD5E1; border-radius: 2px;"));
    return bar;
}

QWidget* card(QWidget* parent, int radius)
{
    auto* w = new QWidget(parent);
    w->setObjectName(QStringLiteral("pestCard"));
    w->setAttribute(Qt::WA_StyledBackground);
    // The id selector keeps the border off the widgets inside the card.
    w->setStyleSheet(QStringLiteral("#pestCard { background: white; border: 1px solid #E2E8F0; border-radius: %1px; }").arg(radius));
    return w;
}

QLabel* chip(const QString& text, const QString& color, QWidget* parent, int radius)
{
    auto* l = plainLabel(text, parent);
    QFont f = l->font();
    f.setPixelSize(12);
    l->setFont(f);
    const QColor c(color);
    // The colour #3B82F6 becomes rgba(59, 130, 246, 26).
    l->setStyleSheet(QStringLiteral("color: %1; background: rgba(%2, %3, %4, 26); border-radius: %5px; padding: 3px 10px;")
                         .arg(color)
                         .arg(c.red())
                         .arg(c.green())
                         .arg(c.blue())
                         .arg(radius));
    return l;
}

} // namespace pest_ui

} // namespace tallisk
