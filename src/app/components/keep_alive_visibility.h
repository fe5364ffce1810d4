#pragma once

#include <QtWidgets/QWidget>

namespace tallisk {

// Hides a large part of the window without discarding it: the child keeps its state, is laid
// out at the given width while hidden, takes no space and cannot hold the focus.
class KeepAliveVisibility : public QWidget {
    Q_OBJECT
public:
    KeepAliveVisibility(QWidget* child, int hiddenWidth, QWidget* parent = nullptr);
    void setContentVisible(bool visible);
    bool isContentVisible() const { return visible_; }
    QWidget* child() const { return child_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent*) override;

private:
    QWidget* child_;
    int width_;
    bool visible_ = true;
};

} // namespace tallisk
