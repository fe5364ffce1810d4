#pragma once

#include "services/search/glob_matcher.h"

#include <QtCore/QStringList>

#include <functional>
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

// The excluded globs together with the paths the asker may not reach at all.
class SearchExclusion {
public:
    SearchExclusion(const QStringList& globs, std::function<bool(const QString&)> refused)
        : globs_(globs), refused_(std::move(refused))
    {
    }
    bool isExcluded(const QString& path) const { return globs_.isExcluded(path) || (refused_ && refused_(path)); }

private:
    PathExclusion globs_;
    std::function<bool(const QString&)> refused_;
};

} // namespace tallisk
