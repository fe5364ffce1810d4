/*
 * Drives the friend pages as live widgets, from single parts up to whole flows between accounts.
 * The small tests check the photo id rule, the page frame's leave hook and the row groups. The
 * contact list tests swap the providers for plain fields of their fixture. The flow tests put an
 * account's router into a window, move it by route, click and key, and then read the friendship
 * rows of one or both sides. Saves, searches and layouts finish later, so the tests wait on a
 * condition before they check. A flow test must call releaseWindow() before it shows a second
 * account.
 */
#include "app/components/app_popup_menu.h"
#include "app/components/app_text_field.h"
#include "app/components/app_toast.h"
#include "app/components/test_shown_texts.h"
#include "app/components/lazy_row_column.h"
#include "app/main_page/main_nav_bar.h"
#include "app/friend_chat/contacts_page.h"
#include "app/friend_chat/edit_remark_page.h"
#include "app/friend_chat/friend_chat_page.h"
#include "app/friend_chat/friend_chat_test_accounts.h"
#include "app/friend_chat/friend_message_list.h"
#include "app/friend_chat/friend_info_detail_page.h"
#include "app/friend_chat/friend_modal.h"
#include "app/friend_chat/friend_nav_rows.h"
#include "app/friend_chat/friend_profile_page.h"
#include "app/friend_chat/friend_remark_photos.h"
#include "app/friend_chat/friend_request_page.h"
#include "app/friend_chat/friend_search_page.h"
#include "app/friend_chat/new_friends_page.h"
#include "app/state/auth/local_database_provider.h"
#include "services/sync/local_db/local_database.h"
#include "tests/support/hostile_content.h"
#include "utils/async/completer.h"
#include "utils/error.h"
#include "utils/state/state_container.h"

#include <QtTest/QTest>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QVBoxLayout>

using namespace tallisk;
using tallisk::test::runTask;
using tallisk::test::waitUntil;

namespace friend_pages_test {

// An accepted friendship of the user "me". The rows differ in id and alias alone, so what the
// contact list shows and how it sorts comes from the alias a test passes.
LocalFriendship contact(QString id, QString alias)
{
    LocalFriendship f;
    f.userId = QStringLiteral("me");
    f.friendId = std::move(id);
    f.status = QStringLiteral("accepted");
    f.alias = std::move(alias);
    f.remarkInfo = QStringLiteral("{}");
    f.mtime = QDateTime(QDate(2024, 3, 5), QTime(8, 0), Qt::UTC);
    return f;
}

// A page whose before-pop hook the test answers.
class HookedPage : public FriendPageBase {
public:
    // rebuild() has to be called here and not in the base constructor: buildPageContent() is pure
    // virtual there, and calls reach the overrides below once this class's own constructor runs.
    explicit HookedPage(StateContainer& c) : FriendPageBase(c, QStringLiteral("/friends")) { rebuild(); }
    // Empty means the page has no hook at all, which differs from a hook that answers true.
    std::function<Task<bool>()> hook;
    // Counts hooks started, not hooks finished: it goes up before the await, so a hook still
    // waiting or one that throws is counted too.
    int runs = 0;

protected:
    QWidget* buildPageContent() override { return new QLabel(QStringLiteral("form")); }
    BeforePop onBeforePagePop() override
    {
        if (!hook)
            return {};
        // The captured this lives in the lambda object and not in the coroutine, so the function
        // must be kept alive until its task ends.
        return [this]() -> Task<bool> {
            ++runs;
            co_return co_await hook();
        };
    }
};

TEST(FriendRemarkPhotoTest, OnlyPlainFriendIdsReachTheStoragePath)
{
    struct Row {
        QString id;
        bool plain;
    };
    // The refused ids are those that would change a path: parent steps, both slashes, a slash in
    // percent form that decoding would bring back, and control characters. The zero character sits
    // mid-string, where a check that stops at a terminator would miss the "b". The accepted rows
    // reach 36 characters, and 129 is too long.
    const Row rows[] = {
        {QStringLiteral("0b7c3f2e-9a41-4c55-8d2b-1f6e0a9c4d10"), true},
        {QStringLiteral("user_42"), true},
        {QString(), false},
        {QStringLiteral(".."), false},
        {QStringLiteral("../other-user"), false},
        {QStringLiteral("a/b"), false},
        {QStringLiteral("a\\b"), false},
        {QStringLiteral("a") + QChar(u'\0') + QStringLiteral("b"), false},
        {QStringLiteral("a\nb"), false},
        {QStringLiteral("~"), false},
        {QStringLiteral("a%2Fb"), false},
        {QStringLiteral("caf\u00e9"), false},
        {QString(129, QLatin1Char('a')), false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.id.toStdString());
        EXPECT_EQ(isPlainFriendId(r.id), r.plain);
    }
    // Refused before any picker opens or anything is uploaded.
    StateContainer c;
    // Starts as true so that the false checked below proves the call wrote it. Started as false,
    // it would pass even if the refusal never touched the flag.
    bool pickerFailed = true;
    const auto failure = tallisk::test::failureOf<Error>(pickAndUploadFriendRemarkPhoto(nullptr, c, QStringLiteral("../x"), &pickerFailed));
    ASSERT_TRUE(failure.has_value());
    EXPECT_FALSE(pickerFailed);
}

// Five calls of back() lead to three hook runs: one call comes while a hook waits and one after
// the page has agreed to go. The runs refuse, throw and agree in turn, so left stays 0, 0 and then
// becomes 1.
TEST(FriendPageBaseTest, TheBeforePopHookMustAgreeAndRunsOncePerLeave)
{
    StateContainer c;
    HookedPage page(c);
    page.resize(1000, 600);
    page.show();
    int left = 0;
    QObject::connect(&page, &FriendPageBase::left, [&] { ++left; });
    // The column is 720 wide with 140 on each side.
    EXPECT_EQ(page.columnEdges(), std::make_pair(140, 860));

    // The completer lets the test hold the hook open for as long as it needs: the task stays
    // suspended until complete() is called, which is the window in which the second back() must be
    // ignored.
    auto answer = std::make_shared<Completer<bool>>();
    page.hook = [&answer]() -> Task<bool> { co_return co_await answer->future(); };
    page.back();
    page.back(); // while the hook waits
    // Gives queued work a turn, so that a second hook run, if the second call had started one,
    // would show in the count.
    QTest::qWait(0);
    EXPECT_EQ(page.runs, 1);
    answer->complete(false);
    // The signal count means something only after the hook has ended. Checked earlier, it would be
    // 0 whatever the page did with the answer.
    ASSERT_TRUE(waitUntil([&] { return !page.hookRunning(); }));
    EXPECT_EQ(left, 0) << "a refusal keeps the page";

    // The hook is replaced only once the earlier one has ended, since the assignment destroys the
    // old lambda together with its captures.
    page.hook = []() -> Task<bool> {
        throw std::runtime_error("save failed");
        // Never reached, yet needed: a co_return makes the lambda a coroutine, so the exception
        // travels in the task. Without it the throw would leave the call itself, which is a
        // different path from a save that fails.
        co_return true;
    };
    page.back();
    // Both halves are needed. hookRunning() alone could be false because the second run has not
    // begun, and the run count alone is reached while the hook is still at work.
    ASSERT_TRUE(waitUntil([&] { return page.runs == 2 && !page.hookRunning(); }));
    EXPECT_EQ(left, 0) << "a hook that throws keeps the page too";

    page.hook = []() -> Task<bool> { co_return true; };
    page.back();
    ASSERT_TRUE(waitUntil([&] { return left == 1; }));
    EXPECT_TRUE(page.popAllowed());
    page.back();
    QTest::qWait(0);
    EXPECT_EQ(page.runs, 3) << "a page on its way out runs no hook again";

    // Below 720 px the column has no side margins and spans the whole 600. This page is never
    // shown, and Qt holds back the resize event of a hidden widget, so the edges must come out
    // right from the size alone.
    HookedPage narrow(c);
    narrow.resize(600, 400);
    EXPECT_EQ(narrow.columnEdges(), std::make_pair(0, 600));
}

// Divider i lies below row i. A press on row 1 therefore stretches dividers 0 and 1, which touch
// it, and leaves divider 2 at its inset.
TEST(FriendNavRowsTest, APressedRowTurnsGreyAndItsDividersRunToTheEdges)
{
    int taps = 0;
    QList<QWidget*> rows;
    for (int i = 0; i < 3; ++i)
        rows << new FriendNavRow({.title = QStringLiteral("Row %1").arg(i), .onTap = [&] { ++taps; }, .showChevron = true});
    // Asks for a chevron but has no onTap, and the missing action wins: the row gets no chevron
    // and does not report presses to the group.
    auto* inert = new FriendNavRow({.title = QStringLiteral("Inert"), .value = QStringLiteral("v"), .showChevron = true});
    rows << inert;
    FriendNavGroup group(rows, {.rowInsetLeft = 16, .rowInsetRight = 16, .dividerLeftInset = 74, .dividerRightInset = 0, .trailingDivider = true});
    group.resize(400, 300);
    group.show();
    // Three dividers between the four rows, and one after the last because trailingDivider is set.
    EXPECT_EQ(group.dividers().size(), 4);
    EXPECT_EQ(inert->chevron(), nullptr) << "a row without a tap action has no chevron";
    ASSERT_NE(inert->valueLabel(), nullptr);

    auto* second = static_cast<FriendNavRow*>(rows[1]);
    QTest::mousePress(second, Qt::LeftButton);
    EXPECT_EQ(group.pressed(), QSet<int>{1});
    EXPECT_EQ(group.dividerExtendsAfter(0), true);
    EXPECT_EQ(group.dividerExtendsAfter(1), true);
    EXPECT_EQ(group.dividerExtendsAfter(2), false);
    QTest::mouseRelease(second, Qt::LeftButton);
    EXPECT_TRUE(group.pressed().isEmpty());
    EXPECT_EQ(taps, 1);
    // The presses above have repainted already, so the check compares with the count at this point
    // and not with a fixed number.
    const int repaints = group.repaintCount();
    group.setPressed(2, true);
    group.setPressed(2, true);
    EXPECT_EQ(group.repaintCount(), repaints + 1) << "the same press twice changes nothing the second time";
    // Clears row 2 again, so that the empty set checked after the press on the inert row can only
    // speak for that row.
    group.setPressed(2, false);

    QTest::mousePress(inert, Qt::LeftButton);
    EXPECT_TRUE(group.pressed().isEmpty()) << "an inert row never reports";
    QTest::mouseRelease(inert, Qt::LeftButton);
}

// Follows a list of 500 rows from top to middle to end. At each stop the rows in view must exist,
// carry consecutive titles and be few in number, and a row built late must still report presses
// under its own index.
TEST(FriendNavRowsTest, ALongGroupBuildsTheRowsNearTheViewAndTheyStillPress)
{
    const int count = 500;
    QScrollArea area;
    // The holder takes the viewport's width and grows as tall as its contents ask, which is what
    // gives the area something to scroll.
    area.setWidgetResizable(true);
    area.resize(400, 600);
    auto* holder = new QWidget;
    auto* v = new QVBoxLayout(holder);
    v->setContentsMargins(0, 0, 0, 0);
    int taps = 0;
    // The group calls this for a row when it needs it, and hands over the callback that reports a
    // press under that row's index. A row that did not pass onPressed on would never turn grey.
    FriendNavGroup* group = makeFriendNavSliverGroup(count, [&](int i, std::function<void(bool)> onPressed) -> QWidget* {
        auto* leading = new QWidget;
        leading->setFixedSize(42, 42);
        return new FriendNavRow({.title = QStringLiteral("Request %1").arg(i),
                                 .subtitle = QStringLiteral("Requests to add you as a friend"),
                                 .leading = leading,
                                 .onTap = [&] { ++taps; },
                                 .onPressed = std::move(onPressed),
                                 .showChevron = true,
                                 .verticalInset = 16});
    });
    v->addWidget(group);
    // Takes up spare height, so that the layout does not stretch the group beyond its rows.
    v->addStretch(1);
    area.setWidget(holder);
    area.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&area));
    LazyRowColumn* column = group->rowColumn();
    ASSERT_NE(column, nullptr);

    // The rows in view, top to bottom, by their titles; every one of them is built.
    auto shownTitles = [&] {
        // One turn of the event loop, so that the column can build and drop rows after a scroll
        // before they are read.
        QTest::qWait(0);
        QStringList titles;
        for (int i = 0; i < count; ++i) {
            // The position is asked of the column and not of the row widget, because it must be
            // known for rows that have no widget.
            const int top = column->mapTo(area.viewport(), QPoint(0, column->rowTop(i))).y();
            // Rows outside the viewport are passed over. At the upper edge the limit is 48 px: a
            // row whose top is at -47 must be built, one at -50 is not asked for even if its lower
            // end still shows.
            if (top >= area.viewport()->height() || top + 48 <= 0)
                continue;
            QWidget* piece = column->widgetAt(i);
            // A missing row comes back as a message in place of the titles, so the comparison that
            // follows fails with the row's number and nothing reads through a null pointer.
            if (!piece)
                return QStringList{QStringLiteral("row %1 in view is not built").arg(i)};
            titles << piece->findChild<FriendNavRow*>()->titleLabel()->text();
        }
        return titles;
    };
    auto expected = [](int from, int n) {
        QStringList out;
        for (int i = from; i < from + n; ++i)
            out << QStringLiteral("Request %1").arg(i);
        return out;
    };
    QStringList titles = shownTitles();
    ASSERT_FALSE(titles.isEmpty());
    // How many rows fit depends on the font, so the number is taken from the result. The
    // comparison still proves that they start at 0, are in order and have no gap.
    EXPECT_EQ(titles, expected(0, int(titles.size())));
    // A loose bound: even at 48 px a row, 600 px hold about 13, which leaves room for rows built
    // beyond the edges while 500 built rows would fail.
    EXPECT_LT(column->builtCount(), 40);
    // Counts the real widgets as well, so that rows the column no longer knows about cannot stay
    // behind in the holder.
    EXPECT_EQ(holder->findChildren<FriendNavRow*>().size(), column->builtCount());

    // Half way down: the rows there are built and are the ones of that place in the list. The
    // row with the keyboard focus stays built, and the view does not jump back to it.
    auto* focused = column->widgetAt(0)->findChild<FriendNavRow*>();
    focused->setFocus();
    QScrollBar* bar = area.verticalScrollBar();
    bar->setValue(bar->maximum() / 2);
    titles = shownTitles();
    ASSERT_FALSE(titles.isEmpty());
    ASSERT_TRUE(titles.first().startsWith(QStringLiteral("Request "))) << titles.first().toStdString();
    // "Request " has 8 characters, so "Request 237" gives 237.
    const int first = titles.first().mid(8).toInt();
    EXPECT_GT(first, 100);
    EXPECT_EQ(titles, expected(first, int(titles.size())));
    EXPECT_EQ(column->widgetAt(1), nullptr) << "the rows at the top were let go";
    // The piece of a row is two levels above it and holds its divider too. Comparing pointers
    // shows that row 0 is the same widget as before the scroll and not a new one built for its
    // place.
    EXPECT_EQ(column->widgetAt(0), focused->parentWidget()->parentWidget());
    EXPECT_TRUE(focused->hasFocus());
    EXPECT_LT(holder->findChildren<FriendNavRow*>().size(), 60);

    // A lazily built row presses like any other: grey, with full-width dividers beside it.
    auto* row = column->widgetAt(first + 1)->findChild<FriendNavRow*>();
    QTest::mousePress(row, Qt::LeftButton);
    EXPECT_EQ(group->pressed(), QSet<int>{first + 1});
    EXPECT_TRUE(group->dividerExtendsAfter(first));
    EXPECT_TRUE(group->dividerExtendsAfter(first + 1));
    EXPECT_FALSE(group->dividerExtendsAfter(first + 2));
    // In the row's inset, left of the row (a focused row draws its own overlay).
    const QPoint inRow = row->mapTo(area.viewport(), QPoint(-8, row->height() / 2));
    EXPECT_EQ(area.viewport()->grab().toImage().pixelColor(inRow), FriendNavGroup::pressedColor());
    QTest::mouseRelease(row, Qt::LeftButton);
    EXPECT_TRUE(group->pressed().isEmpty());
    EXPECT_EQ(taps, 1);
    EXPECT_EQ(area.viewport()->grab().toImage().pixelColor(inRow), QColor(Qt::white));

    // At the end: the last row and the divider after it.
    bar->setValue(bar->maximum());
    // Checks the end of the list too: with 500 rows the last title must be "Request 499".
    titles = shownTitles();
    ASSERT_FALSE(titles.isEmpty());
    EXPECT_EQ(titles.last(), QStringLiteral("Request %1").arg(count - 1));
    // The piece of the last row holds exactly one divider, the trailing one. The divider above the
    // row belongs to the piece before it.
    EXPECT_EQ(column->widgetAt(count - 1)->findChildren<QWidget*>(QStringLiteral("friendNavDivider")).size(), 1);
}

// The overrides read the fields below when a provider is computed, and a plain field tells nobody
// that it changed. A test therefore fills friends and unseen before it makes the page.
class ContactsPageTest : public ::testing::Test {
protected:
    StateContainer c;
    std::vector<LocalFriendship> friends;
    int unseen = 0;

    void SetUp() override
    {
        c.overrideWith(acceptedFriendsProvider, [this](StateContainer&) { return friends; });
        c.overrideWith(unseenFriendRequestCountProvider, [this](StateContainer&) { return unseen; });
        c.overrideWith(friendProfileMapProvider, [](StateContainer&) { return FriendProfileCacheController(FriendProfileCacheController::Sources{}); });
    }
};

TEST_F(ContactsPageTest, ContactsShowUnderTheirLettersWithTheIndexBar)
{
    // The names cover the sorting rules: a Chinese name files under the letter of its sound (A), a
    // lower-case name under its capital, and one that starts with a digit under "#", after Z.
    for (const auto& [id, name] : {std::pair{"f1", "Zoe"}, {"f2", "安娜"}, {"f3", "123"}, {"f4", "bob"}, {"f5", "Amy"}, {"f6", "Kai"}})
        friends.push_back(contact(QString::fromLatin1(id), QString::fromUtf8(name)));
    // Thirty more rows, "Mia 00" to "Mia 29", make the list longer than the window, so that
    // reaching Z needs a scroll. With the six above they give the 36 of the count line.
    for (int i = 0; i < 30; ++i)
        friends.push_back(contact(QStringLiteral("m%1").arg(i), QStringLiteral("Mia %1").arg(i, 2, 10, QLatin1Char('0'))));
    unseen = 7;
    ContactsPage page(c);
    page.resize(900, 640);
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));

    QStringList headers;
    for (QLabel* l : page.findChildren<QLabel*>(QStringLiteral("contactsLetterHeader")))
        headers << l->text();
    EXPECT_EQ(headers, (QStringList{"A", "B", "K", "M", "Z", "#"}));
    QStringList underA;
    // The header's parent may hold tiles of other letters too, so the two names are picked out,
    // and the order in which they are found is what the test checks.
    for (FriendNavRow* r : page.letterHeader(QStringLiteral("A"))->parentWidget()->findChildren<FriendNavRow*>(QStringLiteral("contactTile")))
        if (r->titleLabel()->text() == QStringLiteral("Amy") || r->titleLabel()->text() == QStringLiteral("安娜"))
            underA << r->titleLabel()->text();
    EXPECT_EQ(underA, (QStringList{"Amy", "安娜"})) << "ordered by sort key: amy before anna";
    EXPECT_EQ(page.findChild<QLabel*>(QStringLiteral("contactsCount"))->text(), QStringLiteral("36 friends"));
    EXPECT_EQ(page.findChild<QLabel*>(QStringLiteral("newFriendsBadge"))->text(), QStringLiteral("7"));

    // Pressing "Z" scrolls its header near the top; "Q" has nobody and does not scroll.
    FriendLetterIndexBar* bar = page.indexBar();
    ASSERT_NE(bar, nullptr);
    // The full slot height. A page of 640 less the 56 of the header leaves 584, and (584 - 20) /
    // 27 is about 20.9, so the slot stays at its limit of 20.
    EXPECT_DOUBLE_EQ(bar->slotHeight(), 20.0);
    const double slot = bar->slotHeight();
    // Slots count from A = 0, so Z is 25. The extra pixel, y = 501, lands inside the slot and not
    // on its border.
    bar->pressAt(25 * slot + 1);
    ASSERT_EQ(bar->pressedIndex(), 25);
    QWidget* z = page.letterHeader(QStringLiteral("Z"));
    // The header should come to rest 2% down the free height: with a viewport of 584 and a header
    // of 34 that is 0.02 * 550 = 11 px, give or take one for rounding. Z is near the end of the
    // list, so the scroll bar may reach its maximum first, which counts as arrived.
    ASSERT_TRUE(waitUntil([&] {
        const int top = z->mapTo(page.scrollArea()->viewport(), QPoint(0, 0)).y();
        return page.scrollArea()->verticalScrollBar()->value() == page.scrollArea()->verticalScrollBar()->maximum() || std::abs(top - 0.02 * (page.scrollArea()->viewport()->height() - z->height())) <= 1;
    }));
    test::friendScreenshot(&page, QStringLiteral("contacts-index.png"));
    const int at = page.scrollArea()->verticalScrollBar()->value();
    bar->pressAt(16 * slot + 1);
    EXPECT_EQ(bar->pressedIndex(), 16);
    // There is no condition to wait for when nothing should happen, so a fixed time is given in
    // which an unwanted scroll would show.
    QTest::qWait(250);
    EXPECT_EQ(page.scrollArea()->verticalScrollBar()->value(), at);
    bar->release();
    EXPECT_FALSE(bar->pressedIndex());

    // A short window shrinks the slots so that all 27 letters fit.
    page.resize(900, 56 + 300);
    // Delivers the pending layout requests at once, so that the bar can take its new height.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    ASSERT_TRUE(waitUntil([&] { return page.indexBar()->height() == 300; }));
    // Of the bar's 300 px, 20 are kept free and the rest is shared by 26 letters and "#": 280 / 27
    // is about 10.37.
    EXPECT_NEAR(page.indexBar()->slotHeight(), (300 - 20) / 27.0, 0.01);
}

// A friend picks their own name: the contact list shows it as typed, its hidden characters as
// markers, and loads nothing its markup names.
TEST_F(ContactsPageTest, NamesFriendsChoseShowAsPlainCharacters)
{
    test::HostileTexts hostile;
    ASSERT_TRUE(hostile.ready());
    const QStringList markup = hostile.texts();
    // Two kinds of name with different demands: markup must show letter for letter, while the
    // disguised names change, as their hidden characters become markers. The exact comparison
    // below therefore uses markup alone.
    const QStringList names = markup + test::HostileNames::disguised();
    for (int i = 0; i < names.size(); ++i)
        friends.push_back(contact(QStringLiteral("f%1").arg(i), names[i]));
    ContactsPage page(c);
    // Tall enough to lay out a long list without scrolling, since the checks on drawn text can
    // speak only for what is drawn.
    page.resize(900, 4000);
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    QStringList shown;
    for (FriendNavRow* r : page.findChildren<FriendNavRow*>(QStringLiteral("contactTile")))
        shown << r->titleLabel()->text();
    ASSERT_EQ(shown.size(), names.size());
    for (const QString& name : markup)
        EXPECT_TRUE(shown.contains(name)) << name.toStdString();
    EXPECT_EQ(test::hiddenCharsIn(shown.join(u' ')), QStringList());
    EXPECT_EQ(test::hiddenCharsIn(test::drawnText(&page)), QStringList());
    EXPECT_EQ(test::placesReadingMarkup(&page, markup), QStringList());
    // Asked last, after the page has been shown and drawn, when whatever would load something has
    // had its chance.
    EXPECT_FALSE(hostile.fifoTouched());
}

TEST_F(ContactsPageTest, WithoutFriendsTheEntriesAndTheCountStayAndTheBarIgnoresPresses)
{
    ContactsPage page(c);
    page.resize(600, 600);
    page.show();
    EXPECT_EQ(page.findChild<QLabel*>(QStringLiteral("contactsEmpty"))->text(), QStringLiteral("No friends yet. Add someone to get started."));
    EXPECT_EQ(page.findChild<QLabel*>(QStringLiteral("contactsCount"))->text(), QStringLiteral("0 friends"));
    EXPECT_EQ(page.findChild<QLabel*>(QStringLiteral("newFriendsBadge")), nullptr);
    // Mouse events go through the bar to what lies under it, so without letters it cannot block
    // the page.
    EXPECT_TRUE(page.indexBar()->testAttribute(Qt::WA_TransparentForMouseEvents));
    // The limits of the badge: none at 0, the number itself up to 99, and "99+" from 100 on.
    for (const auto& [count, badge] : {std::pair{0, std::optional<QString>()}, {99, QStringLiteral("99")}, {100, QStringLiteral("99+")}})
        EXPECT_EQ(friendRequestBadgeText(count), badge) << count;
}

// The window lends its space to a router's view but does not own it. A Qt parent deletes its
// children, so destroying the window with the view still inside would take the view from its
// router.
class FriendPagesFlowTest : public test::FriendAccountsTest {
protected:
    std::unique_ptr<QWidget> window;
    // Null when the router shows a page of another type, so the null checks in the tests also
    // prove that the route led to the right page.
    template <typename T>
    T* current(test::FriendAccount& a)
    {
        return qobject_cast<T*>(a.router().currentPage());
    }
    void showRouter(test::FriendAccount& a)
    {
        // Assigning a new window destroys the one before it, which is why an account shown earlier
        // must be taken out through releaseWindow() first.
        window = std::make_unique<QWidget>();
        window->resize(900, 760);
        QWidget* view = a.router().view();
        view->setParent(window.get());
        view->setGeometry(window->rect());
        window->show();
    }
    // The router keeps its view: it leaves the window before the window goes.
    void releaseWindow()
    {
        finishToasts();
        // The window can be gone already, as TearDown() also runs after a test that released it.
        if (window)
            for (QWidget* child : window->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
                child->setParent(nullptr);
        window.reset();
    }
    void TearDown() override { releaseWindow(); }
};

TEST_F(FriendPagesFlowTest, ASearchThatFindsNobodySaysSoAndClearingTheFieldBringsTheHintBack)
{
    auto ann = account(QStringLiteral("annchen"), "Ann");
    showRouter(*ann);
    ann->router().go(QStringLiteral("/friends/search"));
    auto* search = current<FriendSearchPage>(*ann);
    ASSERT_NE(search, nullptr);
    QTest::keyClicks(search->field()->input(), QStringLiteral("<b>nobody</b>"));
    QLabel* notFound = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (notFound = search->findChild<QLabel*>(QStringLiteral("friendSearchNotFound"))) != nullptr; }, 10000));
    EXPECT_EQ(notFound->text(), QStringLiteral("No user named \"<b>nobody</b>\" was found"));
    // A label left on automatic format would take the typed <b> for markup and hide it, so the
    // format is checked along with the text.
    EXPECT_EQ(notFound->textFormat(), Qt::PlainText);
    search->field()->setText(QString());
    EXPECT_TRUE(waitUntil([&] {
        return search->findChild<QLabel*>(QStringLiteral("friendSearchHint")) && !search->findChild<QLabel*>(QStringLiteral("friendSearchNotFound"));
    }, 10000));
}

// A stranger found by username shows the name they chose with its hidden characters as markers.
TEST_F(FriendPagesFlowTest, AStrangersChosenNameShowsItsHiddenCharactersInTheSearchResult)
{
    auto ann = account(QStringLiteral("annchen"), "Ann");
    // U+202E turns the direction of what follows, so "fdp" would read as "pdf". U+200B has no
    // width, and the line break could push the "exe" out of sight. The label must show the first
    // two as bracketed code points and the break as a return sign.
    auto mallory = account(QStringLiteral("mallory"), "invoice\u202Efdp\u200B\nexe");
    showRouter(*ann);
    ann->router().go(QStringLiteral("/friends/search"));
    auto* search = current<FriendSearchPage>(*ann);
    ASSERT_NE(search, nullptr);
    QTest::keyClicks(search->field()->input(), QStringLiteral("mallory"));
    QLabel* name = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (name = search->findChild<QLabel*>(QStringLiteral("friendSearchName"))) != nullptr; }, 10000));
    EXPECT_EQ(name->text(), QStringLiteral("invoice\u27E8U+202E\u27E9fdp\u27E8U+200B\u27E9\u23CEexe"));
    EXPECT_EQ(test::hiddenCharsIn(test::drawnText(search)), QStringList());
}

// One friendship from start to end: Ann finds Bo and asks, Bo accepts, repeated requests change
// nothing, and Ann deletes him. Each part relies on the state the one before it left, so the order
// matters.
TEST_F(FriendPagesFlowTest, SearchRequestAcceptAndDelete)
{
    auto ann = account(QStringLiteral("annchen"), "Ann");
    auto bo = account(QStringLiteral("boli"), "Bo");
    showRouter(*ann);
    ann->router().go(QStringLiteral("/friends/search"));
    auto* search = current<FriendSearchPage>(*ann);
    ASSERT_NE(search, nullptr);
    QTest::keyClicks(search->field()->input(), QStringLiteral("boli"));
    ASSERT_TRUE(waitUntil([&] { return search->results().size() == 1; }, 10000));
    EXPECT_EQ(search->searchesRun(), 1) << "typing quickly runs one search";
    auto* add = search->findChild<QPushButton*>(QStringLiteral("friendSearchAdd"));
    ASSERT_NE(add, nullptr);
    // The click changes the page within the call, so the request page can be read on the next
    // line. Its contents come later, hence the wait for loaded().
    add->click();
    auto* request = current<FriendRequestPage>(*ann);
    ASSERT_NE(request, nullptr);
    ASSERT_TRUE(waitUntil([&] { return request->loaded(); }));
    EXPECT_EQ(request->greetingField()->text(), QStringLiteral("Hi, I'm"));
    request->greetingField()->setText(QStringLiteral("Hi Bo, it's Ann"));
    runTask(request->onSend(), 10000);
    EXPECT_EQ(AppToast::current()->message(), QStringLiteral("Friend request sent"));
    // The two sides hold their own rows: Ann's request appears in Bo's data as pending_received,
    // after it has travelled between the accounts.
    ASSERT_TRUE(waitUntil([&] { return hasStatus(*bo, ann->id, QStringLiteral("pending_received")); }, 10000));

    // Bo: the request, marked seen once shown, then accepted on the profile.
    releaseWindow();
    showRouter(*bo);
    // Has to be seen before the new friends page opens, because showing that page is what takes
    // the count back to 0.
    ASSERT_TRUE(waitUntil([&] { return bo->c().read(unseenFriendRequestCountProvider) == 1; }, 5000));
    bo->router().go(QStringLiteral("/friends/new"));
    auto* fresh = current<NewFriendsPage>(*bo);
    ASSERT_NE(fresh, nullptr);
    auto* status = fresh->findChild<QLabel*>(QStringLiteral("friendRequestStatus"));
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->text(), QStringLiteral("Not added"));
    // The received row carries no greeting of its own: the default line shows.
    EXPECT_EQ(fresh->findChild<QLabel*>(QStringLiteral("friendNavSubtitle"))->text(), QStringLiteral("Requests to add you as a friend"));
    ASSERT_TRUE(waitUntil([&] { return bo->c().read(unseenFriendRequestCountProvider) == 0; }, 5000));
    screenshot(window.get(), QStringLiteral("new-friends.png"));
    QTest::mouseClick(fresh->findChild<FriendNavRow*>(QStringLiteral("friendRequestTile")), Qt::LeftButton);
    auto* profile = current<FriendProfilePage>(*bo);
    ASSERT_NE(profile, nullptr);
    EXPECT_EQ(profile->friendId(), ann->id);
    auto* accept = profile->findChild<QPushButton*>(QStringLiteral("friendAddToContacts"));
    ASSERT_NE(accept, nullptr);
    accept->click();
    // Read from Ann's side: Bo's click must reach her row, not just change his own page.
    ASSERT_TRUE(waitUntil([&] { return hasStatus(*ann, bo->id, QStringLiteral("accepted")); }, 10000));
    ASSERT_TRUE(waitUntil([&] { return profile->findChild<QPushButton*>(QStringLiteral("friendSendMessage")) != nullptr; }, 10000));
    EXPECT_EQ(profile->findChild<QPushButton*>(QStringLiteral("friendAddToContacts")), nullptr);
    screenshot(window.get(), QStringLiteral("profile-contact.png"));

    // An existing contact, and the user's own id, are never turned into a waiting request.
    releaseWindow();
    showRouter(*ann);
    // The user's own id comes last on purpose of the check below: the toast still on show is then
    // the one that refuses adding oneself.
    for (const QString& target : {bo->id, ann->id}) {
        ann->router().go(QStringLiteral("/friends/request/") + target);
        auto* again = current<FriendRequestPage>(*ann);
        ASSERT_NE(again, nullptr);
        ASSERT_TRUE(waitUntil([&] { return again->loaded(); }));
        runTask(again->onSend(), 10000);
    }
    EXPECT_TRUE(hasStatus(*ann, bo->id, QStringLiteral("accepted")));
    // Time for a wrong request to arrive at Bo's side. His status is right already, so a wait on
    // it would end at once and prove nothing.
    QTest::qWait(300);
    EXPECT_TRUE(hasStatus(*bo, ann->id, QStringLiteral("accepted")));
    EXPECT_FALSE(findFriendshipById(ann->c().read(friendshipsControllerProvider).value(), ann->id).has_value());
    EXPECT_EQ(AppToast::current()->message(), QStringLiteral("You cannot add yourself as a friend"));

    // Ann's contacts list Bo; deleting from the profile clears the chat when asked.
    ann->router().go(QStringLiteral("/friends"));
    auto* contacts = current<ContactsPage>(*ann);
    ASSERT_NE(contacts, nullptr);
    ASSERT_TRUE(waitUntil([&] { return contacts->letters().contains(QStringLiteral("B")); }, 5000));
    ann->router().go(QStringLiteral("/friends/profile/") + bo->id);
    auto* annProfile = current<FriendProfilePage>(*ann);
    ASSERT_NE(annProfile, nullptr);
    // Makes Bo's chat the open one, so that the check for an empty value after the deletion has
    // something that must have been cleared.
    ann->c().read(activeFriendChatIdProvider).set(bo->id);
    // Started without waiting, because the task goes on only when the sheet is answered. Running
    // it to its end here would block before the test could press the button.
    spawnDetached(annProfile->onDeleteFriend(), "delete contact");
    ASSERT_TRUE(waitUntil([&] { return annProfile->deleteSheet() != nullptr; }));
    auto* title = annProfile->deleteSheet()->findChild<QLabel*>(QStringLiteral("friendDeleteTitle"));
    EXPECT_EQ(title->text(), QStringLiteral("Delete contact \"Bo\"?"));
    screenshot(window.get(), QStringLiteral("delete-sheet.png"));
    annProfile->deleteSheet()->findChild<QPushButton*>(QStringLiteral("friendDeleteConfirm"))->click();
    // Deleting does not remove the row: it stays on Ann's side with the status "blocked". If the
    // wait fails, the toast and the state of the sheet tell how far the deletion got.
    ASSERT_TRUE(waitUntil([&] { return hasStatus(*ann, bo->id, QStringLiteral("blocked")); }, 10000))
        << (AppToast::current() ? AppToast::current()->message().toStdString() : std::string("no toast")) << " sheet=" << (annProfile->deleteSheet() != nullptr);
    ASSERT_TRUE(waitUntil([&] { return AppToast::current() && AppToast::current()->message() == QStringLiteral("Contact deleted"); }, 5000));
    EXPECT_EQ(ann->c().read(activeFriendChatIdProvider).value(), std::nullopt);
    EXPECT_EQ(ann->router().location(), QStringLiteral("/friends"));
}

TEST_F(FriendPagesFlowTest, NotesAndRequestFormsAreKeptWhenThePageIsLeftByAnotherRoute)
{
    auto ann = account(QStringLiteral("annchen"), "Ann");
    auto bo = account(QStringLiteral("boli"), "Bo");
    befriend(*ann, *bo);
    showRouter(*ann);
    // Reads the list anew at each call, so that a wait built on it sees a row that is written
    // later.
    auto saved = [&] { return findFriendshipById(ann->c().read(friendshipsControllerProvider).value(), bo->id); };
    auto memo = [&] {
        // A missing row, text that is not JSON, and JSON that is not an object or has no memo all
        // give an empty string, so the waits below go on until the write arrives.
        const Json remark = saved() ? tryParseJson(saved()->remarkInfo.toUtf8()).value_or(Json()) : Json();
        return remark.is_object() ? QString::fromStdString(remark.value("memo", std::string())) : QString();
    };

    ann->router().go(QStringLiteral("/friends/edit_remark/") + bo->id);
    auto* edit = current<EditRemarkPage>(*ann);
    ASSERT_NE(edit, nullptr);
    edit->aliasField()->setText(QStringLiteral("Bobby"));
    edit->memoField()->setText(QStringLiteral("typed, then the AI tab"));
    // Leaves by route and not through back(), so the write has to be started by the page going
    // away. The page may be gone after this line, so edit is not used again.
    ann->router().go(QStringLiteral("/"));
    ASSERT_TRUE(waitUntil([&] { return memo() == QStringLiteral("typed, then the AI tab"); }, 10000)) << memo().toStdString();
    EXPECT_EQ(saved()->alias, QStringLiteral("Bobby"));

    // Bo is a friend already and nothing is sent here: the note typed into the form must be kept
    // all the same.
    ann->router().go(QStringLiteral("/friends/request/") + bo->id);
    auto* request = current<FriendRequestPage>(*ann);
    ASSERT_NE(request, nullptr);
    ASSERT_TRUE(waitUntil([&] { return request->loaded(); }));
    request->memoField()->setText(QStringLiteral("typed in the request"));
    ann->router().go(QStringLiteral("/friends"));
    ASSERT_TRUE(waitUntil([&] { return memo() == QStringLiteral("typed in the request"); }, 10000)) << memo().toStdString();
}

TEST_F(FriendPagesFlowTest, NotesSaveOnBackAndAFailedSaveKeepsThePageOpen)
{
    auto ann = account(QStringLiteral("annchen"), "Ann");
    auto bo = account(QStringLiteral("boli"), "Bo");
    befriend(*ann, *bo);
    showRouter(*ann);
    ann->router().go(QStringLiteral("/friends/edit_remark/") + bo->id);
    auto* edit = current<EditRemarkPage>(*ann);
    ASSERT_NE(edit, nullptr);
    EXPECT_EQ(edit->titleLabel()->text(), QStringLiteral("Nickname and notes"));
    QStringList sections;
    for (QLabel* l : edit->findChildren<QLabel*>(QStringLiteral("friendRemarkSection")))
        sections << l->text();
    EXPECT_TRUE(sections.contains(QStringLiteral("Messaging ID"))) << "no other product's name in the labels";
    edit->aliasField()->setText(QStringLiteral("Bobby "));
    // Phone numbers are trimmed, empty ones dropped and the rest joined by a comma: " 123 ", ""
    // and "456" become "123,456". The alias above loses its trailing blank in the same way.
    edit->addPhoneField(QStringLiteral(" 123 "));
    edit->addPhoneField(QString());
    edit->addPhoneField(QStringLiteral("456"));
    edit->memoField()->setText(QStringLiteral("met at the café"));
    edit->back();
    ASSERT_TRUE(waitUntil([&] { return ann->router().location() == QStringLiteral("/friends"); }, 10000));
    // The local row follows the write a moment later.
    auto saved = [&] { return findFriendshipById(ann->c().read(friendshipsControllerProvider).value(), bo->id); };
    ASSERT_TRUE(waitUntil([&] { return saved() && saved()->alias == QStringLiteral("Bobby"); }, 5000));
    const Json remark = Json::parse(saved()->remarkInfo.toStdString());
    EXPECT_EQ(remark["phone"], "123,456");
    EXPECT_EQ(remark["memo"], "met at the café");

    // The details page shows what was saved.
    ann->router().go(QStringLiteral("/friends/info/") + bo->id);
    auto* info = current<FriendInfoDetailPage>(*ann);
    ASSERT_NE(info, nullptr);
    QStringList values;
    for (FriendNavRow* r : info->findChildren<FriendNavRow*>(QStringLiteral("friendInfoNoteRow")))
        values << r->titleLabel()->text() + QLatin1Char('=') + r->valueLabel()->text();
    // Notes without a value keep their row and show an empty value, so the list has the same six
    // rows in the same order whatever was filled in.
    EXPECT_EQ(values, (QStringList{"Contact nickname=Bobby", "Phone=123,456", "Messaging ID=", "Tags=", "Memo=met at the café", "Photos="}));
    screenshot(window.get(), QStringLiteral("friend-details.png"));

    // A save that cannot be written keeps the page open with what was typed; leaving retries.
    ann->router().go(QStringLiteral("/friends/edit_remark/") + bo->id);
    edit = current<EditRemarkPage>(*ann);
    ASSERT_NE(edit, nullptr);
    edit->memoField()->setText(QStringLiteral("changed"));
    // With the database closed the next write must fail. It is not opened again, so what needs a
    // working account has to come before this line.
    runTask(ann->c().read(localDatabaseProvider)->close());
    edit->back();
    ASSERT_TRUE(waitUntil([&] { return AppToast::current() && AppToast::current()->message().startsWith(QStringLiteral("Save failed: ")); }, 10000));
    ASSERT_TRUE(waitUntil([&] { return !edit->hookRunning(); }));
    // Compares pointers: it must be the same page with the typed text in it, not a new one opened
    // in its place.
    EXPECT_EQ(current<EditRemarkPage>(*ann), edit);
    EXPECT_EQ(edit->memoField()->text(), QStringLiteral("changed"));
    screenshot(window.get(), QStringLiteral("remark-save-failed.png"));
    // The second failure shows a toast with the same beginning. Were the first still up, the wait
    // below would end at once without proving that the save was tried again.
    AppToast::dismiss();
    edit->back();
    ASSERT_TRUE(waitUntil([&] { return AppToast::current() && AppToast::current()->message().startsWith(QStringLiteral("Save failed: ")); }, 10000));
    EXPECT_EQ(current<EditRemarkPage>(*ann), edit);
}

// Every friend page with the language Chinese: contacts, a search with and without a result,
// a waiting request, the chat, a friend's, a requester's and a stranger's profile with its menu
// and delete sheet, the details, the remark editor and the request form.
TEST_F(FriendPagesFlowTest, EveryFriendPageReadsInChinese)
{
    // Held in a named variable to the end of the test, since the language changes back when it
    // goes. Declared first, it is destroyed after the other locals.
    const auto chinese = test::chineseUntilDone();
    auto ann = account(QStringLiteral("annchen"), "Ann");
    auto bo = account(QStringLiteral("boli"), "Bo");
    auto cy = account(QStringLiteral("cywu"), "Cy");
    auto dan = account(QStringLiteral("danma"), "Dan");
    befriend(*ann, *bo);
    // Gives Ann a waiting request from Cy. Bo is a friend and Dan stays a stranger, so the three
    // kinds of profile can all be visited.
    EXPECT_EQ(runTask(cy->c().read(friendshipsControllerProvider).sendFriendRequest(ann->id)), FriendChatPushResult::uploaded);
    ASSERT_TRUE(waitUntil([&] { return hasStatus(*ann, cy->id, QStringLiteral("pending_received")); }, 10000));
    showRouter(*ann);
    // The ids become one segment of a route, so characters with a meaning there must be escaped.
    const auto encoded = [](const QString& id) { return QString::fromUtf8(QUrl::toPercentEncoding(id)); };

    // One stop of the tour: where to go, text to type into the search field if there is any, and
    // the sign that the content has arrived. Without that sign the texts of a half-loaded page
    // would be read.
    struct Screen {
        const char* name;
        QString location;
        std::function<bool(QWidget*)> ready;
        QString typed = {};
    };
    const auto has = [](const char* name) {
        return [name](QWidget* page) { return page->findChild<QWidget*>(QString::fromLatin1(name)) != nullptr; };
    };
    const Screen screens[] = {
        {"contacts", QStringLiteral("/friends"), [](QWidget* p) { return qobject_cast<ContactsPage*>(p)->letters().contains(QStringLiteral("B")); }},
        {"search hint", QStringLiteral("/friends/search"), has("friendSearchHint")},
        {"search, nobody", QStringLiteral("/friends/search"), has("friendSearchNotFound"), QStringLiteral("nobody")},
        {"search, found", QStringLiteral("/friends/search"),
         [](QWidget* p) { return qobject_cast<FriendSearchPage*>(p)->results().size() == 1; }, QStringLiteral("danma")},
        {"new friends", QStringLiteral("/friends/new"), has("friendRequestStatus")},
        {"chat", QStringLiteral("/friends/chat/") + encoded(bo->id),
         [](QWidget* p) { return qobject_cast<FriendChatPage*>(p)->messageList()->emptyLabel()->isVisible(); }},
        {"friend's profile", QStringLiteral("/friends/profile/") + encoded(bo->id), has("friendSendMessage")},
        {"requester's profile", QStringLiteral("/friends/profile/") + encoded(cy->id), has("friendAddToContacts")},
        {"stranger's profile", QStringLiteral("/friends/profile/") + encoded(dan->id), has("friendProfileName")},
        {"details", QStringLiteral("/friends/info/") + encoded(bo->id), has("friendInfoSection")},
        {"edit remark", QStringLiteral("/friends/edit_remark/") + encoded(bo->id),
         [](QWidget* p) { return qobject_cast<EditRemarkPage*>(p)->aliasField() != nullptr; }},
        {"request", QStringLiteral("/friends/request/") + encoded(dan->id), [](QWidget* p) { return qobject_cast<FriendRequestPage*>(p)->loaded(); }},
    };
    // Gathers the findings of all screens, so that one run names each leftover text with its
    // screen and does not stop at the first.
    std::string found;
    const auto check = [&](const char* name, const QStringList& shown) {
        for (const QString& text : test::englishOnChineseScreen(shown, {}))
            found += std::string("\n  ") + name + "  " + text.toStdString();
    };
    for (const Screen& screen : screens) {
        ann->router().go(screen.location);
        QWidget* page = ann->router().currentPage();
        ASSERT_NE(page, nullptr) << screen.name;
        if (!screen.typed.isEmpty())
            QTest::keyClicks(qobject_cast<FriendSearchPage*>(page)->field()->input(), screen.typed);
        ASSERT_TRUE(waitUntil([&] { return screen.ready(page); }, 10000)) << screen.name;
        QStringList shown = test::shownTexts(window.get());
        // The greeting the form offers is the application's text until the user edits it.
        if (auto* request = qobject_cast<FriendRequestPage*>(page))
            shown << request->greetingField()->text();
        check(screen.name, shown);
        // Three stops in a row use the search location. Going to the contacts in between takes the
        // search page away, so that the next one starts without the text typed before.
        ann->router().go(QStringLiteral("/friends"));
    }

    ann->router().go(QStringLiteral("/friends/profile/") + encoded(bo->id));
    auto* profile = current<FriendProfilePage>(*ann);
    ASSERT_NE(profile, nullptr);
    ASSERT_TRUE(waitUntil([&] { return profile->findChild<QWidget*>(QStringLiteral("friendSendMessage")) != nullptr; }, 10000));
    auto* menu = profile->findChild<AppPopupMenuButton*>(QStringLiteral("friendProfileMenu"));
    ASSERT_NE(menu, nullptr);
    QTest::mouseClick(menu, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return menu->openedMenu() != nullptr; }));
    // The menu and the sheet are read by themselves, since they open after the page texts were
    // collected.
    check("profile menu", test::shownTexts(menu->openedMenu()));
    spawnDetached(profile->onDeleteFriend(), "delete contact");
    ASSERT_TRUE(waitUntil([&] { return profile->deleteSheet() != nullptr; }));
    check("delete sheet", test::shownTexts(profile->deleteSheet()));
    EXPECT_TRUE(found.empty()) << "English on the Chinese friend pages:" << found;
    // Answers the sheet, so that the deletion started above can end before its page is taken down.
    // Cancelling leaves the friendship as it is.
    if (auto* cancel = profile->deleteSheet()->findChild<QPushButton*>(QStringLiteral("friendDeleteCancel")))
        cancel->click();
    // The pages go before their accounts, and before the language changes back.
    releaseWindow();
}

} // namespace friend_pages_test
