#include "app/main_page/main_page_attachments.h"
#include "utils/shown_failure.h"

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

// What is being read belongs to the account, not to the page it was handed to: a route change
// that retires the page leaves the photos to land in their conversation's draft.
const Provider<std::shared_ptr<TaskScope>> attachmentReadsProvider(QStringLiteral("chatAttachmentReadsProvider"), [](StateContainer& c) {
    auto scope = std::make_shared<TaskScope>();
    c.onDispose([scope] { scope->cancel(); });
    return scope;
});

// Where a read lands: the conversation bound when it was handed over; the page only to tell.
struct AttachTarget {
    StateContainer* container = nullptr;
    QPointer<QWidget> page;
    QString conversation;
};

template <typename F>
auto onAccount(StateContainer& container, F makeTask)
{
    return container.read(attachmentReadsProvider)->run(std::move(makeTask));
}

Task<void> saveImageInto(AttachTarget to, QByteArray bytes)
{
    const std::optional<QString> userId = to.container->read(currentUserIdProvider).value();
    if (!userId || userId->isEmpty()) {
        if (to.page)
            AppToast::error(to.page, I(QStringLiteral("Sign in first")));
        co_return;
    }
    if (bytes.isEmpty())
        co_return;
    QString failure;
    try {
        ChatImageRef ref = co_await saveChatImage(std::move(bytes), imageConversationKey(to.conversation), *userId);
        to.container->read(chatStateProvider(to.conversation))->addRef(std::move(ref));
    } catch (const CancelledError&) {
        throw; // the account is gone
    } catch (const std::exception&) {
        failure = shownFailureText(std::current_exception());
    }
    if (!failure.isNull() && to.page)
        AppToast::error(to.page, I(QStringLiteral("Could not process the image: {error}"), {{QStringLiteral("error"), failure}}));
}

// Whether the file had bytes; an empty one is only logged.
Task<bool> readImageInto(AttachTarget to, QString path)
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
        co_await saveImageInto(to, std::move(got.bytes));
        co_return true;
    }
    const QString name = attachmentFileName(path);
    if (got.status == RegularFileRead::Status::notRegular || got.status == RegularFileRead::Status::tooLarge) {
        if (to.page)
            AppToast::error(to.page, got.status == RegularFileRead::Status::notRegular
                                         ? I(QStringLiteral("{file} is not a regular file and was not attached."), {{QStringLiteral("file"), name}})
                                         : I(QStringLiteral("{file} is larger than {size} MB and was not attached."),
                                             {{QStringLiteral("file"), name}, {QStringLiteral("size"), int(kMaxAttachedImageFileBytes >> 20)}}));
        co_return true; // told here, not among the empty files
    }
    std::fprintf(stderr, "[chat-image] empty read: path=\"%s\" name=\"%s\" statSize=%lld readBytes=0\n",
                 qPrintable(path), qPrintable(name), static_cast<long long>(got.statSize));
    co_return false;
}

// Each image is read and scaled down in turn; the ones attached before Cancel stay.
Task<void> readImagesInto(AttachTarget to, QStringList images, QPointer<QProgressDialog> progress, bool tellEmpty = true)
{
    QStringList empty;
    for (const QString& path : images) {
        if (progress && progress->wasCanceled())
            break;
        const bool attached = co_await readImageInto(to, path);
        if (!attached)
            empty.append(attachmentFileName(path));
        if (progress)
            progress->setValue(progress->value() + 1);
    }
    if (tellEmpty && !empty.isEmpty() && to.page)
        AppToast::error(to.page, emptyFilesMessage(empty));
}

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
    // Several images show how far they got and can be stopped.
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
    auto reads = [to = AttachTarget{&container_, page_, conversation}, images = split.images, progress] {
        return readImagesInto(to, images, progress);
    };
    Task<void> reading = onAccount(container_, std::move(reads));
    co_await std::move(reading);
}

Task<bool> MainPageAttachments::attachLocalFile(QString path, QString conversation)
{
    auto read = [to = AttachTarget{&container_, page_, conversation}, path] { return readImageInto(to, path); };
    Task<bool> reading = onAccount(container_, std::move(read));
    co_return co_await std::move(reading);
}

Task<void> MainPageAttachments::attachImageBytes(QByteArray bytes)
{
    return attachImageBytesTo(std::move(bytes), currentConversation(container_));
}

std::function<Task<void>(QByteArray)> MainPageAttachments::imageSinkForCurrentConversation()
{
    return [container = &container_, to = AttachTarget{&container_, page_, currentConversation(container_)}](QByteArray bytes) {
        return onAccount(*container, [to, bytes = std::move(bytes)] { return saveImageInto(to, bytes); });
    };
}

Task<void> MainPageAttachments::attachImageBytesTo(QByteArray bytes, QString conversation)
{
    auto save = [to = AttachTarget{&container_, page_, conversation}, bytes = std::move(bytes)] { return saveImageInto(to, bytes); };
    Task<void> saving = onAccount(container_, std::move(save));
    co_await std::move(saving);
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
    // An empty picked file is only logged; no toast.
    std::function<Task<void>(QStringList)> attach = [container = &container_, to = AttachTarget{&container_, page_, currentConversation(container_)}](QStringList paths) {
        return onAccount(*container, [to, paths = std::move(paths)] { return readImagesInto(to, paths, nullptr, false); });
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
