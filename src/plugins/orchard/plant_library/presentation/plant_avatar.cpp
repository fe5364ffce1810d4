/*
 * Draws one plant's picture as a tinted circle or a filled area, with an optional growth-stage
 * disc beside it. A refresh reads the tree's display data under new watches, updates the hidden
 * image loader and the disc, then asks for a repaint; a change reported by a watch queues another
 * refresh. Painting uses only what the last refresh stored. The disc is a child of the avatar's
 * parent, so the avatar's move, resize, show and hide events and its destructor must carry it
 * along.
 */
#include "plugins/orchard/plant_library/presentation/plant_avatar.h"

#include "plugins/orchard/plant_library/application/plant_library_providers.h"
#include "plugins/orchard/plant_library/presentation/species_image.h"
#include "utils/state/state_container.h"

#include <QtGui/QPainter>
#include <QtGui/QPainterPath>

#include <algorithm>
#include <cmath>

namespace tallisk {

namespace {

// The white disc with the stage's emoji; drawn beside the avatar so it may reach past its edge.
class PlantStageBadge : public QWidget {
public:
    PlantStageBadge(QString emoji, int size, QWidget* parent) : QWidget(parent), emoji_(std::move(emoji))
    {
        setObjectName(QStringLiteral("plantStageBadge"));
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setFixedSize(size, size);
    }
    QString emoji_;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(QColor(0xDA, 0xDC, 0xE0), 1));
        p.setBrush(Qt::white);
        // The half-pixel inset keeps the whole 1 px outline inside the widget.
        p.drawEllipse(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
        QFont f = font();
        // A badge 27 px wide gives 15.66, so a 16 px font; the floor of 1 is there because Qt
        // rejects a pixel size of 0.
        f.setPixelSize(std::max(1, int(std::lround(0.58 * width()))));
        p.setFont(f);
        p.setPen(Qt::black);
        p.drawText(rect(), Qt::AlignCenter, emoji_);
    }
};

} // namespace

PlantAvatar::PlantAvatar(StateContainer& container, TreeEntity tree, int size, PlantAvatarMode mode, bool showStageBadge, QWidget* parent)
    : QWidget(parent), container_(container), tree_(std::move(tree)), size_(size), mode_(mode), showStage_(showStageBadge && mode == PlantAvatarMode::circle)
{
    setObjectName(QStringLiteral("plantAvatar"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    if (mode_ == PlantAvatarMode::circle)
        setFixedSize(size_, size_);
    else
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    refresh();
}

// The badge belongs to the parent widget and would outlive the avatar. If the parent has already
// destroyed it, the QPointer is null and the delete does nothing.
PlantAvatar::~PlantAvatar() { delete badge_.data(); }

// Size 40 gives 14, raised to 18; size 80 gives 27; size 120 gives 41, cut to 36.
int PlantAvatar::badgeSize(int size) { return std::clamp(int(std::lround(0.34 * size)), 18, 36); }

QString PlantAvatar::stageEmoji(GrowthStage stage)
{
    switch (stage) {
    case GrowthStage::nursery: return QStringLiteral("🌱");
    case GrowthStage::juvenile: return QStringLiteral("🌿");
    case GrowthStage::firstFruit: return QStringLiteral("🪴");
    case GrowthStage::peak: return QStringLiteral("🌳");
    case GrowthStage::decline: return QStringLiteral("🍂");
    }
    return {};
}

void PlantAvatar::setTree(TreeEntity tree)
{
    tree_ = std::move(tree);
    refresh();
}

// Cover mode counts as a picture even without an image, so the emoji is drawn only in circle mode.
bool PlantAvatar::showsPicture() const { return mode_ == PlantAvatarMode::cover || SpeciesImage::hasImage(display_.imageAssetPath); }

QSize PlantAvatar::sizeHint() const { return mode_ == PlantAvatarMode::circle ? QSize(size_, size_) : QSize(160, 140); }

void PlantAvatar::refresh()
{
    // A fresh owner per pass, so that the watches of the last pass end with it.
    delete watches_;
    watches_ = new QObject(this);
    // Queued because refresh() deletes the owner of these watches, which must not happen inside
    // their own callback. With the avatar as context, a pending call is dropped when it is
    // destroyed.
    display_ = watchTreeDisplay(container_, watches_, [this] { QMetaObject::invokeMethod(this, [this] { refresh(); }, Qt::QueuedConnection); }, tree_);
    if (showsPicture()) {
        if (!image_) {
            image_ = new SpeciesImage(display_.imageAssetPath, this);
            connect(image_, &SpeciesImage::loaded, this, qOverload<>(&QWidget::update));
            image_->hide(); // painted by the avatar, clipped to its shape
        } else {
            image_->setImagePath(display_.imageAssetPath);
        }
    }
    if (showStage_) {
        const QString emoji = stageEmoji(tree_.resolvedGrowthStage());
        if (badge_)
            static_cast<PlantStageBadge*>(badge_.data())->emoji_ = emoji, badge_->update();
        else if (parentWidget())
            badge_ = new PlantStageBadge(emoji, badgeSize(size_), parentWidget());
        placeBadge();
    }
    update();
}

void PlantAvatar::placeBadge()
{
    if (!badge_)
        return;
    // setParent() hides a widget, so visibility has to be set again below.
    if (!badge_->parentWidget() || badge_->parentWidget() != parentWidget()) {
        badge_->setParent(parentWidget());
    }
    // QRect::right() is one less than the true edge, hence the extra 1. For an 80 px avatar at x
    // 10 and a 27 px badge, 89 + 3 - 27 = 65, so the badge ends at 92, 2 past the circle's 90.
    const int b = badge_->width();
    // At the lower right, reaching 2 px past the circle.
    badge_->move(geometry().right() + 1 + 2 - b, geometry().bottom() + 1 + 2 - b);
    badge_->setVisible(isVisible());
    badge_->raise();
}

void PlantAvatar::moveEvent(QMoveEvent*) { placeBadge(); }
void PlantAvatar::resizeEvent(QResizeEvent*) { placeBadge(); }
void PlantAvatar::showEvent(QShowEvent*)
{
    // An avatar built without a parent could not create its badge in the constructor, so it is
    // made on show.
    if (showStage_ && !badge_ && parentWidget())
        refresh();
    placeBadge();
}
void PlantAvatar::hideEvent(QHideEvent*)
{
    if (badge_)
        badge_->hide();
}

void PlantAvatar::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (mode_ == PlantAvatarMode::cover) {
        if (image_ && image_->isLoaded())
            SpeciesImage::paintCover(p, rect(), image_->image());
        else
            p.fillRect(rect(), QColor(0xF8, 0xF8, 0xF8));
        return;
    }
    const double s = size_;
    // Inset by half the 2.5 px pen, so the ring's outer edge just meets the widget's edge.
    const QRectF circle(1.25, 1.25, s - 2.5, s - 2.5);
    p.setPen(Qt::NoPen);
    p.setBrush(tree_.plantingMode == PlantingMode::ground ? QColor(0xEC, 0xFD, 0xF5) : QColor(0xFF, 0xF7, 0xED));
    p.drawEllipse(circle);
    if (showsPicture()) {
        const double inset = 0.06 * s;
        const QRectF inner(inset, inset, s - 2 * inset, s - 2 * inset);
        QPainterPath clip;
        clip.addEllipse(inner);
        // Saved so that the clip ends with the picture and does not cut the ring drawn last.
        p.save();
        p.setClipPath(clip);
        if (image_ && image_->isLoaded())
            SpeciesImage::paintCover(p, inner, image_->image());
        p.restore();
    } else {
        QFont f = font();
        f.setPixelSize(std::max(1, int(std::lround(0.5 * s))));
        p.setFont(f);
        p.setPen(Qt::black);
        p.drawText(rect(), Qt::AlignCenter, display_.emoji);
    }
    p.setPen(QPen(QColor(0xDA, 0xDC, 0xE0), 2.5));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(circle);
}

} // namespace tallisk
