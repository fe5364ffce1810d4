#pragma once

#include "app/components/app_control_metrics.h"

#include <QtGui/QPalette>

class QApplication;

namespace tallisk {

struct AppInputStyle {
    QColor fill{};
    QSize contentPadding{20, 14};
    double radius = 28;
    QColor errorBorder{};
    double errorBorderWidth = 1.5;
    QColor hint{};
    bool operator==(const AppInputStyle&) const = default;
};

struct AppTooltipStyle {
    QColor background{};
    QColor foreground{};
    double radius = 8;
    double fontSize = 12;
    int waitMs = 600;
    bool operator==(const AppTooltipStyle&) const = default;
};

// The application's theme: palette, the two type families and the component settings.
struct AppThemeData {
    QPalette palette{};
    AppTextStyle bodyMedium{}; // "Noto Sans SC" body text
    AppTextStyle titleMedium{}; // "Inter" display, headline and title text
    QColor scaffoldBackground{}, dividerColor{}, iconColor{}, appBarBackground{}, appBarForeground{};
    AppButtonStyle filledButton{}, elevatedButton{}, textButton{}, outlinedButton{};
    AppIconButtonStyle iconButton{};
    AppInputStyle input{};
    AppTooltipStyle tooltip{};
    QColor chipBackground{}, chipSelected{}, chipOutline{}, chipLabel{};
    double chipRadius = 14;
    QSize chipPadding{}, chipLabelPadding{};
    double cardRadius = 16;
    bool compactDensity = false;
    bool operator==(const AppThemeData&) const = default;
};

class AppTheme {
public:
    AppTheme() = delete;
    // Built afresh on every read.
    static AppThemeData lightTheme();
    // Installs the theme on the application: palette, fonts, tooltip look.
    static void install(QApplication& app);
};

} // namespace tallisk
