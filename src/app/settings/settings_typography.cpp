/*
 * Maps each settings text role to a size, weight and colour and puts them on widgets. style() is
 * the single table; font() and color() read from it, apply() sets both on a widget, and
 * plainLabel() builds a label through apply().
 */
#include "app/settings/settings_typography.h"

#include "platform/outside_text.h"

#include <QtWidgets/QLabel>

#include <QtWidgets/QWidget>

namespace tallisk {

namespace {

// The top byte is alpha, so FF makes both colours opaque; fromRgba() keeps that byte.
constexpr QRgb kInk = 0xFF4E5067;
constexpr QRgb kMuted = 0xFF94A3B8;

} // namespace

SettingsTextStyle SettingsTypography::style(SettingsTextRole role)
{
    // A role with std::nullopt takes the colour around it, which color() fills in.
    switch (role) {
    case SettingsTextRole::titleLarge: return {16, 600, 1.25, std::nullopt};
    case SettingsTextRole::titleMedium: return {14, 500, 1.25, QColor::fromRgba(kInk)};
    case SettingsTextRole::titleSmall: return {14, 600, 1.3, std::nullopt};
    case SettingsTextRole::bodyLarge: return {13, 400, 1.4, QColor::fromRgba(kInk)};
    case SettingsTextRole::bodyMedium: return {13, 400, 1.4, QColor::fromRgba(kInk)};
    case SettingsTextRole::bodySmall: return {12, 400, 1.4, QColor::fromRgba(kMuted)};
    case SettingsTextRole::labelLarge: return {13, 500, 1.4, std::nullopt};
    case SettingsTextRole::labelMedium: return {12, 400, 1.4, QColor::fromRgba(kMuted)};
    case SettingsTextRole::labelSmall: return {11, 600, 1.3, std::nullopt};
    }
    // Reached only by a value outside the enum; it yields the struct's defaults of 13 pixels and
    // weight 400.
    return {};
}

QFont SettingsTypography::font(SettingsTextRole role, const QFont& base)
{
    const SettingsTextStyle s = style(role);
    QFont f = base;
    f.setPixelSize(s.pixelSize);
    f.setWeight(QFont::Weight(s.weight));
    return f;
}

QColor SettingsTypography::color(SettingsTextRole role, const QColor& inherited)
{
    return style(role).color.value_or(inherited);
}

void SettingsTypography::apply(QWidget* widget, SettingsTextRole role)
{
    widget->setFont(font(role, widget->font()));
    QPalette pal = widget->palette();
    // The widget's present colour serves as the inherited one, so a role without a colour, such as
    // titleLarge, leaves WindowText as it was.
    const QColor c = color(role, pal.color(QPalette::WindowText));
    pal.setColor(QPalette::WindowText, c);
    pal.setColor(QPalette::Text, c);
    widget->setPalette(pal);
}

// The call inside is qualified because the bare name would find this class's own overloads.
QLabel* SettingsTypography::plainLabel(const QString& text, SettingsTextRole role, std::optional<QColor> color)
{
    // Settings pages list what servers, plugins and projects call themselves.
    QLabel* label = ::tallisk::plainLabel(text);
    label->setWordWrap(true);
    apply(label, role);
    // Comes after apply(), which would otherwise overwrite the given colour with the role's.
    if (color) {
        QPalette p = label->palette();
        p.setColor(QPalette::WindowText, *color);
        label->setPalette(p);
    }
    return label;
}

} // namespace tallisk
