// One device's life, for the crash test of data sync: signs in, writes rows local-first (the
// local row and its queued push together, then the push), drains the outbox and pulls the
// table. The writes cycle over a few rows, so a lost or reverted write shows as an older title.
// Prints "ack <row> <n>" once write n is stored locally and "pushed <n>" once its push has an
// answer, so a test that kills this process at any point knows which writes were acknowledged
// and where the kill fell. Mode "tree" writes trees through the tree repository instead and
// kills itself with SIGKILL right after the last acknowledgement; with no writes it drains the
// outbox, pulls the trees and ends.
#include "plugins/orchard/plant_library/data/tree_repository.h"
#include "platform/backend/backend_auth.h"
#include "platform/backend/backend_client.h"
#include "services/sync/generic_sync_service.h"
#include "services/sync/local_database.h"
#include "services/sync/local_db_companions.h"
#include "utils/async/task.h"
#include "utils/async/timeout.h"
#include "utils/exception_text.h"
#include "utils/time.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QTimer>

#include <QtCore/QUuid>

#include <csignal>
#include <cstdio>
#include <unistd.h>

using namespace tallisk;

namespace {

const QString kTable = QStringLiteral("g_user_episodes");
constexpr int kRows = 7;

// The tree a write numbered n edits: a few per user, the same ids in every process.
QString treeIdFor(const QString& email, int n)
{
    return QUuid::createUuidV5(QUuid(), QStringLiteral("%1/tree%2").arg(email).arg(n % 3)).toString(QUuid::WithoutBraces);
}

Task<int> liveTrees(BackendClient& client, const QString& user, const QString& email, std::shared_ptr<LocalDatabase> db, int first, int count)
{
    const QStringList noFeatures;
    auto sync = std::make_shared<GenericSyncService>(user, db, &client, GenericSyncService::allTables(), [] { return true; },
                                                     [noFeatures] { return noFeatures; });
    TreeRepository trees(&client, db, sync, {});
    for (int i = first; i < first + count; ++i) {
        const QString id = treeIdFor(email, i);
        auto reading = trees.getTreeById(id);
        std::optional<TreeEntity> tree = co_await std::move(reading);
        const bool known = tree.has_value();
        if (!tree) {
            tree = TreeEntity{};
            tree->id = id;
            tree->userId = user;
            tree->plantDate = tree->createdAt = tree->updatedAt = QDateTime::currentDateTimeUtc();
        }
        tree->description = QStringLiteral("write %1").arg(i);
        if (known) {
            auto updating = trees.updateTree(*tree);
            co_await std::move(updating);
        } else {
            auto creating = trees.createTree(*tree);
            co_await std::move(creating);
        }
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
    if (args.size() != 9) {
        std::fprintf(stderr, "usage: sync_crash_peer <url> <key> <email> <password> <local.db> <first write> <count> open|closed|stall|tree\n");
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
