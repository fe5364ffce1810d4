/*
 * Runs the download service against a real SQLite file in a temporary folder and checks both its
 * list in memory and the rows it leaves on disk. Updates go in as JSON maps through accept(), and
 * the rows are read back over a separate connection, so a check sees only what was committed.
 * Writes happen asynchronously, so a test awaits flush() or polls with waitUntil() before it
 * compares rows.
 */
#include "services/browser/browser_download_service.h"

#include "platform/sqlite/sql_connection.h"
#include "services/browser/browser_library_repository.h"
#include "tests/support/async_test.h"
#include "utils/failures.h"

#include <QtCore/QDir>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

namespace tallisk {
namespace {

using test::runTask;
using test::waitUntil;

// Members are built in the order they are declared: path needs dir, and repo needs path.
class BrowserDownloadServiceTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QString path = dir.filePath(QStringLiteral("browser/library.sqlite"));
    std::shared_ptr<BrowserLibraryRepository> repo = std::make_shared<BrowserLibraryRepository>(path);

    // Waits until the stored records are read, so a test starts from a loaded list. A second call
    // opens a new service over the same file, which is how a restart is played.
    std::unique_ptr<BrowserDownloadService> service()
    {
        auto s = std::make_unique<BrowserDownloadService>(QStringLiteral("u1"), repo, QStringLiteral("s1"));
        runTask(awaitShared(s->initialize()));
        return s;
    }
    static Json update(const char* id, const char* state, qint64 received = 0, Json extra = Json::object())
    {
        Json u{{"owner", "u1"}, {"session", "s1"}, {"downloadId", id}, {"name", "a.zip"}, {"state", state}, {"received", received},
               {"total", 100}, {"url", "https://f.example/a.zip?sig=secret"}};
        // Entries of extra replace the defaults of the same name, so one call can spoil a single
        // field.
        for (auto& [k, v] : extra.items())
            u[k] = v;
        return u;
    }
    // "id:state:received:path" of the stored rows.
    QStringList stored()
    {
        QStringList out;
        auto c = SqlConnection::open(path);
        // The url comes last, after the path, so an empty path shows as two colons in a row.
        // Sorting by id keeps the result independent of the order of the writes.
        for (const auto& r : c->query(QStringLiteral("SELECT id, state, received, path, url FROM downloads ORDER BY id")))
            out << QStringLiteral("%1:%2:%3:%4:%5").arg(r.text(u"id"), r.text(u"state")).arg(r.integer(u"received")).arg(r.text(u"path"), r.text(u"url"));
        return out;
    }
};

TEST_F(BrowserDownloadServiceTest, ProgressIsWrittenLaterAndTheEndAtOnce)
{
    auto s = service();
    int notifications = 0;
    QObject::connect(s.get(), &BrowserDownloadService::changed, [&] { ++notifications; });
    s->accept(update("d1", "running"));
    for (int r : {10, 20, 30})
        s->accept(update("d1", "running", r));
    // One for the first update and three for the progress: listeners hear of each accepted update,
    // although none is written yet.
    EXPECT_EQ(notifications, 4);
    EXPECT_TRUE(stored().isEmpty());
    s->accept(update("d1", "completed", 100, {{"path", "/tmp/a.zip"}}));
    // The stored address has lost the query that update() gave it.
    EXPECT_TRUE(waitUntil([&] { return stored() == QStringList{"d1:completed:100:/tmp/a.zip:https://f.example/a.zip"}; }));
    // The timer that the first update set finds nothing left to write, and a late update of a
    // finished record changes nothing.
    s->accept(update("d1", "running", 5));
    runTask(s->flush());
    EXPECT_EQ(stored(), QStringList{"d1:completed:100:/tmp/a.zip:https://f.example/a.zip"});
    ASSERT_EQ(s->items().size(), 1u);
    EXPECT_EQ(s->items()[0].state, BrowserDownloadState::completed);

    // A running record reaches the file within about a second.
    s->accept(update("d2", "running", 7));
    // Nothing calls flush() here, so the row has to arrive through the service's own timer.
    EXPECT_TRUE(waitUntil([&] { return stored().size() == 2; }, 5000));
}

TEST_F(BrowserDownloadServiceTest, RunningRecordsOfAnEarlierRunComeBackInterrupted)
{
    {
        auto s = service();
        s->accept(update("d1", "running", 40));
        s->accept(update("d2", "completed", 100, {{"path", "/tmp/b.zip"}}));
        // Puts the running row on disk before the block ends the first service.
        runTask(s->flush());
    }
    EXPECT_EQ(stored(), (QStringList{"d1:running:40::https://f.example/a.zip", "d2:completed:100:/tmp/b.zip:https://f.example/a.zip"}));
    auto s = service();
    ASSERT_EQ(s->items().size(), 2u);
    EXPECT_EQ(s->find(QStringLiteral("d1"))->state, BrowserDownloadState::interrupted);
    EXPECT_FALSE(s->loading());
    // The new state is also written back, with the 40 received bytes kept.
    EXPECT_TRUE(waitUntil([&] { return stored().first().startsWith(QStringLiteral("d1:interrupted:40")); }));
}

// A service that goes while it still reads its records: the read ends after it, and nothing
// of the service is touched then.
TEST_F(BrowserDownloadServiceTest, AServiceThatGoesWhileItLoadsIsLeftAlone)
{
    // Repeated because how far the read gets before the service goes differs from round to round.
    for (int round = 0; round < 20; ++round) {
        auto s = std::make_unique<BrowserDownloadService>(QStringLiteral("u1"), repo, QStringLiteral("s1"));
        // A copy of the shared future, so it can still be asked after the service is gone.
        const SharedFuture<void> loading = s->initialize();
        s.reset();
        // The repository's reads run in order: this one ends after the service's.
        runTask(repo->downloads());
        EXPECT_TRUE(waitUntil([&] { return loading.isCompleted(); }));
    }
}

TEST_F(BrowserDownloadServiceTest, ForeignMalformedAndRemovedUpdatesChangeNothing)
{
    auto s = service();
    // Each entry breaks one thing: account, session, empty id, unknown state, a name or count of
    // the wrong type, and a list in place of a map.
    const Json ignored[] = {
        update("d1", "running", 0, {{"owner", "u2"}}),
        update("d1", "running", 0, {{"session", "other"}}),
        update("", "running"),
        update("d1", "paused"),
        update("d1", "running", 0, {{"name", 5}}),
        update("d1", "running", 0, {{"received", "10"}}),
        Json::array(),
    };
    for (const Json& u : ignored)
        s->accept(u);
    EXPECT_TRUE(s->items().empty());

    // 1e30 lies above kMaxBytes (2^62, about 4.6e18) and is cut to it; a negative total becomes 0.
    s->accept(update("d1", "running", 0, {{"received", 1e30}, {"total", -4}}));
    EXPECT_EQ(s->find(QStringLiteral("d1"))->received, BrowserDownloadService::kMaxBytes);
    EXPECT_EQ(s->find(QStringLiteral("d1"))->total, 0);
    runTask(s->remove(QStringLiteral("d1"))); // running: stays
    EXPECT_TRUE(s->find(QStringLiteral("d1")));

    s->accept(update("d1", "failed", 3, {{"error", "net::ERR_FAILED at C:\\Users\\me"}}));
    // The raw error holds a local path, so a fixed sentence is kept instead.
    EXPECT_EQ(s->find(QStringLiteral("d1"))->error, "Download failed. Please try again from the website.");
    runTask(s->remove(QStringLiteral("d1")));
    // A late update must not bring a removed id back.
    s->accept(update("d1", "running", 9));
    EXPECT_TRUE(s->items().empty());
    EXPECT_TRUE(stored().isEmpty());

    // Interrupted is not final by isFinal(), yet clearFinished() removes it and leaves only the
    // running record.
    s->accept(update("d3", "interrupted"));
    s->accept(update("d4", "running"));
    runTask(s->clearFinished());
    ASSERT_EQ(s->items().size(), 1u);
    EXPECT_EQ(s->items()[0].id, "d4");

    // No tab has set a canceller, so the request fails with a message.
    const auto e = test::failureOf<StateError>(s->cancel(QStringLiteral("d4")));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->message(), "Download cancellation is unavailable.");
}

TEST_F(BrowserDownloadServiceTest, AnUnreadableLibraryIsReportedAndSizesRead)
{
    QDir().mkpath(path); // a folder where the file should be
    BrowserDownloadService s(QStringLiteral("u1"), repo, QStringLiteral("s1"));
    runTask(awaitShared(s.initialize()));
    EXPECT_FALSE(s.loading());
    EXPECT_EQ(s.error(), QStringLiteral("Download tracking is unavailable. Rebuild and restart the desktop app."));
    s.accept(update("d1", "completed"));
    // The completed record is written at once, and that failure replaces the message of the failed
    // load.
    EXPECT_TRUE(waitUntil([&] { return s.error() == QStringLiteral("Download records could not be saved."); }));

    // 1048575 is one byte short of a megabyte, so it stays in KB and rounds up to 1024.0.
    const std::pair<qint64, const char*> sizes[] = {{1023, "1023 B"}, {1024, "1.0 KB"}, {1048575, "1024.0 KB"}, {1572864, "1.5 MB"},
                                                    {2147483648, "2.0 GB"}};
    for (const auto& [bytes, text] : sizes)
        EXPECT_EQ(browserDownloadSize(bytes), QString::fromUtf8(text));
}

} // namespace
} // namespace tallisk
