/*
 * Supplies the styled buttons, divider, text label and tappable container that sheets and cards
 * are built from, and keeps a sheet sized to its content. fitSheetToContent() puts the content
 * into the sheet and installs event filters that call relayout() after later layout changes.
 * Tappable turns a left click into a call of its onTap, which the owner sets after construction.
 */
#include "plugins/orchard/plant_library/presentation/sheet_kit.h"

#include "plugins/orchard/pest_control/presentation/pest_sheet.h"

#include <QtCore/QPointer>
#include <QtCore/QTimer>
#include <QtGui/QMouseEvent>
#include <QtWidgets/QVBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>

namespace tallisk::sheet_kit {

QPushButton* filledButton(const QString& text, QWidget* parent, const QString& color)
{
    auto* b = new QPushButton(text, parent);
    b->setCursor(Qt::PointingHandCursor);
    b->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: white; border: none; border-radius: 10px; padding: 9px 18px; font-size: 14px; font-weight: 600; }"
                                    "QPushButton:disabled { background: #CBD5E1; }")
                         .arg(color));
    return b;
}

QPushButton* outlinedButton(const QString& text, QWidget* parent)
{
    auto* b = new QPushButton(text, parent);
    b->setCursor(Qt::PointingHandCursor);
    b->setStyleSheet(QStringLiteral("QPushButton { background: white; color: #166534; border: 1px solid #86EFAC; border-radius: 10px; padding: 9px 18px; font-size: 14px; }"
                                    "QPushButton:disabled { color: #94A3B8; border-color: #E2E8F0; }"));
    return b;
}

// The colour covers the enabled state; a disabled button turns grey whatever was passed.
QPushButton* textButton(const QString& text, QWidget* parent, const QString& color)
{
    auto* b = new QPushButton(text, parent);
    b->setCursor(Qt::PointingHandCursor);
    b->setFlat(true);
    b->setStyleSheet(QStringLiteral("QPushButton { background: transparent; color: %1; border: none; padding: 6px 10px; font-size: 14px; }"
                                    "QPushButton:disabled { color: #CBD5E1; }")
                         .arg(color));
    return b;
}

QWidget* divider(QWidget* parent)
{
    auto* d = new QWidget(parent);
    d->setFixedHeight(1);
    d->setAttribute(Qt::WA_StyledBackground);
    d->setStyleSheet(QStringLiteral("background: #E2E8F0;"));
    return d;
}

namespace {
// Lays the sheet out again after the watched widget asks for a new layout. A zero timer delays
// this until control is back in the event loop, and queued_ folds the requests made meanwhile into
// one pass.
class SheetFitter : public QObject {
public:
    SheetFitter(PestSheet* sheet, QObject* parent) : QObject(parent), sheet_(sheet) {}
    bool eventFilter(QObject* watched, QEvent* e) override
    {
        if (e->type() == QEvent::LayoutRequest && !queued_) {
            queued_ = true;
            QTimer::singleShot(0, this, [this] {
                // Cleared before relayout(), so a layout request that arises from it can queue
                // another pass. The sheet may have been deleted since the timer was set, hence the
                // QPointer check.
                queued_ = false;
                if (sheet_)
                    sheet_->relayout();
            });
        }
        // The event is watched, not consumed, so the widget still handles its own layout request.
        return QObject::eventFilter(watched, e);
    }

private:
    QPointer<PestSheet> sheet_;
    bool queued_ = false;
};
} // namespace

// Both filters belong to content and go away with it, even the one watching the card. Each has its
// own queue flag, so one change may cause two passes. The direct relayout() sets the first size
// without waiting for an event.
void fitSheetToContent(PestSheet* sheet, QWidget* content)
{
    sheet->content()->addWidget(content);
    content->installEventFilter(new SheetFitter(sheet, content));
    sheet->card()->installEventFilter(new SheetFitter(sheet, content));
    sheet->relayout();
}

QLabel* text(const QString& t, int px, const QString& color, QWidget* parent, bool bold)
{
    return pest_ui::label(t, px, color, parent, bold);
}

Tappable::Tappable(QWidget* parent) : QWidget(parent) { setAttribute(Qt::WA_StyledBackground); }

// Without onTap the base class ignores the press, and it travels on to the parent.
void Tappable::mousePressEvent(QMouseEvent* e)
{
    // Taken here, so a press on a tappable row never reaches a sheet's backdrop.
    if (onTap)
        e->accept();
    else
        QWidget::mousePressEvent(e);
}

// A release outside the widget or with another button does not count as a tap and goes to the base
// class.
void Tappable::mouseReleaseEvent(QMouseEvent* e)
{
    if (onTap && e->button() == Qt::LeftButton && rect().contains(e->position().toPoint())) {
        // The action may rebuild the screen that holds this widget.
        auto action = onTap;
        // Runs from the local copy, since onTap may be destroyed during the call. Nothing may
        // touch this widget afterwards, so the method returns at once.
        action();
        return;
    }
    QWidget::mouseReleaseEvent(e);
}

} // namespace tallisk::sheet_kit
