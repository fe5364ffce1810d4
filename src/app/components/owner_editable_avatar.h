#pragma once

#include "models/photo_entity.h"
#include "utils/async/task.h"
#include "utils/async/task_scope.h"

#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

#include <optional>

namespace tallisk {

class CachedPhoto;

// Stand-in for the capture controller until it lands.

// none and uploaded both count as a new photo.
enum class PhotoCaptureOutcome { none, uploaded, dedupeSameTree, dedupeReparented };

// Picks an image from the gallery, compresses, de-duplicates and uploads it.
class PhotoCaptureController : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    virtual bool isUploading() const = 0;
    virtual QString errorText() const = 0;
    virtual PhotoCaptureOutcome lastOutcome() const = 0;
    // Nothing when the user cancelled the picker or processing failed.
    virtual Task<std::optional<PhotoEntity>> captureAndProcess(QString ownerId, QString ownerType) = 0;

Q_SIGNALS:
    void stateChanged();
};

enum class OwnerAvatarShape { roundedRect };

// The first photo of an owner; when editable, a tap replaces it through the capture controller.
class OwnerEditableAvatar : public QWidget {
    Q_OBJECT
public:
    struct Options {
        QString ownerType{};
        QString ownerId{};
        QWidget* placeholder = nullptr;
        int size = 86;
        bool editable = false;
        OwnerAvatarShape shape = OwnerAvatarShape::roundedRect;
        double cornerRadius = 12;
    };
    OwnerEditableAvatar(Options options, PhotoCaptureController* capture, QWidget* parent = nullptr);

    // Nothing while loading or after a load error.
    void setPhotos(std::optional<QList<PhotoEntity>> photos);
    CachedPhoto* photoView() const { return photo_; }
    Task<> pickAndUpload();
    QWidget* badge() const { return badge_; }

Q_SIGNALS:
    // The owner's photos changed: every view of them should reload.
    void photosChanged(const QString& ownerType, const QString& ownerId);

protected:
    void mouseReleaseEvent(QMouseEvent*) override;

private:
    Options o_;
    QPointer<PhotoCaptureController> capture_;
    CachedPhoto* photo_ = nullptr;
    QWidget* badge_ = nullptr;
    TaskScope scope_; // last: destroyed first
};

} // namespace tallisk
