/*
 * Turns a picked file or pasted image bytes into one stored photo of an owner. The gallery and
 * clipboard routes both end in processFile, which reads the file, converts it to JPEG, hashes the
 * JPEG and asks the repository for that hash. A hit is kept or moved to the new owner; a miss is
 * uploaded and then given a row. Progress and results go through one PhotoCaptureState, replaced
 * as a whole and announced by stateChanged. The provider at the end binds the controller's service
 * functions to a state container.
 */
#include "plugins/orchard/plant_library/application/photo_capture_controller.h"

#include "app/chat_session/chat_search.h"
#include "app/chat_session/photo_providers.h"
#include "app/photo_picker.h"
#include "app/state/auth/auth_providers.h"
#include "platform/backend/backend_error.h"
#include "platform/private_temp_folder.h"
#include "services/storage_service.h"
#include "utils/async/future.h"
#include "utils/files/regular_file.h"
#include "utils/i18n/i18n.h"
#include "utils/i18n/i18n_composed.h"
#include "utils/image/image_upload_compression.h"
#include "utils/state/state_container.h"
#include "utils/async/on_worker.h"

#include <QtConcurrent/QtConcurrentRun>
#include <QtCore/QCryptographicHash>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QFuture>
#include <QtCore/QUuid>

#include <cstdio>

namespace tallisk {

namespace {

// Inclusive: 204,800 bytes are still hashed on the calling thread, 204,801 go to the worker pool.
constexpr qsizetype kHashOnCallerLimit = 204800;

// In the interface language: an error's message is looked up in the catalog (decoders raise
// theirs on worker threads, where the catalog is not read); any other exception names only its
// type, which says nothing to a user.
QString captureErrorText(const std::exception& e)
{
    if (const auto* err = dynamic_cast<const Error*>(&e))
        return I(err->message());
    std::fprintf(stderr, "[photo-capture] %s\n", e.what());
    return I(QStringLiteral("Unknown error"));
}

// No camera writes a photo near this; a larger file is refused before any of it is read.
constexpr qint64 kMaxPhotoFileBytes = 64LL * 1024 * 1024;

// The bytes of a chosen, dropped or pasted file, or why it was not read, in the interface
// language. Only a regular file under the cap is opened: a FIFO would hold the pool thread until
// a writer came, and a link to a device would read until memory ran out.
struct FileRead {
    QByteArray bytes;
    // A non-empty text is what marks a refusal; processFile tests this and not whether bytes is
    // empty.
    QString refusal;
};

Task<FileRead> readFileBytes(QString path)
{
    // The blocking read runs on the pool and hands back a status; the text for it is looked up
    // outside the pool lambda.
    QFuture<RegularFileRead> work = QtConcurrent::run(blockingWorkPool(), [path] { return readRegularFile(path, kMaxPhotoFileBytes); });
    RegularFileRead read = co_await awaitFuture(std::move(work));
    const QString name = QFileInfo(path).fileName();
    switch (read.status) {
    case RegularFileRead::Status::ok:
        co_return FileRead{std::move(read.bytes), {}};
    case RegularFileRead::Status::missing:
        co_return FileRead{{}, I(QStringLiteral("\"{name}\" no longer exists."), {{QStringLiteral("name"), name}})};
    case RegularFileRead::Status::notRegular:
        co_return FileRead{{}, I(QStringLiteral("\"{name}\" is not an ordinary file, so it was not read."), {{QStringLiteral("name"), name}})};
    case RegularFileRead::Status::tooLarge:
        // 67,108,864 / 1,048,576 gives 64, so the number in the message follows the constant. The
        // division is between integers, so a cap that is not a whole number of MB would be shown
        // rounded down.
        co_return FileRead{{}, I(QStringLiteral("\"{name}\" is larger than {limit} MB, so it was not read."),
                                 {{QStringLiteral("name"), name}, {QStringLiteral("limit"), kMaxPhotoFileBytes / (1024 * 1024)}})};
    // Leaves the switch for the general text below.
    case RegularFileRead::Status::unreadable:
        break;
    }
    co_return FileRead{{}, I(QStringLiteral("\"{name}\" could not be read."), {{QStringLiteral("name"), name}})};
}

} // namespace

AccountPhotoCaptureController::AccountPhotoCaptureController(Services services, QObject* parent)
    : PhotoCaptureController(parent), services_(std::move(services))
{
}

void AccountPhotoCaptureController::setState(PhotoCaptureState s)
{
    // The new state is in place before the signal, so a slot that reads state() or errorText()
    // sees the new values.
    state_ = std::move(s);
    Q_EMIT stateChanged();
}

QString AccountPhotoCaptureController::clipboardExtension(const QByteArray& bytes, const QString& mimeType)
{
    // The bytes win over the claimed type: PNG bytes announced as image/jpeg give .png.
    switch (sniffImageFormat(bytes)) {
    case ImageFormatKind::jpeg: return QStringLiteral(".jpg");
    case ImageFormatKind::png: return QStringLiteral(".png");
    case ImageFormatKind::gif: return QStringLiteral(".gif");
    case ImageFormatKind::webp: return QStringLiteral(".webp");
    case ImageFormatKind::bmp: return QStringLiteral(".bmp");
    case ImageFormatKind::heic: return QStringLiteral(".heic");
    default: break;
    }
    // Lower-cased so that IMAGE/HEIF matches too. The whole text is compared, so a type with
    // anything appended falls through to .png.
    const QString m = mimeType.toLower();
    if (m == QLatin1String("image/jpeg") || m == QLatin1String("image/jpg"))
        return QStringLiteral(".jpg");
    if (m == QLatin1String("image/webp"))
        return QStringLiteral(".webp");
    if (m == QLatin1String("image/gif"))
        return QStringLiteral(".gif");
    if (m == QLatin1String("image/bmp"))
        return QStringLiteral(".bmp");
    if (m == QLatin1String("image/heic") || m == QLatin1String("image/heif"))
        return QStringLiteral(".heic");
    return QStringLiteral(".png");
}

Task<QString> AccountPhotoCaptureController::contentHash(QByteArray bytes)
{
    auto hash = [](const QByteArray& b) { return QString::fromLatin1(QCryptographicHash::hash(b, QCryptographicHash::Sha256).toHex()); };
    if (bytes.size() <= kHashOnCallerLimit)
        co_return hash(bytes);
    // The lambda holds its own QByteArray, which shares the data by reference count, so the buffer
    // stays alive on the worker without a deep copy.
    QFuture<QString> work = QtConcurrent::run(blockingWorkPool(), [bytes, hash] { return hash(bytes); });
    co_return co_await awaitFuture(std::move(work));
}

// The first test that matches decides: a storage error with its server status, then the texts of a
// lost connection, of a timeout, and of other network trouble, then a general text.
QString AccountPhotoCaptureController::friendlyUploadError(const std::exception& error)
{
    // A status of 0 is shown as a question mark, so the message does not name a server status that
    // was not given.
    if (const auto* b = dynamic_cast<const BackendError*>(&error); b && b->kind == BackendError::Kind::Storage)
        return I(QStringLiteral("Upload failed (server {status}): {message}"),
                 {{QStringLiteral("status"), b->status ? QString::number(b->status) : QStringLiteral("?")}, {QStringLiteral("message"), b->message}});
    const QString text = captureErrorText(error);
    // Matched with their capitals, before the text is lower-cased for the wider tests below. A
    // text with both "Connection reset" and "socket" ends here.
    if (text.contains(QLatin1String("Read failed")) || text.contains(QLatin1String("Connection reset")) ||
        text.contains(QLatin1String("Connection closed")))
        return I(QStringLiteral("The connection dropped and the photo was not uploaded. Check the network and try again."));
    const QString lower = text.toLower();
    if (lower.contains(QLatin1String("timeout")) || lower.contains(QLatin1String("timed out")))
        return I(QStringLiteral("The upload timed out. Check the network and try again."));
    if (lower.contains(QLatin1String("socket")) || lower.contains(QLatin1String("handshake")) || lower.contains(QLatin1String("tls")))
        return I(QStringLiteral("A network error stopped the photo upload. Check the network and try again."));
    return I(QStringLiteral("The photo upload failed. Please try again."));
}

Task<std::optional<PhotoEntity>> AccountPhotoCaptureController::captureAndProcess(QString ownerId, QString ownerType)
{
    // Without a picker the result is the same as for a cancelled pick.
    if (!services_.pickImage)
        co_return std::nullopt;
    auto picking = services_.pickImage();
    const std::optional<QString> path = co_await std::move(picking);
    // Returns without a setState, so the photo id, outcome and error text of the last run remain.
    if (!path || path->isEmpty())
        co_return std::nullopt;
    auto processing = processFile(*path, ownerId, ownerType);
    co_return co_await std::move(processing);
}

// Runs the whole chain for one file. Each return follows a setState with isUploading false. An
// empty result comes with an error text, and a returned photo comes without one, except after a
// failed move, which gives both. The arguments are taken by value because the coroutine uses them
// after its first suspension.
Task<std::optional<PhotoEntity>> AccountPhotoCaptureController::processFile(QString path, QString ownerId, QString ownerType)
{
    // Clears the last photo id, outcome and error, so that what is read after this run belongs to
    // it.
    setState(PhotoCaptureState{true, std::nullopt, PhotoCaptureOutcome::none, std::nullopt});
    // Ends the run with a message. The defaults mean no photo and no outcome; the failed move
    // below passes both.
    auto fail = [this](QString message, std::optional<QString> photoId = std::nullopt,
                       PhotoCaptureOutcome outcome = PhotoCaptureOutcome::none) {
        setState(PhotoCaptureState{false, std::move(photoId), outcome, std::move(message)});
    };
    // Taken once, before the first await, and used for the hash lookup, the upload and the new
    // row, so these three calls agree on the user even if the account changes in between.
    const std::optional<QString> user = services_.currentUserId ? services_.currentUserId() : std::nullopt;
    if (!user || user->isEmpty()) {
        fail(I(QStringLiteral("Not signed in.")));
        co_return std::nullopt;
    }
    // Fetched here but tested only after the conversion, so a file that cannot be read or decoded
    // reports that reason first.
    std::shared_ptr<PhotoRepository> photos = services_.photos ? services_.photos() : nullptr;
    auto reading = readFileBytes(path);
    FileRead read = co_await std::move(reading);
    if (!read.refusal.isEmpty()) {
        fail(read.refusal);
        co_return std::nullopt;
    }
    QByteArray jpeg;
    try {
        auto converting = compressToJpeg(std::move(read.bytes), path);
        jpeg = co_await std::move(converting);
    } catch (const CancelledError&) {
        // Caught ahead of std::exception here and in the later steps, so that a cancellation
        // reaches the caller and is not shown as a failed photo.
        throw;
    } catch (const std::exception& e) {
        fail(I(QStringLiteral("Failed to read / convert image: {error}"), {{QStringLiteral("error"), captureErrorText(e)}}));
        co_return std::nullopt;
    }
    if (!photos) {
        fail(I(QStringLiteral("Not signed in.")));
        co_return std::nullopt;
    }
    // The JPEG is hashed and not the source file, so two files that convert to the same JPEG bytes
    // count as one photo.
    auto hashing = contentHash(jpeg);
    const QString hash = co_await std::move(hashing);

    std::optional<PhotoEntity> existing;
    try {
        auto probing = photos->findByHash(hash, *user);
        existing = co_await std::move(probing);
    } catch (const CancelledError&) {
        throw;
    } catch (const std::exception&) {
        existing.reset(); // an unanswered probe uploads anew
    }
    auto refresh = [this](const QString& id, const QString& type, const QString& photoId) {
        if (services_.refreshOwner)
            services_.refreshOwner(id, type, photoId);
    };
    if (existing) {
        // Type and id must both match: the same id under another owner type is another owner, and
        // the photo is moved.
        if (existing->ownerType == ownerType && existing->ownerId == ownerId) {
            refresh(ownerId, ownerType, existing->id);
            setState(PhotoCaptureState{false, existing->id, PhotoCaptureOutcome::dedupeSameTree, std::nullopt});
            co_return existing;
        }
        try {
            auto moving = photos->reassignOwner(ownerId, ownerType, existing->id);
            PhotoEntity moved = co_await std::move(moving);
            // A move changes two albums, so both are refreshed. The entity in existing was read
            // before the move and still names the former owner.
            refresh(existing->ownerId, existing->ownerType, existing->id);
            refresh(ownerId, ownerType, existing->id);
            setState(PhotoCaptureState{false, existing->id, PhotoCaptureOutcome::dedupeReparented, std::nullopt});
            co_return moved;
        } catch (const CancelledError&) {
            throw;
        } catch (const std::exception& e) {
            // The former owner is refreshed, and the photo found is still returned, with its id in
            // the state beside the error text.
            refresh(existing->ownerId, existing->ownerType, existing->id);
            // dedupeSameTree with an error text marks the failed move; the same outcome without a
            // text is a plain duplicate.
            fail(IComposed([why = captureErrorText(e)]() -> QString { return I(QStringLiteral("This photo already exists but could not be moved to this album: ")) + why; }), existing->id, PhotoCaptureOutcome::dedupeSameTree);
            co_return existing;
        }
    }

    // Asked for only after a miss, so a duplicate is settled without any storage service.
    std::shared_ptr<StorageService> storage = services_.storage ? services_.storage() : nullptr;
    UploadedPhoto uploaded;
    try {
        // Thrown inside the try, so a missing service takes the same way out as a failed upload.
        if (!storage)
            throw std::runtime_error("no storage service");
        auto uploading = storage->uploadBytes(jpeg, *user);
        uploaded = co_await std::move(uploading);
    } catch (const CancelledError&) {
        throw;
    } catch (const std::exception& e) {
        fail(friendlyUploadError(e));
        co_return std::nullopt;
    }
    PhotoEntity stored;
    try {
        // The row comes after the object because it records the path and URL that the upload
        // returned.
        auto inserting = photos->insertPhoto(hash, ownerId, ownerType, uploaded.storagePath, uploaded.publicUrl, *user);
        stored = co_await std::move(inserting);
    } catch (const CancelledError&) {
        throw;
    } catch (const std::exception& e) {
        // No object without its row stays in the bucket.
        spawnDetached(
            [](std::shared_ptr<StorageService> s, QString objectPath) -> Task<void> {
                // The service and the path are parameters and not captures, because the lambda
                // object is gone while the detached task may still run; parameters live in the
                // coroutine frame. A failure of the removal is dropped, as the user is told of the
                // failed insert instead.
                try {
                    co_await s->remove(objectPath);
                } catch (...) {
                }
            }(storage, uploaded.storagePath),
            "photo object clean-up");
        fail(I(QStringLiteral("The photo could not be saved: {error}"), {{QStringLiteral("error"), captureErrorText(e)}}));
        co_return std::nullopt;
    }
    refresh(ownerId, ownerType, stored.id);
    setState(PhotoCaptureState{false, stored.id, PhotoCaptureOutcome::uploaded, std::nullopt});
    co_return stored;
}

// Writes the pasted bytes to a file of their own and runs processFile on it, so a paste gets the
// same size cap, conversion, duplicate search and messages as a picked file.
Task<std::optional<PhotoEntity>> AccountPhotoCaptureController::processClipboardBytes(QByteArray bytes, QString mimeType, QString ownerId,
                                                                                    QString ownerType)
{
    if (bytes.isEmpty()) {
        // Works on a copy of the state in which only the text changes, so the last photo id and
        // outcome stay. The same is done for the two failures below that come before processFile
        // starts.
        PhotoCaptureState s = state_;
        s.errorMessage = I(QStringLiteral("Empty clipboard image."));
        setState(std::move(s));
        co_return std::nullopt;
    }
    // This hash is of the bytes as pasted and only helps to name the file. The duplicate search
    // uses the hash that processFile takes of the converted JPEG.
    auto hashing = contentHash(bytes);
    const QString hash = co_await std::move(hashing);
    // The buffer lives in this user's private temporary folder, as a new file no one else can
    // have planted or read, and goes once the photo is processed.
    QString folder;
    try {
        folder = privateTemporaryFolder();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "[photo-capture] no private folder for the clipboard image: %s\n", e.what());
        PhotoCaptureState s = state_;
        s.errorMessage = I(QStringLiteral("The clipboard image could not be kept for upload."));
        setState(std::move(s));
        co_return std::nullopt;
    }
    // Eight hex digits of a fresh UUID follow the 64 of the hash, so two pastes of the same image
    // get separate files and the end of one run does not remove the file of another.
    const QString path = folder + QStringLiteral("/clipboard_") + hash + QLatin1Char('_')
        + QUuid::createUuid().toString(QUuid::Id128).left(8) + clipboardExtension(bytes, mimeType);
    QFuture<QString> write = QtConcurrent::run(blockingWorkPool(), [path, bytes] { return writePrivateFile(path, bytes); });
    const QString writeError = co_await awaitFuture(std::move(write));
    // An empty text means the file was written. The detail goes to stderr, and the user gets a
    // general message.
    if (!writeError.isEmpty()) {
        PhotoCaptureState s = state_;
        std::fprintf(stderr, "[photo-capture] clipboard image not written: %s\n", qPrintable(writeError));
        s.errorMessage = I(QStringLiteral("The clipboard image could not be kept for upload."));
        setState(std::move(s));
        co_return std::nullopt;
    }
    std::optional<PhotoEntity> result;
    try {
        auto processing = processFile(path, ownerId, ownerType);
        result = co_await std::move(processing);
    } catch (...) {
        // The catch-all also covers a cancellation, so the buffer goes on this way out as well as
        // after a normal end.
        QFile::remove(path);
        throw;
    }
    QFile::remove(path);
    co_return result;
}

void refreshOwnerPhotoViews(StateContainer& c, const QString& ownerId, const QString& ownerType, const QString& photoId)
{
    // photoOwnerKey takes the type first, the reverse of this function's own order of parameters.
    c.invalidate(photosByOwnerProvider(photoOwnerKey(ownerType, ownerId)));
    if (ownerType == QLatin1String("tree"))
        c.invalidate(photosByTreeProvider(ownerId));
    c.invalidate(allUserPhotosProvider);
    // An empty id stands for no particular photo; the lists above are refreshed all the same.
    if (!photoId.isEmpty())
        c.invalidate(photoByIdProvider(photoId));
}

const Provider<std::shared_ptr<AccountPhotoCaptureController>> photoCaptureControllerProvider(
    QStringLiteral("photoCaptureControllerProvider"), [](StateContainer& c) {
        // The lambdas keep this pointer and read the container at each call, so a changed user,
        // repository or client is picked up without a new controller. The container must therefore
        // outlive every call of these functions.
        StateContainer* container = &c;
        AccountPhotoCaptureController::Services s;
        s.currentUserId = [container]() -> std::optional<QString> { return container->read(currentUserIdProvider).value(); };
        s.photos = [container] { return container->read(photoRepositoryProvider); };
        s.storage = [container]() -> std::shared_ptr<StorageService> {
            BackendClient* client = container->read(supabaseClientProvider);
            // No client gives a null service, which processFile turns into a failed upload.
            return client ? std::make_shared<StorageService>(client) : nullptr;
        };
        s.refreshOwner = [container](const QString& id, const QString& type, const QString& photoId) {
            refreshOwnerPhotoViews(*container, id, type, photoId);
        };
        s.pickImage = []() -> Task<std::optional<QString>> {
            std::shared_ptr<PhotoLibraryPicker> picker = photoLibraryPicker();
            // No picker and an empty selection both give no path, which captureAndProcess treats
            // as nothing chosen.
            if (!picker)
                co_return std::nullopt;
            const QStringList picked = co_await picker->pickImages(nullptr);
            if (picked.isEmpty())
                co_return std::nullopt;
            // One capture makes one photo, so further selected files are left out.
            co_return picked.first();
        };
        return std::make_shared<AccountPhotoCaptureController>(std::move(s));
    });

} // namespace tallisk
