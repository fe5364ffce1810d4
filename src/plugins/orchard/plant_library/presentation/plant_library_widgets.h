#pragma once

#include "plugins/orchard/plant_library/types/tree_entity.h"

#include <QtCore/QList>
#include <QtCore/QMimeData>
#include <QtGui/QRgb>
#include <QtWidgets/QWidget>

class QLabel;
class QToolButton;

class QStackedLayout;

namespace tallisk {

struct DroppedItem;

// The plant search: an empty query keeps every plant; otherwise a plant stays when its own name
// (cultivarName) contains the query, ignoring case. The order stays.
QList<TreeEntity> searchPlants(const QList<TreeEntity>& trees, const QString& query);

// The files of a drag from the desktop, as the photo drop handler takes them.
QList<DroppedItem> droppedItemsOf(const QMimeData* mime);

namespace plant_ui {
QLabel* label(const QString& text, int px, QRgb color, QWidget* parent, bool bold = false);
// A flat 36 px button drawing one glyph in color.
QToolButton* iconButton(const QString& glyph, const QString& tooltip, QRgb color, QWidget* parent);
// A centred progress ring.
QWidget* progress(QWidget* parent, int size = 28);
// Takes every page off stack and lets it go after this turn, but keep: a list that is listed
// again in place.
void clearStack(QStackedLayout* stack, QWidget* keep = nullptr);
// The red "加载失败: " line of a failed load.
QLabel* loadFailed(const QString& errorText, QWidget* parent);
QString errorText(std::exception_ptr error);
} // namespace plant_ui

// Tiles at most maxTileWidth wide, spacing apart both ways, of a fixed width-to-height ratio, in
// as many columns as the width holds.
class PlantTileGrid : public QWidget {
    Q_OBJECT
public:
    PlantTileGrid(int maxTileWidth, int spacing, double ratio, QWidget* parent = nullptr);
    // Or a fixed number of columns by the grid's width.
    void setColumnsForWidth(std::function<int(int width)> columns);
    // The grid owns the tiles; those of the last list that are not in this one are deleted.
    void setTiles(const QList<QWidget*>& tiles);
    const QList<QWidget*>& tiles() const { return tiles_; }
    int columnCount() const;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;

protected:
    void resizeEvent(QResizeEvent*) override;

private:
    int columnsFor(int width) const;
    void place();

    int maxTile_, spacing_;
    double ratio_;
    std::function<int(int)> columns_;
    QList<QWidget*> tiles_;
};

} // namespace tallisk
