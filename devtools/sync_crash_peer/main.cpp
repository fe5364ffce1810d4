// One device's life, for the crash test of data sync: signs in, writes rows that wait in the
// outbox, drains it and pulls the table. Prints "ack <id>" once a write is stored locally, so
// a test that kills this process at any point knows which writes were acknowledged.
#include "platform/backend/backend_auth.h"
#include "platform/backend/backend_client.h"
#include "services/sync/generic_sync_service.h"
#include "services/sync/local_database.h"
#include "utils/async/task.h"
#include "utils/exception_text.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QTimer>

#include <cstdio>

using namespace tallisk;

namespace {

Task<int> live(QStringList args)
{
    const QString url = args[1], key = args[2], email = args[3], password = args[4], dbPath = args[5];
    const int first = args[6].toInt(), count = args[7].toInt();
    BackendClient client(BackendConfig{url, key});
    const BackendSession session = co_await client.auth().signInWithPassword(email, password);
    auto db = std::make_shared<LocalDatabase>(dbPath);
    QStringList features;
    GenericSyncService sync(session.userId(), db, &client, GenericSyncService::allTables(), [] { return true; },
                            [&features] { return features; });
    // The table's feature is off while writing, so every write goes through the outbox.
    for (int i = first; i < first + count; ++i) {
        const QString id = QStringLiteral("w%1").arg(i);
        Json row{{"id", id}, {"title", QStringLiteral("write %1").arg(i)}};
        auto push = sync.pushUpsert(std::move(row), QStringLiteral("cooking_recipes"));
        const GenericPushResult r = co_await std::move(push);
        if (r != GenericPushResult::queued)
            co_return 3;
        std::printf("ack %s\n", qPrintable(id));
        std::fflush(stdout);
    }
    features = {QStringLiteral("cooking_recipes")};
    const int drained = co_await sync.drainPending();
    std::printf("drained %d\n", drained);
    auto pull = sync.pullTable(QStringLiteral("cooking_recipes"));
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
    if (args.size() != 8) {
        std::fprintf(stderr, "usage: sync_crash_peer <url> <key> <email> <password> <local.db> <first id> <count>\n");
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
