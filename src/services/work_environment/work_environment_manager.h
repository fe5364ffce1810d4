#pragma once

#include "utils/async/completer.h"
#include "utils/async/task.h"
#include "utils/shell/process_environment.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <functional>
#include <map>
#include <optional>
#include <vector>

namespace tallisk {

// The app-managed local toolchain as shell commands see it: its folders and environment
// overlay while it is enabled. Deployment fills it in; until then it adds nothing.
class WorkEnvironmentManager {
public:
    static WorkEnvironmentManager& instance();
    // A manager over its own folder, or over the per-user one when root is none; only
    // instance() feeds the shell environment.
    explicit WorkEnvironmentManager(std::optional<QString> root);

    // Loads "state.json" (and the inventory when enabled) once; every call shares the result.
    SharedFuture<void> initialize();
    Task<void> markPrompted();
    // Installs the work environment with the deployer start-up set; fails when there is none
    // (the toolchain it installs is not made for every system).
    Task<void> deploy();
    void setDeployer(std::function<Task<void>()> deployer) { deployer_ = std::move(deployer); }
    // Whether this system has a deployer at all: the toolchain is made for Windows.
    bool canDeploy() const { return static_cast<bool>(deployer_); }
    // Forgets what was loaded, so the next initialize reads the state again.
    void resetForTests();
    void addListener(std::function<void()> listener) { listeners_.push_back(std::move(listener)); }

    const std::optional<QString>& root() const { return root_; }
    bool prompted() const { return prompted_; }
    const QString& status() const { return status_; }
    const std::optional<QString>& error() const { return error_; }
    const std::map<QString, QString>& commands() const { return commands_; }
    const std::map<QString, QString>& versions() const { return versions_; }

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
    Task<void> load();
    void saveState();
    void notify();

    bool enabled_ = false;
    QStringList folders_;
    EnvironmentMap overlay_;
    std::optional<QString> pwsh_;
    std::optional<QString> root_;
    bool prompted_ = false;
    QString status_;
    std::optional<QString> error_;
    std::map<QString, QString> commands_;
    std::map<QString, QString> versions_;
    std::optional<SharedFuture<void>> initialization_;
    std::vector<std::function<void()>> listeners_;
    std::function<Task<void>()> deployer_;
};

} // namespace tallisk
