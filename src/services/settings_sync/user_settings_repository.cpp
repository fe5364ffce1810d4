#include "services/settings_sync/user_settings_repository.h"

#include "platform/backend/backend_auth.h"
#include "platform/backend/backend_client.h"
#include "platform/backend/backend_query.h"
#include "utils/async/timeout.h"
#include "utils/error.h"
#include "utils/time.h"

#include <algorithm>
#include <stdexcept>

namespace tallisk {

namespace {

Task<Json> selectSettings(QPointer<BackendClient> client, std::string userId, QString columns = QStringLiteral("user_settings"))
{
    if (!client)
        throw CancelledError(QStringLiteral("the backend client is gone"));
    BackendQuery q = client->from(QStringLiteral("profiles"));
    q.select(columns).eq(QStringLiteral("id"), userId).maybeSingle();
    co_return co_await q.execute();
}

UserSettings settingsOfRow(const Json& row)
{
    if (row.is_object()) {
        auto it = row.find("user_settings");
        if (it != row.end() && it->is_object())
            return UserSettings::fromJson(*it);
    }
    return UserSettings{};
}

// Two list elements stand for the same entry: objects with a text id by the id, anything else
// by value.
bool sameEntry(const Json& a, const Json& b)
{
    if (a.is_object() && b.is_object()) {
        const auto ia = a.find("id");
        const auto ib = b.find("id");
        if (ia != a.end() && ib != b.end() && ia->is_string() && ib->is_string())
            return *ia == *ib;
    }
    return jsonEqualIgnoringKeyOrder(a, b);
}

const Json* findEntry(const Json& list, const Json& element)
{
    for (const Json& e : list)
        if (sameEntry(e, element))
            return &e;
    return nullptr;
}

std::optional<SettingsListEdit> listEdit(const Json& base, const Json& now)
{
    SettingsListEdit edit;
    for (const Json& e : now) {
        const Json* was = findEntry(base, e);
        if (!was || !jsonEqualIgnoringKeyOrder(*was, e))
            edit.added.push_back(e);
    }
    for (const Json& e : base)
        if (!findEntry(now, e))
            edit.removed.push_back(e);
    // The elements both hold, in the order of each.
    std::vector<const Json*> keptBefore, keptNow;
    for (const Json& e : base)
        if (findEntry(now, e))
            keptBefore.push_back(&e);
    for (const Json& e : now)
        if (findEntry(base, e))
            keptNow.push_back(&e);
    edit.reordered = !std::equal(keptBefore.begin(), keptBefore.end(), keptNow.begin(), keptNow.end(),
                                 [](const Json* a, const Json* b) { return sameEntry(*a, *b); });
    // Only the repeats changed: there is no element to merge by.
    if (edit.added.empty() && edit.removed.empty() && !edit.reordered)
        return std::nullopt;
    return edit;
}

// order: the change's list, whose order the elements it holds take; the others (another
// device's additions) follow in the order they had.
void applyListEdit(Json& list, const SettingsListEdit& edit, const Json& order)
{
    Json out = Json::array();
    for (const Json& e : list)
        if (std::none_of(edit.removed.begin(), edit.removed.end(), [&](const Json& r) { return sameEntry(e, r); }))
            out.push_back(e);
    for (const Json& e : edit.added) {
        auto at = std::find_if(out.begin(), out.end(), [&](const Json& o) { return sameEntry(o, e); });
        if (at == out.end())
            out.push_back(e);
        else
            *at = e;
    }
    if (edit.reordered && order.is_array()) {
        Json ordered = Json::array();
        for (const Json& e : order)
            if (const Json* kept = findEntry(out, e); kept && !findEntry(ordered, e))
                ordered.push_back(*kept);
        for (const Json& e : out)
            if (!findEntry(ordered, e))
                ordered.push_back(e);
        out = std::move(ordered);
    }
    list = std::move(out);
}

void collectChanges(const Json& base, const Json& now, QStringList& path, SettingsChanges& out)
{
    for (auto it = now.begin(); it != now.end(); ++it) {
        // The times of the keys are the writes' own record, never a change of this device's.
        if (path.isEmpty() && it.key() == kSettingsKeyTimesKey)
            continue;
        const auto was = base.find(it.key());
        path << QString::fromStdString(it.key());
        if (was != base.end() && was->is_object() && it->is_object()) {
            collectChanges(*was, *it, path, out);
        } else if (was == base.end() || !jsonEqualIgnoringKeyOrder(*was, *it)) {
            SettingsKeyChange change{path, std::optional<Json>(std::in_place, *it)};
            change.was.emplace(was == base.end() ? Json() : *was);
            // A list the version lacked is all additions: another device's first elements stay.
            if (it->is_array() && (was == base.end() || was->is_null() || was->is_array()))
                change.elements = listEdit(was != base.end() && was->is_array() ? *was : Json::array(), *it);
            out.push_back(std::move(change));
        }
        path.removeLast();
    }
    for (auto it = base.begin(); it != base.end(); ++it) {
        if (!now.contains(it.key()) && !(path.isEmpty() && it.key() == kSettingsKeyTimesKey)) {
            SettingsKeyChange change{path + QStringList{QString::fromStdString(it.key())}, std::nullopt};
            change.was.emplace(*it);
            out.push_back(std::move(change));
        }
    }
}

std::string keyTimeName(const QStringList& path)
{
    return path.join(QLatin1Char('/')).toStdString();
}

const Json* valueAt(const Json& document, const QStringList& path)
{
    const Json* at = &document;
    for (const QString& key : path) {
        if (!at->is_object())
            return nullptr;
        const auto next = at->find(key.toStdString());
        if (next == at->end())
            return nullptr;
        at = &*next;
    }
    return at;
}

// Another device set the key after this change was made: the stored value differs from the one
// the change was made on, and its recorded time is later.
bool overtaken(const Json& document, const SettingsKeyChange& change)
{
    if (!change.was || change.madeAtMs <= 0 || change.elements || !document.is_object())
        return false;
    const auto times = document.find(kSettingsKeyTimesKey);
    if (times == document.end() || !times->is_object())
        return false;
    const auto at = times->find(keyTimeName(change.path));
    if (at == times->end() || !at->is_number() || at->get<qint64>() <= change.madeAtMs)
        return false;
    const Json* stored = valueAt(document, change.path);
    return !jsonEqualIgnoringKeyOrder(stored ? *stored : Json(), *change.was);
}

} // namespace

SettingsChanges settingsChanges(const Json& base, const Json& now)
{
    SettingsChanges out;
    if (!base.is_object() || !now.is_object()) {
        if (!jsonEqualIgnoringKeyOrder(base, now))
            out.push_back({{}, std::optional<Json>(std::in_place, now)});
        return out;
    }
    QStringList path;
    collectChanges(base, now, path, out);
    return out;
}

SettingsChanges applySettingsChanges(Json& document, const SettingsChanges& changes)
{
    SettingsChanges setAside;
    for (const SettingsKeyChange& change : changes) {
        if (change.path.isEmpty()) {
            document = change.value.value_or(Json::object());
            continue;
        }
        if (overtaken(document, change)) {
            setAside.push_back(change);
            continue;
        }
        if (!document.is_object())
            document = Json::object();
        if (change.madeAtMs > 0 && change.path.first() != QLatin1String(kSettingsKeyTimesKey)) {
            Json& times = document[kSettingsKeyTimesKey];
            if (!times.is_object())
                times = Json::object();
            Json& at = times[keyTimeName(change.path)];
            if (!at.is_number() || at.get<qint64>() < change.madeAtMs)
                at = change.madeAtMs;
        }
        Json* at = &document;
        for (qsizetype i = 0; i + 1 < change.path.size(); ++i) {
            Json& next = (*at)[change.path[i].toStdString()];
            if (!next.is_object())
                next = Json::object();
            at = &next;
        }
        const std::string key = change.path.last().toStdString();
        const auto stored = at->find(key);
        if (change.elements && change.value && stored != at->end() && stored->is_array())
            applyListEdit(*stored, *change.elements, *change.value);
        else if (change.value)
            (*at)[key] = *change.value;
        else
            at->erase(key);
    }
    return setAside;
}

Json settingsChangesToJson(const SettingsChanges& changes)
{
    Json out = Json::array();
    for (const SettingsKeyChange& change : changes) {
        Json path = Json::array();
        for (const QString& key : change.path)
            path.push_back(key.toStdString());
        Json entry{{"path", std::move(path)}};
        if (change.value)
            entry["value"] = *change.value;
        if (change.elements)
            entry["elements"] = Json{{"added", change.elements->added}, {"removed", change.elements->removed}, {"reordered", change.elements->reordered}};
        if (change.was)
            entry["was"] = *change.was;
        if (change.madeAtMs > 0)
            entry["made_at_ms"] = change.madeAtMs;
        out.push_back(std::move(entry));
    }
    return out;
}

SettingsChanges settingsChangesFromJson(const Json& json)
{
    SettingsChanges out;
    if (!json.is_array())
        return out;
    for (const Json& entry : json) {
        if (!entry.is_object() || !entry.contains("path") || !entry["path"].is_array())
            continue;
        SettingsKeyChange change;
        bool readable = true;
        for (const Json& key : entry["path"]) {
            if (!key.is_string()) {
                readable = false;
                break;
            }
            change.path << QString::fromStdString(key.get<std::string>());
        }
        if (!readable)
            continue;
        if (entry.contains("value"))
            change.value.emplace(entry["value"]);
        const Json elements = entry.value("elements", Json());
        if (elements.is_object() && elements.value("added", Json()).is_array() && elements.value("removed", Json()).is_array())
            change.elements = SettingsListEdit{elements["added"].get<std::vector<Json>>(), elements["removed"].get<std::vector<Json>>(),
                                               elements.value("reordered", Json()).is_boolean() && elements["reordered"].get<bool>()};
        if (entry.contains("was"))
            change.was.emplace(entry["was"]);
        if (entry.value("made_at_ms", Json()).is_number_integer())
            change.madeAtMs = entry["made_at_ms"].get<qint64>();
        out.push_back(std::move(change));
    }
    return out;
}

Task<UserSettings> UserSettingsRepository::saveChanges(SettingsChanges changes)
{
    const UserSettings stored = co_await load();
    Json document = stored.toJson();
    applySettingsChanges(document, changes);
    // A merge that does not read (a key of another type) throws: nothing is written then.
    UserSettings merged = UserSettings::fromJson(document);
    co_await save(merged);
    co_return merged;
}

SupabaseUserSettingsRepository::SupabaseUserSettingsRepository(BackendClient* client, std::optional<QString> userId)
    : client_(client), userId_(userId.value_or(QString()))
{
}

bool SupabaseUserSettingsRepository::isAuthenticated() const
{
    if (!client_ || userId_.isEmpty())
        return false;
    const std::optional<BackendSession>& session = client_->auth().session();
    return session && session->userId() == userId_;
}

Task<UserSettings> SupabaseUserSettingsRepository::load()
{
    if (!isAuthenticated())
        throw std::logic_error("No authenticated session for the settings account");
    QPointer<BackendClient> client = client_;
    const std::string userId = userId_.toStdString();
    auto query = [client, userId] { return selectSettings(client, userId); };
    const Json row = co_await withTimeoutOrThrow(query, kQueryTimeoutMs);
    if (!isAuthenticated())
        throw std::logic_error("Settings account session changed during load");
    co_return settingsOfRow(row);
}

Task<UserSettings> SupabaseUserSettingsRepository::saveChanges(SettingsChanges changes)
{
    for (int attempt = 0; attempt < kSaveAttempts; ++attempt) {
        if (!isAuthenticated())
            throw std::logic_error("No authenticated session for the settings account; the settings were not stored");
        QPointer<BackendClient> client = client_;
        const std::string userId = userId_.toStdString();
        auto query = [client, userId] { return selectSettings(client, userId, QStringLiteral("user_settings,updated_at")); };
        const Json row = co_await withTimeoutOrThrow(query, kQueryTimeoutMs);
        if (!isAuthenticated())
            throw std::logic_error("Settings account session changed during save");
        Json document = settingsOfRow(row).toJson();
        applySettingsChanges(document, changes);
        // A merge that does not read (a key of another type) throws: nothing is written then.
        UserSettings merged = UserSettings::fromJson(document);
        const std::optional<QString> version = row.is_object() ? jsonOptString(row, "updated_at") : std::nullopt;
        const std::optional<QDateTime> versionTime = version ? parseIsoUtc(*version) : std::nullopt;
        if (!row.is_object() || !versionTime) {
            // No row yet, or one that was never dated: nothing to be conditional on.
            co_await save(merged);
            co_return merged;
        }
        // The next version differs from the one read even when both fall in one millisecond.
        QDateTime next = QDateTime::currentDateTimeUtc();
        if (next <= *versionTime)
            next = versionTime->addMSecs(1);
        Json values = Json::object();
        values["user_settings"] = merged.toJson();
        values["updated_at"] = isoUtc(next).toStdString();
        BackendQuery q = client_->from(QStringLiteral("profiles"));
        q.update(values).eq(QStringLiteral("id"), userId).eq(QStringLiteral("updated_at"), version->toStdString()).select(QStringLiteral("id"));
        const Json written = co_await q.execute();
        if (written.is_array() && !written.empty())
            co_return merged;
    }
    throw Error(ErrorKind::network, QStringLiteral("The settings kept changing on the server while they were saved"), QStringLiteral("settings_conflict"));
}

Task<void> SupabaseUserSettingsRepository::save(UserSettings settings)
{
    if (!isAuthenticated())
        throw std::logic_error("No authenticated session for the settings account; the settings were not stored");
    Json values = Json::object();
    values["user_settings"] = settings.toJson();
    BackendQuery q = client_->from(QStringLiteral("profiles"));
    q.update(values).eq(QStringLiteral("id"), userId_.toStdString());
    co_await q.execute();
}

} // namespace tallisk
