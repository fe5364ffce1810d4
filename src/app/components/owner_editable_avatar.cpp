#include "app/components/owner_editable_avatar.h"

#include "app/components/app_colors.h"
#include "app/components/app_glyphs.h"
#include "app/components/app_toast.h"
#include "app/components/cached_photo.h"

#include <QtCore/QTimer>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>

namespace tallisk {

using namespace AppColors;

namespace {

// Clips its photo to the rounded outline.
class RoundedHolder : public QWidget {
public:
    RoundedHolder(QWidget* parent, double radius) : QWidget(parent), radius_(radius) {}

protected:
    void resizeEvent(QResizeEvent*) override
    {
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()), radius_, radius_);
        setMask(QRegion(path.toFillPolygon().toPolygon()));
    }

private:
    double radius_;
};

// Camera badge, or a spinner while an upload runs; it lets pointer events through.
class Badge : public QWidget {
public:
    Badge(QWidget* parent, QPointer<PhotoCaptureController> capture) : QWidget(parent), capture_(std::move(capture))
    {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setFixedSize(24, 24);
        spin_ = new QTimer(this);
        spin_->setInterval(16);
        connect(spin_, &QTimer::timeout, this, [this] {
            phase_ = std::fmod(phase_ + 0.016, 1.0);
            update();
        });
    }
    void refresh()
    {
        uploading() ? spin_->start() : spin_->stop();
        update();
    }

protected:
    bool uploading() const { return capture_ && capture_->isUploading(); }
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(Qt::white, 1.5));
        p.setBrush(color(primaryGreen));
        p.drawEllipse(QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75));
        if (uploading())
            paintCircularSpinner(p, QRectF(rect()).adjusted(5, 5, -5, -5), 1.8, Qt::white, phase_);
        else
            paintAppGlyph(p, QRectF(6, 6, 12, 12), AppGlyph::camera, Qt::white);
    }

private:
    QPointer<PhotoCaptureController> capture_;
    QTimer* spin_;
    double phase_ = 0;
};

} // namespace

OwnerEditableAvatar::OwnerEditableAvatar(Options options, PhotoCaptureController* capture, QWidget* parent)
    : QWidget(parent), o_(std::move(options)), capture_(capture)
{
    setFixedSize(o_.size, o_.size);
    if (o_.placeholder) {
        o_.placeholder->setParent(this);
        o_.placeholder->setGeometry(rect());
    }
    if (o_.editable) {
        setCursor(Qt::PointingHandCursor);
        auto* badge = new Badge(this, capture_);
        badge->move(o_.size - 2 - 24, o_.size - 2 - 24);
        badge_ = badge;
        if (capture_)
            connect(capture_, &PhotoCaptureController::stateChanged, badge, [badge] { badge->refresh(); });
    }
}

void OwnerEditableAvatar::setPhotos(std::optional<QList<PhotoEntity>> photos)
{
    if (photo_) {
        photo_->parentWidget()->deleteLater();
        photo_ = nullptr;
    }
    const bool has = photos && !photos->isEmpty();
    if (o_.placeholder)
        o_.placeholder->setVisible(!has);
    if (!has)
        return;
    const PhotoEntity& first = photos->first();
    auto* holder = new RoundedHolder(this, o_.cornerRadius);
    holder->setGeometry(rect());
    photo_ = new CachedPhoto({.url = first.thumbnailUrl.value_or(first.storageUrl),
                              .fit = PhotoFit::cover,
                              .width = o_.size,
                              .height = o_.size,
                              .errorIcon = AppGlyph::brokenImage,
                              .showProgress = false},
                             holder);
    holder->show();
    if (badge_)
        badge_->raise();
}

void OwnerEditableAvatar::mouseReleaseEvent(QMouseEvent* e)
{
    if (!o_.editable || e->button() != Qt::LeftButton || !capture_ || capture_->isUploading())
        return;
    spawnDetached(pickAndUpload(), "avatar upload");
}

Task<> OwnerEditableAvatar::pickAndUpload()
{
    QPointer<OwnerEditableAvatar> self(this);
    if (!capture_ || !isVisible())
        co_return;
    QPointer<PhotoCaptureController> capture = capture_;
    const QString ownerId = o_.ownerId, ownerType = o_.ownerType;
    const std::optional<PhotoEntity> result = co_await capture->captureAndProcess(ownerId, ownerType);
    if (!self || !self->isVisible() || !capture)
        co_return;
    if (!result) {
        const QString error = capture->errorText();
        if (!error.isEmpty())
            AppToast::error(self, error);
        co_return;
    }
    Q_EMIT self->photosChanged(ownerType, ownerId);
    switch (capture->lastOutcome()) {
    case PhotoCaptureOutcome::dedupeReparented:
        AppToast::success(self, QStringLiteral("这张照片已从其他位置转移到当前相册"));
        break;
    case PhotoCaptureOutcome::dedupeSameTree: AppToast::success(self, QStringLiteral("这张照片已在当前相册中")); break;
    default: AppToast::success(self, QStringLiteral("头像已更新")); break;
    }
}

} // namespace tallisk
