/*
 * Holds process-wide snapshots of plugin settings and secrets, and reads and writes the single
 * secure store entry that keeps the secrets. The loaders merge the two snapshots, secrets on top,
 * without touching the store, so they see what was last published through the setters.
 * PluginSecretsStore does not publish: whoever calls it passes the resulting map to the snapshots.
 * Its operations run through one serial queue, so a read-change-write cannot interleave with
 * another one. Validation, the split by sensitivity and the placeholder substitutions work on the
 * option values and declarations they are given.
 */
#include "plugin_system/plugin_options_storage.h"

#include "platform/secure_store.h"
#include "plugin_system/plugin_directories.h"
#include "services/diagnostics/diagnostics.h"
#include "utils/async/serial_queue.h"
#include "utils/failures.h"
#include "utils/known_secret_values.h"

#include <QtCore/QRegularExpression>

#include <algorithm>
#include <cstdio>
#include <functional>

namespace tallisk {

namespace {

// One entry holds the secrets of all plugins as a JSON object; the names of set-aside copies are
// built from it too.
const QString kSecretsKey = QStringLiteral("plugin_secrets");

// The maps are const and replaced whole: a setter swaps the pointer, and a reader that copied the
// old pointer keeps a complete, unchanged map.
struct Snapshots {
    std::shared_ptr<const QHash<QString, PluginConfig>> configs = std::make_shared<const QHash<QString, PluginConfig>>();
    std::shared_ptr<const PluginSecretsMap> secrets = std::make_shared<const PluginSecretsMap>();
    // None until an account is followed: then values of no one else are taken.
    std::optional<QString> owner;
};

Snapshots& snapshots()
{
    static Snapshots s;
    return s;
}

// The result points into the map, so the caller must keep that map alive; the loaders do so by
// holding the shared_ptr in a local.
const QList<std::pair<QString, QString>>* secretsFor(const PluginSecretsMap& map, const QString& key)
{
    for (const auto& entry : map)
        if (entry.first == key)
            return &entry.second;
    return nullptr;
}

std::optional<PluginConfig> configFor(const QString& pluginId)
{
    // The local copy keeps the hash, and so the iterator, valid even if a setter swaps the
    // snapshot.
    const auto configs = snapshots().configs;
    const auto it = configs->find(pluginId);
    if (it == configs->end())
        return std::nullopt;
    return *it;
}

// Counts as not filled in when validating; false, 0 and an empty array do not.
bool isEmptyText(const Json& v) { return v.is_string() && v.get<std::string>().empty(); }

const QRegularExpression& userConfigPattern()
{
    // The name is whatever stands before the first "}", at least one character:
    // "${user_config.region}" captures "region", while "${user_config.}" does not match.
    static const QRegularExpression re(QStringLiteral("\\$\\{user_config\\.([^}]+)\\}"));
    return re;
}

// Goes over the original text once and appends to a new string, so a value that itself contains a
// placeholder is not expanded again. With k set to 1, "a${user_config.k}b" is built from "a", "1"
// and the tail "b". The replacer also gets the whole placeholder, so it can leave it as written.
QString replaceUserConfig(const QString& text, const std::function<QString(const QString& key, const QString& whole)>& replacer)
{
    QString out;
    qsizetype last = 0;
    auto it = userConfigPattern().globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        out += QStringView(text).mid(last, m.capturedStart() - last);
        out += replacer(m.captured(1), m.captured(0));
        last = m.capturedEnd();
    }
    out += QStringView(text).mid(last);
    return out;
}

// Whole bounds lose their fraction in messages: 5.0 reads "5", while 0.5 stays "0.5".
QString boundText(double v)
{
    return optionValueText(v == double(qint64(v)) ? Json(qint64(v)) : Json(v));
}

} // namespace

namespace PluginOptionSnapshots {
// A switch empties both snapshots before the new owner is set, so the previous account's values
// cannot load under the next one. Following the same account again keeps them.
void useAccount(const QString& userId)
{
    // Values set before any account was followed (tests, start-up) are taken as this account's.
    if (snapshots().owner && *snapshots().owner != userId) {
        setConfigs({});
        setSecrets({});
    }
    snapshots().owner = userId;
}
// A change begun under one account may finish after a switch to another; its result is then
// dropped here without an error. While no account is followed, values are taken whatever the id.
void setConfigsOf(const QString& userId, QHash<QString, PluginConfig> configs)
{
    if (!snapshots().owner || *snapshots().owner == userId)
        setConfigs(std::move(configs));
}
void setSecretsOf(const QString& userId, PluginSecretsMap secrets)
{
    if (!snapshots().owner || *snapshots().owner == userId)
        setSecrets(std::move(secrets));
}
// No owner check: values that belong to an account go through setConfigsOf instead.
void setConfigs(QHash<QString, PluginConfig> configs)
{
    snapshots().configs = std::make_shared<const QHash<QString, PluginConfig>>(std::move(configs));
}
void setSecrets(PluginSecretsMap secrets)
{
    // A sensitive option reaches servers under names of the plugin's choosing: known by value.
    QStringList values;
    // Here owner is the entry key, a plugin id or plugin id "/" server, not the account in
    // Snapshots::owner.
    for (const auto& [owner, options] : secrets)
        for (const auto& [option, value] : options)
            values << value;
    // Done before the swap, so no loader can return a secret whose value has not been registered
    // yet.
    rememberSecretValues(values);
    snapshots().secrets = std::make_shared<const PluginSecretsMap>(std::move(secrets));
}
PluginSecretsMap secrets() { return *snapshots().secrets; }
// Back to the starting state, without an owner, so that values of any account are taken again.
void clear()
{
    setConfigs({});
    setSecrets({});
    snapshots().owner.reset();
}
} // namespace PluginOptionSnapshots

// Gives an object even when nothing is stored. Secrets are laid over the plain options, so for a
// name present in both the secret wins, and it comes back as text.
PluginOptionValues loadPluginOptions(const QString& pluginId)
{
    Json out = Json::object();
    if (const std::optional<PluginConfig> config = configFor(pluginId); config && config->options.is_object())
        out = config->options;
    const auto secrets = snapshots().secrets;
    if (const auto* values = secretsFor(*secrets, pluginId))
        for (const auto& [key, value] : *values)
            out[key.toStdString()] = value;
    return out;
}

// None means that neither snapshot has anything for this server; a stored but empty object is
// returned as such. A settings entry that is not an object is passed over, though secrets under
// the same name still count.
std::optional<PluginOptionValues> loadMcpServerUserConfig(const QString& pluginId, const QString& serverName)
{
    std::optional<Json> out;
    if (const std::optional<PluginConfig> config = configFor(pluginId); config && config->mcpServers.is_object()) {
        const auto it = config->mcpServers.find(serverName.toStdString());
        if (it != config->mcpServers.end() && it->is_object())
            out = *it;
    }
    const auto secrets = snapshots().secrets;
    if (const auto* values = secretsFor(*secrets, pluginId + u'/' + serverName)) {
        if (!out)
            out = Json::object();
        for (const auto& [key, value] : *values)
            (*out)[key.toStdString()] = value;
    }
    return out;
}

// The settings half for the plugin's servers, keyed by server name; secrets are deliberately not
// merged in.
Json plainMcpServerOptions(const QString& pluginId)
{
    const std::optional<PluginConfig> config = configFor(pluginId);
    return config && config->mcpServers.is_object() ? config->mcpServers : Json::object();
}

// The declarations drive the check, so values without a declaration are ignored, and values that
// are not an object count as all absent. Errors are gathered across the options instead of
// stopping at the first.
UserConfigValidation validateUserConfig(const PluginOptionValues& values, const PluginUserConfigMap& declarations)
{
    UserConfigValidation r;
    for (const auto& [key, option] : declarations) {
        const QString& title = option.title;
        const auto found = values.is_object() ? values.find(key.toStdString()) : values.end();
        const bool absent = !values.is_object() || found == values.end();
        // found may be the end iterator, so absent has to be tested before it is dereferenced.
        const Json v = absent ? Json() : *found;
        const bool blank = absent || isEmptyText(v);
        if (option.required.value_or(false) && blank) {
            r.errors << title + QStringLiteral(" is required but not provided");
            continue;
        }
        // A blank optional value is valid whatever its type: "" for an optional number gives no
        // error.
        if (blank)
            continue;
        switch (option.type) {
        case PluginUserConfigType::string:
            // An array needs multiple to be set and must hold strings only; an empty array passes,
            // since it has no element that could fail.
            if (v.is_array()) {
                if (!option.multiple.value_or(false))
                    r.errors << title + QStringLiteral(" must be a string, not an array");
                else if (std::any_of(v.begin(), v.end(), [](const Json& e) { return !e.is_string(); }))
                    r.errors << title + QStringLiteral(" must be an array of strings");
            } else if (!v.is_string()) {
                r.errors << title + QStringLiteral(" must be a string");
            }
            break;
        case PluginUserConfigType::number:
            if (v.is_number()) {
                const double n = v.get<double>();
                // Both bounds are inclusive: with min 1, a value of 1 passes and 0.5 gives "must
                // be at least 1".
                if (option.min && n < *option.min)
                    r.errors << title + QStringLiteral(" must be at least ") + boundText(*option.min);
                if (option.max && n > *option.max)
                    r.errors << title + QStringLiteral(" must be at most ") + boundText(*option.max);
            } else {
                r.errors << title + QStringLiteral(" must be a number");
            }
            break;
        case PluginUserConfigType::boolean:
            if (!v.is_boolean())
                r.errors << title + QStringLiteral(" must be a boolean");
            break;
        case PluginUserConfigType::directory:
        case PluginUserConfigType::file:
            // Checks the form only; whether the path exists is not looked at.
            if (!v.is_string())
                r.errors << title + QStringLiteral(" must be a path string");
            break;
        }
    }
    return r;
}

// The key is an entry key, so a server's secrets need plugin id "/" server. Names only, and an
// empty set when the entry does not exist.
QSet<QString> heldSecretKeys(const QString& key)
{
    QSet<QString> keys;
    const auto secrets = snapshots().secrets;
    if (const auto* held = secretsFor(*secrets, key))
        for (const auto& [option, value] : *held)
            keys.insert(option);
    return keys;
}

// Each key lands on exactly one side. Plain values keep their JSON type while sensitive ones
// become text: {"pw": 7, "n": 7} with pw sensitive gives plain {"n": 7} and the pair "pw", "7". A
// held key stays sensitive even without a declaration.
std::pair<PluginOptionValues, QList<std::pair<QString, QString>>> splitBySensitivity(const PluginOptionValues& values,
                                                                                     const PluginUserConfigMap& declarations,
                                                                                     const QSet<QString>& heldSecrets)
{
    Json plain = Json::object();
    QList<std::pair<QString, QString>> sensitive;
    if (!values.is_object())
        return {plain, sensitive};
    for (auto it = values.begin(); it != values.end(); ++it) {
        const QString key = QString::fromStdString(it.key());
        const PluginUserConfigOption* option = findUserConfigOption(declarations, key);
        if ((option && option->sensitive.value_or(false)) || heldSecrets.contains(key))
            sensitive.append({key, optionValueText(*it)});
        else
            plain[it.key()] = *it;
    }
    return {plain, sensitive};
}

// Checks the options together first and returns nothing if they pass.
PluginUserConfigMap getUnconfiguredOptions(const LoadedPlugin& plugin)
{
    const auto& declarations = plugin.manifest.userConfig;
    if (!declarations || declarations->isEmpty())
        return {};
    const Json values = loadPluginOptions(plugin.source);
    if (validateUserConfig(values, *declarations).valid())
        return {};
    PluginUserConfigMap out;
    for (const auto& entry : *declarations) {
        // Validating each option alone, with just its own value, shows which ones fail: if one is
        // required and missing and another is set, only the first is returned.
        Json one = Json::object();
        if (const auto it = values.find(entry.first.toStdString()); it != values.end())
            one[entry.first.toStdString()] = *it;
        if (!validateUserConfig(one, PluginUserConfigMap{entry}).valid())
            out << entry;
    }
    return out;
}

// Works per channel, not per option: one failing option returns the channel with its full set of
// declarations. Values are looked up under the channel's server name.
QList<UnconfiguredChannel> getUnconfiguredChannels(const LoadedPlugin& plugin)
{
    QList<UnconfiguredChannel> out;
    if (!plugin.manifest.channels)
        return out;
    for (const PluginManifestChannel& channel : *plugin.manifest.channels) {
        if (!channel.userConfig || channel.userConfig->isEmpty())
            continue;
        const Json values = loadMcpServerUserConfig(plugin.source, channel.server).value_or(Json::object());
        if (!validateUserConfig(values, *channel.userConfig).valid())
            out << UnconfiguredChannel{channel.server, *channel.userConfig};
    }
    return out;
}

// Strings come without quotes, also inside arrays: ["a", 1, true] becomes "[a, 1, true]"; objects
// stay JSON. Secrets are stored in this form as well, so a change here alters what is saved, not
// just what is shown.
QString optionValueText(const Json& value)
{
    if (value.is_string())
        return QString::fromStdString(value.get<std::string>());
    if (value.is_boolean())
        return value.get<bool>() ? QStringLiteral("true") : QStringLiteral("false");
    if (value.is_number())
        return QString::fromStdString(value.dump());
    if (value.is_array()) {
        QStringList items;
        for (const Json& e : value)
            items << optionValueText(e);
        return u'[' + items.join(QStringLiteral(", ")) + u']';
    }
    if (value.is_null())
        return QStringLiteral("null");
    return QString::fromStdString(value.dump());
}

QString substitutePluginVariables(const QString& text, const QString& pluginPath, const QString& pluginId, const QString& userId)
{
    QString out = text;
    // Separators are normalised in the inserted paths only; backslashes elsewhere in the text
    // stay.
    const QString root = QString(pluginPath).replace(u'\\', u'/');
    out.replace(QStringLiteral("${DOVIVO_PLUGIN_ROOT}"), root);
    out.replace(QStringLiteral("${QV_PLUGIN_ROOT}"), root);
    const QString data = PluginDirectories::pluginDataDir(userId, pluginId).replace(u'\\', u'/');
    out.replace(QStringLiteral("${DOVIVO_PLUGIN_DATA}"), data);
    out.replace(QStringLiteral("${QV_PLUGIN_DATA}"), data);
    return out;
}

// The strict variant: one missing value throws, so the caller never gets half-substituted text.
// Sensitivity is not checked, so the result may contain secrets.
QString substituteUserConfigVariables(const QString& text, const PluginOptionValues& values)
{
    return replaceUserConfig(text, [&values](const QString& key, const QString&) {
        const auto it = values.is_object() ? values.find(key.toStdString()) : values.end();
        if (!values.is_object() || it == values.end())
            throw StateError(QStringLiteral("Missing required user configuration value: ") + key);
        return optionValueText(*it);
    });
}

PluginOptionValues pluginOptionsAsRead(const LoadedPlugin& plugin)
{
    // Captures plugin by reference, so the loader is valid only during this call.
    const auto load = [&] { return loadPluginOptions(plugin.source); };
    return plugin.reads ? plugin.reads->options(QStringLiteral("plugin"), load) : load();
}

// A sensitive, held or unset option keeps its placeholder as written, so the result carries no
// value known to be secret. Without values the text comes back unchanged.
QString substituteUserConfigShown(const QString& text, const std::optional<PluginOptionValues>& values,
                                  const std::optional<PluginUserConfigMap>& declarations, const QSet<QString>& heldSecrets)
{
    if (!values || !values->is_object())
        return text;
    return replaceUserConfig(text, [&](const QString& key, const QString& whole) {
        const PluginUserConfigOption* option = declarations ? findUserConfigOption(*declarations, key) : nullptr;
        if ((option && option->sensitive.value_or(false)) || heldSecrets.contains(key))
            return whole;
        const auto it = values->find(key.toStdString());
        return it == values->end() ? whole : optionValueText(*it);
    });
}

QString substituteUserConfigInContent(const QString& text, const PluginOptionValues& values, const PluginUserConfigMap& declarations,
                                      const QSet<QString>& heldSecrets)
{
    return replaceUserConfig(text, [&](const QString& key, const QString& whole) {
        const PluginUserConfigOption* option = findUserConfigOption(declarations, key);
        // Tested before the value is looked up, so the notice appears even when nothing is stored
        // for the option. An option that is not sensitive and has no value keeps its placeholder.
        if ((option && option->sensitive.value_or(false)) || heldSecrets.contains(key))
            return QStringLiteral("[sensitive option '%1' not available in skill content]").arg(key);
        const auto it = values.is_object() ? values.find(key.toStdString()) : values.end();
        if (!values.is_object() || it == values.end())
            return whole;
        return optionValueText(*it);
    });
}

namespace {

// The entry is one for the whole process, whichever store object reaches it.
SerialQueue& secretsQueue()
{
    static SerialQueue queue;
    return queue;
}

// The counterpart of readSecretsNow. Should a key occur twice in the list, the later entry wins,
// as in any JSON object assignment.
QByteArray encodeSecrets(const PluginSecretsMap& secrets)
{
    Json out = Json::object();
    for (const auto& [key, values] : secrets) {
        Json inner = Json::object();
        for (const auto& [k, v] : values)
            inner[k.toStdString()] = v;
        out[key.toStdString()] = std::move(inner);
    }
    return toJsonBytes(out);
}

// Does not queue itself: it is called from work already running on secretsQueue. An empty map
// removes the entry instead of storing "{}".
Task<void> writeSecretsNow(std::shared_ptr<SecureStore> store, PluginSecretsMap secrets)
{
    if (secrets.isEmpty())
        co_await store->remove(kSecretsKey);
    else
        co_await store->write(kSecretsKey, encodeSecrets(secrets));
}

// Copies content that is not fully understood to the first free ".corrupt" key, then stores
// what was understood, so the next write loses nothing and the copy is made once.
Task<void> setSecretsAside(std::shared_ptr<SecureStore> store, QByteArray bytes, PluginSecretsMap understood)
{
    QString aside = kSecretsKey + QStringLiteral(".corrupt");
    // Tries ".corrupt", then ".corrupt.2", ".corrupt.3" and so on; the bound keeps the search
    // finite.
    for (int n = 2; n < 100; ++n) {
        const std::optional<QByteArray> taken = co_await store->read(aside);
        if (!taken)
            break;
        aside = kSecretsKey + QStringLiteral(".corrupt.") + QString::number(n);
    }
    // The copy comes before the entry is rewritten: if this write throws, the original content is
    // still in place.
    co_await store->write(aside, bytes);
    co_await writeSecretsNow(store, std::move(understood));
    // Names the entries only: the content is secret.
    Diagnostics::record(QStringLiteral("plugin.secrets.set_aside"), Json{{"entry", kSecretsKey}, {"moved_to", aside}});
    std::fprintf(stderr, "[plugins] unreadable secure store entry %s kept as %s\n", qPrintable(kSecretsKey), qPrintable(aside));
}

// A missing or empty entry means no secrets, not damage. Content that is not a JSON object yields
// an empty map; in an object, just the bad members are dropped: {"a": {"t": "x"}, "b": 3} keeps
// "a" and loses "b".
Task<PluginSecretsMap> readSecretsNow(std::shared_ptr<SecureStore> store)
{
    const std::optional<QByteArray> bytes = co_await store->read(kSecretsKey);
    PluginSecretsMap out;
    if (!bytes || bytes->isEmpty())
        co_return out;
    const std::optional<Json> parsed = tryParseJson(*bytes);
    bool dropped = !parsed || !parsed->is_object();
    if (!dropped) {
        for (auto it = parsed->begin(); it != parsed->end(); ++it) {
            if (!it->is_object()) {
                dropped = true;
                continue;
            }
            QList<std::pair<QString, QString>> values;
            for (auto v = it->begin(); v != it->end(); ++v)
                values.append({QString::fromStdString(v.key()), optionValueText(*v)});
            out.append({QString::fromStdString(it.key()), std::move(values)});
        }
    }
    // So a read can also write, and fails if that write fails. The copy gets the complete original
    // bytes, not only the dropped part.
    if (dropped)
        co_await setSecretsAside(store, *bytes, out);
    co_return out;
}

} // namespace

Task<PluginSecretsMap> PluginSecretsStore::read()
{
    // Captures the store pointer instead of this, so the job does not depend on the
    // PluginSecretsStore object staying alive.
    return secretsQueue().run([store = store_] { return readSecretsNow(store); });
}

// Replaces the whole entry, so anything missing from secrets is lost; changing one plugin's values
// is a job for update.
Task<void> PluginSecretsStore::write(PluginSecretsMap secrets)
{
    return secretsQueue().run([store = store_, secrets = std::move(secrets)] { return writeSecretsNow(store, secrets); });
}

// Reading, changing and writing form one queued job, so two updates cannot start from the same map
// and undo each other. If change throws, the write is skipped. The map returned is the one
// written, ready to become the snapshot.
Task<PluginSecretsMap> PluginSecretsStore::update(std::function<PluginSecretsMap(PluginSecretsMap)> change)
{
    return secretsQueue().run([store = store_, change = std::move(change)]() -> Task<PluginSecretsMap> {
        PluginSecretsMap next = change(co_await readSecretsNow(store));
        co_await writeSecretsNow(store, next);
        co_return next;
    });
}

} // namespace tallisk
