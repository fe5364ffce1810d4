/*
 * Edits the device profile that a browser tab emulates, through a row of inputs and buttons and
 * through two drag handles beside the page. Neither widget owns the dimensions: user input becomes
 * a call on the controller, and sync() copies the model's profile back into the row. A handle
 * needs place() first, which gives it the current extent, scale and limit; pressAt() then freezes
 * the starting values, moveTo() computes new dimensions from them, and release() ends the drag.
 * Controller tasks are started detached, so the event handlers return without waiting for them.
 */
#include "app/coding/browser/cc_browser_emulation_toolbar.h"

#include "app/coding/browser/cc_browser_editor_controller.h"
#include "app/coding/browser/cc_browser_model.h"
#include "app/coding/browser/cc_browser_navbar.h"
#include "app/components/app_colors.h"
#include "app/components/app_dialogs.h"
#include "app/components/app_popup_menu.h"
#include "app/components/app_select.h"
#include "platform/outside_text.h"
#include "utils/i18n/i18n.h"

#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtGui/QRegularExpressionValidator>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>

#include <cmath>

namespace tallisk {

namespace {

// Entry i appears in the select at position i + 1, because the automatic choice comes first.
// Adding a scale here also changes the number of choices that kScaleChoices in the header states.
constexpr double kScales[] = {0.5, 0.75, 1.0, 1.25, 1.5, 2.0};

QLabel* smallLabel(const QString& text, QWidget* parent)
{
    auto* label = plainLabel(text, parent);
    QFont f = label->font();
    f.setPixelSize(12);
    label->setFont(f);
    return label;
}

// The pattern also accepts an empty text. That matters because QLineEdit emits returnPressed only
// for acceptable input, and clearing a field is how a dimension is unset.
QLineEdit* numberInput(QWidget* parent)
{
    auto* input = new QLineEdit(parent);
    input->setFixedSize(58, 22);
    input->setAlignment(Qt::AlignCenter);
    QFont f = input->font();
    f.setPixelSize(12);
    input->setFont(f);
    input->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), input));
    input->setInputMethodHints(Qt::ImhDigitsOnly);
    input->setStyleSheet(QStringLiteral("QLineEdit { border: 1px solid #DADCE0; border-radius: 4px; background: white; }"
                                        "QLineEdit:focus { border: 1px solid #22C55E; }"));
    return input;
}

// An unset dimension becomes an empty text, which parseEmulationDimension turns back into an unset
// value, so both directions agree.
QString dimensionText(const std::optional<int>& value)
{
    return value ? QString::number(*value) : QString();
}

// Each option carries its position in presetLabels() as its value. pickPreset() uses that number
// as an index into browserDevicePresets(), so both lists must keep the same order.
QList<AppPopupMenuOption> presetOptions()
{
    QList<AppPopupMenuOption> options;
    const QStringList labels = CcBrowserEmulationToolbar::presetLabels();
    for (int i = 0; i < labels.size(); ++i)
        options << AppPopupMenuOption{.value = i, .label = labels[i]};
    return options;
}

} // namespace

CcBrowserEmulationToolbar::CcBrowserEmulationToolbar(CcBrowserEditorController& controller, QWidget* parent)
    : QWidget(parent), controller_(controller)
{
    setObjectName(QStringLiteral("browser-emulation"));
    setFixedHeight(30);
    row_ = new QHBoxLayout(this);
    row_->setContentsMargins(8, 2, 8, 3);
    row_->setSpacing(4);
    row_->addWidget(smallLabel(I(QStringLiteral("Dimensions:")), this));
    width_ = numberInput(this);
    width_->setObjectName(QStringLiteral("browser-emulation-width"));
    height_ = numberInput(this);
    height_->setObjectName(QStringLiteral("browser-emulation-height"));
    swap_ = new BrowserToolbarButton(BrowserGlyph::swap, this);
    swap_->setTip(I(QStringLiteral("Swap Dimensions")));
    swap_->setOnPressed([this] { spawnDetached(controller_.swapDimensions(), "browser swap dimensions"); });
    row_->addWidget(width_);
    row_->addWidget(swap_);
    row_->addWidget(height_);
    row_->addSpacing(12);
    row_->addWidget(smallLabel(I(QStringLiteral("Scale:")), this));
    // Called at this point so that the first select is appended right after its label; later
    // rebuilds put the new one in the same place.
    rebuildScale();
    row_->addStretch(1);
    presets_ = new BrowserToolbarButton(BrowserGlyph::presets, this);
    presets_->setTip(I(QStringLiteral("Apply Preset...")));
    presets_->setOnPressedAt([this](QPoint at) { spawnDetached(pickPreset(at), "browser device preset"); });
    userAgent_ = new BrowserToolbarButton(BrowserGlyph::userAgent, this);
    userAgent_->setTip(I(QStringLiteral("Set User Agent...")));
    userAgent_->setOnPressed([this] { spawnDetached(editUserAgent(), "browser user agent"); });
    reset_ = new BrowserToolbarButton(BrowserGlyph::reset, this);
    reset_->setTip(I(QStringLiteral("Reset")));
    reset_->setOnPressed([this] { spawnDetached(controller_.resetEmulation(), "browser emulation reset"); });
    close_ = new BrowserToolbarButton(BrowserGlyph::close, this);
    close_->setTip(I(QStringLiteral("Close")));
    close_->setOnPressed([this] { spawnDetached(controller_.setEmulationVisible(false), "browser emulation close"); });
    for (BrowserToolbarButton* b : {presets_, userAgent_, reset_, close_})
        row_->addWidget(b);
    // Return commits at once. The event filter handles the other way of finishing an edit, when
    // focus leaves the inputs.
    for (QLineEdit* input : {width_, height_}) {
        connect(input, &QLineEdit::returnPressed, this, &CcBrowserEmulationToolbar::commit);
        input->installEventFilter(this);
    }
    sync();
}

CcBrowserEmulationToolbar::~CcBrowserEmulationToolbar() = default;

bool CcBrowserEmulationToolbar::eventFilter(QObject* watched, QEvent* event)
{
    // Leaving the pair commits both; moving between the two does not.
    if ((watched == width_ || watched == height_) && event->type() == QEvent::FocusOut) {
        // The check is queued so that it runs once the focus change is over and sees where focus
        // ended up. With this as context, Qt drops the call if the toolbar is destroyed first.
        QMetaObject::invokeMethod(
            this,
            [this] {
                if (!width_->hasFocus() && !height_->hasFocus())
                    commit();
            },
            Qt::QueuedConnection);
    }
    return QWidget::eventFilter(watched, event);
}

// Sends both fields together, since the controller takes the dimensions as a pair. A blank or zero
// field goes out as an unset dimension, not as an error.
void CcBrowserEmulationToolbar::commit()
{
    spawnDetached(controller_.setDimensions(parseEmulationDimension(width_->text()), parseEmulationDimension(height_->text())),
                  "browser emulation dimensions");
}

void CcBrowserEmulationToolbar::sync()
{
    const std::optional<BrowserDeviceProfile>& device = controller_.model().device();
    // A tab without a device is treated as an empty profile, which blanks both inputs and disables
    // the swap button.
    const BrowserDeviceProfile profile = device.value_or(BrowserDeviceProfile{});
    // Setting the same text again would still discard the field's undo history and selection,
    // hence the comparison first.
    if (!width_->hasFocus() && width_->text() != dimensionText(profile.width))
        width_->setText(dimensionText(profile.width));
    if (!height_->hasFocus() && height_->text() != dimensionText(profile.height))
        height_->setText(dimensionText(profile.height));
    swap_->setButtonEnabled(profile.width || profile.height);
    userAgent_->setActive(profile.userAgent.has_value());
    // The automatic label contains the current fit percentage, so the select can be out of date
    // even when the profile is unchanged.
    rebuildScale();
}

QStringList CcBrowserEmulationToolbar::scaleLabels() const
{
    // The percentage is rounded to the nearest whole number: a fit of 0.6854 is shown as 69%.
    QStringList labels{I(QStringLiteral("Auto ({percent}%)"), {{QStringLiteral("percent"), QString::number(std::lround(controller_.fitScale() * 100))}})};
    for (double s : kScales)
        labels << QString::number(std::lround(s * 100)) + u'%';
    return labels;
}

// Replaces the whole select when its labels or its chosen value differ from the last build.
// scaleKey_ records what was built, for instance "Auto (69%)|50%|75%|100%|125%|150%|200%#fit" in
// English, so the frequent calls from sync() usually leave the widget alone and an open menu is
// not lost without cause.
void CcBrowserEmulationToolbar::rebuildScale()
{
    const QStringList labels = scaleLabels();
    const std::optional<double> value = controller_.emulationScale();
    const QString key = labels.join(u'|') + u'#' + (value ? QString::number(*value) : QStringLiteral("fit"));
    if (scale_ && key == scaleKey_)
        return;
    scaleKey_ = key;
    // The automatic choice is an invalid QVariant. The changed handler below turns it back into
    // nullopt, so both places must keep this convention.
    QList<AppSelectOption> options{AppSelectOption{.value = QVariant(), .label = labels[0]}};
    for (int i = 0; i < int(std::size(kScales)); ++i)
        options << AppSelectOption{.value = kScales[i], .label = labels[i + 1]};
    auto* next = new AppSelect(AppSelect::Options{.value = value ? QVariant(*value) : QVariant(),
                                                  .options = options,
                                                  .width = 130,
                                                  .height = 22,
                                                  .verticalPadding = 0,
                                                  .menuAlignment = AppSelectMenuAlignment::right},
                               this);
    next->setObjectName(QStringLiteral("browser-emulation-scale"));
    connect(next, &AppSelect::changed, this, [this](const QVariant& chosen) {
        controller_.setEmulationScale(chosen.isValid() ? std::optional<double>(chosen.toDouble()) : std::nullopt);
    });
    if (scale_) {
        row_->replaceWidget(scale_, next);
        // Deleted later because this can run as a result of a choice made in the old select, whose
        // signal may still be on the stack.
        scale_->deleteLater();
    } else {
        row_->addWidget(next);
    }
    scale_ = next;
}

QStringList CcBrowserEmulationToolbar::presetLabels()
{
    QStringList labels;
    // Keeps the order of browserDevicePresets(). A 393 by 852 preset reads as its name, three
    // spaces and 393×852.
    for (const BrowserDevicePreset& preset : browserDevicePresets())
        labels << preset.name + QStringLiteral("   ") + dimensionText(preset.profile.width) + QString(QChar(0x00D7)) + dimensionText(preset.profile.height);
    return labels;
}

Task<void> CcBrowserEmulationToolbar::pickPreset(QPoint at)
{
    const QList<AppPopupMenuOption> options = presetOptions();
    // The toolbar can be destroyed while the menu is open, so after the await members are reached
    // only through this guarded pointer.
    QPointer<CcBrowserEmulationToolbar> self(this);
    const std::optional<QVariant> chosen = co_await showAppPopupMenu(this, options, at);
    if (!self || !chosen)
        co_return;
    // The value comes back as a plain number and is checked against the preset list before it is
    // used as an index. A menu closed without a choice has already returned above.
    const int index = chosen->toInt();
    if (index >= 0 && index < browserDevicePresets().size())
        co_await self->controller_.applyDevicePreset(browserDevicePresets()[index]);
}

Task<void> CcBrowserEmulationToolbar::editUserAgent()
{
    QPointer<CcBrowserEmulationToolbar> self(this);
    // This reference points into the model and is read only before the dialog opens. Do not use it
    // after the await, since the tab's device may have changed by then.
    const std::optional<BrowserDeviceProfile>& device = controller_.model().device();
    AppTextInputDialogOptions options;
    options.initialText = device && device->userAgent ? *device->userAgent : QString();
    const std::optional<QString> text = co_await AppTextInputDialog::show(
        this, I(QStringLiteral("User agent string. Use Reset to restore the default.")), I(QStringLiteral("Set User Agent")), options);
    if (!self || !text)
        co_return;
    // Surrounding blanks are removed, so an entry of blanks alone is passed on as an empty string.
    // A cancelled dialog never gets here and leaves the user agent as it was.
    co_await self->controller_.setUserAgent(text->trimmed());
}

void CcBrowserEmulationToolbar::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.fillRect(rect(), QColor::fromRgba(AppColors::surface));
    p.fillRect(QRect(0, height() - 1, width(), 1), QColor::fromRgba(AppColors::hairline));
}

// --- BrowserEmulationSash ---

BrowserEmulationSash::BrowserEmulationSash(Axis axis, CcBrowserEditorController& controller, QWidget* parent)
    : QWidget(parent), axis_(axis), controller_(controller)
{
    setObjectName(axis == Axis::horizontal ? QStringLiteral("browser-sash-width") : QStringLiteral("browser-sash-height"));
    setCursor(axis == Axis::horizontal ? Qt::SizeHorCursor : Qt::SizeVerCursor);
    setAttribute(Qt::WA_Hover);
    // Supplies the press times that pressAt() compares. Only differences between them count, so
    // the starting point does not matter.
    clock_.start();
}

BrowserEmulationSash::~BrowserEmulationSash() = default;

// Only stores the values. A running drag keeps calculating from the extent and scale frozen at the
// press, so the layouts it causes do not feed back into it; the limit, however, takes effect at
// once.
void BrowserEmulationSash::place(double extent, double scale, double maxExtent)
{
    extent_ = extent;
    scale_ = scale;
    maxExtent_ = maxExtent;
}

void BrowserEmulationSash::pressAt(double position, qint64 atMs)
{
    const std::optional<qint64> previous = lastPressAt_;
    lastPressAt_ = atMs;
    // Presses at 1000 and 1299 ms make a double press, while 1000 and 1300 start two separate
    // drags. A double press clears the stored time, so a quick third press begins a drag instead
    // of resetting again.
    if (!previous || atMs - *previous >= kDoublePressMs) {
        dragging_ = true;
        startExtent_ = extent_;
        // The scale is a divisor in apply(), so a zero or negative one is replaced by a small
        // positive value.
        startScale_ = scale_ > 0 ? scale_ : 0.01;
        startPointer_ = position;
        update();
        return;
    }
    lastPressAt_.reset();
    resetAxis();
}

void BrowserEmulationSash::moveTo(double position)
{
    // The travel is measured from the press position, not from the last move, so rounding errors
    // do not add up during a drag.
    if (dragging_ && startPointer_)
        apply(position - *startPointer_);
}

void BrowserEmulationSash::release()
{
    end();
}

// Turns pointer travel into a page dimension. Starting at 400 pixels with scale 0.5, a move of 20
// gives 400 + 2 * 20 = 440 pixels, which is 880 CSS pixels.
void BrowserEmulationSash::apply(double delta)
{
    // With less room than the smallest page the room wins.
    const double pixels = std::max(std::min(startExtent_ + 2 * delta, maxExtent_), std::min(50.0, maxExtent_));
    // The limits apply again in CSS pixels. With only 30 pixels of room at scale 1, the pixel step
    // yields 30 and this raises it to 50.
    const int css = int(std::clamp<double>(std::lround(pixels / startScale_), 50, 9999));
    const std::optional<BrowserDeviceProfile>& device = controller_.model().device();
    if (!device)
        return;
    // The other dimension is passed on as the model has it, even when unset, because
    // setDimensions() replaces both.
    if (axis_ == Axis::horizontal)
        spawnDetached(controller_.setDimensions(css, device->height), "browser sash");
    else
        spawnDetached(controller_.setDimensions(device->width, css), "browser sash");
}

// Sends nullopt for this handle's own dimension and keeps the other. Without a device there is
// nothing to keep, so nothing is sent.
void BrowserEmulationSash::resetAxis()
{
    const std::optional<BrowserDeviceProfile>& device = controller_.model().device();
    if (!device)
        return;
    if (axis_ == Axis::horizontal)
        spawnDetached(controller_.setDimensions(std::nullopt, device->height), "browser sash reset");
    else
        spawnDetached(controller_.setDimensions(device->width, std::nullopt), "browser sash reset");
}

void BrowserEmulationSash::end()
{
    // The second press of a double press starts no drag, so its release arrives here with nothing
    // to end.
    if (!dragging_)
        return;
    startPointer_.reset();
    dragging_ = false;
    update();
}

void BrowserEmulationSash::paintEvent(QPaintEvent*)
{
    // During a drag the pointer can leave the narrow handle, so dragging alone is enough to keep
    // the line visible.
    if (!hovered_ && !dragging_)
        return;
    QPainter p(this);
    const QColor accent = QColor::fromRgba(AppColors::primaryGreen);
    if (axis_ == Axis::horizontal)
        p.fillRect(QRectF(width() / 2.0 - 1, 0, 2, height()), accent);
    else
        p.fillRect(QRectF(0, height() / 2.0 - 1, width(), 2), accent);
}

void BrowserEmulationSash::enterEvent(QEnterEvent*)
{
    hovered_ = true;
    update();
}

void BrowserEmulationSash::leaveEvent(QEvent*)
{
    hovered_ = false;
    update();
}

// Qt delivers the second press of a double click as a double-click event, whose default handler in
// QWidget calls this one. That is how pressAt() gets to see both presses.
void BrowserEmulationSash::mousePressEvent(QMouseEvent* event)
{
    if (event->buttons() != Qt::LeftButton)
        return;
    // Global coordinates are needed because the handle itself moves as the page is resized; local
    // positions would shift along with it.
    const QPointF at = event->globalPosition();
    pressAt(axis_ == Axis::horizontal ? at.x() : at.y(), clock_.elapsed());
}

void BrowserEmulationSash::mouseMoveEvent(QMouseEvent* event)
{
    const QPointF at = event->globalPosition();
    moveTo(axis_ == Axis::horizontal ? at.x() : at.y());
}

void BrowserEmulationSash::mouseReleaseEvent(QMouseEvent*)
{
    release();
}

void placeBrowserEmulationSashes(BrowserEmulationSash* width, BrowserEmulationSash* height, const BrowserContainerLayout& layout,
                                 double maxWidth, double maxHeight)
{
    // The limit leaves out the strip reserved for the handle, so dragging cannot push the page
    // over it. For a 784 wide page at left 0 the handle covers x from 787 to 793, centred 6 pixels
    // beyond the page edge.
    width->place(layout.width, layout.scale, maxWidth - kBrowserEmulationSashExtent);
    width->setGeometry(QRectF(layout.left + layout.width + 6 - 3, layout.top, 6, layout.height).toRect());
    height->place(layout.height, layout.scale, maxHeight - kBrowserEmulationSashExtent);
    height->setGeometry(QRectF(layout.left, layout.top + layout.height + 6 - 3, layout.width, 6).toRect());
}

} // namespace tallisk
