#pragma once

#include "services/speech/dictation_controller.h"

#include <QtCore/QTimer>
#include <QtWidgets/QWidget>

namespace tallisk {

// What assistive technology hears for a dictation phase.
QString dictationIndicatorLabel(DictationPhase phase);

// Stands in the model button's place while dictation runs: a green microphone while listening,
// a small green ring while it starts or winds down. Screen readers follow its label as it
// changes, like a status line.
class DictationIndicator : public QWidget {
    Q_OBJECT
public:
    static constexpr QRgb kGreen = 0xFF22C55E;

    explicit DictationIndicator(QWidget* parent = nullptr);

    void setPhase(DictationPhase phase);
    DictationPhase phase() const { return phase_; }
    QString label() const { return dictationIndicatorLabel(phase_); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void syncSpin();

    DictationPhase phase_ = DictationPhase::idle;
    QTimer spin_;
    int angle_ = 0;
};

} // namespace tallisk
