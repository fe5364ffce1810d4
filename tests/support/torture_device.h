#pragma once

// One device of the two-device torture test as the application wires it: the services of every
// synced kind over one local.db and app-data root, the writes a user makes through them, the sync
// run, and what the network between the device and the backend does. The test process runs these
// for its devices, and the device process (sync_crash_peer in its device mode) runs the same on a
// device's own folders until it is killed.
#include "memdir/memory_local_data_source.h"
#include "memdir/memory_store_sync_notes.h"
#include "platform/backend/backend_client.h"
#include "platform/backend/backend_http.h"
#include "platform/device_info.h"
#include "platform/secure_store.h"
#include "plugins/orchard/plant_library/data/orchard_user_repositories.h"
#include "plugins/orchard/plant_library/data/tree_repository.h"
#include "services/friend_chat/friend_chat_remote_data_source.h"
#include "services/friend_chat/friend_chat_sync_service.h"
#include "services/settings_sync/user_settings_repository.h"
#include "services/sync/dodedov_chat/dodedov_chat_repository.h"
#include "services/sync/dodedov_chat/session_metadata_cache.h"
#include "services/sync/dodedov_chat/session_paths.h"
#include "services/sync/dodedov_chat/session_store.h"
#include "services/sync/generic_sync_service.h"
#include "services/sync/local_db/local_database.h"
#include "services/sync/memory_sync_service.h"
#include "services/sync/project_files_sync_service.h"
#include "services/sync/session_sync_service.h"
#include "tools/file_tools_sandbox.h"
#include "utils/network_error.h"
#include "utils/time.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QUuid>

#include <iterator>
#include <memory>

namespace tallisk::test {

inline const QString kTortureProject = QStringLiteral("default-sandbox");

// What the network between a device and the backend does to the device's requests: each fault
// passes, so a change it held goes through once the link is up again.
enum class Link { up, offline, replyLost, unavailable, serializationFailure, badGateway, reset };
inline constexpr Link kAllLinks[] = {Link::up,          Link::offline,    Link::replyLost, Link::unavailable,
                                     Link::serializationFailure, Link::badGateway, Link::reset};

inline const char* linkName(Link l)
{
    switch (l) {
    case Link::up:
        return "up";
    case Link::offline:
        return "offline";
    case Link::replyLost:
        return "reply lost after commit";
    case Link::unavailable:
        return "503";
    case Link::serializationFailure:
        return "409 40001";
    case Link::badGateway:
        return "502";
    case Link::reset:
        return "reset before the server";
    }
    return "?";
}

inline BackendHttpResponse tortureRefusal(int status, const char* code)
{
    BackendHttpResponse r;
    r.status = status;
    r.body = toJsonBytes(Json{{"code", code}, {"message", "injected"}});
    return r;
}

// A request of a device over its link; auth calls always pass.
inline Task<BackendHttpResponse> overLink(Link link, BackendHttpRequest r, BackendHttp::Send next)
{
    switch (link) {
    case Link::up:
        break;
    case Link::offline:
        throw NetworkError(NetworkFailure::refused, QStringLiteral("offline"), r.url.toString());
    case Link::replyLost:
        if (r.method != "GET") {
            co_await next(std::move(r));
            throw NetworkError(NetworkFailure::reset, QStringLiteral("reply lost"));
        }
        break;
    case Link::unavailable:
        co_return tortureRefusal(503, "PGRST000");
    case Link::serializationFailure:
        if (r.method != "GET")
            co_return tortureRefusal(409, "40001");
        break;
    case Link::badGateway:
        // A proxy's page in front of the backend: no code of the backend's own.
        if (r.method != "GET") {
            BackendHttpResponse page;
            page.status = 502;
            page.body = QByteArrayLiteral("<html><body>Bad Gateway</body></html>");
            co_return page;
        }
        break;
    case Link::reset:
        if (r.method != "GET")
            throw NetworkError(NetworkFailure::reset, QStringLiteral("connection reset"), r.url.toString());
        break;
    }
    co_return co_await next(std::move(r));
}

// The tree a write numbered n edits: a few per user, the same ids in every device process.
inline QString tortureTreeId(const QString& email, int n)
{
    return QUuid::createUuidV5(QUuid(), QStringLiteral("%1/tree%2").arg(email).arg(n % 3)).toString(QUuid::WithoutBraces);
}

// The files the sequences write: two memory notes and two project files, as (kind, name).
enum class FileKind { note, projectFile };
struct TortureFile {
    FileKind kind;
    const char* name;
};
inline constexpr TortureFile kTortureFiles[] = {{FileKind::note, "habits"}, {FileKind::note, "garden"},
                                                {FileKind::projectFile, "INSTRUCTIONS.md"}, {FileKind::projectFile, "rules/pruning.md"}};

inline QString tortureFilePath(const QString& user, const TortureFile& f)
{
    if (f.kind == FileKind::note)
        return QDir(FileToolsSandbox::projectMemoryPath(user, kTortureProject)).filePath(QLatin1String(f.name) + QStringLiteral(".md"));
    return QDir(FileToolsSandbox::projectDirPathSync(user, kTortureProject)).filePath(QLatin1String(f.name));
}

// Write n of a tree through its repository (a new tree the first time, planted at now).
inline Task<void> writeTreeThrough(TreeRepository& trees, QString id, int n, QString user, QDateTime now)
{
    auto reading = trees.getTreeById(id);
    std::optional<TreeEntity> tree = co_await std::move(reading);
    const bool known = tree.has_value();
    if (!tree) {
        tree = TreeEntity{};
        tree->id = id;
        tree->userId = user;
        tree->plantDate = tree->createdAt = tree->updatedAt = now;
    }
    tree->description = QStringLiteral("write %1").arg(n);
    if (known) {
        auto updating = trees.updateTree(*tree);
        co_await std::move(updating);
    } else {
        auto creating = trees.createTree(*tree);
        co_await std::move(creating);
    }
}

// Every feature some table of the row sync waits for: the devices have them all on.
inline QStringList allSyncFeatures()
{
    QStringList out;
    for (const QString& table : GenericSyncService::allTables())
        for (const QString& id : GenericSyncService::featureGatesForTable(table).value_or(QStringList{}))
            if (!out.contains(id))
                out << id;
    return out;
}

// The services of one signed-in device; built anew for each start of the device.
struct TortureServices {
    // The tables of the row sync besides the trees and recipe choices that a sync run pulls.
    QStringList rowTables;

    std::shared_ptr<SessionStore> store;
    std::unique_ptr<SessionSyncService> sync;
    std::unique_ptr<SessionStoreDodedovChatRepository> repository;
    std::shared_ptr<GenericSyncService> generic;
    std::unique_ptr<TreeRepository> trees;
    std::unique_ptr<SupabaseUserSettingsRepository> settings;
    std::unique_ptr<RecipeSelectionRepository> choices;
    std::unique_ptr<MemorySyncService> memory;
    std::unique_ptr<ProjectFilesSyncService> files;
    std::unique_ptr<FriendChatSyncService> friends;

    // Destroys every service, so that nothing of the last start runs on.
    void stop()
    {
        repository.reset();
        sync.reset();
        store.reset();
        trees.reset();
        choices.reset();
        settings.reset();
        memory.reset();
        files.reset();
        friends.reset();
        generic.reset();
    }

    void start(const QString& user, const std::shared_ptr<LocalDatabase>& db, BackendClient* client, const Clock& clock, SecureStore& secure,
               DeviceInfo& info)
    {
        stop();
        generic = std::make_shared<GenericSyncService>(
            user, db, client, GenericSyncService::allTables(), [] { return true; }, [] { return allSyncFeatures(); });
        generic->useClock(clock);
        trees = std::make_unique<TreeRepository>(client, db, generic, TableReadyFn(), clock);
        settings = std::make_unique<SupabaseUserSettingsRepository>(client, user);
        choices = std::make_unique<RecipeSelectionRepository>(client, db, generic);
        auto cache = std::make_shared<DriftSessionMetadataCache>(db, user);
        store = std::make_shared<SessionStore>(user, cache, secure, info);
        // As the application dates each line: by the backend's offset known at its write.
        store->setBackendOffset([client, &clock]() -> std::optional<qint64> {
            const BackendClockOffset offset = client->http().clockOffsetAgainst(clock);
            return offset.isKnown() ? std::optional<qint64>(offset.ms()) : std::nullopt;
        });
        sync = std::make_unique<SessionSyncService>(
            db, [](const QString&) { return false; }, std::make_shared<SessionRemoteDataSource>(client), store, user,
            SessionSyncService::kFlushDelayMs);
        sync->useClock(clock);
        repository = std::make_unique<SessionStoreDodedovChatRepository>(
            store, [s = sync.get()](QString id) { return s->markDirty(std::move(id)); }, user);
        auto notes = std::make_shared<MemoryStoreSyncNotes>(
            [user](const QString& projectId) { return std::make_shared<MemoryLocalDataSource>(DeviceSource(), user, projectId); });
        memory = std::make_unique<MemorySyncService>(user, db, client, std::move(notes), false);
        files = std::make_unique<ProjectFilesSyncService>(user, db, client);
        memory->useClock(clock);
        files->useClock(clock);
        friends = std::make_unique<FriendChatSyncService>(user, db, std::make_shared<FriendChatRemoteDataSourceSupabase>(client));
    }

    // A turn (prompt and answer, tagged) appended to the conversation; the uuids of its messages.
    Task<QStringList> writeTurn(QString conversation, QString tag, qint64 skewMs, QString user)
    {
        const qint64 now = QDateTime::currentMSecsSinceEpoch() + skewMs;
        auto prompt = std::make_shared<UserMessage>(QStringLiteral("prompt ") + tag);
        prompt->timestamp = MessageTime::fromMicrosSinceEpoch(now * 1000);
        auto answer = std::make_shared<AssistantMessage>(QList<ContentBlock>{TextBlock{QStringLiteral("answer ") + tag}});
        answer->timestamp = MessageTime::fromMicrosSinceEpoch((now + 1) * 1000);
        QList<MessagePtr> turn{prompt, answer};
        co_await repository->appendMessages(conversation, std::move(turn));
        if (skewMs != 0) {
            // The device's files are dated by its own clock.
            QFile f(SessionPaths::sessionFile(user, kTortureProject, conversation));
            if (f.open(QIODevice::ReadWrite))
                f.setFileTime(QDateTime::currentDateTimeUtc().addMSecs(skewMs), QFileDevice::FileModificationTime);
        }
        co_return QStringList{prompt->uuid, answer->uuid};
    }

    Task<void> writeTree(QString id, int n, QString user, const Clock& clock) { return writeTreeThrough(*trees, id, n, user, clock.nowUtc()); }

    static RecipeKind choiceKind(int kind) { return kind == 0 ? RecipeKind::soil : RecipeKind::pruning; }

    // Choice n of a recipe of one of two kinds for the tree.
    Task<void> choose(int kind, int n, QString tree)
    {
        auto choosing = choices->select(choiceKind(kind), QStringLiteral("r%1").arg(n), tree);
        co_await std::move(choosing);
    }

    // Write n of a memory note or project file saved as the file tools save one: the file is
    // written, then its sync hears of it.
    Task<void> writeFile(int which, int n, QString user, qint64 skewMs)
    {
        const TortureFile& f = kTortureFiles[which];
        const QString path = tortureFilePath(user, f);
        QDir().mkpath(QFileInfo(path).path());
        {
            QFile out(path);
            if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) || out.write(QStringLiteral("write %1").arg(n).toUtf8()) < 0 || !out.flush())
                throw std::runtime_error("cannot write " + path.toStdString());
            // The device's files are dated by its own clock.
            out.setFileTime(QDateTime::currentDateTimeUtc().addMSecs(skewMs), QFileDevice::FileModificationTime);
        }
        if (f.kind == FileKind::note) {
            auto pushing = memory->pushFile(kTortureProject, QString::fromLatin1(f.name));
            co_await std::move(pushing);
        } else {
            auto pushing = files->pushFile(QString::fromLatin1(f.name), kTortureProject);
            co_await std::move(pushing);
        }
    }

    Task<void> sendMessage(QString text, QString friendId)
    {
        auto sending = friends->pushMessageInsert(std::move(text), QStringLiteral("text"), Json::object(), std::move(friendId));
        co_await std::move(sending);
    }

    // The generic tables as a sync run sends and fetches them: the outbox, then the trees and
    // the recipe choices.
    Task<void> syncTables()
    {
        auto settling = choices->settlePushes();
        co_await std::move(settling);
        auto draining = generic->drainPending();
        co_await std::move(draining);
        auto pulling = generic->pullTable(kTreesTable);
        co_await std::move(pulling);
        auto pullingChoices = generic->pullTable(kRecipeSelectionsTable);
        co_await std::move(pullingChoices);
        for (const QString& table : rowTables) {
            auto pullingRows = generic->pullTable(table);
            co_await std::move(pullingRows);
        }
    }

    // The file syncs and the messages as a sync run takes them: the pull, then the outbox.
    Task<void> syncFilesAndMessages()
    {
        for (FileSyncService* f : {static_cast<FileSyncService*>(memory.get()), static_cast<FileSyncService*>(files.get())}) {
            auto pullingFiles = f->pull();
            co_await std::move(pullingFiles);
            auto drainingFiles = f->drainPending();
            co_await std::move(drainingFiles);
        }
        auto drainingMessages = friends->drainPending();
        co_await std::move(drainingMessages);
        auto pullingMessages = friends->pull();
        co_await std::move(pullingMessages);
    }
};

} // namespace tallisk::test
