#pragma once

#include "utils/async/task.h"
#include "utils/async/task_scope.h"

#include <QtWidgets/QWidget>

#include <memory>
#include <optional>

class QLabel;
class QVBoxLayout;

namespace tallisk {

class AppRouter;
class WorkEnvironmentManager;

enum class WorkEnvironmentStage { notInstalled, installing, done, ready, needsRepair, failed };

// The stage the page shows for the manager's state now.
WorkEnvironmentStage workEnvironmentStage(const WorkEnvironmentManager& manager);
// "15 / 17 个组件可用", "17 个组件可用".
QString workEnvironmentReadyText(int ready, int total);

Task<bool> showWorkEnvironmentDeploymentPrompt(QWidget* context);

// The state of the app-managed work environment, with install, cancel, repair and retry, a
// re-check, the folder and the deployment log. Installation goes on when the page is left.
class WorkEnvironmentDeploymentPage : public QWidget {
    Q_OBJECT
public:
    explicit WorkEnvironmentDeploymentPage(WorkEnvironmentManager& manager, AppRouter* router = nullptr, QWidget* parent = nullptr);
    ~WorkEnvironmentDeploymentPage() override;

    WorkEnvironmentStage stage() const;
    QLabel* titleLabel() const { return title_; }
    QLabel* textLabel() const { return text_; }
    QWidget* primaryButton() const { return primary_; }
    bool detailsShown() const;
    bool logShown() const;
    QLabel* progressLabel() const { return progressText_; }

    Task<void> install();
    Task<void> refresh(bool force);
    void leave();

    // The prompt; a test answers it instead of a person.
    std::function<Task<bool>(QWidget*)> prompt = showWorkEnvironmentDeploymentPrompt;

private:
    void rebuild();

    WorkEnvironmentManager& manager_;
    AppRouter* router_;
    int listenerId_ = 0;
    bool refreshing_ = false;
    bool starting_ = false;
    bool copied_ = false;
    std::optional<bool> showDetails_;
    std::optional<bool> showLog_;
    QLabel* title_ = nullptr;
    QLabel* text_ = nullptr;
    QLabel* progressText_ = nullptr;
    QWidget* primary_ = nullptr;
    QWidget* content_ = nullptr;
    QVBoxLayout* contentColumn_ = nullptr;
    TaskScope scope_;
};

} // namespace tallisk
