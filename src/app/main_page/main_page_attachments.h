#pragma once

#include "types/chat_refs.h"
#include "utils/async/task.h"
#include "utils/async/task_scope.h"
#include "utils/files/fs_paths.h"

#include <QtCore/QByteArray>
#include <QtCore/QPointer>
#include <QtCore/QStringList>

#include <functional>
#include <optional>

class QWidget;

namespace tallisk {

class StateContainer;

// The most files one drop, paste or pick attaches.
inline constexpr int kMaxAttachedFilesAtOnce = 20;

struct AttachmentSplit {
    QStringList images;
    QStringList others;
};

// The part of a path after its last separator.
QString attachmentFileName(const QString& path);
// Images by their extension, in the given order on both sides.
AttachmentSplit splitAttachments(const QStringList& paths);
// The toast for image files that turned out empty; the empty text for none.
QString emptyFilesMessage(const QStringList& names);

// Where the application keeps images of its own: the chat images of the user and the photo cache.
QStringList appImageFolders(const QString& userId);
// The local file a "file://" image reference may open: only one inside the image folders
// (links resolved on this machine), never a UNC path. Nothing otherwise.
std::optional<QString> openableLocalImagePath(const QString& sourceUrl, const QStringList& imageFolders,
                                              PathStyle style = hostPathStyle());

// What the main page does with files and pictures handed to the conversation, and with the
// chat area's events.
class MainPageAttachments {
public:
    struct Hooks {
        // Opens a local file in the coding workspace's editor.
        std::function<void(const QString& path)> openFileInEditor;
        // Shows a remote photo full screen; the page's own viewer when empty.
        std::function<void(const ChatImageRef& ref)> showPhotoViewer;
        // Closes what the command bar has open.
        std::function<void()> dismissCommandBarPanels;
    };

    MainPageAttachments(StateContainer& container, QWidget* page, Hooks hooks = {});

    // Each goes to the conversation open when it was handed over, however long it takes to read.
    Task<void> attachFiles(QStringList paths);
    Task<void> attachImageBytes(QByteArray bytes);
    Task<void> attachImageBytesTo(QByteArray bytes, QString conversation);
    // Takes an image for the conversation open now, whenever it comes.
    std::function<Task<void>(QByteArray)> imageSinkForCurrentConversation();
    // Files dropped from the operating system; a drop without files gets a hint.
    Task<void> onFilesDropped(QStringList paths);
    // The "Photos" plus action: picked images are attached one after another.
    Task<void> onPhotoPickerRequested();
    void onHistoricalPhotoTap(const ChatImageRef& ref);
    // Whether the file had bytes; an empty one is only logged.
    Task<bool> attachLocalFile(QString path, QString conversation);
    void onOpenFeaturePage();
    void onChatBackgroundTap();

    TaskScope& tasks() { return tasks_; }

private:
    bool shown() const { return !page_.isNull(); }

    StateContainer& container_;
    QPointer<QWidget> page_;
    Hooks hooks_;
    TaskScope tasks_;
};

} // namespace tallisk
