#include "app/components/lazy_row_column.h"
#include "app/friend_chat/fc_chat_scroll_model.h"
#include "app/friend_chat/friend_chat_test_accounts.h"
#include "app/friend_chat/friend_message_list.h"

#include "tests/support/async_test.h"
#include "utils/async/completer.h"

#include <QtTest/QTest>
#include <QtWidgets/QLabel>
#include <QtWidgets/QScrollBar>

#include <gtest/gtest.h>

using namespace tallisk;
using tallisk::test::runTask;
using tallisk::test::waitUntil;

namespace fc_chat_scroll_model_test {

const QString kMe = QStringLiteral("me");
const QString kFriend = QStringLiteral("fr");
const QDateTime kStart = QDateTime(QDate(2026, 3, 1), QTime(9, 0), Qt::UTC);

LocalFriendMessage row(int n, QString sender, QString type = QStringLiteral("text"), qint64 seq = 0)
{
    LocalFriendMessage m;
    m.id = QStringLiteral("m%1").arg(n, 3, 10, QLatin1Char('0'));
    m.senderId = sender;
    m.receiverId = sender == kMe ? kFriend : kMe;
    m.msgType = type;
    m.content = QStringLiteral("message %1").arg(n);
    m.payload = QStringLiteral("{}");
    m.userSeq = seq ? seq : n;
    m.createdAt = kStart.addSecs(n * 60);
    return m;
}

// The model over a real list in a window, fed like the chat page feeds it.
struct Harness {
    PluggableMessageList list;
    std::optional<QDateTime> lastRead;
    int marks = 0;
    std::unique_ptr<FcChatScrollModel> model;
    std::vector<LocalFriendMessage> rows;

    // Completes once the last-read time is "loaded"; at once unless a test holds it back.
    Completer<void> loaded;

    explicit Harness(std::optional<QDateTime> read = std::nullopt, bool holdLoad = false) : lastRead(read)
    {
        if (!holdLoad)
            loaded.complete();
        list.setRenderers({std::make_shared<FriendTextMessageRenderer>(nullptr, nullptr)});
        list.resize(400, 300);
        list.show();
        model = std::make_unique<FcChatScrollModel>(
            [this]() -> Task<std::optional<QDateTime>> {
                co_await loaded.future();
                co_return lastRead;
            },
            kMe, [this] { ++marks; });
        model->attach(&list, [this]() -> QWidget* { return list.anchorItem(); });
        QObject::connect(model.get(), &FcChatScrollModel::changed, &list, [this] { show(); });
    }
    void feed(std::vector<LocalFriendMessage> next)
    {
        rows = std::move(next);
        model->feed(rows);
        show();
    }
    void show()
    {
        std::vector<FriendPluggableMessage> shown;
        for (const LocalFriendMessage& r : model->visible(rows, [](const LocalFriendMessage& m) { return m.id; }))
            shown.push_back({r, kMe, std::nullopt});
        list.setMessages(shown, model->firstUnreadId());
    }
    void settle() { QTest::qWait(0), QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest), QTest::qWait(0); }
    // Where a row starts in the list's content, built or not.
    int contentTop(const QString& id) const
    {
        LazyRowColumn* c = list.rowColumn();
        return c->mapTo(list.widget(), QPoint(0, c->rowTop(c->indexOf(id)))).y();
    }
};

std::vector<LocalFriendMessage> history(int count, int from = 1)
{
    std::vector<LocalFriendMessage> out;
    for (int i = from; i < from + count; ++i)
        out.push_back(row(i, i % 3 == 0 ? kMe : kFriend));
    return out;
}

TEST(FcChatScrollModelTest, NewRowsAreDiffedByKindSenderAndSendingState)
{
    struct Case {
        const char* what;
        LocalFriendMessage row;
        FcRowsDiff expected;
    };
    const Case cases[] = {
        {"friend's text", row(1, kFriend), {false, {QStringLiteral("m001")}}},
        {"friend's audio", row(2, kFriend, QStringLiteral("audio")), {false, {QStringLiteral("m002")}}},
        {"friend's call signal", row(3, kFriend, QStringLiteral("rtc_call")), {}},
        {"own row being sent", row(4, kMe, QStringLiteral("image"), -1), {true, {}}},
        {"own failed row", row(5, kMe, QStringLiteral("text"), -2), {}},
        {"own delivered row", row(6, kMe), {}},
        {"own call signal being sent", row(7, kMe, QStringLiteral("rtc_call"), -1), {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(diffFriendRows({}, kMe, {c.row}), c.expected) << c.what;
    EXPECT_EQ(diffFriendRows({QStringLiteral("m001")}, kMe, {row(1, kFriend)}), FcRowsDiff{}) << "known rows change nothing";
}

TEST(FcChatScrollModelTest, OpeningCountsTheFriendsRowsAfterTheLastReadTime)
{
    // Rows 1..6; the friend's text rows are 1, 2, 4, 5. Row 2 is read exactly at its time.
    std::vector<LocalFriendMessage> rows = history(6);
    rows[3].msgType = QStringLiteral("rtc_call"); // row 4: a call signal never counts
    struct Case {
        std::optional<QDateTime> lastRead;
        int unread;
        std::optional<QString> first;
    };
    const Case cases[] = {
        {std::nullopt, 3, QStringLiteral("m001")},
        {kStart.addSecs(2 * 60), 1, QStringLiteral("m005")},
        {kStart.addSecs(6 * 60), 0, std::nullopt},
    };
    for (const Case& c : cases) {
        Harness h(c.lastRead, true);
        h.feed(history(2)); // replaced before priming ends: only the latest emission counts
        h.feed(rows);
        EXPECT_FALSE(h.model->primed());
        h.loaded.complete();
        ASSERT_TRUE(waitUntil([&] { return h.model->primed(); }));
        EXPECT_EQ(h.model->unreadCount(), c.unread);
        EXPECT_EQ(h.model->firstUnreadId(), c.first);
        // The conversation is marked read once the first frame is shown.
        ASSERT_TRUE(waitUntil([&] { return h.marks == 1; }));
        if (c.first)
            EXPECT_EQ(h.list.anchorItem(), h.list.itemFor(*c.first));
    }
}

TEST(FcChatScrollModelTest, RowsAreHeldBackWhileScrolledUpAndReleasedAtTheBottom)
{
    Harness h(kStart.addSecs(1000 * 60));
    h.feed(history(40));
    ASSERT_TRUE(waitUntil([&] { return h.model->primed() && h.marks == 1; }));
    h.settle();
    ASSERT_EQ(h.model->offset(), 0);

    // 80 px above the bottom still counts as the bottom: the new row shows and is read.
    h.model->setOffset(80);
    auto rows = h.rows;
    rows.push_back(row(41, kFriend));
    h.feed(rows);
    EXPECT_EQ(h.model->frozenCount(), 0);
    EXPECT_NE(h.list.itemFor(QStringLiteral("m041")), nullptr);
    EXPECT_EQ(h.marks, 2);
    ASSERT_TRUE(waitUntil([&] { return h.model->offset() <= 0.5; })) << "scrolled to the newest row";

    // Further up the row is held back: the list keeps its place and the conversation stays unread.
    h.settle();
    h.model->setOffset(81);
    const int value = h.list.verticalScrollBar()->value();
    rows.push_back(row(42, kFriend));
    rows.push_back(row(43, kFriend, QStringLiteral("rtc_call")));
    h.feed(rows);
    h.settle();
    EXPECT_EQ(h.model->frozenCount(), 1);
    EXPECT_EQ(h.list.itemFor(QStringLiteral("m042")), nullptr);
    EXPECT_NE(h.list.itemFor(QStringLiteral("m043")), nullptr) << "call signals are never held back";
    EXPECT_EQ(h.list.verticalScrollBar()->value(), value);
    EXPECT_EQ(h.marks, 2);

    // Stopping 2 px above the bottom releases nothing; 1 px does.
    h.model->setOffset(2);
    EXPECT_EQ(h.model->frozenCount(), 1);
    h.model->setOffset(1);
    EXPECT_EQ(h.model->frozenCount(), 0);
    EXPECT_NE(h.list.itemFor(QStringLiteral("m042")), nullptr);
    EXPECT_EQ(h.marks, 3);

    // Held back again, then the user's own message brings everything in and goes down.
    h.settle();
    h.model->setOffset(500);
    rows.push_back(row(44, kFriend));
    h.feed(rows);
    ASSERT_EQ(h.model->frozenCount(), 1);
    rows.push_back(row(45, kMe, QStringLiteral("text"), -1));
    h.feed(rows);
    EXPECT_EQ(h.model->frozenCount(), 0);
    ASSERT_TRUE(waitUntil([&] { return h.model->offset() <= 0.5; }));

    // A held-back row that is gone (the history was cleared) no longer counts.
    h.settle();
    h.model->setOffset(500);
    rows.push_back(row(46, kFriend));
    h.feed(rows);
    ASSERT_EQ(h.model->frozenCount(), 1);
    rows.pop_back();
    h.feed(rows);
    EXPECT_EQ(h.model->frozenCount(), 0);
}

TEST(FcChatScrollModelTest, TheUnreadCapsuleRevealsTheFirstUnreadRowAndHides)
{
    Harness h(kStart.addSecs(5 * 60));
    h.feed(history(60));
    ASSERT_TRUE(waitUntil([&] { return h.model->primed() && h.marks == 1; }));
    h.settle();
    EXPECT_EQ(h.model->firstUnreadId(), QStringLiteral("m007"));
    EXPECT_TRUE(h.model->showUnreadCapsule()) << "the first unread row is far above the viewport";
    EXPECT_FALSE(h.model->anchorPartlyVisible());

    runTask(h.model->revealFirstUnread());
    EXPECT_FALSE(h.model->showUnreadCapsule());
    QWidget* anchor = h.list.anchorItem();
    // The anchor row ends up as the topmost visible row.
    ASSERT_TRUE(waitUntil([&] { return std::abs(anchor->mapTo(h.list.viewport(), QPoint(0, 0)).y()) <= 1; }));
    EXPECT_TRUE(h.model->anchorPartlyVisible());

    // Going to the newest rows jumps when that is more than one and a half viewports away.
    h.model->jumpToLatest();
    h.settle();
    EXPECT_EQ(h.model->offset(), 0);
    EXPECT_EQ(h.marks, 2);

    // Scrolling by hand onto the anchor also hides a shown capsule.
    Harness again(kStart.addSecs(5 * 60));
    again.feed(history(60));
    ASSERT_TRUE(waitUntil([&] { return again.model->showUnreadCapsule(); }));
    again.settle();
    EXPECT_EQ(again.list.anchorItem(), nullptr) << "the first unread row is far from the view and not built";
    again.list.verticalScrollBar()->setValue(again.contentTop(*again.model->firstUnreadId()));
    EXPECT_FALSE(again.model->showUnreadCapsule());
}

TEST(FriendMessageListTest, APeersPayloadReadsAsAnObjectOrAsEmpty)
{
    const QString deepArray = QString(50000, QLatin1Char('[')) + QString(50000, QLatin1Char(']'));
    QString deepObject;
    for (int i = 0; i < 50000; ++i)
        deepObject += QStringLiteral("{\"a\":");
    deepObject += QStringLiteral("1") + QString(50000, QLatin1Char('}'));
    struct Case {
        const char* what;
        QString payload;
        bool empty;
    };
    const Case cases[] = {
        {"an object", QStringLiteral("{\"sticker\":true}"), false},
        {"an array", QStringLiteral("[]"), true},
        {"not JSON", QStringLiteral("not json"), true},
        {"a NUL inside a text", QStringLiteral("{\"a\":\"x") + QChar(u'\0') + QStringLiteral("y\"}"), true},
        {"nested 50,000 deep", deepArray, true},
        // Past the one nesting limit a payload is set aside, objects as arrays.
        {"objects nested 50,000 deep", deepObject, true},
    };
    PluggableMessageList list;
    list.setRenderers({std::make_shared<FriendTextMessageRenderer>(nullptr, nullptr)});
    list.resize(400, 300);
    list.show();
    std::vector<FriendPluggableMessage> shown;
    for (const Case& c : cases) {
        FriendPluggableMessage m{row(int(shown.size()) + 1, kFriend), kMe, std::nullopt};
        m.row.payload = c.payload;
        EXPECT_EQ(m.payloadMap().empty(), c.empty) << c.what;
        EXPECT_TRUE(m.payloadMap().is_object()) << c.what;
        shown.push_back(m);
    }
    // A row whose content is not valid UTF-8 shows what could be decoded.
    FriendPluggableMessage broken{row(int(shown.size()) + 1, kFriend), kMe, std::nullopt};
    broken.row.content = QString::fromUtf8(QByteArray("caf\xC3(\xFF"));
    shown.push_back(broken);
    list.setMessages(shown, std::nullopt);
    ASSERT_EQ(list.items().size(), qsizetype(shown.size()));
    EXPECT_EQ(list.itemFor(broken.row.id)->findChild<QLabel*>(QStringLiteral("friendTextBody"))->text(), broken.row.content);
}

TEST(FcChatScrollModelTest, ALongConversationBuildsOnlyTheRowsNearTheView)
{
    const int count = 3000;
    Harness h(kStart.addSecs(2000 * 60));
    // Paging to the first unread row moves 0.9 views a step, at most 300 steps.
    h.list.resize(400, 600);
    h.feed(history(count));
    ASSERT_TRUE(waitUntil([&] { return h.model->primed() && h.marks == 1; }));
    h.settle();
    ASSERT_EQ(h.model->offset(), 0);
    ASSERT_EQ(h.model->firstUnreadId(), QStringLiteral("m2002")) << "row 2001 is the user's own";
    LazyRowColumn* column = h.list.rowColumn();
    ASSERT_EQ(column->count(), count);

    // Every row in view is built and shows its own message where its row starts; no row
    // further than the let-go distance exists, apart from the newest ones.
    auto expectOnlyNearRowsBuilt = [&](const char* where) {
        SCOPED_TRACE(where);
        QTest::qWait(0);
        const QList<QWidget*> widgets = h.list.widget()->findChildren<QWidget*>(QStringLiteral("friendMessageItem"));
        EXPECT_EQ(widgets.size(), column->builtCount()) << "rows let go leave no widget behind";
        EXPECT_LT(widgets.size(), 150);
        const int viewTop = column->mapFrom(h.list.viewport(), QPoint(0, 0)).y(), view = h.list.viewport()->height();
        int inView = 0;
        for (int i = 0, top = 0; i < count; ++i) {
            const int next = i + 1 < count ? column->rowTop(i + 1) : column->height();
            QWidget* w = column->widgetAt(i);
            if (top < viewTop + view && next > viewTop) {
                ++inView;
                ASSERT_NE(w, nullptr) << "row " << i << " is in view";
                EXPECT_EQ(w->y(), top) << i;
                EXPECT_EQ(w->findChild<QLabel*>(QStringLiteral("friendTextBody"))->text(), h.rows[size_t(i)].content);
            } else if (w && i < count - 20) {
                EXPECT_TRUE(next >= viewTop - 3 * view && top <= viewTop + 4 * view) << "row " << i << " is far from the view";
            }
            top = next;
        }
        EXPECT_GE(inView, 3);
    };
    expectOnlyNearRowsBuilt("at the bottom");

    // Half way up: the rows there are built, and the view stays put once they are measured.
    h.model->setOffset(h.list.verticalScrollBar()->maximum() / 2.0);
    expectOnlyNearRowsBuilt("half way up");
    const QString atTop = [&] {
        for (QWidget* w : h.list.items())
            if (w->mapTo(h.list.viewport(), QPoint(0, 0)).y() + w->height() > 0)
                return w->property("messageId").toString();
        return QString();
    }();
    const int atTopY = h.list.itemFor(atTop)->mapTo(h.list.viewport(), QPoint(0, 0)).y();
    h.settle();
    ASSERT_NE(h.list.itemFor(atTop), nullptr);
    EXPECT_EQ(h.list.itemFor(atTop)->mapTo(h.list.viewport(), QPoint(0, 0)).y(), atTopY);
    EXPECT_EQ(h.list.itemFor(QStringLiteral("m2900")), nullptr) << "rows near the bottom were let go";

    // Up there a new row of the friend is held back and the view does not move.
    const int value = h.list.verticalScrollBar()->value();
    auto rows = h.rows;
    rows.push_back(row(count + 1, kFriend));
    h.feed(rows);
    h.settle();
    EXPECT_EQ(h.model->frozenCount(), 1);
    EXPECT_EQ(h.list.verticalScrollBar()->value(), value);
    EXPECT_EQ(h.list.itemFor(atTop)->mapTo(h.list.viewport(), QPoint(0, 0)).y(), atTopY);

    // The new-messages capsule brings the held-back row in at the bottom.
    h.model->jumpToLatest();
    ASSERT_TRUE(waitUntil([&] { return h.model->offset() <= 0.5; }));
    h.settle();
    EXPECT_EQ(h.model->frozenCount(), 0);
    QWidget* newest = h.list.itemFor(rows.back().id);
    ASSERT_NE(newest, nullptr);
    EXPECT_LE(newest->mapTo(h.list.viewport(), QPoint(0, 0)).y() + newest->height(), h.list.viewport()->height());
    expectOnlyNearRowsBuilt("back at the bottom");

    // From the bottom the first unread row, never built, is paged to and ends up the topmost
    // row in view.
    runTask(h.model->revealFirstUnread(), 30000);
    QWidget* anchor = h.list.anchorItem();
    ASSERT_NE(anchor, nullptr);
    EXPECT_EQ(anchor->property("messageId").toString(), QStringLiteral("m2002"));
    ASSERT_TRUE(waitUntil([&] { return std::abs(anchor->mapTo(h.list.viewport(), QPoint(0, 0)).y()) <= 1; }));
    EXPECT_FALSE(h.model->showUnreadCapsule());
    expectOnlyNearRowsBuilt("at the first unread row");
    test::friendScreenshot(&h.list, QStringLiteral("long-conversation-first-unread.png"));
}

} // namespace fc_chat_scroll_model_test
