#pragma once

#include "plugin_system/plugin_types.h"
#include "utils/async/task.h"
#include "utils/settings/user_settings.h"

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace tallisk {

class SecureStore;

// Option key -> value (a text, a number, a boolean or a list of texts), in insertion order.
using PluginOptionValues = Json; // an object
// Key (plugin id, or plugin id "/" server) -> option key -> text.
using PluginSecretsMap = QList<std::pair<QString, QList<std::pair<QString, QString>>>>;

// The process-wide snapshots the loaders read; replaced whole, never changed in place. They hold
// one account's values: a change of account empties them, and a value read for any other account
// (an old account's read answering late) is dropped.
namespace PluginOptionSnapshots {
// Whose values the snapshots hold from now on; another account than the one followed before
// empties them.
void useAccount(const QString& userId);
// For the account of useAccount; ignored for anyone else.
void setConfigsOf(const QString& userId, QHash<QString, PluginConfig> configs);
void setSecretsOf(const QString& userId, PluginSecretsMap secrets);
// For whichever account the snapshots are for.
void setConfigs(QHash<QString, PluginConfig> configs);
void setSecrets(PluginSecretsMap secrets);
PluginSecretsMap secrets();
// Empties the snapshots and follows no account.
void clear();
} // namespace PluginOptionSnapshots

// The plugin's own values: plain ones overlaid by its secrets.
PluginOptionValues loadPluginOptions(const QString& pluginId);
// A server's values; none when neither plain nor secret values exist.
std::optional<PluginOptionValues> loadMcpServerUserConfig(const QString& pluginId, const QString& serverName);
// The plain (not secret) values of every server of the plugin, by server name; an empty object
// when there are none.
Json plainMcpServerOptions(const QString& pluginId);

struct UserConfigValidation {
    QStringList errors;
    bool valid() const { return errors.isEmpty(); }
};
UserConfigValidation validateUserConfig(const PluginOptionValues& values, const PluginUserConfigMap& declarations);

// The option keys that have a value in the secure store under key (plugin id, or plugin id "/"
// server). Such an option stays sensitive whatever a later manifest says of it.
QSet<QString> heldSecretKeys(const QString& key);

// (plain values, sensitive values as texts). A key in heldSecrets counts as sensitive.
std::pair<PluginOptionValues, QList<std::pair<QString, QString>>> splitBySensitivity(const PluginOptionValues& values,
                                                                                     const PluginUserConfigMap& declarations,
                                                                                     const QSet<QString>& heldSecrets = {});

PluginUserConfigMap getUnconfiguredOptions(const LoadedPlugin& plugin);
struct UnconfiguredChannel {
    QString server;
    PluginUserConfigMap userConfig;
};
QList<UnconfiguredChannel> getUnconfiguredChannels(const LoadedPlugin& plugin);

// How a value reads when substituted or stored as a secret.
QString optionValueText(const Json& value);

// The plugin's option values as the load that checked its consent first read them.
PluginOptionValues pluginOptionsAsRead(const LoadedPlugin& plugin);

// ${DOVIVO_PLUGIN_ROOT}/${QV_PLUGIN_ROOT} and ${DOVIVO_PLUGIN_DATA}/${QV_PLUGIN_DATA}, with
// forward slashes. Creates the plugin's data folder.
QString substitutePluginVariables(const QString& text, const QString& pluginPath, const QString& pluginId, const QString& userId);
// ${user_config.KEY} from values; throws StateError for a key without a value.
QString substituteUserConfigVariables(const QString& text, const PluginOptionValues& values);
// The same for text the model reads: sensitive options never appear, missing ones stay as written.
// A key in heldSecrets is sensitive, declared so or not.
QString substituteUserConfigInContent(const QString& text, const PluginOptionValues& values, const PluginUserConfigMap& declarations,
                                      const QSet<QString>& heldSecrets = {});
// The same for a consent line: what is not sensitive shows the value it starts with, the rest
// stays as written.
QString substituteUserConfigShown(const QString& text, const std::optional<PluginOptionValues>& values,
                                  const std::optional<PluginUserConfigMap>& declarations, const QSet<QString>& heldSecrets);

// The secure store's "plugin_secrets" entry. Every operation on the entry, from any store
// object, runs one at a time. Content that cannot be understood is kept aside under
// "plugin_secrets.corrupt" (then ".corrupt.2" …) before it could be written over.
class PluginSecretsStore {
public:
    explicit PluginSecretsStore(std::shared_ptr<SecureStore> store) : store_(std::move(store)) {}
    Task<PluginSecretsMap> read();
    Task<void> write(PluginSecretsMap secrets);
    // Read, change and write back as one step, so a concurrent change is never lost; the
    // map written.
    Task<PluginSecretsMap> update(std::function<PluginSecretsMap(PluginSecretsMap)> change);

private:
    std::shared_ptr<SecureStore> store_;
};

} // namespace tallisk
