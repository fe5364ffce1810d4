/*
 * Builds the snip note as a catalog key with its count kept apart, using separate wording for
 * exactly one entry.
 */
#include "app/chat_session/snip_boundary_text.h"

#include "utils/i18n/i18n.h"

namespace tallisk {

ShownText snipBoundaryText(qsizetype removedEntries)
{
    if (removedEntries == 1)
        return {I18N_NOOP("Context snipped (1 entry)")};
    return {I18N_NOOP("Context snipped ({count} entries)"), {{QStringLiteral("count"), QString::number(removedEntries)}}};
}

} // namespace tallisk
