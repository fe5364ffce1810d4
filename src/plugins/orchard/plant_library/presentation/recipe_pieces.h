#pragma once

#include "plugins/orchard/plant_library/types/recipes.h"

#include <QtWidgets/QWidget>

#include <functional>

class QLabel;

namespace tallisk {

// One recipe of a list: cover, kind and state tags, title, a one-line summary, adopters and
// the average rating.
class RecipeCard : public QWidget {
    Q_OBJECT
public:
    RecipeCard(const RecipeMeta& meta, RecipeKind kind, const QString& subtitle, std::function<void()> onTap, bool isMine, QWidget* parent = nullptr);

    // The tags after the kind chip, in order.
    static QStringList tagsFor(const RecipeMeta& meta, bool isMine);

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    std::function<void()> onTap_;
    bool hovered_ = false;
};

// Five read-only stars for a value from 0 to 5; halves count.
class RatingStars : public QWidget {
    Q_OBJECT
public:
    enum class Fill { full, half, empty };
    RatingStars(double value, int size = 14, QColor color = QColor(0xF5, 0x9E, 0x0B), QWidget* parent = nullptr);
    static QList<Fill> fills(double value);
    const QList<Fill>& shown() const { return fills_; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QList<Fill> fills_;
    int size_;
    QColor color_;
};

// Five star buttons that pick a whole rating from 1 to 5.
class RatingStarsInput : public QWidget {
    Q_OBJECT
public:
    RatingStarsInput(int value, std::function<void(int)> onChanged, int size = 28, QWidget* parent = nullptr);
    void setValue(int value);
    int value() const { return value_; }

private:
    void refresh();
    int value_;
    int size_;
    std::function<void(int)> onChanged_;
    QList<QWidget*> stars_;
};

// A small label in its colour on a light tint of it.
QLabel* recipeChip(const QString& text, const QString& color, QWidget* parent);
QLabel* recipeTag(const QString& text, const QString& color, QWidget* parent);

// The digests of a tree's selected recipe of each kind; an absent recipe gives nothing.
QString soilPreviewText(const SoilRecipe& r);
QString feedingPreviewText(const FeedingRecipe& r);
QString pruningPreviewText(const PruningRecipe& r);
QString repotPreviewText(const RepotRecipe& r);
// The snapshot's recipe of kind as small grey text, or null when the tree has none.
QLabel* recipePreview(const SelectedRecipesSnapshot& snapshot, RecipeKind kind, QWidget* parent);

} // namespace tallisk
