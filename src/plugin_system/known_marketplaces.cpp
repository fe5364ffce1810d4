#include "plugin_system/known_marketplaces.h"

#include "platform/account_stores.h"
#include "platform/app_data_layout.h"
#include "platform/secure_store.h"
#include "plugin_system/plugin_directories.h"
#include "plugin_system/plugin_json.h"
#include "utils/async/on_worker.h"
#include "utils/async/serial_queue.h"
#include "utils/async/timeout.h"
#include "utils/error.h"
#include "utils/failures.h"
#include "utils/files/confined_file.h"
#include "utils/files/file_set_aside.h"
#include "utils/files/owner_only_files.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QHash>
#include <QtCore/QMutex>
#include <QtCore/QMutexLocker>
#include <QtCore/QSet>
#include <QtCore/QThread>

#include <cstdio>
#include <functional>

namespace tallisk {

namespace {

const QString kHeadersKey = QStringLiteral("marketplace_headers");

QMutex& fileMutex()
{
    static QMutex mutex;
    return mutex;
}

// user id -> marketplace name -> headers: each account's secure-store entry in memory.
struct HeaderState {
    QMutex mutex;
    std::shared_ptr<SecureStore> store;
    QHash<QString, QHash<QString, StringPairs>> headers;
    // Accounts whose entry was read; only those are ever written, so a locked store never loses
    // what it holds.
    QSet<QString> loaded;
    // Accounts changed before their entry was read: written once it is.
    QSet<QString> unsaved;
    std::shared_ptr<SerialQueue> queue = std::make_shared<SerialQueue>();
};

HeaderState& headerState()
{
    static HeaderState state;
    return state;
}

Json headersToJson(const QHash<QString, StringPairs>& mine)
{
    Json out = Json::object();
    for (auto m = mine.begin(); m != mine.end(); ++m) {
        Json h = Json::object();
        for (const auto& [k, v] : m.value())
            h[k.toStdString()] = v;
        out[m.key().toStdString()] = h;
    }
    return out;
}

QHash<QString, StringPairs> headersFromJson(const Json& object)
{
    QHash<QString, StringPairs> out;
    if (!object.is_object())
        return out;
    for (auto m = object.begin(); m != object.end(); ++m) {
        if (!m->is_object())
            continue;
        StringPairs pairs;
        for (auto h = m->begin(); h != m->end(); ++h)
            if (h->is_string())
                pairs.append({QString::fromStdString(h.key()), QString::fromStdString(h->get<std::string>())});
        out.insert(QString::fromStdString(m.key()), pairs);
    }
    return out;
}

// The store's writes run on the application's loop. A change made on a worker posts its write
// there: posted in the order of the changes, and before the worker's caller resumes, so a flush
// after the change still waits for it.
void onStoreQueue(HeaderState& s, std::function<Task<void>()> step)
{
    std::shared_ptr<SerialQueue> queue = s.queue;
    auto run = [queue, step = std::move(step)] { spawnDetached(queue->run(step), "marketplace headers"); };
    QCoreApplication* app = QCoreApplication::instance();
    if (!app || QThread::currentThread() == app->thread())
        run();
    else
        QMetaObject::invokeMethod(app, run, Qt::QueuedConnection);
}

void persistHeadersLocked(HeaderState& s, const QString& userId)
{
    if (!s.store || !AppDataLayout::isValidUserId(userId))
        return;
    if (!s.loaded.contains(userId)) {
        // Written once the account's entry is read, so nothing it held is written over.
        s.unsaved.insert(userId);
        onStoreQueue(s, [userId]() -> Task<void> {
            // Off the caller's stack, which holds the state's lock.
            co_await sleepFor(0);
            co_await loadMarketplaceHeaders(userId);
        });
        return;
    }
    s.unsaved.remove(userId);
    const QHash<QString, StringPairs> mine = s.headers.value(userId);
    const QByteArray bytes = mine.isEmpty() ? QByteArray() : toJsonBytes(headersToJson(mine));
    std::shared_ptr<SecureStore> store = accountSecureStore(s.store, userId);
    onStoreQueue(s, [store, bytes]() -> Task<void> {
        if (bytes.isEmpty())
            co_await store->remove(kHeadersKey);
        else
            co_await store->write(kHeadersKey, bytes);
    });
}

// Earlier versions kept every account's headers in one entry, by user id: the account's own go
// to its entry (written before they leave the old one) and the rest stay for their accounts.
Task<std::optional<QByteArray>> takeLegacyHeaders(std::shared_ptr<SecureStore> shared, std::shared_ptr<SecureStore> own, QString userId)
{
    const std::optional<QByteArray> legacy = co_await shared->read(kHeadersKey);
    if (!legacy)
        co_return std::nullopt;
    std::optional<Json> all = tryParseJson(*legacy);
    if (!all || !all->is_object() || !all->contains(userId.toStdString()))
        co_return std::nullopt;
    const QByteArray mine = toJsonBytes((*all)[userId.toStdString()]);
    co_await own->write(kHeadersKey, mine);
    all->erase(userId.toStdString());
    if (all->empty())
        co_await shared->remove(kHeadersKey);
    else
        co_await shared->write(kHeadersKey, toJsonBytes(*all));
    co_return mine;
}

// Moves the headers of url sources out of the map into the secure store's copy; the headers of
// the names in removed go. True when the copy changed.
bool takeHeaders(const QString& userId, KnownMarketplaces& map, const QStringList& removed)
{
    HeaderState& s = headerState();
    QMutexLocker lock(&s.mutex);
    bool changed = false;
    QHash<QString, StringPairs>& mine = s.headers[userId];
    for (auto& [name, entry] : map) {
        auto* url = std::get_if<UrlMarketplaceSource>(&entry.source);
        if (!url || !url->headers)
            continue;
        if (!mine.contains(name) || mine.value(name) != *url->headers) {
            mine.insert(name, *url->headers);
            changed = true;
        }
        url->headers.reset();
    }
    // Only a marketplace that was removed takes its headers: one missing from a file that could
    // not be read may still come back from the copy set aside.
    for (auto it = mine.begin(); it != mine.end();) {
        if (removed.contains(it.key()) && !findKnownMarketplace(map, it.key())) {
            it = mine.erase(it);
            changed = true;
        } else {
            ++it;
        }
    }
    if (changed)
        persistHeadersLocked(s, userId);
    return changed;
}

void giveHeaders(const QString& userId, KnownMarketplaces& map)
{
    HeaderState& s = headerState();
    QMutexLocker lock(&s.mutex);
    const QHash<QString, StringPairs> mine = s.headers.value(userId);
    for (auto& [name, entry] : map)
        if (auto* url = std::get_if<UrlMarketplaceSource>(&entry.source); url && !url->headers && mine.contains(name))
            url->headers = mine.value(name);
}

KnownMarketplaces readFile(const QString& userId, bool& hadHeaders, bool& unreadable)
{
    hadHeaders = false;
    unreadable = false;
    const QString path = PluginDirectories::knownMarketplacesFilePath(userId);
    if (!QFileInfo::exists(path))
        return {};
    try {
        const Json object = readPluginJsonFile(path);
        if (!object.is_object())
            throw FormatError(QStringLiteral("known marketplaces must be an object"));
        KnownMarketplaces map = knownMarketplacesFromJson(object);
        for (const auto& [name, entry] : map)
            if (const auto* url = std::get_if<UrlMarketplaceSource>(&entry.source); url && url->headers)
                hadHeaders = true;
        return map;
    } catch (const std::exception&) {
        unreadable = true;
        return {};
    }
}

bool headersRead(const QString& userId)
{
    HeaderState& s = headerState();
    QMutexLocker lock(&s.mutex);
    return s.loaded.contains(userId);
}

void writeFile(const QString& userId, KnownMarketplaces map, const QStringList& removed = {})
{
    // Until the account's entry is read, headers stay in the file, as earlier builds kept them:
    // moved now, a store that never answers would lose them.
    const bool keepHeaders = !headersRead(userId);
    if (keepHeaders)
        giveHeaders(userId, map);
    else
        takeHeaders(userId, map, removed);
    Json content = knownMarketplacesToJson(map);
    if (keepHeaders)
        for (const auto& [name, entry] : map)
            if (const auto* url = std::get_if<UrlMarketplaceSource>(&entry.source); url && url->headers)
                content[name.toStdString()] = entry.toJson();
    const QString path = PluginDirectories::knownMarketplacesFilePath(userId);
    // Source addresses may carry an access token of the user's (https://token@host/...): the
    // file is the owner's only, like everything the writer makes.
    const QString folder = PluginDirectories::pluginsPath(userId);
    makeOwnerOnlyFolders(folder);
    const AtomicWriteResult written = writeConfinedFile(folder, QFileInfo(path).fileName(), toJsonBytesPretty(content, 2),
                                                        {.durable = true});
    if (!written)
        throw Error(ErrorKind::file, QStringLiteral("Cannot write %1: %2").arg(path, written.error));
}

// Before a change is saved: a file that exists but cannot be read is moved aside, so the save
// cannot destroy marketplaces a person may still recover; when it cannot be moved, the change
// fails instead of writing over it.
struct SetAsideNotices {
    QMutex mutex;
    QHash<QString, QStringList> files; // user id -> where the files went, not yet told
};

SetAsideNotices& setAsideNotices()
{
    static SetAsideNotices notices;
    return notices;
}

void setAsideUnreadable(const QString& userId)
{
    const QString path = PluginDirectories::knownMarketplacesFilePath(userId);
    const std::optional<QString> aside = setFileAside(path);
    if (aside) {
        SetAsideNotices& n = setAsideNotices();
        QMutexLocker lock(&n.mutex);
        n.files[userId] << *aside;
    }
    std::fprintf(stderr, "[plugins] unreadable %s %s\n", qPrintable(QDir::toNativeSeparators(path)),
                 aside ? qPrintable(QStringLiteral("moved aside to ") + QDir::toNativeSeparators(*aside)) : "could not be moved aside");
    if (!aside)
        throw Error(ErrorKind::file, QStringLiteral("The known marketplaces file %1 cannot be read and cannot be moved aside").arg(path));
}

KnownMarketplaces loadLocked(const QString& userId, bool forWrite = false)
{
    bool hadHeaders = false;
    bool unreadable = false;
    KnownMarketplaces map = readFile(userId, hadHeaders, unreadable);
    if (unreadable && forWrite)
        setAsideUnreadable(userId);
    if (hadHeaders && headersRead(userId)) {
        // A file written by hand or by an older build: its headers move to the secure store.
        try {
            writeFile(userId, map);
        } catch (const std::exception&) {
        }
    }
    giveHeaders(userId, map);
    return map;
}

} // namespace

KnownMarketplace KnownMarketplace::fromJson(const Json& object)
{
    if (!object.is_object())
        throw FormatError(QStringLiteral("Known marketplace must be an object"));
    KnownMarketplace k{marketplaceSourceFromJson(object.contains("source") ? object["source"] : Json())};
    k.installLocation = PluginJson::requiredString(object, "installLocation");
    k.lastUpdated = PluginJson::requiredString(object, "lastUpdated");
    if (const auto it = object.find("autoUpdate"); it != object.end() && !it->is_null()) {
        if (!it->is_boolean())
            throw JsonTypeError(QStringLiteral("autoUpdate must be a boolean"));
        k.autoUpdate = it->get<bool>();
    }
    return k;
}

Json KnownMarketplace::toJson() const
{
    Json out = Json::object();
    out["source"] = marketplaceSourceToJson(source);
    out["installLocation"] = installLocation;
    out["lastUpdated"] = lastUpdated;
    if (autoUpdate)
        out["autoUpdate"] = *autoUpdate;
    return out;
}

const KnownMarketplace* findKnownMarketplace(const KnownMarketplaces& map, const QString& name)
{
    for (const auto& [n, entry] : map)
        if (n == name)
            return &entry;
    return nullptr;
}

QStringList knownMarketplaceNames(const KnownMarketplaces& map)
{
    QStringList names;
    for (const auto& entry : map)
        names << entry.first;
    return names;
}

KnownMarketplaces knownMarketplacesFromJson(const Json& object)
{
    KnownMarketplaces map;
    for (auto it = object.begin(); it != object.end(); ++it)
        map.append({QString::fromStdString(it.key()), KnownMarketplace::fromJson(it.value())});
    return map;
}

Json knownMarketplacesToJson(const KnownMarketplaces& map)
{
    Json out = Json::object();
    for (const auto& [name, entry] : map) {
        KnownMarketplace stored = entry;
        if (auto* url = std::get_if<UrlMarketplaceSource>(&stored.source))
            url->headers.reset();
        out[name.toStdString()] = stored.toJson();
    }
    return out;
}

QString marketplaceNotFoundMessage(const QString& name, const KnownMarketplaces& map)
{
    return QStringLiteral("Exception: Marketplace '%1' not found. Available: %2").arg(name, knownMarketplaceNames(map).join(QStringLiteral(", ")));
}

namespace KnownMarketplacesFile {

QStringList takeSetAsideFiles(const QString& userId)
{
    SetAsideNotices& n = setAsideNotices();
    QMutexLocker lock(&n.mutex);
    return n.files.take(userId);
}

KnownMarketplaces loadKnownMarketplaces(const QString& userId)
{
    // The file is only ever replaced whole, so a read without the lock sees one version of it;
    // the headers of that version are in the copy before the file is written.
    bool hadHeaders = false;
    bool unreadable = false;
    KnownMarketplaces map = readFile(userId, hadHeaders, unreadable);
    if (hadHeaders) {
        QMutexLocker lock(&fileMutex());
        return loadLocked(userId);
    }
    giveHeaders(userId, map);
    return map;
}

void saveKnownMarketplaces(const QString& userId, const KnownMarketplaces& map)
{
    QMutexLocker lock(&fileMutex());
    QStringList removed = knownMarketplaceNames(loadLocked(userId, true));
    removed.removeIf([&map](const QString& name) { return findKnownMarketplace(map, name) != nullptr; });
    writeFile(userId, map, removed);
}

void upsertKnownMarketplace(const QString& userId, const QString& name, const KnownMarketplace& entry)
{
    QMutexLocker lock(&fileMutex());
    KnownMarketplaces map = loadLocked(userId, true);
    bool replaced = false;
    for (auto& [n, e] : map) {
        if (n == name) {
            e = entry;
            replaced = true;
        }
    }
    if (!replaced)
        map.append({name, entry});
    writeFile(userId, map);
}

Task<void> upsertKnownMarketplaceOnWorker(QString userId, QString name, KnownMarketplace entry)
{
    // Its headers go to the account's entry, not into the file.
    co_await loadMarketplaceHeaders(userId);
    Task<void> writing = onWorker<void>([userId, name, entry] { upsertKnownMarketplace(userId, name, entry); });
    co_await std::move(writing);
}

bool removeKnownMarketplace(const QString& userId, const QString& name)
{
    QMutexLocker lock(&fileMutex());
    KnownMarketplaces map = loadLocked(userId, true);
    const qsizetype before = map.size();
    map.removeIf([&name](const auto& e) { return e.first == name; });
    if (map.size() == before)
        return false;
    writeFile(userId, map, {name});
    return true;
}

void setMarketplaceAutoUpdate(const QString& userId, const QString& name, bool autoUpdate)
{
    QMutexLocker lock(&fileMutex());
    KnownMarketplaces map = loadLocked(userId, true);
    for (auto& [n, e] : map) {
        if (n == name) {
            e.autoUpdate = autoUpdate;
            writeFile(userId, map);
            return;
        }
    }
    throw Error(ErrorKind::generic, marketplaceNotFoundMessage(name, map));
}

} // namespace KnownMarketplacesFile

void setMarketplaceHeadersStore(std::shared_ptr<SecureStore> store)
{
    HeaderState& s = headerState();
    QMutexLocker lock(&s.mutex);
    if (s.store != store)
        s.loaded.clear();
    s.store = std::move(store);
}

Task<void> loadMarketplaceHeaders(QString userId)
{
    if (!AppDataLayout::isValidUserId(userId))
        co_return;
    std::shared_ptr<SecureStore> shared;
    {
        HeaderState& s = headerState();
        QMutexLocker lock(&s.mutex);
        if (s.loaded.contains(userId) || !s.store)
            co_return;
        shared = s.store;
    }
    std::shared_ptr<SecureStore> own = accountSecureStore(shared, userId);
    std::optional<QByteArray> bytes;
    try {
        bytes = co_await own->read(kHeadersKey);
        if (!bytes)
            bytes = co_await takeLegacyHeaders(shared, own, userId);
    } catch (const std::exception&) {
        // A locked store: requests go without headers, and nothing is written, until it answers.
        co_return;
    }
    HeaderState& s = headerState();
    QMutexLocker lock(&s.mutex);
    if (s.loaded.contains(userId) || s.store != shared)
        co_return;
    s.loaded.insert(userId);
    QHash<QString, StringPairs>& mine = s.headers[userId];
    const QHash<QString, StringPairs> stored = headersFromJson(bytes ? tryParseJson(*bytes).value_or(Json()) : Json());
    for (auto it = stored.begin(); it != stored.end(); ++it)
        // What this process set meanwhile is newer.
        if (!mine.contains(it.key()))
            mine.insert(it.key(), it.value());
    if (s.unsaved.contains(userId))
        persistHeadersLocked(s, userId);
}

Task<void> flushMarketplaceHeaders()
{
    std::shared_ptr<SerialQueue> queue;
    {
        HeaderState& s = headerState();
        QMutexLocker lock(&s.mutex);
        queue = s.queue;
    }
    // A read that answers queues the write it held back.
    for (SharedFuture<void> idle = queue->idle(); !idle.isCompleted(); idle = queue->idle())
        co_await idle;
}

void resetMarketplaceHeadersForTests()
{
    HeaderState& s = headerState();
    QMutexLocker lock(&s.mutex);
    s.store.reset();
    s.headers.clear();
    s.loaded.clear();
    s.unsaved.clear();
}

} // namespace tallisk
