/*
 * Compares pattern and path segment by segment, appending captures as it goes, so a failed attempt
 * can leave params behind in match.
 */
#include "localbackend/route_table.h"

namespace tallisk::localbackend {

bool matchPattern(const QString& pattern, const QString& path, RouteMatch& match)
{
    const QStringList want = pattern.split(QLatin1Char('/'));
    const QStringList have = path.split(QLatin1Char('/'));
    for (qsizetype i = 0; i < want.size(); ++i) {
        if (want[i] == QLatin1String("*") && i == want.size() - 1) {
            if (have.size() <= i)
                return false;
            match.rest = have.mid(i).join(QLatin1Char('/'));
            return true;
        }
        if (i >= have.size())
            return false;
        if (want[i].startsWith(QLatin1Char(':')))
            match.params << have[i];
        else if (want[i] != have[i])
            return false;
    }
    // The loop ignores surplus path segments: "a/b" against "a" is refused only here.
    return want.size() == have.size();
}

} // namespace tallisk::localbackend
