#pragma once

#include "app/coding/viewers/cc_image_viewport_model.h"

#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

#include <functional>
#include <optional>

class QVariantAnimation;

namespace tallisk {

class CcImageViewport;

// What the viewer, its commands and its status bar use to set and read the zoom. Calls do
// nothing while no viewport is attached.
class CcImageViewportController : public QObject {
    Q_OBJECT
public:
    explicit CcImageViewportController(QObject* parent = nullptr);
    ~CcImageViewportController() override;

    void setScale(const ImageScale& scale, std::optional<QPointF> anchor = std::nullopt, bool animate = true);
    void zoomIn();
    void zoomOut();
    ImageScale scale() const { return m_scale; }
    // The transform drawn now (between two zooms, the animation's).
    ImageTransform transform() const { return m_transform; }

Q_SIGNALS:
    void scaleChanged();
    void transformChanged();

private:
    friend class CcImageViewport;
    void publish(const ImageScale& scale);
    void publishTransform(const ImageTransform& t);

    QPointer<CcImageViewport> m_view;
    ImageScale m_scale = ImageScale::fit();
    ImageTransform m_transform;
};

// A pannable, zoomable area showing one piece of content of a known size over a background
// that follows the content's transform. Dragging pans, the wheel zooms about the pointer, a
// double click toggles between whole image and a factor.
class CcImageViewport : public QWidget {
    Q_OBJECT
public:
    static constexpr int kAnimationMs = 160;
    using Painter = std::function<void(QPainter&, const ImageTransform&, QSizeF area)>;
    using HoverCallback = std::function<void(std::optional<QPoint>)>;

    CcImageViewport(CcImageViewportController* controller, QSizeF contentSize, bool hasIntrinsicSize, QWidget* parent = nullptr);
    ~CcImageViewport() override;

    void setContent(QSizeF contentSize, bool hasIntrinsicSize);
    void setBackgroundPainter(Painter painter) { m_background = std::move(painter); }
    // Paints the content; the painter is in area coordinates and the transform says where.
    void setContentPainter(Painter painter) { m_content = std::move(painter); }
    void setHoverCallback(HoverCallback callback) { m_hover = std::move(callback); }

    const ImageViewportModel& model() const { return m_model; }
    bool isDragging() const { return m_dragging; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    friend class CcImageViewportController;
    void applyScale(const ImageScale& scale, std::optional<QPointF> anchor, bool animate);
    void applyZoomStep(bool in);
    void afterModelChange(bool animate);
    void present(const ImageTransform& t);
    void stopAnimation();
    void scheduleSnap();
    void updateCursor();
    void reportHover(QPointF at);

    QPointer<CcImageViewportController> m_controller;
    ImageViewportModel m_model;
    ImageTransform m_shown;
    ImageTransform m_animFrom;
    ImageTransform m_animTo;
    QVariantAnimation* m_anim = nullptr;
    Painter m_background;
    Painter m_content;
    HoverCallback m_hover;
    bool m_dragging = false;
    bool m_snapPending = false;
    QPointF m_dragLast;
};

} // namespace tallisk
