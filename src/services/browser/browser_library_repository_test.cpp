/*
 * Checks BrowserLibraryRepository against a real SQLite file in a temporary folder, with a
 * hand-driven clock in place of the system time. Tests act through the repository's tasks, run
 * each to its end with runTask, then judge the result from a fresh load(), history() or
 * downloads(). A second, direct connection to the same file plants rows the repository would not
 * write itself and counts what is left. That connection needs the tables to exist, so a repository
 * operation has to come first. The address functions and the snapshot's tree queries are checked
 * here as well.
 */
#include "services/browser/browser_library_repository.h"

#include "platform/sqlite/sql_connection.h"
#include "tests/support/async_test.h"
#include "utils/failures.h"
#include "utils/time.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>

#include <algorithm>
#include <atomic>

#include <gtest/gtest.h>

namespace tallisk {
namespace {

using test::failureOf;
using test::runTask;

// Member order matters: path is built from dir, and repo takes path and the clock's address.
// Destruction runs in reverse, so the repository goes before the clock it points to and before the
// folder holding its file.
class BrowserLibraryTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    // Nothing in the fixture makes the user_u1/browser folders, so the first repository operation
    // has to bring about the file and its parents.
    QString path = dir.filePath(QStringLiteral("user_u1/browser/library.sqlite"));
    // Time moves by advanceMs in the tests. The starting value is the one the retitling test
    // expects back as the first visit's time.
    ManualClock clock{QDateTime::fromMSecsSinceEpoch(1700000000000, Qt::UTC)};
    BrowserLibraryRepository repo{path, &clock};

    // Opens a new connection on each call, so a statement run on a temporary one is finished and
    // closed before the next repository call.
    std::unique_ptr<SqlConnection> raw() { return SqlConnection::open(path); }

    // A null id means create and a null url means folder. saveBookmark returns nothing, so the new
    // id has to be looked up by title.
    QString folder(const QString& title, std::optional<QString> parent = std::nullopt)
    {
        runTask(repo.saveBookmark(std::nullopt, parent, title, std::nullopt));
        return lastWithTitle(title);
    }
    QString page(const QString& title, const QString& url, std::optional<QString> parent = std::nullopt)
    {
        runTask(repo.saveBookmark(std::nullopt, parent, title, url));
        return lastWithTitle(title);
    }
    // Searches from the back, so of several equal titles the last in the snapshot's order wins.
    // The copy test relies on this to get the copied "F" rather than the original. With no match
    // it records a failure and returns an empty id, and the test goes on.
    QString lastWithTitle(const QString& title)
    {
        const auto snapshot = runTask(repo.load());
        for (auto it = snapshot.bookmarks().rbegin(); it != snapshot.bookmarks().rend(); ++it)
            if (it->title.unshownText() == title)
                return it->id;
        ADD_FAILURE() << "no " << title.toStdString();
        return {};
    }
    // "title@position" of a folder's children.
    QStringList children(const std::optional<QString>& parent)
    {
        QStringList out;
        for (const auto& b : runTask(repo.load()).childrenOf(parent))
            out << QStringLiteral("%1@%2").arg(b.title.unshownText()).arg(b.position);
        return out;
    }
    // E is named by the caller and T deduced from the task. When the task does not fail with E the
    // result is an empty string, which cannot equal the non-empty message a test expects, so both
    // the type and the text are checked.
    template <typename E, typename T>
    QString failure(Task<T> task)
    {
        const auto e = failureOf<E>(std::move(task));
        return e ? e->message() : QString();
    }
};

TEST_F(BrowserLibraryTest, AFreshFileGetsItsTablesAndShowsTheBarUnlessTheStoredValueIsZero)
{
    const auto snapshot = runTask(repo.load());
    EXPECT_TRUE(snapshot.bookmarks().empty());
    EXPECT_TRUE(snapshot.showBookmarkBar());
    ASSERT_TRUE(QFileInfo::exists(path));
    QStringList tables;
    // The name filter leaves out SQLite's own bookkeeping tables, and sorting makes the comparison
    // independent of creation order.
    for (const auto& row : raw()->query(QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name")))
        tables << row.text(u"name");
    EXPECT_EQ(tables, (QStringList{"bookmarks", "downloads", "history", "preferences"}));

    // The stored text is compared as text, not as a number: "0" hides the bar, while "00" still
    // shows it.
    for (const auto& [stored, shown] : std::vector<std::pair<QString, bool>>{{"0", false}, {"", true}, {"1", true}, {"00", true}}) {
        raw()->execute(QStringLiteral("INSERT OR REPLACE INTO preferences VALUES ('show_bookmark_bar', ?)"), {stored});
        EXPECT_EQ(runTask(repo.load()).showBookmarkBar(), shown) << stored.toStdString();
    }
    // The loop left "00" stored, which shows the bar, so a hidden bar here can come only from this
    // call.
    runTask(repo.setShowBookmarkBar(false));
    EXPECT_FALSE(runTask(repo.load()).showBookmarkBar());
}

TEST_F(BrowserLibraryTest, HistorySearchMatchesWildcardsLiterallyAndClampsItsPage)
{
    for (const QString& title : {QStringLiteral("100% real"), QStringLiteral("1000 real"), QStringLiteral("snake_case"), QStringLiteral("snakeXcase"),
                                 QStringLiteral("C:\\dir"), QStringLiteral("C:dir")}) {
        // Five seconds between visits gives each row its own time, which fixes the newest-first
        // order, and its own address, since the time is part of the url.
        clock.advanceMs(5000);
        runTask(repo.recordVisit(QStringLiteral("https://example.com/") + QString::number(clock.nowUtc().toMSecsSinceEpoch()), title));
    }
    auto titles = [&](int limit, int offset, const QString& query) {
        QStringList out;
        for (const auto& e : runTask(repo.history(limit, offset, query)))
            out << e.title.unshownText();
        return out;
    };
    // Each query would find more if its special character were live. An open % would match "1000
    // real" too, and an open _ would match "snakeXcase" and even the "e.c" in example.com. A
    // backslash taken as an escape would look for ":d" and find "C:dir" instead.
    EXPECT_EQ(titles(100, 0, QStringLiteral("0%")), QStringList{"100% real"});
    EXPECT_EQ(titles(100, 0, QStringLiteral("e_c")), QStringList{"snake_case"});
    EXPECT_EQ(titles(100, 0, QStringLiteral(":\\d")), QStringList{"C:\\dir"});
    // A query of spaces counts as no filter, so all six rows come back.
    EXPECT_EQ(titles(100, 0, QStringLiteral("   ")).size(), 6);
    EXPECT_EQ(titles(100, 0, QStringLiteral("EXAMPLE.COM")).size(), 6); // the url matches too, in any case
    EXPECT_EQ(titles(0, 0, {}), QStringList{"C:dir"});                 // newest first, at least one row
    // A negative offset is treated as 0, so the page starts at the newest row.
    EXPECT_EQ(titles(2, -5, {}), (QStringList{"C:dir", "C:\\dir"}));

    // With the six visits above this makes 216 rows, so the 200 returned for a limit of 500 is the
    // page's upper bound and not the end of the data.
    for (int i = 0; i < 210; ++i)
        raw()->execute(QStringLiteral("INSERT INTO history (url, title, visited_at) VALUES ('https://a.test/', 't', ?)"), {qint64(i)});
    EXPECT_EQ(titles(500, 0, {}).size(), 200);
}

TEST_F(BrowserLibraryTest, AQuickSecondVisitToTheSameAddressOnlyRetitlesIt)
{
    const QString a = QStringLiteral("https://a.test/page");
    runTask(repo.recordVisit(a, QStringLiteral("first")));
    // 1999 ms later is still the same visit: the title is replaced, but visitedAt stays at the
    // first moment.
    clock.advanceMs(1999);
    runTask(repo.recordVisit(a, QStringLiteral("second")));
    auto rows = runTask(repo.history());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].title.unshownText(), "second");
    EXPECT_EQ(rows[0].visitedAt.toMSecsSinceEpoch(), 1700000000000);

    // The clock is now 3999 ms past the stored time, which the retitling left alone, and 2000 ms
    // past the second call, so a new row is written.
    clock.advanceMs(2000);
    runTask(repo.recordVisit(a, QStringLiteral("  ")));
    rows = runTask(repo.history());
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].title.unshownText(), a); // a blank title shows the address

    // The clock stands still for both calls, yet the return to the first address gets its own row.
    // Only the latest visit is considered for merging, and b.test now sits in between: 2 + 1 + 1 =
    // 4.
    runTask(repo.recordVisit(QStringLiteral("https://b.test/"), QStringLiteral("b")));
    runTask(repo.recordVisit(a, QStringLiteral("again")));
    EXPECT_EQ(runTask(repo.history()).size(), 4u);
}

TEST_F(BrowserLibraryTest, HistoryKeepsTheNewestTwentyThousandVisits)
{
    {
        // Creates the tables that the direct inserts below need. The enclosing block closes the
        // direct connection before the repository writes again.
        runTask(repo.load());
        auto c = raw();
        // One transaction for all 20000 rows, as SQLite would otherwise commit each insert
        // separately.
        c->transaction([&] {
            for (int i = 0; i < BrowserLibraryRepository::kHistoryCap; ++i)
                c->execute(QStringLiteral("INSERT INTO history (url, title, visited_at) VALUES (?, 't', ?)"),
                           {QStringLiteral("https://old.test/%1").arg(i), qint64(i + 1)});
        });
    }
    // This makes 20001 rows, one over the cap, so the oldest goes: old.test/0 with time 1.
    // old.test/1 with time 2 stays.
    runTask(repo.recordVisit(QStringLiteral("https://new.test/"), QStringLiteral("new")));
    auto c = raw();
    EXPECT_EQ(c->queryOne(QStringLiteral("SELECT COUNT(*) AS n FROM history"))->integer(u"n"), BrowserLibraryRepository::kHistoryCap);
    EXPECT_FALSE(c->queryOne(QStringLiteral("SELECT id FROM history WHERE url = 'https://old.test/0'")));
    EXPECT_TRUE(c->queryOne(QStringLiteral("SELECT id FROM history WHERE url = 'https://old.test/1'")));

    // Clearing from a moment deletes the visits at or after it.
    runTask(repo.clearHistory(QDateTime::fromMSecsSinceEpoch(10000, Qt::UTC)));
    EXPECT_EQ(c->queryOne(QStringLiteral("SELECT COUNT(*) AS n FROM history"))->integer(u"n"), 9998); // visits 2 to 9999
    runTask(repo.clearHistory(std::nullopt));
    EXPECT_TRUE(runTask(repo.history()).empty());
}

TEST_F(BrowserLibraryTest, TheAddressRulesDecideWhatIsStored)
{
    // stored is read only when recorded is true, so refused addresses leave it blank.
    struct Case {
        const char* url;
        bool recorded;
        const char* stored;
    };
    // Parameter names decide between three outcomes, in any letter case and in the fragment as
    // well as the query. Some refuse the whole address (access_token, id_token), some are cut out
    // while the page is kept (api_key, sid), and the rest stay. Names match whole, so "key" is cut
    // but "keyword" is not. An escape that is not valid UTF-8, such as %FF, refuses the address,
    // while valid UTF-8 is kept as written.
    const Case cases[] = {
        {"https://a.test/x?q=1", true, "https://a.test/x?q=1"},
        {"https://a.test/x?Access_Token=1", false, ""},
        {"https://a.test/cb#id_token=abc&state=1", false, ""},
        {"https://user@a.test/", false, ""},
        {"https://user:pw@a.test/", false, ""},
        {"ftp://a.test/", false, ""},
        {"file:///etc/passwd", false, ""},
        {"about:blank", false, ""},
        {"https://a.test/?%FF=1", false, ""},
        {"https://a.test/#%FF=1", false, ""},
        {"https://a.test/?tokens=1", true, "https://a.test/"},
        // Secrets in a parameter leave the page in history without them.
        {"https://a.test/p?api_key=s3&q=cats", true, "https://a.test/p?q=cats"},
        {"https://a.test/p?q=cats&KEY=s3&sid=9&X-Amz-Signature=ab&session_id=1", true, "https://a.test/p?q=cats"},
        {"https://a.test/p?sig=1&keyword=k", true, "https://a.test/p?sig=1&keyword=k"},
        {"https://a.test/p#view=1&apikey=s3", true, "https://a.test/p#view=1"},
        {"https://a.test/p?x=%E4%BD%A0", true, "https://a.test/p?x=%E4%BD%A0"},
    };
    for (const Case& c : cases) {
        const QString url = QString::fromUtf8(c.url);
        // A wrong verdict ends the test at once, whereas a wrong stored form below lets the other
        // cases run.
        ASSERT_EQ(browserHistoryUrlAllowed(url), c.recorded) << c.url;
        if (!c.recorded)
            continue;
        EXPECT_EQ(browserHistoryStoredUrl(url), QString::fromUtf8(c.stored)) << c.url;
    }
    // What the repository writes is the cleaned address.
    runTask(repo.recordVisit(QStringLiteral("https://a.test/p?api_key=s3&q=cats"), QStringLiteral("t")));
    // A refused address is not an error: the task completes and writes no row, so only the visit
    // before it is found.
    runTask(repo.recordVisit(QStringLiteral("https://a.test/x?password=1"), QStringLiteral("t")));
    const auto rows = runTask(repo.history());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].url, "https://a.test/p?q=cats");

    // Bookmark addresses are trimmed, scheme and host are lower-cased and the space is escaped. An
    // address without a host gives no value.
    EXPECT_EQ(browserBookmarkUrl(QStringLiteral("  HTTPS://Example.COM/a b  ")), QStringLiteral("https://example.com/a%20b"));
    EXPECT_EQ(browserBookmarkUrl(QStringLiteral("http:/nohost")), std::nullopt);
    // Download addresses lose their user info, query and fragment whatever the parameters are
    // called, but keep the port. Schemes such as blob and data leave no address at all.
    EXPECT_EQ(browserDownloadSafeUrl(QStringLiteral("https://u:p@files.test:8443/a/b.zip?sig=1#x")), QStringLiteral("https://files.test:8443/a/b.zip"));
    EXPECT_EQ(browserDownloadSafeUrl(QStringLiteral("https://files.test/b.zip?token=1")), QStringLiteral("https://files.test/b.zip"));
    EXPECT_EQ(browserDownloadSafeUrl(QStringLiteral("blob:https://files.test/1")), QString());
    EXPECT_EQ(browserDownloadSafeUrl(QStringLiteral("data:text/plain,hi")), QString());
}

TEST_F(BrowserLibraryTest, DownloadRecordsKeepTheirFirstStartAndRunningOnesStay)
{
    BrowserDownload d{QStringLiteral("d1"), QStringLiteral("a.zip"), QDateTime::fromMSecsSinceEpoch(1000, Qt::UTC),
                      QStringLiteral("https://f.test/a.zip?token=x"), {}, BrowserDownloadState::running, 5, 10, {}};
    runTask(repo.saveDownload(d));
    // The second save has the same id, so it updates the row: received goes from 5 to 7, but the
    // start stays at 1000 and not 9000.
    d.startedAt = QDateTime::fromMSecsSinceEpoch(9000, Qt::UTC);
    d.received = 7;
    runTask(repo.saveDownload(d));
    // Removing a running download does nothing and does not fail. The same call works below once
    // the state is completed.
    runTask(repo.removeDownload(QStringLiteral("d1")));
    auto rows = runTask(repo.downloads());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].startedAt.toMSecsSinceEpoch(), 1000);
    EXPECT_EQ(rows[0].received, 7);
    EXPECT_EQ(rows[0].url, "https://f.test/a.zip");

    d.state = BrowserDownloadState::completed;
    runTask(repo.saveDownload(d));
    runTask(repo.removeDownload(QStringLiteral("d1")));
    EXPECT_TRUE(runTask(repo.downloads()).empty());
}

TEST_F(BrowserLibraryTest, AFailedOperationRollsBackAndTheNextStillRuns)
{
    runTask(repo.recordVisit(QStringLiteral("https://a.test/"), QStringLiteral("a")));
    // X'41' is a blob, which SQLite stores unchanged even in a text column, so reading it back as
    // text fails.
    raw()->execute(QStringLiteral("INSERT INTO history (url, title, visited_at) VALUES ('https://b.test/', X'41', 1)"));
    raw()->execute(QStringLiteral("INSERT INTO downloads VALUES ('x', 'n', '', '', 'paused', 0, 0, '', 1)"));
    // All three calls are made before any result is awaited. The load comes last and reads
    // bookmarks, which the planted rows do not touch, so its success shows that two failures ahead
    // of it do not hold it up.
    auto history = repo.history();
    auto downloads = repo.downloads();
    auto load = repo.load();
    EXPECT_EQ(failure<FormatError>(std::move(history)), "Column title is not text.");
    EXPECT_EQ(failure<FormatError>(std::move(downloads)), "Unknown download state.");
    EXPECT_TRUE(runTask(std::move(load)).bookmarks().empty());
}

TEST_F(BrowserLibraryTest, SavingChecksItsInputAndItsDestination)
{
    const QString f = folder(QStringLiteral("F"));
    const QString sub = folder(QStringLiteral("Sub"), f);
    const QString p = page(QStringLiteral("P"), QStringLiteral("https://p.test/"));

    // A folder may go neither into itself nor into anything below it. Either would close a loop
    // and cut the folder off from the top level.
    EXPECT_EQ(failure<StateError>(repo.saveBookmark(f, f, QStringLiteral("F"), std::nullopt)), "A folder cannot be moved into itself.");
    EXPECT_EQ(failure<StateError>(repo.saveBookmark(f, sub, QStringLiteral("F"), std::nullopt)), "A folder cannot be moved into itself.");
    // An existing page is refused as a parent with the same message as a missing folder.
    EXPECT_EQ(failure<StateError>(repo.saveBookmark(std::nullopt, p, QStringLiteral("x"), std::nullopt)), "The destination folder no longer exists.");
    // Whether an item has an address fixes its kind for good. Both directions of the change give
    // this one message.
    EXPECT_EQ(failure<StateError>(repo.saveBookmark(f, std::nullopt, QStringLiteral("F"), QStringLiteral("https://x.test/"))),
              "Cannot change a folder into a bookmark.");
    EXPECT_EQ(failure<StateError>(repo.saveBookmark(p, std::nullopt, QStringLiteral("P"), std::nullopt)), "Cannot change a folder into a bookmark.");
    EXPECT_EQ(failure<StateError>(repo.saveBookmark(QStringLiteral("gone"), std::nullopt, QStringLiteral("x"), std::nullopt)),
              "This bookmark no longer exists.");
    for (const QString& title : {QString(1001, u'x'), QStringLiteral("   ")})
        EXPECT_EQ(failure<FormatError>(repo.saveBookmark(std::nullopt, std::nullopt, title, std::nullopt)),
                  "Enter a name (maximum 1000 characters).");
    for (const char* url : {"ftp://a.test/", "https:///nohost", "https://me@a.test/", "javascript:alert(1)"})
        EXPECT_EQ(failure<FormatError>(repo.saveBookmark(std::nullopt, std::nullopt, QStringLiteral("x"), QString::fromUtf8(url))),
                  "Enter an HTTP or HTTPS address.")
            << url;
    // The address is well formed, so its 8215 characters are what gets it refused.
    EXPECT_EQ(failure<FormatError>(repo.saveBookmark(std::nullopt, std::nullopt, QStringLiteral("x"),
                                                     QStringLiteral("https://a.test/") + QString(8200, u'a'))),
              "Enter an HTTP or HTTPS address.");
    // Exactly 1000 characters is still accepted, the other side of the 1001 refused above.
    page(QString(1000, u'y'), QStringLiteral("https://long.test/"));

    // A folder deleted meanwhile: nothing is written.
    runTask(repo.deleteBookmark(sub));
    EXPECT_EQ(failure<StateError>(repo.saveBookmark(std::nullopt, sub, QStringLiteral("late"), QStringLiteral("https://l.test/"))),
              "The destination folder no longer exists.");
    // F, P and the long-titled page remain: Sub was deleted and none of the refused saves left a
    // row.
    EXPECT_EQ(runTask(repo.load()).bookmarks().size(), 3u);

    // A title edit keeps the position; a new folder appends at its end.
    const QString q = page(QStringLiteral("Q"), QStringLiteral("https://q.test/"));
    runTask(repo.saveBookmark(p, std::nullopt, QStringLiteral("P2"), QStringLiteral("https://p.test/")));
    EXPECT_EQ(children(std::nullopt), (QStringList{"F@0", "P2@1", QString(1000, u'y') + "@2", "Q@3"}));
    // Saving with another parent moves the item. F is empty since Sub was deleted, so Q takes
    // position 0 there and R follows at 1.
    runTask(repo.saveBookmark(q, f, QStringLiteral("Q"), QStringLiteral("https://q.test/")));
    page(QStringLiteral("R"), QStringLiteral("https://r.test/"), f);
    EXPECT_EQ(children(f), (QStringList{"Q@0", "R@1"}));
    // Deleting a folder takes its subtree.
    runTask(repo.deleteBookmark(f));
    // F goes with Q and R inside it, leaving P2 and the long-titled page.
    EXPECT_EQ(runTask(repo.load()).bookmarks().size(), 2u);
}

TEST_F(BrowserLibraryTest, CopyAndMoveKeepTheTreeSound)
{
    const QString f = folder(QStringLiteral("F"));
    const QString sub = folder(QStringLiteral("Sub"), f);
    page(QStringLiteral("A"), QStringLiteral("https://a.test/"), f);
    page(QStringLiteral("B"), QStringLiteral("https://b.test/"), sub);

    // Into its own sub-folder: one copy of what was there.
    runTask(repo.copyBookmark(f, sub));
    auto snapshot = runTask(repo.load());
    EXPECT_EQ(snapshot.bookmarks().size(), 8u);
    EXPECT_EQ(children(sub), (QStringList{"B@0", "F@1"}));
    const QString copy = lastWithTitle(QStringLiteral("F"));
    EXPECT_EQ(snapshot.folderPath(copy), "Bookmarks Bar / F / Sub / F");
    EXPECT_EQ(snapshot.folderPath(std::nullopt), "Bookmarks Bar");
    // A folder's name is anyone's (an imported file chose it): the path a picker shows marks
    // what would reorder or hide its characters.
    const QString disguised = folder(QString::fromUtf8("exe.\u202Egnp\u200B"), sub);
    EXPECT_EQ(runTask(repo.load()).folderPath(disguised), QString::fromUtf8("Bookmarks Bar / F / Sub / exe.⟨U+202E⟩gnp⟨U+200B⟩"));
    // The count includes f itself: four originals and four copies. The snapshot was taken before
    // the disguised folder was added, so that one is not in it.
    EXPECT_EQ(snapshot.descendantsOf(f).size(), 8);

    // The copy lies two levels below f, so the check has to look at the whole subtree and not just
    // at direct children.
    EXPECT_EQ(failure<StateError>(repo.moveBookmark(f, copy)), "A folder cannot be moved into itself.");
    EXPECT_EQ(failure<StateError>(repo.moveBookmark(QStringLiteral("gone"), std::nullopt)), "This bookmark no longer exists.");
    EXPECT_EQ(failure<StateError>(repo.copyBookmark(f, QStringLiteral("gone"))), "The destination folder no longer exists.");

    const QString x = page(QStringLiteral("X"), QStringLiteral("https://x.test/"));
    page(QStringLiteral("Y"), QStringLiteral("https://y.test/"));
    runTask(repo.deleteBookmark(f)); // leaves a gap before X
    // Moving an item to the parent it already has sends it to the end. The positions were X@1 and
    // Y@2 after the deletion, and the move also renumbers from 0, closing the gap.
    runTask(repo.moveBookmark(x, std::nullopt));
    EXPECT_EQ(children(std::nullopt), (QStringList{"Y@0", "X@1"}));
}

TEST_F(BrowserLibraryTest, AnImportGoesInWholeOrNotAtAll)
{
    const QString dest = folder(QStringLiteral("Dest"));
    page(QStringLiteral("Old"), QStringLiteral("https://old.test/"), dest);
    // Parents refer to ids within the list, and rows without a parent go into the destination.
    // Their positions 0 and 1 follow what is there already, becoming 1 and 2 after Old@0, while In
    // keeps 0 inside f1. The imported ids are kept, which the lookup of "f1" below depends on.
    std::vector<BrowserBookmark> items{{"f1", OutsideText("Folder"), std::nullopt, std::nullopt, 0},
                                       {"b1", OutsideText("In"), QStringLiteral("https://in.test/"), QStringLiteral("f1"), 0},
                                       {"b2", OutsideText("Top"), QStringLiteral("https://top.test/"), std::nullopt, 1}};
    runTask(repo.importBookmarks(items, dest));
    EXPECT_EQ(children(dest), (QStringList{"Old@0", "Folder@1", "Top@2"}));
    EXPECT_EQ(children(QStringLiteral("f1")), QStringList{"In@0"});

    auto before = runTask(repo.load());
    // Each folder names the other as its parent, so neither leads up to the destination.
    auto loop = std::vector<BrowserBookmark>{{"c1", OutsideText("C1"), std::nullopt, QStringLiteral("c2"), 0}, {"c2", OutsideText("C2"), std::nullopt, QStringLiteral("c1"), 0}};
    EXPECT_EQ(failure<StateError>(repo.importBookmarks(loop, std::nullopt)), "A folder cannot be moved into itself.");
    auto dup = std::vector<BrowserBookmark>{{"d", OutsideText("D"), std::nullopt, std::nullopt, 0}, {"d", OutsideText("E"), std::nullopt, std::nullopt, 1}};
    EXPECT_EQ(failure<FormatError>(repo.importBookmarks(dup, std::nullopt)), "Invalid bookmark import.");
    // The same ids again: the first row inserts, the second collides, and nothing stays.
    auto again = std::vector<BrowserBookmark>{{"new", OutsideText("N"), std::nullopt, std::nullopt, 0}, {"f1", OutsideText("F"), std::nullopt, std::nullopt, 1}};
    EXPECT_TRUE(failureOf<SqlError>(repo.importBookmarks(again, std::nullopt)));
    auto bad = std::vector<BrowserBookmark>{{"u", OutsideText("U"), QStringLiteral("javascript:x"), std::nullopt, 0}};
    EXPECT_EQ(failure<FormatError>(repo.importBookmarks(bad, std::nullopt)), "Invalid bookmark import.");
    // The whole library is compared, so a single row left by any of the four refused imports would
    // show.
    EXPECT_EQ(runTask(repo.load()), before);
}

TEST_F(BrowserLibraryTest, ALongImportReportsAsItGoesAndACancelTakesItAllBack)
{
    page(QStringLiteral("Old"), QStringLiteral("https://old.test/"));
    const auto before = runTask(repo.load());
    std::vector<BrowserBookmark> items;
    // 20000 items is exactly kImportCap, the largest import size the repository declares.
    for (int i = 0; i < 20000; ++i)
        items.push_back({QStringLiteral("i%1").arg(i), OutsideText(QStringLiteral("Item %1").arg(i)), QStringLiteral("https://example.com/%1").arg(i),
                         std::nullopt, i});

    // Cancelled part of the way in (as the user's button would, from another thread).
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    std::vector<qsizetype> seen;
    BookmarkImportProgress stopping;
    stopping.cancelled = cancelled;
    // Capturing locals by reference works because runTask does not return until the import has
    // ended, so seen is read only after the last report.
    stopping.report = [&](qsizetype done, qsizetype total) {
        EXPECT_EQ(total, 20000);
        seen.push_back(done);
        if (done >= 5000)
            *cancelled = true;
    };
    EXPECT_TRUE(failureOf<CancelledError>(repo.importBookmarks(items, std::nullopt, stopping)));
    EXPECT_EQ(seen.front(), 0);
    // The flag set at 5000 is noticed before the next report would be due at 5500, so 5000 is the
    // last value seen.
    EXPECT_EQ(seen.back(), 5000);
    EXPECT_EQ(runTask(repo.load()), before);

    // Left to run, it reports in steps up to the whole and keeps every row.
    seen.clear();
    // cancelled stays null here, so an import has to run without a flag to look at.
    BookmarkImportProgress watching;
    watching.report = [&](qsizetype done, qsizetype) { seen.push_back(done); };
    runTask(repo.importBookmarks(items, std::nullopt, watching));
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_EQ(seen.back(), 20000);
    // 20000 / 500 = 40, the least number of reports for steps of kReportEvery.
    EXPECT_GE(seen.size(), 20000u / BookmarkImportProgress::kReportEvery);
    // These are the same ids as in the cancelled import. Had that one left rows behind, they would
    // collide here.
    EXPECT_EQ(runTask(repo.load()).bookmarks().size(), before.bookmarks().size() + 20000);
}

} // namespace
} // namespace tallisk
