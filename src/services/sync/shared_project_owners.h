#pragma once

#include "services/sync/local_db/local_db_rows.h"

#include <QtCore/QHash>
#include <QtCore/QStringList>

#include <vector>

namespace tallisk {

// The projects that other owners share with a user, from the user's local "project_members"
// rows: owners in order of first appearance, each with its project ids. Rows that do not
// decode, the user's own projects and rows without both ids are left out.
struct SharedProjectOwners {
    QStringList owners;
    QHash<QString, QStringList> projectsOf;
};

SharedProjectOwners sharedProjectOwners(const std::vector<LocalGenericRow>& members, const QString& userId);

} // namespace tallisk
