#include "plugin_system/known_marketplaces.h"

#include "platform/secure_store.h"
#include "plugin_system/plugin_directories.h"
#include "plugin_system/plugin_json.h"
#include "utils/async/on_worker.h"
#include "utils/async/serial_queue.h"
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
#include <QtCore/QThread>

#include <cstdio>

namespace tallisk {

namespace {

const char kHeadersKey[] = "marketplace_headers";

QMutex& fileMutex()
{
    static QMutex mutex;
    return mutex;
}

// user id -> marketplace name -> headers, the secure store's entry in memory.
struct HeaderState {
    QMutex mutex;
    std::shared_ptr<SecureStore> store;
    QHash<QString, QHash<QString, StringPairs>> headers;
    bool loaded = false;
    std::shared_ptr<SerialQueue> queue = std::make_shared<SerialQueue>();
};

HeaderState& headerState()
{
    static HeaderState state;
    return state;
}

Json headersToJson(const QHash<QString, QHash<QString, StringPairs>>& all)
{
    Json out = Json::object();
    for (auto user = all.begin(); user != all.end(); ++user) {
        Json perUser = Json::object();
        for (auto m = user.value().begin(); m != user.value().end(); ++m) {
            Json h = Json::object();
            for (const auto& [k, v] : m.value())
                h[k.toStdString()] = v;
            perUser[m.key().toStdString()] = h;
        }
        out[user.key().toStdString()] = perUser;
    }
    return out;
}

void persistHeadersLocked(HeaderState& s)
{
    if (!s.store)
        return;
    const QByteArray bytes = toJsonBytes(headersToJson(s.headers));
    std::shared_ptr<SecureStore> store = s.store;
    std::shared_ptr<SerialQueue> queue = s.queue;
    auto persist = [store, queue, bytes] {
        spawnDetached(queue->run([store, bytes]() -> Task<void> { co_await store->write(QString::fromLatin1(kHeadersKey), bytes); }),
                      "marketplace headers");
    };
    // The store's writes run on the application's loop. A change made on a worker posts its
    // write there: posted in the order of the changes, and before the worker's caller resumes,
    // so a flush after the change still waits for it.
    QCoreApplication* app = QCoreApplication::instance();
    if (!app || QThread::currentThread() == app->thread())
        persist();
    else
        QMetaObject::invokeMethod(app, persist, Qt::QueuedConnection);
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
        persistHeadersLocked(s);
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

void writeFile(const QString& userId, KnownMarketplaces map, const QStringList& removed = {})
{
    takeHeaders(userId, map, removed);
    const QString path = PluginDirectories::knownMarketplacesFilePath(userId);
    // Source addresses may carry an access token of the user's (https://token@host/...): the
    // file is the owner's only, like everything the writer makes.
    const QString folder = PluginDirectories::pluginsPath(userId);
    makeOwnerOnlyFolders(folder);
    const AtomicWriteResult written = writeConfinedFile(folder, QFileInfo(path).fileName(), toJsonBytesPretty(knownMarketplacesToJson(map), 2),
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
    if (hadHeaders) {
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
    s.store = std::move(store);
    s.loaded = false;
}

Task<void> loadMarketplaceHeaders()
{
    std::shared_ptr<SecureStore> store;
    {
        HeaderState& s = headerState();
        QMutexLocker lock(&s.mutex);
        if (s.loaded || !s.store)
            co_return;
        store = s.store;
    }
    std::optional<QByteArray> bytes;
    try {
        bytes = co_await store->read(QString::fromLatin1(kHeadersKey));
    } catch (const std::exception&) {
        // A locked store: requests go without headers until it answers.
        co_return;
    }
    HeaderState& s = headerState();
    QMutexLocker lock(&s.mutex);
    if (s.loaded)
        co_return;
    s.loaded = true;
    const std::optional<Json> all = bytes ? tryParseJson(*bytes) : std::nullopt;
    if (!all || !all->is_object())
        co_return;
    for (auto user = all->begin(); user != all->end(); ++user) {
        if (!user->is_object())
            continue;
        QHash<QString, StringPairs>& mine = s.headers[QString::fromStdString(user.key())];
        for (auto m = user->begin(); m != user->end(); ++m) {
            if (!m->is_object())
                continue;
            const QString name = QString::fromStdString(m.key());
            // What this process set meanwhile is newer.
            if (mine.contains(name))
                continue;
            StringPairs pairs;
            for (auto h = m->begin(); h != m->end(); ++h)
                if (h->is_string())
                    pairs.append({QString::fromStdString(h.key()), QString::fromStdString(h->get<std::string>())});
            mine.insert(name, pairs);
        }
    }
}

Task<void> flushMarketplaceHeaders()
{
    std::shared_ptr<SerialQueue> queue;
    {
        HeaderState& s = headerState();
        QMutexLocker lock(&s.mutex);
        queue = s.queue;
    }
    co_await queue->idle();
}

void resetMarketplaceHeadersForTests()
{
    HeaderState& s = headerState();
    QMutexLocker lock(&s.mutex);
    s.store.reset();
    s.headers.clear();
    s.loaded = false;
}

} // namespace tallisk
