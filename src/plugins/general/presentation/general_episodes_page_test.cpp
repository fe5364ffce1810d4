#include "plugins/general/presentation/general_episodes_page.h"
#include "app/components/test_shown_texts.h"

#include "app/state/auth/local_database_provider.h"
#include "services/settings_sync/user_settings_controller.h"
#include "services/sync/local_db/local_database.h"
#include "tests/support/signed_in_scope_fixture.h"
#include "utils/state/state_container.h"

#include <QtTest/QTest>
#include <QtWidgets/QLabel>
#include <QtWidgets/QListWidget>

#include <gtest/gtest.h>

#include <ctime>

using namespace tallisk;
using tallisk::test::runTask;
using tallisk::test::waitUntil;

namespace {

QStringList visibleTexts(QWidget* root)
{
    QStringList out;
    for (QLabel* l : root->findChildren<QLabel*>())
        if (l->isVisibleTo(root) && !l->text().isEmpty())
            out << l->text();
    return out;
}

TEST(EpisodeSubtitle, LocalTimeThenPersona)
{
    const QByteArray savedTz = qgetenv("TZ");
    qputenv("TZ", "Asia/Shanghai");
    tzset();
    GeneralEpisode e;
    e.occurredAt = QDateTime(QDate(2026, 7, 4), QTime(23, 30), Qt::UTC);
    EXPECT_EQ(episodeSubtitle(e), QStringLiteral("2026-07-05 07:30"));
    e.attrs = Json{{"persona", ""}};
    EXPECT_EQ(episodeSubtitle(e), QStringLiteral("2026-07-05 07:30"));
    e.attrs = Json{{"persona", "cooking"}};
    EXPECT_EQ(episodeSubtitle(e), QString::fromUtf8("2026-07-05 07:30 · cooking"));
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
    const QRect sw = page.enableSwitch()->geometry().translated(page.enableSwitch()->parentWidget()->mapTo(&page, QPoint()));
    EXPECT_GT(status.top(), sw.bottom());
    EXPECT_NEAR(status.center().x(), page.width() / 2, 4);
    EXPECT_GT(status.top(), page.height() / 3);
}

TEST_F(GeneralEpisodesPageTest, SignedInListsNotesAndTheSwitchSetsBothSettings)
{
    AuthScope scope(scopeOptions());
    StateContainer& c = signIn(scope);
    const QString userId = *c.read(currentUserIdProvider).value();
    std::shared_ptr<UserSettingsController> controller = c.read(userSettingsControllerProvider);
    // Listed, but the setting is off: the switch shows off.
    controller->update([](const UserSettings& d) -> std::optional<UserSettings> {
        UserSettings next = d;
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
    auto put = [&](const QString& id, const QString& title, const QString& at, const QString& persona) {
        const Json entity{{"id", id}, {"user_id", userId}, {"title", title}, {"occurred_at", at}, {"attrs", {{"persona", persona}}}};
        LocalGenericRow row{QStringLiteral("g_user_episodes"), id, userId, toJsonText(entity), std::nullopt, QDateTime::currentDateTimeUtc(),
                            std::nullopt};
        runTask(db->genericRows().upsertGenericRow(row.values()));
    };
    put(QStringLiteral("e1"), QStringLiteral("柠檬树重度剪枝"), QStringLiteral("2026-07-01T08:00:00Z"), QStringLiteral("orchard"));
    put(QStringLiteral("e2"), QStringLiteral("做红烧肉咸了"), QStringLiteral("2026-07-05T08:00:00Z"), QString());
    ASSERT_TRUE(waitUntil([&] { return page.list()->count() == 2 && page.list()->isVisible(); }, 10000));
    QStringList titles;
    for (int i = 0; i < page.list()->count(); ++i)
        titles << page.list()->itemWidget(page.list()->item(i))->findChild<QLabel*>(QStringLiteral("title"))->text();
    EXPECT_EQ(titles, (QStringList{QString::fromUtf8("做红烧肉咸了"), QString::fromUtf8("柠檬树重度剪枝")}));
    const QString olderSubtitle = page.list()->itemWidget(page.list()->item(1))->findChild<QLabel*>(QStringLiteral("subtitle"))->text();
    EXPECT_TRUE(olderSubtitle.endsWith(QString::fromUtf8(" · orchard"))) << olderSubtitle.toStdString();
    EXPECT_FALSE(page.list()->itemWidget(page.list()->item(0))->findChild<QLabel*>(QStringLiteral("subtitle"))->text().contains(u'·'));
    // The list takes the rest of the page.
    const QRect list = page.list()->geometry().translated(page.list()->parentWidget()->mapTo(&page, QPoint()));
    EXPECT_GE(list.bottom(), page.height() - 2);

    // Switching on sets the setting and keeps a single feature entry, saved at once.
    QTest::mouseClick(page.enableSwitch(), Qt::LeftButton);
    EXPECT_TRUE(page.enableSwitch()->isChecked());
    const std::optional<UserSettings>& doc = c.read(userSettingsProvider).value();
    ASSERT_TRUE(doc);
    EXPECT_TRUE(doc->episodesEnabled);
    EXPECT_EQ(doc->enabledFeatureIds.count(QStringLiteral("general_episodes")), 1);
    QTest::mouseClick(page.enableSwitch(), Qt::LeftButton);
    EXPECT_FALSE(c.read(userSettingsProvider).value()->episodesEnabled);
    EXPECT_FALSE(c.read(userSettingsProvider).value()->enabledFeatureIds.contains(QStringLiteral("general_episodes")));
    runTask(controller->flush());
}

} // namespace
