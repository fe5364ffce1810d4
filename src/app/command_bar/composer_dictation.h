#pragma once

#include "services/speech/dictation_controller.h"
#include "utils/async/task.h"
#include "utils/async/task_scope.h"
#include "utils/delay_timer.h"

#include <QtCore/QDateTime>
#include <QtCore/QObject>
#include <QtCore/QPoint>
#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

#include <functional>
#include <memory>
#include <optional>

namespace tallisk {

// The composer's text with its selection and input-method composing range (-1: none).
struct ComposerValue {
    QString text;
    int selectionStart = -1;
    int selectionEnd = -1;
    int composingStart = -1;
    int composingEnd = -1;
    bool operator==(const ComposerValue&) const = default;
};

// What dictation needs of the composer it writes into.
class ComposerTextHost {
public:
    virtual ~ComposerTextHost() = default;
    virtual ComposerValue composerValue() const = 0;
    virtual void setComposerValue(const ComposerValue& value) = 0;
    // The widget toasts and dialogs attach to; gone once the composer is unmounted.
    virtual QWidget* composerWidget() const = 0;
    // Closes every dock and gives the input its focus back.
    virtual void returnToKeyboard() = 0;
    // Told whenever the recording flag or phase changes, so the top row can redraw.
    virtual void dictationStateChanged() {}
};

QString dictationFailureMessage(DictationFailure failure);
// The speech locale for the AI language setting; other values fall back to the display locale.
QString dictationLocaleIdFor(const std::optional<QString>& aiLanguage);

// Dictation into the composer: the transcript replaces the selection the user had when the
// hold began; typing meanwhile, invalidation or a failure stops it without touching the text.
class ComposerDictation : public QObject {
    Q_OBJECT
public:
    ComposerDictation(ComposerTextHost& host, std::function<std::optional<QString>()> aiLanguage,
                      SystemSpeechDictationBackend& backend = SystemSpeechDictationBackend::instance(),
                      QObject* parent = nullptr);
    ~ComposerDictation() override;

    static constexpr int kNoSpeechToastMs = 8000;
    static constexpr int kFailureToastMs = 10000;

    Task<void> startDictation();
    Task<void> stopDictation();
    Task<void> cancelDictation();
    void invalidateDictation();

    bool isRecording() const { return recording_; }
    // Whether this system has a recogniser that can listen at all.
    bool available() const { return backend_.available(); }
    std::optional<QDateTime> recordingStartedAt() const { return recordingStartedAt_; }
    DictationPhase phase() const { return dictation_->phase(); }
    DictationController& controller() { return *dictation_; }

private:
    void onDictationText(const QString& text);
    void onDictationFailure(DictationFailure failure);
    void onDictationPhaseChanged();
    void writeDictationText(const QString& text);
    bool mounted() const { return !hostWidget_.isNull(); }
    void onApplicationStateChanged(Qt::ApplicationState state);

    ComposerTextHost& host_;
    QPointer<QWidget> hostWidget_;
    SystemSpeechDictationBackend& backend_;
    std::function<std::optional<QString>()> aiLanguage_;
    std::unique_ptr<DictationController> dictation_;
    bool recording_ = false;
    std::optional<QDateTime> recordingStartedAt_;
    bool suppressed_ = false;
    ComposerValue startValue_;
    ComposerValue lastValue_;
    QString baseText_;
    int rangeStart_ = 0;
    int rangeEnd_ = 0;
    TaskScope scope_;
};

// Press and hold on the input box: after the hold delay onStart; release onEnd; a cancelled
// press onCancel. Taps and selection in the box work as usual.
class HoldToDictateRegion : public QObject {
    Q_OBJECT
public:
    static constexpr int kHoldDelayMs = 500;
    static constexpr int kMoveSlop = 18;

    HoldToDictateRegion(QWidget* child, std::function<void()> onStart, std::function<void()> onEnd,
                        std::function<void()> onCancel, int holdDelayMs = kHoldDelayMs);

    void setEnabled(bool enabled);
    bool isEnabled() const { return enabled_; }
    bool isHolding() const { return holding_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void reset();
    void onApplicationStateChanged(Qt::ApplicationState state);

    QPointer<QWidget> child_;
    std::function<void()> onStart_, onEnd_, onCancel_;
    DelayTimer holdTimer_;
    bool enabled_ = true;
    bool tracking_ = false;
    bool holding_ = false;
    QPoint downPosition_;
};

} // namespace tallisk
