// One device's life, for the crash test of data sync: signs in, writes rows local-first (the
// local row and its queued push together, then the push), drains the outbox and pulls the
// table. The writes cycle over a few rows, so a lost or reverted write shows as an older title.
// Prints "ack <row> <n>" once write n is stored locally and "pushed <n>" once its push has an
// answer, so a test that kills this process at any point knows which writes were acknowledged
// and where the kill fell. Mode "tree" writes trees through the tree repository instead and
// kills itself with SIGKILL right after the last acknowledgement; with no writes it drains the
// outbox, pulls the trees and ends. Mode "files" writes a memory note, a project's
// instructions and an agent's memory file, pushes them dated a minute back, writes them again (write n) and kills itself
// before the syncs hear of it; with no writes it pulls and drains both file syncs and ends.
// Mode "device" is one start of a torture test's device on its app-data root: it makes one write
// of the kind it is given through the services the test's devices use, prints "ack <kind> ..."
// once the write returned, runs a sync, and kills itself with SIGKILL at the point it is given:
// right after the acknowledgement (0), before request k/2 reaches the backend (odd k below 24) or
// after its answer came back (even k), or right after its local write k - 23 was committed (24 and
// on); a point past the run's last one lets it end. It prints each request before sending it.
#include "plugins/orchard/plant_library/data/tree_repository.h"
#include "platform/backend/backend_auth.h"
#include "platform/standard_folders.h"
#include "platform/backend/backend_client.h"
#include "services/sync/generic_sync_service.h"
#include "services/sync/local_db/local_database.h"
#include "services/sync/local_db/local_db_companions.h"
#include "services/sync/agent_memory_sync_service.h"
#include "services/sync/memory_sync_service.h"
#include "services/sync/project_files_sync_service.h"
#include "tests/support/skewed_clock.h"
#include "tests/support/torture_device.h"
#include "platform/in_memory_secure_store.h"
#include "tools/file_tools_sandbox.h"
#include "utils/async/task.h"
#include "utils/async/timeout.h"
#include "utils/exception_text.h"
#include "utils/time.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QTimer>

#include <csignal>
#include <cstdio>
#include <unistd.h>

using namespace tallisk;

namespace {

const QString kTable = QStringLiteral("g_user_episodes");
constexpr int kRows = 7;

Task<int> liveTrees(BackendClient& client, const QString& user, const QString& email, std::shared_ptr<LocalDatabase> db, int first, int count)
{
    const QStringList noFeatures;
    auto sync = std::make_shared<GenericSyncService>(user, db, &client, GenericSyncService::allTables(), [] { return true; },
                                                     [noFeatures] { return noFeatures; });
    TreeRepository trees(&client, db, sync, {});
    for (int i = first; i < first + count; ++i) {
        const QString id = test::tortureTreeId(email, i);
        co_await test::writeTreeThrough(trees, id, i, user, QDateTime::currentDateTimeUtc());
        std::printf("ack %s %d\n", qPrintable(id), i);
        std::fflush(stdout);
    }
    if (count > 0)
        ::kill(::getpid(), SIGKILL);
    const int drained = co_await sync->drainPending();
    auto pull = sync->pullTable(kTreesTable);
    const qint64 pulled = co_await std::move(pull);
    std::printf("drained %d pulled %lld\n", drained, static_cast<long long>(pulled));
    std::fflush(stdout);
    co_await db->close();
    co_return 0;
}

class PlainNotes final : public MemorySyncNotes {
public:
    Task<void> rebuildIndex(QString) override { co_return; }
    Task<QStringList> communitySlugs() override { co_return QStringList(); }
    Task<void> writeCommunityNote(CommunityMemoryNote) override { co_return; }
    Task<void> deleteCommunityNote(QString) override { co_return; }
    bool containsSecrets(const QString&) const override { return false; }
};

void writeFile(const QString& path, const QString& text, std::optional<QDateTime> time)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(text.toUtf8()) < 0)
        throw std::runtime_error("cannot write the file");
    if (time)
        f.setFileTime(*time, QFileDevice::FileModificationTime);
}

Task<int> liveFiles(BackendClient& client, const QString& user, std::shared_ptr<LocalDatabase> db, const QString& dbPath, int first, int count)
{
    // The device's files lie beside its local.db.
    StandardFolders::redirectForTests(QFileInfo(dbPath).path());
    FileToolsSandbox::warmAppDataRoot();
    const QString project = QStringLiteral("crash-project");
    MemorySyncService notes(user, db, &client, std::make_shared<PlainNotes>(), false);
    ProjectFilesSyncService projectFiles(user, db, &client);
    AgentMemorySyncService agentMemory(user, db, &client);
    const QString agentPath = QDir(FileToolsSandbox::agentMemoryUserPath(user, QStringLiteral("reviewer"))).filePath(QStringLiteral("notes.md"));
    const QString notePath = QDir(FileToolsSandbox::projectMemoryPath(user, project)).filePath(QStringLiteral("crash-note.md"));
    const QString instructionsPath = QDir(FileToolsSandbox::projectDirPathSync(user, project)).filePath(QStringLiteral("INSTRUCTIONS.md"));
    if (count > 0) {
        // A start like any other first: its scan covers what the device held so far.
        if (!(co_await notes.pull()).ok || !(co_await projectFiles.pull()).ok || !(co_await agentMemory.pull()).ok)
            co_return 4;
        const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-60);
        writeFile(notePath, QStringLiteral("write %1").arg(first - 1), before);
        writeFile(instructionsPath, QStringLiteral("write %1").arg(first - 1), before);
        writeFile(agentPath, QStringLiteral("write %1").arg(first - 1), before);
        if (!co_await notes.pushFile(project, QStringLiteral("crash-note")))
            co_return 3;
        if (!co_await projectFiles.pushFile(QStringLiteral("INSTRUCTIONS.md"), project))
            co_return 3;
        if (!co_await agentMemory.pushFile(QStringLiteral("reviewer"), QStringLiteral("notes.md"), project, QStringLiteral("user")))
            co_return 3;
        std::printf("pushed %d\n", first - 1);
        writeFile(notePath, QStringLiteral("write %1").arg(first), std::nullopt);
        writeFile(instructionsPath, QStringLiteral("write %1").arg(first), std::nullopt);
        writeFile(agentPath, QStringLiteral("write %1").arg(first), std::nullopt);
        std::printf("ack note %s\nack project %s\nack agent %s\n", qPrintable(notePath), qPrintable(instructionsPath), qPrintable(agentPath));
        std::fflush(stdout);
        ::kill(::getpid(), SIGKILL);
    }
    const int queuedNotes = co_await notes.queueChangedFiles();
    const int queuedFiles = co_await projectFiles.queueChangedFiles();
    const int queuedAgent = co_await agentMemory.queueChangedFiles();
    std::printf("queued %d %d %d\n", queuedNotes, queuedFiles, queuedAgent);
    const FilePullResult pulledNotes = co_await notes.pull();
    const int drainedNotes = co_await notes.drainPending();
    const FilePullResult pulledFiles = co_await projectFiles.pull();
    const int drainedFiles = co_await projectFiles.drainPending();
    const FilePullResult pulledAgent = co_await agentMemory.pull();
    const int drainedAgent = co_await agentMemory.drainPending();
    std::printf("drained %d %d %d\n", drainedNotes, drainedFiles, drainedAgent);
    std::fflush(stdout);
    co_await db->close();
    co_return pulledNotes.ok && pulledFiles.ok && pulledAgent.ok ? 0 : 4;
}

struct DeviceStart {
    QString root;
    QString machine;
    qint64 skewMs = 0;
    test::Link link = test::Link::up;
    QString kind;
    int killAt = 0;
    QString conversation;
    QString friendId;
    // The tree of a tree write or a choice, the file of a file write, the kind of a choice.
    QString target;
    int which = 0;
};

std::optional<DeviceStart> deviceStart(const QStringList& a)
{
    if (a.size() != 19)
        return std::nullopt;
    DeviceStart s{a[9], a[10], a[11].toLongLong(), test::Link::up, a[13], a[14].toInt(), a[15], a[16], a[17], a[18].toInt()};
    for (test::Link l : test::kAllLinks)
        if (a[12] == QLatin1String(test::linkName(l)))
            s.link = l;
    return s;
}

void die()
{
    std::fflush(stdout);
    ::kill(::getpid(), SIGKILL);
}

Task<int> liveDevice(BackendClient& client, const QString& user, std::shared_ptr<LocalDatabase> db, int n, DeviceStart start)
{
    StandardFolders::redirectForTests(start.root);
    for (const QString& folder : {StandardFolders::documents(), StandardFolders::applicationSupport(), StandardFolders::temporary()})
        QDir().mkpath(folder);
    FileToolsSandbox::warmAppDataRoot();
    auto requests = std::make_shared<int>(0);
    client.http().addInterceptor([start, requests](BackendHttpRequest r, BackendHttp::Send next) -> Task<BackendHttpResponse> {
        if (r.isAuthCall)
            co_return co_await next(std::move(r));
        const int k = ++*requests * 2;
        std::printf("request %d %s %s\n", k / 2, r.method.constData(), qPrintable(r.url.path().section(QLatin1Char('/'), -1)));
        if (start.killAt == k - 1)
            die();
        std::optional<BackendHttpResponse> answer;
        std::exception_ptr failure;
        try {
            answer = co_await test::overLink(start.link, std::move(r), std::move(next));
        } catch (...) {
            failure = std::current_exception();
        }
        if (start.killAt == k)
            die();
        if (failure)
            std::rethrow_exception(failure);
        co_return std::move(*answer);
    });
    constexpr int kFirstWritePoint = 24;
    if (start.killAt >= kFirstWritePoint) {
        auto writes = std::make_shared<int>(0);
        QObject::connect(&db->database(), &Database::tablesChanged, &db->database(), [start, writes](const QSet<QString>& tables) {
            std::printf("wrote %s\n", qPrintable(QStringList(tables.begin(), tables.end()).join(QLatin1Char(','))));
            if (start.killAt - kFirstWritePoint + 1 == ++*writes)
                die();
        });
    }
    test::SkewedClock clock(start.skewMs);
    InMemorySecureStore secure;
    FixedDeviceInfo info(start.machine);
    test::TortureServices s;
    s.start(user, db, &client, clock, secure, info);
    if (start.kind == QLatin1String("turn")) {
        const QStringList uuids = co_await s.writeTurn(start.conversation, QStringLiteral("w%1").arg(n), start.skewMs, user);
        std::printf("ack turn %s\n", qPrintable(uuids.join(QLatin1Char(' '))));
    } else if (start.kind == QLatin1String("tree")) {
        co_await s.writeTree(start.target, n, user, clock);
        std::printf("ack tree %s %d\n", qPrintable(start.target), n);
    } else if (start.kind == QLatin1String("choice")) {
        co_await s.choose(start.which, n, start.target);
        std::printf("ack choice %d %d\n", start.which, n);
    } else if (start.kind == QLatin1String("file")) {
        co_await s.writeFile(start.which, n, user, start.skewMs);
        std::printf("ack file %d %d\n", start.which, n);
    } else if (start.kind == QLatin1String("message")) {
        co_await s.sendMessage(QStringLiteral("message %1").arg(n), start.friendId);
        std::printf("ack message %d\n", n);
    } else {
        co_return 2;
    }
    std::fflush(stdout);
    if (start.killAt == 0)
        die();
    // A failed step of the sync is the link's doing; the run goes on as the app's sync run does.
    try {
        co_await s.sync->forceSyncNow();
    } catch (const std::exception&) {
    }
    for (auto step : {&test::TortureServices::syncTables, &test::TortureServices::syncFilesAndMessages}) {
        try {
            co_await (s.*step)();
        } catch (const std::exception&) {
        }
    }
    s.stop();
    co_await db->close();
    co_return 0;
}

// Modes: "open" pushes at once; "closed" keeps the table's feature off while writing, so every
// write waits in the outbox for the drain; "stall" stops for good after the first local write.
Task<int> live(QStringList args)
{
    const QString url = args[1], key = args[2], email = args[3], password = args[4], dbPath = args[5];
    const int first = args[6].toInt(), count = args[7].toInt();
    const QString mode = args[8];
    BackendClient client(BackendConfig{url, key});
    const BackendSession session = co_await client.auth().signInWithPassword(email, password);
    const QString user = session.userId();
    auto db = std::make_shared<LocalDatabase>(dbPath);
    if (mode == QLatin1String("tree"))
        co_return co_await liveTrees(client, user, email, db, first, count);
    if (mode == QLatin1String("files"))
        co_return co_await liveFiles(client, user, db, dbPath, first, count);
    if (mode == QLatin1String("device")) {
        std::optional<DeviceStart> start = deviceStart(args);
        if (!start)
            co_return 2;
        co_return co_await liveDevice(client, user, db, first, *start);
    }
    QStringList features;
    if (mode != QLatin1String("closed"))
        features = {QStringLiteral("general_episodes")};
    GenericSyncService sync(user, db, &client, GenericSyncService::allTables(), [] { return true; }, [&features] { return features; });
    for (int i = first; i < first + count; ++i) {
        const QString id = QStringLiteral("r%1").arg(i % kRows);
        const Json row{{"id", id}, {"user_id", user}, {"title", QStringLiteral("write %1").arg(i)}};
        const QDateTime now = QDateTime::currentDateTimeUtc();
        LocalGenericRowsCompanion local = LocalGenericRowsCompanion::insert(kTable, id, user, toJsonText(row), now, {}, std::optional<QDateTime>());
        auto writing = sync.writeLocalUpsert(row, kTable, local.values());
        co_await std::move(writing);
        std::printf("ack %s %d\n", qPrintable(id), i);
        std::fflush(stdout);
        if (mode == QLatin1String("stall"))
            co_await sleepFor(24 * 3600 * 1000);
        auto push = sync.pushUpsert(row, kTable);
        const GenericPushResult r = co_await std::move(push);
        if (r == GenericPushResult::error)
            co_return 3;
        std::printf("pushed %d\n", i);
        std::fflush(stdout);
    }
    features = {QStringLiteral("general_episodes")};
    const int drained = co_await sync.drainPending();
    std::printf("drained %d\n", drained);
    auto pull = sync.pullTable(kTable);
    const qint64 pulled = co_await std::move(pull);
    std::printf("pulled %lld\n", static_cast<long long>(pulled));
    std::fflush(stdout);
    co_await db->close();
    co_return 0;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 9 && !(args.size() == 19 && args[8] == QLatin1String("device"))) {
        std::fprintf(stderr, "usage: sync_crash_peer <url> <key> <email> <password> <local.db> <first write> <count> open|closed|stall|tree|files\n"
                             "       sync_crash_peer <url> <key> <email> <password> <local.db> <write> 1 device <app-data root> <machine>\n"
                             "           <clock skew ms> <link> turn|tree|choice|file|message <kill point> <conversation> <friend> <tree> <which>\n");
        return 2;
    }
    int code = 1;
    QTimer::singleShot(0, [&] {
        spawnDetached([](QStringList a, int* out) -> Task<void> {
            try {
                *out = co_await live(std::move(a));
            } catch (...) {
                std::fprintf(stderr, "sync_crash_peer: %s\n", qPrintable(exceptionText(std::current_exception())));
                *out = 1;
            }
            QCoreApplication::exit(*out);
        }(args, &code), "sync crash peer");
    });
    app.exec();
    return code;
}
