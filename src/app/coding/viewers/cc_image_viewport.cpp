/*
 * Shows zoomable, pannable content in a widget and keeps a controller informed. The model holds
 * the scale and position the view is heading for, while m_shown holds what is drawn now; the two
 * differ while an animation runs. Input handlers first stop the animation, then change the model,
 * then present the result either at once or through afterModelChange. Commands travel from the
 * controller to the attached viewport, and the resulting scale and transform travel back as
 * signals.
 */
#include "app/coding/viewers/cc_image_viewport.h"

#include <QtCore/QEasingCurve>
#include <QtCore/QTimer>
#include <QtCore/QVariantAnimation>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtGui/QWheelEvent>

#include <algorithm>
#include <cmath>

namespace tallisk {

CcImageViewportController::CcImageViewportController(QObject* parent) : QObject(parent) {}

CcImageViewportController::~CcImageViewportController() = default;

// Without an attached viewport the request is dropped, not kept for a later one; zoomIn and
// zoomOut behave the same way.
void CcImageViewportController::setScale(const ImageScale& scale, std::optional<QPointF> anchor, bool animate)
{
    if (m_view)
        m_view->applyScale(scale, anchor, animate);
}

void CcImageViewportController::zoomIn()
{
    if (m_view)
        m_view->applyZoomStep(true);
}

void CcImageViewportController::zoomOut()
{
    if (m_view)
        m_view->applyZoomStep(false);
}

void CcImageViewportController::publish(const ImageScale& scale)
{
    // isFit is compared separately so that switching between whole image and a fixed factor is
    // announced even when == calls the two scales equal.
    if (scale == m_scale && scale.isFit == m_scale.isFit)
        return;
    m_scale = scale;
    Q_EMIT scaleChanged();
}

void CcImageViewportController::publishTransform(const ImageTransform& t)
{
    // present calls this for each animation frame, so unchanged transforms are filtered out here.
    if (t == m_transform)
        return;
    m_transform = t;
    Q_EMIT transformChanged();
}

CcImageViewport::CcImageViewport(CcImageViewportController* controller, QSizeF contentSize, bool hasIntrinsicSize, QWidget* parent)
    : QWidget(parent), m_controller(controller)
{
    // Without tracking, moves arrive only while a button is held, and hovering would report
    // nothing.
    setMouseTracking(true);
    setAttribute(Qt::WA_OpaquePaintEvent, false);
    m_model.setContent(contentSize, hasIntrinsicSize);
    // The newest viewport takes over the controller, even if another one was attached.
    if (m_controller)
        m_controller->m_view = this;
}

CcImageViewport::~CcImageViewport()
{
    // A viewport that has already been replaced must not detach its successor.
    if (m_controller && m_controller->m_view == this)
        m_controller->m_view = nullptr;
}

void CcImageViewport::setContent(QSizeF contentSize, bool hasIntrinsicSize)
{
    // Must come before the model gets the new content, because stopping may write the drawn
    // transform, which belongs to the old content, back into the model.
    stopAnimation();
    m_model.setContent(contentSize, hasIntrinsicSize);
    afterModelChange(false);
}

void CcImageViewport::applyScale(const ImageScale& scale, std::optional<QPointF> anchor, bool animate)
{
    // Stopping first makes the change start from what is on screen. If the model then reports no
    // change, nothing is published or redrawn.
    stopAnimation();
    if (!m_model.setScale(scale, anchor))
        return;
    afterModelChange(animate);
}

void CcImageViewport::applyZoomStep(bool in)
{
    stopAnimation();
    if (!(in ? m_model.zoomIn() : m_model.zoomOut()))
        return;
    afterModelChange(true);
}

// Publishes the target scale at once, while the transform follows frame by frame if animated.
// Callers stop a running animation first, since starting one that is already running does nothing.
void CcImageViewport::afterModelChange(bool animate)
{
    if (m_controller)
        m_controller->publish(m_model.scale());
    const ImageTransform target = m_model.transform();
    if (!animate || !m_model.shown() || target == m_shown) {
        present(target);
        return;
    }
    m_animFrom = m_shown;
    m_animTo = target;
    // Created once and reused: the handlers read m_animFrom and m_animTo at each frame, so setting
    // those is enough to aim it anew. With the OutCubic curve, lerp gets 1 - 0.5^3 = 0.875 at half
    // time.
    if (!m_anim) {
        m_anim = new QVariantAnimation(this);
        m_anim->setDuration(kAnimationMs);
        m_anim->setStartValue(0.0);
        m_anim->setEndValue(1.0);
        m_anim->setEasingCurve(QEasingCurve::OutCubic);
        connect(m_anim, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
            present(ImageTransform::lerp(m_animFrom, m_animTo, v.toDouble()));
        });
        // Ends exactly on the target, whatever rounding the last step had. Stopping midway does
        // not emit finished, so an interrupted zoom is not thrown to its end.
        connect(m_anim, &QVariantAnimation::finished, this, [this] { present(m_animTo); });
    }
    m_anim->start();
}

// Changes to the drawn transform go through here, which keeps the controller, the cursor and the
// repaint in step with it.
void CcImageViewport::present(const ImageTransform& t)
{
    m_shown = t;
    if (m_controller)
        m_controller->publishTransform(t);
    updateCursor();
    update();
}

void CcImageViewport::stopAnimation()
{
    if (m_anim && m_anim->state() == QAbstractAnimation::Running) {
        m_anim->stop();
        if (m_model.scale().isFit) {
            // Whole image stays whole image: jump to the fit.
            present(m_model.transform());
            return;
        }
        // A zoom interrupted midway stays where it is; the model follows what is drawn.
        m_model.applyGesture(m_shown);
        // The scale published when the zoom began was its target, which was not reached, so the
        // actual one is announced now.
        if (m_controller)
            m_controller->publish(m_model.scale());
    }
}

// Waits for the event loop, so several wheel events or a release handled before then share one
// snap.
void CcImageViewport::scheduleSnap()
{
    if (m_snapPending)
        return;
    m_snapPending = true;
    QTimer::singleShot(0, this, [this] {
        // Cleared before the drag check, so that the release ending the drag can schedule a new
        // snap.
        m_snapPending = false;
        if (m_dragging)
            return;
        if (m_model.snap())
            present(m_model.transform());
    });
}

void CcImageViewport::updateCursor()
{
    if (m_dragging)
        setCursor(Qt::ClosedHandCursor);
    else if (m_model.shown() && m_model.canPan())
        setCursor(Qt::OpenHandCursor);
    else
        unsetCursor();
}

void CcImageViewport::paintEvent(QPaintEvent*)
{
    // Nothing shows before the first fit, so the content never flashes at the wrong size.
    if (!m_model.shown())
        return;
    QPainter p(this);
    const QSizeF area = size();
    // Background and content get the same drawn transform, not the model's, so they move together
    // during an animation.
    if (m_background)
        m_background(p, m_shown, area);
    if (m_content)
        m_content(p, m_shown, area);
}

void CcImageViewport::resizeEvent(QResizeEvent*)
{
    stopAnimation();
    const bool wasShown = m_model.shown();
    // Read before setAreaSize, which may change the model's state. A first layout or whole image
    // mode goes through afterModelChange; a fixed zoom does so only if the resize moved it.
    const bool fit = !wasShown || m_model.scale().isFit;
    m_model.setAreaSize(size());
    if (fit || m_model.transform() != m_shown)
        afterModelChange(false);
}

void CcImageViewport::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    stopAnimation();
    m_dragging = true;
    m_dragLast = event->position();
    updateCursor();
}

void CcImageViewport::mouseMoveEvent(QMouseEvent* event)
{
    if (m_dragging && (event->buttons() & Qt::LeftButton)) {
        const QPointF d = event->position() - m_dragLast;
        // Movement is added step by step: going from (100, 80) to (112, 75) adds 12 to tx and -5
        // to ty.
        m_dragLast = event->position();
        if (!d.isNull()) {
            ImageTransform t = m_shown;
            t.tx += d.x();
            t.ty += d.y();
            m_model.applyGesture(t);
            if (m_controller)
                m_controller->publish(m_model.scale());
            // Presents the model's transform rather than t, since the model has the last word on
            // the position.
            present(m_model.transform());
        }
    }
    reportHover(event->position());
}

void CcImageViewport::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton && m_dragging) {
        // Cleared first, because both the cursor and the snap check it.
        m_dragging = false;
        updateCursor();
        scheduleSnap();
    }
    QWidget::mouseReleaseEvent(event);
}

void CcImageViewport::mouseDoubleClickEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton)
        return;
    // Qt delivers the second press of a double click as this event, so no drag starts and the
    // release that follows schedules no snap.
    m_dragging = false;
    stopAnimation();
    if (m_model.doubleTap(event->position()))
        afterModelChange(true);
}

void CcImageViewport::wheelEvent(QWheelEvent* event)
{
    // A usual wheel notch is 120 units and zooms by 1.2, so two notches give 1.44. Finer devices
    // send fractions: 30 units give 1.2^0.25, about 1.047.
    const double steps = event->angleDelta().y() / 120.0;
    if (steps == 0 || !m_model.shown()) {
        event->ignore();
        return;
    }
    stopAnimation();
    const double next = std::clamp(m_shown.scale * std::pow(1.2, steps), m_model.minScale(), m_model.maxScale());
    m_model.applyGesture(m_shown.scaledAround(event->position(), next));
    if (m_controller)
        m_controller->publish(m_model.scale());
    present(m_model.transform());
    scheduleSnap();
    // The zoom changes the pixel under a mouse that has not moved, and no move event would report
    // it.
    reportHover(event->position());
    event->accept();
}

void CcImageViewport::leaveEvent(QEvent* event)
{
    if (m_hover)
        m_hover(std::nullopt);
    QWidget::leaveEvent(event);
}

void CcImageViewport::reportHover(QPointF at)
{
    if (!m_hover)
        return;
    // Uses the drawn transform, so the reported pixel matches the screen even in mid-animation.
    // The far edges are excluded: in content 100 wide, 99.9 gives column 99 and 100 gives none.
    const QPointF q = m_shown.toScene(at);
    const QSizeF c = m_model.contentSize();
    if (q.x() >= 0 && q.y() >= 0 && q.x() < c.width() && q.y() < c.height())
        m_hover(QPoint(int(std::floor(q.x())), int(std::floor(q.y()))));
    else
        m_hover(std::nullopt);
}

} // namespace tallisk
