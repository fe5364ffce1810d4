/*
 * Lays a photo over a whole window and lets the user zoom, pan and close it. The wheel and mouse
 * handlers change zoom_ and offset_, keep the offset in range with clampOffset(), and then
 * relayout() turns both into the photo's geometry. The viewer also filters its parent's events, so
 * a window resize runs the same layout.
 */
#include "app/photo_viewer.h"
#include "app/components/account_overlays.h"

#include "app/components/cached_photo.h"
#include "utils/i18n/i18n.h"

#include <QtGui/QKeyEvent>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtGui/QWheelEvent>
#include <QtWidgets/QPushButton>

#include <algorithm>
#include <cmath>

namespace tallisk {

PhotoViewer::PhotoViewer(QWidget* window, const QString& url) : QWidget(window)
{
    setObjectName(QStringLiteral("photoViewer"));
    attachToAccount(this, [this] { dismiss(); });
    setFocusPolicy(Qt::StrongFocus);
    photo_ = new CachedPhoto(CachedPhoto::Options{.url = url, .fit = PhotoFit::contain, .errorColor = QColor(0xCB, 0xD5, 0xE1)}, this);
    // The photo covers the viewer, so without this the wheel and drags would land on it and not on
    // the handlers below.
    photo_->setAttribute(Qt::WA_TransparentForMouseEvents);
    close_ = new QPushButton(QStringLiteral("✕"), this);
    close_->setObjectName(QStringLiteral("photoViewerClose"));
    close_->setToolTip(I(QStringLiteral("Close")));
    close_->setFixedSize(36, 36);
    close_->setCursor(Qt::PointingHandCursor);
    close_->setStyleSheet(QStringLiteral("QPushButton { background: rgba(255,255,255,40); color: white; border: none; border-radius: 18px; font-size: 16px; }"
                                         "QPushButton:hover { background: rgba(255,255,255,70); }"));
    connect(close_, &QPushButton::clicked, this, &PhotoViewer::dismiss);
    window->installEventFilter(this);
    relayout();
    // Qualified, because the static show(context, url) hides the inherited one.
    QWidget::show();
    raise();
    setFocus();
}

PhotoViewer* PhotoViewer::show(QWidget* context, const QString& url)
{
    return new PhotoViewer(context->window(), url);
}

// Runs from the button's click and from the key handler, which are still on the stack, so the
// deletion waits for the event loop.
void PhotoViewer::dismiss()
{
    hide();
    deleteLater();
}

void PhotoViewer::relayout()
{
    if (parentWidget())
        setGeometry(parentWidget()->rect());
    // Fitted at zoom 1; the photo keeps its aspect inside the box.
    const QSizeF box = QSizeF(size()) * zoom_;
    // In an 800x600 window at zoom 2 with no offset, the box is 1600x1200 and its top-left corner
    // lands at (-400, -300).
    const QPointF centre = QPointF(width() / 2.0, height() / 2.0) + offset_;
    photo_->setGeometry(QRectF(centre.x() - box.width() / 2, centre.y() - box.height() / 2, box.width(), box.height()).toRect());
    close_->move(width() - kCloseInset - close_->width(), kCloseInset);
    close_->raise();
}

void PhotoViewer::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.fillRect(rect(), QColor(0, 0, 0, 235));
}

void PhotoViewer::wheelEvent(QWheelEvent* event)
{
    const double steps = event->angleDelta().y() / 120.0;
    if (steps == 0)
        return;
    const double next = std::clamp(zoom_ * std::pow(1.25, steps), 1.0, kMaxZoom);
    // Zoom about the pointer: the point under it stays put.
    const QPointF centre = QPointF(width() / 2.0, height() / 2.0) + offset_;
    const QPointF fromCentre = event->position() - centre;
    // At zoom 1 with the pointer 100 px right of the centre, one notch gives 1.25 and moves the
    // offset by 100 - 125 = -25.
    offset_ += fromCentre - fromCentre * (next / zoom_);
    zoom_ = next;
    // Near an edge the limit wins over holding the point; back at zoom 1 it brings the offset to
    // zero.
    clampOffset();
    relayout();
    event->accept();
}

void PhotoViewer::mousePressEvent(QMouseEvent* event)
{
    // At zoom 1 there is no room to pan, so no drag starts.
    if (event->button() == Qt::LeftButton && zoom_ > 1.0)
        dragFrom_ = event->position().toPoint();
    event->accept();
}

void PhotoViewer::mouseMoveEvent(QMouseEvent* event)
{
    if (!dragFrom_)
        return;
    const QPoint now = event->position().toPoint();
    offset_ += QPointF(now - *dragFrom_);
    clampOffset();
    // The next move then adds its own step, not the whole way from the press.
    dragFrom_ = now;
    relayout();
}

void PhotoViewer::clampOffset()
{
    // Not further than the zoomed photo's own margin, so it never leaves the window.
    const double maxX = width() * (zoom_ - 1) / 2;
    // A window 600 px high at zoom 1.5 allows 150 px up or down.
    const double maxY = height() * (zoom_ - 1) / 2;
    offset_.setX(std::clamp(offset_.x(), -maxX, maxX));
    offset_.setY(std::clamp(offset_.y(), -maxY, maxY));
}

void PhotoViewer::mouseReleaseEvent(QMouseEvent*)
{
    dragFrom_.reset();
}

void PhotoViewer::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Escape) {
        dismiss();
        return;
    }
    QWidget::keyPressEvent(event);
}

bool PhotoViewer::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == parentWidget() && event->type() == QEvent::Resize)
        relayout();
    return QWidget::eventFilter(watched, event);
}

} // namespace tallisk
