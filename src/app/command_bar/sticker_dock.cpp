/*
 * Builds the emoji and sticker dock, keeps a grid of favourite stickers in step with a watched
 * list, and runs the actions on them. The dock makes a panel and, on the sticker tab, a grid of
 * tiles; taps and long presses go from tile to tab to dock, which passes them to ComposerStickers.
 * File reads, image decoding and controller calls are awaited in coroutines, so the widgets stay
 * responsive. The actions do not touch the grid: it changes when the watch reports new rows. A
 * hidden dock postpones its build until it is shown.
 */
#include "app/command_bar/sticker_dock.h"
#include "utils/shown_failure.h"
#include "platform/outside_text.h"
#include "utils/image/image_decode.h"
#include "utils/image/raster_format.h"

#include "app/components/app_dialogs.h"
#include "app/components/app_toast.h"
#include "app/components/spinner_glyph.h"
#include "utils/async/completer.h"
#include "utils/async/future.h"
#include "utils/delay_timer.h"
#include "utils/exception_text.h"
#include "utils/i18n/i18n.h"
#include "utils/i18n/i18n_composed.h"
#include "utils/async/on_worker.h"
#include "utils/files/regular_file_on_worker.h"

#include <QtConcurrent/QtConcurrent>
#include <QtCore/QFileInfo>
#include <QtGui/QContextMenuEvent>
#include <QtGui/QMouseEvent>
#include <QtGui/QPixmap>
#include <QtWidgets/QFileDialog>
#include <QtWidgets/QFrame>
#include <QtWidgets/QGridLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QVBoxLayout>

namespace tallisk {

namespace {

constexpr int kTileSide = 64;
constexpr int kTileGap = 8;
constexpr int kPreviewSide = 160;

class SystemStickerFilePicker final : public StickerFilePicker {
public:
    // Turns the dialog's signals into one awaited result: the chosen path, or nullopt when there
    // is none.
    Task<std::optional<QString>> pickImageFile(QWidget* parent) override
    {
        // The patterns stay outside the catalog text: the dialog reads them from the parentheses.
        const QString filter = I(QStringLiteral("Images ({patterns})"),
                                 {{QStringLiteral("patterns"), QStringLiteral("*.gif *.png *.jpg *.jpeg *.webp")}});
        auto* dialog = newFileDialog(parent ? parent->window() : nullptr, QString(), QString(), filter);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->setFileMode(QFileDialog::ExistingFile);
        Completer<std::optional<QString>> chosen;
        QObject::connect(dialog, &QFileDialog::fileSelected, dialog, [chosen](const QString& file) mutable {
            chosen.complete(file.isEmpty() ? std::nullopt : std::optional<QString>(file));
        });
        // Cancelling emits no fileSelected. The dialog is deleted on close, so its destruction is
        // what ends the wait in that case. It also follows a choice, so this relies on the first
        // completion standing.
        QObject::connect(dialog, &QObject::destroyed, [chosen]() mutable { chosen.complete(std::nullopt); });
        dialog->open();
        std::optional<QString> file = co_await chosen.future();
        co_return file;
    }
};

// Scaled to cover (tiles) or to fit (the preview) on a worker; null when the file does not decode.
Task<QImage> scaledImage(QString file, int side, Qt::AspectRatioMode mode)
{
    // The work yields a QImage because it runs off the UI thread; the callers make the pixmap. The
    // lambda holds its own copies, so it does not depend on the coroutine still being there.
    QFuture<QImage> decoding = QtConcurrent::run(blockingWorkPool(), [file, side, mode] {
        // Covering a square cuts the longer side off, so the decode keeps the shorter one at the side.
        const QSize box = mode == Qt::KeepAspectRatioByExpanding ? QSize(side * 8, side * 8) : QSize(side, side);
        // For a tile of 64 the box is 512 by 512 and the second figure 64 * 64 * 8 = 32768, so a
        // long, narrow picture can keep more than 64 on its long side.
        const QImage image = decodeRasterFile(file, kMaxStickerFileBytes, ImageBudget{box, qint64(side) * side * 8});
        if (image.isNull())
            return QImage();
        // Covering a side of 64, a 200 by 100 picture becomes 128 by 64, and the crop below starts
        // at x = 32 to keep the middle. Fitting a side of 160, it becomes 160 by 80 and is not
        // cropped.
        QImage scaled = image.scaled(side, side, mode, Qt::SmoothTransformation);
        if (mode == Qt::KeepAspectRatioByExpanding)
            scaled = scaled.copy((scaled.width() - side) / 2, (scaled.height() - side) / 2, side, side);
        return scaled;
    });
    co_return co_await awaitFuture(std::move(decoding));
}

const QString kBrokenGlyph = QStringLiteral("▨");
const QString kRefreshGlyph = QStringLiteral("↻");

} // namespace

std::shared_ptr<StickerFilePicker> systemStickerFilePicker()
{
    return std::make_shared<SystemStickerFilePicker>();
}

Task<StickerFileRead> readStickerFile(QString path, qint64 limit)
{
    // Only a regular file of a bounded size is read: a FIFO named like an image would hold the
    // worker (and the application's exit) until a writer came.
    RegularFileRead got = co_await readRegularFileOnWorker(std::move(path), limit);
    StickerFileRead out;
    switch (got.status) {
    case RegularFileRead::Status::ok: out.bytes = std::move(got.bytes); break;
    case RegularFileRead::Status::tooLarge: out.tooLarge = true; break;
    case RegularFileRead::Status::notRegular: out.error = QStringLiteral("not a regular file"); break;
    case RegularFileRead::Status::missing:
    // A zero code has no system message worth showing, so a fixed word stands in for it.
    case RegularFileRead::Status::unreadable: out.error = got.error ? qt_error_string(got.error) : QStringLiteral("unreadable"); break;
    }
    co_return out;
}

// A tile moves from loading to image, none or failed, and a click on a failed tile sends it back
// to loading. The favourite's objectPath decides which file is looked up.
StickerTile::StickerTile(std::shared_ptr<ChatStickerFavoritesController> controller, ChatStickerFavorite favorite, QWidget* parent)
    : QToolButton(parent), controller_(std::move(controller)), favorite_(std::move(favorite))
{
    setObjectName(QStringLiteral("sticker-tile-") + favorite_.id);
    setFixedSize(kTileSide, kTileSide);
    setIconSize(QSize(kTileSide, kTileSide));
    setCursor(Qt::PointingHandCursor);
    setStyleSheet(QStringLiteral("QToolButton { background: #E5E5E5; border: none; border-radius: 10px; color: #94A3B8; font-size: 22px; }"));
    spinner_ = new SpinnerGlyph(18, QColor(0x94, 0xA3, 0xB8), this);
    spinner_->setFixedSize(18, 18);
    spinner_->move((kTileSide - 18) / 2, (kTileSide - 18) / 2);
    hold_ = new DelayTimer(this);
    hold_->setSingleShot(true);
    hold_->setInterval(kLongPressMs);
    // Fires when the button is still down after kLongPressMs. held_ then tells mouseReleaseEvent
    // that this press has been used.
    connect(hold_, &DelayTimer::timeout, this, [this] {
        held_ = true;
        Q_EMIT longPressed();
    });
    // A failed tile retries its lookup instead of being picked. In the other states, loading
    // included, the click counts as a pick.
    connect(this, &QToolButton::clicked, this, [this] {
        if (state_ == State::failed) {
            lookUp();
            return;
        }
        Q_EMIT picked();
    });
    lookUp();
}

void StickerTile::lookUp()
{
    // The spinner goes up before the task starts, so a retry at once replaces the refresh glyph.
    showState(State::loading);
    tasks_.spawn([this] { return load(); }, "sticker tile lookup");
}

// Looks up the local file, then decodes it. A thrown error ends in failed, which offers a retry;
// an empty result ends in none, which does not.
Task<void> StickerTile::load()
{
    std::optional<QString> file;
    bool failed = false;
    try {
        auto looking = controller_->localFile(favorite_.objectPath);
        file = co_await std::move(looking);
    } catch (const CancelledError&) {
        // Cancellation is not a failed lookup: it passes through, and the tile's state is left as
        // it was.
        throw;
    } catch (...) {
        failed = true;
    }
    if (failed) {
        showState(State::failed);
        co_return;
    }
    QImage image;
    if (file) {
        auto decoding = scaledImage(*file, kTileSide, Qt::KeepAspectRatioByExpanding);
        image = co_await std::move(decoding);
    }
    // A file that was found but does not decode still counts as image, with a null picture;
    // showState then draws the broken glyph.
    showState(file ? State::image : State::none, image);
}

void StickerTile::showState(State state, const QImage& image)
{
    state_ = state;
    spinner_->setVisible(state == State::loading);
    // Icon and text are cleared first, so nothing from the previous state remains, such as a
    // refresh glyph under the spinner.
    setIcon(QIcon());
    setText(QString());
    if (state == State::image) {
        if (image.isNull())
            setText(kBrokenGlyph);
        else
            setIcon(QIcon(QPixmap::fromImage(image)));
    } else if (state == State::none) {
        setText(kBrokenGlyph);
    } else if (state == State::failed) {
        setText(kRefreshGlyph);
    }
    // Publishes the state as a plain int property, readable without the tile's type.
    setProperty("state", int(state));
}

void StickerTile::mousePressEvent(QMouseEvent* event)
{
    // A new press starts clean, whatever became of the last one.
    held_ = false;
    if (event->button() == Qt::LeftButton)
        hold_->start();
    QToolButton::mousePressEvent(event);
}

void StickerTile::mouseReleaseEvent(QMouseEvent* event)
{
    // Stopped before anything else, so a short press cannot turn into a long one after its
    // release.
    hold_->stop();
    // A long press is not also a tap.
    if (held_) {
        // The base handler is skipped to suppress the click, so the pressed look it would have
        // cleared is cleared here.
        setDown(false);
        held_ = false;
        event->accept();
        return;
    }
    QToolButton::mouseReleaseEvent(event);
}

// The timer is stopped first, or a press still under way could emit longPressed a second time.
void StickerTile::contextMenuEvent(QContextMenuEvent* event)
{
    // With a mouse the secondary click stands in for the long press.
    hold_->stop();
    // An accepted event does not travel on to the parent widgets.
    event->accept();
    Q_EMIT longPressed();
}

// Holds the add tile and one tile per favourite, stored by id. follow feeds new rows into apply,
// which matches them with the existing tiles, and relayout places the result in the grid.
StickerFavoritesTab::StickerFavoritesTab(std::shared_ptr<ChatStickerFavoritesController> controller, QWidget* parent)
    : QWidget(parent), controller_(std::move(controller))
{
    setObjectName(QStringLiteral("sticker-favorites"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    flow_ = new QWidget(scroll);
    grid_ = new QGridLayout(flow_);
    grid_->setContentsMargins(12, 12, 12, 12);
    grid_->setSpacing(kTileGap);
    grid_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    scroll->setWidget(flow_);
    layout->addWidget(scroll, 1);

    // The add tile is not part of tiles_, so apply never removes it.
    addTile_ = new QToolButton(flow_);
    addTile_->setObjectName(QStringLiteral("sticker-add-tile"));
    addTile_->setText(QStringLiteral("+"));
    addTile_->setFixedSize(kTileSide, kTileSide);
    addTile_->setCursor(Qt::PointingHandCursor);
    addTile_->setStyleSheet(QStringLiteral("QToolButton { background: white; border: 1px solid #DADCE0; border-radius: 10px; "
                                           "color: #475569; font-size: 26px; }"));
    connect(addTile_, &QToolButton::clicked, this, &StickerFavoritesTab::addRequested);
    // Places the add tile right away, before any favourites have arrived.
    relayout();
    tasks_.spawn([this] { return follow(); }, "sticker favourites watch");
}

Task<void> StickerFavoritesTab::follow()
{
    // Signed out: only the add tile, which says why nothing can be added.
    if (!controller_)
        co_return;
    try {
        auto watching = controller_->watchFavorites();
        // Kept as a member because the rowsChanged handler reads the rows from it for as long as
        // the tab follows the list.
        watch_ = co_await std::move(watching);
    } catch (const CancelledError&) {
        throw;
    } catch (...) {
        // The list stays empty after an error, as while loading.
        co_return;
    }
    connect(watch_.get(), &StickerRowsWatch::rowsChanged, this, [this] { apply(decodeStickerRows(watch_->rows())); });
    // Rows that were loaded before the connection was made would bring no signal, so they are
    // applied by hand.
    if (watch_->loaded())
        apply(decodeStickerRows(watch_->rows()));
}

// Matches tiles to favourites by id, so a reordered list keeps its loaded pictures. take moves
// survivors out of tiles_, and what remains there is gone: with tiles a, b, c and a new list c, a,
// the tile b is left over and removed.
void StickerFavoritesTab::apply(QList<ChatStickerFavorite> favorites)
{
    favorites_ = std::move(favorites);
    QMap<QString, StickerTile*> kept;
    for (const ChatStickerFavorite& f : favorites_) {
        StickerTile* tile = tiles_.take(f.id);
        // A tile looks its picture up when it is built or retried, so a changed path needs a new
        // tile.
        if (tile && tile->favorite().objectPath != f.objectPath) {
            tile->deleteLater();
            tile = nullptr;
        }
        if (!tile) {
            tile = new StickerTile(controller_, f, flow_);
            // The favourite is read from the tile when the signal comes, so data set later by
            // setFavorite is what gets sent.
            connect(tile, &StickerTile::picked, this, [this, tile] { Q_EMIT stickerPicked(tile->favorite()); });
            connect(tile, &StickerTile::longPressed, this, [this, tile] { Q_EMIT stickerLongPressed(tile->favorite()); });
        } else {
            tile->setFavorite(f);
        }
        kept.insert(f.id, tile);
    }
    // A tile may be the one whose press led here: it goes once the event is over.
    for (StickerTile* gone : std::as_const(tiles_)) {
        gone->hide();
        gone->deleteLater();
    }
    tiles_ = std::move(kept);
    // relayout does nothing when the column count is unchanged. It always computes at least 1, so
    // 0 forces the new tiles to be placed.
    columns_ = 0;
    relayout();
    Q_EMIT favoritesChanged();
}

void StickerFavoritesTab::relayout()
{
    // The 24 is the left and right grid margin of 12 each. The lower limit of one tile covers a
    // tab that has no useful width yet.
    const int usable = std::max(width() - 24, kTileSide);
    // n tiles have n - 1 gaps, so one gap is added before dividing. A width of 340 leaves 316, and
    // (316 + 8) / 72 gives 4 columns.
    const int columns = std::max(1, (usable + kTileGap) / (kTileSide + kTileGap));
    if (columns == columns_)
        return;
    columns_ = columns;
    // This deletes the layout items; the tiles themselves belong to flow_ and are placed again
    // below.
    while (grid_->count() > 0)
        delete grid_->takeAt(0);
    grid_->addWidget(addTile_, 0, 0);
    // Cell 0 is the add tile. With 4 columns the fourth favourite has cell 4 and so starts row 1.
    // The order is that of favorites_, not the id order of the map.
    int cell = 1;
    for (const ChatStickerFavorite& f : std::as_const(favorites_)) {
        StickerTile* tile = tiles_.value(f.id);
        grid_->addWidget(tile, cell / columns, cell % columns);
        tile->show();
        ++cell;
    }
}

void StickerFavoritesTab::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // Called on any resize; it returns early until the width changes the column count.
    relayout();
}

// A modal sheet with a preview and two actions. It does no work on the sticker itself: it emits
// the chosen action and ComposerStickers carries it out.
StickerActionSheet::StickerActionSheet(std::shared_ptr<ChatStickerFavoritesController> controller, ChatStickerFavorite favorite,
                                       QWidget* parent)
    : QDialog(parent)
{
    setObjectName(QStringLiteral("sticker-actions"));
    setModal(true);
    setAttribute(Qt::WA_DeleteOnClose);
    setStyleSheet(QStringLiteral("#sticker-actions { background: white; }"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 8, 16, 16);
    auto* handle = new QFrame(this);
    handle->setFixedSize(36, 4);
    handle->setStyleSheet(QStringLiteral("background: #DADCE0; border-radius: 2px;"));
    layout->addWidget(handle, 0, Qt::AlignHCenter);
    layout->addSpacing(12);
    preview_ = plainLabel(this);
    preview_->setObjectName(QStringLiteral("sticker-preview"));
    preview_->setFixedSize(kPreviewSide, kPreviewSide);
    preview_->setAlignment(Qt::AlignCenter);
    preview_->setStyleSheet(QStringLiteral("color: #94A3B8; font-size: 40px;"));
    layout->addWidget(preview_, 0, Qt::AlignHCenter);
    layout->addSpacing(12);
    auto row = [&](const QString& name, const QString& glyph, const QString& label, const QString& color, Action action) {
        // The label arrives untranslated and I() runs inside the callback, so the text can be
        // composed again with the glyph in front.
        auto* b = new QPushButton(IComposed([glyph, label]() -> QString { return glyph + QStringLiteral("  ") + I(label); }), this);
        b->setObjectName(name);
        b->setFlat(true);
        b->setCursor(Qt::PointingHandCursor);
        b->setStyleSheet(QStringLiteral("QPushButton { text-align: left; padding: 10px 4px; border: none; color: %1; font-size: 13px; }"
                                        "QPushButton:hover { background: #E5E5E5; }")
                             .arg(color));
        connect(b, &QPushButton::clicked, this, [this, action] {
            // The sheet closes first; the work runs after it.
            close();
            // Deletion on close goes through the event loop, not through close() itself, so the
            // sheet still exists to emit this.
            Q_EMIT chosen(action);
        });
        layout->addWidget(b);
    };
    row(QStringLiteral("sticker-action-move"), QStringLiteral("⤒"), I18N_NOOP(QStringLiteral("Move to the front")), QStringLiteral("#4E5067"),
        Action::moveToFront);
    row(QStringLiteral("sticker-action-delete"), QStringLiteral("🗑"), I18N_NOOP(QStringLiteral("Delete")), QStringLiteral("#EF4444"), Action::remove);
    // A placeholder that stays until loadPreview has a picture or gives up.
    preview_->setText(QStringLiteral("…"));
    tasks_.spawn([this, controller, path = favorite.objectPath] { return loadPreview(controller, path); }, "sticker preview");
}

// Works like the tile's load but without a retry: an error, a missing file and an undecodable one
// all end in the broken glyph.
Task<void> StickerActionSheet::loadPreview(std::shared_ptr<ChatStickerFavoritesController> controller, QString objectPath)
{
    std::optional<QString> file;
    try {
        auto looking = controller->localFile(objectPath);
        file = co_await std::move(looking);
    } catch (const CancelledError&) {
        throw;
    } catch (...) {
        // An error shows the broken image, like no file.
    }
    QImage image;
    if (file) {
        // Fitted rather than cropped, so the whole sticker is visible, unlike in its tile.
        auto decoding = scaledImage(*file, kPreviewSide, Qt::KeepAspectRatio);
        image = co_await std::move(decoding);
    }
    if (image.isNull()) {
        preview_->setText(kBrokenGlyph);
        preview_->setProperty("state", int(StickerTile::State::none));
    } else {
        preview_->setText(QString());
        preview_->setPixmap(QPixmap::fromImage(image));
        preview_->setProperty("state", int(StickerTile::State::image));
    }
}

// No controller is stored here. The actions that need one ask host_ when they start, so they see
// the current one.
ComposerStickers::ComposerStickers(ComposerStickersHost host, std::shared_ptr<StickerFilePicker> picker, QObject* parent)
    : QObject(parent), host_(std::move(host)), picker_(std::move(picker))
{
}

Task<void> ComposerStickers::addFromLocalFile()
{
    // The local shared pointer keeps the controller alive over the waits below, where
    // addStickerFromFile is given a bare pointer.
    std::shared_ptr<ChatStickerFavoritesController> controller = host_.controller();
    QWidget* widget = host_.widget;
    if (!controller) {
        AppToast::error(widget, I(QStringLiteral("Favorite stickers are unavailable. Sign in first.")));
        co_return;
    }
    QPointer<QWidget> shown(widget);
    Task<std::optional<QString>> picking = picker_->pickImageFile(widget);
    const std::optional<QString> path = co_await std::move(picking);
    // A cancelled dialog gives nullopt, and shown turns null if the widget was destroyed while the
    // dialog was open. Both end without a toast.
    if (!path || path->isEmpty() || !shown)
        co_return;
    const qint64 limit = kMaxStickerFileBytes;
    auto reading = readStickerFile(*path, limit);
    const StickerFileRead read = co_await std::move(reading);
    if (read.tooLarge) {
        // Worded here, not on the worker that read the file: the catalog is the UI thread's.
        const QString reason =
            I(QStringLiteral("The image is larger than {size} MB"), {{QStringLiteral("size"), limit / (1024 * 1024)}});
        AppToast::error(widget, I(QStringLiteral("Could not add to favorites: {error}"), {{QStringLiteral("error"), reason}}));
        co_return;
    }
    auto adding = addStickerFromFile(controller.get(), QFileInfo(*path).fileName(), read.bytes);
    const QString message = co_await std::move(adding);
    // The add reports success and failure alike as a message, so the message itself decides which
    // kind of toast appears.
    if (isStickerAddSuccess(message))
        AppToast::success(widget, I(message));
    else
        AppToast::error(widget, I(message));
}

Task<void> ComposerStickers::pick(ChatStickerFavorite favorite)
{
    // Two things can be missing: the host's callback, or the handler it returns. Either way the
    // sticker goes out as plain text below. The handler lives in the scope of the if, so it
    // outlasts the wait.
    if (auto onSticker = host_.onSticker ? host_.onSticker() : nullptr) {
        auto sending = onSticker(CommandBarSticker::from(favorite));
        co_await std::move(sending);
        co_return;
    }
    auto sending = host_.sendText(kStickerText);
    co_await std::move(sending);
}

void ComposerStickers::showActions(ChatStickerFavorite favorite)
{
    std::shared_ptr<ChatStickerFavoritesController> controller = host_.controller();
    if (!controller)
        return;
    // Closes an earlier sheet first, so that two are not open together.
    if (sheet_)
        sheet_->close();
    auto* sheet = new StickerActionSheet(controller, favorite, host_.widget ? host_.widget->window() : nullptr);
    sheet_ = sheet;
    // The favourite is captured by value because the choice comes long after this method has
    // returned.
    connect(sheet, &StickerActionSheet::chosen, this, [this, favorite](StickerActionSheet::Action action) {
        if (action == StickerActionSheet::Action::moveToFront)
            tasks_.spawn([this, favorite] { return moveToFront(favorite); }, "sticker move to front");
        else
            tasks_.spawn([this, favorite] { return deleteSticker(favorite); }, "sticker delete");
    });
    // open() returns at once; the answer arrives through chosen.
    sheet->open();
}

// Not a coroutine itself: it hands back runAction's task. The two texts are only marked for
// translation here and are translated when the toast is shown.
Task<void> ComposerStickers::moveToFront(ChatStickerFavorite favorite)
{
    return runAction(std::move(favorite), &ChatStickerFavoritesController::moveToFront, I18N_NOOP(QStringLiteral("Moved to the front")),
                     I18N_NOOP(QStringLiteral("Operation failed: {error}")));
}

Task<void> ComposerStickers::deleteSticker(ChatStickerFavorite favorite)
{
    return runAction(std::move(favorite), &ChatStickerFavoritesController::deleteSticker, I18N_NOOP(QStringLiteral("Deleted")),
                     I18N_NOOP(QStringLiteral("Delete failed: {error}")));
}

// Shared by the two sheet actions, which differ in the controller method and the texts. Without a
// controller it ends silently.
Task<void> ComposerStickers::runAction(ChatStickerFavorite favorite, Action action, QString done, QString failed)
{
    std::shared_ptr<ChatStickerFavoritesController> controller = host_.controller();
    if (!controller)
        co_return;
    std::optional<QString> failure;
    try {
        auto running = ((*controller).*action)(favorite);
        co_await std::move(running);
    } catch (const CancelledError&) {
        // A cancelled action passes through and shows neither toast.
        throw;
    } catch (...) {
        // The text is taken inside the handler, because current_exception is empty once the
        // handler has ended.
        failure = shownFailureText(std::current_exception());
    }
    if (failure)
        AppToast::error(host_.widget, I(failed, {{QStringLiteral("error"), *failure}}));
    else
        AppToast::success(host_.widget, I(done));
}

// stickers_ is held by reference, so it has to outlive the dock.
EmojiStickerDock::EmojiStickerDock(ComposerStickers& stickers, QWidget* parent) : QWidget(parent), stickers_(stickers)
{
    setObjectName(QStringLiteral("emoji-dock"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 8, 0, 0);
    layout->setSpacing(0);
    // A widget under construction is not visible, so this just marks the dock as stale; the panel
    // is built at the first show.
    rebuild();
}

void EmojiStickerDock::sync(bool stickersEnabled)
{
    // With stickers off the controller counts as null, so a change of controller then causes no
    // rebuild.
    std::shared_ptr<ChatStickerFavoritesController> controller = stickersEnabled ? stickers_.controller() : nullptr;
    // A rebuild replaces the open panel, so unchanged settings return before it.
    if (stickersEnabled == stickersEnabled_ && controller == controller_)
        return;
    stickersEnabled_ = stickersEnabled;
    controller_ = std::move(controller);
    rebuild();
}

void EmojiStickerDock::warmUp()
{
    if (std::shared_ptr<ChatStickerFavoritesController> controller = stickers_.controller())
        stickers_.spawn([controller] { return controller->warmupIfNeeded(); }, "sticker warm-up");
}

void EmojiStickerDock::setTab(int tab)
{
    if (!stickersEnabled_ || tab == tab_)
        return;
    tab_ = tab;
    // Tab 1 is the sticker tab. Its warm-up is started before the rebuild creates the grid.
    if (tab_ == 1)
        warmUp();
    rebuild();
}

void EmojiStickerDock::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Qt marks a widget visible before it sends the show event, so rebuild gets past its own
    // visibility check here.
    if (stale_)
        rebuild();
}

void EmojiStickerDock::rebuild()
{
    // Eighty colour emoji cost about a tenth of a second to lay out and draw, so a closed dock
    // builds nothing: signing in would pay for it whether or not the user ever opens it.
    if (!isVisible()) {
        stale_ = true;
        return;
    }
    stale_ = false;
    // The old panel may be the sender of the click that led here.
    if (panel_) {
        panel_->hide();
        panel_->deleteLater();
    }
    // The old tab was a child of the old panel and goes with it.
    stickerTab_ = nullptr;
    // With stickers off the emoji tab is shown, but tab_ keeps its value, so turning them on again
    // returns to the earlier tab.
    const int tab = stickersEnabled_ ? tab_ : 0;
    panel_ = new EmojiDockPanel(recent_.topSeven(), stickersEnabled_, tab, this);
    layout()->addWidget(panel_);
    connect(panel_, &EmojiDockPanel::tabChanged, this, [this](int t) { setTab(t); });
    connect(panel_, &EmojiDockPanel::emojiPicked, this, [this](const QString& emoji) {
        // Recorded before the rebuild, so that the new panel's recent row already takes this emoji
        // into account.
        recent_.pick(emoji);
        rebuild();
        if (onEmoji)
            onEmoji(emoji);
    });
    if (tab != 1)
        return;
    stickerTab_ = new StickerFavoritesTab(controller_, panel_);
    // The cast relies on EmojiDockPanel using a QVBoxLayout; the stretch of 1 gives the grid the
    // spare height.
    static_cast<QVBoxLayout*>(panel_->layout())->addWidget(stickerTab_, 1);
    // Spawned on stickers_ rather than on the tab, because a rebuild drops the tab while the file
    // dialog or the upload may still be running.
    connect(stickerTab_, &StickerFavoritesTab::addRequested, this,
            [this] { stickers_.spawn([this] { return stickers_.addFromLocalFile(); }, "sticker add"); });
    // The favourite is copied into the task, since the signal's reference need not last until the
    // send is done.
    connect(stickerTab_, &StickerFavoritesTab::stickerPicked, this, [this](const ChatStickerFavorite& f) {
        stickers_.spawn([this, f] { return stickers_.pick(f); }, "sticker pick");
    });
    connect(stickerTab_, &StickerFavoritesTab::stickerLongPressed, this,
            [this](const ChatStickerFavorite& f) { stickers_.showActions(f); });
}

} // namespace tallisk
