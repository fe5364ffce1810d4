#include "services/search/path_exclusion.h"

#include "services/search/search_paths.h"

namespace tallisk {

PathExclusion::PathExclusion(const QStringList& patterns)
{
    for (const QString& p : patterns) {
        if (p.isEmpty())
            continue;
        // GlobMatcher drops one leading "/" itself and decides basename-only from the text
        // as given, which is exactly the rule here.
        matchers_.emplace_back(p);
    }
}

bool PathExclusion::isExcluded(const QString& path) const
{
    if (matchers_.empty())
        return false;
    QString text = searchPaths::normalize(path);
    if (text.startsWith(u'/'))
        text.remove(0, 1);
    for (const GlobMatcher& m : matchers_) {
        if (m.matchesPathOrFolder(text))
            return true;
    }
    return false;
}

} // namespace tallisk
