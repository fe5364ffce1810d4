/*
 * Groups membership rows by project owner, decoding each row's JSON and skipping the rows it
 * cannot use.
 */
#include "services/sync/shared_project_owners.h"

#include "utils/json.h"

namespace tallisk {

SharedProjectOwners sharedProjectOwners(const std::vector<LocalGenericRow>& members, const QString& userId)
{
    SharedProjectOwners out;
    for (const LocalGenericRow& m : members) {
        const auto entity = tryParseJson(m.entityJson.toUtf8());
        if (!entity || !entity->is_object())
            continue;
        const QString owner = jsonString(*entity, "owner_id");
        const QString project = jsonString(*entity, "project_id");
        if (owner.isEmpty() || owner == userId || project.isEmpty())
            continue;
        // Has to come before projectsOf[owner] below, which creates the key: with projects p1 and
        // p2, owner A is still listed once.
        if (!out.projectsOf.contains(owner))
            out.owners << owner;
        if (!out.projectsOf[owner].contains(project))
            out.projectsOf[owner] << project;
    }
    return out;
}

} // namespace tallisk
