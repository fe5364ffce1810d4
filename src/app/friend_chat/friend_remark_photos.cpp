/*
 * Shows a friend's remark photos as a grid of tiles and carries a new photo from the picker to its
 * signed URL. The card is built for one given list and state and changes neither; taps go out
 * through its callbacks. The upload function checks the id, picks, reads, compresses and uploads
 * in that order, returning nothing if no photo was chosen and throwing if a later step fails. The
 * page method wraps it, using the caller's uploading flag to keep out a second run and turning
 * failures into a toast.
 */
#include "app/friend_chat/friend_remark_photos.h"
#include "utils/shown_failure.h"

#include "app/friend_chat/friend_page_base.h"

#include "app/components/app_toast.h"
#include "app/components/cached_photo.h"
#include "app/friend_chat/friend_chat_providers.h"
#include "app/photo_picker.h"
#include "app/state/auth/auth_providers.h"
#include "platform/outside_text.h"
#include "services/friend_chat/friend_remark_info.h"
#include "utils/error.h"
#include "utils/files/regular_file_on_worker.h"
#include "utils/i18n/i18n.h"
#include "utils/image/image_upload_compression.h"
#include "utils/state/state_container.h"

#include <QtCore/QDateTime>
#include <QtCore/QFile>
#include <QtGui/QMouseEvent>
#include <QtWidgets/QGridLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

namespace tallisk {

namespace {

// The largest image file read to be compressed for sending; a phone photo is far smaller.
constexpr qint64 kMaxRemarkPhotoFileBytes = qint64(64) << 20;

constexpr int kTile = 80;

class RemarkAddTile : public QWidget {
public:
    RemarkAddTile(std::function<void()> onTap, QWidget* parent) : QWidget(parent), onTap_(std::move(onTap))
    {
        setObjectName(QStringLiteral("friendAddPhoto"));
        setFixedSize(kTile, kTile);
        setCursor(Qt::PointingHandCursor);
        setAttribute(Qt::WA_StyledBackground);
        // The id selector limits the background and rounding to the tile; bare declarations would
        // apply to its labels as well.
        setStyleSheet(QStringLiteral("#friendAddPhoto { background: #F3F4F6; border-radius: 8px; }"));
        auto* v = new QVBoxLayout(this);
        v->setAlignment(Qt::AlignCenter);
        auto* plus = plainLabel(QStringLiteral("+"), this);
        plus->setAlignment(Qt::AlignCenter);
        plus->setStyleSheet(QStringLiteral("font-size: 24px; color: #6B7280;"));
        auto* text = plainLabel(I(QStringLiteral("Add Photo")), this);
        text->setAlignment(Qt::AlignCenter);
        text->setStyleSheet(QStringLiteral("font-size: 11px; color: #6B7280;"));
        v->addWidget(plus);
        v->addWidget(text);
    }

protected:
    void mouseReleaseEvent(QMouseEvent* e) override
    {
        // A release outside the tile cancels the tap, and an empty onTap makes the tile inert.
        if (rect().contains(e->position().toPoint()) && onTap_)
            onTap_();
    }

private:
    std::function<void()> onTap_;
};

} // namespace

FriendRemarkPhotoCard::FriendRemarkPhotoCard(QStringList photos, bool uploading, std::function<void(QString)> onRemove,
                                             std::function<void()> onAdd, QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("friendPhotoCard"));
    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(12, 12, 12, 12);
    grid->setSpacing(12);
    QList<QWidget*> tiles;
    for (const QString& url : photos) {
        auto* tile = new QWidget(this);
        tile->setObjectName(QStringLiteral("friendPhotoThumb"));
        tile->setProperty("url", url);
        tile->setFixedSize(kTile, kTile);
        auto* photo = new CachedPhoto({.url = url, .fit = PhotoFit::cover, .width = kTile, .height = kTile}, tile);
        photo->setGeometry(0, 0, kTile, kTile);
        auto* remove = new QPushButton(QStringLiteral("×"), tile);
        remove->setObjectName(QStringLiteral("friendPhotoRemove"));
        remove->setFixedSize(20, 20);
        // Leaves a gap of 2 pixels at the top and right: 80 - 22 = 58, and the 20 pixel button
        // ends at 78.
        remove->move(kTile - 22, 2);
        remove->setStyleSheet(QStringLiteral("QPushButton { background: rgba(17,24,39,0.75); color: white; border: none; border-radius: 10px; }"));
        // Both values are captured by copy because the click comes long after the constructor's
        // arguments are gone. The photo is named by its URL, not by its position. onRemove must
        // hold a callable.
        connect(remove, &QPushButton::clicked, this, [onRemove, url] { onRemove(url); });
        tiles << tile;
    }
    // The spinner takes the place of the add tile, so the card offers no second pick during an
    // upload. Once the list is full, neither is shown.
    if (uploading) {
        auto* spin = plainLabel(QStringLiteral("⟳"), this);
        spin->setObjectName(QStringLiteral("friendPhotoUploading"));
        spin->setAlignment(Qt::AlignCenter);
        spin->setFixedSize(kTile, kTile);
        tiles << spin;
    } else if (photos.size() < kFriendRemarkMaxPhotos) {
        add_ = new RemarkAddTile(onAdd, this);
        tiles << add_;
    }
    // Four tiles to a row: index 5 lands in row 1, column 1.
    for (int i = 0; i < tiles.size(); ++i)
        grid->addWidget(tiles[i], i / 4, i % 4, Qt::AlignLeft);
    // Column 4 stays empty and takes the spare width, which keeps the tiles together on the left.
    grid->setColumnStretch(4, 1);
}

// Accepts 1 to 128 ASCII letters, digits, hyphens and underscores. The id becomes part of the
// storage path below, so slashes and dots are refused: "u_12-A" passes, "a/b" and ".." do not. The
// explicit ranges also exclude letters and digits of other scripts, which QChar's own tests would
// accept.
bool isPlainFriendId(const QString& id)
{
    if (id.isEmpty() || id.size() > 128)
        return false;
    for (const QChar c : id) {
        const char16_t u = c.unicode();
        const bool plain = (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9') || u == u'-' || u == u'_';
        if (!plain)
            return false;
    }
    return true;
}

// pickerFailed may be null. It is left untouched when the user picks nothing, so the caller has to
// give it a starting value.
Task<std::optional<QString>> pickAndUploadFriendRemarkPhoto(QWidget* page, StateContainer& container, QString friendId, bool* pickerFailed)
{
    // Checked before the picker opens, so nobody chooses a photo that could not be uploaded.
    if (!isPlainFriendId(friendId)) {
        if (pickerFailed)
            *pickerFailed = false;
        throw Error(ErrorKind::generic, QStringLiteral("not a valid friend id"));
    }
    QStringList picked;
    try {
        picked = co_await photoLibraryPicker()->pickImages(page);
    } catch (const PhotoPickerError& e) {
        AppToast::error(page, I(QStringLiteral("Could not select image: {error}"), {{"error", e.platformMessage().value_or(e.code())}}));
        if (pickerFailed)
            *pickerFailed = true;
        co_return std::nullopt;
    }
    if (picked.isEmpty())
        co_return std::nullopt;
    // From here on the caller shows the upload's failure.
    if (pickerFailed)
        *pickerFailed = false;
    // Only a regular file of a bounded size: a FIFO would hold the reader for ever.
    RegularFileRead read = co_await readRegularFileOnWorker(picked.first(), kMaxRemarkPhotoFileBytes);
    if (!read.ok())
        throw Error(ErrorKind::file, QStringLiteral("cannot read the image"));
    // The bytes are moved, not copied, since they may run to 64 MiB. Only the first picked image
    // is used.
    const QByteArray jpeg = co_await compressToJpeg(std::move(read.bytes), picked.first());
    std::shared_ptr<FriendAttachmentRemoteDataSource> attachments = container.read(friendAttachmentRemoteDataSourceProvider);
    if (!attachments)
        throw Error(ErrorKind::generic, QStringLiteral("Sign in first"));
    const QString userId = container.read(currentUserIdProvider).value().value_or(QString());
    // The time in milliseconds is what tells apart the paths of two photos uploaded for the same
    // friend.
    const QString path = friendRemarkPhotoObjectPath(userId, friendId, QDateTime::currentMSecsSinceEpoch());
    const FriendAttachmentUploadResult result = co_await attachments->uploadBytesAndSign(jpeg, QStringLiteral("image/jpeg"), path);
    co_return result.signedUrl;
}

// photos and uploading refer to the caller's own state and must outlive this coroutine. After the
// wait they are touched only while the page is shown.
Task<void> FriendPageBase::pickAndAddRemarkPhoto(QString friendId, QStringList& photos, bool& uploading)
{
    co_await tasks().enter();
    if (uploading)
        co_return;
    bool pickerFailed = true;
    try {
        auto picking = pickAndUploadFriendRemarkPhoto(this, container(), friendId, &pickerFailed);
        uploading = true;
        rebuild();
        const std::optional<QString> url = co_await std::move(picking);
        if (url && shown()) {
            // The list is read after the wait, so a photo removed during the upload does not come
            // back.
            QStringList next = photos;
            next << *url;
            photos = next;
        }
    } catch (const CancelledError&) {
        // Cancellation is passed on as it is; the handler below would report it as a failed
        // upload.
        throw;
    } catch (...) {
        if (shown()) {
            try {
                // Throws the current exception again to learn its type, so that the message is
                // shown for standard exceptions.
                throw;
            } catch (const std::exception&) {
                AppToast::error(this, I(QStringLiteral("Image upload failed: {error}"), {{"error", shownFailureText(std::current_exception())}}));
            }
        }
    }
    // Success, an empty pick and a reported failure all end here, which brings the add tile back
    // if there is room.
    if (shown()) {
        uploading = false;
        rebuild();
    }
}

} // namespace tallisk
