#pragma once

#include "app/settings/settings_scaffold.h"
#include "plugin_system/plugin_components.h"
#include "plugin_system/marketplace_operations.h"
#include "plugin_system/plugin_list_provider.h"
#include "utils/async/task.h"
#include "utils/async/task_scope.h"

#include <QtCore/QHash>
#include <QtCore/QPointer>
#include <QtCore/QString>

#include <memory>
#include <optional>

namespace tallisk {

class StateContainer;

// Persists a marketplace operation's changes of the enabled-plugins map into the user settings.
EnabledPluginsWriter userEnabledPluginsWriter(StateContainer& container);
// The same, asking first: what the installed folders of the plugins to enable run (hooks, MCP
// servers, language servers) and the agents they add are listed, and nothing is enabled unless
// the user allows it; declined is then set.
EnabledPluginsWriter consentingEnabledPluginsWriter(QWidget* parent, StateContainer& container, QString userId, std::shared_ptr<bool> declined);
// Lists what the installed plugins run and asks the user to allow it; the answer is recorded as
// their consent (a refusal too). True when they run nothing or the user agreed.
Task<bool> askToRunPlugins(QPointer<QWidget> parent, QString userId, QStringList pluginIds);
// After an update: asks only when the installed version runs what the user did not agree to.
Task<bool> askToRunWhatAnUpdateAdded(QPointer<QWidget> parent, QString userId, QString pluginId);
// The consent text for one installed plugin folder; empty when enabling it runs nothing and
// adds no agent.
// bundleRuns: what a bundle line's manifest starts, shown under it.
QStringList pluginConsentLines(const QString& pluginId, const PluginComponentSummary& summary,
                               const QHash<QString, QString>& bundleRuns = {});
// The component kinds a catalog entry declares, as their labels, in a fixed order.
QStringList declaredPluginComponents(const PluginMarketplaceEntry& entry);

// One plugin of a marketplace: where it comes from, what it brings, and install or manage it.
// Shown over the marketplace page; leaving it closes it.
class ArchiveProgressLine;

class PluginDetailPage : public SettingsScaffold {
    Q_OBJECT
public:
    PluginDetailPage(StateContainer& container, QString marketplaceName, QString pluginId, QWidget* parent = nullptr);
    ~PluginDetailPage() override;

    std::optional<MarketplaceCatalogRow> item() const;
    bool isInstalling() const { return installing_; }

    Task<void> install(MarketplaceCatalogRow item);
    Task<void> update();
    Task<void> toggle(MarketplaceCatalogRow item);
    Task<void> uninstall(MarketplaceCatalogRow item);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void rebuild();
    void reload();
    QString userId() const;
    void close();

    StateContainer& container_;
    QString marketplaceName_;
    QString pluginId_;
    bool installing_ = false;
    // Lives across rebuilds, moved into the install bar each time: the install's progress and Cancel.
    ArchiveProgressLine* archiveLine_ = nullptr;
    QList<QWidget*> actions_;
    TaskScope scope_;
};

} // namespace tallisk
