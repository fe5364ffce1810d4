#pragma once

#include "app/components/owner_editable_avatar.h"
#include "utils/state/provider.h"

#include <QtCore/QByteArray>

#include <functional>
#include <memory>
#include <optional>

namespace tallisk {

class PhotoRepository;
class StateContainer;
class StorageService;

struct PhotoCaptureState {
    bool isUploading = false;
    std::optional<QString> lastPhotoId;
    PhotoCaptureOutcome lastOutcome = PhotoCaptureOutcome::none;
    std::optional<QString> errorMessage;
    bool operator==(const PhotoCaptureState&) const = default;
};

// Turns one picture into a photo of an owner: JPEG conversion, content hash, then the same
// picture found again (left or moved to the owner) or a new upload and row.
class AccountPhotoCaptureController : public PhotoCaptureController {
    Q_OBJECT
public:
    // What the controller works with; the account's container fills it, a test may too.
    struct Services {
        std::function<std::optional<QString>()> currentUserId;
        std::function<std::shared_ptr<PhotoRepository>()> photos;
        std::function<std::shared_ptr<StorageService>()> storage;
        // Refreshes the photo views of (owner id, owner type, photo id).
        std::function<void(const QString&, const QString&, const QString&)> refreshOwner;
        // The gallery: one picked file, none when cancelled.
        std::function<Task<std::optional<QString>>()> pickImage;
    };

    explicit AccountPhotoCaptureController(Services services, QObject* parent = nullptr);

    const PhotoCaptureState& state() const { return state_; }
    bool isUploading() const override { return state_.isUploading; }
    QString errorText() const override { return state_.errorMessage.value_or(QString()); }
    PhotoCaptureOutcome lastOutcome() const override { return state_.lastOutcome; }

    Task<std::optional<PhotoEntity>> captureAndProcess(QString ownerId, QString ownerType) override;
    Task<std::optional<PhotoEntity>> processFile(QString path, QString ownerId, QString ownerType);
    Task<std::optional<PhotoEntity>> processClipboardBytes(QByteArray bytes, QString mimeType, QString ownerId, QString ownerType);

    // The buffer file's extension: by the bytes' format, else by the MIME type, else ".png".
    static QString clipboardExtension(const QByteArray& bytes, const QString& mimeType);
    // Lower-case hex SHA-256; above 204,800 bytes hashed on a worker.
    static Task<QString> contentHash(QByteArray bytes);
    // The text a failed upload shows.
    static QString friendlyUploadError(const std::exception& error);

private:
    void setState(PhotoCaptureState s);

    Services services_;
    PhotoCaptureState state_;
};

// The account's controller; its refreshes invalidate the photo providers of that container.
extern const Provider<std::shared_ptr<AccountPhotoCaptureController>> photoCaptureControllerProvider;

// Invalidates the owner's photo list, the tree's list for a tree, all photos and the photo.
void refreshOwnerPhotoViews(StateContainer& container, const QString& ownerId, const QString& ownerType, const QString& photoId);

} // namespace tallisk
