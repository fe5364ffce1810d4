/*
 * Lets the user pick a geographic point by moving a tiled Web Mercator map under a fixed pin. The
 * page first loads the tile configuration, chooses a start point and only then builds the map. A
 * drag or wheel turn changes the map's centre, which is signalled to the page, stored there and
 * shown as text. Confirming hands that stored centre to a callback and leaving hands over none; a
 * flag lets just the first of the two through. The awaitable entry point turns the callback into a
 * coroutine result.
 */
#include "plugins/orchard/plant_library/presentation/map_picker_page.h"

#include "app/components/account_overlays.h"
#include "app/components/app_toast.h"
#include "app/components/photo_cache.h"
#include "plugins/orchard/plant_library/presentation/map_web_service.h"
#include "plugins/orchard/plant_library/presentation/sheet_kit.h"
#include "utils/async/completer.h"
#include "utils/async/timeout.h"
#include "utils/failures.h"
#include "utils/shown_failure.h"
#include "utils/i18n/i18n.h"

#include <QtGui/QKeyEvent>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtGui/QWheelEvent>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tallisk {

using sheet_kit::text;

namespace {

constexpr int kTile = 256;
constexpr int kStartFixMs = 5000;
constexpr int kRecentreFixMs = 15000;

double worldSize(int z) { return kTile * std::pow(2.0, z); }

// Gives world pixels with the origin at the north-west corner and y growing southwards. Latitude
// 0, longitude 0 at zoom 3, where the world is 256 * 8 = 2048 wide, lands on (1024, 1024).
QPointF project(GeoPosition p, int z)
{
    // Beyond this latitude the projection leaves the square world, and at the poles it runs to
    // infinity, so the clamp keeps y between 0 and worldSize.
    const double lat = std::clamp(p.latitude, -85.05112878, 85.05112878) * std::numbers::pi / 180.0;
    const double x = (p.longitude + 180.0) / 360.0 * worldSize(z);
    const double y = (1.0 - std::log(std::tan(lat) + 1.0 / std::cos(lat)) / std::numbers::pi) / 2.0 * worldSize(z);
    return {x, y};
}

GeoPosition unproject(QPointF px, int z)
{
    const double n = std::numbers::pi - 2.0 * std::numbers::pi * px.y() / worldSize(z);
    double lon = px.x() / worldSize(z) * 360.0 - 180.0;
    // The inner fmod can be negative, so 360 is added before the outer one; the result runs from
    // -180 up to, not including, 180. At zoom 3, x = -1024 gives -360, which becomes 0, the same
    // place as x = 1024.
    lon = std::fmod(std::fmod(lon + 180.0, 360.0) + 360.0, 360.0) - 180.0;
    return {180.0 / std::numbers::pi * std::atan(0.5 * (std::exp(n) - std::exp(-n))), lon};
}

} // namespace

TileMapView::TileMapView(QString tileOrigin, QWidget* parent) : QWidget(parent), tileOrigin_(std::move(tileOrigin))
{
    setObjectName(QStringLiteral("tileMap"));
    setMouseTracking(false);
    setCursor(Qt::OpenHandCursor);
}

void TileMapView::moveCamera(GeoPosition centre, int zoom)
{
    centre_ = centre;
    zoom_ = std::clamp(zoom, kMinZoom, kMaxZoom);
    update();
    Q_EMIT centreChanged(centre_);
}

void TileMapView::panBy(QPointF delta)
{
    // Dragging the map to the right shows what lies further west, so the delta is subtracted.
    const QPointF c = project(centre_, zoom_) - delta;
    // North and south end at the world's edge, while x may run past it because unproject() wraps
    // the longitude.
    const double y = std::clamp(c.y(), 0.0, worldSize(zoom_));
    centre_ = unproject({c.x(), y}, zoom_);
    update();
    Q_EMIT centreChanged(centre_);
}

void TileMapView::fetch(const QString& url)
{
    if (requested_.contains(url))
        return;
    // Marked before loading starts, because each repaint asks again for tiles that are not cached
    // yet. The mark stays, so a URL is requested once in the view's life.
    requested_.insert(url);
    QPointer<TileMapView> self(this);
    tasks_.spawn([self, url]() -> Task<void> {
        try {
            (void)co_await PhotoCache::instance().load(url);
        } catch (...) {
            co_return; // a missing tile leaves its square grey
        }
        if (self)
            self->update();
    }, "map tile");
}

void TileMapView::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.fillRect(rect(), QColor(0xE5, 0xE7, 0xEB));
    drawn_ = 0;
    if (tileOrigin_.trimmed().isEmpty())
        return;
    const QPointF c = project(centre_, zoom_);
    // With width 800 and centre x 1024 at zoom 3, the left edge is 624, so columns 2 to 5 are
    // visited and column 2 is drawn at 512 - 624 = -112.
    const QPointF topLeft = c - QPointF(width() / 2.0, height() / 2.0);
    const int n = 1 << zoom_;
    const int x0 = int(std::floor(topLeft.x() / kTile));
    const int y0 = int(std::floor(topLeft.y() / kTile));
    const int x1 = int(std::floor((topLeft.x() + width()) / kTile));
    const int y1 = int(std::floor((topLeft.y() + height()) / kTile));
    for (int ty = std::max(0, y0); ty <= std::min(n - 1, y1); ++ty) {
        for (int tx = x0; tx <= x1; ++tx) {
            // Columns repeat around the globe, rows do not. The added n corrects the negative
            // remainder of C++: with n = 8, column -1 becomes 7.
            const int wrapped = ((tx % n) + n) % n;
            const QString url = mapTileUrl(tileOrigin_, wrapped, ty, zoom_);
            const QPointF at(tx * kTile - topLeft.x(), ty * kTile - topLeft.y());
            if (const std::optional<QImage> img = PhotoCache::instance().cached(url)) {
                p.drawImage(QRectF(at, QSizeF(kTile, kTile)), *img);
                ++drawn_;
            } else {
                fetch(url);
            }
        }
    }
}

void TileMapView::mousePressEvent(QMouseEvent* e) { dragFrom_ = e->position(); }

void TileMapView::mouseMoveEvent(QMouseEvent* e)
{
    if (!(e->buttons() & Qt::LeftButton))
        return;
    panBy(e->position() - dragFrom_);
    // Each move is measured from the previous one; otherwise the whole drag so far would be added
    // again.
    dragFrom_ = e->position();
}

void TileMapView::wheelEvent(QWheelEvent* e)
{
    // Only the sign counts: one event moves one level, around the map's centre rather than the
    // cursor, and a purely horizontal turn does nothing.
    const int step = e->angleDelta().y() > 0 ? 1 : e->angleDelta().y() < 0 ? -1 : 0;
    if (step)
        moveCamera(centre_, zoom_ + step);
}

// Builds the bar and a placeholder, then starts loading. The parent must not be null, since the
// page takes its size from it and filters its events.
MapPickerPage::MapPickerPage(std::optional<GeoPosition> start, std::optional<QString> label, std::function<void(std::optional<GeoPosition>)> done,
                             QWidget* parent)
    : QWidget(parent), label_(std::move(label)), done_(std::move(done))
{
    setObjectName(QStringLiteral("MapPickerPage"));
    attachToAccount(this, [this] { leave(); });
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(QStringLiteral("#MapPickerPage { background: white; }"));
    setFocusPolicy(Qt::StrongFocus);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* bar = new QWidget(this);
    bar->setFixedHeight(56);
    auto* barRow = new QHBoxLayout(bar);
    barRow->setContentsMargins(8, 0, 12, 0);
    QPushButton* back = sheet_kit::textButton(QStringLiteral("←"), bar);
    back->setObjectName(QStringLiteral("mapBack"));
    connect(back, &QPushButton::clicked, this, [this] { leave(); });
    barRow->addWidget(back);
    barRow->addWidget(text(I(QStringLiteral("Choose a location")), 18, QStringLiteral("#0F172A"), bar, true));
    barRow->addStretch();
    QPushButton* confirmButton = sheet_kit::textButton(I(QStringLiteral("Done")), bar, QStringLiteral("#16A34A"));
    confirmButton->setObjectName(QStringLiteral("mapDone"));
    connect(confirmButton, &QPushButton::clicked, this, [this] { confirm(); });
    barRow->addWidget(confirmButton);
    column->addWidget(bar);
    body_ = new QWidget(this);
    auto* bodyColumn = new QVBoxLayout(body_);
    bodyColumn->setContentsMargins(0, 0, 0, 0);
    QLabel* spinner = text(QStringLiteral("…"), 16, QStringLiteral("#64748B"), body_);
    spinner->setObjectName(QStringLiteral("mapLoading"));
    bodyColumn->addWidget(spinner, 0, Qt::AlignCenter);
    column->addWidget(body_, 1);
    // The page is in no layout of its parent, so eventFilter() has to copy the parent's later size
    // changes.
    parentWidget()->installEventFilter(this);
    setGeometry(parentWidget()->rect());
    raise();
    QWidget::show();
    setFocus();
    tasks_.spawn([this, start] { return this->start(start); }, "map picker start");
}

Task<std::optional<GeoPosition>> MapPickerPage::show(QWidget* context, std::optional<GeoPosition> start, std::optional<QString> label)
{
    Completer<std::optional<GeoPosition>> done;
    auto* page = new MapPickerPage(start, std::move(label), [done](std::optional<GeoPosition> r) mutable { done.complete(r); }, context->window());
    // Covers a page destroyed without confirm() or leave(), for instance together with its window,
    // which would leave the caller waiting. After a normal close this runs too, but later than the
    // done callback, since both methods use deleteLater().
    QObject::connect(page, &QObject::destroyed, [done]() mutable { done.complete(std::nullopt); });
    const std::optional<GeoPosition> result = co_await done.future();
    co_return result;
}

Task<void> MapPickerPage::start(std::optional<GeoPosition> initial)
{
    const MapServiceConfig config = co_await loadMapServiceConfig();
    // A given point skips the location service and opens closer in, at zoom 15 instead of 12.
    if (initial) {
        showMap(*initial, 15, config.tileOrigin);
        co_return;
    }
    GeoPosition centre = kDefaultCentre;
    try {
        const LocationPermission permission = co_await appGeolocation().checkPermission();
        // Permission is only checked here; asking for it is left to recentre(), which the user
        // starts.
        if (permission == LocationPermission::whileInUse || permission == LocationPermission::always) {
            auto fix = [] { return appGeolocation().currentPosition(); };
            const std::optional<GeoPosition> p = co_await withTimeout(fix, kStartFixMs);
            // No fix within 5 seconds leaves p empty and the default centre in place.
            if (p)
                centre = *p;
        }
    } catch (...) {
        // No fix at start-up is not worth a message: the default centre serves.
    }
    showMap(centre, 12, config.tileOrigin);
}

void MapPickerPage::showMap(GeoPosition centre, int zoom, QString tileOrigin)
{
    centre_ = centre;
    delete body_->findChild<QLabel*>(QStringLiteral("mapLoading"));
    map_ = new TileMapView(std::move(tileOrigin), body_);
    // The signal is not connected yet, so this first move does not reach the page: centre_ is set
    // above and updateCentreText() is called below.
    map_->moveCamera(centre, zoom);
    body_->layout()->addWidget(map_);
    connect(map_, &TileMapView::centreChanged, this, [this](GeoPosition c) {
        centre_ = c;
        updateCentreText();
    });
    // The pin stays over the middle; the map moves under it.
    auto* pin = text(QStringLiteral("📍"), 30, QStringLiteral("#EF4444"), map_);
    pin->setObjectName(QStringLiteral("mapPin"));
    // Lets a drag that begins on the pin move the map.
    pin->setAttribute(Qt::WA_TransparentForMouseEvents);
    pin->adjustSize();
    auto* card = new QWidget(map_);
    card->setObjectName(QStringLiteral("mapCard"));
    card->setAttribute(Qt::WA_StyledBackground);
    card->setStyleSheet(QStringLiteral("#mapCard { background: white; border-radius: 14px; border: 1px solid #E2E8F0; }"));
    auto* cardColumn = new QVBoxLayout(card);
    cardColumn->setContentsMargins(14, 10, 14, 10);
    if (label_ && !label_->isEmpty()) {
        QLabel* last = text(I(QStringLiteral("Last: {place}"), {{QStringLiteral("place"), *label_}}), 12, QStringLiteral("#64748B"), card);
        last->setObjectName(QStringLiteral("mapLabel"));
        last->setText(last->fontMetrics().elidedText(last->text(), Qt::ElideRight, 520));
        cardColumn->addWidget(last);
    }
    auto* row = new QHBoxLayout;
    centreText_ = text({}, 13, QStringLiteral("#0F172A"), card);
    centreText_->setObjectName(QStringLiteral("mapCentre"));
    row->addWidget(centreText_);
    row->addStretch();
    row->addWidget(text(I(QStringLiteral("Drag the map to choose a location")), 12, QStringLiteral("#94A3B8"), card));
    cardColumn->addLayout(row);
    QPushButton* gps = sheet_kit::outlinedButton(QStringLiteral("⌖"), map_);
    gps->setObjectName(QStringLiteral("mapMyLocation"));
    gps->setToolTip(I(QStringLiteral("My location")));
    connect(gps, &QPushButton::clicked, this, [this] { tasks_.spawn([this] { return recentre(); }, "map recentre"); });
    // Puts the pin's bottom middle on the map's centre. On a map of 800 by 600, a pin of 30 by 36
    // goes to (385, 264) and ends at y = 300; the card spans y 514 to 588, with the button above
    // it from 460 to 504.
    auto place = [this, pin, card, gps] {
        pin->move(map_->width() / 2 - pin->width() / 2, map_->height() / 2 - pin->height());
        card->setGeometry(12, map_->height() - 86, map_->width() - 24, 74);
        gps->setGeometry(map_->width() - 60, map_->height() - 140, 44, 44);
    };
    map_->installEventFilter(this);
    placeChildren_ = place;
    updateCentreText();
    // The layout has not sized the new map yet, so this placement waits for the event loop; later
    // ones follow the map's Resize events.
    QMetaObject::invokeMethod(this, [this] { if (placeChildren_) placeChildren_(); }, Qt::QueuedConnection);
}

void MapPickerPage::updateCentreText()
{
    if (centreText_ && centre_)
        centreText_->setText(QStringLiteral("◎ ") + QString::number(centre_->latitude, 'f', 5) + QStringLiteral(", ") + QString::number(centre_->longitude, 'f', 5));
}

void MapPickerPage::confirm()
{
    // Done has no effect while the map is loading; leave() lacks this condition, so going back
    // works during loading too.
    if (finished_ || !centre_ || !map_)
        return;
    // Set before done_ runs, so a nested or later confirm() or leave() returns at once.
    finished_ = true;
    done_(centre_);
    deleteLater();
}

void MapPickerPage::leave()
{
    if (finished_)
        return;
    finished_ = true;
    done_(std::nullopt);
    deleteLater();
}

Task<void> MapPickerPage::recentre()
{
    try {
        Geolocation& geo = appGeolocation();
        if (!co_await geo.isServiceEnabled()) {
            AppToast::warning(this, I(QStringLiteral("Turn on the system's location service")));
            co_return;
        }
        LocationPermission permission = co_await geo.checkPermission();
        if (permission == LocationPermission::denied)
            permission = co_await geo.requestPermission();
        if (permission == LocationPermission::denied || permission == LocationPermission::deniedForever) {
            AppToast::warning(this, I(QStringLiteral("Grant the location permission")));
            co_return;
        }
        auto fix = [] { return appGeolocation().currentPosition(); };
        // Waits up to 15 seconds and throws on timeout, so that, unlike at start-up, the user gets
        // a message from the catch below.
        const GeoPosition p = co_await withTimeoutOrThrow(fix, kRecentreFixMs);
        if (map_)
            map_->moveCamera(p, 15);
    } catch (...) {
        AppToast::error(this, I(QStringLiteral("Location failed: {error}"), {{QStringLiteral("error"), shownFailureText(std::current_exception())}}));
    }
}

void MapPickerPage::keyPressEvent(QKeyEvent* e)
{
    if (e->key() == Qt::Key_Escape) {
        leave();
        return;
    }
    QWidget::keyPressEvent(e);
}

bool MapPickerPage::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == parentWidget() && event->type() == QEvent::Resize)
        setGeometry(parentWidget()->rect());
    if (watched == map_ && event->type() == QEvent::Resize && placeChildren_)
        placeChildren_();
    return QWidget::eventFilter(watched, event);
}

} // namespace tallisk
