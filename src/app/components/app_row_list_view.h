#pragma once

#include "app/components/app_row_card_delegate.h"

#include <QtWidgets/QListView>

#include <functional>

class QMimeData;
class QTimer;

namespace tallisk {

struct AppListRow;
class AppRowListModel;

// The view of a list of the user's rows: cards painted by the delegate for the rows on screen
// only, lines or a grid of tiles; a click, a secondary press and a drop name the row.
class AppRowListView : public QListView {
    Q_OBJECT
public:
    AppRowListView(AppRowListModel* model, AppRowCardShape shape, QWidget* parent = nullptr);

    AppRowListModel* rowModel() const { return model_; }
    AppRowCardDelegate* cardDelegate() const { return delegate_; }
    // A screen's own painting of its cards; the view owns it.
    void setCardDelegate(AppRowCardDelegate* delegate);
    // Tiles at most maxWidth wide, as many to a line as fit, width:height of ratio.
    void setTileLayout(int maxWidth, int spacing, double ratio);
    // Files dropped on a card; the view takes drops only once this is set.
    void setDropHandler(std::function<void(const AppListRow&, const QMimeData&)> onDrop);
    // A button at the end of every line: a click on it emits endActionClicked, not rowActivated,
    // and does nothing on a line enabled refuses; toolTip says what it does there.
    void setEndAction(const QString& glyph, std::function<bool(const AppListRow&)> enabled, std::function<QString(const AppListRow&)> toolTip);
    // Where row's end button is drawn in the viewport; empty when it is not listed or has none.
    QRect endActionRect(const QString& id) const;
    // Where row's card is drawn in the viewport; empty when it is not listed.
    QRect cardRect(const QString& id) const;
    // The line's mark becomes a button of its own (a check, say): a click on it emits
    // markClicked and a held press markHeld, instead of rowActivated and menuRequested.
    void setMarkAction(bool on) { markAction_ = on; }
    // Where row's mark takes clicks in the viewport; empty when it is not listed.
    QRect markRect(const QString& id) const;

Q_SIGNALS:
    void rowActivated(const AppListRow& row);
    void endActionClicked(const AppListRow& row);
    void markClicked(const AppListRow& row);
    void markHeld(const AppListRow& row);
    // A secondary press or a held press on a card, or (row null) a secondary press on the list's
    // empty space. A held press opens nothing when it is let go.
    void menuRequested(const AppListRow* row, QPoint global);

protected:
    void mousePressEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;
    void dragEnterEvent(QDragEnterEvent* e) override;
    void dragMoveEvent(QDragMoveEvent* e) override;
    void dragLeaveEvent(QDragLeaveEvent* e) override;
    void dropEvent(QDropEvent* e) override;
    bool viewportEvent(QEvent* e) override;

private:
    void placeTiles();
    const AppListRow* rowAtPoint(QPoint viewportPos) const;
    // The row whose end button is at viewportPos, if any.
    const AppListRow* endActionAt(QPoint viewportPos) const;
    const AppListRow* markAt(QPoint viewportPos) const;

    AppRowListModel* model_;
    AppRowCardDelegate* delegate_;
    AppRowCardShape shape_;
    int tileMax_ = 160, tileSpacing_ = 12;
    double tileRatio_ = 0.78;
    int pressedRow_ = -1;
    QPoint pressedAt_;
    QTimer* hold_;
    int keptScroll_ = 0;
    bool markAction_ = false;
    std::function<void(const AppListRow&, const QMimeData&)> onDrop_;
    std::function<bool(const AppListRow&)> endEnabled_;
    std::function<QString(const AppListRow&)> endTip_;
};

} // namespace tallisk
