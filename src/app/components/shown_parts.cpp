#include "app/components/shown_parts.h"

#include "utils/i18n/i18n.h"

namespace tallisk {

QString shownPartText(const QString& text)
{
    if (text.size() <= kShownPartMaxChars)
        return text;
    qsizetype cut = kShownPartMaxChars;
    if (text.at(cut - 1).isHighSurrogate())
        --cut;
    return text.left(cut) + QChar(0x2026);
}

QString moreShownPartsText(qsizetype total)
{
    if (total <= kShownPartsMax)
        return QString();
    return I(QStringLiteral("…and {count} more"), {{QStringLiteral("count"), QString::number(total - kShownPartsMax)}});
}

} // namespace tallisk
