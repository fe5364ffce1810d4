/*
 * Keeps the transform that places content inside an area, together with the zoom published for it.
 * It moves between two modes: whole image, where the transform is derived from the two sizes, and
 * a factor, where it is kept and only clamped. In factor mode the matrix scale is the published
 * factor times m_unit, which is captured on leaving whole image. Explicit zooms clamp at once,
 * while gestures store their transform raw and rely on a later snap.
 */
#include "app/coding/viewers/cc_image_viewport_model.h"

#include <algorithm>
#include <cmath>

namespace tallisk {

void ImageViewportModel::setContent(QSizeF size, bool hasIntrinsicSize)
{
    if (size == m_content && hasIntrinsicSize == m_intrinsic)
        return;
    const bool flagChanged = hasIntrinsicSize != m_intrinsic;
    m_content = size;
    m_intrinsic = hasIntrinsicSize;
    if (areaEmpty())
        return;
    // A changed flag changes what 100% means, so a unit captured earlier no longer applies and the
    // view returns to whole image.
    if (m_scale.isFit || flagChanged)
        applyFit();
    else
        applyClamp();
}

void ImageViewportModel::setAreaSize(QSizeF area)
{
    if (area == m_area)
        return;
    m_area = area;
    if (areaEmpty())
        return;
    if (!m_shown || m_scale.isFit)
        applyFit();
    else
        applyClamp();
}

bool ImageViewportModel::setScale(const ImageScale& scale, std::optional<QPointF> anchor)
{
    if (areaEmpty())
        return false;
    if (scale.isFit) {
        applyFit();
        return true;
    }
    // Must run before m_scale is replaced, since it reads the old mode to decide whether to
    // capture the unit. Without intrinsic size, a fit ratio of 2.5 becomes the unit, and factor
    // 1.5 then gives a matrix scale of 3.75.
    leaveFit();
    const double s = imageClampScale(scale.value);
    const QPointF at = anchor.value_or(QPointF(m_area.width() / 2, m_area.height() / 2));
    m_transform = m_transform.scaledAround(at, m_unit * s).clampedTo(m_content, m_area);
    m_scale = ImageScale::factor(s);
    return true;
}

bool ImageViewportModel::zoomIn()
{
    return zoomStep(true);
}

bool ImageViewportModel::zoomOut()
{
    return zoomStep(false);
}

bool ImageViewportModel::zoomStep(bool in)
{
    const double base = m_scale.isFit ? fitScale() : m_scale.value;
    return setScale(ImageScale::factor(in ? imageZoomIn(base) : imageZoomOut(base)));
}

bool ImageViewportModel::doubleTap(QPointF at)
{
    return setScale(imageDoubleTapTarget(m_scale, fitScale()), at);
}

void ImageViewportModel::applyGesture(const ImageTransform& transform)
{
    leaveFit();
    m_transform = transform;
    m_scale = ImageScale::factor(m_transform.scale / m_unit);
}

bool ImageViewportModel::snap()
{
    if (areaEmpty() || m_scale.isFit)
        return false;
    return applyClamp();
}

double ImageViewportModel::fitRatio() const
{
    return imageFitRatio(m_content, m_area, !m_intrinsic);
}

double ImageViewportModel::fitUnit() const
{
    return m_intrinsic ? 1.0 : fitRatio();
}

double ImageViewportModel::fitScale() const
{
    return m_intrinsic ? fitRatio() : 1.0;
}

double ImageViewportModel::activeUnit() const
{
    return m_scale.isFit ? fitUnit() : m_unit;
}

ImageTransform ImageViewportModel::fitTransform() const
{
    return ImageTransform::fit(m_content, m_area, !m_intrinsic);
}

double ImageViewportModel::minScale() const
{
    // The fit ratio widens the limit for extreme shapes: content 100000 wide in an area of 820
    // fits at 800 / 100000 = 0.008, well below 0.1.
    return std::min(0.1 * activeUnit(), fitRatio());
}

double ImageViewportModel::maxScale() const
{
    return std::max(20 * activeUnit(), fitRatio());
}

std::pair<double, double> ImageViewportModel::boundaryMargin() const
{
    return imageBoundaryMargin(m_area, m_transform.scale);
}

bool ImageViewportModel::canPan() const
{
    // The half unit of slack keeps rounding errors from making content that just fills the area
    // look pannable.
    return m_content.width() * m_transform.scale > m_area.width() + 0.5
           || m_content.height() * m_transform.scale > m_area.height() + 0.5;
}

std::optional<QPoint> ImageViewportModel::hoverPosition(QPointF areaPoint) const
{
    const QPointF p = m_transform.toScene(areaPoint);
    if (!(p.x() >= 0 && p.x() < m_content.width() && p.y() >= 0 && p.y() < m_content.height()))
        return std::nullopt;
    return QPoint(int(std::floor(p.x())), int(std::floor(p.y())));
}

void ImageViewportModel::leaveFit()
{
    if (m_scale.isFit)
        m_unit = fitUnit();
}

void ImageViewportModel::applyFit()
{
    m_transform = fitTransform();
    m_scale = ImageScale::fit();
    m_shown = true;
}

bool ImageViewportModel::applyClamp()
{
    const ImageTransform clamped = m_transform.clampedTo(m_content, m_area);
    if (clamped == m_transform)
        return false;
    m_transform = clamped;
    return true;
}

} // namespace tallisk
