#pragma once

#include <QtWidgets/QWidget>

#include <functional>

namespace tallisk {

// A card that is tapped, and, when swipeable, dragged leftwards over a red "删除草稿" ground;
// a drag past a third of its width reports a swipe, after which the owner answers.
class SwipeRow : public QWidget {
    Q_OBJECT
public:
    SwipeRow(QWidget* card, bool swipeable, std::function<void()> onTap, std::function<void()> onSwiped, QWidget* parent = nullptr);

    // Back into place (the swipe was not confirmed).
    void springBack();
    int offset() const { return offset_; }
    bool swipeable() const { return swipeable_; }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int w) const override;
    QSize sizeHint() const override;

protected:
    void mousePressEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;
    void paintEvent(QPaintEvent* e) override;

private:
    void place();

    QWidget* card_;
    bool swipeable_;
    std::function<void()> onTap_;
    std::function<void()> onSwiped_;
    int pressX_ = -1;
    int offset_ = 0;
    bool dragging_ = false;
    bool waiting_ = false;
};

} // namespace tallisk
