/*
 * Draws a column of rows as one rounded card and fades a row's background in and out with its
 * press. Each row sits in a holder widget, and the holder's index ties together the layout, the
 * pressed set and the fades. setPressed records the press and starts that row's fade; the fade's
 * steps ask the group to repaint, and paintEvent reads the levels back.
 */
#include "app/settings/settings_group.h"

#include "app/settings/settings_scaffold.h"

#include <QtCore/QVariantAnimation>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace tallisk {

SettingsPressFade::SettingsPressFade(QWidget* owner) : QObject(owner), owner_(owner), animation_(new QVariantAnimation(this))
{
    animation_->setDuration(kDurationMs);
    connect(animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        level_ = v.toDouble();
        owner_->update();
    });
}

void SettingsPressFade::setPressed(bool pressed)
{
    const double target = pressed ? 1.0 : 0.0;
    // The new run starts from the level reached so far, so there is no jump: a release at 0.5 goes
    // from 0.5 to 0 in 200 * 0.5 = 100 ms.
    animation_->stop();
    if (level_ == target)
        return;
    // A reversal midway takes only the share of the time that is left to undo.
    animation_->setDuration(std::max(1, int(kDurationMs * std::abs(target - level_))));
    animation_->setStartValue(level_);
    animation_->setEndValue(target);
    animation_->start();
}

bool SettingsPressFade::isRunning() const
{
    return animation_->state() == QAbstractAnimation::Running;
}

QColor SettingsPressFade::color() const
{
    QColor c = SettingsGroup::pressedColor();
    c.setAlphaF(float(level_));
    return c;
}

SettingsGroup::SettingsGroup(const QList<QWidget*>& rows, QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("settingsGroup"));
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(0);
    for (QWidget* row : rows)
        addRow(row);
}

void SettingsGroup::addRow(QWidget* row)
{
    // The holder carries the side inset, so its own geometry spans the card and a pressed
    // background reaches both edges.
    auto* holder = new QWidget(this);
    holder->setObjectName(QStringLiteral("settingsGroupRow"));
    // Read before holders_ grows, so it equals the position the holder is about to take.
    holder->setProperty("settingsGroupRowIndex", int(holders_.size()));
    auto* box = new QVBoxLayout(holder);
    box->setContentsMargins(kRowInset, 0, kRowInset, 0);
    box->setSpacing(0);
    box->addWidget(row);
    holders_ << holder;
    layout_->addWidget(holder);
}

QWidget* SettingsGroup::row(int index) const
{
    if (index < 0 || index >= holders_.size())
        return nullptr;
    QLayoutItem* item = holders_[index]->layout()->itemAt(0);
    return item ? item->widget() : nullptr;
}

void SettingsGroup::setPressed(int index, bool pressed)
{
    const bool had = pressed_.contains(index);
    if (had == pressed)
        return;
    if (pressed)
        pressed_.insert(index);
    else
        pressed_.remove(index);
    // The reference lets a new fade fill its own slot. A release keeps the entry, as the fade-out
    // still needs it.
    SettingsPressFade*& fade = fades_[index];
    if (!fade)
        fade = new SettingsPressFade(this);
    fade->setPressed(pressed);
    // The dividers change length at once, whatever the fade does.
    update();
}

double SettingsGroup::pressLevel(int index) const
{
    const SettingsPressFade* fade = fades_.value(index);
    return fade ? fade->level() : 0.0;
}

int SettingsGroup::dividerInset(int index) const
{
    // Divider i lies between rows i and i + 1, so pressing row 2 widens dividers 1 and 2.
    return pressed_.contains(index) || pressed_.contains(index + 1) ? 0 : kDividerInset;
}

SettingsGroup* SettingsGroup::groupOf(const QWidget* widget, int* index)
{
    // Starts at the widget itself, and the innermost group wins when groups are nested.
    for (const QWidget* w = widget; w; w = w->parentWidget()) {
        const QVariant i = w->property("settingsGroupRowIndex");
        if (i.isValid()) {
            if (auto* group = qobject_cast<SettingsGroup*>(w->parentWidget())) {
                if (index)
                    *index = i.toInt();
                return group;
            }
        }
    }
    return nullptr;
}

QColor SettingsGroup::pressedColor()
{
    return QColor(0xE5, 0xE7, 0xEB);
}

void SettingsGroup::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(rect()), SettingsCard::kRadius, SettingsCard::kRadius);
    // Keeps row backgrounds and dividers inside the rounded corners.
    p.setClipPath(clip);
    p.fillRect(rect(), SettingsCard::fillColor());
    for (auto it = fades_.constBegin(); it != fades_.constEnd(); ++it)
        if (it.key() >= 0 && it.key() < holders_.size() && it.value()->level() > 0)
            p.fillRect(holders_[it.key()]->geometry(), it.value()->color());
    p.setRenderHint(QPainter::Antialiasing, false);
    p.setPen(QColor(0xE2, 0xE4, 0xE9));
    // Stops one short, so the last row has no divider.
    for (int i = 0; i + 1 < holders_.size(); ++i) {
        const int inset = dividerInset(i);
        const int y = holders_[i + 1]->geometry().top();
        p.drawLine(inset, y, width() - 1 - inset, y);
    }
}

} // namespace tallisk
