#pragma once

#include "app/components/app_glyphs.h"

#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QWidget>

#include <functional>

namespace tallisk {

// One glyph at a fixed size.
class AppGlyphView : public QWidget {
    Q_OBJECT
public:
    AppGlyphView(AppGlyph glyph, int size, QColor color, QWidget* parent = nullptr);
    AppGlyph glyph() const { return glyph_; }
    void setGlyph(AppGlyph glyph);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    AppGlyph glyph_;
    QColor color_;
};

// A small glyph button outside the Tab order (clear, show password).
class AppGlyphButton : public QAbstractButton {
    Q_OBJECT
public:
    AppGlyphButton(AppGlyph glyph, int size, QColor color, QWidget* parent = nullptr);
    AppGlyph glyph() const { return glyph_; }
    void setGlyph(AppGlyph glyph);
    QSize sizeHint() const override { return {size_ + 8, size_ + 8}; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    AppGlyph glyph_;
    int size_;
    QColor color_;
};

} // namespace tallisk
