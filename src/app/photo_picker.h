#pragma once

#include "utils/async/task.h"
#include "utils/error.h"

#include <QtCore/QStringList>

#include <functional>
#include <memory>
#include <optional>

class QWidget;

namespace tallisk {

class AppDialogRoute;

// A failure of the photo library itself, by its code ("photo_access_denied", ...).
class PhotoPickerError : public Error {
public:
    PhotoPickerError(QString code, std::optional<QString> message = std::nullopt);
    const std::optional<QString>& platformMessage() const { return message_; }

private:
    std::optional<QString> message_;
};

// Several images from the user's photo library; a cancelled picker gives none.
class PhotoLibraryPicker {
public:
    virtual ~PhotoLibraryPicker() = default;
    virtual Task<QStringList> pickImages(QWidget* context) = 0;
};

// The desktop's picker: an image file dialog opened in the pictures folder.
class FileDialogPhotoPicker : public PhotoLibraryPicker {
public:
    Task<QStringList> pickImages(QWidget* context) override;
};

// Start-up or a test replaces the desktop picker.
void setPhotoLibraryPicker(std::shared_ptr<PhotoLibraryPicker> picker);
std::shared_ptr<PhotoLibraryPicker> photoLibraryPicker();

// The alert shown when the photo library may not be opened; "Got it" closes it.
AppDialogRoute* openPhotoPermissionDialog(QWidget* context);

// The "Photos" plus action: picks images and hands them all to attachPicked, which attaches them
// one after another, however long the page stays. Failures show on the page.
Task<void> pickPhotosIntoChat(QWidget* page, std::shared_ptr<PhotoLibraryPicker> picker,
                              std::function<Task<void>(QStringList paths)> attachPicked);

} // namespace tallisk
