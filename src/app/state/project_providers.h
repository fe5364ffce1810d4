#pragma once

#include "services/settings_sync/active_project_id_controller.h"
#include "services/settings_sync/local_project_states_controller.h"
#include "utils/json.h"
#include "utils/settings/user_settings.h"
#include "utils/state/async_value.h"
#include "utils/state/notifier.h"
#include "utils/state/provider.h"
#include "utils/state/provider_family.h"

#include <memory>
#include <optional>
#include <vector>

namespace tallisk {

class ProjectsController;

extern const Provider<LocalProjectStatesController> localProjectStatesProvider;
extern const Provider<ActiveProjectIdController> activeProjectIdProvider;
extern const Provider<std::shared_ptr<ProjectsController>> projectsControllerProvider;

// The user's project rows synced into the local database; none until the rows were first read.
extern const Provider<std::optional<std::vector<ProjectMeta>>> ownedProjectsProvider;
// Projects other users shared with this one, with the role they gave.
extern const Provider<AsyncNotifier<std::vector<ResolvedProject>>> sharedProjectsProvider;
// A project as the app uses it; an id nothing knows gives the default project. A project
// without a folder on this machine works in the user's sandbox folder.
extern const ProviderFamily<ResolvedProject, QString> resolvedProjectProvider;
extern const Provider<ResolvedProject> activeProjectProvider;
// Every project the user can pick, sandbox first.
extern const Provider<std::vector<ResolvedProject>> allProjectsProvider;
// Whether a project's instructions file differs from what was last synced.
extern const ProviderFamily<AsyncNotifier<bool>, QString> projectInstructionsDirtyProvider;

} // namespace tallisk
