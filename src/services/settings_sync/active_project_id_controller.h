#pragma once

#include "utils/async/task.h"
#include "utils/state/notifier.h"

#include <QtCore/QString>

namespace tallisk {

class PreferenceStore;

inline constexpr const char* kDefaultProjectId = "default-sandbox";

// The active project's id, remembered per device under "active_project_id_v1"; the default
// sandbox until the stored id has been read.
class ActiveProjectIdController : public Notifier<QString> {
public:
    static constexpr const char* kPreferenceKey = "active_project_id_v1";

    explicit ActiveProjectIdController(PreferenceStore* preferences);

    Task<void> ensureLoaded();
    // Takes effect at once; a failed preference write then fails the call.
    Task<void> set(QString projectId);

private:
    PreferenceStore* preferences_;
};

} // namespace tallisk
