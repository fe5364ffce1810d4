/*
 * Derives a line suffix and a bare file name from a ChatFileRef.
 */
#include "types/chat_refs.h"

namespace tallisk {

QString ChatFileRef::lineRangeSuffix() const
{
    if (!startLine)
        return {};
    const int end = endLine.value_or(*startLine);
    // With start 5, an end of 5 or 3 gives the single-line form ":5".
    if (*startLine < end)
        return QStringLiteral(":%1-%2").arg(*startLine).arg(end);
    return QStringLiteral(":%1").arg(*startLine);
}

QString ChatFileRef::fileName() const
{
    QString p = path;
    p.replace(u'\\', u'/');
    const qsizetype slash = p.lastIndexOf(u'/');
    return slash < 0 ? p : p.mid(slash + 1);
}

} // namespace tallisk
