#pragma once

#include "models/photo_entity.h"
#include "utils/async/task.h"
#include "utils/async/task_scope.h"
#include "utils/i18n/i18n.h"
#include "utils/state/async_value.h"
#include "utils/state/provider.h"

#include <QtWidgets/QWidget>

class QHBoxLayout;
class QLabel;
class QPushButton;
class QStackedLayout;

namespace tallisk {

class AppRowListModel;
class AppRowListView;
struct DroppedItem;
class StateContainer;

// Refreshes the photo lists that show an owner: its own, the tree's for a tree, and all photos.
void invalidateOwnerPhotoLists(StateContainer& container, const QString& ownerType, const QString& ownerId);

// The photo section of a detail page: a strip of one owner's photos with upload, file drop and a
// full-screen viewer.
class OwnerPhotoAlbumSection : public QWidget {
    Q_OBJECT
public:
    struct Options {
        QString ownerType;
        QString ownerId;
        QString title = I(QStringLiteral("Album"));
        bool canEdit = true;
        bool enableDrop = true;
        bool allowViewerDelete = true;
        bool allowLongPressDelete = false;
        QString emptyText = I(QStringLiteral("No photos yet; upload at the top right"));
        int tileSize = 110;
    };
    OwnerPhotoAlbumSection(StateContainer& container, Options options, QWidget* parent = nullptr);

    // The host supplies the list; or the section follows a provider of it.
    void setPhotos(AsyncValue<QList<PhotoEntity>> photos);
    void followPhotos(const Provider<AsyncNotifier<QList<PhotoEntity>>>& provider);

    bool dropEnabled() const { return o_.canEdit && o_.enableDrop; }
    bool isDragging() const { return dragging_; }
    bool isDropUploading() const { return dropUploading_; }
    QLabel* countLabel() const { return count_; }
    QLabel* hintLabel() const { return hint_; }
    QPushButton* uploadButton() const { return upload_; }
    // Shown while a drop of several pictures runs; stops it before the next picture.
    QPushButton* dropCancelButton() const { return dropCancel_; }
    // The strip of tiles: a list that builds only the tiles scrolled to.
    AppRowListView* tileList() const { return tileList_; }

    Task<void> handleDrop(QList<DroppedItem> items);
    Task<void> pickAndUpload();
    Task<void> deleteSinglePhoto(PhotoEntity photo);
    // The viewer over the window, at the photo of that index of the shown list.
    QWidget* openViewer(int index);

protected:
    void dragEnterEvent(QDragEnterEvent* e) override;
    void dragMoveEvent(QDragMoveEvent* e) override;
    void dragLeaveEvent(QDragLeaveEvent* e) override;
    void dropEvent(QDropEvent* e) override;

private:
    void applyLook();
    void rebuildBody();
    void refreshOwnerLists();
    void updateUploadButton();
    std::optional<PhotoEntity> shownPhoto(const QString& id) const;

    StateContainer& container_;
    Options o_;
    AsyncValue<QList<PhotoEntity>> photos_;
    bool dragging_ = false;
    bool dropUploading_ = false;
    // The drop under way: the picture it is at and how many it has.
    std::pair<int, int> dropAt_{0, 0};
    std::shared_ptr<bool> dropCancelled_;
    QPushButton* dropCancel_ = nullptr;
    QLabel* count_;
    QLabel* hint_;
    QPushButton* upload_ = nullptr;
    QStackedLayout* body_;
    AppRowListModel* tileRows_;
    AppRowListView* tileList_;
    QObject* follow_ = nullptr;
    TaskScope scope_;
};

// The full-screen viewer of an album: one photo at a time, paging, a counter, optional delete.
class OwnerPhotoViewer : public QWidget {
    Q_OBJECT
public:
    OwnerPhotoViewer(StateContainer& container, QList<PhotoEntity> photos, int initialIndex, bool canDelete, QWidget* parent = nullptr);

    int index() const { return index_; }
    const QList<PhotoEntity>& photos() const { return photos_; }
    QLabel* titleLabel() const { return title_; }
    QWidget* previousArrow() const { return prev_; }
    QWidget* nextArrow() const { return next_; }
    QWidget* deleteButton() const { return delete_; }
    void goPrev();
    void goNext();
    Task<void> confirmDelete();

protected:
    void resizeEvent(QResizeEvent*) override;
    void keyPressEvent(QKeyEvent* e) override;

private:
    void show(int index);

    StateContainer& container_;
    QList<PhotoEntity> photos_;
    int index_ = 0;
    bool canDelete_;
    QLabel* title_;
    QWidget* delete_ = nullptr;
    QStackedLayout* pages_;
    QWidget* stage_;
    QWidget* prev_;
    QWidget* next_;
    QLabel* meta_;
    TaskScope scope_;
};

} // namespace tallisk
