/*
 * Sends friend chat messages and keeps the sending, uploading and error state. Text, photo and
 * audio sends store a local row first, upload any media, then push the message under the row's id;
 * a sticker is signed and its media fetched before its row is written. pushAndFinalize deletes the
 * row after delivery or marks it failed, and resendMessage picks up such a row later. Call signals
 * are pushed without a row. Failed message sends end up in the row or the error state, while
 * cancellation is rethrown.
 */
#include "services/friend_chat/friend_chat_controller.h"

#include "platform/backend/backend_limits.h"
#include "platform/private_temp_folder.h"
#include "services/friend_chat/friend_chat_remote_data_source.h"
#include "services/friend_chat/friend_chat_sync_service.h"
#include "services/friend_chat/friend_media_store.h"
#include "services/friend_chat/friend_message_kinds.h"
#include "services/sync/local_db/local_database.h"
#include "utils/async/future.h"
#include "utils/i18n/i18n.h"
#include "utils/time.h"
#include "utils/async/on_worker.h"

#include <QtConcurrent/QtConcurrent>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

namespace tallisk {

namespace {

// An unknown size becomes an explicit null, so the key is present either way.
Json dimension(const std::optional<int>& v)
{
    return v ? Json(*v) : Json(nullptr);
}

// Rethrows the stored exception to recover its type. Error is caught first so that its own message
// is used, and the last handler covers thrown values that are not standard exceptions.
QString failureText(std::exception_ptr e)
{
    try {
        std::rethrow_exception(e);
    } catch (const Error& err) {
        return err.message();
    } catch (const std::exception& err) {
        return QString::fromUtf8(err.what());
    } catch (...) {
        return QStringLiteral("Unknown error");
    }
}

// The composer records into the private temporary folder; once the backend has the message and
// the media store its bytes, that buffer goes. A file of any other folder is the user's and stays.
void removeSentRecording(const QString& path)
{
    const QFileInfo file(path);
    const QString buffers = QDir(privateTemporaryFolder()).canonicalPath();
    // canonicalPath is empty for a folder that does not exist, so the first test keeps two empty
    // paths from matching. Only files directly in the folder qualify: a file in a subfolder has
    // another canonical path and stays, and links are refused.
    if (!buffers.isEmpty() && file.isFile() && !file.isSymLink() && file.canonicalPath() == buffers)
        QFile::remove(path);
}

// The recording or picked photo, read on a worker: files may be large.
Task<QByteArray> readSourceFile(QString path)
{
    // The path is captured by value because the lambda runs on another thread. An empty optional
    // means the file could not be opened, which keeps that case apart from an empty file.
    QFuture<std::optional<QByteArray>> reading = QtConcurrent::run(blockingWorkPool(), [path]() -> std::optional<QByteArray> {
        QFile f(path);
        if (path.isEmpty() || !f.open(QIODevice::ReadOnly))
            return std::nullopt;
        return f.readAll();
    });
    std::optional<QByteArray> bytes = co_await awaitFuture(std::move(reading));
    if (!bytes)
        throw Error(ErrorKind::file, QStringLiteral("Cannot read the file \"%1\"").arg(path));
    co_return std::move(*bytes);
}

// Payloads are built outside the coroutines: g++ 12 mishandles braced lists of string keys
// in a coroutine's awaited expressions.
FriendMediaSource uploadedSource(const QString& signedUrl, const QString& objectPath, bool image, bool sticker)
{
    return FriendMediaSource::fromMessage(signedUrl, Json{{"object_path", objectPath.toStdString()}}, image, sticker);
}

// The local path stored here is what resendMessage later reads the photo from.
Json imageSendingPayload(const std::optional<int>& width, const std::optional<int>& height, qsizetype size, const QString& localPath)
{
    return Json{{"width", dimension(width)}, {"height", dimension(height)}, {"size", size}, {"local_path", localPath.toStdString()}};
}

Json audioSendingPayload(int duration, const QString& path)
{
    return Json{{"duration", duration}, {"local_path", path.toStdString()}};
}

// Built from scratch instead of editing the sending payload, so the local path cannot slip into
// what is pushed.
Json audioSentPayload(int duration, const QString& objectPath, const QString& expiresAt)
{
    return Json{{"duration", duration}, {"object_path", objectPath.toStdString()}, {"download_expires_at", expiresAt.toStdString()}};
}

// The sent form of a photo or audio payload: no local path, the object and its expiry, and
// for a photo its thumbnail.
void markUploaded(Json& payload, const QString& objectPath, const QString& expiresAt, bool image, const std::optional<QString>& thumbnail)
{
    // A path of this machine means nothing to the receiver. Only the payload in memory changes;
    // the stored row keeps its path, so a failed push can start again from the file.
    payload.erase("local_path");
    payload["object_path"] = objectPath.toStdString();
    if (image)
        payload["thumbnail_base64"] = thumbnail ? Json(thumbnail->toStdString()) : Json(nullptr);
    payload["download_expires_at"] = expiresAt.toStdString();
}

// A sticker travels as an image message, and the sticker key tells it from a photo.
Json stickerPayload(const std::optional<QString>& thumbnail, const QString& expiresAt, const QString& objectPath, const QString& mimeType,
                    const std::optional<int>& width, const std::optional<int>& height, qint64 sizeBytes)
{
    return Json{{"thumbnail_base64", thumbnail ? Json(thumbnail->toStdString()) : Json(nullptr)},
                {"download_expires_at", expiresAt.toStdString()},
                {"sticker", true},
                {"object_path", objectPath.toStdString()},
                {"mime_type", mimeType.toStdString()},
                {"width", dimension(width)},
                {"height", dimension(height)},
                {"size_bytes", sizeBytes}};
}

Json rtcPayload(const QString& action, const QString& channelId, const QString& callType)
{
    return Json{{"action", action.toStdString()}, {"channel_id", channelId.toStdString()}, {"call_type", callType.toStdString()}};
}

void dropLocalPath(Json& payload)
{
    payload.erase("local_path");
}

// Falls back to the content, because photo and audio rows hold the local path there as well.
QString localSourcePath(const Json& payload, const QString& content)
{
    return jsonString(payload, "local_path", content);
}

// Tells rows whose content is already a signed URL, such as stickers, from those that still name a
// local file.
bool isRemoteUrl(const QString& content)
{
    return content.startsWith(QLatin1String("http://")) || content.startsWith(QLatin1String("https://"));
}

} // namespace

// An empty optional means keep the old value, so it cannot clear the error; clearError does that.
// It is applied last and wins over an error passed in the same call.
FriendChatControllerState FriendChatControllerState::copyWith(std::optional<bool> sendingValue, std::optional<bool> uploadingValue,
                                                              std::optional<QString> errorValue, bool clearError) const
{
    FriendChatControllerState next = *this;
    if (sendingValue)
        next.sending = *sendingValue;
    if (uploadingValue)
        next.uploadingMedia = *uploadingValue;
    if (errorValue)
        next.error = errorValue;
    if (clearError)
        next.error.reset();
    return next;
}

FriendChatController::FriendChatController(Services services) : services_(std::move(services)) {}

FriendChatController::~FriendChatController() = default;

// The other methods dereference the user id, database and sync service without further tests, so
// they must check this first.
bool FriendChatController::ready() const
{
    return services_.userId && !services_.userId->isEmpty() && services_.database && services_.sync;
}

// The media store is not required here, so its uses are guarded separately.
bool FriendChatController::mediaEnabled() const
{
    return ready() && services_.attachments;
}

// An injected clock replaces the system time; both give UTC.
QDateTime FriendChatController::now() const
{
    return services_.clock ? services_.clock->nowUtc() : QDateTime::currentDateTimeUtc();
}

// For user u1 and jpg this gives u1/chat/, a fresh uuid and .jpg, so a repeated upload gets a new
// object. The user id must be set.
QString FriendChatController::newObjectPath(const QString& extension) const
{
    return *services_.userId + QStringLiteral("/chat/") + newFriendUuid() + QLatin1Char('.') + extension;
}

// Changes only the error; callers reset the sending and uploading flags themselves.
void FriendChatController::fail(const QString& error)
{
    set(value().copyWith(std::nullopt, std::nullopt, error));
}

// Parameters are taken by value so that the coroutine frame owns them across its suspensions. The
// payload is turned into text here, so later edits by the caller do not reach the row.
Task<void> FriendChatController::insertSending(QString id, QString msgType, QString content, Json payload)
{
    LocalFriendMessage row{id, *services_.userId, services_.friendId, msgType, content, toJsonText(payload), kFriendMessageSending, now()};
    co_await services_.database->friendMessages().insertLocalFriendMessage(row.values());
}

Task<void> FriendChatController::markFailed(QString id, QString error)
{
    try {
        co_await services_.database->friendMessages().markFriendMessageFailed(id);
    } catch (const CancelledError&) {
        throw;
    } catch (...) {
        // The state still tells the user; the row shows sending until the next start.
    }
    // An empty text marks the row without changing the error state.
    if (!error.isEmpty())
        fail(error);
}

// The sending row's id is the message's client id, so the delivered row replaces it and a
// queued insert sent later never stores the message twice.
Task<bool> FriendChatController::pushAndFinalize(QString id, QString msgType, QString content, Json payload)
{
    // C++ does not allow co_await inside a catch handler, so the exception is kept and dealt with
    // after the try block. The send methods below do the same.
    std::exception_ptr failure;
    bool delivered = false;
    try {
        const FriendChatPushResult result = co_await services_.sync->pushMessageInsert(content, msgType, payload, services_.friendId, id);
        // Any result other than uploaded marks the row failed but sets no error text.
        delivered = result == FriendChatPushResult::uploaded;
        if (delivered)
            co_await services_.database->friendMessages().deleteLocalFriendMessage(id);
        else
            co_await services_.database->friendMessages().markFriendMessageFailed(id);
    } catch (const CancelledError&) {
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        co_await markFailed(id, failureText(failure));
    // Deleting the row can throw after a successful push, so delivered alone is not enough; the
    // caller gets true only if both steps worked.
    co_return delivered && !failure;
}

Task<void> FriendChatController::sendText(QString text)
{
    co_await scope_.enter();
    // Text of nothing but whitespace is dropped silently, with no row and no error.
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty() || !ready())
        co_return;
    // QString counts UTF-16 units, so an emoji outside the basic plane uses two of the allowed
    // characters.
    if (trimmed.size() > kFriendMessageMaxChars) {
        // Refused before it is stored: the backend would refuse it anyway.
        fail(I(QStringLiteral("The message is too long (at most {count} characters)"), {{"count", int(kFriendMessageMaxChars)}}));
        co_return;
    }
    set(value().copyWith(true, std::nullopt, std::nullopt, true));
    const QString id = newFriendUuid();
    std::exception_ptr failure;
    try {
        co_await insertSending(id, friend_kind::text, trimmed, Json::object());
        // The result is ignored because a failed push has already been recorded in the row and, if
        // it threw, in the error. The handler below mainly serves a failed insert.
        co_await pushAndFinalize(id, friend_kind::text, trimmed, Json::object());
    } catch (const CancelledError&) {
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        fail(failureText(failure));
    set(value().copyWith(false));
}

Task<void> FriendChatController::sendImageBytes(QByteArray jpeg, std::optional<int> height, std::optional<int> width, QString localPath)
{
    co_await scope_.enter();
    if (!mediaEnabled())
        co_return;
    set(value().copyWith(std::nullopt, true, std::nullopt, true));
    const QString id = newFriendUuid();
    Json payload = imageSendingPayload(width, height, jpeg.size(), localPath);
    // Tells whether a row exists when something throws. Before that there is nothing to mark, so
    // the error goes to the state alone.
    bool written = false;
    std::exception_ptr failure;
    try {
        // The local path serves as content until the upload returns a URL, which lets a resend
        // find the file.
        co_await insertSending(id, friend_kind::image, localPath, payload);
        written = true;
        const QString objectPath = newObjectPath(QStringLiteral("jpg"));
        const FriendAttachmentUploadResult uploaded =
            co_await services_.attachments->uploadBytesAndSign(jpeg, QStringLiteral("image/jpeg"), objectPath, FriendAttachmentRemoteDataSource::kSignedUrlSeconds);
        const std::optional<QString> thumbnail = co_await friendMediaThumbnailBase64(jpeg);
        if (services_.media) {
            FriendMediaSource source = uploadedSource(uploaded.signedUrl, uploaded.objectPath, true, false);
            // The original is stored before the push, so if saving throws, the message is not
            // pushed and its row is marked failed.
            co_await services_.media->saveOriginal(std::move(source), jpeg);
        }
        markUploaded(payload, uploaded.objectPath, friendDownloadExpiresAtText(now()), true, thumbnail);
        // The row still holds the sending payload; only the push gets the signed URL and the
        // edited payload.
        co_await pushAndFinalize(id, friend_kind::image, uploaded.signedUrl, payload);
    } catch (const CancelledError&) {
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (written)
            co_await markFailed(id, failureText(failure));
        else
            fail(failureText(failure));
    }
    set(value().copyWith(std::nullopt, false));
}

// Works like the photo send, except that the bytes come from a file. The row is written before the
// file is read, so an unreadable recording leaves a failed row behind.
Task<void> FriendChatController::sendAudioFile(int durationSeconds, QString path)
{
    co_await scope_.enter();
    if (!mediaEnabled())
        co_return;
    set(value().copyWith(std::nullopt, true, std::nullopt, true));
    const QString id = newFriendUuid();
    Json payload = audioSendingPayload(durationSeconds, path);
    bool written = false;
    std::exception_ptr failure;
    try {
        co_await insertSending(id, friend_kind::audio, path, payload);
        written = true;
        QByteArray bytes = co_await readSourceFile(path);
        const QString objectPath = newObjectPath(QStringLiteral("m4a"));
        const FriendAttachmentUploadResult uploaded =
            co_await services_.attachments->uploadBytesAndSign(bytes, QStringLiteral("audio/mp4"), objectPath, FriendAttachmentRemoteDataSource::kSignedUrlSeconds);
        if (services_.media) {
            FriendMediaSource source = uploadedSource(uploaded.signedUrl, uploaded.objectPath, false, false);
            co_await services_.media->saveOriginal(std::move(source), bytes);
        }
        Json sent = audioSentPayload(durationSeconds, uploaded.objectPath, friendDownloadExpiresAtText(now()));
        // The recording is removed only after confirmed delivery, since resendMessage needs the
        // file until then.
        if (co_await pushAndFinalize(id, friend_kind::audio, uploaded.signedUrl, sent))
            removeSentRecording(path);
    } catch (const CancelledError&) {
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (written)
            co_await markFailed(id, failureText(failure));
        else
            fail(failureText(failure));
    }
    set(value().copyWith(std::nullopt, false));
}

// The object is already in storage, so it is signed but not uploaded. The row comes last: if
// signing or fetching fails, no row remains and only the error is shown.
Task<void> FriendChatController::sendSticker(std::optional<int> height, QString mimeType, QString objectPath, qint64 sizeBytes, std::optional<int> width)
{
    co_await scope_.enter();
    if (!mediaEnabled())
        co_return;
    set(value().copyWith(true, std::nullopt, std::nullopt, true));
    std::exception_ptr failure;
    try {
        const QString url = co_await services_.attachments->createSignedUrl(objectPath, FriendAttachmentRemoteDataSource::kSignedUrlSeconds);
        // Without a media store this stays empty and the payload carries a null thumbnail.
        std::optional<QString> thumbnail;
        if (services_.media) {
            // The URL is already signed, so the resolver just returns it. As a named local it
            // keeps its captured URL alive in this frame during the await.
            auto resolver = [url]() -> Task<QString> { co_return url; };
            const QString file = co_await services_.media->favoriteFile(resolver, objectPath);
            QByteArray bytes = co_await readSourceFile(file);
            FriendMediaSource source = uploadedSource(url, objectPath, true, true);
            co_await services_.media->saveOriginal(std::move(source), bytes);
            thumbnail = co_await friendMediaThumbnailBase64(bytes);
        }
        const QString id = newFriendUuid();
        Json payload = stickerPayload(thumbnail, friendDownloadExpiresAtText(now()), objectPath, mimeType, width, height, sizeBytes);
        // The content is a remote URL from the start, so a later resend pushes it without another
        // upload.
        co_await insertSending(id, friend_kind::image, url, payload);
        co_await pushAndFinalize(id, friend_kind::image, url, payload);
    } catch (const CancelledError&) {
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        fail(failureText(failure));
    set(value().copyWith(false));
}

// Pushes again under the stored row's id, which stays the client id, so a retry is not a second
// message. The sending and uploading flags are left alone.
Task<void> FriendChatController::resendMessage(QString messageId)
{
    co_await scope_.enter();
    if (!ready())
        co_return;
    const std::optional<LocalFriendMessage> row = co_await services_.database->friendMessages().getFriendMessageById(messageId);
    // Only a row of the user's own that never reached the backend: a received or delivered row
    // names no file of this machine and is not the user's to send.
    if (!row || row->senderId != *services_.userId || row->receiverId != services_.friendId || row->userSeq >= 0)
        co_return;
    Json payload = decodeFriendPayload(row->payload);
    // Kinds without media need no upload; pushAndFinalize handles their failures itself.
    if (row->msgType != friend_kind::image && row->msgType != friend_kind::audio) {
        co_await pushAndFinalize(row->id, row->msgType, row->content, payload);
        co_return;
    }
    std::exception_ptr failure;
    try {
        // ready does not cover attachments. Throwing inside the try sends this case down the
        // common path that marks the row failed.
        if (!services_.attachments)
            throw Error(ErrorKind::generic, QStringLiteral("No attachment storage"));
        const bool image = row->msgType == friend_kind::image;
        // The media is already uploaded, so only the message is pushed, with its stored URL and
        // expiry unchanged.
        if (isRemoteUrl(row->content)) {
            dropLocalPath(payload);
            co_await pushAndFinalize(row->id, row->msgType, row->content, payload);
            co_return;
        }
        const QString path = localSourcePath(payload, row->content);
        QByteArray bytes = co_await readSourceFile(path);
        // The extension and the MIME type below follow the row's kind, not the file's own name.
        const QString objectPath = newObjectPath(image ? QStringLiteral("jpg") : QStringLiteral("m4a"));
        const FriendAttachmentUploadResult uploaded = co_await services_.attachments->uploadBytesAndSign(
            bytes, image ? QStringLiteral("image/jpeg") : QStringLiteral("audio/mp4"), objectPath, FriendAttachmentRemoteDataSource::kSignedUrlSeconds);
        if (services_.media) {
            FriendMediaSource source = uploadedSource(uploaded.signedUrl, uploaded.objectPath, image, false);
            co_await services_.media->saveOriginal(std::move(source), bytes);
        }
        std::optional<QString> thumbnail;
        if (image)
            thumbnail = co_await friendMediaThumbnailBase64(bytes);
        markUploaded(payload, uploaded.objectPath, friendDownloadExpiresAtText(now()), image, thumbnail);
        // The push must stay on the left: with the operands swapped, short-circuiting would skip
        // it for photos. A photo's file is left in place even after delivery.
        if (co_await pushAndFinalize(row->id, row->msgType, uploaded.signedUrl, payload) && !image)
            removeSentRecording(path);
    } catch (const CancelledError&) {
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        co_await markFailed(row->id, failureText(failure));
}

// Writes no row and passes no client id, so there is nothing to resend. Failures other than
// cancellation are not reported to the caller.
Task<void> FriendChatController::sendRtcSignal(QString action, QString callType, QString channelId, QString content)
{
    co_await scope_.enter();
    if (!ready())
        co_return;
    Json payload = rtcPayload(action, channelId, callType);
    try {
        co_await services_.sync->pushMessageInsert(content, friend_kind::rtcCall, payload, services_.friendId);
    } catch (const CancelledError&) {
        throw;
    } catch (...) {
        // A signal that could not even be queued is lost; the call times out on the other side.
    }
}

// Gives no channel only when the controller is not ready. A lost invite still returns one, because
// sendRtcSignal swallows that failure.
Task<std::optional<QString>> FriendChatController::startCall()
{
    co_await scope_.enter();
    if (!ready())
        co_return std::nullopt;
    // The same id goes out in the invite and back to the caller, so both sides name one channel.
    const QString channel = newFriendUuid();
    co_await sendRtcSignal(QStringLiteral("invite"), QStringLiteral("video"), channel, friendCallContent(QStringLiteral("video")));
    co_return channel;
}

} // namespace tallisk
