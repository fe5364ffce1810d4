#include "app/main_page/main_page_attachments.h"

#include "app/chat_session/chat_session_providers.h"
#include "app/chat_session/dodedov_chat_session_controller.h"
#include "app/components/app_toast.h"
#include "app/main_page/main_nav_bar.h"
#include "app/main_page/main_page.h"
#include "app/main_page/top_bar.h"
#include "app/photo_picker.h"
#include "app/photo_viewer.h"
#include "app/state/auth/auth_providers.h"
#include "services/dodedov_chat/chat_image_store.h"
#include "utils/async/future.h"
#include "utils/error.h"
#include "utils/files/regular_file.h"
#include "utils/i18n/i18n.h"
#include "utils/image/image_cache_manager.h"
#include "utils/state/state_container.h"
#include "utils/async/on_worker.h"

#include <QtConcurrent/QtConcurrent>
#include <QtCore/QFileInfo>
#include <QtCore/QPointer>
#include <QtCore/QScopeGuard>
#include <QtCore/QUrl>
#include <QtWidgets/QProgressDialog>

#include <cstdio>

namespace tallisk {

namespace {

bool isImageName(const QString& name)
{
    static const QStringList extensions = {QStringLiteral(".png"), QStringLiteral(".jpg"), QStringLiteral(".jpeg"),
                                           QStringLiteral(".gif"), QStringLiteral(".webp"), QStringLiteral(".heic"),
                                           QStringLiteral(".heif"), QStringLiteral(".bmp")};
    for (const QString& ext : extensions) {
        if (name.endsWith(ext, Qt::CaseInsensitive))
            return true;
    }
    return false;
}

QString currentConversation(StateContainer& container)
{
    return container.read(currentDodedovChatIdProvider)->value();
}

QString imageConversationKey(const QString& conversation)
{
    return conversation.isEmpty() ? QStringLiteral("draft") : conversation;
}

// A single photo this large takes long enough to read and scale that the user sees it go.
constexpr qint64 kShownProgressImageBytes = qint64(8) << 20;

// A photo file as a camera or an export writes it; it is scaled down once read.
constexpr qint64 kMaxAttachedImageFileBytes = qint64(64) << 20;

struct LocalRead {
    RegularFileRead::Status status = RegularFileRead::Status::unreadable;
    QByteArray bytes;
    qint64 statSize = -1;
};

} // namespace

QString attachmentFileName(const QString& path)
{
    const qsizetype cut = std::max(path.lastIndexOf(u'/'), path.lastIndexOf(u'\\'));
    return path.mid(cut + 1);
}

AttachmentSplit splitAttachments(const QStringList& paths)
{
    AttachmentSplit split;
    for (const QString& path : paths)
        (isImageName(attachmentFileName(path)) ? split.images : split.others).append(path);
    return split;
}

QString emptyFilesMessage(const QStringList& names)
{
    if (names.isEmpty())
        return {};
    if (names.size() == 1)
        return I(QStringLiteral("This file is empty: {file}"), {{QStringLiteral("file"), names.first()}});
    const QString separator = I(QStringLiteral(", "), {}, QStringLiteral("list separator"));
    return I(QStringLiteral("These files are empty ({count}): {files}"),
             {{QStringLiteral("count"), names.size()}, {QStringLiteral("files"), names.join(separator)}});
}

QStringList appImageFolders(const QString& userId)
{
    QStringList folders{TalliskImageCacheManager::cacheFolder()};
    if (!userId.isEmpty())
        folders.prepend(chatImagesRoot(userId));
    return folders;
}

std::optional<QString> openableLocalImagePath(const QString& sourceUrl, const QStringList& imageFolders, PathStyle style)
{
    static const QString scheme = QStringLiteral("file://");
    if (!sourceUrl.startsWith(scheme, Qt::CaseInsensitive))
        return std::nullopt;
    QString rest = QUrl::fromPercentEncoding(sourceUrl.mid(scheme.size()).toUtf8());
    if (style == PathStyle::windows)
        rest.replace(u'\\', u'/');
    // "file://host/share/x" names a share on another machine.
    if (!rest.startsWith(u'/')) {
        const qsizetype slash = rest.indexOf(u'/');
        const QString host = rest.left(slash);
        if (host.compare(QStringLiteral("localhost"), Qt::CaseInsensitive) != 0 || slash < 0)
            return std::nullopt;
        rest = rest.mid(slash);
    }
    QString path = rest;
    if (style == PathStyle::windows && path.size() >= 3 && path[0] == u'/' && path[1].isLetter() && path[2] == u':')
        path = path.mid(1);
    if (FsPaths::isUnc(path) || path.startsWith(QStringLiteral("\\\\")) || !isAbsolutePath(path, style))
        return std::nullopt;
    if (style == PathStyle::windows && path.startsWith(u'/'))
        return std::nullopt; // no drive: "\x" is not a full path
    for (const QString& folder : imageFolders) {
        if (folder.isEmpty() || !FsPaths::isWithin(folder, path, style))
            continue;
        if (style == hostPathStyle()) {
            // A link inside the folder must not lead out of it.
            const std::optional<QString> realFolder = FsPaths::realpathBestEffort(folder);
            const std::optional<QString> realPath = FsPaths::realpathBestEffort(path);
            if (!realFolder || !realPath || !FsPaths::isWithin(*realFolder, *realPath, style))
                continue;
        }
        return path;
    }
    return std::nullopt;
}

MainPageAttachments::MainPageAttachments(StateContainer& container, QWidget* page, Hooks hooks)
    : container_(container), page_(page), hooks_(std::move(hooks))
{
}

Task<void> MainPageAttachments::attachFiles(QStringList paths)
{
    // Bound here, at the drop: a conversation opened while the images are read does not get them.
    const QString conversation = currentConversation(container_);
    // Each file handed over is a chip of its own, the same one handed twice too, as an image
    // handed twice is two images.
    // A folder's worth dropped at once would bury the message under chips and read every image:
    // the first ones are attached and the user is told how many were left out.
    if (paths.size() > kMaxAttachedFilesAtOnce) {
        if (shown())
            AppToast::error(page_, I(QStringLiteral("{count} files were dropped; only the first {max} were attached."),
                                     {{QStringLiteral("count"), int(paths.size())}, {QStringLiteral("max"), kMaxAttachedFilesAtOnce}}));
        paths = paths.mid(0, kMaxAttachedFilesAtOnce);
    }
    const AttachmentSplit split = splitAttachments(paths);
    for (const QString& path : split.others)
        container_.read(chatStateProvider(conversation))->addFile(ChatFileRef{path});
    QStringList empty;
    // Each image is read and scaled down in turn: several show how far it got and can be stopped,
    // and the ones attached before Cancel stay.
    QPointer<QProgressDialog> progress;
    const bool large = split.images.size() == 1 && QFileInfo(split.images.front()).size() >= kShownProgressImageBytes;
    if ((split.images.size() > 1 || large) && shown()) {
        progress = new QProgressDialog(I(QStringLiteral("Attaching images…")), I(QStringLiteral("Cancel")), 0, int(split.images.size()), page_);
        progress->setObjectName(QStringLiteral("imageAttachProgress"));
        progress->setMinimumDuration(0);
        progress->setAutoClose(false);
        progress->setAutoReset(false);
        progress->setValue(0);
    }
    const auto closeProgress = qScopeGuard([progress] { delete progress.data(); });
    for (const QString& path : split.images) {
        if (progress && progress->wasCanceled())
            break;
        const bool attached = co_await attachLocalFile(path, conversation);
        if (!attached)
            empty.append(attachmentFileName(path));
        if (progress)
            progress->setValue(progress->value() + 1);
    }
    if (!empty.isEmpty() && shown())
        AppToast::error(page_, emptyFilesMessage(empty));
}

Task<bool> MainPageAttachments::attachLocalFile(QString path, QString conversation)
{
    // Only a regular file of a bounded size is read: a FIFO named like a photo would hold the
    // worker (and the application's exit) until a writer came, and /dev/zero never ends.
    auto read = [path] {
        LocalRead result;
        RegularFileRead got = readRegularFile(path, kMaxAttachedImageFileBytes);
        result.status = got.status;
        result.bytes = std::move(got.bytes);
        if (result.bytes.isEmpty()) {
            const QFileInfo info(path);
            result.statSize = info.exists() ? info.size() : -1;
        }
        return result;
    };
    QFuture<LocalRead> running = QtConcurrent::run(blockingWorkPool(), std::move(read));
    LocalRead got = co_await awaitFuture(std::move(running));
    if (!got.bytes.isEmpty()) {
        co_await attachImageBytesTo(std::move(got.bytes), conversation);
        co_return true;
    }
    const QString name = attachmentFileName(path);
    if (got.status == RegularFileRead::Status::notRegular || got.status == RegularFileRead::Status::tooLarge) {
        if (shown())
            AppToast::error(page_, got.status == RegularFileRead::Status::notRegular
                                       ? I(QStringLiteral("{file} is not a regular file and was not attached."), {{QStringLiteral("file"), name}})
                                       : I(QStringLiteral("{file} is larger than {size} MB and was not attached."),
                                           {{QStringLiteral("file"), name}, {QStringLiteral("size"), int(kMaxAttachedImageFileBytes >> 20)}}));
        co_return true; // told here, not among the empty files
    }
    std::fprintf(stderr, "[chat-image] empty read: path=\"%s\" name=\"%s\" statSize=%lld readBytes=0\n",
                 qPrintable(path), qPrintable(name), static_cast<long long>(got.statSize));
    co_return false;
}

Task<void> MainPageAttachments::attachImageBytes(QByteArray bytes)
{
    return attachImageBytesTo(std::move(bytes), currentConversation(container_));
}

std::function<Task<void>(QByteArray)> MainPageAttachments::imageSinkForCurrentConversation()
{
    return [this, conversation = currentConversation(container_)](QByteArray bytes) { return attachImageBytesTo(std::move(bytes), conversation); };
}

Task<void> MainPageAttachments::attachImageBytesTo(QByteArray bytes, QString conversation)
{
    const std::optional<QString> userId = container_.read(currentUserIdProvider).value();
    if (!userId || userId->isEmpty()) {
        if (shown())
            AppToast::error(page_, I(QStringLiteral("Sign in first")));
        co_return;
    }
    if (bytes.isEmpty())
        co_return;
    QString failure;
    try {
        ChatImageRef ref = co_await saveChatImage(std::move(bytes), imageConversationKey(conversation), *userId);
        if (!shown())
            co_return;
        container_.read(chatStateProvider(conversation))->addRef(std::move(ref));
    } catch (const CancelledError&) {
        throw; // the page is gone
    } catch (const std::exception& e) {
        failure = QString::fromUtf8(e.what());
    }
    if (!failure.isNull() && shown())
        AppToast::error(page_, I(QStringLiteral("Could not process the image: {error}"), {{QStringLiteral("error"), failure}}));
}

Task<void> MainPageAttachments::onFilesDropped(QStringList paths)
{
    if (!shown())
        co_return;
    co_await attachFiles(paths);
    if (shown() && paths.isEmpty())
        AppToast::info(page_, I(QStringLiteral("Drop images or files here")));
}

void MainPageAttachments::onHistoricalPhotoTap(const ChatImageRef& ref)
{
    if (ref.sourceUrl.startsWith(QStringLiteral("file://"), Qt::CaseInsensitive)) {
        const std::optional<QString> userId = container_.read(currentUserIdProvider).value();
        const std::optional<QString> path = openableLocalImagePath(ref.sourceUrl, appImageFolders(userId.value_or(QString())));
        if (!path) {
            std::fprintf(stderr, "[chat-image] not opened: %s\n", qPrintable(ref.sourceUrl));
            return;
        }
        if (hooks_.openFileInEditor)
            hooks_.openFileInEditor(*path);
        return;
    }
    if (hooks_.showPhotoViewer)
        hooks_.showPhotoViewer(ref);
    else if (shown())
        PhotoViewer::show(page_, ref.sourceUrl);
}

Task<void> MainPageAttachments::onPhotoPickerRequested()
{
    std::function<Task<bool>(QString)> attach = [this, conversation = currentConversation(container_)](QString path) {
        return attachLocalFile(std::move(path), conversation);
    };
    co_await pickPhotosIntoChat(page_, photoLibraryPicker(), std::move(attach));
}

void MainPageAttachments::onOpenFeaturePage()
{
    container_.read(chatSidebarTabProvider)->set(ChatSidebarTab::features);
    // As ☰ does: a narrow chat's drawer, or the sidebar.
    openNavigationFrom(page_, container_);
}

void MainPageAttachments::onChatBackgroundTap()
{
    if (hooks_.dismissCommandBarPanels)
        hooks_.dismissCommandBarPanels();
}

} // namespace tallisk
