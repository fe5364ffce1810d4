#include "services/todo_controller.h"

#include "tests/support/async_test.h"
#include "tests/support/temp_app_root.h"
#include "tools/file_tools_sandbox.h"
#include "utils/files/file_lock.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QRegularExpression>

#include <gtest/gtest.h>

namespace tallisk {
namespace {

using test::runTask;

class TodoControllerTest : public ::testing::Test {
protected:
    // A member, so it exists before SetUp and outlives TearDown; both resets of the static sandbox
    // state happen while the temporary root is there.
    test::TempAppRoot appRoot;
    void SetUp() override
    {
        FileToolsSandbox::resetForTests();
        FileToolsSandbox::warmAppDataRoot();
    }
    void TearDown() override { FileToolsSandbox::resetForTests(); }

    // Each call names the same user and list, so a second controller built with it opens the files
    // the first one wrote.
    static std::unique_ptr<FileTodoPersistence> store() { return std::make_unique<FileTodoPersistence>(QStringLiteral("u1"), QStringLiteral("conv-1")); }
    // Gives a null Json when the file cannot be opened, which is how the deletion check below
    // recognises a removed task.
    static Json fileOf(const QString& id)
    {
        QFile f(FileTodoPersistence(QStringLiteral("u1"), QStringLiteral("conv-1")).taskPath(id));
        return f.open(QIODevice::ReadOnly) ? parseJson(f.readAll()) : Json();
    }
};

TEST_F(TodoControllerTest, BlockingLinksAndDeletionSurviveARestart)
{
    TodoController todos(store());
    const TodoEntry a = runTask(todos.create(QStringLiteral("Prune the 苹果 trees"), QStringLiteral("north row")));
    const TodoEntry b = runTask(todos.create(QStringLiteral("Spray"), QStringLiteral("after pruning")));
    const TodoEntry c = runTask(todos.create(QStringLiteral("Harvest"), QString()));
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^o[0-9a-z]{8}$")).match(a.id).hasMatch());

    // The same blocker is given twice and must end up as one link and one reported field; "taskId"
    // is a key that update ignores.
    const TodoUpdateResult linked = runTask(todos.update(b.id, Json{{"taskId", b.id.toStdString()},
                                                                    {"addBlockedBy", {a.id.toStdString(), a.id.toStdString()}}}));
    EXPECT_EQ(linked.updatedFields, QStringList{QStringLiteral("blockedBy")});
    // The call addressed b, yet a gains the opposite side of the link, in memory and in its own
    // file.
    EXPECT_EQ(todos.get(a.id)->blocks, QStringList{b.id});
    EXPECT_EQ(fileOf(a.id)["blocks"], Json::array({b.id.toStdString()}));
    runTask(todos.update(c.id, Json{{"addBlockedBy", {b.id.toStdString()}}}));
    EXPECT_EQ(todos.unresolvedBlockedBy(*todos.get(b.id)), QStringList{a.id});

    const TodoUpdateResult again = runTask(todos.update(b.id, Json{{"addBlockedBy", {a.id.toStdString()}}}));
    EXPECT_TRUE(again.found);
    EXPECT_TRUE(again.updatedFields.isEmpty()) << "a link that exists reports nothing";

    // Deleting b strips it from a and c, which are rewritten; the subject change is dropped.
    const TodoUpdateResult deleted = runTask(todos.update(b.id, Json{{"status", "deleted"}, {"subject", "renamed"}}));
    EXPECT_TRUE(deleted.deleted);
    EXPECT_EQ(deleted.updatedFields, QStringList{QStringLiteral("deleted")});
    // The status of b was never changed, so the old value is the default, pending.
    EXPECT_EQ(deleted.statusChange, std::make_pair(QStringLiteral("pending"), QStringLiteral("deleted")));
    EXPECT_FALSE(deleted.entry.has_value());
    EXPECT_TRUE(todos.get(a.id)->blocks.isEmpty());
    // b was the only blocker of c. An emptied list is left out by toJson, so the key itself must
    // be gone.
    EXPECT_FALSE(fileOf(c.id).contains("blockedBy"));
    EXPECT_TRUE(fileOf(b.id).is_null());

    // Marks a as internal, so that the reloaded list can be checked both with and without internal
    // tasks.
    runTask(todos.update(a.id, Json{{"status", "in_progress"}, {"metadata", {{"k", 1}, {"_internal", true}}}}));
    runTask(todos.update(c.id, Json{{"addBlockedBy", {a.id.toStdString()}}}));

    // Starts with an empty list, so whatever it shows after load came from the files.
    TodoController restarted(store());
    runTask(restarted.load());
    const QList<TodoEntry> all = restarted.list(true);
    ASSERT_EQ(all.size(), 2);
    EXPECT_EQ(all[0].subject, QStringLiteral("Prune the 苹果 trees"));
    EXPECT_EQ(all[0].status, TodoStatus::inProgress);
    EXPECT_EQ(all[0].blocks, QStringList{c.id});
    EXPECT_EQ(all[1].blockedBy, QStringList{a.id});
    EXPECT_EQ(restarted.list().size(), 1) << "internal tasks are hidden unless asked for";
}

TEST(TodoEntryJson, FilesThatDoNotDescribeATaskAreSkipped)
{
    // The smallest object that reads. Each case lays its patch over a fresh copy, so a failure
    // comes from that patch alone.
    const Json base{{"id", "oabc"}, {"subject", "s"}, {"description", "d"}, {"status", "pending"}};
    // Shows where reading is strict and where it is lenient. A bad status, a missing description,
    // or links and metadata of the wrong kind reject the whole entry; a bad activeForm, owner or
    // time is treated as absent and the entry still reads.
    struct Case {
        Json patch;
        bool reads;
    } cases[] = {
        {Json::object(), true},
        {Json{{"status", "deleted"}}, false},
        {Json{{"description", nullptr}}, false},
        {Json{{"blocks", "o1"}}, false},
        {Json{{"blockedBy", {"o1", 2}}}, false},
        {Json{{"metadata", {1, 2}}}, false},
        {Json{{"activeForm", 5}, {"owner", false}, {"createdAt", "yesterday"}}, true},
    };
    for (const Case& c : cases) {
        Json j = base;
        j.merge_patch(c.patch); // a null removes the key
        const auto e = TodoEntry::fromJson(j);
        EXPECT_EQ(e.has_value(), c.reads) << j.dump();
        if (e && c.patch.contains("owner")) {
            EXPECT_FALSE(e->owner.has_value());
            // The current time cannot be matched exactly, so only a lower bound is checked.
            EXPECT_GT(e->createdAt, 1700000000000) << "an unusable time reads as now";
        }
    }
}

TEST_F(TodoControllerTest, UpdatesReportWhatTheyTouched)
{
    // No store here: persistDiff returns at once and only the list in memory changes.
    TodoController todos;
    const TodoEntry e = runTask(todos.create(QStringLiteral("S"), QStringLiteral("D"), std::nullopt, Json{{"k", "v"}, {"x", 1}}));
    // The cases run in order on one entry, so each starts from what the previous ones left.
    // Repeating the current subject or status reports nothing, while an empty metadata object
    // still reports metadata. The last case reports blocks because the id was not linked yet,
    // although no link comes of it.
    struct Case {
        Json changes;
        QStringList fields;
    } cases[] = {
        {Json{{"taskId", "zzz"}, {"subject", "S"}}, {}},
        {Json{{"status", "bogus"}}, {}},
        {Json{{"status", "pending"}}, {}},
        {Json{{"metadata", {{"k", nullptr}}}}, {"metadata"}},
        {Json{{"metadata", Json::object()}}, {"metadata"}},
        {Json{{"metadata", "not an object"}}, {}},
        {Json{{"owner", "me"}, {"subject", "S2"}, {"status", "completed"}}, {"subject", "owner", "status"}},
        {Json{{"addBlocks", nullptr}}, {}},
        {Json{{"addBlocks", {"o-missing"}}}, {"blocks"}},
    };
    for (const Case& c : cases) {
        const TodoUpdateResult r = runTask(todos.update(e.id, c.changes));
        EXPECT_TRUE(r.found);
        EXPECT_EQ(r.updatedFields, c.fields) << c.changes.dump();
    }
    const TodoEntry after = *todos.get(e.id);
    // The null removed k, the empty merge and the text changed nothing, and x was never named, so
    // it remains.
    EXPECT_EQ(after.metadata, (Json{{"x", 1}}));
    EXPECT_EQ(after.status, TodoStatus::completed);
    EXPECT_TRUE(after.blocks.isEmpty()) << "a link to a missing task is not made";
    EXPECT_FALSE(runTask(todos.update(QStringLiteral("o-none"), Json{{"subject", "x"}})).found);
    runTask(todos.deleteTask(e.id));
    EXPECT_TRUE(todos.list(true).isEmpty());
}

TEST_F(TodoControllerTest, AFailedDeletionRestoresTheList)
{
    TodoController todos(store());
    const TodoEntry a = runTask(todos.create(QStringLiteral("a"), QStringLiteral("a")));
    const TodoEntry b = runTask(todos.create(QStringLiteral("b"), QStringLiteral("b")));
    // Must come before the lock is taken, because this update writes b's file as well.
    runTask(todos.update(a.id, Json{{"addBlocks", {b.id.toStdString()}}}));
    // Another writer holds b's lock: rewriting b after the cascade fails.
    const QString lock = FileTodoPersistence(QStringLiteral("u1"), QStringLiteral("conv-1")).taskPath(b.id) + QStringLiteral(".lock");
    FileLock held(lock);
    ASSERT_EQ(held.tryLock(), FileLockResult::acquired);
    // a's own file can be deleted; the failure comes afterwards, when b is rewritten without its
    // blocker. It arrives as deleteFailed in the result, not as an exception.
    const TodoUpdateResult r = runTask(todos.update(a.id, Json{{"status", "deleted"}}));
    EXPECT_TRUE(r.deleteFailed);
    EXPECT_TRUE(r.updatedFields.isEmpty());
    EXPECT_TRUE(todos.get(a.id).has_value());
    // The rollback brings back the earlier entry objects, so b has its blocker again.
    EXPECT_EQ(todos.get(b.id)->blockedBy, QStringList{a.id});
}

} // namespace
} // namespace tallisk
