/*
 * Shortens a part's text for its label and words the note that counts the parts left out.
 */
#include "app/components/shown_parts.h"

#include "platform/outside_text.h"
#include "utils/i18n/i18n.h"

namespace tallisk {

QString shownPartText(const QString& text)
{
    return cutWithEllipsis(text, kShownPartMaxChars);
}

QString moreShownPartsText(qsizetype total)
{
    if (total <= kShownPartsMax)
        return QString();
    // For a total of 23, shownParts keeps 20, so count is 3.
    return I(QStringLiteral("…and {count} more"), {{QStringLiteral("count"), QString::number(total - kShownPartsMax)}});
}

} // namespace tallisk
