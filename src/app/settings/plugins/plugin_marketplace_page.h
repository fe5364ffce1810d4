#pragma once

#include "app/settings/settings_scaffold.h"
#include "plugin_system/plugin_list_provider.h"
#include "utils/async/task.h"
#include "utils/async/task_scope.h"

#include <QtCore/QPointer>
#include <QtCore/QSet>
#include <QtCore/QString>

#include <optional>

namespace tallisk {

class AppDialogRoute;
class AppTextField;
class ArchiveProgressLine;
class PluginDetailPage;
class StateContainer;

// The user's plugin marketplaces as tabs, the chosen one's catalog with search and "Install",
// and adding, refreshing and removing marketplaces.
class PluginMarketplacePage : public SettingsScaffold {
    Q_OBJECT
public:
    explicit PluginMarketplacePage(StateContainer& container, QWidget* parent = nullptr);
    ~PluginMarketplacePage() override;

    // The name whose catalog is shown: the chosen tab, else the first known marketplace.
    std::optional<QString> current() const;
    void select(const std::optional<QString>& name);
    void setQuery(const QString& text);
    // The catalog rows shown for the current marketplace and query.
    QList<MarketplaceCatalogRow> shownItems() const;
    bool isInstalling(const QString& pluginId) const { return installing_.contains(pluginId); }
    bool isAdding(const QString& input) const { return adding_.contains(input); }
    // The download or unpacking that adding, refreshing or installing waits for, with Cancel.
    ArchiveProgressLine* archiveLine() const { return archiveLine_; }
    // The presets offered as chips: those not added yet.
    QList<QString> offeredPresetNames() const;

    PluginDetailPage* openDetail(const QString& marketplaceName, const QString& pluginId);
    Task<void> install(QString marketplaceName, MarketplaceCatalogRow item);
    // None asks for the source in the add dialog.
    Task<void> addMarketplace(std::optional<QString> input);
    Task<void> refreshMarketplace(QString name);
    Task<void> toggleAutoUpdate(QString name, bool on);
    Task<void> confirmAndRemoveMarketplace(QString name);

    // The add dialog: its field's text, unchanged, when "Add" or Enter closes it.
    static AppDialogRoute* openAddDialog(QWidget* context);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void tellSetAsideFiles();
    void rebuild();
    void reload(const std::optional<QString>& marketplaceName = std::nullopt);
    QString userId() const;
    std::optional<bool> selectedAutoUpdate(const QList<KnownMarketplaceRow>& known) const;
    QWidget* tabBar(const QList<KnownMarketplaceRow>& known);

    StateContainer& container_;
    std::optional<QString> selected_;
    QString query_;
    QSet<QString> installing_;
    QSet<QString> adding_;
    AppTextField* search_ = nullptr;
    ArchiveProgressLine* archiveLine_ = nullptr;
    QWidget* listHolder_ = nullptr;
    QPointer<QObject> catalogWatch_;
    std::optional<QString> watchedName_;
    TaskScope scope_;
};

} // namespace tallisk
