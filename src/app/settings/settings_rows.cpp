/*
 * Builds the rows of a settings screen and the small controls inside them. SettingsNavRowBase
 * turns mouse and key input into button signals: pressed and released move the press background,
 * held by the enclosing group or by the row's own fade, and clicked then runs the stored callback.
 * The nav rows fill its layout and hand over the tap. AppSettingRow places label and control by
 * hand from split(), and AppSettingToggleRow puts a SettingsSwitch, alone or beside an action,
 * into such a row.
 */
#include "app/settings/settings_rows.h"

#include "app/components/app_elided_label.h"
#include "app/components/app_glyphs.h"
#include "app/components/app_help_icon.h"
#include "app/components/spinner_glyph.h"
#include "app/settings/settings_group.h"
#include "app/settings/settings_profile_widgets.h"
#include "app/settings/settings_typography.h"

#include <QtGui/QKeyEvent>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace tallisk {

namespace {

const QColor kRowIconGrey(0x64, 0x74, 0x8B);
const QColor kDestructive(0xEF, 0x44, 0x44);
const QColor kFocusGreen(0x22, 0xC5, 0x5E);

class RowChevron : public QWidget {
public:
    explicit RowChevron(QWidget* parent) : QWidget(parent)
    {
        setObjectName(QStringLiteral("settingsChevron"));
        setFixedSize(18, 18);
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        paintSettingsIcon(p, QRectF(rect()), SettingsIcon::chevronRight, QColor(0x94, 0xA3, 0xB8));
    }
};

// A colour passed in wins over the role's own. Mouse events pass through the label, so a press on
// the text still lands on the row.
AppElidedLabel* roleLabel(const QString& text, SettingsTextRole role, QWidget* parent, std::optional<QColor> color = {})
{
    auto* label = new AppElidedLabel(parent);
    label->setFont(SettingsTypography::font(role, label->font()));
    label->setTextColor(color.value_or(SettingsTypography::color(role, QColor(0x1F, 0x29, 0x37))));
    label->setText(text);
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    return label;
}

} // namespace

SettingsNavRowBase::SettingsNavRowBase(QWidget* parent) : QAbstractButton(parent), fade_(new SettingsPressFade(this))
{
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    content_ = new QHBoxLayout(this);
    content_->setContentsMargins(0, 0, 0, 0);
    content_->setSpacing(12);
    // A click emits released before clicked, so the press background is already being withdrawn
    // when the tap runs, and no member needs touching after it.
    connect(this, &QAbstractButton::pressed, this, [this] { setRowPressed(true); });
    connect(this, &QAbstractButton::released, this, [this] { setRowPressed(false); });
    connect(this, &QAbstractButton::clicked, this, [this] {
        if (onTap_) {
            // A copy: the tap may rebuild the screen that holds this row.
            std::function<void()> tap = onTap_;
            tap();
        }
    });
}

// An empty function takes away the hand cursor and keyboard focus along with the tap; the input
// handlers test onTap_ themselves.
void SettingsNavRowBase::setOnTap(std::function<void()> onTap)
{
    onTap_ = std::move(onTap);
    setCursor(onTap_ ? Qt::PointingHandCursor : Qt::ArrowCursor);
    setFocusPolicy(onTap_ ? Qt::StrongFocus : Qt::NoFocus);
}

void SettingsNavRowBase::setInsets(const QMargins& insets)
{
    content_->setContentsMargins(insets);
}

// The layout's height counts once it passes kMinHeight: 40 px of content still gives 48, while a
// 56 px avatar with 16 px insets gives 88.
QSize SettingsNavRowBase::sizeHint() const
{
    const QSize s = content_->sizeHint();
    return {s.width(), std::max(kMinHeight, s.height())};
}

QSize SettingsNavRowBase::minimumSizeHint() const
{
    const QSize s = content_->minimumSize();
    return {s.width(), std::max(kMinHeight, s.height())};
}

// Without a tap the request becomes false instead of being dropped, so a row that loses its tap
// while held down can still clear its background. The group index is looked up on each change
// rather than stored.
void SettingsNavRowBase::setRowPressed(bool pressed)
{
    if (!onTap_)
        pressed = false;
    if (pressed_ == pressed)
        return;
    pressed_ = pressed;
    int index = 0;
    if (SettingsGroup* group = SettingsGroup::groupOf(this, &index))
        group->setPressed(index, pressed);
    else
        fade_->setPressed(pressed);
    update();
}

double SettingsNavRowBase::pressLevel() const
{
    return fade_->level();
}

void SettingsNavRowBase::mousePressEvent(QMouseEvent* event)
{
    // Set here as well as in focusInEvent, because a press on a row that already has keyboard
    // focus brings no new focus event and the ring would stay on.
    pointerInitiated_ = true;
    if (!onTap_)
        return;
    QAbstractButton::mousePressEvent(event);
    update();
}

void SettingsNavRowBase::keyPressEvent(QKeyEvent* event)
{
    // A key press after a mouse click means the keyboard is in use, so the ring appears from then
    // on although focus never moved.
    if (pointerInitiated_) {
        pointerInitiated_ = false;
        update();
    }
    // Repeats are filtered out, so holding Enter fires once. Return straight after click(), which
    // may have deleted the row.
    if (onTap_ && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && !event->isAutoRepeat()) {
        click();
        return;
    }
    QAbstractButton::keyPressEvent(event);
}

void SettingsNavRowBase::focusInEvent(QFocusEvent* event)
{
    if (event->reason() == Qt::MouseFocusReason)
        pointerInitiated_ = true;
    QAbstractButton::focusInEvent(event);
    update();
}

void SettingsNavRowBase::focusOutEvent(QFocusEvent* event)
{
    pointerInitiated_ = false;
    QAbstractButton::focusOutEvent(event);
    update();
}

void SettingsNavRowBase::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const double radius = borderRadius_ > 0 ? borderRadius_ : 6;
    const bool inGroup = SettingsGroup::groupOf(this) != nullptr;
    if (!inGroup && fade_->level() > 0) {
        p.setPen(Qt::NoPen);
        p.setBrush(fade_->color());
        p.drawRoundedRect(QRectF(rect()), radius, radius);
    }
    if (showsFocusRing()) {
        QColor fill = kFocusGreen;
        fill.setAlphaF(0.08);
        p.setPen(QPen(kFocusGreen, 1.5));
        p.setBrush(fill);
        // Inset by 1 px so the 1.5 px pen, reaching 0.75 px outward, stays inside the widget.
        p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), radius, radius);
    }
}

SettingsNavRow::SettingsNavRow(SettingsNavRowOptions o, QWidget* parent) : SettingsNavRowBase(parent)
{
    setObjectName(QStringLiteral("settingsNavRow"));
    QHBoxLayout* row = contentLayout();
    const QColor iconColor = o.destructive ? kDestructive : kRowIconGrey;
    if (o.icon != SettingsIcon::none)
        row->addWidget(new SettingsIconView(o.icon, 22, iconColor, this), 0, Qt::AlignVCenter);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->setContentsMargins(0, 8, 0, 8);
    title_ = roleLabel(o.title, SettingsTextRole::labelLarge, this, o.destructive ? std::optional<QColor>(kDestructive) : std::nullopt);
    title_->setObjectName(QStringLiteral("settingsNavRowTitle"));
    texts->addWidget(title_);
    if (!o.subtitle.isEmpty()) {
        AppElidedLabel* sub = roleLabel(o.subtitle, SettingsTextRole::bodySmall, this);
        sub->setObjectName(QStringLiteral("settingsNavRowSubtitle"));
        texts->addWidget(sub);
    }
    row->addLayout(texts, 1);
    // Decided once, before onTap is moved away below: a later setOnTap neither adds nor removes
    // the chevron.
    const bool chevron = o.onTap && o.showChevron;
    if (o.trailing || chevron) {
        auto* end = new QHBoxLayout;
        end->setSpacing(4);
        if (o.trailing) {
            o.trailing->setParent(this);
            end->addWidget(o.trailing, 0, Qt::AlignVCenter);
        }
        if (chevron) {
            chevron_ = new RowChevron(this);
            end->addWidget(chevron_, 0, Qt::AlignVCenter);
        }
        row->addLayout(end);
    }
    setOnTap(std::move(o.onTap));
    setAccessibleName(o.title);
}

QString SettingsNavRow::title() const
{
    return title_->text();
}

void SettingsNavRow::setTitle(const QString& title)
{
    title_->setText(title);
    setAccessibleName(title);
}

bool SettingsNavRow::chevronShown() const
{
    return chevron_ != nullptr;
}

SettingsAvatarNavRow::SettingsAvatarNavRow(SettingsProfileAvatar* avatar, const QString& title, const QString& subtitle,
                                           std::function<void()> onTap, QWidget* parent)
    : SettingsNavRowBase(parent)
{
    setObjectName(QStringLiteral("settingsAvatarNavRow"));
    QHBoxLayout* row = contentLayout();
    row->setSpacing(14);
    avatar->setParent(this);
    // Makes the avatar part of the row's target: presses go to the row, so a callback given to the
    // avatar itself is not reached by the mouse.
    avatar->setAttribute(Qt::WA_TransparentForMouseEvents);
    row->addWidget(avatar, 0, Qt::AlignVCenter);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(4);
    texts->addStretch(1);
    title_ = roleLabel(title, SettingsTextRole::titleSmall, this);
    title_->setObjectName(QStringLiteral("accountTitle"));
    subtitle_ = roleLabel(subtitle, SettingsTextRole::bodySmall, this);
    subtitle_->setObjectName(QStringLiteral("accountSubtitle"));
    texts->addWidget(title_);
    texts->addWidget(subtitle_);
    texts->addStretch(1);
    row->addLayout(texts, 1);
    row->addWidget(new RowChevron(this), 0, Qt::AlignVCenter);
    setInsets(QMargins(16, 16, 16, 16));
    setOnTap(std::move(onTap));
    setAccessibleName(title);
}

QString SettingsAvatarNavRow::title() const
{
    return title_->text();
}

QString SettingsAvatarNavRow::subtitle() const
{
    return subtitle_->text();
}

// The label side, with icon and help, claims its natural width up to 55 %; the control gets what
// is left after the gap, up to the same cap; the label slot then takes the remainder. At width 400
// a 300 px label with an icon needs 326, is capped at 220 and leaves the control 400 - 220 - 12 =
// 168. With a 100 px label and no icon, 288 is left, so the control stops at 220 and the label
// slot grows to 168.
AppSettingRowSplit AppSettingRow::split(int width, int labelWidth, bool hasIcon, bool hasHelp)
{
    const double w = std::max(0, width);
    const double natural = labelWidth + (hasIcon ? kIconExtra : 0) + (hasHelp ? kHelpExtra : 0);
    const double cap = std::floor(0.55 * w + 1e-6);
    const double c = std::clamp(natural, 0.0, cap);
    const double control = std::clamp(w - c - kGap, 0.0, cap);
    // Whole pixels; the epsilon keeps 0.55 * 400 from landing a hair over 220.
    const int controlSlot = int(std::floor(control + 1e-6));
    // The gap may not fit in a very narrow row: width 10 gives 10 - 0 - 12, so both slots end at
    // 0.
    return {std::max(0, int(w) - controlSlot - kGap), controlSlot};
}

AppSettingRow::AppSettingRow(AppSettingRowOptions options, QWidget* parent) : QWidget(parent), options_(std::move(options))
{
    setObjectName(QStringLiteral("appSettingRow"));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    if (options_.icon != SettingsIcon::none)
        icon_ = new SettingsIconView(options_.icon, 20, kRowIconGrey, this);
    label_ = roleLabel(options_.label, SettingsTextRole::labelLarge, this);
    label_->setObjectName(QStringLiteral("appSettingRowLabel"));
    if (!options_.helpText.isEmpty()) {
        auto* help = new AppHelpIcon(options_.helpText, 16, QColor(0x94, 0xA3, 0xB8), this);
        help->setObjectName(QStringLiteral("appSettingRowHelp"));
        help_ = help;
    }
    // child_ is never null: without a control an empty widget takes its place, so sizing and
    // placing need no checks. The row becomes the control's parent.
    child_ = options_.child ? options_.child : new QWidget(this);
    child_->setParent(this);
    setAccessibleName(options_.label);
}

QString AppSettingRow::label() const
{
    return label_->text();
}

AppSettingRowSplit AppSettingRow::currentSplit() const
{
    return split(width(), label_->fontMetrics().horizontalAdvance(options_.label), icon_ != nullptr, help_ != nullptr);
}

QSize AppSettingRow::sizeHint() const
{
    const QSize c = child_->sizeHint();
    return {label_->fontMetrics().horizontalAdvance(options_.label) + c.width() + 80, std::max(48, c.height() + 12)};
}

QSize AppSettingRow::minimumSizeHint() const
{
    // Leaves the label out of the minimum, so a long text can't keep the row from shrinking;
    // place() gives it less room instead.
    return {120, std::max(48, child_->minimumSizeHint().height() + 12)};
}

void AppSettingRow::resizeEvent(QResizeEvent*)
{
    place();
}

// No layout manages the children, so each resize sets their geometry here. At width 400, with an
// icon and a 300 px label, the label starts at 26 and gets 220 - 26 = 194 px.
void AppSettingRow::place()
{
    const AppSettingRowSplit s = currentSplit();
    const int h = height();
    int x = 0;
    if (icon_) {
        icon_->move(0, (h - icon_->height()) / 2);
        x = kIconExtra;
    }
    const int labelRoom = std::max(0, s.labelSlot - x - (help_ ? kHelpExtra : 0));
    const int natural = label_->fontMetrics().horizontalAdvance(options_.label) + 2;
    const int labelWidth = std::min(labelRoom, natural);
    const int labelHeight = label_->sizeHint().height();
    label_->setGeometry(x, (h - labelHeight) / 2, labelWidth, labelHeight);
    // Help follows the end of the label text, not of its slot; its 4 px gap and 16 px size fit in
    // the 22 px of kHelpExtra kept back above.
    if (help_)
        help_->setGeometry(x + labelWidth + 4, (h - 16) / 2, 16, 16);
    const QSize hint = child_->sizeHint();
    // The slot is a ceiling: a 36 px switch in a 168 px slot stays 36 wide and sits flush right at
    // x = 364. A control without a size hint reports -1 and ends up 0 wide.
    const int cw = std::min(s.controlSlot, std::max(hint.width(), 0));
    const int ch = std::min(h, std::max(hint.height(), 1));
    child_->setGeometry(width() - cw, (h - ch) / 2, cw, ch);
}

SettingsSwitch::SettingsSwitch(QWidget* parent) : QAbstractButton(parent)
{
    setObjectName(QStringLiteral("settingsSwitch"));
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setFixedSize(sizeHint());
}

void SettingsSwitch::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF track = QRectF(rect()).adjusted(1, 1, -1, -1);
    QColor on(0x22, 0xC5, 0x5E), off(0xCB, 0xD5, 0xE1);
    QColor fill = isChecked() ? on : off;
    if (!isEnabled())
        fill.setAlphaF(0.45);
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawRoundedRect(track, track.height() / 2, track.height() / 2);
    const double d = track.height() - 4;
    // At 36 x 22 the track is 34 x 20 and the knob 16 wide: its left edge is at 3 when off and at
    // 35 - 2 - 16 = 17 when on.
    const double x = isChecked() ? track.right() - 2 - d : track.left() + 2;
    p.setBrush(isEnabled() ? QColor(Qt::white) : QColor(0xF8, 0xFA, 0xFC));
    p.drawEllipse(QRectF(x, track.top() + 2, d, d));
    if (hasFocus()) {
        p.setPen(QPen(QColor(0x22, 0xC5, 0x5E, 120), 1.2));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), height() / 2.0, height() / 2.0);
    }
}

AppSettingToggleRow::AppSettingToggleRow(AppSettingToggleRowOptions o, QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("appSettingToggleRow"));
    switch_ = new SettingsSwitch;
    if (!o.switchKey.isEmpty())
        switch_->setObjectName(o.switchKey);
    switch_->setChecked(o.value);
    switch_->setEnabled(static_cast<bool>(o.onChanged));
    switch_->setAccessibleName(o.label);
    if (o.onChanged) {
        auto onChanged = o.onChanged;
        // Fixed when the row is built: a row made with value true calls back with false on each
        // click.
        const bool shown = o.value;
        // The switch shows the setting, not the click: the screen moves it when the value changes.
        connect(switch_, &QAbstractButton::clicked, this, [this, onChanged, shown] {
            // The button has already flipped itself when clicked arrives, so this flips it back.
            // setChecked() emits toggled, not clicked, so the handler isn't entered again.
            switch_->setChecked(shown);
            std::function<void(bool)> call = onChanged;
            call(!shown);
        });
    }
    QWidget* control = switch_;
    if (o.action) {
        // The row takes a single control, so switch and action share a plain widget; adding them
        // to its layout also makes it their parent.
        control = new QWidget;
        auto* pair = new QHBoxLayout(control);
        pair->setContentsMargins(0, 0, 0, 0);
        pair->setSpacing(8);
        if (o.actionPlacement == AppSettingToggleActionPlacement::leading) {
            pair->addWidget(o.action);
            pair->addWidget(switch_);
        } else {
            pair->addWidget(switch_);
            pair->addWidget(o.action);
        }
    }
    row_ = new AppSettingRow({o.icon, o.label, control, o.helpText}, this);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(row_);
    if (o.supportingText) {
        o.supportingText->setParent(this);
        column->addWidget(o.supportingText);
        column->addSpacing(8);
    }
}

bool AppSettingToggleRow::value() const
{
    return switch_->isChecked();
}

SettingsSectionLabel::SettingsSectionLabel(const QString& label, QWidget* parent) : QLabel(label, parent)
{
    // Shows markup characters in a label as they are instead of letting QLabel detect rich text.
    setTextFormat(Qt::PlainText);
    setObjectName(QStringLiteral("settingsSectionLabel"));
    SettingsTypography::apply(this, SettingsTextRole::titleSmall);
    setContentsMargins(4, 8, 4, 8);
}

SettingsIconActionButton::SettingsIconActionButton(const QString& label, SettingsIcon icon, std::function<void()> onPressed, bool busy,
                                                   QWidget* parent)
    : QAbstractButton(parent), icon_(icon), busy_(busy), spin_(new SpinnerAnimation(this))
{
    setObjectName(QStringLiteral("settingsIconActionButton"));
    setAccessibleName(label);
    setFixedSize(32, 32);
    setCursor(Qt::PointingHandCursor);
    connect(this, &QAbstractButton::clicked, this, [this] {
        if (onPressed_ && !busy_) {
            std::function<void()> call = onPressed_;
            call();
        }
    });
    // Goes through sync(), which needs spin_ already built, so enabled state and spinner match
    // from the start.
    setOnPressed(std::move(onPressed));
}

void SettingsIconActionButton::setOnPressed(std::function<void()> onPressed)
{
    onPressed_ = std::move(onPressed);
    sync();
}

void SettingsIconActionButton::setBusy(bool busy)
{
    busy_ = busy;
    sync();
}

// Both setters end here, which keeps enabled state, spinner and picture in line with the fields.
// Clearing busy on a button without a callback leaves it disabled.
void SettingsIconActionButton::sync()
{
    setEnabled(onPressed_ && !busy_);
    spin_->setActive(busy_);
    update();
}

void SettingsIconActionButton::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (isEnabled() && (underMouse() || isDown())) {
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0, 0, 0, isDown() ? 22 : 10));
        p.drawRoundedRect(QRectF(rect()), 8, 8);
    }
    QColor c(0x47, 0x55, 0x69);
    // Busy also disables the button, but then the ring is drawn in full green; fading is for a
    // button with no callback.
    if (!isEnabled() && !busy_)
        c.setAlphaF(0.35);
    if (busy_)
        paintCircularSpinner(p, QRectF(8, 8, 16, 16), 2, QColor(0x22, 0xC5, 0x5E), spin_->phase());
    else
        paintSettingsIcon(p, QRectF(7, 7, 18, 18), icon_, c);
}

} // namespace tallisk
