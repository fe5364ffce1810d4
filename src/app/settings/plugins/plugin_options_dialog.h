#pragma once

#include "plugin_system/plugin_manifest.h"
#include "plugin_system/plugin_options_storage.h"
#include "utils/async/task.h"
#include "utils/async/task_scope.h"
#include "utils/json.h"

#include <QtCore/QHash>
#include <QtCore/QString>
#include <QtWidgets/QWidget>

#include <optional>

class QVBoxLayout;

namespace tallisk {

class AppDialogRoute;
class AppTextController;
class AppTextField;
class SettingsSwitch;
class StateContainer;

// One field per option a plugin (or one of its channels) declares; saving stores the plain
// values in the user settings and the sensitive ones in the secure store.
class PluginOptionsDialog : public QWidget {
    Q_OBJECT
public:
    // allOptions: every option the plugin declares, when the dialog shows only some of them;
    // the stored values of the others are kept by a save.
    PluginOptionsDialog(StateContainer& container, QString pluginName, QString pluginId, PluginUserConfigMap options,
                        std::optional<QString> serverName, std::optional<PluginUserConfigMap> allOptions = std::nullopt,
                        QWidget* parent = nullptr);
    ~PluginOptionsDialog() override;

    static AppDialogRoute* open(QWidget* context, StateContainer& container, const QString& pluginName, const QString& pluginId,
                                const PluginUserConfigMap& options, const std::optional<QString>& serverName = std::nullopt,
                                const std::optional<PluginUserConfigMap>& allOptions = std::nullopt);
    // True after a save, false after "Cancel", none when dismissed.
    static Task<std::optional<bool>> show(QWidget* context, StateContainer& container, QString pluginName, QString pluginId,
                                          PluginUserConfigMap options, std::optional<QString> serverName = std::nullopt,
                                          std::optional<PluginUserConfigMap> allOptions = std::nullopt);

    static QString title(const QString& pluginName, const std::optional<QString>& serverName);

    // The values as typed, in declaration order, without the empty ones.
    PluginOptionValues collect() const;
    void save();
    const QStringList& errors() const { return errors_; }
    bool isSaving() const { return saving_; }
    AppTextField* field(const QString& key) const { return fields_.value(key); }
    SettingsSwitch* toggle(const QString& key) const { return switches_.value(key); }

private:
    void build();
    QWidget* buildField(const QString& key, const PluginUserConfigOption& option);
    Task<void> runSave(PluginOptionValues values);

    StateContainer& container_;
    QString pluginName_;
    QString pluginId_;
    PluginUserConfigMap options_;
    std::optional<QString> serverName_;
    std::optional<PluginUserConfigMap> allOptions_;
    QHash<QString, AppTextController*> controllers_;
    QHash<QString, AppTextField*> fields_;
    QHash<QString, bool> flags_;
    QHash<QString, SettingsSwitch*> switches_;
    QStringList errors_;
    QVBoxLayout* column_;
    QWidget* notice_ = nullptr;
    bool saving_ = false;
    TaskScope scope_;
};

// After an installation: asks for the plugin's options that do not pass yet, then for each
// channel whose options do not. Stops quietly when signed out, not installed or unreadable.
Task<void> promptUnconfiguredPluginOptions(QWidget* context, StateContainer& container, QString pluginId);

} // namespace tallisk
