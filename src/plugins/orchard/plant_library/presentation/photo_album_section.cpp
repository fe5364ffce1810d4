/*
 * Shows one owner's photos as a horizontal strip of thumbnails and, on demand, a viewer that pages
 * through them. The album holds a single photos value; each new one rebuilds the body as a
 * progress sign, an error, an empty text or the tile list. Uploads, drops and deletions run as
 * coroutines in a task scope and do not edit that value: they invalidate the cached lists, and a
 * followed provider then delivers a new one. The viewer works on its own copy of the list, and its
 * destruction makes the album invalidate the lists as well.
 */
#include "plugins/orchard/plant_library/presentation/photo_album_section.h"
#include "utils/shown_failure.h"

#include "app/chat_session/chat_search.h"
#include "app/chat_session/photo_providers.h"
#include "app/components/app_colors.h"
#include "app/components/app_dialogs.h"
#include "app/components/app_toast.h"
#include "app/components/app_row_list_model.h"
#include "app/components/app_row_list_view.h"
#include "app/components/cached_photo.h"
#include "app/components/photo_cache.h"
#include "app/dodedov_chat/tasks/subagent_transcript_page.h"
#include "plugins/orchard/plant_library/application/photo_capture_controller.h"
#include "plugins/orchard/plant_library/application/photo_drop_handler.h"
#include "plugins/orchard/plant_library/presentation/plant_library_widgets.h"
#include "utils/async/on_worker.h"
#include "utils/error.h"
#include "utils/state/state_container.h"
#include "utils/i18n/i18n.h"
#include "utils/i18n/i18n_count.h"

#include <QtCore/QPointer>
#include <QtCore/QTimer>
#include <QtGui/QDragEnterEvent>
#include <QtGui/QKeyEvent>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QStackedLayout>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

#include <cmath>

namespace tallisk {

namespace {

using PhotosValue = AsyncValue<QList<PhotoEntity>>;

// One square thumbnail, painted from the picture the list's loader scaled for it.
class AlbumTileDelegate : public AppRowCardDelegate {
public:
    // size is the tile's side in logical pixels; the image loader works in device pixels and
    // scales its pictures separately.
    AlbumTileDelegate(int size, QObject* parent) : AppRowCardDelegate(AppRowCardShape::line, parent), size_(size) {}

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        // The cell is wider than the picture by kTileGap, so the square covers only its left part.
        const QRectF box(option.rect.left(), option.rect.top(), size_, size_);
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        QPainterPath shape;
        shape.addRoundedRect(box, 10, 10);
        painter->setClipPath(shape);
        const QImage image = index.data(AppRowListModel::imageRole).value<QImage>();
        if (image.isNull()) {
            painter->fillRect(box, QColor(0xF1, 0xF5, 0xF9));
        } else {
            // The picture fills the square and keeps its proportions: 300 by 200 in a box of 100
            // is drawn 150 by 100, centred, and the clip path cuts 25 from each side.
            const QSizeF drawn = QSizeF(image.size()).scaled(box.size(), Qt::KeepAspectRatioByExpanding);
            painter->drawImage(QRectF(box.center() - QPointF(drawn.width() / 2, drawn.height() / 2), drawn), image);
        }
        painter->restore();
    }
    // The gap is part of the cell because the list's own spacing is set to 0: a tile of 96 takes
    // 104 by 96.
    QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override { return {size_ + kTileGap, size_}; }

    static constexpr int kTileGap = 8;

private:
    int size_;
};

// A tile's picture: fetched and decoded by the photo cache on its worker, then scaled to the tile
// there too, so a strip of thousands costs the loop only the tiles on screen.
Task<AppListImage> tilePicture(QString url, int pixels)
{
    QImage full;
    try {
        auto loading = PhotoCache::instance().load(std::move(url));
        full = co_await std::move(loading);
    } catch (const CancelledError&) {
        // Cancellation is passed on instead of ending as an empty picture, which would look like a
        // finished load.
        throw;
    } catch (const std::exception&) {
        co_return AppListImage{}; // the tile stays a placeholder, as a photo gone from storage
    }
    auto scaling = onWorker<QImage>([full = std::move(full), pixels] {
        // The shorter side becomes pixels and the longer one keeps its excess, which paint() cuts
        // off. Only this scaled picture goes back to the list.
        return full.scaled(pixels, pixels, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
    });
    QImage tile = co_await std::move(scaling);
    co_return AppListImage{std::move(tile), false};
}

QString shownUrlOf(const PhotoEntity& photo)
{
    // An empty thumbnail address counts as none, and the full photo stands in.
    return photo.thumbnailUrl && !photo.thumbnailUrl->isEmpty() ? *photo.thumbnailUrl : photo.storageUrl;
}

// The round dark button of the viewer's sides.
class NavArrow : public QToolButton {
public:
    NavArrow(const QString& glyph, std::function<void()> onTap, QWidget* parent) : QToolButton(parent)
    {
        setText(glyph);
        setFixedSize(44, 44);
        setCursor(Qt::PointingHandCursor);
        QFont f = font();
        f.setPixelSize(28);
        setFont(f);
        setStyleSheet(QStringLiteral("QToolButton { color: white; background: rgba(0,0,0,138); border: none; border-radius: 22px; }"));
        QObject::connect(this, &QToolButton::clicked, this, [onTap] { onTap(); });
    }
};

// The stored time is converted to the user's time zone first: 10:05 UTC reads 18:05 at UTC+8.
QString capturedText(const PhotoEntity& p) { return p.capturedAt.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm")); }

} // namespace

// Marks the owner's own list and the user-wide one as out of date, and for a tree the tree list
// too. It has to follow each change to the owner's photos, or watchers keep the former list.
void invalidateOwnerPhotoLists(StateContainer& container, const QString& ownerType, const QString& ownerId)
{
    container.invalidate(photosByOwnerProvider(photoOwnerKey(ownerType, ownerId)));
    if (ownerType == u"tree")
        container.invalidate(photosByTreeProvider(ownerId));
    container.invalidate(allUserPhotosProvider);
}

// Builds the lasting children once; later changes swap the body and set texts. The three calls at
// the end work on these children, so they come last.
OwnerPhotoAlbumSection::OwnerPhotoAlbumSection(StateContainer& container, Options options, QWidget* parent)
    : QWidget(parent), container_(container), o_(std::move(options))
{
    setObjectName(QStringLiteral("ownerPhotoAlbum"));
    setAttribute(Qt::WA_StyledBackground);
    setAcceptDrops(dropEnabled());
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(14, 12, 14, 12);
    column->setSpacing(10);
    auto* header = new QHBoxLayout;
    header->setSpacing(8);
    header->addWidget(plant_ui::label(o_.title, 15, 0xFF0F172A, this, true));
    count_ = plant_ui::label(QString(), 12, AppColors::muted, this);
    count_->setObjectName(QStringLiteral("albumCount"));
    header->addWidget(count_);
    header->addStretch(1);
    // Without edit rights no upload button is created, so code that touches upload_ has to test
    // for null, as updateUploadButton() does.
    if (o_.canEdit) {
        upload_ = new QPushButton(this);
        upload_->setObjectName(QStringLiteral("uploadButton"));
        upload_->setCursor(Qt::PointingHandCursor);
        upload_->setStyleSheet(QStringLiteral("QPushButton { color: #16A34A; border: 1px solid #BBF7D0; border-radius: 14px; padding: 4px 12px; background: #F0FDF4; }"
                                              "QPushButton:disabled { color: #94A3B8; }"));
        connect(upload_, &QPushButton::clicked, this, [this] { scope_.spawn([this] { return pickAndUpload(); }, "album upload"); });
        header->addWidget(upload_);
        // If the controller cannot be read the button remains, but its state is then refreshed
        // only around drops.
        try {
            std::shared_ptr<AccountPhotoCaptureController> capture = container_.read(photoCaptureControllerProvider);
            if (capture)
                connect(capture.get(), &PhotoCaptureController::stateChanged, this, [this] { updateUploadButton(); });
        } catch (const std::exception&) {
        }
    }
    column->addLayout(header);
    auto* bodyHost = new QWidget(this);
    // The body keeps the height of a tile in each state, so the section does not jump when loading
    // ends.
    bodyHost->setFixedHeight(o_.tileSize);
    body_ = new QStackedLayout(bodyHost);
    tileRows_ = new AppRowListModel(this);
    // Pictures are made in device pixels to stay sharp on scaled screens: a tile of 97 at a ratio
    // of 1.5 needs 145.5, rounded up to 146.
    const int pixels = int(std::ceil(o_.tileSize * devicePixelRatioF()));
    tileRows_->setImageLoader([pixels](AppListRow row) { return tilePicture(row.payload.toString(), pixels); });
    tileList_ = new AppRowListView(tileRows_, AppRowCardShape::line, bodyHost);
    tileList_->setObjectName(QStringLiteral("albumTiles"));
    tileList_->setCardDelegate(new AlbumTileDelegate(o_.tileSize, tileList_));
    tileList_->setFlow(QListView::LeftToRight);
    tileList_->setWrapping(false);
    tileList_->setSpacing(0);
    tileList_->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    tileList_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    tileList_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    connect(tileList_, &AppRowListView::rowActivated, this, [this](const AppListRow& row) {
        // The viewer wants a position, so the row's id is looked up in the photos held now; a row
        // whose photo has gone opens nothing.
        const QList<PhotoEntity> shown = photos_.value.value_or(QList<PhotoEntity>());
        for (int i = 0; i < shown.size(); ++i)
            if (shown[i].id == row.id)
                openViewer(i);
    });
    connect(tileList_, &AppRowListView::menuRequested, this, [this](const AppListRow* row, QPoint) {
        if (!row || !o_.canEdit || !o_.allowLongPressDelete)
            return;
        const std::optional<PhotoEntity> p = shownPhoto(row->id);
        // The task gets its own copy of the photo, because the list may be replaced while the
        // dialog is open.
        if (p)
            scope_.spawn([this, photo = *p] { return deleteSinglePhoto(photo); }, "album delete");
    });
    body_->addWidget(tileList_);
    column->addWidget(bodyHost);
    hint_ = plant_ui::label(QString(), 12, AppColors::muted, this);
    hint_->setObjectName(QStringLiteral("dropHint"));
    hint_->setVisible(dropEnabled());
    auto* hintRow = new QHBoxLayout;
    hintRow->addWidget(hint_, 1);
    dropCancel_ = new QPushButton(I(QStringLiteral("Cancel")), this);
    dropCancel_->setObjectName(QStringLiteral("dropCancel"));
    dropCancel_->setCursor(Qt::PointingHandCursor);
    dropCancel_->setFlat(true);
    dropCancel_->hide();
    connect(dropCancel_, &QPushButton::clicked, this, [this] {
        // The flag is shared with the running drop, which is asked this way to stop. The button
        // stays disabled until handleDrop() finishes and enables it again.
        if (dropCancelled_)
            *dropCancelled_ = true;
        dropCancel_->setEnabled(false);
    });
    hintRow->addWidget(dropCancel_);
    column->addLayout(hintRow);
    updateUploadButton();
    applyLook();
    rebuildBody();
}

void OwnerPhotoAlbumSection::setPhotos(AsyncValue<QList<PhotoEntity>> photos)
{
    photos_ = std::move(photos);
    rebuildBody();
}

void OwnerPhotoAlbumSection::followPhotos(const Provider<AsyncNotifier<QList<PhotoEntity>>>& provider)
{
    // Watched anew each time: an invalidation builds a new list value to follow.
    delete follow_;
    follow_ = new QObject(this);
    try {
        const PhotosValue& v = container_.watch(provider, follow_, [this, provider] {
            // Queued, because followPhotos() deletes follow_, the owner of the watch that is just
            // calling; a direct call would remove it in the middle of its own notification.
            QMetaObject::invokeMethod(this, [this, provider] { followPhotos(provider); }, Qt::QueuedConnection);
        }).value();
        setPhotos(v);
    } catch (const std::exception&) {
        setPhotos(PhotosValue::failure(std::current_exception()));
    }
}

void OwnerPhotoAlbumSection::updateUploadButton()
{
    if (!upload_)
        return;
    bool capturing = false;
    try {
        std::shared_ptr<AccountPhotoCaptureController> capture = container_.read(photoCaptureControllerProvider);
        capturing = capture && capture->isUploading();
    } catch (const std::exception&) {
    }
    // Two sources can be busy: the capture controller and a drop handled here. Either one disables
    // the button, and an unreadable controller counts as idle.
    const bool busy = capturing || dropUploading_;
    upload_->setEnabled(!busy);
    upload_->setText(busy ? I(QStringLiteral("⏳ Uploading…")) : I(QStringLiteral("📷 Upload")));
}

// Derives the frame and the hint from dragging_, dropUploading_ and dropAt_, so it must be called
// after a change to one of them.
void OwnerPhotoAlbumSection::applyLook()
{
    setProperty("dragging", dragging_);
    setStyleSheet(dragging_ ? QStringLiteral("#ownerPhotoAlbum { background: #F0FDF4; border: 1.5px solid #22C55E; border-radius: 14px; }")
                            : QStringLiteral("#ownerPhotoAlbum { background: white; border: 1px solid #E5E7EB; border-radius: 14px; }"));
    if (!dropEnabled())
        return;
    if (dragging_) {
        hint_->setText(I(QStringLiteral("Release to upload to this album")));
        hint_->setStyleSheet(QStringLiteral("color: #16A34A; font-weight: 600; background: transparent;"));
    } else {
        // dropAt_ holds done and total: (2, 5) reads "2 of 5", while (0, 0) before the first
        // report and a single photo get the text without numbers.
        if (!dropUploading_)
            hint_->setText(I(QStringLiteral("Tip: drag image files here to upload them")));
        else if (dropAt_.second > 1)
            hint_->setText(I(QStringLiteral("Uploading the dropped photos… {done} of {total}"),
                             {{QStringLiteral("done"), dropAt_.first}, {QStringLiteral("total"), dropAt_.second}}));
        else
            hint_->setText(I(QStringLiteral("Uploading the dropped photos…")));
        hint_->setStyleSheet(QStringLiteral("color: #94A3B8; background: transparent;"));
    }
}

void OwnerPhotoAlbumSection::rebuildBody()
{
    // Counted down because removing a widget shifts the ones after it. tileList_ is kept, along
    // with its model and delegate; the widgets of the other states are made anew each time.
    for (int i = body_->count() - 1; i >= 0; --i) {
        QWidget* w = body_->widget(i);
        if (w == tileList_)
            continue;
        body_->removeWidget(w);
        w->hide();
        w->deleteLater();
    }
    QWidget* host = body_->parentWidget();
    QWidget* next = nullptr;
    count_->clear();
    if (photos_.kind == PhotosValue::Kind::loading) {
        next = plant_ui::progress(host);
    } else if (photos_.kind == PhotosValue::Kind::error) {
        next = plant_ui::loadFailed(plant_ui::errorText(photos_.error), host);
    } else {
        const QList<PhotoEntity> shown = photos_.value.value_or(QList<PhotoEntity>());
        // The row mapping reads this shared constant copy from a worker, so photos_ can be
        // replaced meanwhile without disturbing it.
        auto list = std::make_shared<const std::vector<PhotoEntity>>(shown.begin(), shown.end());
        count_->setText(ICount(qsizetype(list->size()), QStringLiteral("1 picture"), QStringLiteral("{count} pictures")));
        if (list->empty()) {
            QLabel* empty = plant_ui::label(o_.emptyText, 13, AppColors::muted, host);
            empty->setObjectName(QStringLiteral("albumEmpty"));
            empty->setAlignment(Qt::AlignCenter);
            next = empty;
        } else {
            // Tiles are cards of a list that paints only those on screen; rows are mapped on a
            // worker and pictures asked for as tiles are drawn.
            tileRows_->setSource(appListPagesOf<PhotoEntity>(list, [](const PhotoEntity& p) -> std::optional<AppListRow> {
                // The id leads back to the photo in shownPhoto() and on activation; the payload is
                // the address the image loader gives to tilePicture().
                return AppListRow{.id = p.id, .payload = shownUrlOf(p)};
            }), true);
            next = tileList_;
        }
    }
    if (next != tileList_)
        body_->addWidget(next);
    body_->setCurrentWidget(next);
}

std::optional<PhotoEntity> OwnerPhotoAlbumSection::shownPhoto(const QString& id) const
{
    for (const PhotoEntity& p : photos_.value.value_or(QList<PhotoEntity>()))
        if (p.id == id)
            return p;
    return std::nullopt;
}

void OwnerPhotoAlbumSection::refreshOwnerLists() { invalidateOwnerPhotoLists(container_, o_.ownerType, o_.ownerId); }

Task<void> OwnerPhotoAlbumSection::pickAndUpload()
{
    co_await scope_.enter();
    std::shared_ptr<AccountPhotoCaptureController> capture = container_.read(photoCaptureControllerProvider);
    auto capturing = capture->captureAndProcess(o_.ownerId, o_.ownerType);
    const std::optional<PhotoEntity> photo = co_await std::move(capturing);
    // No photo together with an empty error text is treated as a choice not to go on and ends
    // without a message.
    if (!photo) {
        if (!capture->errorText().isEmpty())
            AppToast::error(this, capture->errorText());
        co_return;
    }
    // Done for duplicates as well, because a photo moved here from another album changes this list
    // too.
    refreshOwnerLists();
    // A photo came back in each of these cases; the outcome only picks the message.
    switch (capture->lastOutcome()) {
    case PhotoCaptureOutcome::none: AppToast::success(this, I(QStringLiteral("Photo added"))); break;
    case PhotoCaptureOutcome::uploaded: AppToast::success(this, I(QStringLiteral("Photo added to the album"))); break;
    case PhotoCaptureOutcome::dedupeSameTree: AppToast::success(this, I(QStringLiteral("This photo is already in this album"))); break;
    case PhotoCaptureOutcome::dedupeReparented: AppToast::success(this, I(QStringLiteral("This photo was moved here from another album"))); break;
    }
}

Task<void> OwnerPhotoAlbumSection::handleDrop(QList<DroppedItem> items)
{
    co_await scope_.enter();
    // Qt sends no leave event after a drop, so the highlight is taken back here, before the check
    // for an empty drop.
    dragging_ = false;
    applyLook();
    if (items.isEmpty())
        co_return;
    dropUploading_ = true;
    dropAt_ = {0, 0};
    // Each drop gets a fresh flag, so a cancel meant for an earlier drop cannot stop this one.
    dropCancelled_ = std::make_shared<bool>(false);
    applyLook();
    updateUploadButton();
    PhotoDropControl control;
    control.cancel = dropCancelled_;
    control.onProgress = [this](int at, int total) {
        dropAt_ = {at, total};
        dropCancel_->setVisible(total > 1);
        applyLook();
    };
    auto processing = processPhotoDropByOwner(std::move(items), o_.ownerId, o_.ownerType, QPointer<QWidget>(this), container_, std::move(control));
    const PhotoDropSummary summary = co_await std::move(processing);
    // Clears the drop's state before the look and the upload button are refreshed, since both are
    // derived from it. The cancel button is enabled again for the next drop.
    dropUploading_ = false;
    dropCancelled_.reset();
    dropCancel_->hide();
    dropCancel_->setEnabled(true);
    applyLook();
    updateUploadButton();
    if (summary.failures.isEmpty())
        AppToast::info(this, summary.displayText(), 3000);
    else
        AppToast::warning(this, summary.displayText(), 6000);
}

Task<void> OwnerPhotoAlbumSection::deleteSinglePhoto(PhotoEntity photo)
{
    co_await scope_.enter();
    AppConfirmDialog::Options o;
    o.detail = I(QStringLiteral("Delete this photo?"));
    o.cancelLabel = I(QStringLiteral("Cancel"));
    o.destructive = true;
    auto asking = AppConfirmDialog::show(this, I(QStringLiteral("Delete")), I(QStringLiteral("Delete photo")), o);
    const std::optional<ConfirmResult> answer = co_await std::move(asking);
    if (!answer || !answer->confirmed)
        co_return;
    std::shared_ptr<PhotoRepository> photos = container_.read(photoRepositoryProvider);
    auto deleting = photos->deletePhoto(photo.id);
    co_await std::move(deleting);
    // Reached only when deletePhoto() did not throw, so a failed deletion neither refreshes the
    // lists nor reports success.
    refreshOwnerLists();
    AppToast::success(this, I(QStringLiteral("Deleted")));
}

QWidget* OwnerPhotoAlbumSection::openViewer(int index)
{
    // The viewer receives a copy of the list, so later changes here do not shift its positions.
    // Deleting there needs edit rights as well as its own option.
    auto* viewer = new OwnerPhotoViewer(container_, photos_.value.value_or(QList<PhotoEntity>()), index, o_.canEdit && o_.allowViewerDelete);
    // However the viewer closes, the album shows what it changed.
    connect(viewer, &QObject::destroyed, this, [this] { refreshOwnerLists(); });
    pushOverlayPage(this, viewer);
    // The viewer deletes itself on closing, so a caller must not use this pointer after that.
    return viewer;
}

void OwnerPhotoAlbumSection::dragEnterEvent(QDragEnterEvent* e)
{
    // Without acceptance Qt sends this widget no move or drop events for the drag, so data without
    // URLs is turned away here.
    if (!dropEnabled() || !e->mimeData()->hasUrls())
        return;
    e->acceptProposedAction();
    dragging_ = true;
    applyLook();
}

void OwnerPhotoAlbumSection::dragMoveEvent(QDragMoveEvent* e)
{
    if (dropEnabled() && e->mimeData()->hasUrls())
        e->acceptProposedAction();
}

void OwnerPhotoAlbumSection::dragLeaveEvent(QDragLeaveEvent*)
{
    dragging_ = false;
    applyLook();
}

void OwnerPhotoAlbumSection::dropEvent(QDropEvent* e)
{
    if (!dropEnabled())
        return;
    e->acceptProposedAction();
    // Read now, because the event and its MIME data are valid only inside this handler, while the
    // upload goes on after it.
    QList<DroppedItem> items = droppedItemsOf(e->mimeData());
    scope_.spawn([this, items] { return handleDrop(items); }, "album drop");
}

// ---- viewer ----

OwnerPhotoViewer::OwnerPhotoViewer(StateContainer& container, QList<PhotoEntity> photos, int initialIndex, bool canDelete, QWidget* parent)
    : QWidget(parent), container_(container), photos_(std::move(photos)), canDelete_(canDelete)
{
    setObjectName(QStringLiteral("ownerPhotoViewer"));
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(QStringLiteral("#ownerPhotoViewer { background: black; }"));
    setFocusPolicy(Qt::StrongFocus);
    // An empty list is handled apart: its upper bound would be -1, below the lower one, which
    // std::clamp does not allow.
    index_ = photos_.isEmpty() ? 0 : std::clamp(initialIndex, 0, int(photos_.size()) - 1);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* bar = new QWidget(this);
    bar->setFixedHeight(56);
    auto* barRow = new QHBoxLayout(bar);
    barRow->setContentsMargins(8, 0, 12, 0);
    auto* back = new QToolButton(bar);
    back->setObjectName(QStringLiteral("back"));
    back->setText(QStringLiteral("✕"));
    back->setStyleSheet(QStringLiteral("QToolButton { color: white; border: none; font-size: 20px; }"));
    connect(back, &QToolButton::clicked, this, &QObject::deleteLater);
    barRow->addWidget(back);
    title_ = plant_ui::label(QString(), 17, 0xFFFFFFFF, bar, true);
    title_->setObjectName(QStringLiteral("viewerTitle"));
    barRow->addWidget(title_, 1);
    if (canDelete_) {
        auto* del = new QToolButton(bar);
        del->setObjectName(QStringLiteral("deleteButton"));
        del->setText(QStringLiteral("🗑"));
        del->setToolTip(I(QStringLiteral("Delete")));
        del->setStyleSheet(QStringLiteral("QToolButton { color: white; border: none; font-size: 20px; }"));
        connect(del, &QToolButton::clicked, this, [this] { scope_.spawn([this] { return confirmDelete(); }, "viewer delete"); });
        barRow->addWidget(del);
        delete_ = del;
    }
    column->addWidget(bar);
    stage_ = new QWidget(this);
    pages_ = new QStackedLayout(stage_);
    column->addWidget(stage_, 1);
    meta_ = plant_ui::label(QString(), 12, 0xFFE5E7EB, this);
    meta_->setObjectName(QStringLiteral("photoMetaBar"));
    meta_->setContentsMargins(16, 10, 16, 10);
    // setStyleSheet() replaces the whole sheet, so the label's existing rules are put in front.
    meta_->setStyleSheet(meta_->styleSheet() + QStringLiteral("background: rgba(0,0,0,199);"));
    column->addWidget(meta_);
    // The arrows float over the stage in no layout; resizeEvent() places them.
    prev_ = new NavArrow(QStringLiteral("‹"), [this] { goPrev(); }, this);
    prev_->setObjectName(QStringLiteral("previousArrow"));
    next_ = new NavArrow(QStringLiteral("›"), [this] { goNext(); }, this);
    next_->setObjectName(QStringLiteral("nextArrow"));
    // Comes last, because it fills the title, stage and meta line and sets the arrows made above.
    show(index_);
}

void OwnerPhotoViewer::show(int index)
{
    // The stage holds one page at a time, so the former one goes first; its deletion waits for the
    // event loop.
    while (pages_->count() > 0) {
        QWidget* w = pages_->widget(0);
        pages_->removeWidget(w);
        w->deleteLater();
    }
    if (photos_.isEmpty()) {
        title_->clear();
        meta_->hide();
        QLabel* none = plant_ui::label(I(QStringLiteral("No photos left")), 15, 0xFFFFFFFF, stage_);
        none->setAlignment(Qt::AlignCenter);
        pages_->addWidget(none);
        if (delete_)
            delete_->hide();
        prev_->hide();
        next_->hide();
        return;
    }
    index_ = std::clamp(index, 0, int(photos_.size()) - 1);
    const PhotoEntity& p = photos_[index_];
    // Counted from 1: index 2 of 12 photos reads "3 / 12".
    title_->setText(QString::number(index_ + 1) + QStringLiteral(" / ") + QString::number(photos_.size()));
    // Loads the full picture, not the thumbnail that the strip prefers.
    auto* photo = new CachedPhoto({.url = p.storageUrl, .fit = PhotoFit::contain, .errorLabel = I(QStringLiteral("This photo was deleted or cannot be loaded")),
                                   .backgroundColor = QColor(Qt::black)},
                                  stage_);
    photo->setProperty("photoId", p.id);
    pages_->addWidget(photo);
    meta_->setText(QStringLiteral("🕒 ") + capturedText(p));
    meta_->show();
    // Arrow visibility depends on index_ as well as on the width, so a page change has to run the
    // same code. The event is unused there and may be null.
    resizeEvent(nullptr);
}

void OwnerPhotoViewer::resizeEvent(QResizeEvent*)
{
    // Side arrows only on a wide window; a narrow one pages by keys and swipes.
    const bool wide = width() >= 800 && !photos_.isEmpty();
    // 22 is half an arrow's height, which centres it on the stage. A stage from y = 56 with height
    // 600 has its centre at 355, so the arrows start at 333; at width 1000 the next arrow goes to
    // x = 944.
    const int y = stage_->geometry().center().y() - 22;
    prev_->move(12, y);
    next_->move(width() - 12 - next_->width(), y);
    // Paging does not wrap, so each arrow is hidden at its own end of the list.
    prev_->setVisible(wide && index_ > 0);
    next_->setVisible(wide && index_ < photos_.size() - 1);
    prev_->raise();
    next_->raise();
}

void OwnerPhotoViewer::keyPressEvent(QKeyEvent* e)
{
    if (e->key() == Qt::Key_Left)
        goPrev();
    else if (e->key() == Qt::Key_Right)
        goNext();
    else if (e->key() == Qt::Key_Escape)
        deleteLater();
    else
        QWidget::keyPressEvent(e);
}

void OwnerPhotoViewer::goPrev()
{
    if (index_ > 0)
        show(index_ - 1);
}

void OwnerPhotoViewer::goNext()
{
    if (index_ < photos_.size() - 1)
        show(index_ + 1);
}

Task<void> OwnerPhotoViewer::confirmDelete()
{
    co_await scope_.enter();
    if (photos_.isEmpty() || !canDelete_)
        co_return;
    AppConfirmDialog::Options o;
    o.detail = I(QStringLiteral("Deleting cannot be undone."));
    o.cancelLabel = I(QStringLiteral("Cancel"));
    o.destructive = true;
    auto asking = AppConfirmDialog::show(this, I(QStringLiteral("Delete")), I(QStringLiteral("Delete photo")), o);
    const std::optional<ConfirmResult> answer = co_await std::move(asking);
    if (!answer || !answer->confirmed)
        co_return;
    // Copied before the deletion starts, so the id does not depend on photos_ staying unchanged
    // during the wait.
    const QString id = photos_[index_].id;
    QString failure;
    // A failure is kept as text and reported after the block; the photo then stays in the viewer.
    try {
        std::shared_ptr<PhotoRepository> repo = container_.read(photoRepositoryProvider);
        auto deleting = repo->deletePhoto(id);
        co_await std::move(deleting);
    } catch (const std::exception&) {
        failure = shownFailureText(std::current_exception());
    }
    if (!failure.isEmpty()) {
        AppToast::error(this, I(QStringLiteral("Delete failed: {error}"), {{QStringLiteral("error"), failure}}));
        co_return;
    }
    // Only the viewer's own copy is updated here; the album's lists are invalidated once the
    // viewer is destroyed.
    photos_.removeAt(index_);
    if (photos_.isEmpty()) {
        deleteLater();
        co_return;
    }
    // The next photo moves into the gap: removing index 1 of 5 shows index 1 again, now the former
    // third photo, and removing index 4 shows index 3.
    show(std::min(index_, int(photos_.size()) - 1));
}

} // namespace tallisk
