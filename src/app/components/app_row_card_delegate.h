#pragma once

#include <QtWidgets/QStyledItemDelegate>

#include <functional>

namespace tallisk {

enum class AppRowCardShape {
    // A line of the list: the mark, the title and under it the subtitle.
    line,
    // A tile of a grid: the picture filling its top, the title, then the subtitle.
    tile,
};

// Paints a card from an AppRowListModel's row: texts as plain text, the picture the model's
// loader gave, and the busy and drop-target states.
class AppRowCardDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    explicit AppRowCardDelegate(AppRowCardShape shape, QObject* parent = nullptr);

    // Draws a line's mark (an icon) in box instead of its glyph text.
    using MarkPainter = std::function<void(QPainter&, const QRectF& box, const QModelIndex&)>;
    void setMarkPainter(MarkPainter paint) { mark_ = std::move(paint); }
    // Draws the end mark of a flagged line.
    void setFlagPainter(MarkPainter paint) { flag_ = std::move(paint); }
    void setTileSize(QSize size) { tile_ = size; }
    // A button drawn at a line's end (a delete, say), greyed on the lines enabled refuses.
    void setEndAction(QString glyph, std::function<bool(const QModelIndex&)> enabled);
    bool hasEndAction() const { return !endGlyph_.isEmpty(); }
    // Where a line's end button is, in the line's rect.
    static QRectF endActionRect(const QRect& line);
    // Where a line's mark is drawn, and the wider box that takes its clicks.
    static QRectF markRect(const QRect& line);
    static QRectF markHitRect(const QRect& line);
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    // For a screen's own painting: font at px, and one line of outside text drawn plain, cut
    // with an ellipsis to box; returns where the drawn text ends.
    static QFont sized(QFont f, int px, bool bold);
    static qreal plainLine(QPainter& p, const QRectF& box, const QString& text, const QFont& font, const QColor& pen);
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

private:
    void paintLine(QPainter& p, const QStyleOptionViewItem& option, const QModelIndex& index) const;
    void paintTile(QPainter& p, const QStyleOptionViewItem& option, const QModelIndex& index) const;

    AppRowCardShape shape_;
    MarkPainter mark_;
    MarkPainter flag_;
    QString endGlyph_;
    std::function<bool(const QModelIndex&)> endEnabled_;
    QSize tile_{160, 205};
};

} // namespace tallisk
