/*
 * Runs the three file-backed syncs (project files, agent memory, memory notes) end to end between
 * simulated machines and a backend, and checks the outcome on disk, in the outbox and in the
 * backend's rows. A test makes a machine for an account, and a second one for the same email
 * stands for that user's other device. Paths depend on the data root in use, so a test switches to
 * a machine with on() before it touches that machine's files or runs its syncs. From there a push
 * or a scan sends local changes, drainPending() replays what was queued, and pull() on the other
 * machine brings the result. Hooks and interceptors place an event at one exact moment of a save
 * or a request, so races are played out in a fixed order.
 */
#include "services/sync/agent_memory_sync_service.h"
#include "memdir/memory_local_data_source.h"
#include "memdir/memory_note.h"
#include "memdir/memory_paths.h"
#include "memdir/memory_store_sync_notes.h"
#include "services/sync/memory_sync_service.h"
#include "services/sync/project_files_sync_service.h"

#include "services/diagnostics/diagnostic_journal.h"
#include "services/diagnostics/diagnostics.h"
#include "services/sync/local_db/local_database.h"
#include "utils/files/folder_walk.h"
#include "tests/support/device_roots.h"
#include "tests/support/skewed_clock.h"
#include "tests/support/sync_devices.h"
#include "tools/file_tools_sandbox.h"
#include "utils/error.h"
#include "utils/files/user_file_save.h"
#include "utils/known_secret_values.h"
#include "utils/network_error.h"
#include "utils/time.h"

#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QMap>
#include <QtCore/QTemporaryDir>

#include <QtCore/QUuid>

#include <cstdio>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

using namespace tallisk;
using tallisk::test::runTask;

namespace {

// The limit handed to runTask for one task, 20 seconds. It bounds a single push, pull or query,
// not a whole test, so a test of many steps may run longer.
constexpr int kFileSyncWaitMs = 20000;

// Takes the task by value and moves it on, so one task can be run once. What the task throws
// reaches the caller, which the tests with EXPECT_THROW around this call depend on.
template <typename T>
T runFileSync(Task<T> t)
{
    return runTask(std::move(t), kFileSyncWaitMs);
}

// The real note store of a machine's user, one per project; no device identity, so every note
// is indexed.
std::shared_ptr<MemorySyncNotes> notesOf(const QString& user)
{
    // The lambda is kept by the returned object and called after this function has returned, so it
    // holds its own copy of user. Each call makes a new data source for the project asked for.
    return std::make_shared<MemoryStoreSyncNotes>(
        [user](const QString& projectId) { return std::make_shared<MemoryLocalDataSource>(DeviceSource(), user, projectId); });
}

// One simulated device of one user: its data root, its database and client, and the three syncs
// built over them. The syncs are held by pointer so that a test can replace one while the database
// stays, which is how a restart of the app is played.
struct Machine {
    // The number roots.add() gave; it is passed back to roots.use() and roots.path() to pick this
    // machine's folder.
    int root = 0;
    // Not owned: it points into the fixture's devices, which outlive the machines. The syncs share
    // its database, and they were given its client as a plain pointer.
    test::SyncDevice* device = nullptr;
    std::unique_ptr<ProjectFilesSyncService> files;
    std::unique_ptr<AgentMemorySyncService> agents;
    std::unique_ptr<MemorySyncService> memory;

    QString user() const { return device->sync->userId(); }
    // Counts the logged requests whose text contains "POST " followed by the table's name. It is a
    // match on part of the text, so a table whose name begins with this one would be counted too.
    // Tests use it to show that a push which reports success sent nothing.
    int posts(const QString& table) const { return int(device->requests.filter(QStringLiteral("POST ") + table).size()); }
};

// The fixture all the tests share. GoogleTest builds a new one for each test, so machines and
// roots are not carried from one test to the next. Within a test, cases that must not see one
// another's rows use different emails.
class FileSyncTest : public ::testing::Test {
protected:
    // Adds a machine with its own root and its own device for the email. Two calls with one email
    // give two devices of the same account: what one pushes the other can pull, while their files
    // and outboxes stay apart. The reference stays valid when more machines are added, because the
    // vector holds pointers and moving those does not move the Machine.
    Machine& machine(const QString& email)
    {
        auto m = std::make_unique<Machine>();
        m->root = roots.add();
        m->device = &devices.device(email);
        m->files = std::make_unique<ProjectFilesSyncService>(m->user(), m->device->db, m->device->client.get());
        m->agents = std::make_unique<AgentMemorySyncService>(m->user(), m->device->db, m->device->client.get());
        m->memory = std::make_unique<MemorySyncService>(m->user(), m->device->db, m->device->client.get(), notesOf(m->user()));
        machines.push_back(std::move(m));
        // m is empty once it has been moved into the vector, so the reference is taken from the
        // vector's last element.
        return *machines.back();
    }

    // Makes this machine's root the one in use. Both machines of an account have the same user id,
    // and the path helpers take only the user and the project, so projectFile(a, ...) and
    // projectFile(b, ...) name the same place until the root is switched. Forgetting the call
    // makes a test look at the other device's files.
    Machine& on(Machine& m)
    {
        roots.use(m.root);
        return m;
    }

    // Writes text as UTF-8, making the folders on the way, and replaces what the file held. Given
    // a time, it dates the file by it, since a file's time is what the syncs compare; without one
    // the file carries the moment of writing. The ASSERT macros leave only this helper: the test
    // itself runs on with the failure recorded.
    static void writeFile(const QString& path, const QString& text, std::optional<QDateTime> time = std::nullopt)
    {
        QDir().mkpath(QFileInfo(path).path());
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(text.toUtf8());
        // Written out first: the close would otherwise date the file again.
        ASSERT_TRUE(f.flush());
        if (time)
            f.setFileTime(*time, QFileDevice::FileModificationTime);
    }
    // Gives "<missing>" for a file that cannot be opened, so that a file that is gone never
    // compares equal to an empty one.
    static QString readFile(const QString& path)
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QStringLiteral("<missing>");
    }
    // The file's modification time in milliseconds, fine enough to show that a pull carried the
    // sender's time over exactly.
    static qint64 msOf(const QString& path) { return QFileInfo(path).lastModified().toMSecsSinceEpoch(); }

    // Resolved at the time of the call under the root in use, not under m's own root: m gives only
    // the user id. Call on(m) first.
    QString projectFile(Machine& m, const QString& project, const QString& path)
    {
        return QDir(FileToolsSandbox::projectDirPathSync(m.user(), project)).filePath(path);
    }

    // The user's rows as the service account reads them, past the limits a user's own client is
    // under. Deleted rows are among them, marked as deleted, so a test that wants the living ones
    // must check the marks itself.
    Json rows(const QString& table, const QString& user) { return devices.serviceRows(table, user); }

    // A project file and a memory note: where each lies, its row on the backend, how it is sent
    // and how its deletion is.
    struct SyncedFile {
        // The table, then the column that tells its rows apart here, then the value this file has
        // in it. For the note that value is the slug "habits", while the file on disk is
        // habits.md.
        const char* table;
        const char* column;
        const char* name;
        // A function and not a ready path, because the path depends on which root is in use when
        // it is asked for.
        std::function<QString(Machine&)> path;
        std::function<Task<bool>(Machine&)> push;
        std::function<Task<bool>(Machine&)> remove;
    };
    // Project files come first and memory notes second. The test of refused changes pairs this
    // list by index with its outbox kinds and its choice of service, so a new entry or another
    // order has to be followed there. The first entry's lambda holds this, so the list must not
    // outlive the fixture.
    std::vector<SyncedFile> syncedFiles()
    {
        return {
            {"project_files", "path", "INSTRUCTIONS.md", [this](Machine& m) { return projectFile(m, QStringLiteral("p1"), QStringLiteral("INSTRUCTIONS.md")); },
             [](Machine& m) { return m.files->pushFile(QStringLiteral("INSTRUCTIONS.md"), QStringLiteral("p1")); },
             [](Machine& m) { return m.files->deleteFile(QStringLiteral("INSTRUCTIONS.md"), QStringLiteral("p1")); }},
            {"cc_user_memories", "slug", "habits",
             [](Machine& m) { return QDir(FileToolsSandbox::projectMemoryPath(m.user(), QStringLiteral("p1"))).filePath(QStringLiteral("habits.md")); },
             [](Machine& m) { return m.memory->pushFile(QStringLiteral("p1"), QStringLiteral("habits")); },
             [](Machine& m) { return m.memory->deleteFile(QStringLiteral("p1"), QStringLiteral("habits")); }},
        };
    }

    // Puts a row on the backend directly, with no device's sync involved: it plays a change that
    // came from somewhere else. The row has to carry its user_id and its times, since no sync
    // fills them in.
    void serviceUpsert(const QString& table, Json row)
    {
        BackendQuery q = devices.service().from(table);
        q.upsert(row);
        runFileSync(q.execute());
    }

    // Every file under the machine's root whose name holds one of the markers.
    QStringList filesNamed(Machine& m, const QStringList& markers)
    {
        // Searches by file name, not by folder name, and looks at hidden files as well. The
        // iterator does not enter folders that are links, so a file reached only through such a
        // link is not found, and a name holding two of the markers is listed twice.
        QStringList found;
        QDirIterator it(roots.path(m.root), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString f = it.next();
            for (const QString& marker : markers)
                if (QFileInfo(f).fileName().contains(marker))
                    found << f;
        }
        return found;
    }

    // Members are destroyed in reverse order: the machines with their syncs go first, then the
    // roots, then the devices whose databases and clients those syncs use. Keep machines last.
    test::SyncDevices devices;
    test::DeviceRoots roots;
    std::vector<std::unique_ptr<Machine>> machines;
};

} // namespace

TEST_F(FileSyncTest, ProjectFilesTravelWithTheirTimesAndTheNewerSideWins)
{
    // A full round between two devices of one account: A sends, B pulls, B sends the same version
    // back, A deletes, and last a deletion that is too old arrives at B. The steps build on one
    // another, so the counts expected later hold only in this order.
    Machine& a = machine(QStringLiteral("files@example.test"));
    Machine& b = machine(QStringLiteral("files@example.test"));
    // Characters outside ASCII, a tab and a closing line break, so a change of encoding or a
    // trimmed end on the way would show in the comparison on B.
    const QString text = QStringLiteral("# 说明\n\nUse tabs\t✓\n");

    on(a);
    writeFile(projectFile(a, QStringLiteral("p1"), QStringLiteral("INSTRUCTIONS.md")), text);
    writeFile(projectFile(a, QStringLiteral("p1"), QStringLiteral("docs/notes.md")), QStringLiteral("nested"));
    EXPECT_TRUE(runFileSync(a.files->pushFile(QStringLiteral("INSTRUCTIONS.md"), QStringLiteral("p1"))));
    EXPECT_TRUE(runFileSync(a.files->pushFile(QStringLiteral("docs/notes.md"), QStringLiteral("p1"))));
    // A file that does not exist sends nothing and queues nothing.
    EXPECT_TRUE(runFileSync(a.files->pushFile(QStringLiteral("missing.md"), QStringLiteral("p1"))));
    // Three pushes reported success but only two wrote: the missing file had nothing to send.
    EXPECT_EQ(a.posts(QStringLiteral("project_files")), 2);
    // Taken while A's root is in use. It is compared with the pulled copy's time below, to the
    // millisecond, because that time decides later conflicts.
    const qint64 aTime = msOf(projectFile(a, QStringLiteral("p1"), QStringLiteral("INSTRUCTIONS.md")));

    on(b);
    FilePullResult pulled = runFileSync(b.files->pull());
    EXPECT_TRUE(pulled.ok);
    EXPECT_EQ(pulled.applied, 2);
    EXPECT_EQ(readFile(projectFile(b, QStringLiteral("p1"), QStringLiteral("INSTRUCTIONS.md"))), text);
    EXPECT_EQ(readFile(projectFile(b, QStringLiteral("p1"), QStringLiteral("docs/notes.md"))), QStringLiteral("nested"));
    EXPECT_EQ(msOf(projectFile(b, QStringLiteral("p1"), QStringLiteral("INSTRUCTIONS.md"))), aTime);
    // The cursor is kept as text in the key-value store. After the pull it must equal the sequence
    // of the last row: a lower value would bring rows in again, a higher one would skip rows.
    const auto cursor = runFileSync(b.device->db->keyValues().readKv(b.user(), QStringLiteral("project_files.pull_seq")));
    ASSERT_TRUE(cursor);
    EXPECT_EQ(cursor->toLongLong(), rows(QStringLiteral("project_files"), b.user()).back()["user_seq"].get<qint64>());

    // B pushes the pulled file back: the same time, so A keeps its own copy.
    EXPECT_TRUE(runFileSync(b.files->pushFile(QStringLiteral("INSTRUCTIONS.md"), QStringLiteral("p1"))));
    on(a);
    // A pull that finds the same time on both sides reports success with nothing applied. If a tie
    // replaced the local file, two devices could go on rewriting each other's equal copies.
    pulled = runFileSync(a.files->pull());
    EXPECT_TRUE(pulled.ok);
    EXPECT_EQ(pulled.applied, 0);

    // A deletes; B's older copy goes.
    QFile::remove(projectFile(a, QStringLiteral("p1"), QStringLiteral("docs/notes.md")));
    // The file is already gone from disk when the deletion is sent, and docs/notes.md has not been
    // edited on B since it was pulled, so the deletion is the newer change there.
    EXPECT_TRUE(runFileSync(a.files->deleteFile(QStringLiteral("docs/notes.md"), QStringLiteral("p1"))));
    on(b);
    // A deletion carried out counts as one applied row, just as a written file does.
    EXPECT_EQ(runFileSync(b.files->pull()).applied, 1);
    EXPECT_FALSE(QFileInfo::exists(projectFile(b, QStringLiteral("p1"), QStringLiteral("docs/notes.md"))));

    // A deletion older than the local file leaves it in place.
    writeFile(projectFile(b, QStringLiteral("p1"), QStringLiteral("INSTRUCTIONS.md")), QStringLiteral("edited on b"));
    // One day back, while B's file was written a moment ago. Both time columns get it, so
    // whichever the sync reads, the deletion is older than the edit and must lose.
    const std::string old = isoUtc(QDateTime::currentDateTimeUtc().addDays(-1)).toStdString();
    serviceUpsert(QStringLiteral("project_files"), Json{{"user_id", b.user().toStdString()}, {"id", "p1:INSTRUCTIONS.md"}, {"project_id", "p1"},
                                                        {"path", "INSTRUCTIONS.md"}, {"content", ""}, {"updated_at", old}, {"deleted_at", old}});
    on(b);
    EXPECT_EQ(runFileSync(b.files->pull()).applied, 0);
    EXPECT_EQ(readFile(projectFile(b, QStringLiteral("p1"), QStringLiteral("INSTRUCTIONS.md"))), QStringLiteral("edited on b"));
}

TEST_F(FileSyncTest, AnOlderEditSentLaterNeverGoesOverTheNewerOne)
{
    // Both devices change the same file, the newer edit is sent first and the older one second.
    // Deciding by order of arrival would store B's text; deciding by the time of the edit keeps
    // A's. The round is played with B's clock right and then an hour fast, for both kinds of file.
    Machine& a = machine(QStringLiteral("later@example.test"));
    Machine& b = machine(QStringLiteral("later@example.test"));
    const std::vector<SyncedFile> cases = syncedFiles();
    const test::SkewedClock fast(test::kHourMs);
    for (const bool fastB : {false, true}) {
        // Then B's clock runs an hour fast, and B has never had a write answered: only the
        // backend's replies tell it how its clock stands.
        if (fastB) {
            b.files->useClock(fast);
            b.memory->useClock(fast);
        }
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.table) + (fastB ? ", B an hour fast" : ""));
            const QDateTime now = QDateTime::currentDateTimeUtc();
            // B's edit was made offline a minute before A's, and B sends it once it is back.
            on(b);
            // With the fast clock the file is dated 3600 - 60 = 3540 seconds ahead of now, as a
            // device an hour fast would date an edit made a minute ago. Taken as it stands it
            // would beat A's edit by 59 minutes; less the hour of offset it is 60 seconds older,
            // as in the first round.
            writeFile(c.path(b), QStringLiteral("older, from b"), now.addSecs(fastB ? 3600 - 60 : -60));
            on(a);
            writeFile(c.path(a), QStringLiteral("newer, from a"), now);
            EXPECT_TRUE(runFileSync(c.push(a)));
            on(b);
            // The push reports success although B's text was not stored: the change is settled,
            // since the backend holds a newer one. The same push writes that newer text over B's
            // file, which the second check below looks at.
            EXPECT_TRUE(runFileSync(c.push(b)));
            QString stored;
            for (const Json& row : rows(QString::fromLatin1(c.table), a.user()))
                if (row[c.column] == c.name)
                    stored = jsonString(row, "content");
            EXPECT_EQ(stored, QStringLiteral("newer, from a"));
            EXPECT_EQ(readFile(c.path(b)), QStringLiteral("newer, from a"));
        }
    }
}

// A file deleted offline stays deleted when the other device's older edit comes in before the
// deletion is sent, and the deletion keeps the time it was made even when the clock is set
// between the delete and the send; the other device loses the file too.
TEST_F(FileSyncTest, AnOfflineDeletionIsNotUndoneByAnOlderEdit)
{
    // The order in every case is: A sends the first version, B pulls and edits it, A deletes
    // offline, A pulls B's edit while the deletion still waits, and only then A sends the
    // deletion. Sending before the pull would not show whether the waiting deletion guards the
    // file.
    const std::vector<SyncedFile> cases = syncedFiles();
    // The deleting device's clock when it deletes; it is set right before the send.
    for (const qint64 skew : {qint64(0), -test::kHourMs, test::kHourMs}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.table) + ", clock off by " + std::to_string(skew));
            // An account for each skew and table, so no case starts with rows or queued changes
            // left by another.
            const QString email = QStringLiteral("gone%1%2@example.test").arg(skew).arg(QString::fromLatin1(c.table));
            Machine& a = machine(email);
            Machine& b = machine(email);
            test::SkewedClock clock;
            a.files->useClock(clock);
            a.memory->useClock(clock);
            // A switch shared with the device's client: while it is true that client's requests
            // fail, and the other machine goes on as usual.
            const std::shared_ptr<bool> offline = test::offlineSwitch(*a.device->client);
            on(a);
            writeFile(c.path(a), QStringLiteral("first"), QDateTime::currentDateTimeUtc().addSecs(-120));
            EXPECT_TRUE(runFileSync(c.push(a)));
            on(b);
            runFileSync(b.files->pull());
            runFileSync(b.memory->pull());
            // Thirty seconds back: newer than the first version at 120 seconds back, older than
            // the deletion made now. So B's edit rightly replaces the first version on the backend
            // and must still lose to the deletion.
            writeFile(c.path(b), QStringLiteral("edited on b before the delete"), QDateTime::currentDateTimeUtc().addSecs(-30));
            EXPECT_TRUE(runFileSync(c.push(b)));

            on(a);
            *offline = true;
            // The clock is off only while the deletion is made and queued, and right again before
            // the pull and the send. A time worked out afresh at the send, from the clock as it
            // then stands, would differ by the whole skew from the one noted at the deletion.
            clock.skewMs = skew;
            QFile::remove(c.path(a));
            // False means that the change did not reach the backend and waits in the outbox.
            EXPECT_FALSE(runFileSync(c.remove(a)));
            clock.skewMs = 0;
            *offline = false;
            runFileSync(a.files->pull());
            runFileSync(a.memory->pull());
            EXPECT_FALSE(QFileInfo::exists(c.path(a))) << "the older edit brought the file back";
            runFileSync(a.files->drainPending());
            runFileSync(a.memory->drainPending());
            bool deleted = false;
            // Project files mark a deletion by a time in deleted_at, memory notes by the flag
            // deleted. Checking for either lets one loop serve both tables.
            for (const Json& row : rows(QString::fromLatin1(c.table), a.user()))
                if (row[c.column] == c.name)
                    deleted = !row.value("deleted_at", Json()).is_null() || row.value("deleted", Json()) == Json(true);
            EXPECT_TRUE(deleted) << "the deletion did not reach the backend";
            on(b);
            runFileSync(b.files->pull());
            runFileSync(b.memory->pull());
            EXPECT_FALSE(QFileInfo::exists(c.path(b)));
        }
    }
}

// An edit queued offline whose file is no longer a plain file of its folder when the outbox is
// replayed waits: sent as a deletion it would remove the file on every other device.
TEST_F(FileSyncTest, AQueuedEditOfAFileThatCannotBeReadWaitsInsteadOfDeleting)
{
    // Lies outside the machine's folders, so a link to it leads out of the folder the synced file
    // must stay in. Its text must never turn up on the backend.
    QTemporaryDir elsewhere;
    ASSERT_TRUE(elsewhere.isValid());
    const QString copy = elsewhere.filePath(QStringLiteral("my copy.md"));
    writeFile(copy, QStringLiteral("the user's own copy"));
    // Three ways in which something still stands at the file's name but may not be read as the
    // file. They differ from a file that is gone, for which a queued change is rightly sent as a
    // deletion.
    const std::vector<std::pair<const char*, std::function<void(const QString&)>>> replacements{
        {"a link out of the folder", [&](const QString& path) { ASSERT_TRUE(QFile::link(copy, path)); }},
        {"a folder", [](const QString& path) { ASSERT_TRUE(QDir().mkpath(path)); }},
        // A plain file when judged, a link out of the folder by the time it is read.
        {"a link swapped in after the judgement",
         [&](const QString& path) {
             writeFile(path, QStringLiteral("edited offline"));
             // The hook runs before a walked file is read, when the file has already been judged
             // to be a plain one. It swaps the file for a link at that point and does nothing once
             // the link is there. It holds path and copy by value because it is called after this
             // lambda has returned.
             FolderWalk::setBeforeRead([path, copy](const WalkedFile& file) {
                 if (QDir::cleanPath(file.path) == QDir::cleanPath(path) && !QFileInfo(path).isSymLink()) {
                     QFile::remove(path);
                     QFile::link(copy, path);
                 }
             });
         }},
    };
    int n = 0;
    for (const auto& c : syncedFiles()) {
        for (const auto& [what, replace] : replacements) {
            SCOPED_TRACE(std::string(c.table) + " replaced by " + what);
            // A new account for each case, since the checks below expect exactly one waiting
            // change and a stored text of "first".
            Machine& a = machine(QStringLiteral("kept%1@example.test").arg(++n));
            const std::shared_ptr<bool> offline = test::offlineSwitch(*a.device->client);
            on(a);
            const QString path = c.path(a);
            writeFile(path, QStringLiteral("first"));
            EXPECT_TRUE(runFileSync(c.push(a)));
            *offline = true;
            writeFile(path, QStringLiteral("edited offline"));
            // The backend now has "first" and the outbox has the edit. From here on a wrong step
            // would show either as a deletion mark or as a changed text in the row.
            EXPECT_FALSE(runFileSync(c.push(a)));
            QFile::remove(path);
            replace(path);
            *offline = false;
            // Adds up what both syncs handled. Only the one that owns the file has a change
            // waiting, so 0 says that it still waits and 1 that it went out, whichever kind is
            // being tested.
            const auto drain = [&] { return runFileSync(a.files->drainPending()) + runFileSync(a.memory->drainPending()); };
            const auto row = [&] {
                for (const Json& r : rows(QString::fromLatin1(c.table), a.user()))
                    if (r[c.column] == c.name)
                        return r;
                return Json();
            };
            EXPECT_EQ(drain(), 0);
            // The hook is shared by later reads, so it is taken out before the file is put back;
            // otherwise the edit that should now go out could be swapped for a link again.
            FolderWalk::setBeforeRead({});
            EXPECT_NE(row().value("deleted", Json()), Json(true));
            EXPECT_TRUE(row().value("deleted_at", Json()).is_null());
            EXPECT_EQ(row()["content"], "first");

            // Once the file is back, the waiting edit goes out.
            QFileInfo(path).isDir() ? (void)QDir(path).removeRecursively() : (void)QFile::remove(path);
            // The name must be clear before this write: opening a link for writing would change
            // the file it leads to, and a folder could not be opened at all.
            writeFile(path, QStringLiteral("edited offline"));
            EXPECT_EQ(drain(), 1);
            EXPECT_EQ(row()["content"], "edited offline");
        }
    }
}

// An edit waiting to be sent keeps the time it was made when the device's clock is set before
// the send: another device's edit made half a second earlier, pulled first, does not replace it,
// and it goes out over that edit.
TEST_F(FileSyncTest, AnUnsentEditKeepsItsTimeWhenTheClockIsSetBeforeItGoesOut)
{
    for (const auto& c : syncedFiles()) {
        SCOPED_TRACE(c.table);
        // Each kind of file gets its own account, and both devices first learn their clocks'
        // offset, because the two edits to be compared are only half a second apart.
        const QString email = QStringLiteral("set-before-send%1@example.test").arg(QString::fromLatin1(c.table));
        Machine& a = machine(email);
        Machine& b = machine(email);
        test::SkewedClock clock;
        a.files->useClock(clock);
        a.memory->useClock(clock);
        const std::shared_ptr<bool> offline = test::offlineSwitch(*a.device->client);
        // A write the backend stamped tells each device its clock to the millisecond.
        for (Machine* m : {&a, &b})
            EXPECT_EQ(runFileSync(m->device->sync->pushUpsert(Json{{"id", QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString()},
                                                                   {"name", "warm-up"},
                                                                   {"updated_at", isoUtc(QDateTime::currentDateTimeUtc().addSecs(30)).toStdString()}},
                                                              QStringLiteral("orchard_trees"))),
                      GenericPushResult::uploaded);
        on(a);
        writeFile(c.path(a), QStringLiteral("first"), QDateTime::currentDateTimeUtc().addSecs(-120));
        EXPECT_TRUE(runFileSync(c.push(a)));
        on(b);
        runFileSync(b.files->pull());
        runFileSync(b.memory->pull());

        const QDateTime now = QDateTime::currentDateTimeUtc();
        on(a);
        *offline = true;
        writeFile(c.path(a), QStringLiteral("from a"), now);
        EXPECT_FALSE(runFileSync(c.push(a)));
        on(b);
        // Half a second before A's edit, so A's must win by a margin smaller than the clock change
        // made further down.
        writeFile(c.path(b), QStringLiteral("from b"), now.addMSecs(-500));
        EXPECT_TRUE(runFileSync(c.push(b)));

        // A's clock now runs 1.5 seconds ahead. Worked out with the new offset, A's edit would be
        // dated 1500 ms back, a full second older than B's at 500 ms back, and would lose. With
        // the offset noted when it was queued it stays the newer one.
        clock.skewMs = 1500;
        *offline = false;
        on(a);
        // The pull comes before the drain, so B's edit meets a local file whose change has not
        // been sent. This is the moment at which a wrongly dated file would be overwritten.
        runFileSync(a.files->pull());
        runFileSync(a.memory->pull());
        EXPECT_EQ(readFile(c.path(a)), QStringLiteral("from a")) << "the older edit replaced the unsent one";
        runFileSync(a.files->drainPending());
        runFileSync(a.memory->drainPending());
        on(b);
        runFileSync(b.files->pull());
        runFileSync(b.memory->pull());
        // B held the older text, so finding A's here shows that the waiting edit was sent and
        // stored over B's.
        EXPECT_EQ(readFile(c.path(b)), QStringLiteral("from a"));
    }
}

// A version this device sent keeps the time the backend has for it when the clock is set back
// afterwards: the other device's later edit comes in over it, and the next start does not take
// the sent file for a change of its own and send it again.
TEST_F(FileSyncTest, AFileSentBeforeTheClockIsSetBackLosesToALaterEditOfTheOtherDevice)
{
    for (const auto& c : syncedFiles()) {
        SCOPED_TRACE(c.table);
        // An account for each kind, so that the first scan below finds nothing and sets the point
        // from which the next start looks.
        const QString email = QStringLiteral("set-back%1@example.test").arg(QString::fromLatin1(c.table));
        Machine& a = machine(email);
        Machine& b = machine(email);
        test::SkewedClock clock;
        a.files->useClock(clock);
        a.memory->useClock(clock);
        on(a);
        // This scan runs on an empty machine and queues nothing, but it moves the scan time
        // forward. The file written next therefore counts as modified since the last scan when the
        // app starts again.
        EXPECT_EQ(runFileSync(a.files->queueChangedFiles()) + runFileSync(a.memory->queueChangedFiles()), 0);
        writeFile(c.path(a), QStringLiteral("from a"));
        EXPECT_TRUE(runFileSync(c.push(a)));
        // Set back only after the push. With an offset learned for the slow clock, A's file would
        // seem an hour newer than it is and would beat B's edit, which is only five seconds later.
        // The version A sent must therefore keep the time the backend has for it.
        clock.skewMs = -test::kHourMs;
        on(b);
        runFileSync(b.files->pull());
        runFileSync(b.memory->pull());
        writeFile(c.path(b), QStringLiteral("later, from b"), QFileInfo(c.path(b)).lastModified().addSecs(5));
        EXPECT_TRUE(runFileSync(c.push(b)));

        on(a);
        // New syncs over the same database stand for a restart: what the old ones held in memory
        // is gone, the outbox and the known versions remain. The clock has to be given again,
        // since a new sync starts with the system's.
        a.files = std::make_unique<ProjectFilesSyncService>(a.user(), a.device->db, a.device->client.get());
        a.memory = std::make_unique<MemorySyncService>(a.user(), a.device->db, a.device->client.get(), notesOf(a.user()));
        a.files->useClock(clock);
        a.memory->useClock(clock);
        runFileSync(a.files->pull());
        runFileSync(a.memory->pull());
        // Drained after the pull so that a wrongly queued copy of A's old text would be sent now
        // and show in the stored row checked below.
        runFileSync(a.files->drainPending());
        runFileSync(a.memory->drainPending());
        EXPECT_EQ(readFile(c.path(a)), QStringLiteral("later, from b"));
        QString stored;
        for (const Json& row : rows(QString::fromLatin1(c.table), a.user()))
            if (row[c.column] == c.name)
                stored = jsonString(row, "content");
        EXPECT_EQ(stored, QStringLiteral("later, from b"));
    }
}

// A file a pull wrote after the last start-up scan is the other device's change, not this
// one's: the next start queues nothing for it, and still queues an edit made to it since.
TEST_F(FileSyncTest, FilesPulledSinceTheLastScanAreNotQueuedAtTheNextStart)
{
    // B scans once while it has no files, pulls two from A, edits one behind the sync's back and
    // starts again. Both files are newer than the first scan, so the time alone cannot tell which
    // of them is B's own change.
    Machine& a = machine(QStringLiteral("rescan@example.test"));
    Machine& b = machine(QStringLiteral("rescan@example.test"));
    on(b);
    EXPECT_EQ(runFileSync(b.files->queueChangedFiles()), 0);
    on(a);
    for (const char* name : {"INSTRUCTIONS.md", "rules/watering.md"}) {
        writeFile(projectFile(a, QStringLiteral("p1"), QString::fromLatin1(name)), QStringLiteral("from a"));
        EXPECT_TRUE(runFileSync(a.files->pushFile(QString::fromLatin1(name), QStringLiteral("p1"))));
    }
    on(b);
    EXPECT_EQ(runFileSync(b.files->pull()).applied, 2);
    // An edit of one of them before the app quit, never heard of by its sync.
    const QString rules = projectFile(b, QStringLiteral("p1"), QStringLiteral("rules/watering.md"));
    // Dated one second after the pulled version, so it differs in time as well as in text. No push
    // is called for it; the next scan is the only thing that can notice it.
    writeFile(rules, QStringLiteral("from b"), QFileInfo(rules).lastModified().addSecs(1));
    // A new sync has not scanned yet and remembers nothing itself; what it knows of the pulled
    // versions comes from the database.
    b.files = std::make_unique<ProjectFilesSyncService>(b.user(), b.device->db, b.device->client.get());
    EXPECT_EQ(runFileSync(b.files->queueChangedFiles()), 1);
    const QSet<QString> kinds{QStringLiteral("project_files_push")};
    const std::vector<PendingOp> queued = runFileSync(b.device->db->pendingOps().readPendingForKinds(b.user(), kinds));
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_TRUE(queued[0].rowId.endsWith(QStringLiteral("rules/watering.md"))) << queued[0].rowId.toStdString();
}

// The start-up scan of every file sync lists through the one walker: a file linked in from
// outside, a folder that is itself a link, and a FIFO are never queued, a plain file is.
TEST_F(FileSyncTest, TheScanQueuesOnlyFilesOfItsOwnFolders)
{
    Machine& a = machine(QStringLiteral("scan-links@example.test"));
    on(a);
    // Inside the machine's root but outside the folders the syncs own, so a link to it leads out
    // of them.
    const QString outside = roots.path(a.root) + QStringLiteral("/outside");
    writeFile(outside + QStringLiteral("/stolen.md"), QStringLiteral("not the user's to sync"));
    // Makes the parent folder first, because a link cannot be made in a folder that does not
    // exist.
    const auto link = [](const QString& target, const QString& at) {
        QDir().mkpath(QFileInfo(at).path());
        ASSERT_TRUE(QFile::link(target, at)) << at.toStdString();
    };
    // One row for each sync: its outbox kind, the service, and two folders it would scan. The
    // paths are worked out while the list is built, so on(a) has to come before it.
    const struct {
        const char* kind;
        FileSyncService* service;
        QString folder;       // a folder of the kind, planted with a plain file and links
        QString linkedFolder; // another folder of the kind, itself a link out
    } kinds[] = {
        {"project_files_push", a.files.get(), projectFile(a, QStringLiteral("p1"), QStringLiteral("rules")),
         projectFile(a, QStringLiteral("p2"), QStringLiteral("rules"))},
        {"agent_memory_push", a.agents.get(), AgentMemorySyncService::agentMemoryDir(a.user(), QStringLiteral("reviewer"), QStringLiteral("user"), {}),
         AgentMemorySyncService::agentMemoryDir(a.user(), QStringLiteral("stolen"), QStringLiteral("user"), {})},
        {"memory_push", a.memory.get(), FileToolsSandbox::projectMemoryPath(a.user(), QStringLiteral("p1")),
         FileToolsSandbox::projectMemoryPath(a.user(), QStringLiteral("p2"))},
    };
    // A hidden folder beside the agents' (a copy an older build left) is no agent.
    writeFile(AgentMemorySyncService::agentMemoryDir(a.user(), QStringLiteral(".adopting-stolen"), QStringLiteral("user"), {})
                  + QStringLiteral("/MEMORY.md"),
              QStringLiteral("a copy of another agent's notes"));
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.kind);
        writeFile(k.folder + QStringLiteral("/legit.md"), QStringLiteral("the user's own"));
        link(outside + QStringLiteral("/stolen.md"), k.folder + QStringLiteral("/stolen-file.md"));
        link(outside, k.linkedFolder);
        // Opening a FIFO for reading blocks until someone opens it for writing. The scan has to
        // leave it out by its type before it tries to read it, or this test would hang here.
        ASSERT_EQ(::mkfifo(QFile::encodeName(k.folder + QStringLiteral("/stolen-fifo.md")).constData(), 0600), 0);
        runFileSync(k.service->queueChangedFiles());
        const std::vector<PendingOp> queued = runFileSync(a.device->db->pendingOps().readPendingForKinds(a.user(), {QString::fromLatin1(k.kind)}));
        QStringList ids;
        for (const PendingOp& op : queued)
            ids << op.rowId;
        // The one plain file must be queued, which shows that the scan did look into the folder.
        // Whatever must stay out has "stolen" in its file, folder or agent name, so one search of
        // the queued ids covers the linked file, the linked folder, the FIFO and the hidden agent
        // folder.
        EXPECT_EQ(ids.filter(QStringLiteral("legit")).size(), 1) << ids.join(u' ').toStdString();
        EXPECT_EQ(ids.filter(QStringLiteral("stolen")), QStringList()) << ids.join(u' ').toStdString();
    }
}

// Every synced file kind goes through the one send: a file that holds a credential, or is not
// UTF-8 (a Latin-1 note), never reaches the backend (the file beside it does), stays on this
// device as it was, and the user is told its name and why.
TEST_F(FileSyncTest, NoFileKindPushesAFileThatHoldsASecretOrIsNotText)
{
    Machine& a = machine(QStringLiteral("secrets@example.test"));
    on(a);
    // Put together here so that no scanner of this repository trips on it.
    const QString secret = QStringLiteral("ghp_") + QStringLiteral("A1r4J2o8K4t5Q9q5Q4v0").repeated(2).left(36);
    const QString held = QStringLiteral("5eed5eed0a1b2c3d4e5f60718293a4b5");
    // Must come before the scans: this value is recognised because it has been registered, not by
    // its form.
    rememberSecretValues({held});
    const struct {
        const char* kind;
        FileSyncService* service;
        QString folder;
        QString table;
    } kinds[] = {
        {"project files", a.files.get(), projectFile(a, QStringLiteral("p1"), QStringLiteral("rules")), QStringLiteral("project_files")},
        {"agent memory", a.agents.get(), AgentMemorySyncService::agentMemoryDir(a.user(), QStringLiteral("reviewer"), QStringLiteral("user"), {}),
         QStringLiteral("cc_agent_memory_files")},
        {"memory notes", a.memory.get(), FileToolsSandbox::projectMemoryPath(a.user(), QStringLiteral("p1")), QStringLiteral("cc_user_memories")},
    };
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.kind);
        // Keyed by the file's name, so a file that is reported twice, by the scan and again by the
        // drain, counts once.
        QMap<QString, FileSyncService::KeptBack> told;
        // The notice refers to this round's map, so the service must not be run again after its
        // round ends.
        k.service->setKeptBackNotice([&](const QString& name, FileSyncService::KeptBack why) { told.insert(name, why); });
        writeFile(k.folder + QStringLiteral("/plain.md"), QStringLiteral("---\ntype: project\n---\nnothing to hide\n"));
        writeFile(k.folder + QStringLiteral("/leak.md"), QStringLiteral("---\ntype: project\n---\ntoken ") + secret + QStringLiteral("\n"));
        // A key of no known shape that the app holds (a proxy's key): the export hides it, so it stays too.
        writeFile(k.folder + QStringLiteral("/held.md"), QStringLiteral("---\ntype: project\n---\nproxy key ") + held + QStringLiteral("\n"));
        // The bytes for the accented letters stand alone, which is not valid UTF-8. They are
        // written below without writeFile, since that would encode the text as UTF-8. The plain
        // word "latin" in it is what the check of the stored rows searches for.
        const QByteArray latin1("---\ntype: project\n---\ncaf\xe9 cr\xe8me latin\n");
        {
            QFile f(k.folder + QStringLiteral("/latin.md"));
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(latin1);
        }
        runFileSync(k.service->queueChangedFiles());
        runFileSync(k.service->drainPending());
        const QString stored = QString::fromStdString(rows(k.table, a.user()).dump());
        EXPECT_TRUE(stored.contains(QStringLiteral("nothing to hide"))) << stored.toStdString();
        EXPECT_FALSE(stored.contains(secret)) << stored.toStdString();
        EXPECT_FALSE(stored.contains(held)) << stored.toStdString();
        EXPECT_FALSE(stored.contains(QStringLiteral("latin"))) << stored.toStdString();
        // Three files are held back and plain.md is not reported. Asserted rather than expected,
        // since the loop below looks the three up by name.
        ASSERT_EQ(told.size(), 3) << told.keys().join(u' ').toStdString();
        for (const auto& [file, why] : {std::pair{"leak", FileSyncService::KeptBack::secret}, std::pair{"held", FileSyncService::KeptBack::secret},
                                        std::pair{"latin", FileSyncService::KeptBack::notText}}) {
            // Searches for a part of the name, because the three kinds do not have to report a
            // file in the same form, by its path or by its slug.
            const QStringList names = told.keys().filter(QString::fromLatin1(file));
            ASSERT_EQ(names.size(), 1) << file;
            EXPECT_EQ(told.value(names.first()), why) << file;
        }
        EXPECT_TRUE(QFileInfo::exists(k.folder + QStringLiteral("/leak.md")));
        QFile kept(k.folder + QStringLiteral("/latin.md"));
        ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
        // Compared byte by byte: a file read as text and saved again would have lost the bytes
        // that are not UTF-8.
        EXPECT_EQ(kept.readAll(), latin1);
    }
}

// A memory note past the bound no device can read: it is not sent, and one another device's row
// brings is not written here.
TEST_F(FileSyncTest, AMemoryNoteOverTheBoundIsNeitherSentNorPulled)
{
    Machine& a = machine(QStringLiteral("bound@example.test"));
    Machine& b = machine(QStringLiteral("bound@example.test"));
    on(a);
    const QString folder = FileToolsSandbox::projectMemoryPath(a.user(), QStringLiteral("p1"));
    // The 22 bytes of the header come on top of as many letters as the bound allows, so the note
    // is 22 bytes too large. The small note beside it shows that the scan and the drain did run.
    const QString huge = QStringLiteral("---\ntype: project\n---\n") + QString(int(kMaxMemoryNoteBytes), QLatin1Char('h'));
    writeFile(folder + QStringLiteral("/huge.md"), huge);
    writeFile(folder + QStringLiteral("/small.md"), QStringLiteral("---\ntype: project\n---\nsmall\n"));
    runFileSync(a.memory->queueChangedFiles());
    runFileSync(a.memory->drainPending());
    const QString stored = QString::fromStdString(rows(QStringLiteral("cc_user_memories"), a.user()).dump());
    EXPECT_TRUE(stored.contains(QStringLiteral("small")));
    // The quotes make this match a whole JSON value, which is how the slug would appear in the
    // dump.
    EXPECT_FALSE(stored.contains(QStringLiteral("\"huge\"")));

    // Another device's row, played by the service account, since A's own push would not send a
    // note of this size.
    serviceUpsert(QStringLiteral("cc_user_memories"), Json{{"user_id", a.user().toStdString()}, {"project_id", "p1"}, {"slug", "pushed-huge"},
                                                           {"content", huge.toStdString()}, {"mtime", isoUtc(QDateTime::currentDateTimeUtc()).toStdString()}});
    on(b);
    // The pull still reports success: a row that is too large is passed over and does not stop the
    // rows around it.
    EXPECT_TRUE(runFileSync(b.memory->pull()).ok);
    const QString there = FileToolsSandbox::projectMemoryPath(b.user(), QStringLiteral("p1"));
    EXPECT_TRUE(QFileInfo::exists(there + QStringLiteral("/small.md")));
    EXPECT_FALSE(QFileInfo::exists(there + QStringLiteral("/pushed-huge.md")));
}

// A synced file removed or renamed outside the app's own delete (a shell, a file manager) is
// deleted on the backend and on the other device by the next scan; a renamed one arrives under
// its new name, and the device that removed it never gets it back from its own earlier row.
TEST_F(FileSyncTest, EveryFileKindSendsARemovalOrRenameMadeOutsideTheApp)
{
    Machine& a = machine(QStringLiteral("outside-removal@example.test"));
    Machine& b = machine(QStringLiteral("outside-removal@example.test"));
    // The service and the folder are functions of the machine, because each is needed for A and
    // for B and the folder depends on the root in use. The lambdas capture nothing, so they fit
    // plain function pointers.
    const struct {
        const char* kind;
        const char* table;
        FileSyncService* (*service)(Machine&);
        QString (*folder)(Machine&);
    } kinds[] = {
        {"project files", "project_files", [](Machine& m) -> FileSyncService* { return m.files.get(); },
         [](Machine& m) { return QDir(FileToolsSandbox::projectDirPathSync(m.user(), QStringLiteral("p1"))).filePath(QStringLiteral("rules")); }},
        {"agent memory", "cc_agent_memory_files", [](Machine& m) -> FileSyncService* { return m.agents.get(); },
         [](Machine& m) { return AgentMemorySyncService::agentMemoryDir(m.user(), QStringLiteral("reviewer"), QStringLiteral("user"), {}); }},
        {"memory notes", "cc_user_memories", [](Machine& m) -> FileSyncService* { return m.memory.get(); },
         [](Machine& m) { return FileToolsSandbox::projectMemoryPath(m.user(), QStringLiteral("p1")); }},
    };
    // Written well before the first scan: a move keeps that time, which no later scan looks past.
    const QDateTime old = QDateTime::currentDateTimeUtc().addSecs(-3600);
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.kind);
        // The kind's name becomes part of the file names, "agent memory" giving
        // "agent-memory-removed.md", so that a file turning up under the wrong kind can be
        // recognised.
        const QString tag = QString::fromLatin1(k.kind).replace(u' ', u'-');
        const QString removed = tag + QStringLiteral("-removed.md"), moved = tag + QStringLiteral("-moved.md"), renamed = tag + QStringLiteral("-renamed.md");
        // The return type is written out: where Qt's string builder is on, the sum would otherwise
        // be an expression that refers to temporaries which are gone after the return.
        auto body = [&](const QString& name) -> QString { return QStringLiteral("---\ntype: project\n---\nbody of ") + name + QStringLiteral("\n"); };
        auto at = [&](Machine& m, const QString& name) -> QString { return QDir(k.folder(m)).filePath(name); };
        on(a);
        for (const QString& name : {removed, moved})
            writeFile(at(a, name), body(name), old);
        // The first scan sends both files and records them as known versions. The second scan,
        // after the removal and the rename, needs that record to tell that a file has gone.
        runFileSync(k.service(a)->queueChangedFiles());
        runFileSync(k.service(a)->drainPending());
        on(b);
        runFileSync(k.service(b)->pull());
        ASSERT_EQ(readFile(at(b, removed)), body(removed));
        ASSERT_EQ(readFile(at(b, moved)), body(moved));

        on(a);
        ASSERT_TRUE(QFile::remove(at(a, removed)));                  // rm
        ASSERT_TRUE(QFile::rename(at(a, moved), at(a, renamed)));    // mv
        // Scan, drain, then pull, on the device that made the changes. The pull comes last because
        // the backend still returns rows for the removed names, and A must not write its own old
        // versions back.
        runFileSync(k.service(a)->queueChangedFiles());
        runFileSync(k.service(a)->drainPending());
        runFileSync(k.service(a)->pull());
        on(b);
        runFileSync(k.service(b)->pull());

        // Collects the text of the rows that carry neither mark of a deletion. The renamed file
        // keeps the text written under its old name, so that text is expected once: twice would
        // mean that the old name was not deleted, and none that the new one was not sent.
        QStringList live;
        for (const Json& r : rows(QString::fromLatin1(k.table), a.user()))
            if (r.value("deleted_at", Json()).is_null() && r.value("deleted", Json(false)) != Json(true))
                live << QString::fromStdString(r.value("content", Json("")).get<std::string>());
        live.sort();
        EXPECT_EQ(live, QStringList{body(moved)}) << "only the renamed file is left on the backend";
        // On both devices the old names must be gone and the new one must be there; A is checked
        // as well because its pull could have undone the removal.
        for (Machine* m : {&a, &b}) {
            SCOPED_TRACE(m == &a ? "A" : "B");
            on(*m);
            EXPECT_FALSE(QFileInfo::exists(at(*m, removed)));
            EXPECT_FALSE(QFileInfo::exists(at(*m, moved)));
            EXPECT_EQ(readFile(at(*m, renamed)), body(moved));
        }
    }
}

TEST_F(FileSyncTest, RowsWhosePathsLeaveTheirFoldersAreNeverWritten)
{
    // Rows with hostile or unusable names are put on the backend for all three kinds, then pulled.
    // They must be passed over without failing the pull, since a failure would keep every later
    // row from arriving.
    Machine& a = machine(QStringLiteral("paths@example.test"));
    const std::string user = a.user().toStdString();
    const std::string now = isoUtc(QDateTime::currentDateTimeUtc()).toStdString();
    // Steps up at the start and after a folder, an absolute path, backslashes, a drive letter, and
    // an empty name. The rows get numbered ids, so no two of them fall together.
    const char* paths[] = {"../../escape-1.md", "/tmp/escape-2.md", "docs/../../../escape-3.md", "..\\..\\escape-4.md", "C:/escape-5.md", ""};
    int n = 0;
    for (const char* p : paths)
        serviceUpsert(QStringLiteral("project_files"), Json{{"user_id", user}, {"id", "p1:" + std::to_string(n++)}, {"project_id", "p1"},
                                                            {"path", p}, {"content", "x"}, {"updated_at", now}});
    // Here the file's path is harmless and the project id is what would lead out of the folder.
    serviceUpsert(QStringLiteral("project_files"),
                  Json{{"user_id", user}, {"id", "up:x"}, {"project_id", ".."}, {"path", "escape-6.md"}, {"content", "x"}, {"updated_at", now}});
    // A bad agent name, a file name that steps up, a file in a subfolder, and a hidden agent
    // folder. Each pair has one bad half and one good one, so both parts have to be checked.
    const std::pair<const char*, const char*> agents[] = {
        {"../escape-7", "ok.md"}, {"reviewer", "../escape-8.md"}, {"reviewer", "sub/escape-9.md"}, {".adopting-x", "escape-13.md"}};
    for (const auto& [agent, file] : agents)
        serviceUpsert(QStringLiteral("cc_agent_memory_files"), Json{{"user_id", user}, {"project_id", "p1"}, {"scope", "project"}, {"agent_type", agent},
                                                                     {"file_name", file}, {"content", "x"}, {"mtime", now}});
    serviceUpsert(QStringLiteral("cc_agent_memory_files"), Json{{"user_id", user}, {"project_id", "../../escape-10"}, {"scope", "project"},
                                                                 {"agent_type", "reviewer"}, {"file_name", "a.md"}, {"content", "x"}, {"mtime", now}});
    // The first two leave the notes folder or go below it. The third is a plain name, but its file
    // would be MEMORY.md, the index of the notes, which a pulled note must not replace.
    for (const char* slug : {"../escape-11", "sub/escape-12", "MEMORY"})
        serviceUpsert(QStringLiteral("cc_user_memories"), Json{{"user_id", user}, {"project_id", "p1"}, {"slug", slug}, {"content", "x"}, {"mtime", now}});

    on(a);
    for (FileSyncService* s : std::initializer_list<FileSyncService*>{a.files.get(), a.agents.get(), a.memory.get()}) {
        const FilePullResult pulled = runFileSync(s->pull());
        EXPECT_TRUE(pulled.ok);
        EXPECT_EQ(pulled.applied, 0);
    }
    // The bad names that could form a file carry "escape", so one search of the whole root finds
    // them wherever they landed. The absolute path and the MEMORY note are outside that search and
    // are checked one by one after it.
    EXPECT_EQ(filesNamed(a, {QStringLiteral("escape")}), QStringList{});
    EXPECT_FALSE(QFileInfo::exists(QStringLiteral("/tmp/escape-2.md")));
    EXPECT_FALSE(QFileInfo::exists(QDir(FileToolsSandbox::projectMemoryPath(a.user(), QStringLiteral("p1"))).filePath(QStringLiteral("MEMORY.md"))));

    // An empty project id can form no path at all: the pull fails and its cursor stays.
    const auto before = runFileSync(a.device->db->keyValues().readKv(a.user(), QStringLiteral("project_files.pull_seq")));
    // Unlike the rows above, this one fails the pull as a whole, so the cursor must keep its value
    // and the row is met again next time.
    serviceUpsert(QStringLiteral("project_files"), Json{{"user_id", user}, {"id", ":x"}, {"project_id", ""}, {"path", "x.md"}, {"updated_at", now}});
    EXPECT_FALSE(runFileSync(a.files->pull()).ok);
    EXPECT_EQ(runFileSync(a.device->db->keyValues().readKv(a.user(), QStringLiteral("project_files.pull_seq"))), before);
}

TEST_F(FileSyncTest, ARowThatCannotBeWrittenIsSetAsideAndThePullGoesOn)
{
    // The row that cannot be written is stored before one that can, so the pull has to get past
    // the first to reach the second.
    Machine& a = machine(QStringLiteral("blocked@example.test"));
    const std::string user = a.user().toStdString();
    on(a);
    // A plain file stands where the first row needs its folder.
    writeFile(projectFile(a, "p1", "docs"), "a file, not a folder");
    const std::string now = isoUtc(QDateTime::currentDateTimeUtc()).toStdString();
    // The id is the project id, a colon and the path, so each path gets its own row.
    const auto upsert = [&](const char* path) {
        serviceUpsert(QStringLiteral("project_files"), Json{{"user_id", user}, {"id", std::string("p1:") + path}, {"project_id", "p1"},
                                                            {"path", path}, {"content", "PULLED"}, {"updated_at", now}});
    };
    upsert("docs/blocked.md");
    upsert("after.md");

    FilePullResult pulled = runFileSync(a.files->pull());
    EXPECT_TRUE(pulled.ok);
    // Only the row that was written is counted; the one set aside does not show in the number.
    EXPECT_EQ(pulled.applied, 1);
    EXPECT_EQ(readFile(projectFile(a, "p1", "after.md")), "PULLED");
    EXPECT_EQ(readFile(projectFile(a, "p1", "docs")), "a file, not a folder");
    const auto cursor = runFileSync(a.device->db->keyValues().readKv(a.user(), QStringLiteral("project_files.pull_seq")));
    ASSERT_TRUE(cursor);
    // The cursor stands at the last row and so beyond the blocked one. Had it stopped before that
    // row, every later pull would start with it again.
    EXPECT_EQ(cursor->toLongLong(), rows(QStringLiteral("project_files"), a.user()).back()["user_seq"].get<qint64>());

    // The next pull neither stops at the row again nor fails.
    upsert("later.md");
    pulled = runFileSync(a.files->pull());
    EXPECT_TRUE(pulled.ok);
    EXPECT_EQ(pulled.applied, 1);
    EXPECT_EQ(readFile(projectFile(a, "p1", "later.md")), "PULLED");
}

// The user edits a file by hand while a pull weighs a newer row for it: the edit, even one that
// keeps the file's old time (a copy with its time, an unpacked archive) or creates the file, is
// never replaced nor deleted, whether it lands before the check or between the check and the
// removal (a save by rename); the row is set aside and the pull goes on.
TEST_F(FileSyncTest, AHandEditMadeWhileARowIsWeighedIsNeverOverwritten)
{
    Machine& a = machine(QStringLiteral("hand@example.test"));
    const std::string user = a.user().toStdString();
    on(a);
    const QDateTime old = QDateTime::currentDateTimeUtc().addDays(-1);
    const std::string now = isoUtc(QDateTime::currentDateTimeUtc()).toStdString();
    // Each case names the file, what it held before, whether the row is a deletion, and the moment
    // in the save at which the user's edit lands.
    const struct {
        const char* name;
        std::optional<QString> before; // none: no file here yet
        bool deletion;
        UserFileSaveStage editAt;
    } cases[] = {{"kept-time.md", QStringLiteral("old text"), false, UserFileSaveStage::beforeCheck},
                 {"created.md", std::nullopt, false, UserFileSaveStage::beforeCheck},
                 {"deleted.md", QStringLiteral("old text"), true, UserFileSaveStage::beforeCheck},
                 {"deleted-saved-by-rename.md", QStringLiteral("old text"), true, UserFileSaveStage::afterLastCheck}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = projectFile(a, "p1", QString::fromLatin1(c.name));
        if (c.before)
            writeFile(path, *c.before, old);
        Json row{{"user_id", user}, {"id", std::string("p1:") + c.name}, {"project_id", "p1"}, {"path", c.name},
                 {"content", c.deletion ? "" : "PULLED"}, {"updated_at", now}};
        if (c.deletion)
            row["deleted_at"] = now;
        serviceUpsert(QStringLiteral("project_files"), row);
        bool edited = false;
        // The hook plays the user at one exact stage of the pull's save. The stage and the name
        // are tested before the flag is exchanged, so the edit is made once, for the right file;
        // other calls leave the flag alone.
        setUserFileSaveHookForTests([&](UserFileSaveStage stage, const QString& target) {
            if (stage == c.editAt && target.endsWith(QLatin1String(c.name)) && !std::exchange(edited, true)) {
                if (c.editAt == UserFileSaveStage::beforeCheck) {
                    // The edit is given the file's old time on purpose. A check that compares
                    // times alone would see no change and overwrite it, so the content has to be
                    // looked at too.
                    writeFile(path, QStringLiteral("typed by hand"), old);
                } else {
                    // A save by rename puts a new file under the same name. It lands after the
                    // last check and before the removal, so a removal by name alone would delete
                    // the new file.
                    writeFile(path + QStringLiteral(".saving"), QStringLiteral("typed by hand"), old);
                    ASSERT_EQ(::rename(QFile::encodeName(path + QStringLiteral(".saving")).constData(), QFile::encodeName(path).constData()), 0);
                }
            }
        });
        const FilePullResult pulled = runFileSync(a.files->pull());
        // Taken out before the checks, since it refers to variables of this round and would
        // otherwise run at the next save.
        setUserFileSaveHookForTests({});
        EXPECT_TRUE(pulled.ok);
        EXPECT_TRUE(edited) << "the pull wrote nothing";
        // The pull succeeds but counts nothing: the row was weighed and then set aside in favour
        // of what the user typed.
        EXPECT_EQ(pulled.applied, 0);
        EXPECT_EQ(readFile(path), QStringLiteral("typed by hand"));
    }
    // Nothing stays stuck: a later row is written.
    serviceUpsert(QStringLiteral("project_files"), Json{{"user_id", user}, {"id", "p1:after.md"}, {"project_id", "p1"},
                                                        {"path", "after.md"}, {"content", "PULLED"}, {"updated_at", now}});
    // One row applied: the new one. The rows set aside above do not come back to replace the hand
    // edits.
    EXPECT_EQ(runFileSync(a.files->pull()).applied, 1);
    EXPECT_EQ(readFile(projectFile(a, "p1", "after.md")), "PULLED");
}

// A pulled file takes its row's older time, but a change another program makes right after the
// save keeps its own: it is not dated back behind the row, so the next scan still sees it.
TEST_F(FileSyncTest, AChangeRightAfterAPulledSaveKeepsItsOwnTime)
{
    Machine& a = machine(QStringLiteral("after@example.test"));
    on(a);
    // The row is an hour old and the local file a day older still, so the row wins and is written.
    // Both lie far enough from now that a file dated by the row can be told from one dated by the
    // second writer.
    const QDateTime rowTime = QDateTime::currentDateTimeUtc().addSecs(-3600);
    const QDateTime old = rowTime.addDays(-1);
    const struct {
        const char* name;
        bool otherWriter;
    } cases[] = {{"quiet.md", false}, {"raced.md", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = projectFile(a, "p1", QString::fromLatin1(c.name));
        writeFile(path, QStringLiteral("old text"), old);
        serviceUpsert(QStringLiteral("project_files"),
                      Json{{"user_id", a.user().toStdString()}, {"id", std::string("p1:") + c.name}, {"project_id", "p1"},
                           {"path", c.name}, {"content", "PULLED"}, {"updated_at", isoUtc(rowTime).toStdString()}});
        QDateTime edited;
        setUserFileSaveHookForTests([&](UserFileSaveStage stage, const QString& target) {
            // The stage saved comes after the pulled text is in place and before the pull is done
            // with the file. The time noted in edited also serves as the mark that this has
            // happened, so it happens once.
            if (c.otherWriter && stage == UserFileSaveStage::saved && target.endsWith(QLatin1String(c.name)) && !edited.isValid()) {
                edited = QDateTime::currentDateTimeUtc();
                writeFile(path, QStringLiteral("PULLED, then typed"), edited);
            }
        });
        // Both cases count as applied, since the row was saved; what happened to the file
        // afterwards is judged below.
        EXPECT_EQ(runFileSync(a.files->pull()).applied, 1);
        setUserFileSaveHookForTests({});
        const QDateTime onDisk = QFileInfo(path).lastModified().toUTC();
        if (!c.otherWriter) {
            EXPECT_EQ(readFile(path), QStringLiteral("PULLED"));
            // A pulled file takes its row's time, an hour back, checked to within two seconds.
            EXPECT_LT(qAbs(onDisk.msecsTo(rowTime)), 2000) << "a pulled file keeps its row's time";
            continue;
        }
        ASSERT_TRUE(edited.isValid()) << "the pull saved nothing";
        EXPECT_EQ(readFile(path), QStringLiteral("PULLED, then typed"));
        // A second of leeway for coarse file times. The row's time lies an hour earlier, so a file
        // dated back to it fails this check clearly.
        EXPECT_GE(onDisk, edited.addSecs(-1)) << "the other writer's change was dated back to the row's time";
    }
}

// A pulled file is one the user also keeps and edits: its other names, its mode and its
// attributes stay as they were.
TEST_F(FileSyncTest, APulledFileKeepsItsHardLinksModeAndAttributes)
{
    Machine& a = machine(QStringLiteral("linked@example.test"));
    on(a);
    const QString file = projectFile(a, "p1", "notes.md");
    writeFile(file, "old", QDateTime::currentDateTimeUtc().addDays(-1));
    // One folder above the project's, so the second name is not itself one of the project's files.
    const QString otherName = QFileInfo(file).path() + QStringLiteral("/../notes-elsewhere.md");
    ASSERT_EQ(::link(QFile::encodeName(file).constData(), QFile::encodeName(otherName).constData()), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(file).constData(), 0640), 0);
    // The result is remembered because some file systems keep no user attributes; there the check
    // at the end is skipped.
    const bool attributes = ::setxattr(QFile::encodeName(file).constData(), "user.origin", "mine", 4, 0) == 0;
    const std::string now = isoUtc(QDateTime::currentDateTimeUtc()).toStdString();
    serviceUpsert(QStringLiteral("project_files"), Json{{"user_id", a.user().toStdString()}, {"id", "p1:notes.md"}, {"project_id", "p1"},
                                                        {"path", "notes.md"}, {"content", "PULLED"}, {"updated_at", now}});

    EXPECT_EQ(runFileSync(a.files->pull()).applied, 1);
    EXPECT_EQ(readFile(file), "PULLED");
    // A second hard link is another name for the same file, so it shows the new text only when the
    // save wrote into the existing file. Putting a new file in its place would leave "old" here
    // and a link count of 1.
    EXPECT_EQ(readFile(otherName), "PULLED") << "the pull split the file from its other name";
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(file).constData(), &st), 0);
    EXPECT_EQ(st.st_nlink, 2u);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    if (attributes) { // where the file system keeps them at all
        char value[8] = {};
        // The call returns the length of the value, which is stored without a closing zero; hence
        // the explicit 4 when the bytes are compared.
        EXPECT_EQ(::getxattr(QFile::encodeName(file).constData(), "user.origin", value, sizeof value), 4);
        EXPECT_EQ(QByteArray(value, 4), "mine");
    }
}

TEST_F(FileSyncTest, PulledProjectFilesNeverReachTheAppsOwnFilesOfTheProject)
{
    Machine& a = machine(QStringLiteral("owned@example.test"));
    const std::string user = a.user().toStdString();
    on(a);
    // Started while A's root is in use, since the end of the test reads the journal to find out
    // why rows were left out.
    runFileSync(Diagnostics::initialize());
    const QString project = FileToolsSandbox::projectDirPathSync(a.user(), QStringLiteral("p1"));
    const QString outside = roots.path(a.root) + QStringLiteral("/outside");
    ASSERT_TRUE(QDir().mkpath(outside));
    const QDateTime old = QDateTime::currentDateTimeUtc().addDays(-2);
    // Files the app keeps inside the project folder. They are dated two days back, so the pulled
    // rows are newer and the rule of the newer time would replace them; only the refusal of their
    // paths can keep them.
    const QStringList kept = {"mcp.json", "memory/note.md", "sessions/s1.jsonl", "agents/helper.md", "hooks/hooks.json", "settings.json"};
    for (const QString& f : kept)
        writeFile(projectFile(a, "p1", f), "ORIGINAL " + f, old);
    // Links inside the project folder that lead to the app's files or out of the folder.
    ASSERT_TRUE(QFile::link(project + "/memory", project + "/rules"));
    // A link to a folder outside, and one to a file that does not exist. Writing through the
    // second would create its target, so a test for existing files alone would not notice it.
    ASSERT_TRUE(QFile::link(outside, project + "/docs-link"));
    ASSERT_TRUE(QFile::link(outside + "/dangling.md", project + "/dangling.md"));

    const std::string now = isoUtc(QDateTime::currentDateTimeUtc()).toStdString();
    // Names the app owns, one of them in other letter case, folders of its own, paths that reach
    // such places through the links made above, and a name with a line break. Each is expected
    // again in the journal below.
    const std::string refused[] = {"mcp.json", "MCP.local.json", "mcp.approved.json", "agents/helper.md", "hooks/hooks.json",
                                   "settings.local.json", "sessions/s1.jsonl", "sessions/s2.jsonl", "memory/new.md",
                                   "rules/note.md", "docs-link/escape.md", "dangling.md", "docs/a\nb.md", "tool-results/x.txt",
                                   "scratchpad/_session_memory/s1_memory.md", "agent-memory/helper/MEMORY.md"};
    int n = 0;
    for (const std::string& path : refused)
        serviceUpsert(QStringLiteral("project_files"), Json{{"user_id", user}, {"id", "p1:" + std::to_string(n++)}, {"project_id", "p1"},
                                                            {"path", path}, {"content", "PULLED"}, {"updated_at", now}});
    // A newer deletion of the app's files deletes nothing either.
    serviceUpsert(QStringLiteral("project_files"), Json{{"user_id", user}, {"id", "p1:del"}, {"project_id", "p1"}, {"path", "memory/note.md"},
                                                        {"content", ""}, {"updated_at", now}, {"deleted_at", now}});
    serviceUpsert(QStringLiteral("project_files"), Json{{"user_id", user}, {"id", "p1:ok"}, {"project_id", "p1"}, {"path", "INSTRUCTIONS.md"},
                                                        {"content", "PULLED"}, {"updated_at", now}});

    const FilePullResult pulled = runFileSync(a.files->pull());
    EXPECT_TRUE(pulled.ok);
    // Of all the rows only INSTRUCTIONS.md is written. It shows that the refusals did not end the
    // pull.
    EXPECT_EQ(pulled.applied, 1);
    EXPECT_EQ(readFile(projectFile(a, "p1", "INSTRUCTIONS.md")), "PULLED");
    for (const QString& f : kept)
        EXPECT_EQ(readFile(projectFile(a, "p1", f)), "ORIGINAL " + f);
    for (const char* f : {"sessions/s2.jsonl", "memory/new.md", "MCP.local.json", "mcp.approved.json", "tool-results/x.txt"})
        EXPECT_FALSE(QFileInfo::exists(projectFile(a, "p1", f))) << f;
    EXPECT_EQ(QDir(outside).entryList(QDir::Files | QDir::Hidden), QStringList{});
    EXPECT_EQ(filesNamed(a, {QStringLiteral("\n")}), QStringList{});

    // Each refused row is set aside with a diagnostic naming it.
    runFileSync(Diagnostics::journal().flush());
    // The journal's files are picked by this run's id, so events written by another run cannot
    // satisfy the check.
    const QDir folder(Diagnostics::journal().folder());
    QStringList refusedRows;
    for (const QString& name : folder.entryList({"events_" + Diagnostics::journal().runId() + "_*.jsonl"}, QDir::Files)) {
        QFile journal(folder.filePath(name));
        ASSERT_TRUE(journal.open(QIODevice::ReadOnly));
        // A line that is no JSON, such as the empty one after the last line break, is passed over.
        for (const QByteArray& line : journal.readAll().split('\n'))
            if (const auto e = tryParseJson(line); e && e->is_object() && (*e)["event"] == "sync.file_refused")
                refusedRows << QString::fromStdString((*e)["fields"].value("row_id", ""));
    }
    // The logged id is the project id, "|" and the path, the form the outbox uses too, and not the
    // id column of the stored row.
    for (const std::string& path : refused)
        EXPECT_TRUE(refusedRows.contains("p1|" + QString::fromStdString(path))) << path;
}

TEST_F(FileSyncTest, SharedProjectsAreWrittenUnderTheOwnerOnlyByWritingMembers)
{
    // Four accounts: the owner, a member who may write, one who may only read, and a stranger.
    // Reading, writing and deleting are tried for them first through the sync and then, for those
    // who may not write, directly at the backend.
    Machine& owner = machine(QStringLiteral("owner@example.test"));
    Machine& writer = machine(QStringLiteral("writer@example.test"));
    Machine& reader = machine(QStringLiteral("reader@example.test"));
    Machine& stranger = machine(QStringLiteral("stranger@example.test"));
    const QString project = QStringLiteral("shared-lcq2");

    on(owner);
    writeFile(projectFile(owner, project, QStringLiteral("INSTRUCTIONS.md")), QStringLiteral("owner's words"));
    ASSERT_TRUE(runFileSync(owner.files->pushFile(QStringLiteral("INSTRUCTIONS.md"), project)));
    // The owner lists its members; each member (and a stranger, forging one) holds a copy.
    for (const auto& [member, role] : {std::pair<Machine*, const char*>{&writer, "write"}, {&reader, "read"}})
        ASSERT_EQ(runFileSync(owner.device->sync->pushUpsert(Json{{"id", "m-" + member->user().toStdString()}, {"project_id", project.toStdString()},
                                                           {"owner_id", owner.user().toStdString()}, {"member_id", member->user().toStdString()}, {"role", role}},
                                                      QStringLiteral("project_members"))),
                  GenericPushResult::uploaded);
    // Each account stores its own copy of a membership. The stranger claims the right to write in
    // its copy, but the owner's list made above does not name it, so the claim alone must open
    // nothing.
    for (const auto& [member, role] : {std::pair<Machine*, const char*>{&writer, "write"}, {&reader, "read"}, {&stranger, "write"}}) {
        on(*member);
        ASSERT_EQ(runFileSync(member->device->sync->pushUpsert(Json{{"id", "copy-" + member->user().toStdString()}, {"project_id", project.toStdString()}, {"owner_id", owner.user().toStdString()},
                                                             {"member_id", member->user().toStdString()}, {"role", role}},
                                                        QStringLiteral("project_members"))),
                  GenericPushResult::uploaded);
    }

    // Members read the owner's files on every pull; the forged copy shows the stranger nothing.
    for (Machine* m : {&writer, &reader, &stranger}) {
        on(*m);
        EXPECT_TRUE(runFileSync(m->files->pull()).ok);
    }
    on(writer);
    EXPECT_EQ(readFile(projectFile(writer, project, QStringLiteral("INSTRUCTIONS.md"))), QStringLiteral("owner's words"));
    on(stranger);
    EXPECT_FALSE(QFileInfo::exists(projectFile(stranger, project, QStringLiteral("INSTRUCTIONS.md"))));

    // The writing member's edit lands in the owner's row.
    on(writer);
    // Five seconds ahead, so this edit is certainly newer than the owner's version the writer has
    // just pulled.
    writeFile(projectFile(writer, project, QStringLiteral("INSTRUCTIONS.md")), QStringLiteral("writer's words"), QDateTime::currentDateTimeUtc().addSecs(5));
    EXPECT_TRUE(runFileSync(writer.files->pushFile(QStringLiteral("INSTRUCTIONS.md"), project)));
    Json stored = rows(QStringLiteral("project_files"), owner.user());
    // Still one row: the member's edit went into the owner's row and did not make a second one
    // beside it.
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0]["content"], "writer's words");

    // The read-only member's deletion and edit stay on its machine.
    on(reader);
    EXPECT_TRUE(runFileSync(reader.files->pull()).ok);
    QFile::remove(projectFile(reader, project, QStringLiteral("INSTRUCTIONS.md")));
    // The call reports success although nothing is sent: a change this member may not make is
    // settled on the spot. Queued instead, it would come back at every drain, so the test also
    // looks for an empty outbox.
    EXPECT_TRUE(runFileSync(reader.files->deleteFile(QStringLiteral("INSTRUCTIONS.md"), project)));
    EXPECT_EQ(reader.posts(QStringLiteral("project_files")), 0);
    stored = rows(QStringLiteral("project_files"), owner.user());
    EXPECT_TRUE(stored[0]["deleted_at"].is_null());
    EXPECT_EQ(stored[0]["content"], "writer's words");
    EXPECT_EQ(runFileSync(reader.device->db->pendingOps().readPendingForKinds(reader.user(), {QStringLiteral("project_files_push")})).size(), 0u);

    // Nor does the backend take such writes from them directly.
    for (Machine* m : {&reader, &stranger}) {
        // Goes past the sync and its own check of rights, to show that the backend refuses the
        // write by itself.
        BackendQuery q = m->device->client->from(QStringLiteral("project_files"));
        q.upsert(Json{{"user_id", owner.user().toStdString()}, {"id", QString(project + QStringLiteral(":INSTRUCTIONS.md")).toStdString()},
                      {"project_id", project.toStdString()}, {"path", "INSTRUCTIONS.md"}, {"content", "taken over"},
                      {"updated_at", isoUtc(QDateTime::currentDateTimeUtc()).toStdString()}});
        EXPECT_THROW(runFileSync(q.execute()), std::exception);
    }
    EXPECT_EQ(rows(QStringLiteral("project_files"), owner.user())[0]["content"], "writer's words");
}

TEST_F(FileSyncTest, AgentMemoryKeepsLocalScopeHomeAndReplaysItsOutbox)
{
    Machine& a = machine(QStringLiteral("agents@example.test"));
    Machine& b = machine(QStringLiteral("agents@example.test"));
    on(a);
    // Memory of the scope "user" belongs to no project, so the folder is asked for with an empty
    // project id.
    const QString userFile = QDir(AgentMemorySyncService::agentMemoryDir(a.user(), QStringLiteral("plugin-reviewer"), QStringLiteral("user"), {}))
                                 .filePath(QStringLiteral("MEMORY.md"));
    writeFile(userFile, QStringLiteral("remember 🌱"));
    // The agent is named with a colon here, while its folder and its stored row use a dash. The
    // project id p1 is passed too, but for this scope the row is stored under "__global__".
    EXPECT_TRUE(runFileSync(a.agents->pushFile(QStringLiteral("plugin:reviewer"), QStringLiteral("MEMORY.md"), QStringLiteral("p1"), QStringLiteral("user"))));
    const Json stored = rows(QStringLiteral("cc_agent_memory_files"), a.user());
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0]["project_id"], "__global__");
    EXPECT_EQ(stored[0]["agent_type"], "plugin-reviewer");

    const QString localFile = QDir(AgentMemorySyncService::agentMemoryDir(a.user(), QStringLiteral("reviewer"), QStringLiteral("local"), QStringLiteral("p1")))
                                  .filePath(QStringLiteral("MEMORY.md"));
    writeFile(localFile, QStringLiteral("this machine only"));
    // Scope "local" stays on this device: the call succeeds, yet the number of posts remains at
    // the one made before.
    EXPECT_TRUE(runFileSync(a.agents->pushFile(QStringLiteral("reviewer"), QStringLiteral("MEMORY.md"), QStringLiteral("p1"), QStringLiteral("local"))));
    EXPECT_EQ(a.posts(QStringLiteral("cc_agent_memory_files")), 1);

    on(b);
    EXPECT_EQ(runFileSync(b.agents->pull()).applied, 1);
    EXPECT_EQ(readFile(QDir(AgentMemorySyncService::agentMemoryDir(b.user(), QStringLiteral("plugin-reviewer"), QStringLiteral("user"), {}))
                           .filePath(QStringLiteral("MEMORY.md"))),
              QStringLiteral("remember 🌱"));

    // Offline: the push waits; the file is gone when the outbox is replayed, so its row is
    // deleted. A queued id of five parts is dropped without a request.
    on(a);
    const QString projectFileOfAgent = QDir(AgentMemorySyncService::agentMemoryDir(a.user(), QStringLiteral("reviewer"), QStringLiteral("project"), QStringLiteral("p1")))
                                           .filePath(QStringLiteral("notes.md"));
    writeFile(projectFileOfAgent, QStringLiteral("soon gone"));
    // The server comes back on the same port, so the clients can reach it again without being told
    // of a new one.
    const quint16 port = devices.server.backend->port();
    devices.server.stop();
    EXPECT_FALSE(runFileSync(a.agents->pushFile(QStringLiteral("reviewer"), QStringLiteral("notes.md"), QStringLiteral("p1"), QStringLiteral("project"))));
    // The second push of the same file does not add a second entry: together with the malformed
    // one queued below, the outbox holds two.
    EXPECT_FALSE(runFileSync(a.agents->pushFile(QStringLiteral("reviewer"), QStringLiteral("notes.md"), QStringLiteral("p1"), QStringLiteral("project"))));
    PendingOpInput bad{a.user(), QStringLiteral("agent_memory_push"), QStringLiteral("project|p1|reviewer|notes.md|extra"), QStringLiteral("{}"),
                       QDateTime::currentDateTimeUtc()};
    runFileSync(a.device->db->pendingOps().enqueue(bad, true));
    EXPECT_EQ(runFileSync(a.device->db->pendingOps().readPendingForKinds(a.user(), {QStringLiteral("agent_memory_push")})).size(), 2u);
    // With the file gone before the replay, the queued edit turns into a deletion: the outbox says
    // which file changed, and its state is read when the change is sent.
    QFile::remove(projectFileOfAgent);
    devices.server.start(port);
    const int postsBefore = a.posts(QStringLiteral("cc_agent_memory_files"));
    // Two entries handled, one sent and one dropped, while the count of posts rises by one only.
    // The malformed entry has to leave the outbox, or it would stay there for good.
    EXPECT_EQ(runFileSync(a.agents->drainPending()), 2);
    EXPECT_EQ(a.posts(QStringLiteral("cc_agent_memory_files")), postsBefore + 1);
    EXPECT_TRUE(runFileSync(a.device->db->pendingOps().readPendingForKinds(a.user(), {QStringLiteral("agent_memory_push")})).empty());
    bool deleted = false;
    // The row remains, with its flag set and its text emptied, so that other devices can learn of
    // the deletion from it.
    for (const Json& r : rows(QStringLiteral("cc_agent_memory_files"), a.user()))
        if (r["file_name"] == "notes.md")
            deleted = r["deleted"] == true && r["content"] == "";
    EXPECT_TRUE(deleted);
}

TEST_F(FileSyncTest, MemoryNotesArePushedOnceWithoutSecretsAndPulledIntoTheirProject)
{
    // Notes already on disk are sent by ensureMigrated() without a push for each, then pulled on
    // the other device, and last a deletion is carried across. The index MEMORY.md is checked
    // along the way, because it has to follow the notes.
    Machine& a = machine(QStringLiteral("notes@example.test"));
    Machine& b = machine(QStringLiteral("notes@example.test"));
    on(a);
    const QString p1 = FileToolsSandbox::projectMemoryPath(a.user(), QStringLiteral("p1"));
    const QString p2 = FileToolsSandbox::projectMemoryPath(a.user(), QStringLiteral("p2"));
    writeFile(QDir(p1).filePath(QStringLiteral("prefers-tabs.md")), QStringLiteral("---\ntype: feedback\n---\nTabs ✓\n"));
    writeFile(QDir(p2).filePath(QStringLiteral("deploy.md")), QStringLiteral("---\ntype: project\n---\nFridays\n"));
    // Three files that must not be sent stand among the notes: one that holds a key, the index
    // itself, and a file that is not a .md note.
    writeFile(QDir(p2).filePath(QStringLiteral("token.md")), QStringLiteral("key sk_live_abcdef0123456789"));
    writeFile(QDir(p1).filePath(QStringLiteral("MEMORY.md")), QStringLiteral("index"));
    writeFile(QDir(p1).filePath(QStringLiteral("draft.txt")), QStringLiteral("not a note"));

    runFileSync(a.memory->ensureMigrated());
    Json stored = rows(QStringLiteral("cc_user_memories"), a.user());
    QStringList slugs;
    for (const Json& r : stored)
        slugs << QString::fromStdString(r["slug"].get<std::string>());
    slugs.sort();
    EXPECT_EQ(slugs, (QStringList{QStringLiteral("deploy"), QStringLiteral("prefers-tabs")}));
    EXPECT_TRUE(runFileSync(a.device->db->pendingOps().readPendingForKinds(a.user(), {QStringLiteral("memory_push")})).empty());
    const int posts = a.posts(QStringLiteral("cc_user_memories"));
    // The second call must send nothing: the number of posts stays where the first one left it.
    runFileSync(a.memory->ensureMigrated());
    EXPECT_EQ(a.posts(QStringLiteral("cc_user_memories")), posts);

    // A row without a project goes to the default project.
    serviceUpsert(QStringLiteral("cc_user_memories"), Json{{"user_id", a.user().toStdString()}, {"project_id", nullptr}, {"slug", "loose"},
                                                           {"content", "loose note"}, {"mtime", isoUtc(QDateTime::currentDateTimeUtc()).toStdString()}});
    on(b);
    const FilePullResult pulled = runFileSync(b.memory->pull());
    EXPECT_TRUE(pulled.ok);
    // The two notes A sent and the loose one stored directly. The note with the key was not sent,
    // so it cannot arrive.
    EXPECT_EQ(pulled.applied, 3);
    EXPECT_EQ(readFile(QDir(FileToolsSandbox::projectMemoryPath(b.user(), QStringLiteral("p1"))).filePath(QStringLiteral("prefers-tabs.md"))),
              QStringLiteral("---\ntype: feedback\n---\nTabs ✓\n"));
    EXPECT_EQ(readFile(QDir(FileToolsSandbox::projectMemoryPath(b.user(), QStringLiteral("default-sandbox"))).filePath(QStringLiteral("loose.md"))),
              QStringLiteral("loose note"));
    // B's index was not pulled, since A does not send its own; it was written on B to match the
    // notes that came in.
    EXPECT_TRUE(readFile(QDir(FileToolsSandbox::projectMemoryPath(b.user(), QStringLiteral("p1"))).filePath(QStringLiteral("MEMORY.md")))
                    .contains(QStringLiteral("- [prefers-tabs](prefers-tabs.md)")));
    EXPECT_FALSE(QFileInfo::exists(QDir(FileToolsSandbox::projectMemoryPath(b.user(), QStringLiteral("p2"))).filePath(QStringLiteral("token.md"))));

    // A forgotten note's deletion reaches the other machine and its index.
    on(a);
    QFile::remove(QDir(p1).filePath(QStringLiteral("prefers-tabs.md")));
    EXPECT_TRUE(runFileSync(a.memory->deleteFile(QStringLiteral("p1"), QStringLiteral("prefers-tabs"))));
    on(b);
    EXPECT_EQ(runFileSync(b.memory->pull()).applied, 1);
    // The note was the only one in p1, so the index must now equal the one built from no notes at
    // all.
    EXPECT_EQ(readFile(QDir(FileToolsSandbox::projectMemoryPath(b.user(), QStringLiteral("p1"))).filePath(QStringLiteral("MEMORY.md"))),
              buildIndex({}));
}

TEST_F(FileSyncTest, CommunityNotesFollowTheirPublishedVersion)
{
    // Community notes are fetched when their published version changes. The steps go from no
    // version, to version 1, to the same version again, to version 2 with one note withdrawn.
    Machine& a = machine(QStringLiteral("community@example.test"));
    const std::string now = isoUtc(QDateTime::currentDateTimeUtc()).toStdString();
    // There is one version row, with id 1, so publishing again replaces the number instead of
    // adding a row.
    auto publish = [&](int version) { serviceUpsert(QStringLiteral("cc_community_memory_version"), Json{{"id", 1}, {"version", version}}); };
    // The type has a capital and a trailing space and must still be recognised; the written file
    // has it as "feedback".
    serviceUpsert(QStringLiteral("cc_community_memories"), Json{{"slug", "use-rg"}, {"type", "Feedback "}, {"body", "prefer rg"}, {"mtime", now}});
    // Its type is not a known one, so this note is left out and no file is made for it. It is also
    // why the first pull gives 2 for three rows.
    serviceUpsert(QStringLiteral("cc_community_memories"), Json{{"slug", "odd"}, {"type", "rumour"}, {"body", "skipped"}, {"mtime", now}});
    serviceUpsert(QStringLiteral("cc_community_memories"), Json{{"slug", "old-tip"}, {"type", "reference"}, {"mtime", now}});
    on(a);
    EXPECT_EQ(runFileSync(a.memory->pullCommunity()), 0) << "nothing published yet";
    publish(1);
    EXPECT_EQ(runFileSync(a.memory->pullCommunity()), 2);
    const ParsedMemoryFile useRg = parseMemoryFile(readFile(QDir(FileToolsSandbox::communityMemoryPath()).filePath(QStringLiteral("use-rg.md"))));
    EXPECT_EQ(useRg.frontmatter.type, QStringLiteral("feedback"));
    EXPECT_EQ(useRg.body.trimmed(), QStringLiteral("prefer rg"));
    EXPECT_FALSE(QFileInfo::exists(QDir(FileToolsSandbox::communityMemoryPath()).filePath(QStringLiteral("odd.md"))));
    EXPECT_EQ(runFileSync(a.memory->pullCommunity()), 0) << "same version";

    BackendQuery q = devices.service().from(QStringLiteral("cc_community_memories"));
    q.remove().eq(QStringLiteral("slug"), "old-tip");
    runFileSync(q.execute());
    publish(2);
    // The one change is the removal of old-tip's file. The note that stayed the same is not
    // counted.
    EXPECT_EQ(runFileSync(a.memory->pullCommunity()), 1);
    EXPECT_FALSE(QFileInfo::exists(QDir(FileToolsSandbox::communityMemoryPath()).filePath(QStringLiteral("old-tip.md"))));
    // Kept under "_shared" rather than under the user's id.
    EXPECT_EQ(runFileSync(a.device->db->keyValues().readKv(QStringLiteral("_shared"), QStringLiteral("memory.community_version"))), QStringLiteral("2"));
}

// Another device writes the row after this one read it and before its write lands: the write
// is refused, the row is read again and the newer of the two stays, on the backend and here.
TEST_F(FileSyncTest, AWriteOfAnotherDeviceBetweenTheReadAndTheWriteIsJudgedAgain)
{
    Machine& a = machine(QStringLiteral("between@example.test"));
    on(a);
    const std::string user = a.user().toStdString();
    // The write the other device is to make, and into which table. The row is empty once it has
    // been used, which also tells the test whether a write was attempted.
    struct Inject {
        QString table;
        std::optional<Json> row;
    } inject;
    BackendClient& service = devices.service();
    // Lets reads through and acts at the first write to the table, so the other row lands after
    // this device has read and before its own write arrives. The row is taken out before it is
    // sent, so the second attempt meets no new conflict. The service client is another client and
    // does not pass through here.
    a.device->client->http().addInterceptor([&inject, &service](BackendHttpRequest r, BackendHttp::Send next) -> Task<BackendHttpResponse> {
        if (inject.row && r.method != "GET" && r.url.path().endsWith(QLatin1Char('/') + inject.table)) {
            BackendQuery q = service.from(inject.table);
            q.upsert(*std::exchange(inject.row, std::nullopt));
            co_await q.execute();
        }
        co_return co_await next(std::move(r));
    });
    const struct {
        const char* table;
        const char* nameColumn;
        const char* name;
        QString path;
        std::function<Task<bool>()> push;
        // Builds a whole row of the table, with its deletion mark cleared, from a text and a time.
        // The other columns must name the same file as push does, or the two writes would not
        // meet.
        std::function<Json(const std::string& content, const std::string& time)> theirs;
    } kinds[] = {
        {"project_files", "path", "INSTRUCTIONS.md", projectFile(a, QStringLiteral("p1"), QStringLiteral("INSTRUCTIONS.md")),
         [&] { return a.files->pushFile(QStringLiteral("INSTRUCTIONS.md"), QStringLiteral("p1")); },
         [&](const std::string& content, const std::string& time) {
             return Json{{"user_id", user}, {"id", "p1:INSTRUCTIONS.md"}, {"project_id", "p1"}, {"path", "INSTRUCTIONS.md"},
                         {"content", content}, {"updated_at", time}, {"deleted_at", nullptr}};
         }},
        {"cc_user_memories", "slug", "habits",
         QDir(FileToolsSandbox::projectMemoryPath(a.user(), QStringLiteral("p1"))).filePath(QStringLiteral("habits.md")),
         [&] { return a.memory->pushFile(QStringLiteral("p1"), QStringLiteral("habits")); },
         [&](const std::string& content, const std::string& time) {
             return Json{{"user_id", user}, {"project_id", "p1"}, {"slug", "habits"}, {"content", content}, {"mtime", time}, {"deleted", false}};
         }},
        {"cc_agent_memory_files", "file_name", "notes.md",
         QDir(AgentMemorySyncService::agentMemoryDir(a.user(), QStringLiteral("reviewer"), QStringLiteral("project"), QStringLiteral("p1")))
             .filePath(QStringLiteral("notes.md")),
         [&] { return a.agents->pushFile(QStringLiteral("reviewer"), QStringLiteral("notes.md"), QStringLiteral("p1"), QStringLiteral("project")); },
         [&](const std::string& content, const std::string& time) {
             return Json{{"user_id", user}, {"project_id", "p1"}, {"scope", "project"}, {"agent_type", "reviewer"}, {"file_name", "notes.md"},
                         {"content", content}, {"mtime", time}, {"deleted", false}};
         }},
    };
    // The first step meets no row (the other device creates it), the others its row; the other
    // device's write is a minute after this one's, or a minute before it.
    const struct {
        int theirsAfterSecs;
        bool oursStays;
    } steps[] = {{60, false}, {60, false}, {-60, true}};
    // An hour back and cut to whole seconds, so that fractions lost on the way to the backend or
    // to the disk cannot decide a comparison.
    const QDateTime base = QDateTime::fromMSecsSinceEpoch(QDateTime::currentDateTimeUtc().addSecs(-3600).toMSecsSinceEpoch() / 1000 * 1000, Qt::UTC);
    for (const auto& k : kinds) {
        for (size_t i = 0; i < std::size(steps); ++i) {
            SCOPED_TRACE(std::string(k.table) + " step " + std::to_string(i));
            // The steps lie 600 seconds apart and the other write is 60 away, so both sides of a
            // step are newer than what the step before left. Step 1 is at 1200 against at most 660
            // stored; in step 2 ours at 1800 beats theirs at 1740.
            const QDateTime ours = base.addSecs(600 * qint64(i + 1));
            const QString mine = QStringLiteral("mine %1").arg(i);
            const std::string theirs = "theirs " + std::to_string(i);
            writeFile(k.path, mine, ours);
            inject = Inject{QString::fromLatin1(k.table), k.theirs(theirs, isoUtc(ours.addSecs(steps[i].theirsAfterSecs)).toStdString())};
            // Succeeds whichever side wins: a change that gives way to a newer one is settled too,
            // and does not wait in the outbox.
            EXPECT_TRUE(runFileSync(k.push()));
            EXPECT_FALSE(inject.row) << "nothing was written";
            const QString expected = steps[i].oursStays ? mine : QString::fromStdString(theirs);
            QString stored;
            for (const Json& row : rows(QString::fromLatin1(k.table), a.user()))
                if (row[k.nameColumn] == k.name)
                    stored = jsonString(row, "content");
            EXPECT_EQ(stored, expected);
            // The backend and the local file must agree. When the other side wins, the push itself
            // has to write that text here, as no pull is run.
            EXPECT_EQ(readFile(k.path), expected);
        }
    }
}

// A file's change and its deletion wait in the outbox while their upload is on the way, so that
// a process killed then sends them again; a reply lost after the backend took it leaves them
// queued too.
// A pull that resumes after the account's client went (a sign-out, an account switch) ends with
// a cancellation instead of querying the freed client.
TEST_F(FileSyncTest, APullResumedAfterTheClientWentEndsCancelled)
{
    Machine& a = machine(QStringLiteral("gone@example.test"));
    on(a);
    // Each is waiting for its first database read when the client goes.
    std::vector<Task<FilePullResult>> pulls;
    pulls.push_back(a.files->pull());
    pulls.push_back(a.agents->pull());
    pulls.push_back(a.memory->pull());
    // The syncs and their database live on; only the client is gone. The syncs hold it through a
    // QPointer, which becomes null when the object is destroyed, so a resumed pull can tell and
    // stop.
    a.device->client.reset();
    for (Task<FilePullResult>& p : pulls)
        EXPECT_THROW(runFileSync(std::move(p)), CancelledError);
}

TEST_F(FileSyncTest, AFileChangeWaitsInTheOutboxUntilTheBackendHasIt)
{
    Machine& a = machine(QStringLiteral("ahead@example.test"));
    on(a);
    // What the interceptor is to look at and what it saw. The count is empty as long as no write
    // has passed, which differs from a write that found an empty outbox.
    struct Watch {
        QString table;
        QString kind;
        std::optional<size_t> queuedWhileSending;
        bool loseReply = false;
    } watch;
    test::SyncDevice* device = a.device;
    const QString user = a.user();
    device->client->http().addInterceptor([&watch, device, user](BackendHttpRequest r, BackendHttp::Send next) -> Task<BackendHttpResponse> {
        if (r.method == "GET" || !r.url.path().endsWith(QLatin1Char('/') + watch.table))
            co_return co_await next(std::move(r));
        const QSet<QString> kinds{watch.kind};
        // Read while the write is on its way. A count of 1 shows that the change was queued before
        // it was sent and is taken out only after the answer.
        watch.queuedWhileSending = (co_await device->db->pendingOps().readPendingForKinds(user, kinds)).size();
        BackendHttpResponse answer = co_await next(std::move(r));
        // Thrown after the backend has taken the write, so the backend has the change while this
        // device does not know it. The change must stay queued, and sending it again must do no
        // harm.
        if (watch.loseReply)
            throw NetworkError(NetworkFailure::reset, QStringLiteral("reply lost"));
        co_return answer;
    });
    const QString projectPath = projectFile(a, QStringLiteral("p1"), QStringLiteral("NOTES.md"));
    const struct {
        const char* table;
        const char* kind;
        std::function<Task<bool>()> push;
    } cases[] = {
        {"project_files", "project_files_push", [&] { return a.files->pushFile(QStringLiteral("NOTES.md"), QStringLiteral("p1")); }},
        {"project_files", "project_files_push", [&] { return a.files->deleteFile(QStringLiteral("GONE.md"), QStringLiteral("p1")); }},
    };
    for (const bool lost : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.kind) + (lost ? " reply lost" : ""));
            // A new Watch for each case, so that a count from the case before cannot pass for this
            // one's.
            watch = Watch{QString::fromLatin1(c.table), QString::fromLatin1(c.kind), std::nullopt, lost};
            on(a);
            // Changed each time: what the backend already has is not sent again.
            writeFile(projectPath, lost ? QStringLiteral("project words") : QStringLiteral("first words"),
                      QDateTime::currentDateTimeUtc().addSecs(lost ? 1 : 0));
            EXPECT_EQ(runFileSync(c.push()), !lost);
            EXPECT_EQ(watch.queuedWhileSending, std::optional<size_t>(1));
            const QSet<QString> kinds{watch.kind};
            EXPECT_EQ(runFileSync(device->db->pendingOps().readPendingForKinds(user, kinds)).size(), lost ? 1u : 0u);
            watch.loseReply = false;
            // After a lost reply the one waiting change is handled now, with replies coming
            // through again. Otherwise nothing is left to handle.
            EXPECT_EQ(runFileSync(a.files->drainPending()), lost ? 1 : 0);
        }
    }
    bool stored = false;
    for (const Json& row : rows(QStringLiteral("project_files"), user))
        stored = stored || (row["path"] == "NOTES.md" && row["content"] == "project words");
    EXPECT_TRUE(stored);
}

// A file change the backend refuses for good would be sent at every drain for ever: it leaves
// the outbox, sent at once or from the outbox, for every file kind; the file stays as it is and
// the user is told its name. An outage keeps the change queued and is not told.
TEST_F(FileSyncTest, AFileChangeRefusedForGoodLeavesTheOutboxAndNamesTheFile)
{
    Machine& a = machine(QStringLiteral("refused@example.test"));
    on(a);
    std::vector<PushRefusal> told;
    for (FileSyncService* s : {static_cast<FileSyncService*>(a.files.get()), static_cast<FileSyncService*>(a.memory.get())})
        s->setRefusalNotice([&told](const PushRefusal& r) { told.push_back(r); });
    // While it holds an answer, writes to the two tables get it at once and never reach the
    // backend; while it is empty, requests pass as usual.
    std::optional<BackendHttpResponse> answer;
    a.device->client->http().addInterceptor([&answer](BackendHttpRequest r, BackendHttp::Send next) -> Task<BackendHttpResponse> {
        const bool write = r.method != "GET" && (r.url.path().endsWith(QLatin1String("/project_files")) || r.url.path().endsWith(QLatin1String("/cc_user_memories")));
        if (!write || !answer)
            co_return co_await next(std::move(r));
        co_return *answer;
    });
    auto reply = [](int status, const char* code) {
        return BackendHttpResponse{status, {}, toJsonBytes(Json{{"code", code}, {"message", "new row violates row-level security policy"}})};
    };
    // In the order of syncedFiles(): the index k picks the file, its outbox kind and, at the
    // drain, its service.
    const char* const kinds[] = {"project_files_push", "memory_push"};
    const std::vector<SyncedFile> files = syncedFiles();
    int n = 0;
    for (size_t k = 0; k < files.size(); ++k) {
        const SyncedFile& f = files[k];
        const QSet<QString> kind{QString::fromLatin1(kinds[k])};
        for (const bool replayed : {false, true}) {
            for (const bool refused : {true, false}) {
                SCOPED_TRACE(std::string(f.table) + (replayed ? " replayed" : " pushed") + (refused ? " refused" : " outage"));
                const QString text = QStringLiteral("words %1").arg(n++);
                // A new text and a later time in each round, so there is always a change to send.
                writeFile(f.path(a), text, QDateTime::currentDateTimeUtc().addSecs(n));
                told.clear();
                // The last answer the change gets: a refusal by the table's rules, or a service
                // that cannot be reached for now. For a replayed change the first attempt meets an
                // outage in either case, so that it is queued and the drain gets this answer.
                const BackendHttpResponse final = refused ? reply(403, "42501") : reply(503, "PGRST000");
                answer = replayed ? reply(503, "PGRST000") : final;
                // False for both: a push refused for good has not reached the backend either. The
                // outbox and the notice are what tell the two apart.
                EXPECT_FALSE(runFileSync(f.push(a)));
                if (replayed) {
                    answer = final;
                    // A refused change is dropped from the outbox and counts as handled; one that
                    // meets another outage stays and does not count.
                    EXPECT_EQ(runFileSync(k == 0 ? a.files->drainPending() : a.memory->drainPending()), refused ? 1 : 0);
                }
                EXPECT_EQ(runFileSync(a.device->db->pendingOps().readPendingForKinds(a.user(), kind)).size(), refused ? 0u : 1u);
                EXPECT_EQ(readFile(f.path(a)), text) << "the local file is the user's";
                ASSERT_EQ(told.size(), refused ? 1u : 0u);
                if (refused) {
                    EXPECT_EQ(told[0].reason, PushRefusal::Reason::notOwner);
                    EXPECT_EQ(told[0].itemName, QString::fromLatin1(f.name));
                }
                // The answer is taken away and the change left by an outage is deleted, so the
                // next round starts with an empty outbox and its counts are its own.
                answer.reset();
                for (const PendingOp& op : runFileSync(a.device->db->pendingOps().readPendingForKinds(a.user(), kind)))
                    runFileSync(a.device->db->pendingOps().deletePending(op.id));
            }
        }
    }
    // The answers were given in the backend's place, so no row may have been stored in any round.
    EXPECT_TRUE(rows(QStringLiteral("project_files"), a.user()).empty());
}
