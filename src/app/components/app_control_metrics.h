#pragma once

#include "app/components/app_text_style.h"

#include <QtCore/QMargins>
#include <QtCore/QSize>

namespace tallisk {

struct AppThemeData;

// Desktop-sized controls: compact density, 13 px text, 32 px buttons.
struct AppPlatformControlMetrics {
    double controlHeight = 32;
    QSize controlPadding{12, 4}; // horizontal, vertical
    double controlIconSize = 16;
    double controlFontSize = 13;
    QSize buttonMinimumSize{64, 32};
    QSize filledButtonPadding{24, 14};
    QSize outlinedButtonPadding{20, 12};
    QSize textButtonPadding{8, 4};
    double iconButtonSize = 32;
    double iconButtonIconSize = 18;
    QSize chipPadding{8, 0};
    QSize chipLabelPadding{4, 0};
    bool compactDensity = true;
    bool shrinkWrapTapTargets = true;
    double menuItemHeight = 34;
    double menuItemPadding = 16;
    double menuFontSize = 13;
    double menuIconSize = 15;
    double menuIconGap = 5;
    double menuCheckSize = 15;
    double menuCheckGap = 5;
    double menuRadius = 14;
    double menuElevation = 8;
    double menuShadowOpacity = 0.6;

    bool operator==(const AppPlatformControlMetrics&) const = default;
};

// Size and padding of one kind of themed button; colours and shape stay with the theme.
struct AppButtonStyle {
    QColor background{};
    QColor foreground{};
    QColor outline{}; // invalid: none
    double radius = 0;
    int weight = 400;
    double elevation = 0;
    QSize minimumSize{};
    QSize padding{}; // horizontal, vertical
    bool operator==(const AppButtonStyle&) const = default;
};

struct AppIconButtonStyle {
    QSize minimumSize{};
    QSize maximumSize{};
    double iconSize = 0;
    int padding = 0;
    bool operator==(const AppIconButtonStyle&) const = default;
};

class AppControlMetrics {
public:
    AppControlMetrics() = delete;
    // The same constant on every platform.
    static const AppPlatformControlMetrics& of();
    static AppThemeData applyPlatformTheme(AppThemeData theme);
    static AppButtonStyle materialButtonStyle(AppButtonStyle style, QSize padding);
    static AppIconButtonStyle iconButtonTheme();
};

class AppControlStyles {
public:
    AppControlStyles() = delete;
    // The theme's medium body style with the given style's fields on top.
    static AppTextStyle resolve(const AppTextStyle& style = {});
    static AppTextStyle popupMenu();
};

// Shared look of dialog and settings action buttons.
struct AppActionButtonStyle {
    AppTextStyle text{.size = 13, .weight = 500, .lineHeight = 1.4};
    QSize padding{12, 4};
    QSize minimumSize{0, 32};
    double radius = 10;
};
AppActionButtonStyle appActionButtonStyle();

} // namespace tallisk
