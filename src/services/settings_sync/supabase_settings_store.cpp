#include "services/settings_sync/supabase_settings_store.h"

#include "platform/backend/backend_client.h"
#include "platform/backend/backend_error.h"
#include "platform/backend/backend_query.h"
#include "services/settings_sync/user_settings_repository.h"
#include "services/sync/push_refusal.h"
#include "utils/async/timeout.h"
#include "utils/files/atomic_file.h"
#include "utils/files/regular_file.h"

#include <QtCore/QDateTime>
#include <QtCore/QFile>

#include <stdexcept>

namespace tallisk {

namespace {

Task<Json> selectOne(QPointer<BackendClient> client, QString table, QString column, QList<QPair<QString, QString>> filters)
{
    if (!client)
        throw CancelledError(QStringLiteral("the backend client is gone"));
    BackendQuery q = client->from(table);
    q.select(column);
    for (const auto& [name, value] : filters)
        q.eq(name, value.toStdString());
    q.maybeSingle();
    co_return co_await q.execute();
}

// The column of the one row, when it holds an object.
std::optional<Json> objectColumn(const Json& row, const char* column)
{
    if (!row.is_object())
        return std::nullopt;
    auto it = row.find(column);
    if (it == row.end() || !it->is_object())
        return std::nullopt;
    return std::optional<Json>(std::in_place, *it);
}

// How much a change holds: each list element it adds or removes, each other key.
size_t changeSize(const SettingsChanges& changes)
{
    size_t n = 0;
    for (const SettingsKeyChange& c : changes)
        n += c.elements ? c.elements->added.size() + c.elements->removed.size() : 1;
    return n;
}

QString layerKey(const QString& userId, const QString& projectId, const QString& scope)
{
    return QStringList{userId, projectId, scope}.join(QChar(0x1f));
}

std::optional<qint64> seqOf(const Json& row)
{
    const auto it = row.is_object() ? row.find("user_seq") : row.end();
    return it != row.end() && it->is_number_integer() ? std::optional<qint64>(it->get<qint64>()) : std::nullopt;
}

// A failure after which the change may still arrive, as the outboxes judge it: the backend not
// reached, or down for now. A refusal of the change itself is told to the caller instead.
bool sendLater(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return isTransientPushError(e);
    } catch (...) {
        return false;
    }
}

constexpr qint64 kPendingFileMaxBytes = 16LL * 1024 * 1024;

QString pathKey(const QStringList& path) { return path.join(QChar(0x1f)); }

bool onePrefixOfOther(const QStringList& a, const QStringList& b)
{
    const qsizetype n = std::min(a.size(), b.size());
    for (qsizetype i = 0; i < n; ++i)
        if (a[i] != b[i])
            return false;
    return true;
}

} // namespace

SupabaseSettingsStore::SupabaseSettingsStore(BackendClient* client, Options options) : options_(std::move(options)), client_(client)
{
    readFromDisk();
}

qint64 SupabaseSettingsStore::nowMs() const { return options_.nowMs ? options_.nowMs() : QDateTime::currentMSecsSinceEpoch(); }

bool SupabaseSettingsStore::hasPending(SettingSource source, const QString& projectId, const QString& userId) const
{
    return pending_.contains(layerKey(userId, projectId, settingsScopeKey(source)));
}

void SupabaseSettingsStore::keepOnDisk() const
{
    if (options_.pendingPath.isEmpty())
        return;
    Json layers = Json::object();
    for (auto it = pending_.cbegin(); it != pending_.cend(); ++it) {
        Json times = Json::object();
        for (const auto& [path, at] : it->changedAt)
            times[path.toStdString()] = at;
        Json entry{{"user_id", it->userId.toStdString()}, {"project_id", it->projectId.toStdString()}, {"scope", it->scope.toStdString()},
                   {"document", it->document}, {"changed_at", std::move(times)}};
        if (it->base)
            entry["base"] = *it->base;
        layers[it.key().toStdString()] = std::move(entry);
    }
    Json known = Json::object();
    for (auto it = known_.cbegin(); it != known_.cend(); ++it)
        known[it.key().toStdString()] = *it;
    const AtomicWriteResult written =
        writeFileAtomically(options_.pendingPath, toJsonBytes(Json{{"pending", std::move(layers)}, {"known", std::move(known)}}),
                            {.createParents = true, .secret = true, .durable = false});
    if (!written.ok)
        qWarning("project settings not kept on disk: %s", qPrintable(written.error));
}

void SupabaseSettingsStore::readFromDisk()
{
    if (options_.pendingPath.isEmpty())
        return;
    const RegularFileRead read = readOwnRegularFile(options_.pendingPath, kPendingFileMaxBytes);
    if (!read.ok())
        return;
    const std::optional<Json> file = tryParseJson(read.bytes);
    if (!file || !file->is_object())
        return;
    auto text = [](const Json& o, const char* k) { return o.contains(k) && o[k].is_string() ? QString::fromStdString(o[k].get<std::string>()) : QString(); };
    if (const auto layers = file->find("pending"); layers != file->end() && layers->is_object())
        for (auto it = layers->begin(); it != layers->end(); ++it) {
            const Json& e = it.value();
            if (!e.is_object() || !e.contains("document") || !e["document"].is_object())
                continue;
            PendingLayer p{text(e, "user_id"), text(e, "project_id"), text(e, "scope"), std::nullopt, e["document"], {}};
            if (e.contains("base") && e["base"].is_object())
                p.base = e["base"];
            if (e.contains("changed_at") && e["changed_at"].is_object())
                for (auto t = e["changed_at"].begin(); t != e["changed_at"].end(); ++t)
                    if (t.value().is_number_integer())
                        p.changedAt[QString::fromStdString(t.key())] = t.value().get<qint64>();
            if (!p.userId.isEmpty() && !p.projectId.isEmpty() && !p.scope.isEmpty())
                pending_.insert(QString::fromStdString(it.key()), std::move(p));
        }
    if (const auto known = file->find("known"); known != file->end() && known->is_object())
        for (auto it = known->begin(); it != known->end(); ++it)
            if (it.value().is_object())
                known_.insert(QString::fromStdString(it.key()), it.value());
}

QString settingsScopeKey(SettingSource source)
{
    switch (source) {
    case SettingSource::projectSettings:
        return QStringLiteral("project");
    case SettingSource::localSettings:
        return QStringLiteral("local");
    default:
        return {};
    }
}

namespace {

// The times of each key's last change are the store's own bookkeeping: readers of a layer see
// only its settings (a merge would take the times for a setting of their own).
std::optional<Json> shownLayer(Json layer)
{
    if (layer.is_object())
        layer.erase(kSettingsKeyTimesKey);
    return layer;
}

} // namespace

Task<std::optional<Json>> SupabaseSettingsStore::load(SettingSource source, QString projectId, QString userId)
{
    if (source == SettingSource::policySettings)
        co_return std::nullopt;
    QPointer<BackendClient> client = client_;
    if (source == SettingSource::userSettings) {
        auto query = [client, userId] {
            return selectOne(client, QStringLiteral("profiles"), QStringLiteral("user_settings"), {{QStringLiteral("id"), userId}});
        };
        const Json row = co_await withTimeoutOrThrow(query, kQueryTimeoutMs);
        co_return objectColumn(row, "user_settings");
    }
    if (projectId.isEmpty())
        co_return std::nullopt;
    const QString scope = settingsScopeKey(source);
    auto query = [client, userId, projectId, scope] {
        return selectOne(client, QStringLiteral("project_settings"), QStringLiteral("settings,user_seq"),
                         {{QStringLiteral("user_id"), userId}, {QStringLiteral("project_id"), projectId}, {QStringLiteral("scope"), scope}});
    };
    const QString key = layerKey(userId, projectId, scope);
    Json row;
    std::exception_ptr failure;
    try {
        row = co_await withTimeoutOrThrow(query, kQueryTimeoutMs);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // Out of reach: the layer as this device last had it, its own change included.
        if (!sendLater(failure))
            std::rethrow_exception(failure);
        if (const auto p = pending_.constFind(key); p != pending_.cend())
            co_return shownLayer(p->document);
        if (const auto k = known_.constFind(key); k != known_.cend())
            co_return shownLayer(*k);
        std::rethrow_exception(failure);
    }
    const std::optional<Json> settings = objectColumn(row, "settings");
    remember(key, Loaded{settings.value_or(Json::object()), seqOf(row)});
    if (settings)
        known_.insert(key, *settings);
    else
        known_.remove(key);
    if (!pending_.contains(key)) {
        keepOnDisk();
        co_return settings ? shownLayer(*settings) : settings;
    }
    // A change still waiting goes now; until it has, it is what this device shows.
    std::exception_ptr unsent;
    try {
        co_await push(key);
    } catch (...) {
        unsent = std::current_exception();
    }
    if (unsent && !sendLater(unsent))
        std::rethrow_exception(unsent);
    if (const auto p = pending_.constFind(key); p != pending_.cend())
        co_return shownLayer(p->document);
    co_return known_.contains(key) ? shownLayer(known_.value(key)) : settings ? shownLayer(*settings) : settings;
}

void SupabaseSettingsStore::remember(const QString& key, Loaded version)
{
    QList<Loaded>& versions = loaded_[key];
    versions.push_back(std::move(version));
    while (versions.size() > kVersionsKept)
        versions.pop_front();
}

Task<void> SupabaseSettingsStore::save(SettingSource source, Json settings, QString projectId, QString userId)
{
    if (source == SettingSource::policySettings || !client_)
        co_return;
    // The user layer is written only key by key over the version read, by its settings
    // controller: a whole document here would undo what another device stored meanwhile.
    if (source == SettingSource::userSettings)
        throw std::logic_error("The user settings layer is saved through its settings controller");
    if (projectId.isEmpty())
        co_return;
    const QString scope = settingsScopeKey(source);
    const QString key = layerKey(userId, projectId, scope);
    auto found = pending_.find(key);
    if (found == pending_.end()) {
        // Made over the version it differs least from, since other readers load the layer
        // between a caller's load and its save. Before any load of this run answered (an offline
        // start) it is made over the copy an earlier run kept, which is what the caller was
        // shown; only with neither is it the layer as a whole.
        std::optional<Json> base;
        std::optional<size_t> least;
        for (const Loaded& version : loaded_.value(key)) {
            const size_t size = changeSize(settingsChanges(version.settings, settings));
            if (!least || size <= *least) {
                base = version.settings;
                least = size;
            }
        }
        if (!base)
            if (const auto kept = known_.constFind(key); kept != known_.cend())
                base = *kept;
        found = pending_.insert(key, PendingLayer{userId, projectId, scope, base, base.value_or(Json::object()), {}});
    }
    const qint64 now = nowMs();
    for (const SettingsKeyChange& change : settingsChanges(found->document, settings))
        found->changedAt[pathKey(change.path)] = now;
    found->document = std::move(settings);
    // On disk before anything is sent: a kill or a lost link loses nothing.
    keepOnDisk();
    std::exception_ptr failure;
    try {
        co_await push(key);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure && !sendLater(failure)) {
        // The backend refused the change itself: it is not kept to be refused again.
        pending_.remove(key);
        keepOnDisk();
        std::rethrow_exception(failure);
    }
}

Task<void> SupabaseSettingsStore::push(QString key)
{
    const auto found = pending_.constFind(key);
    if (found == pending_.cend())
        co_return;
    const PendingLayer layer = *found;
    SettingsChanges changes;
    if (layer.base) {
        changes = settingsChanges(*layer.base, layer.document);
        for (SettingsKeyChange& change : changes)
            for (const auto& [path, at] : layer.changedAt)
                if (onePrefixOfOther(change.path, path.split(QChar(0x1f))))
                    change.madeAtMs = std::max(change.madeAtMs, at);
    }
    auto sending = send(layer.userId, layer.projectId, layer.scope, layer.document, !layer.base, std::move(changes));
    co_await std::move(sending);
    // Sent as it was when the send began; a change made meanwhile waits for the next one.
    const auto now = pending_.constFind(key);
    if (now != pending_.cend() && now->document == layer.document)
        pending_.remove(key);
    else if (now != pending_.cend())
        pending_[key].base = known_.value(key, Json::object());
    keepOnDisk();
}

Task<void> SupabaseSettingsStore::send(QString userId, QString projectId, QString scope, Json settings, bool whole, SettingsChanges changes)
{
    const QString key = layerKey(userId, projectId, scope);
    QPointer<BackendClient> client = client_;
    for (int attempt = 0; attempt < kSaveAttempts; ++attempt) {
        auto query = [client, userId, projectId, scope] {
            return selectOne(client, QStringLiteral("project_settings"), QStringLiteral("settings,user_seq"),
                             {{QStringLiteral("user_id"), userId}, {QStringLiteral("project_id"), projectId}, {QStringLiteral("scope"), scope}});
        };
        const Json current = co_await withTimeoutOrThrow(query, kQueryTimeoutMs);
        if (!client)
            throw CancelledError(QStringLiteral("the backend client is gone"));
        Json document = whole ? settings : objectColumn(current, "settings").value_or(Json::object());
        SettingsChanges setAside;
        if (!whole)
            setAside = applySettingsChanges(document, changes);
        auto tell = [&] {
            if (setAside.empty() || !options_.onSetAside)
                return;
            QStringList keys;
            for (const SettingsKeyChange& c : setAside)
                keys << c.path.join(QLatin1Char('.'));
            options_.onSetAside(keys);
        };
        const std::optional<qint64> seq = seqOf(current);
        if (current.is_object() && seq) {
            BackendQuery q = client->from(QStringLiteral("project_settings"));
            q.update(Json{{"settings", document}})
                .eq(QStringLiteral("user_id"), userId.toStdString())
                .eq(QStringLiteral("project_id"), projectId.toStdString())
                .eq(QStringLiteral("scope"), scope.toStdString())
                .eq(QStringLiteral("user_seq"), *seq)
                .select(QStringLiteral("settings,user_seq"));
            const Json written = co_await q.execute();
            if (written.is_array() && !written.empty()) {
                // What was written is the layer now: a base older than it would take a change
                // back to that base for no change at all (a key taken out stays).
                loaded_.remove(key);
                remember(key, Loaded{document, seqOf(written[0])});
                known_.insert(key, document);
                tell();
                co_return;
            }
            continue; // another device saved the layer in between: merged over that one
        }
        Json row{{"user_id", userId.toStdString()}, {"project_id", projectId.toStdString()}, {"scope", scope.toStdString()}, {"settings", document}};
        try {
            BackendQuery q = client->from(QStringLiteral("project_settings"));
            q.insert(row).select(QStringLiteral("settings,user_seq")).single();
            const Json written = co_await q.execute();
            loaded_.remove(key);
            remember(key, Loaded{document, seqOf(written)});
            known_.insert(key, document);
            co_return;
        } catch (const BackendError& e) {
            // Another device made the layer first: merged over its row.
            if (e.kind != BackendError::Kind::Rest || e.code != QLatin1String("23505"))
                throw;
        }
    }
    throw BackendError(BackendError::Kind::Rest, 409, QStringLiteral("40001"),
                       QStringLiteral("the project settings kept changing on the backend while this change was saved"));
}

} // namespace tallisk
