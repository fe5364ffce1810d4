#pragma once

#include <QtGui/QColor>
#include <QtGui/QFont>

#include <optional>

class QLabel;
class QWidget;

namespace tallisk {

// The text roles of every settings screen.
enum class SettingsTextRole { titleLarge, titleMedium, titleSmall, bodyLarge, bodyMedium, bodySmall, labelLarge, labelMedium, labelSmall };

struct SettingsTextStyle {
    int pixelSize = 13;
    int weight = 400;
    double lineHeight = 1.4;
    // None: the surrounding text colour.
    std::optional<QColor> color;
};

class SettingsTypography {
public:
    SettingsTypography() = delete;
    static SettingsTextStyle style(SettingsTextRole role);
    // The role's font over base (its family and the rest come from the application).
    static QFont font(SettingsTextRole role, const QFont& base);
    static QColor color(SettingsTextRole role, const QColor& inherited);
    // Sets the widget's font and text colour to the role.
    static void apply(QWidget* widget, SettingsTextRole role);
    // A wrapping label in the role, shown as plain text (never as markup), in color when given.
    static QLabel* plainLabel(const QString& text, SettingsTextRole role, std::optional<QColor> color = std::nullopt);
    static QLabel* plainLabel(const QString& text, SettingsTextRole role, QRgb rgb) { return plainLabel(text, role, QColor::fromRgba(rgb)); }
};

} // namespace tallisk
