#pragma once

#include <QtWidgets/QWidget>

#include <functional>

namespace tallisk {

// The small line icons of tool and shell cards.
enum class CardMark { terminal, chevronUp, chevronDown, arrowDown, stop, globe, errorOutline, schedule, dataUsage, copy, rewind, smartToy, file, gavel, devices };

// One mark drawn in a square, grey unless told otherwise.
class CardMarkView : public QWidget {
    Q_OBJECT
public:
    explicit CardMarkView(CardMark mark, int size = 14, QWidget* parent = nullptr);
    void setMark(CardMark mark);
    CardMark mark() const { return mark_; }
    void setColor(QRgb color);
    static void paintMark(QPainter& p, const QRectF& box, CardMark mark, const QColor& color);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    CardMark mark_;
    QRgb color_;
};

// A small action glyph: a 14 px mark in a 20 × 20 target that fills grey under the pointer,
// with 4 of space on its right.
class CardGlyphButton : public QWidget {
    Q_OBJECT
public:
    CardGlyphButton(CardMark mark, const QString& tooltip, std::function<void()> onTap, QWidget* parent = nullptr);
    void setMark(CardMark mark);
    bool hovered() const { return hovered_; }
    QSize sizeHint() const override { return {24, 20}; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    CardMark mark_;
    std::function<void()> onTap_;
    bool hovered_ = false;
};

} // namespace tallisk
