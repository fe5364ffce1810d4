/*
 * Turns a mouse drag on the strip beside the coding panel into new layout widths. A press records
 * the pointer and the panel width, each move computes the editor width from that fixed start and
 * publishes it, and the end of the drag persists the widths once. A set startX_ is what marks a
 * drag as running, and release, hiding or a move without buttons all finish it through endDrag.
 */
#include "app/main_page/coding_panel_divider.h"

#include "app/app_layout_manager.h"
#include "utils/state/state_container.h"

#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>

#include <algorithm>

namespace tallisk {

// Works on the whole panel and then takes the explorer off. With start 804, travel +100, a 1400 px
// window and a 300 px explorer, explorer is 304, the limits are 550 and 1096, the panel becomes
// 904 and the editor 600.
std::optional<double> codingPanelDragEditorWidth(double startPanelWidth, double startX, double x, double windowWidth,
                                                 bool explorerHidden, double explorerWidth)
{
    const double explorer = explorerHidden ? 0 : explorerWidth + CodingPanelDivider::kWidth;
    const double lowest = CodingPanelDivider::kMinimumEditorWidth + explorer;
    const double highest = windowWidth - CodingPanelDivider::kChatKept - CodingPanelDivider::kWidth;
    // std::clamp with crossed bounds is undefined; such a window keeps its widths.
    if (windowWidth <= 0 || lowest > highest)
        return std::nullopt;
    const double panel = std::clamp(startPanelWidth + (x - startX), lowest, highest);
    // The same two limits with the explorer's share taken off both.
    return std::clamp(panel - explorer, CodingPanelDivider::kMinimumEditorWidth,
                      windowWidth - explorer - CodingPanelDivider::kWidth - CodingPanelDivider::kChatKept);
}

CodingPanelDivider::CodingPanelDivider(StateContainer& container, QWidget* parent) : QWidget(parent), container_(container)
{
    setObjectName(QStringLiteral("codingPanelDivider"));
    setCursor(Qt::SplitHCursor);
    setFixedWidth(kWidth);
}

QColor CodingPanelDivider::lineColor() const
{
    return QColor::fromRgba(hovered_ || dragging() ? 0xFF22C55E : 0xFFDADCE0);
}

void CodingPanelDivider::enterEvent(QEnterEvent* event)
{
    hovered_ = true;
    update();
    QWidget::enterEvent(event);
}

void CodingPanelDivider::leaveEvent(QEvent* event)
{
    hovered_ = false;
    update();
    QWidget::leaveEvent(event);
}

// Other buttons go to the base class and start no drag.
void CodingPanelDivider::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    // The pressed widget keeps the pointer until release, so moves arrive even far outside it.
    startX_ = event->globalPosition().x();
    startWidth_ = container_.read(codingPanelWidthProvider).value();
    update();
    event->accept();
}

void CodingPanelDivider::mouseMoveEvent(QMouseEvent* event)
{
    if (!dragging())
        return;
    // A move with no button held means the release was missed, so the drag ends here instead of
    // following a free pointer.
    if (event->buttons() == Qt::NoButton) {
        endDrag();
        return;
    }
    applyDrag(event->globalPosition().x());
}

void CodingPanelDivider::mouseReleaseEvent(QMouseEvent* event)
{
    if (dragging() && event->button() == Qt::LeftButton)
        endDrag();
}

void CodingPanelDivider::hideEvent(QHideEvent* event)
{
    // Hidden mid-drag (the panel closed or the window narrowed): no release will come.
    if (dragging())
        endDrag();
    QWidget::hideEvent(event);
}

void CodingPanelDivider::applyDrag(double x)
{
    if (!startX_ || !startWidth_)
        return;
    const double explorerWidth = container_.read(explorerWidthProvider).value();
    // Measured from the start of the drag, not from the last move, so travel past a limit does not
    // build up and the edge meets the pointer again on the way back.
    const std::optional<double> editor = codingPanelDragEditorWidth(*startWidth_, *startX_, x, window()->width(),
                                                                    container_.read(codingExplorerHiddenProvider).value(), explorerWidth);
    if (editor)
        AppLayoutManager::updateCodingWidths(container_, *editor, explorerWidth);
}

// The start values are cleared first, so dragging() is already false when the widths are
// persisted.
void CodingPanelDivider::endDrag()
{
    startX_.reset();
    startWidth_.reset();
    update();
    AppLayoutManager::persistCodingWidths(container_);
}

void CodingPanelDivider::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.fillRect(rect(), palette().window());
    p.fillRect(QRect(width() / 2, 0, 1, height()), lineColor());
}

} // namespace tallisk
