#pragma once

#include <QtGui/QColor>
#include <QtWidgets/QWidget>

class QVariantAnimation;

namespace tallisk {

// The one clock behind every spinner of the kit: a phase 0..1 that loops once per period and
// repaints its widget each frame. It runs only while it is wanted and the widget is visible,
// so a hidden or stopped spinner holds no timer; hiding pauses it where it is.
class SpinnerAnimation : public QObject {
    Q_OBJECT
public:
    // The period of the circular spinners (paintCircularSpinner).
    static constexpr int circularPeriodMs = 1000;

    SpinnerAnimation(QWidget* target, int periodMs = circularPeriodMs);
    // Whether the owner wants the spinner turning; it still waits for the widget to be shown.
    void setActive(bool active);
    bool isActive() const { return active_; }
    // Whether it animates now.
    bool isRunning() const;
    double phase() const { return phase_; }

Q_SIGNALS:
    void phaseChanged(double phase);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void sync();

    QWidget* target_;
    QVariantAnimation* ctrl_;
    double phase_ = 0;
    bool active_ = false;
};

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

private:
    int size_;
    QColor color_;
    double value_ = 0;
    SpinnerAnimation* ctrl_ = nullptr;
};

} // namespace tallisk
