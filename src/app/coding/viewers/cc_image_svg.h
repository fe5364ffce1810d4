#pragma once

#include <QtCore/QSizeF>
#include <QtCore/QString>

#include <optional>

namespace tallisk {

// How large an SVG drawing is, read from the root tag's text alone: nothing is parsed as XML,
// so entities, external references and includes are never resolved or fetched.
struct SvgSizing {
    // What the viewport lays the drawing out at; always positive.
    QSizeF displaySize;
    // From the width and height attributes (one may be completed from the viewBox's aspect
    // ratio); none when the file does not give enough.
    std::optional<QSizeF> intrinsicSize;
    // The root has no usable viewBox, so the renderer needs an explicit width and height.
    bool needsViewport = false;

    bool operator==(const SvgSizing&) const = default;
};

// None when the text has no svg root tag outside comments.
std::optional<SvgSizing> parseSvgSizing(const QString& svg);
// The text with the root tag's width and height attributes replaced by the given size.
QString svgWithViewport(const QString& svg, QSizeF size);

} // namespace tallisk
