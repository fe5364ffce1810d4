#pragma once

#include "platform/geolocation.h"
#include "utils/async/task.h"
#include "utils/async/task_scope.h"

#include <QtCore/QPointF>
#include <QtCore/QSet>
#include <QtWidgets/QWidget>

#include <functional>
#include <optional>

class QLabel;

namespace tallisk {

// A raster tile map in Web Mercator: drag to move, wheel to zoom. Tiles come through the
// photo cache from the configured tile host.
class TileMapView : public QWidget {
    Q_OBJECT
public:
    explicit TileMapView(QString tileOrigin, QWidget* parent = nullptr);

    GeoPosition centre() const { return centre_; }
    int zoom() const { return zoom_; }
    void moveCamera(GeoPosition centre, int zoom);
    // Moves the centre by a drag of delta pixels.
    void panBy(QPointF delta);
    // The tile URLs this view asked for, for tests.
    const QSet<QString>& requestedTiles() const { return requested_; }
    int drawnTiles() const { return drawn_; }

    static constexpr int kMinZoom = 3;
    static constexpr int kMaxZoom = 18;

Q_SIGNALS:
    void centreChanged(GeoPosition centre);

protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void wheelEvent(QWheelEvent* e) override;

private:
    void fetch(const QString& url);

    QString tileOrigin_;
    GeoPosition centre_;
    int zoom_ = 12;
    QPointF dragFrom_;
    QSet<QString> requested_;
    int drawn_ = 0;
    TaskScope tasks_;
};

// The full-window page on which the user picks a point; "完成" returns the map's centre.
class MapPickerPage : public QWidget {
    Q_OBJECT
public:
    MapPickerPage(std::optional<GeoPosition> start, std::optional<QString> label, std::function<void(std::optional<GeoPosition>)> done,
                  QWidget* parent);

    // The picked point, or none when the user leaves without confirming.
    using QWidget::show;
    static Task<std::optional<GeoPosition>> show(QWidget* context, std::optional<GeoPosition> start, std::optional<QString> label);

    bool loading() const { return !map_; }
    std::optional<GeoPosition> centre() const { return centre_; }
    TileMapView* map() const { return map_; }
    void confirm();
    void leave();
    Task<void> recentre();

    static constexpr GeoPosition kDefaultCentre{22.5431, 114.0579};

protected:
    void keyPressEvent(QKeyEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    Task<void> start(std::optional<GeoPosition> initial);
    void showMap(GeoPosition centre, int zoom, QString tileOrigin);
    void updateCentreText();

    std::optional<QString> label_;
    std::function<void(std::optional<GeoPosition>)> done_;
    std::optional<GeoPosition> centre_;
    TileMapView* map_ = nullptr;
    QWidget* body_ = nullptr;
    QLabel* centreText_ = nullptr;
    std::function<void()> placeChildren_;
    bool finished_ = false;
    TaskScope tasks_;
};

} // namespace tallisk
