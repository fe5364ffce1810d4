#pragma once

#include "utils/json.h"

#include <QtCore/QFile>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

namespace tallisk::test {

// A user's PreToolUse policy: a command hook matched on the guarded tools' own names ("Write|Bash")
// that refuses the call (exit 2) and appends the input it judged to recordFile, one JSON line per
// call.
inline Json toolGuardHookSettings(const QString& recordFile, const QStringList& guarded)
{
    const QString command = QStringLiteral("cat >> '%1'; echo >> '%1'; echo 'refused by policy' >&2; exit 2").arg(recordFile);
    return Json{{"PreToolUse", Json::array({Json{{"matcher", guarded.join(u'|')},
                                                  {"hooks", Json::array({Json{{"type", "command"}, {"command", command}}})}}})}};
}

// The inputs the guard hooks judged, in order.
inline QList<Json> guardedInputs(const QString& recordFile)
{
    QList<Json> out;
    QFile f(recordFile);
    if (f.open(QIODevice::ReadOnly))
        for (const QByteArray& line : f.readAll().split('\n'))
            if (!line.trimmed().isEmpty())
                out << parseJson(line);
    return out;
}

} // namespace tallisk::test
