/*
 * Draws picture, sticker and audio messages inside a FriendBubbleFrame and acts on taps. An image
 * bubble takes a file path from friendMediaPreviewProvider, decodes it at a reduced size and
 * repaints; a tap opens FriendImageViewer, which asks the media store for the original and, when
 * it goes, has the bubble read its preview again. An audio bubble asks the store for its file only
 * when played, then gives it to a QMediaPlayer. Sizes and durations come from the payload through
 * free functions with fallbacks for missing values. Coroutines run in their widget's scope_ and
 * enter it before they touch members.
 */
#include "app/friend_chat/friend_media_bubbles.h"
#include "app/components/account_overlays.h"
#include "utils/image/image_decode.h"
#include "utils/image/raster_format.h"

#include "app/components/app_popup_menu.h"
#include "app/components/app_toast.h"
#include "app/friend_chat/friend_chat_providers.h"
#include "utils/async/future.h"
#include "utils/error.h"
#include "utils/i18n/i18n.h"
#include "utils/state/state_container.h"
#include "utils/async/on_worker.h"

#include <QtConcurrent/QtConcurrent>
#include <QtCore/QTimer>
#include <QtCore/QUrl>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtMultimedia/QAudioOutput>
#include <QtMultimedia/QMediaPlayer>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace tallisk {

namespace {

// Takes JSON numbers only: a width sent as the string "120" counts as missing, and the callers
// then use their default size.
std::optional<double> asDouble(const Json& payload, const char* key)
{
    if (!payload.is_object() || !payload.contains(key))
        return std::nullopt;
    const Json& v = payload[key];
    if (v.is_number())
        return v.get<double>();
    return std::nullopt;
}

void paintPlaceholder(QPainter& p, const QRectF& box, bool loading)
{
    p.fillRect(box, QColor(0xF1, 0xF5, 0xF9));
    p.setPen(QPen(QColor(0x94, 0xA3, 0xB8), 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    const QPointF c = box.center();
    if (loading) {
        // Qt counts arc angles in sixteenths of a degree, so this is three quarters of a circle.
        p.drawArc(QRectF(c.x() - 8, c.y() - 8, 16, 16), 0, 270 * 16);
        return;
    }
    // The outlined broken picture: a frame with a crack through it.
    const QRectF frame(c.x() - 11, c.y() - 9, 22, 18);
    p.drawRoundedRect(frame, 2, 2);
    p.drawLine(QPointF(frame.left() + 4, frame.bottom() - 4), QPointF(c.x() - 1, c.y()));
    p.drawLine(QPointF(c.x() - 1, c.y()), QPointF(c.x() + 3, c.y() + 4));
    p.drawLine(QPointF(c.x() + 3, c.y() + 4), QPointF(frame.right() - 3, frame.top() + 4));
}

// A picture of the cache beyond this shows as broken rather than filling memory.
constexpr qint64 kMaxImageFileBytes = 64 * 1024 * 1024;

// A bubble holds its picture at about its own size on a dense screen, not at the photo's.
constexpr QSize kBubbleDecodeBox(640, 640);

// The path is taken by value, since the coroutine may still need it when the caller's string is
// gone. Bubbles pass a box to fit, the viewer passes none. Callers check the result with isNull().
Task<QImage> decodeFile(QString path, QSize fit = {})
{
    // Named first: g++ 12 destroys a temporary inside a co_await expression twice.
    Task<QImage> decoding = decodeRasterFileOffThread(std::move(path), kMaxImageFileBytes, ImageBudget{fit}, true);
    co_return co_await std::move(decoding);
}

// The original over the whole window: black, a back control, fitted, zoomed 1x to 5x with the
// wheel and dragged to pan.
class FriendImageViewer : public QWidget {
public:
    // The window is the parent, and WA_DeleteOnClose makes close() delete the viewer, whether it
    // comes from the back button, Escape or the account's end. load() takes the store by value,
    // which keeps it alive while the original is fetched.
    FriendImageViewer(QWidget* window, std::shared_ptr<FriendMediaStore> store, FriendMediaSource source, std::function<void()> onClosed)
        : QWidget(window), onClosed_(std::move(onClosed))
    {
        setObjectName(QStringLiteral("friendImageViewer"));
        setAttribute(Qt::WA_DeleteOnClose);
        attachToAccount(this, [this] { close(); });
        setGeometry(window->rect());
        window->installEventFilter(this);
        auto* back = new QPushButton(QStringLiteral("‹"), this);
        back->setObjectName(QStringLiteral("friendImageViewerBack"));
        back->setFlat(true);
        back->setStyleSheet(QStringLiteral("color: white; font-size: 28px; border: none;"));
        back->setGeometry(8, 8, 40, 40);
        connect(back, &QPushButton::clicked, this, [this] { close(); });
        // Key presses go to the widget with the focus, so Escape works only because the viewer
        // accepts focus and takes it once shown.
        setFocusPolicy(Qt::StrongFocus);
        show();
        raise();
        setFocus();
        scope_.spawn([this, store, source] { return load(store, source); }, "friend image original");
    }
    // Called from the destructor, so the opener hears of it also when the window is destroyed
    // without a close().
    ~FriendImageViewer() override
    {
        if (onClosed_)
            onClosed_();
    }
    // Starts as loading; load() then moves it once, to shown or broken.
    enum class Phase { loading, shown, broken };
    Phase phase() const { return phase_; }

protected:
    // No layout holds the viewer, so it follows the window's size by hand. The event is passed on,
    // and the window still handles its own resize.
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == parentWidget() && event->type() == QEvent::Resize)
            setGeometry(parentWidget()->rect());
        return QWidget::eventFilter(watched, event);
    }
    void keyPressEvent(QKeyEvent* event) override
    {
        if (event->key() == Qt::Key_Escape)
            close();
    }
    void wheelEvent(QWheelEvent* event) override
    {
        // Each step multiplies by 1.15: two steps up from 1x give about 1.32x, and the twelfth,
        // which would give 5.35x, stops at 5x.
        zoom_ = std::clamp(zoom_ * (event->angleDelta().y() > 0 ? 1.15 : 1 / 1.15), 1.0, 5.0);
        // At 1x the whole picture is in view, so an old offset is dropped and the picture is
        // centred again. The clamp returns exactly 1.0 at its lower end, which the comparison
        // relies on.
        if (zoom_ == 1.0)
            pan_ = {};
        update();
    }
    void mousePressEvent(QMouseEvent* event) override { drag_ = event->position(); }
    void mouseMoveEvent(QMouseEvent* event) override
    {
        // drag_ moves along with the pointer, so each event adds only the distance since the last
        // one. Mouse tracking is off by default, so moves arrive only while a button is held.
        if (zoom_ > 1.0) {
            pan_ += event->position() - drag_;
            drag_ = event->position();
            update();
        }
    }
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.fillRect(rect(), Qt::black);
        p.fillRect(QRect(0, 0, width(), 56), Qt::black);
        const QRectF area(0, 56, width(), height() - 56);
        if (phase_ != Phase::shown) {
            paintPlaceholder(p, QRectF(area.center() - QPointF(60, 60), QSizeF(120, 120)), phase_ == Phase::loading);
            return;
        }
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        // Fitted first, then zoomed: a 4000x3000 photo in an 800x600 area is drawn at 800x600 at
        // 1x and at 1600x1200 at 2x.
        QSizeF size = QSizeF(image_.size()).scaled(area.size(), Qt::KeepAspectRatio) * zoom_;
        p.drawImage(QRectF(area.center() + pan_ - QPointF(size.width() / 2, size.height() / 2), size), image_);
    }

private:
    Task<void> load(std::shared_ptr<FriendMediaStore> store, FriendMediaSource source)
    {
        co_await scope_.enter();
        try {
            const QString path = co_await store->originalFile(source);
            image_ = co_await decodeFile(path);
            phase_ = image_.isNull() ? Phase::broken : Phase::shown;
        } catch (const CancelledError&) {
            // Cancellation is passed on, so that it does not show up as a broken picture; other
            // failures of the store or the decoder do.
            throw;
        } catch (...) {
            phase_ = Phase::broken;
        }
        update();
    }

    std::function<void()> onClosed_;
    Phase phase_ = Phase::loading;
    QImage image_;
    double zoom_ = 1.0;
    QPointF pan_;
    QPointF drag_;
    TaskScope scope_;
};

} // namespace

// Payloads carry the flag in several forms: true, a non-zero number, and "true" or "1" as text,
// whatever the case or the spaces around it. Anything else, such as "yes", means a normal picture.
bool friendStickerFlag(const Json& payload)
{
    if (!payload.is_object() || !payload.contains("sticker"))
        return false;
    const Json& v = payload["sticker"];
    if (v.is_boolean())
        return v.get<bool>();
    if (v.is_string()) {
        const QString t = QString::fromStdString(v.get<std::string>()).trimmed().toLower();
        return t == QLatin1String("true") || t == QLatin1String("1");
    }
    if (v.is_number())
        return v.get<double>() != 0;
    return false;
}

// The longer side becomes 120 and the other follows: 512x256 gives 120x60, and a 60x60 sticker is
// enlarged to 120x120. A missing, zero or negative side gives 100x100.
QSize friendStickerDisplaySize(const Json& payload)
{
    const std::optional<double> w = asDouble(payload, "width"), h = asDouble(payload, "height");
    if (!w || !h || *w <= 0 || *h <= 0)
        return {100, 100};
    const double scale = 120.0 / std::max(*w, *h);
    return {int(std::lround(*w * scale)), int(std::lround(*h * scale))};
}

// The longer side is 240 and the ratio is held between 0.5 and 2: 3000x4000 gives 180x240, while
// 4000x1000 has ratio 4, is held at 2 and gives 240x120. Without usable sizes the area is a
// 240x240 square.
QSize friendImageDisplaySize(const Json& payload)
{
    const std::optional<double> w = asDouble(payload, "width"), h = asDouble(payload, "height");
    double r = 1;
    if (w && h && *h > 0)
        r = std::clamp(*w / *h, 0.5, 2.0);
    if (r >= 1)
        return {240, int(std::lround(240 / r))};
    return {int(std::lround(240 * r)), 240};
}

// Fractions are cut, so 7.9 gives 7. Text must be a whole number: "7" gives 7, but "7.9" does not
// parse and gives 0, as a missing duration does.
int friendAudioDurationSec(const Json& payload)
{
    if (!payload.is_object() || !payload.contains("duration"))
        return 0;
    const Json& v = payload["duration"];
    if (v.is_number_integer())
        return int(v.get<qint64>());
    if (v.is_number())
        return int(std::trunc(v.get<double>()));
    if (v.is_string()) {
        bool ok = false;
        const int n = QString::fromStdString(v.get<std::string>()).toInt(&ok);
        return ok ? n : 0;
    }
    return 0;
}

// Three pixels for each second: 10 s gives 130. Up to 6 s the bubble stays at 120, and from 54 s
// on it stays at 260.
int friendAudioBubbleWidth(int durationSec)
{
    return std::clamp(100 + 3 * durationSec, 120, 260);
}

// The MIME type decides if it names a known format; the URL is searched only after that. It is
// searched as a whole, so a query behind the extension does no harm. A .jpg address matches no
// entry and ends at the same "jpg" as the fallback.
QString friendStickerExtension(const QString& mimeType, const QString& contentUrl)
{
    const QString mime = mimeType.toLower();
    // The first entry spells out std::pair so that the list's element type can be deduced; the
    // bare braces after it take the same type.
    for (const auto& [needle, ext] : {std::pair{"gif", "gif"}, {"png", "png"}, {"webp", "webp"}, {"jpeg", "jpg"}, {"jpg", "jpg"}})
        if (mime.contains(QLatin1String(needle)))
            return QString::fromLatin1(ext);
    const QString url = contentUrl.toLower();
    for (const auto& [needle, ext] : {std::pair{".gif", "gif"}, {".png", "png"}, {".webp", "webp"}, {".jpeg", "jpeg"}})
        if (url.contains(QLatin1String(needle)))
            return QString::fromLatin1(ext);
    return QStringLiteral("jpg");
}

FriendImageMessageRenderer::FriendImageMessageRenderer(StateContainer& container, FriendResendCallback onResend,
                                                       FriendAvatarTapCallback onAvatarTap, FriendStickerFavoriteCallback onAddStickerToFavorites)
    : container_(container), onResend_(std::move(onResend)), onAvatarTap_(std::move(onAvatarTap)),
      onAddStickerToFavorites_(std::move(onAddStickerToFavorites))
{
}

bool FriendImageMessageRenderer::canRender(const FriendPluggableMessage& message) const
{
    return message.row.msgType == QLatin1String("image");
}

// Only a sticker gets a long-press callback; for a photo it stays empty, which the bubble checks
// before calling it.
QWidget* FriendImageMessageRenderer::render(QWidget* parent, const FriendPluggableMessage& message) const
{
    const bool sticker = friendStickerFlag(message.payloadMap());
    std::function<void(QPoint)> longPress;
    if (sticker) {
        // The sticker menu: one option; dismissing it does nothing.
        longPress = [parent = QPointer<QWidget>(parent), message, add = onAddStickerToFavorites_](QPoint globalPos) {
            if (!parent)
                return;
            AppPopupMenuOption option;
            option.value = QStringLiteral("favorite");
            option.label = I(QStringLiteral("Add to Favorites"));
            // The coroutine lambda captures nothing and gets its values as parameters. Parameters
            // are copied into the coroutine frame, while captures would be gone with the lambda
            // object once the coroutine is suspended.
            spawnDetached(
                [](QPointer<QWidget> parent, QList<AppPopupMenuOption> options, QPoint at, FriendPluggableMessage message,
                   FriendStickerFavoriteCallback add) -> Task<void> {
                    std::optional<QVariant> picked = co_await showAppPopupMenu(parent, options, at);
                    if (picked && picked->toString() == QLatin1String("favorite") && add)
                        add(message);
                }(parent, {option}, globalPos, message, add),
                "sticker menu");
        };
    }
    auto* bubble = new FriendImageBubble(container_, message, sticker, longPress);
    return new FriendBubbleFrame(message, bubble, onResend_, onAvatarTap_, true, parent);
}

// The size is fixed from the payload before any file is read, so the conversation does not shift
// when the picture arrives or turns out broken.
FriendImageBubble::FriendImageBubble(StateContainer& container, FriendPluggableMessage message, bool isSticker,
                                     std::function<void(QPoint globalPos)> onLongPress, QWidget* parent)
    : QWidget(parent), container_(container), message_(std::move(message)), isSticker_(isSticker), onLongPress_(std::move(onLongPress))
{
    setObjectName(isSticker ? QStringLiteral("friendStickerBubble") : QStringLiteral("friendImageBubble"));
    const Json payload = message_.payloadMap();
    source_ = FriendMediaSource::fromMessage(message_.row.content, payload, true, isSticker);
    setFixedSize(isSticker ? friendStickerDisplaySize(payload) : friendImageDisplaySize(payload));
    setCursor(Qt::PointingHandCursor);
    longPress_ = new QTimer(this);
    longPress_->setSingleShot(true);
    longPress_->setInterval(500);
    connect(longPress_, &QTimer::timeout, this, [this] {
        // Set even if no menu opens, so the release that ends a long hold is not taken for a tap.
        longPressed_ = true;
        if (phase_ == Phase::shown && onLongPress_)
            onLongPress_(mapToGlobal(pressPos_));
    });
    reloadPreview();
}

FriendImageBubble::~FriendImageBubble() = default;

// The old notifier is disconnected first, or it could go on calling onPreview() beside the new
// one. onPreview() is also called directly, because the notifier may already hold its value and
// have nothing more to announce.
void FriendImageBubble::reloadPreview()
{
    if (preview_)
        preview_->disconnect(this);
    preview_ = container_.read(friendMediaPreviewProvider(source_));
    connect(preview_.get(), &NotifierBase::changed, this, [this] { onPreview(); });
    onPreview();
}

void FriendImageBubble::onPreview()
{
    const AsyncValue<std::optional<QString>>& v = preview_->value();
    if (v.kind == AsyncValue<std::optional<QString>>::Kind::loading) {
        phase_ = Phase::loading;
    } else if (v.kind == AsyncValue<std::optional<QString>>::Kind::error || !v.value || !*v.value) {
        // A preview that finished without a path is shown like an error.
        phase_ = Phase::broken;
    } else if (**v.value != decodedPath_ || image_.isNull()) {
        phase_ = Phase::loading;
        scope_.spawn([this, path = **v.value] { return decode(path); }, "friend image decode");
    }
    update();
}

// decodedPath_ is stored together with the image, since onPreview() compares against it to tell
// whether a path still needs decoding.
Task<void> FriendImageBubble::decode(QString path)
{
    co_await scope_.enter();
    QImage image = co_await decodeFile(path, kBubbleDecodeBox);
    decodedPath_ = path;
    image_ = image;
    phase_ = image_.isNull() ? Phase::broken : Phase::shown;
    update();
}

void FriendImageBubble::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    const QRectF box(rect());
    QPainterPath clip;
    const double radius = isSticker_ ? 2 : 10;
    clip.addRoundedRect(box, radius, radius);
    // The clip is set before the phase is looked at, so the placeholder gets the rounded corners
    // too.
    p.setClipPath(clip);
    if (phase_ != Phase::shown) {
        paintPlaceholder(p, box, phase_ == Phase::loading);
        return;
    }
    // A sticker fits inside its area, a photo covers it.
    const QSizeF size = QSizeF(image_.size()).scaled(box.size(), isSticker_ ? Qt::KeepAspectRatio : Qt::KeepAspectRatioByExpanding);
    // Centred, with the overhang cut by the clip: in a 240x120 box a square photo is drawn at
    // 240x240 and loses 60 pixels at the top and at the bottom, while a square sticker is drawn
    // whole at 120x120.
    p.drawImage(QRectF(box.center() - QPointF(size.width() / 2, size.height() / 2), size), image_);
}

void FriendImageBubble::mousePressEvent(QMouseEvent* event)
{
    pressPos_ = event->position().toPoint();
    longPressed_ = false;
    // A photo never starts the timer, so holding it for long still counts as a tap on release.
    if (isSticker_ && event->button() == Qt::LeftButton)
        longPress_->start();
}

void FriendImageBubble::mouseReleaseEvent(QMouseEvent* event)
{
    // Stopped first, so a short press cannot open the sticker menu after the release.
    longPress_->stop();
    if (!longPressed_ && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && phase_ == Phase::shown)
        openViewer();
}

// A right click offers the sticker menu at once, without the half second of holding.
void FriendImageBubble::contextMenuEvent(QContextMenuEvent* event)
{
    if (isSticker_ && phase_ == Phase::shown && onLongPress_)
        onLongPress_(event->globalPos());
}

void FriendImageBubble::openViewer()
{
    std::shared_ptr<FriendMediaStore> store = container_.read(friendMediaStoreProvider);
    if (!store)
        return;
    QPointer<FriendImageBubble> self(this);
    // The viewer belongs to the window, so the bubble may be deleted while it is open; the
    // QPointer is null then and the callback does nothing.
    new FriendImageViewer(window(), store, source_, [self] {
        if (!self)
            return;
        // The original may be stored now: the bubble and the settings' total follow.
        self->container_.invalidate(friendMediaPreviewProvider(self->source_));
        self->container_.invalidate(friendChatMediaBytesProvider);
        // This runs inside the viewer's destructor, so reading the preview again is left to the
        // next turn of the event loop, with the bubble as context and checked once more.
        QTimer::singleShot(0, self, [self] {
            if (self)
                self->reloadPreview();
        });
    });
}

FriendAudioMessageRenderer::FriendAudioMessageRenderer(StateContainer& container, FriendResendCallback onResend,
                                                       FriendAvatarTapCallback onAvatarTap)
    : container_(container), onResend_(std::move(onResend)), onAvatarTap_(std::move(onAvatarTap))
{
}

bool FriendAudioMessageRenderer::canRender(const FriendPluggableMessage& message) const
{
    return message.row.msgType == QLatin1String("audio");
}

QWidget* FriendAudioMessageRenderer::render(QWidget* parent, const FriendPluggableMessage& message) const
{
    return new FriendBubbleFrame(message, new FriendAudioBubble(container_, message), onResend_, onAvatarTap_, false, parent);
}

// Label and width need only the payload's duration, so showing a clip fetches nothing.
FriendAudioBubble::FriendAudioBubble(StateContainer& container, FriendPluggableMessage message, QWidget* parent)
    : QWidget(parent), container_(container), message_(std::move(message))
{
    setObjectName(QStringLiteral("friendAudioBubble"));
    duration_ = friendAudioDurationSec(message_.payloadMap());
    setFixedSize(friendAudioBubbleWidth(duration_), 28);
    setCursor(Qt::PointingHandCursor);
}

// The player is a child object, deleted only later by the base class destructor, so it is silenced
// here first.
FriendAudioBubble::~FriendAudioBubble()
{
    if (player_)
        player_->stop();
}

void FriendAudioBubble::ensurePlayer()
{
    // Made at the first play, not when shown: opening the audio output can take the event loop
    // for most of a second, which a list full of clips must not pay while scrolling.
    if (player_)
        return;
    player_ = new QMediaPlayer(this);
    output_ = new QAudioOutput(this);
    player_->setAudioOutput(output_);
    connect(player_, &QMediaPlayer::mediaStatusChanged, this, [this](QMediaPlayer::MediaStatus status) {
        if (status == QMediaPlayer::EndOfMedia) {
            // The clip ran out by itself: the play triangle returns, and the next tap goes through
            // startPlaying() again.
            playing_ = false;
            update();
        }
    });
    connect(player_, &QMediaPlayer::errorOccurred, this, [this](QMediaPlayer::Error error, const QString&) {
        // failed() clears playing_, so a second error from the same playback brings no second
        // toast.
        if (error != QMediaPlayer::NoError && playing_)
            failed(false);
    });
}

QString FriendAudioBubble::durationText() const
{
    return QString::number(duration_) + QLatin1Char('s');
}

// A fixed pattern, not measured from the sound: playing gives heights 6, 9, 12, 15, 6, 9, and at
// rest all six bars are 6 high.
QList<int> FriendAudioBubble::barHeights() const
{
    QList<int> out;
    for (int i = 0; i < 6; ++i)
        out << (playing_ ? 6 + 3 * (i % 4) : 6);
    return out;
}

// Pauses a playing clip, otherwise starts one.
void FriendAudioBubble::toggle()
{
    if (playing_) {
        if (player_)
            player_->pause();
        playing_ = false;
        update();
        return;
    }
    // loading_ stays set while the file is being fetched, so a second quick tap does not start a
    // second playback. Without a store the tap does nothing.
    if (loading_ || !container_.read(friendMediaStoreProvider))
        return;
    loading_ = true;
    scope_.spawn([this] { return startPlaying(); }, "friend audio play");
}

Task<void> FriendAudioBubble::startPlaying()
{
    co_await scope_.enter();
    const QString id = message_.row.id;
    std::shared_ptr<FriendMediaStore> store = container_.read(friendMediaStoreProvider);
    try {
        const QString path = co_await store->originalFile(FriendMediaSource::fromMessage(message_.row.content, message_.payloadMap(), false));
        // The fetch can take a while: if the bubble now holds another message or is hidden, the
        // clip does not start. loading_ is cleared here because this return skips the line at the
        // end.
        if (message_.row.id != id || !isVisible()) {
            loading_ = false;
            co_return;
        }
        ensurePlayer();
        player_->setSource(QUrl::fromLocalFile(path));
        player_->play();
        playing_ = true;
    } catch (const CancelledError&) {
        // Cancellation passes through without a toast.
        throw;
    } catch (const FriendMediaUnavailable&) {
        // Media that is gone gets its own text; for other errors the user is told to try again
        // later.
        failed(true);
    } catch (...) {
        failed(false);
    }
    loading_ = false;
    update();
}

// Shared by startPlaying() and the player's error signal, so both put the bubble back at rest
// before the toast.
void FriendAudioBubble::failed(bool unavailable)
{
    playing_ = false;
    AppToast::error(this, unavailable ? I(QStringLiteral("Audio has expired or been cleared"))
                                      : I(QStringLiteral("Could not load audio. Please try again later.")));
    update();
}

void FriendAudioBubble::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor ink = message_.isMe() ? QColor(0x0F, 0x17, 0x2A) : QColor(0x33, 0x41, 0x55);
    p.setPen(Qt::NoPen);
    p.setBrush(ink);
    const double cy = height() / 2.0;
    if (playing_) {
        p.drawRect(QRectF(4, cy - 7, 4, 14));
        p.drawRect(QRectF(11, cy - 7, 4, 14));
    } else {
        QPolygonF tri{QPointF(4, cy - 8), QPointF(17, cy), QPointF(4, cy + 8)};
        p.drawPolygon(tri);
    }
    QFont f = font();
    f.setPixelSize(13);
    p.setFont(f);
    const QString label = durationText();
    const int labelWidth = QFontMetrics(f).horizontalAdvance(label);
    const double left = 24, right = width() - labelWidth - 6;
    // The bars share the space between the icon and the label: a 130 wide bubble with a 22 wide
    // label has right at 102, which makes each slot 13 and each bar 11 wide. The lower limit of 0
    // keeps a long label from giving negative widths.
    const double slot = std::max(0.0, (right - left) / 6);
    const QList<int> heights = barHeights();
    for (int i = 0; i < 6; ++i)
        p.drawRoundedRect(QRectF(left + i * slot + 1, cy - heights[i] / 2.0, std::max(0.0, slot - 2), heights[i]), 1, 1);
    p.setPen(ink);
    p.drawText(QRectF(width() - labelWidth - 2, 0, labelWidth + 2, height()), Qt::AlignVCenter | Qt::AlignRight, label);
}

void FriendAudioBubble::mouseReleaseEvent(QMouseEvent* event)
{
    // A press dragged off the bubble before the release neither plays nor pauses.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        toggle();
}

} // namespace tallisk
