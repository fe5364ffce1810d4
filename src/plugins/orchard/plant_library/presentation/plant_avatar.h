#pragma once

#include "plugins/orchard/plant_library/types/tree_display.h"
#include "plugins/orchard/plant_library/types/tree_entity.h"

#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

namespace tallisk {

class SpeciesImage;
class StateContainer;

enum class PlantAvatarMode { circle, cover };

// The picture of one plant: in circle mode a round badge of a given size with the picture (or
// the emoji), tinted by planting mode, optionally with its growth stage; in cover mode the
// picture filling the space it is given.
class PlantAvatar : public QWidget {
    Q_OBJECT
public:
    PlantAvatar(StateContainer& container, TreeEntity tree, int size, PlantAvatarMode mode, bool showStageBadge = false,
                QWidget* parent = nullptr);
    ~PlantAvatar() override;

    // 0.34 of the size, held between 18 and 36.
    static int badgeSize(int size);
    static QString stageEmoji(GrowthStage stage);

    void setTree(TreeEntity tree);
    const TreeEntity& tree() const { return tree_; }
    const TreeDisplay& display() const { return display_; }
    PlantAvatarMode mode() const { return mode_; }
    // The picture (not the emoji) is drawn.
    bool showsPicture() const;
    // The stage badge, a sibling drawn over the circle's lower right; none without one.
    QWidget* badge() const { return badge_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;
    void moveEvent(QMoveEvent*) override;
    void resizeEvent(QResizeEvent*) override;
    void showEvent(QShowEvent*) override;
    void hideEvent(QHideEvent*) override;

private:
    void refresh();
    void placeBadge();

    StateContainer& container_;
    TreeEntity tree_;
    int size_;
    PlantAvatarMode mode_;
    bool showStage_;
    TreeDisplay display_;
    SpeciesImage* image_ = nullptr;
    QObject* watches_ = nullptr;
    QPointer<QWidget> badge_;
};

} // namespace tallisk
