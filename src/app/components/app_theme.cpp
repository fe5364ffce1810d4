/*
 * Composes the light theme from the shared colours and puts it on the application. lightTheme()
 * fills in colours, fonts and radii, then passes the result through applyPlatformTheme(), which
 * adds the sizes and paddings held by AppControlMetrics::of(). install() turns that data into a
 * palette, a default font and one style sheet for tooltips and scroll bars.
 * AppControlStyles::resolve() uses the same body style as the base for partial text styles.
 */
#include "app/components/app_theme.h"

#include "app/components/app_colors.h"

#include <QtWidgets/QApplication>

namespace tallisk {

using namespace AppColors;

namespace {

const QString kBodyFamily = QStringLiteral("Noto Sans SC");
const QString kTitleFamily = QStringLiteral("Inter");

// The look of every scroll bar: a grey handle on the page, no arrows.
QString scrollBarStyleSheet()
{
    // The toolkit's own bar draws a white handle in a grey track, which on our white pages reads
    // as a bar at the far end: the handle is the one grey thing, in a track that is the page.
    const QColor handle = color(muted);
    // Written out by hand because QColor::name() gives #rrggbb without the alpha. At rest the
    // handle is 55 % opaque, and solid under the mouse.
    const QString rest = QStringLiteral("rgba(%1, %2, %3, 0.55)").arg(handle.red()).arg(handle.green()).arg(handle.blue());
    // The leading space lets install() append this to another sheet. A 10px bar less a 2px margin
    // on both sides leaves a 6px handle, so the 3px radius gives it round ends.
    return QStringLiteral(
               " QScrollBar:vertical { background: transparent; width: 10px; margin: 0; }"
               " QScrollBar:horizontal { background: transparent; height: 10px; margin: 0; }"
               " QScrollBar::handle:vertical { background: %1; border-radius: 3px; min-height: 28px; margin: 2px; }"
               " QScrollBar::handle:horizontal { background: %1; border-radius: 3px; min-width: 28px; margin: 2px; }"
               " QScrollBar::handle:hover, QScrollBar::handle:pressed { background: %2; }"
               " QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; border: none; background: transparent; }"
               " QScrollBar::add-page, QScrollBar::sub-page { background: transparent; }")
        .arg(rest, handle.name());
}

} // namespace

AppThemeData AppTheme::lightTheme()
{
    AppThemeData t;
    QPalette& p = t.palette;
    p.setColor(QPalette::Window, color(white));
    p.setColor(QPalette::WindowText, color(ink));
    p.setColor(QPalette::Base, color(white));
    p.setColor(QPalette::AlternateBase, color(surface));
    p.setColor(QPalette::Text, color(ink));
    p.setColor(QPalette::Button, color(white));
    p.setColor(QPalette::ButtonText, color(ink));
    p.setColor(QPalette::Highlight, color(primaryGreen));
    p.setColor(QPalette::HighlightedText, color(white));
    p.setColor(QPalette::PlaceholderText, color(muted));
    p.setColor(QPalette::ToolTipBase, color(ink));
    p.setColor(QPalette::ToolTipText, color(white));
    p.setColor(QPalette::Link, color(deepGreen));
    p.setColor(QPalette::Mid, color(hairline));
    // setColor() without a group writes all the colour groups, so the disabled colours must come
    // after the general ones or they would be overwritten.
    p.setColor(QPalette::Disabled, QPalette::Text, color(muted));
    p.setColor(QPalette::Disabled, QPalette::WindowText, color(muted));
    p.setColor(QPalette::Disabled, QPalette::ButtonText, color(muted));

    // Line heights are multiples of the size: 14 × 1.43 is about 20 px here, and 16 × 1.5 is 24 px
    // for titles.
    t.bodyMedium = {.family = kBodyFamily, .size = 14, .weight = 400, .lineHeight = 1.43, .color = color(ink)};
    t.titleMedium = {.family = kTitleFamily, .size = 16, .weight = 500, .lineHeight = 1.5, .color = color(ink)};
    t.scaffoldBackground = color(white);
    t.dividerColor = color(hairline);
    t.iconColor = color(slate);
    t.appBarBackground = color(white);
    t.appBarForeground = color(ink);
    // The buttons get just their look here; minimum size and padding are filled in by
    // applyPlatformTheme() below.
    t.filledButton = {.background = color(primaryGreen), .foreground = color(white), .radius = 28, .weight = 600};
    t.elevatedButton = {.background = color(primaryGreen), .foreground = color(white), .radius = 28};
    t.textButton = {.foreground = color(deepGreen), .radius = 28};
    t.outlinedButton = {.foreground = color(ink), .outline = color(hairline), .radius = 28};
    // Fields left out keep the defaults of their struct, such as a radius of 28 for inputs and 8
    // for tooltips.
    t.input = {.fill = color(surface), .errorBorder = color(danger), .hint = color(muted)};
    t.tooltip = {.background = color(ink), .foreground = color(white)};
    t.chipBackground = color(surface);
    t.chipSelected = color(lightGreen);
    t.chipOutline = color(hairline);
    t.chipLabel = color(ink);
    return AppControlMetrics::applyPlatformTheme(std::move(t));
}

void AppTheme::install(QApplication& app)
{
    const AppThemeData t = lightTheme();
    app.setPalette(t.palette);
    // The application font is the body style at 13 instead of 14 pixels.
    app.setFont(t.bodyMedium.withSize(13).font());
    // setStyleSheet() replaces the application's whole sheet, so tooltip and scroll bar rules have
    // to go in as one string.
    app.setStyleSheet(QStringLiteral("QToolTip { background-color: %1; color: %2; border: none; border-radius: %3px;"
                                     " padding: 6px; font-size: %4px; }")
                          .arg(t.tooltip.background.name(), t.tooltip.foreground.name())
                          .arg(t.tooltip.radius)
                          .arg(t.tooltip.fontSize)
                      + scrollBarStyleSheet());
}


const AppPlatformControlMetrics& AppControlMetrics::of()
{
    static const AppPlatformControlMetrics metrics;
    return metrics;
}

// Works on a copy: colours, radius and weight pass through, while minimum size and padding are
// replaced.
AppButtonStyle AppControlMetrics::materialButtonStyle(AppButtonStyle style, QSize padding)
{
    style.minimumSize = of().buttonMinimumSize;
    style.padding = padding;
    return style;
}

AppIconButtonStyle AppControlMetrics::iconButtonTheme()
{
    // Equal minimum and maximum make a fixed square; a fractional size is cut to whole pixels.
    const auto& m = of();
    const QSize side(int(m.iconButtonSize), int(m.iconButtonSize));
    return {.minimumSize = side, .maximumSize = side, .iconSize = m.iconButtonIconSize, .padding = 0};
}

// Replaces the icon button style as a whole but keeps the looks already set on the other four
// buttons. Applying it twice gives the same theme as once.
AppThemeData AppControlMetrics::applyPlatformTheme(AppThemeData theme)
{
    const auto& m = of();
    theme.compactDensity = true;
    theme.iconButton = iconButtonTheme();
    theme.filledButton = materialButtonStyle(theme.filledButton, m.filledButtonPadding);
    theme.elevatedButton = materialButtonStyle(theme.elevatedButton, m.filledButtonPadding);
    theme.outlinedButton = materialButtonStyle(theme.outlinedButton, m.outlinedButtonPadding);
    theme.textButton = materialButtonStyle(theme.textButton, m.textButtonPadding);
    theme.chipPadding = m.chipPadding;
    theme.chipLabelPadding = m.chipLabelPadding;
    return theme;
}

AppTextStyle AppControlStyles::resolve(const AppTextStyle& style)
{
    // Kept after the first call, so resolving a style does not build the whole theme again. A
    // style with just a size of 13 comes back with the body's family, weight, line height and
    // colour.
    static const AppTextStyle body = AppTheme::lightTheme().bodyMedium;
    return body.merged(style);
}

AppTextStyle AppControlStyles::popupMenu()
{
    // The family is left unset and comes from the body style; the line height works out at 13 ×
    // 1.4 = 18.2 px.
    return resolve({.size = 13, .weight = 400, .lineHeight = 1.4, .color = color(ink)});
}

AppActionButtonStyle appActionButtonStyle()
{
    return {};
}

} // namespace tallisk
