/*
 * Shortens a hook's text to one trimmed line; the length is measured only after trimming.
 */
#include "utils/hooks/executors/hook_executor.h"

namespace tallisk {

QString truncateHookText(const QString& text)
{
    QString out = text;
    out.replace(QLatin1Char('\n'), QLatin1Char(' '));
    out = out.trimmed();
    if (out.size() > 25)
        out = out.left(22) + QStringLiteral("...");
    return out;
}

} // namespace tallisk
