/*
 * Shows the first photo of an owner, or a placeholder when there is none, and lets a left click
 * replace it on an editable avatar. The constructor sets up the placeholder and the badge, and
 * setPhotos() swaps the picture shown between them. A click runs pickAndUpload(), which has the
 * capture controller do the work, waits for the result, then emits photosChanged() and shows a
 * toast. It does not touch the picture itself: a new one appears only when setPhotos() is called
 * again.
 */
#include "app/components/owner_editable_avatar.h"

#include "app/components/app_colors.h"
#include "app/components/app_glyphs.h"
#include "app/components/app_toast.h"
#include "app/components/cached_photo.h"
#include "app/components/spinner_glyph.h"

#include "utils/async/shared_task.h"
#include "utils/i18n/i18n.h"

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
        // A mask does not follow the widget's size, so it is rebuilt at each resize. It works on
        // whole pixels, which leaves the rounded edge without antialiasing.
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
        spin_ = new SpinnerAnimation(this);
    }
    void refresh()
    {
        spin_->setActive(uploading());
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
        // Half of the 1.5 px pen falls outside the ellipse, so an inset of 0.75 keeps the outline
        // within the 24 px widget.
        p.drawEllipse(QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75));
        if (uploading())
            paintCircularSpinner(p, QRectF(rect()).adjusted(5, 5, -5, -5), 1.8, Qt::white, spin_->phase());
        else
            paintAppGlyph(p, QRectF(6, 6, 12, 12), AppGlyph::camera, Qt::white);
    }

private:
    QPointer<PhotoCaptureController> capture_;
    SpinnerAnimation* spin_;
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
        // Leaves 2 px free at the right and bottom: with the default size of 86 the badge sits at
        // 60 and ends at 84.
        badge->move(o_.size - 2 - 24, o_.size - 2 - 24);
        badge_ = badge;
        // The badge is the context object, so the connection ends with it and the lambda cannot
        // run on a deleted badge.
        if (capture_)
            connect(capture_, &PhotoCaptureController::stateChanged, badge, [badge] { badge->refresh(); });
    }
}

void OwnerEditableAvatar::setPhotos(std::optional<QList<PhotoEntity>> photos)
{
    if (photo_) {
        // The holder is the photo's parent and takes it along. Deletion is deferred, so photo_ is
        // cleared at once to keep photoView() from returning the outgoing photo.
        photo_->parentWidget()->deleteLater();
        photo_ = nullptr;
    }
    // Nothing and an empty list are treated alike: both bring back the placeholder.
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
    // The new holder was created after the badge and would otherwise cover it.
    if (badge_)
        badge_->raise();
}

void OwnerEditableAvatar::mouseReleaseEvent(QMouseEvent* e)
{
    // Clicks during an upload are dropped, so a second one cannot start alongside it.
    if (!o_.editable || e->button() != Qt::LeftButton || !capture_ || capture_->isUploading())
        return;
    spawnDetached(pickAndUpload(), "avatar upload");
}

Task<> OwnerEditableAvatar::pickAndUpload()
{
    const AsyncContext::Ptr callerContext = AsyncContext::current();
    co_await scope_.enter();
    if (!capture_ || !isVisible())
        co_return;
    // The coroutine's own copies: the QPointer turns null if the controller is destroyed during
    // the wait.
    QPointer<PhotoCaptureController> capture = capture_;
    const QString ownerId = o_.ownerId, ownerType = o_.ownerType;
    // The upload is the controller's: it runs on in the caller's context when this avatar goes,
    // and only the wait for it is bound to the avatar.
    const SharedFuture<std::optional<PhotoEntity>> upload = [&] {
        AsyncContext::Installed outside(callerContext);
        return shareTask(capture->captureAndProcess(ownerId, ownerType));
    }();
    const std::optional<PhotoEntity> result = co_await upload;
    // The controller is not ours and may be gone; this avatar is alive, or the scope stopped us.
    if (!isVisible() || !capture)
        co_return;
    if (!result) {
        // An empty error text, as after a cancelled picker, ends the attempt without a toast.
        const QString error = capture->errorText();
        if (!error.isEmpty())
            AppToast::error(this, error);
        co_return;
    }
    Q_EMIT photosChanged(ownerType, ownerId);
    switch (capture->lastOutcome()) {
    case PhotoCaptureOutcome::dedupeReparented:
        AppToast::success(this, I(QStringLiteral("This photo was moved here from another album")));
        break;
    case PhotoCaptureOutcome::dedupeSameTree: AppToast::success(this, I(QStringLiteral("This photo is already in this album"))); break;
    default: AppToast::success(this, I(QStringLiteral("Avatar updated"))); break;
    }
}

} // namespace tallisk
