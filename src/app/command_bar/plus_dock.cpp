/*
 * Builds the grid of composer actions and the button that records while it is held. The grid keeps
 * its actions and tiles in parallel lists, so one index serves for the click, the picked signal
 * and the label. The button turns mouse events and a single-shot timer into callbacks: start when
 * the hold has lasted long enough, then either end on release or cancel on hiding. Its recording
 * and busy states come from outside through setState.
 */
#include "app/command_bar/plus_dock.h"

#include "app/command_bar/composer_voice_clip.h"
#include "app/components/app_glyphs.h"
#include "utils/i18n/i18n.h"

#include <QtGui/QGuiApplication>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtGui/QStyleHints>
#include <QtWidgets/QGridLayout>
#include <QtWidgets/QToolButton>

namespace tallisk {

namespace {
// The same number as the tiles' fixed width in the constructor; the two must change together or
// labels are cut at the wrong place.
constexpr int kLabelWidth = 68;
}

PlusDockPanel::PlusDockPanel(QList<CommandBarPlusAction> actions, QWidget* parent)
    : QWidget(parent), actions_(std::move(actions))
{
    setObjectName(QStringLiteral("plus-panel"));
    auto* grid = new QGridLayout(this);
    for (int i = 0; i < actions_.size(); ++i) {
        auto* tile = new QToolButton(this);
        tile->setObjectName("plus-action-" + actions_[i].label);
        tile->setIcon(actions_[i].icon);
        tile->setIconSize(QSize(22, 22));
        tile->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
        tile->setFixedWidth(68);
        QFont font = tile->font();
        font.setPixelSize(11);
        // Set before retranslate runs, which measures the labels with the tile's own font.
        tile->setFont(font);
        tiles_ << tile;
        // The index is captured by value and picked goes out before the action runs. An action
        // without a callback still emits picked.
        connect(tile, &QToolButton::clicked, this, [this, i] {
            Q_EMIT picked(i);
            if (actions_[i].onTap)
                actions_[i].onTap();
        });
        // Five tiles to a row: index 7 goes to row 1, column 2.
        grid->addWidget(tile, i / 5, i % 5, Qt::AlignTop | Qt::AlignLeft);
    }
    // The empty row after the last one takes the spare height, so the tiles stay at the top.
    grid->setRowStretch(grid->rowCount(), 1);
    retranslate();
    watchI18n(this, [this] { retranslate(); });
}

void PlusDockPanel::retranslate()
{
    for (int i = 0; i < tiles_.size(); ++i) {
        // One line under the tile, cut where it does not fit.
        const QString label = I(actions_[i].label);
        const QString shown = tiles_[i]->fontMetrics().elidedText(label, Qt::ElideRight, kLabelWidth);
        tiles_[i]->setText(shown);
        tiles_[i]->setToolTip(shown != label ? label : QString());
    }
}

CommandBarPlusAction PlusDockPanel::permissionsAction(std::function<void()> open)
{
    // The label is only marked for the catalog here; retranslate does the translating.
    return {appGlyphIcon(AppGlyph::shield), I18N_NOOP(QStringLiteral("Permissions")), std::move(open)};
}

HoldToTalkButton::HoldToTalkButton(std::function<void()> onStart, std::function<void()> onEnd,
                                   std::function<void()> onCancel, QWidget* parent)
    : QAbstractButton(parent), onStart_(std::move(onStart)), onEnd_(std::move(onEnd)), onCancel_(std::move(onCancel)),
      longPress_(new DelayTimer(this))
{
    setObjectName(QStringLiteral("hold-to-talk"));
    longPress_->setSingleShot(true);
    longPress_->setInterval(QGuiApplication::styleHints()->mousePressAndHoldInterval());
    connect(longPress_, &DelayTimer::timeout, this, [this] {
        // The button may have become busy since the press, as setState does not stop the timer.
        if (!pressing_ || busy_)
            return;
        // Set before the callback, so that hiding the button from within it already counts as a
        // cancel.
        longPressed_ = true;
        if (onStart_)
            onStart_();
    });
    setText(label());
}

void HoldToTalkButton::setState(bool recording, bool busy)
{
    recording_ = recording;
    busy_ = busy;
    setText(label());
    update();
}

QString HoldToTalkButton::label() const
{
    return holdToTalkLabel(busy_, recording_);
}

// The base class is not called, so a mouse press does not lead to the usual clicked signal.
void HoldToTalkButton::mousePressEvent(QMouseEvent* event)
{
    if (busy_ || event->button() != Qt::LeftButton)
        return;
    pressing_ = true;
    longPressed_ = false;
    longPress_->start();
}

void HoldToTalkButton::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton || !pressing_)
        return;
    pressing_ = false;
    longPress_->stop();
    // A release before the hold time sends nothing. The flag is cleared before the callback, so
    // hiding the button inside onEnd_ does not cancel as well. Being busy is not checked: a
    // recording that was started still gets its end.
    if (std::exchange(longPressed_, false) && onEnd_)
        onEnd_();
}

// Hiding in the middle of a hold means no release can be relied on, so a started recording is
// cancelled here.
void HoldToTalkButton::hideEvent(QHideEvent* event)
{
    longPress_->stop();
    pressing_ = false;
    if (std::exchange(longPressed_, false) && onCancel_)
        onCancel_();
    QAbstractButton::hideEvent(event);
}

void HoldToTalkButton::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor green(0x22, 0xC5, 0x5E);
    QColor fill = Qt::white;
    QColor border(0xDA, 0xDC, 0xE0);
    QColor text(0x47, 0x55, 0x69);
    if (recording_) {
        fill = green;
        fill.setAlphaF(0.12);
        border = green;
        text = QColor(0x16, 0xA3, 0x4A);
    }
    p.setPen(QPen(border, 1));
    p.setBrush(fill);
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 17, 17);
    QFont f = font();
    f.setPixelSize(14);
    f.setWeight(QFont::Medium);
    p.setFont(f);
    p.setPen(text);
    p.drawText(rect(), Qt::AlignCenter, label());
}

} // namespace tallisk
