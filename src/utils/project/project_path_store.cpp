/*
 * Keeps project folders in one hash that callers share through instance(). Lookups return copies,
 * so a result stays valid after its entry is replaced or removed.
 */
#include "utils/project/project_path_store.h"

namespace tallisk {

ProjectPathStore& ProjectPathStore::instance()
{
    static ProjectPathStore store;
    return store;
}

std::optional<ProjectPaths> ProjectPathStore::lookup(const QString& projectId) const
{
    const auto it = paths_.constFind(projectId);
    if (it == paths_.constEnd())
        return std::nullopt;
    return *it;
}

void ProjectPathStore::set(const QString& projectId, ProjectPaths paths) { paths_.insert(projectId, std::move(paths)); }
void ProjectPathStore::writeAll(QHash<QString, ProjectPaths> paths) { paths_ = std::move(paths); }

std::optional<ProjectPaths> ProjectPathStore::remove(const QString& projectId)
{
    // Copied before the erase, because the entry is gone afterwards; an unknown id yields nullopt
    // and changes nothing.
    std::optional<ProjectPaths> removed = lookup(projectId);
    paths_.remove(projectId);
    return removed;
}
void ProjectPathStore::clear() { paths_.clear(); }

} // namespace tallisk
