#pragma once

#include "app/coding/viewers/cc_image_zoom.h"

#include <QtCore/QPoint>

#include <optional>

namespace tallisk {

// The zoom state of one image viewport without its widgets: the content, the area, the
// transform and the published scale. The view animates between the transforms it reads before
// and after a call, and runs fits, clamps and snaps after its frame.
class ImageViewportModel {
public:
    // The content is laid out at its size; the intrinsic flag says it has natural pixels (raster
    // images), which makes 100% one content unit per pixel and forbids enlarging it to fit.
    void setContent(QSizeF size, bool hasIntrinsicSize);
    // A new area re-fits before the first showing and in whole-image mode, else only re-clamps.
    void setAreaSize(QSizeF area);

    // False (and nothing changes) while the area is empty, before the first layout.
    bool setScale(const ImageScale& scale, std::optional<QPointF> anchor = std::nullopt);
    bool zoomIn();
    bool zoomOut();
    bool doubleTap(QPointF at);
    // A pan, wheel or pinch of the user: leaves whole-image mode and publishes the factor as it
    // is, neither rounded nor clamped; `snap` afterwards pulls the content back into bounds.
    void applyGesture(const ImageTransform& transform);
    bool snap();

    const ImageTransform& transform() const { return m_transform; }
    const ImageScale& scale() const { return m_scale; }
    bool shown() const { return m_shown; }
    QSizeF contentSize() const { return m_content; }
    QSizeF areaSize() const { return m_area; }

    double fitRatio() const;
    // The matrix scale that counts as 100% in whole-image mode: content without intrinsic size
    // is 100% when it fills the area.
    double fitUnit() const;
    // The whole-image view expressed as a factor.
    double fitScale() const;
    double activeUnit() const;
    ImageTransform fitTransform() const;
    // Limits of the interactive viewer.
    double minScale() const;
    double maxScale() const;
    std::pair<double, double> boundaryMargin() const;
    // Something lies outside the area to pan to.
    bool canPan() const;
    // The content pixel under an area point, or none off the content.
    std::optional<QPoint> hoverPosition(QPointF areaPoint) const;

private:
    bool areaEmpty() const { return !(m_area.width() > 0) || !(m_area.height() > 0); }
    void leaveFit();
    void applyFit();
    bool applyClamp();
    bool zoomStep(bool in);

    QSizeF m_content{1, 1};
    bool m_intrinsic = true;
    QSizeF m_area{0, 0};
    ImageTransform m_transform;
    ImageScale m_scale = ImageScale::fit();
    double m_unit = 1.0;
    bool m_shown = false;
};

} // namespace tallisk
