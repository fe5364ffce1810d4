/*
 * Runs the notes page against a real state container and local database, covering the subtitle
 * text, the signed-out page, the signed-in list with its switch, and a long list. The page tests
 * write rows or settings, then wait for the page to follow through its providers, since rows
 * arrive asynchronously. Texts are compared in Chinese, which the fixture keeps in force for as
 * long as each test lives.
 */
#include "plugins/general/presentation/general_episodes_page.h"
#include "app/components/test_shown_texts.h"

#include "app/state/auth/local_database_provider.h"
#include "services/settings_sync/user_settings_controller.h"
#include "services/sync/local_db/local_database.h"
#include "tests/support/row_list_cards.h"
#include "tests/support/signed_in_scope_fixture.h"
#include "utils/state/state_container.h"

#include <QtTest/QTest>
#include <QtWidgets/QLabel>
#include <QtWidgets/QScrollBar>

#include <gtest/gtest.h>

#include <ctime>

using namespace tallisk;
using tallisk::test::runTask;
using tallisk::test::waitUntil;

namespace {

// Labels on the stack's hidden widgets exist too, so isVisibleTo() is what limits the result to
// the texts of the widget now on top.
QStringList visibleTexts(QWidget* root)
{
    QStringList out;
    for (QLabel* l : root->findChildren<QLabel*>())
        if (l->isVisibleTo(root) && !l->text().isEmpty())
            out << l->text();
    return out;
}

// Shanghai is eight hours ahead of UTC, so 23:30 on 4 July becomes 07:30 on 5 July. A subtitle
// that kept UTC would get both the date and the hour wrong.
TEST(EpisodeSubtitle, LocalTimeThenPersona)
{
    const QByteArray savedTz = qgetenv("TZ");
    qputenv("TZ", "Asia/Shanghai");
    // The C library keeps its own copy of the zone, so tzset() has to follow each change of TZ.
    tzset();
    GeneralEpisode e;
    e.occurredAt = QDateTime(QDate(2026, 7, 4), QTime(23, 30), Qt::UTC);
    EXPECT_EQ(episodeSubtitle(e), QStringLiteral("2026-07-05 07:30"));
    e.attrs = Json{{"persona", ""}};
    EXPECT_EQ(episodeSubtitle(e), QStringLiteral("2026-07-05 07:30"));
    e.attrs = Json{{"persona", "cooking"}};
    EXPECT_EQ(episodeSubtitle(e), QString::fromUtf8("2026-07-05 07:30 · cooking"));
    // qgetenv() gives an empty array for an unset variable, so an empty value means TZ is removed
    // again. The checks above use EXPECT, which does not return early, so this restore is reached
    // even when one of them fails.
    if (savedTz.isEmpty())
        qunsetenv("TZ");
    else
        qputenv("TZ", savedTz);
    tzset();
}

class GeneralEpisodesPageTest : public test::SignedInScopeFixture {
protected:
    // The pages are read in the interface's default language, Chinese.
    const std::shared_ptr<void> chinese_ = test::chineseUntilDone();
};

// With nobody signed in the page still has to build, show the empty message with its hint, and
// leave the switch off. The exact list of texts also proves that neither the loading mark nor an
// error is visible.
TEST_F(GeneralEpisodesPageTest, SignedOutShowsTheEmptyNotesAndAnOffSwitch)
{
    AuthScope scope(scopeOptions());
    GeneralEpisodesPage page(scope.container());
    page.resize(420, 720);
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    EXPECT_FALSE(page.enableSwitch()->isChecked());
    EXPECT_EQ(visibleTexts(&page),
              (QStringList{QString::fromUtf8("通用记事"), QString::fromUtf8("启用通用记事功能"), QString::fromUtf8("关闭后，AI 不会新增或查询通用记事。"),
                           QString::fromUtf8("还没有记事"), QString::fromUtf8("去聊天里告诉 AI 你的实践结果吧")}));
    // The empty note sits in the area under the switch row, centred.
    const QRect status = page.statusLabel()->geometry().translated(page.statusLabel()->parentWidget()->mapTo(&page, QPoint()));
    // geometry() is relative to the parent widget, and the two parents differ, so both rectangles
    // are moved into page coordinates before they are compared.
    const QRect sw = page.enableSwitch()->geometry().translated(page.enableSwitch()->parentWidget()->mapTo(&page, QPoint()));
    EXPECT_GT(status.top(), sw.bottom());
    EXPECT_NEAR(status.center().x(), page.width() / 2, 4);
    // A third of the 720 pixel height is 240, so a message stuck right below the switch row would
    // fail here.
    EXPECT_GT(status.top(), page.height() / 3);
}

// Starts from an id that is listed while episodesEnabled is false, the one mix where the two
// settings disagree, then clicks on and off and checks that both move together.
TEST_F(GeneralEpisodesPageTest, SignedInListsNotesAndTheSwitchSetsBothSettings)
{
    AuthScope scope(scopeOptions());
    StateContainer& c = signIn(scope);
    const QString userId = *c.read(currentUserIdProvider).value();
    std::shared_ptr<UserSettingsController> controller = c.read(userSettingsControllerProvider);
    // Listed, but the setting is off: the switch shows off.
    controller->update([](const UserSettings& d) -> std::optional<UserSettings> {
        UserSettings next = d;
        // Removing before adding leaves exactly one entry, whatever the settings held at the
        // start.
        next.enabledFeatureIds.removeAll(QStringLiteral("general_episodes"));
        next.enabledFeatureIds << QStringLiteral("general_episodes");
        next.episodesEnabled = false;
        return next;
    });

    GeneralEpisodesPage page(c);
    page.resize(420, 720);
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    EXPECT_FALSE(page.enableSwitch()->isChecked());

    // Notes saved earlier are listed even with the switch off, newest event first.
    std::shared_ptr<LocalDatabase> db = c.read(localDatabaseProvider);
    ASSERT_NE(db, nullptr);
    // Writes straight into the local table while the page is already open, so the notes can only
    // appear through the provider the page watches. The persona is always present in attrs and is
    // empty for e2.
    auto put = [&](const QString& id, const QString& title, const QString& at, const QString& persona) {
        const Json entity{{"id", id}, {"user_id", userId}, {"title", title}, {"occurred_at", at}, {"attrs", {{"persona", persona}}}};
        LocalGenericRow row{QStringLiteral("g_user_episodes"), id, userId, toJsonText(entity), std::nullopt, QDateTime::currentDateTimeUtc(),
                            std::nullopt};
        runTask(db->genericRows().upsertGenericRow(row.values()));
    };
    put(QStringLiteral("e1"), QStringLiteral("柠檬树重度剪枝"), QStringLiteral("2026-07-01T08:00:00Z"), QStringLiteral("orchard"));
    put(QStringLiteral("e2"), QStringLiteral("做红烧肉咸了"), QStringLiteral("2026-07-05T08:00:00Z"), QString());
    // The row count alone is not enough, since the stack must also have turned to the list.
    ASSERT_TRUE(waitUntil([&] { return page.list()->rowModel()->rowCount() == 2 && page.list()->isVisible(); }, 10000));
    const QStringList cards = test::shownCards(page.list());
    ASSERT_EQ(cards.size(), 2);
    EXPECT_TRUE(cards[0].startsWith(QString::fromUtf8("做红烧肉咸了 | "))) << cards[0].toStdString();
    // The empty persona must not leave a separator behind the time.
    EXPECT_FALSE(cards[0].contains(u'·'));
    EXPECT_TRUE(cards[1].startsWith(QString::fromUtf8("柠檬树重度剪枝 | "))) << cards[1].toStdString();
    EXPECT_TRUE(cards[1].endsWith(QString::fromUtf8(" · orchard"))) << cards[1].toStdString();
    // The list takes the rest of the page.
    const QRect list = page.list()->geometry().translated(page.list()->parentWidget()->mapTo(&page, QPoint()));
    EXPECT_GE(list.bottom(), page.height() - 2);

    // Switching on sets the setting and keeps a single feature entry, saved at once.
    QTest::mouseClick(page.enableSwitch(), Qt::LeftButton);
    EXPECT_TRUE(page.enableSwitch()->isChecked());
    const std::optional<UserSettings>& doc = c.read(userSettingsProvider).value();
    ASSERT_TRUE(doc);
    EXPECT_TRUE(doc->episodesEnabled);
    // The id was listed before the click, so a plain append in toggle() would make this 2.
    EXPECT_EQ(doc->enabledFeatureIds.count(QStringLiteral("general_episodes")), 1);
    QTest::mouseClick(page.enableSwitch(), Qt::LeftButton);
    EXPECT_FALSE(c.read(userSettingsProvider).value()->episodesEnabled);
    EXPECT_FALSE(c.read(userSettingsProvider).value()->enabledFeatureIds.contains(QStringLiteral("general_episodes")));
    // The page starts its own flush without waiting for it. This one is waited for, before the
    // scope goes away.
    runTask(controller->flush());
}

// 1,500 notes: the page opens, pages further in as it is scrolled, and the window never stops
// turning; the cards read as the notes, newest first.
TEST_F(GeneralEpisodesPageTest, FifteenHundredNotesOpenAndScrollWithoutStalling)
{
    AuthScope scope(scopeOptions());
    StateContainer& c = signIn(scope);
    const QString userId = *c.read(currentUserIdProvider).value();
    std::shared_ptr<LocalDatabase> db = c.read(localDatabaseProvider);
    ASSERT_NE(db, nullptr);
    // Notes are one hour apart, so a higher number is a newer note: Note 0 is at 08:00 on 1
    // January and Note 1499 at 19:00 on 4 March. Newest first therefore runs from 1499 down to 0.
    const QDateTime start(QDate(2026, 1, 1), QTime(8, 0), Qt::UTC);
    for (int i = 0; i < 1500; ++i) {
        const QString id = QStringLiteral("n%1").arg(i);
        const Json entity{{"id", id}, {"user_id", userId}, {"title", QStringLiteral("Note %1").arg(i)}, {"occurred_at", start.addSecs(i * 3600).toString(Qt::ISODate)}};
        LocalGenericRow row{QStringLiteral("g_user_episodes"), id, userId, toJsonText(entity), std::nullopt, QDateTime::currentDateTimeUtc(), std::nullopt};
        runTask(db->genericRows().upsertGenericRow(row.values()));
    }
    // Created after the rows are written, so that only opening and scrolling the page are
    // measured.
    test::EventLoopChecker loop;
    GeneralEpisodesPage page(c);
    page.resize(420, 720);
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    ASSERT_TRUE(waitUntil([&] { return page.list()->isVisible() && page.list()->rowModel()->rowCount() > 0; }, 30000));
    ASSERT_TRUE(waitUntil([&] { return test::shownCards(page.list()).value(0).startsWith(QStringLiteral("Note 1499 | ")); }, 30000))
        << test::shownCards(page.list()).join(u'\n').toStdString();
    // Each pass must add rows before the next scroll, so a fetch that stops short fails at the
    // wait and does not loop forever.
    while (page.list()->rowModel()->canFetchMore({})) {
        const int before = page.list()->rowModel()->rowCount();
        test::scrollToEnd(page.list());
        ASSERT_TRUE(waitUntil([&] { return page.list()->rowModel()->rowCount() > before; }));
    }
    EXPECT_EQ(page.list()->rowModel()->rowCount(), 1500);
    // The last fetch added rows below the visible part, so one more scroll is needed to bring Note
    // 0 into view.
    test::scrollToEnd(page.list());
    EXPECT_TRUE(test::shownCards(page.list()).last().startsWith(QStringLiteral("Note 0 | ")));
    loop.verify("1,500 notes");
}

} // namespace
