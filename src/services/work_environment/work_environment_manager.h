#pragma once

#include "utils/async/task.h"
#include "utils/shell/process_environment.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <optional>

namespace tallisk {

// The app-managed local toolchain as shell commands see it: its folders and environment
// overlay while it is enabled. Deployment fills it in; until then it adds nothing.
class WorkEnvironmentManager {
public:
    static WorkEnvironmentManager& instance();

    bool isEnabled() const { return enabled_; }
    // Enabled with its tool folders (Windows paths) and overlay variables; the overlay's PATH
    // is taken as it is.
    void setEnabled(bool enabled, QStringList folders = {}, EnvironmentMap overlay = EnvironmentMap());

    EnvironmentMap overlay() const { return enabled_ ? overlay_ : EnvironmentMap(); }
    // The bash lines that put the environment in front: PATH, the other overlay variables
    // (VIRTUAL_ENV and CONDA_PREFIX only when not already set), and an active venv's Scripts.
    QString shellPrelude() const;
    std::optional<QString> executableFor() const { return enabled_ ? pwsh_ : std::nullopt; }
    void setPwshExecutable(std::optional<QString> path) { pwsh_ = std::move(path); }
    Task<void> refreshInventory();

private:
    WorkEnvironmentManager();

    bool enabled_ = false;
    QStringList folders_;
    EnvironmentMap overlay_;
    std::optional<QString> pwsh_;
};

} // namespace tallisk
