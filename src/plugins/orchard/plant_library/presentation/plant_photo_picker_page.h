#pragma once

#include "models/photo_entity.h"
#include "plugins/orchard/plant_library/types/tree_entity.h"
#include "types/chat_refs.h"
#include "utils/async/completer.h"
#include "utils/async/task.h"

#include <QtCore/QHash>
#include <QtCore/QStringList>
#include <QtWidgets/QWidget>

#include <optional>

class QLabel;
class QLineEdit;
class QPushButton;
class QStackedLayout;

namespace tallisk {

class PlantTileGrid;
class StateContainer;

// Picks photos of the user's plants for the chat: a grid of the plants that have photos, then a
// plant's photos to tick; the ticks span plants. Confirming gives one image per ticked photo, in
// ticking order.
class PlantPhotoPickerPage : public QWidget {
    Q_OBJECT
public:
    explicit PlantPhotoPickerPage(StateContainer& container, QWidget* parent = nullptr);
    ~PlantPhotoPickerPage() override;

    // Over context's whole window; nothing when the page is left without confirming.
    static Task<std::optional<QList<ChatImageRef>>> show(QWidget* context, StateContainer& container);
    static PlantPhotoPickerPage* open(QWidget* context, StateContainer& container);
    SharedFuture<std::optional<QList<ChatImageRef>>> result() const { return done_.future(); }

    const std::optional<TreeEntity>& activeTree() const { return active_; }
    const QStringList& selectedIds() const { return selected_; }
    QLineEdit* searchField() const { return search_; }
    QLabel* titleLabel() const { return title_; }
    QPushButton* confirmButton() const { return confirm_; }
    QLabel* selectedCountLabel() const { return selectedCount_; }
    // The plant tiles or photo cells shown now.
    QList<QWidget*> plantTiles() const;
    QList<QWidget*> photoCells() const;

    void openTree(const TreeEntity& tree);
    void backToPlants();
    void togglePhoto(const PhotoEntity& photo);
    void confirm();
    // Leaves without a result.
    void dismiss();

protected:
    void keyPressEvent(QKeyEvent* e) override;

private:
    void scheduleRebuild();
    void rebuild();
    QWidget* buildPlantGrid(QWidget* host);
    QWidget* buildPhotoView(QWidget* host);
    void finish(std::optional<QList<ChatImageRef>> value);

    StateContainer& container_;
    QString query_;
    std::optional<TreeEntity> active_;
    QStringList selected_;
    QHash<QString, PhotoEntity> selectedPhotos_;
    QLabel* title_;
    QWidget* back_;
    QWidget* close_;
    QLineEdit* search_;
    QStackedLayout* body_;
    QWidget* bottomBar_;
    QLabel* selectedCount_;
    QPushButton* confirm_;
    PlantTileGrid* grid_ = nullptr;
    QObject* watches_ = nullptr;
    bool queued_ = false;
    Completer<std::optional<QList<ChatImageRef>>> done_;
};

} // namespace tallisk
