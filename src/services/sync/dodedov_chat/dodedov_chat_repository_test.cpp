/*
 * Runs the repository over a SessionStore in a temporary app root and checks what it lists, pages,
 * searches and marks. The fixture's mark callback records each id together with the transcript's
 * size at that moment, so a test can tell from the numbers whether a mark came before or after a
 * write. A last test, outside the fixture, fixes the JSON, text, equality and hash of
 * ConversationEntity.
 */
#include "services/sync/dodedov_chat/dodedov_chat_repository.h"

#include "platform/device_info.h"
#include "platform/in_memory_secure_store.h"
#include "services/sync/dodedov_chat/session_paths.h"
#include "services/sync/dodedov_chat/session_store.h"
#include "tests/support/async_test.h"
#include "tests/support/temp_app_root.h"
#include "tools/file_tools_sandbox.h"
#include "utils/i18n/i18n.h"
#include "utils/uuid.h"

#include <QtCore/QFileInfo>

#include <gtest/gtest.h>

using namespace tallisk;
using tallisk::test::runTask;

namespace {

// Gives each test its own store for user "u1" and a repository over it. Member order matters: root
// is built first and destroyed last, and repo is destroyed before the lists its callback writes
// to.
class RepositoryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Reset before warming, and again in TearDown, so that sandbox state from one test does
        // not carry over into the next.
        FileToolsSandbox::resetForTests();
        FileToolsSandbox::warmAppDataRoot();
        store = std::make_shared<SessionStore>("u1", nullptr, secure, device);
        repo = makeRepo();
    }
    void TearDown() override { FileToolsSandbox::resetForTests(); }

    // Another call gives a fresh repository over the same store, which is how a test imitates a
    // restart of the application.
    std::unique_ptr<SessionStoreDodedovChatRepository> makeRepo()
    {
        return std::make_unique<SessionStoreDodedovChatRepository>(
            store,
            [this](QString id) -> Task<void> {
                dirty << id;
                // QFileInfo reports 0 for a file that does not exist, so a conversation outside
                // "garden" records 0 here and its sizes say nothing about order.
                sizesAtMark << QFileInfo(SessionPaths::sessionFile("u1", "garden", id)).size();
                co_return;
            },
            "u1");
    }
    // Builds n prompts one second apart, the first of them firstSecond seconds after a fixed
    // moment, so that time order and index order agree.
    QList<MessagePtr> prompts(int n, int firstSecond = 0)
    {
        QList<MessagePtr> out;
        for (int i = 0; i < n; ++i) {
            auto m = std::make_shared<UserMessage>(QStringLiteral("prompt %1").arg(i));
            // The LL constants keep the product in 64 bits: 1700000000 seconds times 1000000 is
            // far beyond the range of a 32-bit int.
            m->timestamp = MessageTime::fromMicrosSinceEpoch((1700000000LL + firstSecond + i) * 1000000LL);
            out.push_back(m);
        }
        return out;
    }

    test::TempAppRoot root;
    InMemorySecureStore secure;
    FixedDeviceInfo device{QStringLiteral("machine")};
    std::shared_ptr<SessionStore> store;
    QStringList dirty;
    // The size of the conversation's file in project "garden" at each mark.
    QList<qint64> sizesAtMark;
    std::unique_ptr<SessionStoreDodedovChatRepository> repo;
};

} // namespace

// Covers three cases: of 80 messages a limit of 50 keeps indices 30 to 79, a chain of 30 comes
// back whole, and an id with no conversation gives an empty list and no error.
TEST_F(RepositoryTest, ListMessagesGivesTheLastPageOfTheChain)
{
    const QString id = runTask(repo->create("garden", "u1")).id;
    const QList<MessagePtr> all = prompts(80);
    runTask(repo->appendMessages(id, all));
    const QList<MessagePtr> page = runTask(repo->listMessages(id, 50));
    ASSERT_EQ(page.size(), 50);
    EXPECT_EQ(page.first()->uuid, all[30]->uuid);
    EXPECT_EQ(page.last()->uuid, all[79]->uuid);
    const QString small = runTask(repo->create("garden", "u1")).id;
    runTask(repo->appendMessages(small, prompts(30)));
    EXPECT_EQ(runTask(repo->listMessages(small, 50)).size(), 30);
    EXPECT_TRUE(runTask(repo->listMessages(newUuidV4(), 50)).isEmpty());
}

// Each change is marked before the store makes it (its outbox entry is on disk whatever comes
// next) and again after, for a flush that ran in between; an id that names no conversation is
// never marked.
TEST_F(RepositoryTest, ChangesAreMarkedForTheSyncBeforeAndAfterTheStoreMakesThem)
{
    // Made on a Chinese screen, its first title is kept in no language: each screen shows it in its own.
    I18n::installCatalog(QString::fromLatin1(I18n::chinese), {{QStringLiteral("New conversation"), QString::fromUtf8("新对话")}});
    I18n::setLocale(QString::fromLatin1(I18n::chinese));
    // A shared_ptr made from nullptr with a deleter still runs that deleter, so the locale returns
    // to English when the test ends, even if an ASSERT leaves it early.
    const std::shared_ptr<void> english(nullptr, [](void*) { I18n::setLocale(QString::fromLatin1(I18n::english)); });
    const ConversationEntity created = runTask(repo->create("garden", "u1"));
    EXPECT_EQ(created.title, QStringLiteral("New conversation"));
    EXPECT_EQ(created.projectId, "garden");
    EXPECT_EQ(created.createdAt.timeSpec(), Qt::UTC);
    runTask(repo->rename(created.id, "Figs"));
    runTask(repo->appendMessages(created.id, {}));
    runTask(repo->appendMessages(created.id, prompts(1)));
    runTask(repo->setPinned(created.id, true));
    runTask(repo->remove(created.id));
    // Seven marks are due: one from create and two each from rename, append and remove. The empty
    // append and the pin add none. The later marks are detached, so the test has to wait for them.
    EXPECT_TRUE(test::waitUntil([&] { return dirty.size() == 7; }));
    EXPECT_EQ(dirty, QStringList(7, created.id));
    ASSERT_GE(sizesAtMark.size(), 5);
    // Mark 0 is create's, 1 and 2 surround the rename, and 3 and 4 surround the append. A larger
    // size at the second of a pair shows that the write fell between them.
    EXPECT_LT(sizesAtMark[1], sizesAtMark[2]) << "the rename was marked before it was written";
    EXPECT_LT(sizesAtMark[3], sizesAtMark[4]) << "the append was marked before it was written";
    // An invalid id gets no mark ahead, and the store's exception leaves the method before the
    // later mark, so the count stays at 7.
    EXPECT_THROW(runTask(repo->appendMessages("../x", prompts(1))), std::invalid_argument);
    EXPECT_EQ(dirty.size(), 7);
    EXPECT_TRUE(runTask(repo->listForUser()).isEmpty());
}

TEST_F(RepositoryTest, TheListShowsConversationsWithLinesAndForgetsPinsOnRebuild)
{
    const QString inProject = runTask(repo->create("default-sandbox", "u1")).id;
    const QString bare = runTask(repo->create(std::nullopt, "u1")).id;
    runTask(repo->setPinned(inProject, true));
    // The conversation made in a project is listed at once, while the one without a project
    // appears only after its first message.
    QList<ConversationEntity> listed = runTask(repo->listForUser());
    ASSERT_EQ(listed.size(), 1);
    EXPECT_EQ(listed[0].id, inProject);
    EXPECT_TRUE(listed[0].pinned);
    EXPECT_EQ(listed[0].updatedAt, listed[0].lastMessageAt);
    runTask(repo->appendMessages(bare, prompts(1)));
    // The new repository starts with an empty pin table, so the pin set above is gone although the
    // store is the same.
    repo = makeRepo();
    listed = runTask(repo->listForUser());
    EXPECT_EQ(listed.size(), 2);
    for (const ConversationEntity& e : listed)
        EXPECT_FALSE(e.pinned);
}

TEST_F(RepositoryTest, SearchLooksAtTheNewestFiftyOnly)
{
    QStringList ids;
    for (int i = 0; i < 51; ++i) {
        const QString id = runTask(repo->create(std::nullopt, "u1")).id;
        // Only the oldest of the 51 conversations holds the word, so finding nothing shows that
        // the search stopped after the newest 50.
        auto m = std::make_shared<UserMessage>(i == 0 ? QStringLiteral("the oldest mentions kumquat") : QStringLiteral("Hi %1").arg(i));
        // Timestamps rise with i, which makes the last conversation the newest and therefore the
        // first hit below.
        m->timestamp = MessageTime::fromMicrosSinceEpoch((1700000000LL + i) * 1000000LL);
        runTask(repo->appendMessages(id, {m}));
        ids << id;
    }
    EXPECT_TRUE(runTask(repo->searchFullText("kumquat")).isEmpty());
    EXPECT_TRUE(runTask(repo->searchFullText("   ")).isEmpty());
    // A key of every line matches every conversation, its first line the snippet.
    const QList<DodedovChatSearchHit> all = runTask(repo->searchFullText(" UUID "));
    // The query also shows that surrounding spaces and letter case are ignored.
    ASSERT_EQ(all.size(), 50);
    EXPECT_EQ(all[0].sessionId, ids.last());
    EXPECT_EQ(all[0].snippet.size(), 81);
    EXPECT_TRUE(all[0].snippet.endsWith(QStringLiteral("…")));
    const QList<DodedovChatSearchHit> title = runTask(repo->searchFullText("hi 50"));
    ASSERT_EQ(title.size(), 1);
    // The snippet is the bare prompt and not a JSON line, so this hit came from the title, which
    // the conversation took from its first prompt.
    EXPECT_EQ(title[0].snippet, "Hi 50");
}

// The two UTC times end in Z and the local one does not. Milliseconds appear only when they are
// not zero: .123 is printed for the first time and nothing for the last.
TEST(ConversationEntityTest, JsonAndTextKeepFieldOrderAndZones)
{
    const ConversationEntity e{"s1",
                               "u1",
                               "Figs",
                               true,
                               QDateTime::fromMSecsSinceEpoch(1700000000123, Qt::UTC),
                               QDateTime(QDate(2025, 1, 2), QTime(3, 4, 5), Qt::LocalTime),
                               QDateTime::fromMSecsSinceEpoch(1700000000000, Qt::UTC),
                               std::nullopt};
    EXPECT_EQ(toJsonText(e.toJson()),
              R"({"id":"s1","user_id":"u1","title":"Figs","pinned":true,"last_message_at":"2023-11-14T22:13:20.123Z",)"
              R"("created_at":"2025-01-02T03:04:05","updated_at":"2023-11-14T22:13:20Z","project_id":null})");
    EXPECT_EQ(e.toString(), "ConversationEntity(id: s1, userId: u1, title: Figs, pinned: true, lastMessageAt: "
                            "2023-11-14T22:13:20.123Z, createdAt: 2025-01-02T03:04:05, updatedAt: 2023-11-14T22:13:20Z, "
                            "projectId: null)");
    ConversationEntity other = e;
    EXPECT_EQ(other, e);
    EXPECT_EQ(qHash(other), qHash(e));
    // Changing a single field is enough to make two entities unequal.
    other.pinned = false;
    EXPECT_NE(other, e);
}
