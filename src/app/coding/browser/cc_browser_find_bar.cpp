/*
 * Drives a find-in-page bar by turning typing, toggles and key presses into page searches on the
 * controller's model. Edited text starts a fresh search through findFirst(), while Enter, the
 * arrow buttons and the controller's findStepRequested step through find(). Answers come back
 * later by the model's didFindInPage signal, are kept in result_ and drawn by showResult(). The
 * controller decides whether the bar is visible and raises a serial for a new reveal;
 * onControllerChanged() compares both with the last values seen to tell a reveal, a hide and an
 * unrelated change apart.
 */
#include "app/coding/browser/cc_browser_find_bar.h"

#include "app/coding/browser/cc_browser_editor_controller.h"
#include "app/coding/browser/cc_browser_navbar.h"
#include "app/components/app_colors.h"
#include "platform/outside_text.h"
#include "utils/i18n/i18n.h"

#include <QtCore/QTimer>
#include <QtGui/QKeyEvent>
#include <QtGui/QPainter>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>

namespace tallisk {

namespace {

// Enter steps forward and keeps the focus here; Shift+Enter steps back.
class FindInput : public QLineEdit {
public:
    using QLineEdit::QLineEdit;
    std::function<void(bool backwards)> onStep;

protected:
    // Both Enter keys end here and are not passed to QLineEdit, so returnPressed is not emitted
    // for them. With no onStep set they fall through as ordinary keys.
    void keyPressEvent(QKeyEvent* event) override
    {
        if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && onStep) {
            onStep(event->modifiers().testFlag(Qt::ShiftModifier));
            event->accept();
            return;
        }
        QLineEdit::keyPressEvent(event);
    }
};

} // namespace

CcBrowserFindBar::CcBrowserFindBar(CcBrowserEditorController& controller, QWidget* parent) : QWidget(parent), controller_(controller)
{
    setObjectName(QStringLiteral("browser-find"));
    setFixedHeight(34);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(8, 3, 8, 4);
    row->addStretch(1);
    auto* box = new QWidget(this);
    box->setObjectName(QStringLiteral("browser-find-box"));
    box->setFixedSize(350, 28);
    box->setStyleSheet(QStringLiteral("#browser-find-box { border: 1px solid #DADCE0; border-radius: 4px; background: white; }"));
    auto* items = new QHBoxLayout(box);
    items->setContentsMargins(6, 2, 2, 2);
    items->setSpacing(1);
    auto* input = new FindInput(box);
    input->setObjectName(QStringLiteral("browser-find-input"));
    input->setFrame(false);
    input->onStep = [this](bool backwards) { find(backwards); };
    input_ = input;
    items->addWidget(input_, 1);
    matchCase_ = new BrowserToolbarButton(BrowserGlyph::matchCase, box);
    // A changed match-case setting makes the present matches out of date, so the search starts
    // afresh instead of stepping.
    matchCase_->setOnPressed([this] {
        matchCase_state_ = !matchCase_state_;
        matchCase_->setActive(matchCase_state_);
        findFirst();
    });
    items->addWidget(matchCase_);
    resultLabel_ = plainLabel(box);
    resultLabel_->setObjectName(QStringLiteral("browser-find-result"));
    resultLabel_->setFixedWidth(68);
    resultLabel_->setAlignment(Qt::AlignCenter);
    QFont small = resultLabel_->font();
    small.setPixelSize(12);
    resultLabel_->setFont(small);
    items->addWidget(resultLabel_);
    previous_ = new BrowserToolbarButton(BrowserGlyph::previous, box);
    previous_->setOnPressed([this] { find(true); });
    next_ = new BrowserToolbarButton(BrowserGlyph::next, box);
    next_->setOnPressed([this] { find(false); });
    close_ = new BrowserToolbarButton(BrowserGlyph::close, box);
    close_->setOnPressed([this] { controller_.hideFind(); });
    items->addWidget(previous_);
    items->addWidget(next_);
    items->addWidget(close_);
    row->addWidget(box);

    // A reveal from before the bar was built counts as seen; a later change of the serial is what
    // takes the focus.
    seenRevealSerial_ = controller.findRevealSerial();
    connect(&controller.model(), &CcBrowserModel::didFindInPage, this, [this](const BrowserFindResult& result) {
        // Answers that arrive while the bar is hidden are dropped.
        if (!wasVisible_)
            return;
        result_ = result;
        showResult();
    });
    connect(&controller, &CcBrowserEditorController::findStepRequested, this, [this](bool backwards) { find(backwards); });
    connect(&controller, &CcBrowserEditorController::changed, this, &CcBrowserFindBar::onControllerChanged);
    connect(input_, &QLineEdit::textEdited, this, &CcBrowserFindBar::onInputChanged);
    auto retranslate = [this] {
        input_->setPlaceholderText(I(QStringLiteral("Find")));
        showResult();
    };
    watchI18n(this, retranslate);
    retranslate();
    showResult();
}

CcBrowserFindBar::~CcBrowserFindBar() = default;

void CcBrowserFindBar::find(bool backwards)
{
    if (input_->text().isEmpty())
        return;
    spawnDetached(controller_.model().findInPage(input_->text(), !backwards, matchCase_state_, false), "browser find");
}

// The last argument sets a fresh search apart from a step: true here, false in find(). A fresh
// search also runs forwards.
void CcBrowserFindBar::findFirst()
{
    if (input_->text().isEmpty())
        return;
    spawnDetached(controller_.model().findInPage(input_->text(), true, matchCase_state_, true), "browser find");
}

// Connected to textEdited, which the user's edits raise but setText() does not. Emptied text drops
// the result and ends the search in the page as well.
void CcBrowserFindBar::onInputChanged(const QString& text)
{
    if (!text.isEmpty()) {
        findFirst();
        return;
    }
    result_.reset();
    showResult();
    controller_.model().stopFindInPage(false);
}

void CcBrowserFindBar::onControllerChanged()
{
    const bool visible = controller_.findVisible();
    // The serial also moves when find is asked for while the bar is already open, which visibility
    // alone would not show. The text is then selected again, ready to be typed over.
    if (controller_.findRevealSerial() != seenRevealSerial_) {
        seenRevealSerial_ = controller_.findRevealSerial();
        const bool wasVisible = wasVisible_;
        const bool seeded = controller_.findSeed().has_value();
        if (seeded)
            input_->setText(*controller_.findSeed());
        // Put off to the next turn of the event loop, when the bar has been shown and can take the
        // focus. If it was hidden again by then, nothing is focused.
        QTimer::singleShot(0, this, [this] {
            if (!isVisible())
                return;
            input_->setFocus(Qt::ShortcutFocusReason);
            input_->selectAll();
        });
        // Set before the search below, because the answer handler drops results while wasVisible_
        // is false.
        wasVisible_ = visible;
        // Reopening with the text "foo" kept searches again, since hiding dropped its result. A
        // bar that was already open searches again just when a seed replaced its text.
        if (!input_->text().isEmpty() && (!wasVisible || seeded))
            findFirst();
    }
    // Hiding forgets the result but leaves the text and the match-case setting for the next
    // reveal.
    if (!visible && wasVisible_) {
        result_.reset();
        showResult();
    }
    wasVisible_ = visible;
}

// With 5 matches and the second one active this gives "2 of 5"; an active value of 0 gives "? of
// 5". Without text or an answer it is empty, so the label shows nothing while a first search runs.
QString CcBrowserFindBar::resultText() const
{
    if (input_->text().isEmpty() || !result_)
        return {};
    if (result_->matches == 0)
        return I(QStringLiteral("No results"));
    const QString current = result_->active == 0 ? QStringLiteral("?") : QString::number(result_->active);
    return current + QStringLiteral(" of ") + QString::number(result_->matches);
}

// Reads the input, the label and both step buttons, so the constructor calls it after making them.
void CcBrowserFindBar::showResult()
{
    setPlainText(resultLabel_, resultText());
    QPalette palette = resultLabel_->palette();
    const bool none = result_ && result_->matches == 0 && !input_->text().isEmpty();
    palette.setColor(QPalette::WindowText, QColor::fromRgba(none ? AppColors::danger : AppColors::muted));
    resultLabel_->setPalette(palette);
    const bool any = result_ && result_->matches > 0;
    previous_->setButtonEnabled(any);
    next_->setButtonEnabled(any);
}

void CcBrowserFindBar::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.fillRect(rect(), QColor::fromRgba(AppColors::surface));
    p.fillRect(QRect(0, height() - 1, width(), 1), QColor::fromRgba(AppColors::hairline));
}

} // namespace tallisk
