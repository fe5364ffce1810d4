#pragma once

#include "app/command_bar/chat_sticker_favorites.h"
#include "app/command_bar/emoji_dock.h"
#include "utils/async/task_scope.h"

#include <QtCore/QMap>
#include <QtCore/QPointer>
#include <QtGui/QImage>
#include <QtWidgets/QDialog>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QWidget>

#include <functional>
#include <memory>
#include <optional>

class QGridLayout;
class QLabel;

namespace tallisk {

class DelayTimer;

// A picked file is read whole; beyond this the pick is refused before reading.
inline constexpr qint64 kMaxStickerFileBytes = 10 * 1024 * 1024;

// The platform's file picker for one image file (gif, png, jpg, jpeg, webp).
class StickerFilePicker {
public:
    virtual ~StickerFilePicker() = default;
    // None when the user cancelled.
    virtual Task<std::optional<QString>> pickImageFile(QWidget* parent) = 0;
};
std::shared_ptr<StickerFilePicker> systemStickerFilePicker();

struct StickerFileRead {
    QByteArray bytes;
    // The system's reason when the file could not be read.
    std::optional<QString> error;
    bool tooLarge = false; // above the limit: nothing was read
};
// Read on a worker; a file above the limit is not read at all.
Task<StickerFileRead> readStickerFile(QString path, qint64 limit = kMaxStickerFileBytes);

// One favourite in the sticker tab: its image from the media cache, a spinner while it loads,
// a broken image without a file, a refresh glyph after a failed lookup (a tap looks again).
class StickerTile : public QToolButton {
    Q_OBJECT
public:
    enum class State { loading, none, image, failed };
    static constexpr int kLongPressMs = 500;

    StickerTile(std::shared_ptr<ChatStickerFavoritesController> controller, ChatStickerFavorite favorite, QWidget* parent = nullptr);
    State state() const { return state_; }
    const ChatStickerFavorite& favorite() const { return favorite_; }
    void setFavorite(ChatStickerFavorite favorite) { favorite_ = std::move(favorite); }
    void lookUp();

Q_SIGNALS:
    void picked();
    void longPressed();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    Task<void> load();
    void showState(State state, const QImage& image = {});

    std::shared_ptr<ChatStickerFavoritesController> controller_;
    ChatStickerFavorite favorite_;
    State state_ = State::loading;
    QWidget* spinner_ = nullptr;
    DelayTimer* hold_ = nullptr;
    bool held_ = false;
    TaskScope tasks_;
};

// The favourites tab: the add tile, then one tile per favourite, newest first, flowing left to
// right. Follows the local rows, so every write and every pull shows at once.
class StickerFavoritesTab : public QWidget {
    Q_OBJECT
public:
    explicit StickerFavoritesTab(std::shared_ptr<ChatStickerFavoritesController> controller, QWidget* parent = nullptr);
    const QList<ChatStickerFavorite>& favorites() const { return favorites_; }
    StickerTile* tile(const QString& id) const { return tiles_.value(id); }

Q_SIGNALS:
    void addRequested();
    void stickerPicked(const tallisk::ChatStickerFavorite& favorite);
    void stickerLongPressed(const tallisk::ChatStickerFavorite& favorite);
    void favoritesChanged();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    Task<void> follow();
    void apply(QList<ChatStickerFavorite> favorites);
    void relayout();

    std::shared_ptr<ChatStickerFavoritesController> controller_;
    std::unique_ptr<StickerRowsWatch> watch_;
    QList<ChatStickerFavorite> favorites_;
    QMap<QString, StickerTile*> tiles_;
    QToolButton* addTile_ = nullptr;
    QWidget* flow_ = nullptr;
    QGridLayout* grid_ = nullptr;
    int columns_ = 0;
    TaskScope tasks_;
};

// The long-press sheet of a favourite: a 160 × 160 preview and the two actions.
class StickerActionSheet : public QDialog {
    Q_OBJECT
public:
    enum class Action { moveToFront, remove };
    StickerActionSheet(std::shared_ptr<ChatStickerFavoritesController> controller, ChatStickerFavorite favorite, QWidget* parent);
    QLabel* preview() const { return preview_; }

Q_SIGNALS:
    void chosen(tallisk::StickerActionSheet::Action action);

private:
    Task<void> loadPreview(std::shared_ptr<ChatStickerFavoritesController> controller, QString objectPath);

    QLabel* preview_ = nullptr;
    TaskScope tasks_;
};

// What the composer gives the sticker operations.
struct ComposerStickersHost {
    QWidget* widget = nullptr;
    std::function<std::shared_ptr<ChatStickerFavoritesController>()> controller;
    // The host's sticker callback of the moment (friend chat), or empty.
    std::function<std::function<Task<void>(CommandBarSticker)>()> onSticker;
    // Sends a text through the host: its own send, else the active conversation.
    std::function<Task<void>(QString)> sendText;
};

// The composer's sticker operations: pick, add from a file, move to the front, delete, each
// ending with its toast while the composer lives.
class ComposerStickers : public QObject {
    Q_OBJECT
public:
    static inline const QString kStickerText = QStringLiteral("[收藏表情]");

    ComposerStickers(ComposerStickersHost host, std::shared_ptr<StickerFilePicker> picker, QObject* parent = nullptr);
    void setPicker(std::shared_ptr<StickerFilePicker> picker) { picker_ = std::move(picker); }
    std::shared_ptr<ChatStickerFavoritesController> controller() const { return host_.controller(); }

    Task<void> addFromLocalFile();
    Task<void> pick(ChatStickerFavorite favorite);
    void showActions(ChatStickerFavorite favorite);
    Task<void> moveToFront(ChatStickerFavorite favorite);
    Task<void> deleteSticker(ChatStickerFavorite favorite);
    StickerActionSheet* actionSheet() const { return sheet_; }
    // Starts the same work from a signal; it ends with the composer.
    void spawn(std::function<Task<void>()> work, const char* context) { tasks_.spawn(std::move(work), context); }

private:
    using Action = Task<void> (ChatStickerFavoritesController::*)(ChatStickerFavorite);
    // Runs a sheet action and ends with its toast.
    Task<void> runAction(ChatStickerFavorite favorite, Action action, QString done, QString failed);

    ComposerStickersHost host_;
    std::shared_ptr<StickerFilePicker> picker_;
    QPointer<StickerActionSheet> sheet_;
    TaskScope tasks_;
};

// The emoji dock of the composer with its favourites tab: keeps the recent emoji and the
// selected tab for as long as the composer lives.
class EmojiStickerDock : public QWidget {
    Q_OBJECT
public:
    EmojiStickerDock(ComposerStickers& stickers, QWidget* parent = nullptr);
    // The composer's stickers flag and the controller of the moment; rebuilds what changed.
    void sync(bool stickersEnabled);
    // Opening the dock or the favourites tab warms the favourites up.
    void warmUp();
    int tab() const { return tab_; }
    const RecentEmoji& recent() const { return recent_; }
    EmojiDockPanel* panel() const { return panel_; }
    StickerFavoritesTab* stickerTab() const { return stickerTab_; }

    std::function<void(QString)> onEmoji;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void rebuild();
    void setTab(int tab);

    ComposerStickers& stickers_;
    RecentEmoji recent_;
    bool stale_ = false;
    int tab_ = 0;
    bool stickersEnabled_ = false;
    std::shared_ptr<ChatStickerFavoritesController> controller_;
    EmojiDockPanel* panel_ = nullptr;
    StickerFavoritesTab* stickerTab_ = nullptr;
};

} // namespace tallisk
