#pragma once

#include <QtGui/QColor>
#include <QtWidgets/QWidget>

class QVariantAnimation;

namespace tallisk {

// Eight radial ticks; the head advances one tick every 100 ms. Pauses while hidden.
class SpinnerGlyph : public QWidget {
    Q_OBJECT
public:
    static constexpr int periodMs = 800;

    explicit SpinnerGlyph(int size = 15, QColor color = {}, QWidget* parent = nullptr);
    double value() const { return value_; }
    void setValue(double v);
    bool isRunning() const;
    QSize sizeHint() const override { return {size_, size_}; }

    // Opacity of tick i (0 = up, clockwise) at controller value v.
    static double tickOpacity(int tick, double v);
    static double strokeWidth(double side);

protected:
    void paintEvent(QPaintEvent*) override;
    void showEvent(QShowEvent*) override;
    void hideEvent(QHideEvent*) override;

private:
    int size_;
    QColor color_;
    double value_ = 0;
    QVariantAnimation* ctrl_ = nullptr;
};

} // namespace tallisk
