#pragma once

#include <QtCore/QPointF>
#include <QtCore/QPoint>
#include <QtWidgets/QWidget>

#include <optional>

class QPushButton;

namespace tallisk {

class CachedPhoto;

// A remote photo over the whole window: fitted and centred, zoomed with the wheel, dragged to
// pan; the close button in the top-right corner or Escape closes it. Deletes itself when closed.
class PhotoViewer : public QWidget {
    Q_OBJECT
public:
    static constexpr double kMaxZoom = 8.0;
    static constexpr int kCloseInset = 12;

    PhotoViewer(QWidget* window, const QString& url);
    static PhotoViewer* show(QWidget* context, const QString& url);

    void dismiss();

    double zoom() const { return zoom_; }
    QPointF offset() const { return offset_; }
    CachedPhoto* photo() const { return photo_; }
    QPushButton* closeButton() const { return close_; }

protected:
    void paintEvent(QPaintEvent*) override;
    void wheelEvent(QWheelEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void relayout();
    void clampOffset();

    CachedPhoto* photo_ = nullptr;
    QPushButton* close_ = nullptr;
    double zoom_ = 1.0;
    QPointF offset_;
    std::optional<QPoint> dragFrom_;
};

} // namespace tallisk
