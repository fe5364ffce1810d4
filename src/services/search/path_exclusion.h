#pragma once

#include "services/search/glob_matcher.h"

#include <QtCore/QStringList>

#include <vector>

namespace tallisk {

// Paths that no search may report: a pattern excludes a path when it matches the path or
// any of its ancestors ("node_modules" excludes everything below such a folder).
class PathExclusion {
public:
    explicit PathExclusion(const QStringList& patterns = {});
    bool isExcluded(const QString& path) const;
    bool isEmpty() const noexcept { return matchers_.empty(); }

private:
    std::vector<GlobMatcher> matchers_;
};

} // namespace tallisk
