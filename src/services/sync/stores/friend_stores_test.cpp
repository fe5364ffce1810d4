/*
 * Runs the friendship and friend-message stores against a real database file in a temporary
 * directory. The store calls are coroutines, so runTask drives them to their result before the
 * next line goes on. The tests write rows, read them back and compare, and the message test also
 * holds two live watches over the same conversation to see writes reach them.
 */
#include "services/sync/local_db/local_database.h"
#include "tests/support/async_test.h"

#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

using namespace tallisk;
using tallisk::test::runTask;

namespace {

const QDateTime friendT0 = QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC);

// The members depend on their order: dir is built first because db takes its path from it, and it
// is destroyed last, after the database that uses the file.
class FriendStoresTest : public ::testing::Test {
protected:
    // Closing is itself a task, so it is run to its end here, while dir and db still exist.
    void TearDown() override { runTask(db->close()); }

    QTemporaryDir dir;
    std::unique_ptr<LocalDatabase> db = std::make_unique<LocalDatabase>(dir.filePath(QStringLiteral("local.db")));
};

} // namespace

TEST_F(FriendStoresTest, FriendshipsKeepTheirCachedProfile)
{
    runTask(db->friendships().upsertFriendshipFromSync("u1", "f1", "accepted", QString("Ann"), "{}", 5, friendT0));
    // The getter takes the friend first and the user second, the reverse of the upsert above.
    auto f = runTask(db->friendships().getFriendship("f1", "u1"));
    EXPECT_EQ(f->profileUsername, std::nullopt);
    EXPECT_EQ(f->remarkInfo, "{}");
    runTask(db->friendships().updateFriendProfileCache("u1", "f1", QString("ann"), QString("Ann A."), std::nullopt, QString("http://a/x.png")));
    // This second pull carries no alias and no profile. The alias is the pull's own field and
    // becomes null, while the cached username and avatar must survive.
    runTask(db->friendships().upsertFriendshipFromSync("u1", "f1", "blocked", std::nullopt, "{\"note\":1}", 9, friendT0.addSecs(5)));
    f = runTask(db->friendships().getFriendship("f1", "u1"));
    EXPECT_EQ(f->status, "blocked");
    EXPECT_EQ(f->alias, std::nullopt);
    EXPECT_EQ(f->userSeq, 9);
    EXPECT_EQ(f->profileUsername, QString("ann"));
    EXPECT_EQ(f->profileGender, std::nullopt);
    EXPECT_EQ(f->avatarUrl, QString("http://a/x.png"));
}

TEST_F(FriendStoresTest, FriendMessagesLifecycle)
{
    auto msg = [](const char* id, const char* from, const char* to, qint64 seq) {
        return LocalFriendMessage{id, from, to, "text", QString("body %1").arg(id), "{\"k\":1}", seq, friendT0}.values();
    };
    runTask(db->friendMessages().insertLocalFriendMessage(msg("m1", "u1", "f1", -1)));
    // The same id with other content replaces the first row, so m1 stays one message and the
    // watches below count 2 rows, not 3.
    runTask(db->friendMessages().insertLocalFriendMessage(msg("m1", "u1", "f1", -1).set("content", QString("second"))));
    runTask(db->friendMessages().insertLocalFriendMessage(msg("m2", "f1", "u1", 4)));
    // A message from another friend, there to show that neither the watches nor the clearing reach
    // beyond the one conversation.
    runTask(db->friendMessages().insertLocalFriendMessage(msg("m3", "f2", "u1", 5)));
    EXPECT_EQ(runTask(db->friendMessages().markFriendMessageFailed("m1")), 1);
    EXPECT_EQ(runTask(db->friendMessages().markFriendMessageFailed("zz")), 0);
    const auto m1 = runTask(db->friendMessages().getFriendMessageById("m1"));
    EXPECT_EQ(m1->content, "second");
    EXPECT_EQ(m1->payload, "{\"k\":1}");
    EXPECT_EQ(m1->userSeq, -2);

    auto watchA = runTask(db->friendMessages().watchFriendMessages("u1", "f1"));
    auto watchB = runTask(db->friendMessages().watchFriendMessages("f1", "u1"));
    // Watches fill in asynchronously, so their rows can be compared only once both have some.
    ASSERT_TRUE(test::waitUntil([&] { return watchA->hasRows() && watchB->hasRows(); }));
    EXPECT_EQ(watchA->rows().size(), 2u);
    EXPECT_EQ(watchB->rows().size(), 2u);

    // One message goes in each direction, m1 sent and m2 received, which makes 2.
    EXPECT_EQ(runTask(db->friendMessages().clearFriendConversation("f1", "u1")), 2);
    EXPECT_TRUE(runTask(db->friendMessages().getFriendMessageById("m3")).has_value());
    ASSERT_TRUE(test::waitUntil([&] { return watchA->rows().empty(); }));
    EXPECT_EQ(runTask(db->friendMessages().deleteLocalFriendMessage("m3")), 1);
}
