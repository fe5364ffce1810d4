#pragma once

#include "utils/permissions/permission_rule.h"

#include <QtCore/QStringList>

namespace tallisk {

// Documentation sites web fetches may read without asking. Entries with a path are kept for
// reference but give no domain rule.
const QStringList& preapprovedWebHosts();

// The built-in lowest rule layer, built afresh on every call.
PermissionRuleSet bundledDefaultRules();

} // namespace tallisk
