/*
 * Scans the text once from left to right, copying plain stretches and replacing each reference as
 * it is met. The position only moves forward over the input, so inserted values are not scanned
 * again: a value holding "${B}" stays as it is. An unclosed "${" ends the scan and the rest is
 * copied unchanged.
 */
#include "services/mcp/env_expansion.h"

#include <QtCore/QProcessEnvironment>

namespace tallisk {

ExpandResult expandEnvVarsInString(const QString& text, const std::optional<QMap<QString, QString>>& overrides)
{
    const QProcessEnvironment process = overrides ? QProcessEnvironment() : QProcessEnvironment::systemEnvironment();
    ExpandResult out;
    out.expanded.reserve(text.size());
    qsizetype pos = 0;
    while (pos < text.size()) {
        const qsizetype start = text.indexOf(QLatin1String("${"), pos);
        const qsizetype close = start < 0 ? -1 : text.indexOf(QLatin1Char('}'), start + 2);
        // "${}" holds no name and is no reference; the scan goes on after its "$".
        if (start < 0 || close < 0) {
            out.expanded += QStringView(text).mid(pos);
            break;
        }
        if (close == start + 2) {
            out.expanded += QStringView(text).mid(pos, start + 1 - pos);
            pos = start + 1;
            continue;
        }
        out.expanded += QStringView(text).mid(pos, start - pos);
        const QString inner = text.mid(start + 2, close - start - 2);
        // The first ":-" splits, so "A:-b:-c" is name A with default "b:-c". A default cannot
        // contain "}", which already closed the reference.
        const qsizetype split = inner.indexOf(QLatin1String(":-"));
        const QString name = split < 0 ? inner : inner.left(split);
        std::optional<QString> value;
        if (overrides) {
            if (auto it = overrides->constFind(name); it != overrides->constEnd())
                value = *it;
        } else if (process.contains(name)) {
            value = process.value(name);
        }
        // A variable set to an empty string counts as found and suppresses the default.
        if (value)
            out.expanded += *value;
        else if (split >= 0)
            out.expanded += inner.mid(split + 2);
        else {
            out.expanded += QStringView(text).mid(start, close - start + 1);
            out.missingVars << name;
        }
        pos = close + 1;
    }
    return out;
}

} // namespace tallisk
