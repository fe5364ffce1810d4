#pragma once

#include "app/settings/settings_scaffold.h"
#include "utils/async/task_scope.h"

#include <QtCore/QPointer>
#include <QtCore/QSet>

#include <array>
#include <functional>
#include <memory>
#include <optional>

namespace tallisk {

class McpConfigLoader;
class McpConfigWatch;
class SettingsGroup;
class SettingsOverrideSection;
class StateContainer;
struct McpConfig;
struct McpServerConfig;

// Creates the file with an empty "mcpServers" when it is missing, leaves the settings and
// shows the file in a pinned editor tab. An empty path does nothing.
void openMcpConfigInEditor(QWidget* context, StateContainer& container, const QString& path);

// The servers of the user's own file, each with its live connection.
class McpSettingsPage : public SettingsScaffold {
    Q_OBJECT
public:
    explicit McpSettingsPage(StateContainer& container, QWidget* parent = nullptr);
    ~McpSettingsPage() override;

    std::shared_ptr<McpConfigLoader> store() const { return store_; }
    // Starts the watch of the user file again (after a switch).
    void restartWatch();

private:
    void rebuild();
    QWidget* content();

    StateContainer& container_;
    QString userId_;
    std::shared_ptr<McpConfigLoader> store_;
    std::unique_ptr<McpConfigWatch> watch_;
    std::unique_ptr<McpConfig> config_;
    std::optional<QString> error_;
    QSet<QString> expanded_;
    TaskScope scope_;
};

// The global, project and personal MCP layers of one project, side by side.
class ProjectMcpSettingsPage : public SettingsScaffold {
    Q_OBJECT
public:
    ProjectMcpSettingsPage(StateContainer& container, QString projectId, bool readOnly, QWidget* parent = nullptr);
    ~ProjectMcpSettingsPage() override;

    bool isBusy() const { return busy_; }
    std::shared_ptr<McpConfigLoader> store() const { return store_; }
    // Runs one write and reloads.
    void change(std::function<void(const McpConfigLoader&)> action);
    void reload();

private:
    struct Record;
    void rebuild();
    QWidget* servers(int layer);
    void addApproval(SettingsGroup* group, const McpServerConfig& entry, bool writable, std::function<void()> allowIt);
    Task<void> confirmRemove(int layer, QString name);

    StateContainer& container_;
    QString projectId_;
    bool readOnly_;
    std::shared_ptr<McpConfigLoader> store_;
    std::shared_ptr<Record> record_;
    std::optional<QString> error_;
    bool busy_ = false;
    // The three layer sections: a rebuild after a switch keeps each one as open as it was.
    std::array<QPointer<SettingsOverrideSection>, 3> sections_;
    TaskScope scope_;
};

} // namespace tallisk
