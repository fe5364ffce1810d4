/*
 * Writes speech recognition results into the composer's text and detects the press-and-hold
 * gesture that can start and end a dictation. Start, stop and cancel go to a controller, which
 * answers through text, failure and phase callbacks. The text and selection captured when the
 * phase becomes starting are the base of later writes, so a new transcript replaces the previous
 * one instead of piling up. A composer text that differs from the last written one means the user
 * typed; the suppressed flag then mutes results until the next accepted start. The gesture filter
 * shares no state with this and reports only through its callbacks.
 */
#include "app/command_bar/composer_dictation.h"

#include "app/components/app_toast.h"
#include "platform/outside_text.h"
#include "utils/i18n/i18n.h"
#include "utils/i18n/i18n_platform.h"

#include <QtCore/QLocale>
#include <QtGui/QGuiApplication>
#include <QtGui/QMouseEvent>
#include <QtWidgets/QDialog>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

namespace tallisk {

// Returns source text, not a translation; onDictationFailure passes it through I() when it is
// shown.
QString dictationFailureMessage(DictationFailure failure)
{
    switch (failure) {
    case DictationFailure::unavailable:
        return I18N_NOOP(QStringLiteral("Could not start speech recognition. Check the microphone and system speech settings."));
    case DictationFailure::languageUnavailable:
        return platformTextSource(PlatformText::speechLanguageMissing);
    case DictationFailure::permission:
        return I18N_NOOP(QStringLiteral("Microphone permission denied. Check the system privacy settings."));
    case DictationFailure::busy:
        return I18N_NOOP(QStringLiteral("Another input is using speech recognition. Finish dictating there first."));
    case DictationFailure::audio:
        return platformTextSource(PlatformText::speechNoMicrophone);
    case DictationFailure::notSupported:
        return I18N_NOOP(QStringLiteral("Speech input is not available on this system."));
    case DictationFailure::unresponsive:
        return I18N_NOOP(QStringLiteral("The speech service did not respond. It is still shutting down; try again later, or "
                                   "restart if it remains unavailable."));
    }
    return {};
}

QString dictationLocaleIdFor(const std::optional<QString>& aiLanguage)
{
    static const QHash<QString, QString> table = {
        {QStringLiteral("中文"), "zh-CN"},     {QStringLiteral("English"), "en-US"}, {QStringLiteral("日本語"), "ja-JP"},
        {QStringLiteral("한국어"), "ko-KR"},   {QStringLiteral("Français"), "fr-FR"},
        {QStringLiteral("Deutsch"), "de-DE"}, {QStringLiteral("Español"), "es-ES"},
    };
    // The match is exact: "Deutsch" gives de-DE, while "deutsch", an unlisted name or no setting
    // falls through to the default QLocale.
    if (aiLanguage && table.contains(*aiLanguage))
        return table.value(*aiLanguage);
    return QLocale().bcp47Name();
}

namespace {
void showFailureDetails(QWidget* context, const QString& message)
{
    auto* dialog = new QDialog(context ? context->window() : nullptr);
    dialog->setObjectName(QStringLiteral("voice-input-failed"));
    dialog->setWindowTitle(I(QStringLiteral("Voice input failed")));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    auto* layout = new QVBoxLayout(dialog);
    auto* title = plainLabel(I(QStringLiteral("Voice input failed")), dialog);
    auto* text = new QLabel(message, dialog);
    text->setTextFormat(Qt::PlainText);
    text->setWordWrap(true);
    text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    auto* close = new QPushButton(I(QStringLiteral("Close")), dialog);
    QObject::connect(close, &QPushButton::clicked, dialog, &QDialog::accept);
    layout->addWidget(title);
    layout->addWidget(text);
    layout->addWidget(close, 0, Qt::AlignRight);
    // open() returns at once, so the dialog lives on the heap and WA_DeleteOnClose frees it.
    dialog->open();
}
} // namespace

// The host is held by reference and must outlive this object. Its widget is held weakly, and
// mounted() turns false once that widget is destroyed.
ComposerDictation::ComposerDictation(ComposerTextHost& host, std::function<std::optional<QString>()> aiLanguage,
                                     SystemSpeechDictationBackend& backend, QObject* parent)
    : QObject(parent), host_(host), hostWidget_(host.composerWidget()), backend_(backend), aiLanguage_(std::move(aiLanguage))
{
    dictation_ = std::make_unique<DictationController>([this](const QString& t) { onDictationText(t); },
                                                       [this](DictationFailure f) { onDictationFailure(f); }, backend);
    connect(dictation_.get(), &DictationController::changed, this, &ComposerDictation::onDictationPhaseChanged);
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, &ComposerDictation::onApplicationStateChanged);
}

ComposerDictation::~ComposerDictation()
{
    // Disconnecting first keeps a phase change raised by dispose() from calling the host during
    // destruction.
    disconnect(dictation_.get(), nullptr, this, nullptr);
    dictation_->dispose();
}

void ComposerDictation::onApplicationStateChanged(Qt::ApplicationState state)
{
    if (state != Qt::ApplicationActive)
        invalidateDictation();
}

Task<void> ComposerDictation::startDictation()
{
    co_await scope_.enter();
    const DictationPhase now = dictation_->phase();
    // A repeated start leaves the running session, its captured range and the suppressed flag
    // untouched.
    if (now == DictationPhase::starting || now == DictationPhase::listening)
        co_return;
    const ComposerValue v = host_.composerValue();
    // Both ends must be set and differ: -1/-1 or 4/4 passes, 2/5 is refused. Dictation writes
    // carry no composing range, so they would cut across unfinished input-method text.
    if (v.composingStart >= 0 && v.composingEnd >= 0 && v.composingStart != v.composingEnd) {
        AppToast::info(hostWidget_, I(QStringLiteral("Finish composing text before holding to dictate")));
        co_return;
    }
    const QString locale = dictationLocaleIdFor(aiLanguage_ ? aiLanguage_() : std::nullopt);
    // An earlier session may have left this set, and onDictationText would then drop every result
    // of the new one.
    suppressed_ = false;
    co_await dictation_->start(locale);
}

void ComposerDictation::onDictationPhaseChanged()
{
    if (!mounted())
        return;
    if (dictation_->phase() == DictationPhase::starting) {
        startValue_ = lastValue_ = host_.composerValue();
        baseText_ = startValue_.text;
        const int length = static_cast<int>(baseText_.size());
        // Without a valid selection the transcript is appended: 5 characters and -1/-1 give the
        // range 5..5. A selection 2..4 is replaced, and a reversed 4..2 collapses to an insertion
        // at 4.
        const bool valid = startValue_.selectionStart >= 0 && startValue_.selectionEnd >= 0;
        rangeStart_ = std::clamp(valid ? startValue_.selectionStart : length, 0, length);
        rangeEnd_ = std::clamp(valid ? startValue_.selectionEnd : length, rangeStart_, length);
    }
    recording_ = dictation_->phase() != DictationPhase::idle;
    // value_or keeps the first time across later phases; only idle clears it.
    if (recording_)
        recordingStartedAt_ = recordingStartedAt_.value_or(QDateTime::currentDateTime());
    else
        recordingStartedAt_.reset();
    host_.dictationStateChanged();
}

void ComposerDictation::writeDictationText(const QString& text)
{
    const int length = static_cast<int>(baseText_.size());
    const int start = std::clamp(rangeStart_, 0, length);
    const int end = std::clamp(rangeEnd_, start, length);
    ComposerValue v;
    // Built from baseText_, not from the current text, so partial results don't accumulate. With
    // "call Bob now", range 5..8 and "Ann Lee", the result is "call Ann Lee now" with the caret at
    // 5 + 7 = 12.
    v.text = baseText_.left(start) + text + baseText_.mid(end);
    v.selectionStart = v.selectionEnd = start + static_cast<int>(text.size());
    host_.setComposerValue(v);
}

void ComposerDictation::onDictationText(const QString& text)
{
    if (!mounted() || suppressed_)
        return;
    // Only the text is compared, so moving the caret does not count as typing.
    if (host_.composerValue().text == lastValue_.text) {
        // An empty result restores the whole start value; writing it would delete the words the
        // user had selected.
        if (!text.isEmpty())
            writeDictationText(text);
        else
            host_.setComposerValue(startValue_);
        // Read back from the host, so any change it makes to the written text is not taken for
        // typing next time.
        lastValue_ = host_.composerValue();
        return;
    }
    // The user typed while dictating: their text wins.
    suppressed_ = true;
    scope_.spawn([this] { return dictation_->cancel(); }, "dictation: cancel after typing");
}

void ComposerDictation::onDictationFailure(DictationFailure failure)
{
    if (!mounted() || suppressed_)
        return;
    const QString message = I(dictationFailureMessage(failure));
    AppToastOptions options;
    options.type = AppToastType::error;
    options.durationMs = kFailureToastMs;
    options.actionLabel = I(QStringLiteral("Details"));
    // The weak pointer is copied into the action, so pressing Details after the composer is gone
    // opens a dialog without a parent.
    options.onAction = [widget = hostWidget_, message] { showFailureDetails(widget, message); };
    AppToast::show(hostWidget_, message, options);
}

Task<void> ComposerDictation::stopDictation()
{
    co_await scope_.enter();
    // Taken before stop(), after which the phase no longer tells whether a session was running.
    const bool wasActive = dictation_->phase() != DictationPhase::idle;
    co_await dictation_->stop();
    // Things can change during the await: the composer may be gone, the user may have typed, or a
    // new session may be queued, and then focus must stay where it is.
    if (!mounted() || suppressed_ || dictation_->phase() != DictationPhase::idle || dictation_->hasQueuedRestart())
        co_return;
    // A failed session is left out because it reports through its own toast. Whitespace alone
    // counts as no speech.
    if (wasActive && !dictation_->hasFailed() && dictation_->text().trimmed().isEmpty())
        AppToast::info(hostWidget_, I(QStringLiteral("No speech detected. Check the system default microphone and input volume.")),
                       kNoSpeechToastMs);
    host_.returnToKeyboard();
}

Task<void> ComposerDictation::cancelDictation()
{
    co_await scope_.enter();
    // Decided before cancel(), which can change the phase tested here. Text the user has edited is
    // never rolled back.
    const bool restore = mounted() && !suppressed_ && !dictation_->hasQueuedRestart() &&
                         dictation_->phase() != DictationPhase::idle &&
                         host_.composerValue().text == lastValue_.text;
    Task<void> cancelling = dictation_->cancel();
    if (restore)
        host_.setComposerValue(startValue_);
    co_await std::move(cancelling);
}

void ComposerDictation::invalidateDictation()
{
    // A queued restart counts as active even when idle, since it would begin listening later.
    if (dictation_->phase() == DictationPhase::idle && !dictation_->hasQueuedRestart())
        return;
    // Set before the cancel is spawned so late results are dropped. Unlike cancelDictation, words
    // already written stay.
    suppressed_ = true;
    scope_.spawn([this] { return dictation_->cancel(); }, "dictation: invalidated");
}

HoldToDictateRegion::HoldToDictateRegion(QWidget* child, std::function<void()> onStart, std::function<void()> onEnd,
                                         std::function<void()> onCancel, int holdDelayMs)
    : QObject(child), child_(child), onStart_(std::move(onStart)), onEnd_(std::move(onEnd)),
      onCancel_(std::move(onCancel))
{
    holdTimer_.setSingleShot(true);
    holdTimer_.setInterval(holdDelayMs);
    connect(&holdTimer_, &DelayTimer::timeout, this, [this] {
        if (!child_ || !enabled_ || !tracking_)
            return;
        // Set before the callback, so a disable or reset made inside onStart_ sees a hold in
        // progress.
        holding_ = true;
        if (onStart_)
            onStart_();
    });
    child->installEventFilter(this);
    // Scroll areas and text edits take their mouse events on the viewport.
    for (QWidget* w : child->findChildren<QWidget*>(QStringLiteral("qt_scrollarea_viewport")))
        w->installEventFilter(this);
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, &HoldToDictateRegion::onApplicationStateChanged);
}

// Runs no callback and clears holding_, so callers that must report an end or cancel copy that
// flag first.
void HoldToDictateRegion::reset()
{
    holdTimer_.stop();
    tracking_ = false;
    holding_ = false;
}

void HoldToDictateRegion::setEnabled(bool enabled)
{
    if (enabled == enabled_)
        return;
    enabled_ = enabled;
    if (enabled)
        return;
    const bool wasHolding = holding_;
    reset();
    // Queued so the callback runs after the caller of setEnabled has returned; it is dropped if
    // this object is destroyed before then.
    if (wasHolding)
        QMetaObject::invokeMethod(this, [this] {
            if (child_ && onCancel_)
                onCancel_();
        }, Qt::QueuedConnection);
}

void HoldToDictateRegion::onApplicationStateChanged(Qt::ApplicationState state)
{
    if (state == Qt::ApplicationActive)
        return;
    const bool wasHolding = holding_;
    reset();
    if (wasHolding && onCancel_)
        onCancel_();
}

bool HoldToDictateRegion::eventFilter(QObject* watched, QEvent* event)
{
    switch (event->type()) {
    case QEvent::MouseButtonPress: {
        auto* e = static_cast<QMouseEvent*>(event);
        // One press can pass through both the viewport and the child, and !tracking_ counts it
        // once. Left must be the only button down.
        if (enabled_ && !tracking_ && e->buttons() == Qt::LeftButton) {
            tracking_ = true;
            downPosition_ = e->globalPosition().toPoint();
            holdTimer_.start();
        }
        break;
    }
    case QEvent::MouseMove: {
        auto* e = static_cast<QMouseEvent*>(event);
        if (tracking_ && !holding_) {
            const QPoint d = e->globalPosition().toPoint() - downPosition_;
            // Squared distances avoid a root: with a slop of 18 the limit is 324, so a move of
            // (12, 12) gives 288 and keeps the press, while (18, 3) gives 333 and drops it. Once
            // holding, movement no longer matters.
            if (d.x() * d.x() + d.y() * d.y() > kMoveSlop * kMoveSlop)
                reset();
        }
        break;
    }
    case QEvent::MouseButtonRelease: {
        auto* e = static_cast<QMouseEvent*>(event);
        // A release before the timer fires only resets, so a tap triggers no callback.
        if (tracking_ && e->button() == Qt::LeftButton) {
            const bool wasHolding = holding_;
            reset();
            if (wasHolding && onEnd_)
                onEnd_();
        }
        break;
    }
    case QEvent::TouchCancel:
    // A hidden widget may never get the release, so the hold ends here as a cancel.
    case QEvent::Hide: {
        const bool wasHolding = holding_;
        reset();
        if (wasHolding && onCancel_)
            onCancel_();
        break;
    }
    default: break;
    }
    // The base returns false, so events still reach the widget and clicks and selection keep
    // working.
    return QObject::eventFilter(watched, event);
}

} // namespace tallisk
