#pragma once

#include "app/settings/settings_scaffold.h"
#include "utils/async/task.h"
#include "utils/async/task_scope.h"
#include "utils/json.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <functional>
#include <optional>

namespace tallisk {

class StateContainer;
struct SettingsTarget;

// The areas a project can override, in the order its settings list them.
enum class ProjectSettingsSection { permissions, instructions, hooks, mcp, plugins };
const QList<ProjectSettingsSection>& projectSettingsSections();
QString projectSettingsSectionName(ProjectSettingsSection section); // the path segment
QString projectSettingsSectionLabel(ProjectSettingsSection section);
// "/projects/<encoded id>/settings" and the rest of the path after it.
QString projectSettingsLocation(const QString& projectId, const QString& rest = {});

// The project's settings: its basics and the areas it can override.
class ProjectSettingsPage : public SettingsScaffold {
    Q_OBJECT
public:
    ProjectSettingsPage(StateContainer& container, QString projectId, QWidget* parent = nullptr);

private:
    void rebuild();
    StateContainer& container_;
    QString projectId_;
};

// The screen of one area of a project, or "Project is missing or removed".
QWidget* projectScopedSettingsPage(StateContainer& container, const QString& projectId, ProjectSettingsSection section);

// Picks a folder; none when cancelled. Start-up or a test replaces the desktop's picker.
using ProjectFolderPicker = std::function<Task<std::optional<QString>>(QWidget* context)>;
void setProjectFolderPicker(ProjectFolderPicker picker);
// Runs the current picker.
Task<std::optional<QString>> pickProjectFolder(QWidget* context);

// Name, folder, sync kind and the additional working directories of a project.
class ProjectGeneralSettingsPage : public SettingsScaffold {
    Q_OBJECT
public:
    ProjectGeneralSettingsPage(StateContainer& container, QString projectId, QWidget* parent = nullptr);

    Task<void> addDirectory();
    Task<void> removeDirectory(QString path);
    void openRename();

private:
    void rebuild();
    StateContainer& container_;
    QString projectId_;
    TaskScope scope_;
};

// Which plugins the project layer and the personal layer switch on or off.
class ProjectPluginSettingsPage : public SettingsScaffold {
    Q_OBJECT
public:
    ProjectPluginSettingsPage(StateContainer& container, QString projectId, QWidget* parent = nullptr);

    // The plugin ids one section lists: its enabled_plugins keys and the kept installations.
    QStringList pluginIds(const Json& doc, bool layerSection) const;
    Task<void> choose(SettingsTarget target, QString pluginId, std::optional<bool> value);

private:
    void rebuild();
    QWidget* pluginList(const std::optional<SettingsTarget>& target, const Json& doc, bool readOnly);
    StateContainer& container_;
    QString projectId_;
    TaskScope scope_;
};

} // namespace tallisk
