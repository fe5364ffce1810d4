#pragma once

#include <QtGui/QAbstractTextDocumentLayout>

namespace tallisk {

// A layout that lays nothing out, for a document being built off screen: with Qt's own layout
// every insertion lays the changed paragraphs out again, at the cost of the whole paragraph.
class SilentTextLayout : public QAbstractTextDocumentLayout {
public:
    using QAbstractTextDocumentLayout::QAbstractTextDocumentLayout;
    void draw(QPainter*, const PaintContext&) override {}
    int hitTest(const QPointF&, Qt::HitTestAccuracy) const override { return -1; }
    int pageCount() const override { return 1; }
    QSizeF documentSize() const override { return {}; }
    QRectF frameBoundingRect(QTextFrame*) const override { return {}; }
    QRectF blockBoundingRect(const QTextBlock&) const override { return {}; }

protected:
    void documentChanged(int, int, int) override {}
};

} // namespace tallisk
