/*
 * Sizes and paints the kit's push button and decides when it can be pressed. The setters store
 * their state and ask for a repaint, and those that can change the width also call
 * updateGeometry(). The owner's switch, the action and the loading flag meet in applyEnabled();
 * the isEnabled() it sets then steers both colour methods and paintEvent(). sizeHint() and
 * paintEvent() measure the same shownLabel() and leading box, so the two must change together or
 * the label no longer fits.
 */
#include "app/components/app_action_button.h"

#include "platform/outside_text.h"

#include "app/components/app_colors.h"
#include "app/components/app_control_metrics.h"
#include "app/components/spinner_glyph.h"

#include <QtGui/QPainter>
#include <QtGui/QPainterPath>

namespace tallisk {

using namespace AppColors;

QString toString(AppActionKind kind)
{
    // Indexed by the enumerator's value, so the names must stay in the order of AppActionKind.
    static const char* names[] = {"primary", "secondary", "text"};
    return QStringLiteral("AppActionKind.") + QLatin1String(names[int(kind)]);
}

AppActionButton::AppActionButton(const QString& label, AppActionKind kind, QWidget* parent)
    : QAbstractButton(parent), kind_(kind)
{
    setText(label);
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setFont(AppControlStyles::resolve(appActionButtonStyle().text).font());
    spin_ = new SpinnerAnimation(this);
    // action_ is read at the click, not captured, so onPressed() can replace it at any time; the
    // test keeps an empty function from being called, which would throw.
    connect(this, &QAbstractButton::clicked, this, [this] {
        if (action_ && !loading_)
            action_();
    });
    applyEnabled();
}

QString AppActionButton::shownLabel() const
{
    // A label may carry a name (a server's, an option the model wrote): drawn with its hidden
    // characters as markers and bounded, as a plain label draws it.
    return shownPlainText(text());
}

void AppActionButton::applyEnabled()
{
    const bool enabled = ownerEnabled_ && action_ && !loading_;
    // The base class is named on purpose: the button's own setEnabled() would overwrite
    // ownerEnabled_ and call back here without end.
    QAbstractButton::setEnabled(enabled);
    setCursor(enabled ? Qt::PointingHandCursor : Qt::ArrowCursor);
    update();
}

void AppActionButton::setEnabled(bool enabled)
{
    // Stored apart from the result: after setEnabled(false), a setLoading(true) and
    // setLoading(false) still leave the button disabled.
    ownerEnabled_ = enabled;
    applyEnabled();
}

AppActionButton& AppActionButton::setLoading(bool loading)
{
    loading_ = loading;
    // While loading the button has no press action, so it shows its disabled look.
    applyEnabled();
    spin_->setActive(loading);
    updateGeometry();
    update();
    return *this;
}

AppActionButton& AppActionButton::setIcon(std::optional<AppGlyph> glyph)
{
    glyph_ = glyph;
    updateGeometry();
    update();
    return *this;
}

AppActionButton& AppActionButton::setDestructive(bool destructive)
{
    destructive_ = destructive;
    update();
    return *this;
}

AppActionButton& AppActionButton::onPressed(std::function<void()> action)
{
    action_ = std::move(action);
    applyEnabled();
    return *this;
}

QColor AppActionButton::backgroundColor() const
{
    // Outlined and text buttons leave here, so destructive_ has no effect on them.
    if (kind_ != AppActionKind::primary)
        return hovered_ && isEnabled() ? color(fill, 0.5) : QColor(Qt::transparent);
    const QColor base = color(destructive_ ? danger : primaryGreen);
    if (!isEnabled())
        return color(ink, 0.12);
    return hovered_ ? base.darker(106) : base;
}

QColor AppActionButton::foregroundColor() const
{
    if (!isEnabled())
        return color(ink, 0.38);
    switch (kind_) {
    case AppActionKind::primary: return color(white);
    case AppActionKind::secondary: return color(ink);
    case AppActionKind::text: return color(deepGreen);
    }
    return color(ink);
}

QSize AppActionButton::sizeHint() const
{
    const auto st = appActionButtonStyle();
    const auto& m = AppControlMetrics::of();
    // With a padding of 12 and a 16 px icon, a 50 px label asks for 74, or 94 with the leading
    // box.
    int w = fontMetrics().horizontalAdvance(shownLabel()) + 2 * st.padding.width();
    if (hasLeadingBox())
        w += int(m.controlIconSize) + 4;
    return {std::max(w, st.minimumSize.width()), std::max(int(m.controlHeight), st.minimumSize.height())};
}

void AppActionButton::paintEvent(QPaintEvent*)
{
    const auto st = appActionButtonStyle();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The half-pixel inset centres the 1 px outline on whole pixels, so antialiasing does not
    // smear it over two.
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setBrush(backgroundColor());
    if (kind_ == AppActionKind::secondary)
        p.setPen(QPen(isEnabled() ? color(hairline) : color(hairline, 0.5), 1));
    else
        p.setPen(Qt::NoPen);
    p.drawRoundedRect(r, st.radius, st.radius);
    if (hasFocus() && isEnabled()) {
        p.setPen(QPen(color(primaryGreen, 0.5), 1.5));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(r.adjusted(1, 1, -1, -1), st.radius - 1, st.radius - 1);
    }

    const double icon = AppControlMetrics::of().controlIconSize;
    const int textW = fontMetrics().horizontalAdvance(shownLabel());
    const double contentW = textW + (hasLeadingBox() ? icon + 4 : 0);
    double x = (width() - contentW) / 2;
    const QColor fg = foregroundColor();
    // The spinner takes the glyph's place in an equal box, so a button with an icon keeps its
    // width while it loads.
    if (loading_) {
        paintCircularSpinner(p, QRectF(x, (height() - icon) / 2, icon, icon), 2, fg, spin_->phase());
        x += icon + 4;
    } else if (glyph_) {
        paintAppGlyph(p, QRectF(x, (height() - icon) / 2, icon, icon), *glyph_, fg);
        x += icon + 4;
    }
    p.setPen(fg);
    p.drawText(QRectF(x, 0, textW + 1, height()), Qt::AlignVCenter | Qt::AlignLeft, shownLabel());
}

void AppActionButton::enterEvent(QEnterEvent*)
{
    hovered_ = true;
    update();
}

void AppActionButton::leaveEvent(QEvent*)
{
    hovered_ = false;
    update();
}

} // namespace tallisk
