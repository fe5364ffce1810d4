#include "app/components/app_text_style.h"

#include <QtGui/QFontDatabase>
#include <QtGui/QFontInfo>
#include <QtGui/QFontMetricsF>

#include <cmath>

namespace tallisk {

namespace {

bool isGenericMonospace(const QString& family)
{
    return family.compare(QLatin1String("monospace"), Qt::CaseInsensitive) == 0;
}

// The installed face that the generic "monospace" family stands for.
const QString& fixedPitchFamily()
{
    // Qt resolves the generic "monospace" only as a font's single family, never inside a list:
    // name the face it stands for, or the first fixed-pitch face there is.
    static const QString family = [] {
        const QFontInfo system(QFontDatabase::systemFont(QFontDatabase::FixedFont));
        if (system.fixedPitch())
            return system.family();
        for (const QString& f : QFontDatabase::families())
            if (QFontDatabase::isFixedPitch(f) && !QFontDatabase::isPrivateFamily(f))
                return f;
        return system.family();
    }();
    return family;
}

} // namespace

AppTextStyle AppTextStyle::merged(const AppTextStyle& o) const
{
    AppTextStyle r = *this;
    if (o.family) r.family = o.family;
    if (o.size) r.size = o.size;
    if (o.weight) r.weight = o.weight;
    if (o.lineHeight) r.lineHeight = o.lineHeight;
    if (o.color) r.color = o.color;
    if (o.background) r.background = o.background;
    if (o.italic) r.italic = o.italic;
    if (o.underline) r.underline = o.underline;
    if (o.strikethrough) r.strikethrough = o.strikethrough;
    return r;
}

QFont AppTextStyle::font() const
{
    QFont f;
    // Chinese texts fall back to the CJK face, so metrics match what is drawn; code keeps a
    // fixed pitch there too.
    if (family && isGenericMonospace(*family)) {
        f.setFamilies({fixedPitchFamily(), QStringLiteral("Noto Sans Mono CJK SC"), QStringLiteral("Noto Sans CJK SC")});
        f.setStyleHint(QFont::TypeWriter);
        f.setFixedPitch(true);
    } else {
        f.setFamilies({family.value_or(QStringLiteral("Noto Sans SC")), QStringLiteral("Noto Sans CJK SC"),
                       QStringLiteral("sans-serif")});
    }
    // Fractional sizes (13.5) stay fractional: points at 96 dpi are 3/4 of a pixel.
    const double px = size.value_or(13.0);
    if (std::floor(px) == px)
        f.setPixelSize(int(px));
    else
        f.setPointSizeF(px * 0.75);
    f.setWeight(QFont::Weight(weight.value_or(400)));
    f.setItalic(italic.value_or(false));
    f.setUnderline(underline.value_or(false));
    f.setStrikeOut(strikethrough.value_or(false));
    return f;
}

int AppTextStyle::lineBoxHeight() const
{
    const QFontMetricsF fm(font());
    const double box = size.value_or(13.0) * lineHeight.value_or(1.0);
    return int(std::ceil(std::max(box, fm.height())));
}

} // namespace tallisk
