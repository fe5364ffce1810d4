#pragma once

#include "services/work_environment/work_environment_manifest.h"
#include "services/work_environment/work_environment_sources.h"
#include "utils/async/completer.h"
#include "utils/async/task.h"
#include "utils/error.h"
#include "utils/files/path_style.h"
#include "utils/shell/process_environment.h"
#include "utils/shown_text.h"

#include <QtCore/QDateTime>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

class QProcess;

namespace tallisk {

class OrderedSaves;

enum class WorkEnvironmentComponentGroup { runtime, commands, documents, archive };
enum class WorkEnvironmentComponentState { pending, active, ready, failed, missing };

struct WorkEnvironmentComponentSpec {
    QString key;
    QString label;
    WorkEnvironmentComponentGroup group;
};
// The seventeen components in display order.
const QList<WorkEnvironmentComponentSpec>& workEnvironmentComponentSpecs();

struct WorkEnvironmentComponent {
    WorkEnvironmentComponentSpec spec;
    WorkEnvironmentComponentState state = WorkEnvironmentComponentState::missing;
    std::optional<QString> version;
};

struct WorkEnvironmentRunResult {
    int exitCode = -1;
    QString standardOutput;
    QString standardError;
};

struct WorkEnvironmentRunOptions {
    bool allowFailure = false;
    bool logOutput = true;
    int timeoutMs = 180000;
};

// Whether an installer's exit code counts as success: 0, or 3010 (restart required) from
// Windows Installer.
bool workEnvironmentExitAccepted(const QString& fileName, int exitCode);

// A child process that ran past its limit; its tree was killed first.
class WorkEnvironmentTimeoutError : public Error {
public:
    WorkEnvironmentTimeoutError(const QString& fileName, int limitMs);
    int limitMs() const { return limitMs_; }

private:
    int limitMs_;
};

// The app-managed local toolchain: where it lies, what every child process gets from it while
// it is enabled, its inventory of verified commands, and its deployment.
class WorkEnvironmentManager {
public:
    static WorkEnvironmentManager& instance();
    // A manager over its own folder, or over the per-user one when root is none; only
    // instance() feeds the shell environment.
    explicit WorkEnvironmentManager(std::optional<QString> root);
    ~WorkEnvironmentManager();
    WorkEnvironmentManager(const WorkEnvironmentManager&) = delete;
    WorkEnvironmentManager& operator=(const WorkEnvironmentManager&) = delete;

    // The signed-in account's work environment, in that account's own folder: what one account
    // installs never heads another's PATH. Nobody signed in (an empty id) has none. Earlier
    // versions kept one in the support folder for everyone; it is legacyOwner's (the account
    // signed in last before that) and moves into its folder on that account's first use.
    void useAccount(const QString& userId, const QString& legacyOwner);
    static QString accountRoot(const QString& userId);
    // Where earlier versions kept the one work environment.
    static QString sharedRoot();
    // Loads "state.json" (and the inventory when enabled) once; every call shares the result.
    SharedFuture<void> initialize();
    Task<void> markPrompted();
    // Runs one deployment; its outcome is in status, error, enabled and the log, never thrown.
    Task<void> deploy();
    // Asks a running deployment to stop: closes its downloads and kills its installer's tree.
    void cancel();
    Task<void> refreshInventory(bool force = false);
    void acknowledgeCompletion(bool notify = true);
    Task<void> openDirectory();

    // Whether this build has the sources and a pinned installer for this system.
    bool canDeploy() const;
    void setCatalogue(WorkEnvironmentCatalogue catalogue) { catalogue_ = std::move(catalogue); }
    const WorkEnvironmentCatalogue& catalogue() const { return catalogue_; }
    void setProbeLimits(WorkEnvironmentProbeLimits limits) { probeLimits_ = limits; }
    void setDownloadLimits(WorkEnvironmentDownloadLimits limits) { downloadLimits_ = limits; }
    // How long an inventory probe and a package listing may run.
    void setInventoryLimits(int probeMs, int listMs)
    {
        inventoryProbeMs_ = probeMs;
        inventoryListMs_ = listMs;
    }
    // Forgets what was loaded, so the next initialize reads the state again.
    void resetForTests();
    // Called after every change of state; log bursts are coalesced. A listener that goes away
    // before the manager removes itself with the id it was given.
    int addListener(std::function<void()> listener);
    void removeListener(int id);

    const std::optional<QString>& root() const { return root_; }
    // The account whose work environment this is, while one is in use.
    const std::optional<QString>& account() const { return account_; }
    bool prompted() const { return prompted_; }
    bool isEnabled() const { return enabled_; }
    bool deploying() const { return deploying_; }
    bool cancelRequested() const { return cancelRequested_; }
    // In the screen's language. UI thread only.
    QString status() const { return status_.translated(); }
    std::optional<QString> error() const { return error_ ? std::optional<QString>(error_->translated()) : std::nullopt; }
    std::optional<double> progress() const { return progress_; }
    const std::optional<QDateTime>& completedAt() const { return completedAt_; }
    const WorkEnvironmentCommandMap& commands() const { return commands_; }
    const WorkEnvironmentCommandMap& versions() const { return versions_; }
    QStringList logLines() const { return log_; }
    QList<WorkEnvironmentComponent> components() const;
    QString mambaRootPrefix() const;

    // What child processes get on top of their environment: empty unless enabled (or, for the
    // deployment's own installers, installing).
    EnvironmentMap overlay(bool installing = false) const;
    QString shellPrelude() const;
    std::optional<QString> executableFor() const;
    std::optional<QString> attachmentText() const;

    // The deployment's pieces, reachable for their own tests.
    QString tool(const QString& name) const;
    std::optional<QString> findArchiveTool() const;
    Task<WorkEnvironmentRunResult> run(QString executable, QStringList arguments, WorkEnvironmentRunOptions options = {});
    void step(const ShownText& label, double progress, const QStringList& active = {});
    void log(const QString& text);
    void beginDeploymentForTests();
    void endDeploymentForTests();
    Task<QString> downloadPinned(PinnedArtifact artifact);
    Task<void> withSources(WorkEnvironmentSourceKind kind, std::function<Task<void>(WorkEnvironmentSource)> action);

private:
    struct Deployment;

    Task<void> load();
    // Back to nothing loaded: the next initialize reads the state again.
    void forgetState();
    Task<void> doRefreshInventory();
    Task<void> deploySteps(Deployment& deployment);
    Task<void> bootstrapMamba();
    Task<void> installTools();
    Task<void> installPythonPackages();
    Task<void> installNodePackages();
    Task<void> installLibreOffice();
    Task<void> validate();
    Task<QList<WorkEnvironmentSource>> rankedSources(WorkEnvironmentSourceKind kind);
    Task<void> terminate(QProcess* process);
    void checkCancelled() const;
    Task<void> saveState();
    void notify();
    void notifyThrottled();
    QString path(const QStringList& names) const;
    WorkEnvironmentComponentState componentState(const QString& key) const;

    PathStyle style_;
    std::optional<QString> root_;
    std::optional<QString> account_;
    bool prompted_ = false;
    bool enabled_ = false;
    bool deploying_ = false;
    bool cancelRequested_ = false;
    ShownText status_;
    std::optional<ShownText> error_;
    std::optional<double> progress_;
    std::optional<QDateTime> completedAt_;
    QStringList log_;
    WorkEnvironmentCommandMap commands_;
    WorkEnvironmentCommandMap versions_;
    std::map<QString, WorkEnvironmentComponentState> componentStates_;
    std::set<QString> failedKeys_;
    std::optional<QDateTime> lastRefreshStart_;
    std::optional<SharedFuture<void>> refreshInFlight_;
    std::optional<SharedFuture<void>> initialization_;
    bool notificationScheduled_ = false;
    std::vector<std::pair<int, std::function<void()>>> listeners_;
    int nextListenerId_ = 1;

    WorkEnvironmentCatalogue catalogue_;
    WorkEnvironmentProbeLimits probeLimits_;
    WorkEnvironmentDownloadLimits downloadLimits_;
    int inventoryProbeMs_ = 12000;
    int inventoryListMs_ = 20000;
    std::unique_ptr<WorkEnvironmentHttpClient> http_;
    std::map<WorkEnvironmentSourceKind, QList<WorkEnvironmentSource>> rankedCache_;
    QProcess* currentProcess_ = nullptr;
    std::optional<SharedFuture<void>> pendingTermination_;
    std::shared_ptr<bool> alive_;
    std::shared_ptr<OrderedSaves> stateSaves_; // of state.json, in the order asked for
};

} // namespace tallisk
