#pragma once

#include <QtGui/QColor>
#include <QtGui/QFont>
#include <QtCore/QString>

#include <optional>

namespace tallisk {

// A text style whose unset fields come from the style it is merged onto.
struct AppTextStyle {
    std::optional<QString> family{};
    std::optional<double> size{}; // logical pixels
    std::optional<int> weight{};  // 100..900
    std::optional<double> lineHeight{}; // multiple of the size
    std::optional<QColor> color{};
    std::optional<QColor> background{};
    std::optional<bool> italic{};
    std::optional<bool> underline{};
    std::optional<bool> strikethrough{};

    // Fields set in other win.
    AppTextStyle merged(const AppTextStyle& other) const;
    AppTextStyle withColor(QColor c) const { auto s = *this; s.color = c; return s; }
    AppTextStyle withSize(double px) const { auto s = *this; s.size = px; return s; }
    AppTextStyle withWeight(int w) const { auto s = *this; s.weight = w; return s; }

    double sizeOr(double fallback) const { return size.value_or(fallback); }
    QFont font() const;
    // Height of one line box: size × line height, at least the font's own height.
    int lineBoxHeight() const;

    bool operator==(const AppTextStyle&) const = default;
};

} // namespace tallisk
