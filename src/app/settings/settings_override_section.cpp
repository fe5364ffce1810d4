/*
 * Draws an expandable card: a tappable title row above content handed in by the caller, with an
 * optional greyed-out state. A tap on the header calls back into the section, and setExpanded
 * moves the flag, the content's visibility and the arrow together. A title with its own callback
 * keeps its taps; otherwise they pass on to the header. Disabling is settled in the constructor,
 * which takes input away from the content and installs an effect that filters the rendered card.
 */
#include "app/settings/settings_override_section.h"

#include "app/settings/settings_icons.h"
#include "app/settings/settings_scaffold.h"
#include "app/settings/settings_typography.h"
#include "platform/outside_text.h"
#include "utils/i18n/i18n.h"

#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtWidgets/QGraphicsEffect>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

#include <cmath>

namespace tallisk {

namespace {

class GreyscaleEffect : public QGraphicsEffect {
public:
    using QGraphicsEffect::QGraphicsEffect;

protected:
    void draw(QPainter* painter) override
    {
        // The effect works on the finished rendering of the section and its children, so none of
        // them needs a disabled look of its own.
        QPoint offset;
        const QPixmap source = sourcePixmap(Qt::DeviceCoordinates, &offset, QGraphicsEffect::NoPad);
        const QImage grey = greyedForDisabledSection(source.toImage());
        painter->save();
        // The pixmap and its offset are already in device coordinates; a leftover world transform
        // would shift or scale them a second time.
        painter->setWorldTransform(QTransform());
        painter->drawImage(offset, grey);
        painter->restore();
    }
};

// The title row: tapping the row (not the link) opens and closes the section.
class SectionHeader : public QWidget {
public:
    explicit SectionHeader(std::function<void()> toggle) : toggle_(std::move(toggle))
    {
        setCursor(Qt::PointingHandCursor);
        setMinimumHeight(48);
    }

protected:
    void mouseReleaseEvent(QMouseEvent* event) override
    {
        // Qt sends the release to the pressed widget even after the pointer has left it, so
        // dragging off the row cancels the tap.
        if (rect().contains(event->position().toPoint()))
            toggle_();
    }

private:
    std::function<void()> toggle_;
};

class TitleLink : public QLabel {
public:
    TitleLink(const QString& text, std::function<void()> onTap) : QLabel(text), onTap_(std::move(onTap))
    {
        setTextFormat(Qt::PlainText);
        if (onTap_)
            setCursor(Qt::PointingHandCursor);
    }

protected:
    void mouseReleaseEvent(QMouseEvent* event) override
    {
        // The base handler leaves the event ignored for a plain label, so it travels up to the
        // header and toggles the section.
        if (!onTap_) {
            QLabel::mouseReleaseEvent(event);
            return;
        }
        // The copy keeps the callable alive if the tap destroys this label, and onTap_ with it.
        std::function<void()> tap = onTap_;
        tap();
    }

private:
    std::function<void()> onTap_;
};

} // namespace

QImage greyedForDisabledSection(const QImage& source)
{
    // Unpremultiplied 32-bit pixels make the QRgb cast valid and let alpha be scaled without
    // touching the colour. Opaque red (255, 0, 0) becomes grey 54 with alpha 140. A null image has
    // no rows and comes back null.
    QImage out = source.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < out.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(out.scanLine(y));
        for (int x = 0; x < out.width(); ++x) {
            const QRgb p = line[x];
            const int l = int(std::lround(0.2126 * qRed(p) + 0.7152 * qGreen(p) + 0.0722 * qBlue(p)));
            line[x] = qRgba(l, l, l, int(std::lround(qAlpha(p) * 0.55)));
        }
    }
    return out;
}

SettingsOverrideSection::SettingsOverrideSection(SettingsOverrideSectionOptions o, QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("settingsOverrideSection"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 0, 16, 8);
    column->setSpacing(0);
    header_ = new SectionHeader([this] { setExpanded(!expanded_); });
    header_->setObjectName(QStringLiteral("overrideSectionHeader"));
    auto* row = new QHBoxLayout(header_);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    title_ = new TitleLink(o.title, o.onTitleTap);
    title_->setObjectName(QStringLiteral("overrideSectionTitle"));
    SettingsTypography::apply(title_, SettingsTextRole::titleSmall);
    if (o.onTitleTap) {
        QPalette pal = title_->palette();
        pal.setColor(QPalette::WindowText, QColor(0x3B, 0x82, 0xF6));
        title_->setPalette(pal);
    }
    row->addWidget(title_);
    row->addStretch(1);
    if (o.overridden) {
        overridden_ = plainLabel(I(QStringLiteral("Overridden")));
        overridden_->setObjectName(QStringLiteral("overriddenMark"));
        SettingsTypography::apply(overridden_, SettingsTextRole::labelMedium);
        row->addWidget(overridden_);
    }
    arrow_ = new SettingsIconView(SettingsIcon::chevronRight, 18, QColor(0x94, 0xA3, 0xB8));
    row->addWidget(arrow_);
    column->addWidget(header_);
    // The section becomes the parent and so the owner of the content. An empty widget replaces a
    // null one, so setExpanded needs no check.
    content_ = o.content ? o.content : new QWidget;
    content_->setParent(this);
    column->addWidget(content_);
    if (o.disabled) {
        // The attribute stops the mouse for the whole subtree but not the keyboard, hence the
        // focus policy of every existing descendant. The header stays usable, so a disabled
        // section can still be opened and read.
        content_->setAttribute(Qt::WA_TransparentForMouseEvents);
        content_->setFocusPolicy(Qt::NoFocus);
        for (QWidget* w : content_->findChildren<QWidget*>())
            w->setFocusPolicy(Qt::NoFocus);
        setGraphicsEffect(new GreyscaleEffect(this));
    }
    // Comes last because it uses content_ and arrow_.
    setExpanded(o.initiallyExpanded);
}

void SettingsOverrideSection::setExpanded(bool expanded)
{
    expanded_ = expanded;
    // Hidden content takes no room in the layout, so a closed card needs only the header's height.
    content_->setVisible(expanded);
    arrow_->setRotation(expanded ? 90 : 0);
}

void SettingsOverrideSection::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(SettingsCard::fillColor());
    p.drawRoundedRect(QRectF(rect()), SettingsCard::kRadius, SettingsCard::kRadius);
}

} // namespace tallisk
