/*
 * Lets the user choose photos and hands their paths to a chat. pickPhotosIntoChat() awaits a
 * replaceable picker and then takes one of three ways: a permission dialog when access is refused,
 * a toast for another failure, or the attach callback for a choice that is not empty. Dialog
 * signals complete a Completer, which is how the coroutines wait for the user without blocking.
 */
#include "app/photo_picker.h"
#include "utils/shown_failure.h"

#include "app/components/app_dialogs.h"
#include "app/components/app_action_button.h"
#include "app/components/app_dialog_shell.h"
#include "app/components/app_toast.h"
#include "platform/outside_text.h"
#include "utils/async/completer.h"
#include "utils/i18n/i18n.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QPointer>
#include <QtCore/QStandardPaths>
#include <QtWidgets/QFileDialog>
#include <QtWidgets/QLabel>

namespace tallisk {

namespace {

std::shared_ptr<PhotoLibraryPicker>& pickerSlot()
{
    // Built on first use, so the desktop picker is there even if nothing was set.
    static std::shared_ptr<PhotoLibraryPicker> picker = std::make_shared<FileDialogPhotoPicker>();
    return picker;
}

bool isAccessDenied(const QString& code)
{
    return code == QStringLiteral("camera_access_denied") || code == QStringLiteral("photo_access_denied");
}

} // namespace

PhotoPickerError::PhotoPickerError(QString code, std::optional<QString> message)
    : Error(ErrorKind::generic, message.value_or(code), code), message_(std::move(message))
{
}

Task<QStringList> FileDialogPhotoPicker::pickImages(QWidget* context)
{
    // A folder that is not there would stand in the file name field as a name to open.
    const QString pictures = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
    auto* dialog = newFileDialog(context ? context->window() : nullptr, I(QStringLiteral("Photos")),
                                   QFileInfo(pictures).isDir() ? pictures : QDir::homePath());
    // Closing deletes the dialog, and the destroyed handler below relies on that to notice a
    // cancelled choice.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setFileMode(QFileDialog::ExistingFiles);
    setFileDialogNameFilters(dialog, {I(QStringLiteral("Images ({patterns})"),
                                        {{QStringLiteral("patterns"), QStringLiteral("*.png *.jpg *.jpeg *.gif *.webp *.heic *.heif *.bmp")}})});
    Completer<QStringList> chosen;
    // A choice is reported before the dialog is destroyed, so this completion comes first and the
    // empty one below must not replace it.
    QObject::connect(dialog, &QFileDialog::filesSelected, dialog, [chosen](const QStringList& files) mutable { chosen.complete(files); });
    // Cancelling selects no files; without this the coroutine would wait forever.
    QObject::connect(dialog, &QObject::destroyed, [chosen]() mutable { chosen.complete({}); });
    dialog->open();
    // The dialog may already be deleted after this point, so it must not be used again.
    QStringList files = co_await chosen.future();
    co_return files;
}

void setPhotoLibraryPicker(std::shared_ptr<PhotoLibraryPicker> picker)
{
    pickerSlot() = std::move(picker);
}

std::shared_ptr<PhotoLibraryPicker> photoLibraryPicker()
{
    // Returns a shared owner, so a picker in use outlives its replacement in the slot.
    return pickerSlot();
}

AppDialogRoute* openPhotoPermissionDialog(QWidget* context)
{
    // Both phrases are translated on their own and then put into the translated sentences, so they
    // have to fit there in each language.
    const QString permission = I(QStringLiteral("Photo library"));
    const QString action = I(QStringLiteral("choose photos"));
    auto* text = plainLabel(I(QStringLiteral("Permission to access {permission} has not been granted, so you cannot {action}.\n\nGo to System Settings → "
                                             "{appName} → {permission}, enable access, then return to the app and try again."),
                              {{QStringLiteral("permission"), permission},
                               {QStringLiteral("action"), action},
                               {QStringLiteral("appName"), QStringLiteral("Tallisk")}}));
    text->setObjectName(QStringLiteral("permissionText"));
    text->setWordWrap(true);
    auto* ok = new AppActionButton(I(QStringLiteral("Got it")), AppActionKind::primary);
    ok->setObjectName(QStringLiteral("permissionGotIt"));
    auto* shell = new AppDialogShell(AppDialogShell::Options{
        .title = I(QStringLiteral("{permission} permission required"), {{QStringLiteral("permission"), permission}}),
        .body = text,
        .actions = {ok}});
    shell->setObjectName(QStringLiteral("photoPermissionDialog"));
    // Needs a context that is not null, unlike pickImages() above.
    auto* route = new AppDialogRoute(context->window(), shell, false);
    ok->onPressed([route] { route->close(true); });
    return route;
}

Task<void> pickPhotosIntoChat(QWidget* page, std::shared_ptr<PhotoLibraryPicker> picker, std::function<Task<void>(QStringList paths)> attachPicked)
{
    // The page can go away during the waits below, so it is checked through this pointer before
    // anything is shown on it.
    QPointer<QWidget> shown(page);
    QStringList picked;
    std::optional<QString> failure;
    // The handlers only note the outcome, because C++ does not allow co_await inside a catch
    // block.
    bool denied = false;
    try {
        picked = co_await picker->pickImages(page);
    } catch (const PhotoPickerError& error) {
        denied = isAccessDenied(error.code());
        // Shows the library's own words if there are any, else the bare code, such as
        // "picker_busy".
        failure = error.platformMessage().value_or(error.code());
    } catch (const CancelledError&) {
        // Caught ahead of the general handler, so a cancelled task ends as cancelled and shows no
        // toast.
        throw;
    } catch (const std::exception&) {
        failure = shownFailureText(std::current_exception());
    }
    if (denied) {
        if (shown) {
            Completer<void> closed;
            AppDialogRoute* route = openPhotoPermissionDialog(shown);
            QObject::connect(route, &AppDialogRoute::closed, route, [closed]() mutable { closed.complete(); });
            // The route may be destroyed along with its window without being closed, and the wait
            // must end then too.
            QObject::connect(route, &QObject::destroyed, [closed]() mutable { closed.complete(); });
            co_await closed.future();
        }
        co_return;
    }
    if (failure) {
        if (shown)
            AppToast::error(shown, I(QStringLiteral("Could not open the camera or photo library: {error}"), {{QStringLiteral("error"), *failure}}));
        co_return;
    }
    // An empty list means the user cancelled. The page is not checked here, so chosen photos are
    // attached even if it has gone.
    if (!picked.isEmpty())
        co_await attachPicked(std::move(picked));
}

} // namespace tallisk
