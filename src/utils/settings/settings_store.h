#pragma once

#include "utils/async/task.h"
#include "utils/json.h"
#include "utils/settings/user_settings.h"

#include <QtCore/QString>

#include <optional>

namespace tallisk {

// The stored form of one settings layer. The managed layer is never stored here: it loads as
// none and saves nothing, as do project layers without a project id.
class SettingsStore {
public:
    virtual ~SettingsStore() = default;
    virtual Task<std::optional<Json>> load(SettingSource source, QString projectId, QString userId) = 0;
    virtual Task<void> save(SettingSource source, Json settings, QString projectId, QString userId) = 0;
};

} // namespace tallisk
