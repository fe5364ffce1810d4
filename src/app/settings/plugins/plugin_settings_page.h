#pragma once

#include "app/settings/settings_scaffold.h"
#include "plugin_system/plugin_list_provider.h"
#include "utils/async/task.h"
#include "utils/async/task_scope.h"

#include <QtCore/QString>

#include <optional>

namespace tallisk {

struct AppPopupMenuOption;
class StateContainer;

// The plugins installed for the user: switch, configure, update and uninstall each one.
class ArchiveProgressLine;

class PluginSettingsPage : public SettingsScaffold {
    Q_OBJECT
public:
    explicit PluginSettingsPage(StateContainer& container, QWidget* parent = nullptr);
    ~PluginSettingsPage() override;

    Task<void> toggle(InstalledPluginRow item, bool on);
    Task<void> configure(InstalledPluginRow item, std::optional<QString> serverName);
    Task<void> update(InstalledPluginRow item);
    Task<void> uninstall(InstalledPluginRow item);

    // 1023 B, 1.5 KB, 2.4 MB.
    static QString formatBytes(qint64 bytes);
    static QString scopeLabel(PluginScope scope);
    // The tile's actions menu: configure entries, update (not for local plugins), uninstall.
    static QList<AppPopupMenuOption> tileMenu(const InstalledPluginRow& item);
    static QString tileLabel(const InstalledPluginRow& item);

private:
    void rebuild();
    void onMenu(const InstalledPluginRow& item, const QString& value);
    void reload();
    QString userId() const;
    bool isEnabled(const QString& pluginId) const;

    StateContainer& container_;
    // Lives across rebuilds, moved below the list each time: an update's progress and Cancel.
    ArchiveProgressLine* archiveLine_ = nullptr;
    TaskScope scope_;
};

} // namespace tallisk
