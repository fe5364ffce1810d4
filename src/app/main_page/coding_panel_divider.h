#pragma once

#include <QtWidgets/QWidget>

#include <optional>

namespace tallisk {

class StateContainer;

// The editor width for a drag of the coding panel's edge to x, or nothing when the window is
// too narrow for the editor's minimum beside the chat's share (the widths then stay).
std::optional<double> codingPanelDragEditorWidth(double startPanelWidth, double startX, double x, double windowWidth,
                                                 bool explorerHidden, double explorerWidth);

// The 4 px edge between the coding panel and the chat; dragging it resizes the editor part of
// the panel, live while the button is held, and stores the widths once on release.
class CodingPanelDivider : public QWidget {
    Q_OBJECT
public:
    static constexpr int kWidth = 4;
    static constexpr double kMinimumEditorWidth = 246;
    static constexpr double kChatKept = 300;

    explicit CodingPanelDivider(StateContainer& container, QWidget* parent = nullptr);

    bool hovered() const { return hovered_; }
    bool dragging() const { return startX_.has_value(); }
    QColor lineColor() const;

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void applyDrag(double x);
    void endDrag();

    StateContainer& container_;
    bool hovered_ = false;
    // Global x, since the divider itself moves under the pointer while dragged.
    std::optional<double> startX_;
    std::optional<double> startWidth_;
};

} // namespace tallisk
