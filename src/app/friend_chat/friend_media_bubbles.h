#pragma once

#include "app/friend_chat/friend_message_list.h"
#include "services/friend_chat/friend_media_store.h"
#include "utils/async/task.h"
#include "utils/async/task_scope.h"

#include <QtCore/QPointer>
#include <QtGui/QImage>
#include <QtWidgets/QWidget>

class QLabel;
class QTimer;
class QMediaPlayer;
class QAudioOutput;

namespace tallisk {

class FriendMediaPreviewNotifier;
class StateContainer;

// The payload's "sticker": a JSON boolean as it is, "true" or "1" as text, a non-zero number.
bool friendStickerFlag(const Json& payload);
// The longer side 120 keeping the proportions; 100 x 100 without usable sizes.
QSize friendStickerDisplaySize(const Json& payload);
// Inside 240 x 240 with the ratio kept between 0.5 and 2.
QSize friendImageDisplaySize(const Json& payload);
// Whole seconds of the payload's "duration"; 0 when it cannot be read.
int friendAudioDurationSec(const Json& payload);
// 100 + 3 px a second, kept between 120 and 260.
int friendAudioBubbleWidth(int durationSec);
// The file extension of a favourite made from a received sticker.
QString friendStickerExtension(const QString& mimeType, const QString& contentUrl);

using FriendStickerFavoriteCallback = std::function<void(FriendPluggableMessage message)>;

class FriendImageMessageRenderer : public MessageBubbleRenderer {
public:
    FriendImageMessageRenderer(StateContainer& container, FriendResendCallback onResend, FriendAvatarTapCallback onAvatarTap,
                               FriendStickerFavoriteCallback onAddStickerToFavorites);
    bool canRender(const FriendPluggableMessage& message) const override;
    QWidget* render(QWidget* parent, const FriendPluggableMessage& message) const override;

private:
    StateContainer& container_;
    FriendResendCallback onResend_;
    FriendAvatarTapCallback onAvatarTap_;
    FriendStickerFavoriteCallback onAddStickerToFavorites_;
};

class FriendAudioMessageRenderer : public MessageBubbleRenderer {
public:
    FriendAudioMessageRenderer(StateContainer& container, FriendResendCallback onResend, FriendAvatarTapCallback onAvatarTap);
    bool canRender(const FriendPluggableMessage& message) const override;
    QWidget* render(QWidget* parent, const FriendPluggableMessage& message) const override;

private:
    StateContainer& container_;
    FriendResendCallback onResend_;
    FriendAvatarTapCallback onAvatarTap_;
};

// A photo or sticker from the media store's preview: loading and broken placeholders, a tap
// opens the original full screen, a long press on a sticker offers "Add to Favorites".
class FriendImageBubble : public QWidget {
    Q_OBJECT
public:
    enum class Phase { loading, shown, broken };
    FriendImageBubble(StateContainer& container, FriendPluggableMessage message, bool isSticker,
                      std::function<void(QPoint globalPos)> onLongPress, QWidget* parent = nullptr);
    ~FriendImageBubble() override;
    Phase phase() const { return phase_; }
    bool isSticker() const { return isSticker_; }
    const FriendMediaSource& source() const { return source_; }
    void openViewer();
    void reloadPreview();

protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    void onPreview();
    Task<void> decode(QString path);

    StateContainer& container_;
    FriendPluggableMessage message_;
    bool isSticker_;
    std::function<void(QPoint)> onLongPress_;
    FriendMediaSource source_;
    std::shared_ptr<FriendMediaPreviewNotifier> preview_;
    Phase phase_ = Phase::loading;
    QImage image_;
    QString decodedPath_;
    QTimer* longPress_ = nullptr;
    QPoint pressPos_;
    bool longPressed_ = false;
    TaskScope scope_;
};

// An audio clip: play or pause, six bars and the length in seconds. Each bubble has its own
// player, made at its first play and gone with the bubble.
class FriendAudioBubble : public QWidget {
    Q_OBJECT
public:
    FriendAudioBubble(StateContainer& container, FriendPluggableMessage message, QWidget* parent = nullptr);
    ~FriendAudioBubble() override;
    bool playing() const { return playing_; }
    bool loading() const { return loading_; }
    int durationSec() const { return duration_; }
    QString durationText() const;
    // Bar heights as drawn.
    QList<int> barHeights() const;
    void toggle();

protected:
    void paintEvent(QPaintEvent*) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void ensurePlayer();
    Task<void> startPlaying();
    void failed(bool unavailable);

    StateContainer& container_;
    FriendPluggableMessage message_;
    int duration_ = 0;
    QMediaPlayer* player_ = nullptr;
    QAudioOutput* output_ = nullptr;
    bool playing_ = false;
    bool loading_ = false;
    TaskScope scope_;
};

} // namespace tallisk
