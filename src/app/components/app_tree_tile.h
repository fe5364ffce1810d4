/*
 * Declares a row widget that is set up once through Options and then reports taps through two
 * callbacks.
 */
#pragma once

#include "utils/image/image_format_kind.h"

#include <QtCore/QMargins>
#include <QtWidgets/QWidget>

#include <functional>
#include <optional>

class QLabel;

namespace tallisk {

// One row of a tree or list: indentation, leading icon, label, optional trailing part.
class AppTreeTile : public QWidget {
    Q_OBJECT
public:
    struct Options {
        bool selected = false;
        int indent = 0;
        // This widget, labelView and trailing are put into the row's layouts, so they end up below
        // the tile and are deleted with it.
        QWidget* leading = nullptr;
        QString label{};
        // Takes the place of label, which is then not shown.
        QWidget* labelView = nullptr;
        QWidget* trailing = nullptr;
        std::optional<int> height{};
        std::optional<QMargins> padding{}; // its left side is replaced by indent
        int gap = 4;
    };
    explicit AppTreeTile(Options options, QWidget* parent = nullptr);
    AppTreeTile& onTap(std::function<void()> tap);
    // Runs on the press of the right button, while onTap waits for the left one to be released.
    AppTreeTile& onSecondaryTap(std::function<void(QPoint globalPos)> tap);
    void setSelected(bool selected);
    bool isHovered() const { return hovered_; }
    QColor backgroundColor() const;
    QMargins rowPadding() const;

protected:
    void paintEvent(QPaintEvent*) override;
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;
    void mousePressEvent(QMouseEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;
    void resizeEvent(QResizeEvent*) override;

private:
    Options o_;
    // Stays null when labelView is given.
    QLabel* text_ = nullptr;
    bool hovered_ = false;
    std::function<void()> onTap_;
    std::function<void(QPoint)> onSecondaryTap_;
};

} // namespace tallisk
