/*
 * Checks the daily task list, the care journal, the manual task editor and the AI proposal sheet
 * by driving the real widgets against a signed-in scope with a local database. The plain tests at
 * the top cover label and grouping functions with fixed dates. The fixture tests follow one path:
 * start signs in, rows are written through a repository or seeded straight into the database, a
 * page is shown, and the test waits until the page displays them. Clicks are then sent to the
 * widgets and the result is read back both from the screen and from the repository. Expected texts
 * are Chinese, so the language guard has to be in force while a page is read.
 */
#include "plugins/orchard/plant_care/presentation/care_logs_tab.h"
#include "plugins/domain_tool_wiring.h"
#include "app/components/test_drawn_text.h"
#include "plugins/orchard/plant_care/presentation/daily_tasks_page.h"
#include "plugins/orchard/plant_care/data/care_schedule_repository.h"
#include "app/components/app_row_list_model.h"
#include "app/components/app_row_list_view.h"
#include "plugins/orchard/plant_care/presentation/task_proposal_sheet.h"
#include "plugins/orchard/plant_care/application/task_proposal_generator.h"
#include "app/components/app_toast.h"
#include "tests/support/scripted_model_server.h"
#include "plugins/orchard/plant_care/presentation/manual_task_editor_sheet.h"
#include "app/components/test_shown_texts.h"

#include "app/friend_chat/friend_modal.h"
#include "plugins/orchard/plant_care/application/plant_care_providers.h"
#include "plugins/orchard/plant_library/application/plant_library_providers.h"
#include "query_engine/personas.h"
#include "services/settings_sync/user_settings_controller.h"
#include "app/router/app_router.h"
#include "app/state/auth/local_database_provider.h"
#include "services/sync/local_db/local_db_companions.h"
#include "services/sync/local_db/local_db_schema.h"
#include "tests/support/event_loop_checker.h"
#include "tests/support/local_rows_seed.h"
#include "tests/support/row_list_cards.h"
#include "tests/support/signed_in_scope_fixture.h"
#include "utils/state/state_container.h"
#include "utils/time.h"
#include "utils/uuid.h"

#include <QtTest/QTest>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QDateEdit>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPlainTextEdit>
#include <QtWidgets/QPushButton>

#include <gtest/gtest.h>

using namespace tallisk;
using tallisk::test::ModelStep;
using tallisk::test::ModelTurn;
using tallisk::test::runTask;
using tallisk::test::waitUntil;

namespace plant_care_pages_test {

// Shared limit for the blocking helpers below. It is an upper bound on waiting, so a condition
// that holds early costs none of it.
constexpr int kWait = 20000;

// Lets a plain test body use the repositories' coroutine tasks: the task is moved into runTask,
// which gives back its result as an ordinary value.
template <typename T>
T run(Task<T> t)
{
    return runTask(std::move(t), kWait);
}

// Collects label texts first and button texts second, so the order is not the order on screen and
// callers test with contains. Text painted by a list view is not found here; test::shownCards
// reads that.
QStringList visibleTexts(QWidget* root)
{
    QStringList out;
    // isVisibleTo judges a child relative to root, so a label on a hidden page of the widget is
    // left out even though the label object exists.
    for (QLabel* l : root->findChildren<QLabel*>())
        if (l->isVisibleTo(root) && !l->text().isEmpty())
            out << l->text();
    for (QPushButton* b : root->findChildren<QPushButton*>())
        if (b->isVisibleTo(root) && !b->text().isEmpty())
            out << b->text();
    return out;
}

TEST(ProposalDueLabel, CalendarDaysWeeksAndMonths)
{
    const auto chinese = test::chineseUntilDone();
    const QDate today(2026, 6, 10);
    struct Case {
        int days;
        const char* label;
    };
    // Weeks and months are rounded, not cut off: 10 / 7 is 1.43 and gives 1 week, 11 / 7 is 1.57
    // and gives 2, and 45 / 30 is 1.5, which rounds up to 2 months. A date two days past still
    // reads 今天. The due time of 23:59 shows that calendar days count, not elapsed hours.
    for (const Case& c : {Case{-2, "今天"}, {0, "今天"}, {1, "明天"}, {6, "6 天后"}, {10, "1 周后"}, {11, "2 周后"}, {29, "4 周后"}, {45, "2 月后"}})
        EXPECT_EQ(proposalRelativeDueLabel(QDateTime(today.addDays(c.days), QTime(23, 59), Qt::LocalTime), today), QString::fromUtf8(c.label)) << c.days;
}

TEST(DueBadgeText, ByBucketAndDistance)
{
    const auto chinese = test::chineseUntilDone();
    const QDate today(2026, 6, 10);
    struct Case {
        int days;
        TaskBucket bucket;
        const char* text;
    };
    // The distance is counted in days from the given today: one day either way has its own word,
    // and from two days on the number is written out.
    for (const Case& c : {Case{-1, TaskBucket::overdue, "昨天"}, {-3, TaskBucket::overdue, "3 天前"}, {0, TaskBucket::today, "今天"},
                          {1, TaskBucket::upcoming, "明天"}, {4, TaskBucket::upcoming, "4 天后"}}) {
        // Just the bucket and the date are filled in, so the badge text has to follow from those
        // two and the day passed in.
        DailyTaskItem item;
        item.bucket = c.bucket;
        item.date = localMidnight(today.addDays(c.days));
        EXPECT_EQ(dueBadgeFor(item, today).text, QString::fromUtf8(c.text));
    }
}

// Builds a log whose performed and created times are equal. The tree and user ids are fixed
// fillers, and a test that stores the log replaces them with real ones first.
CareLogEntity logAt(const QDateTime& t, const char* id = "l")
{
    CareLogEntity l;
    l.id = QString::fromLatin1(id);
    l.treeId = QStringLiteral("t1");
    l.userId = QStringLiteral("u1");
    l.performedAt = l.createdAt = t;
    return l;
}

// Weeks start on Monday: on a Monday only later dates fall into 本周, Sunday is 昨天 and
// Saturday goes under its month; months order newest first, by year first.
TEST(CareLogGrouping, HeadingsByDayWeekAndMonth)
{
    const auto chinese = test::chineseUntilDone();
    // 2 March 2026 is a Monday. The fixed clock makes the week boundary fall between the log of
    // the day before and the one of the day after.
    const QDateTime monday(QDate(2026, 3, 2), QTime(10, 0), Qt::LocalTime);
    // The offsets land on 1 March (Sunday), 28 February (Saturday), 3 March, 21 January, 16
    // January and 6 May 2025. The log for tomorrow is given after Saturday's but belongs in an
    // earlier group, so the groups cannot simply follow the input order.
    const QList<CareLogEntity> logs = {logAt(monday.addSecs(-3600), "today"),      logAt(monday.addDays(-1), "sunday"),
                                       logAt(monday.addDays(-2), "saturday"),      logAt(monday.addDays(1), "tomorrow"),
                                       logAt(monday.addDays(-40), "january-late"), logAt(monday.addDays(-45), "january-early"),
                                       logAt(monday.addDays(-300), "last-year")};
    const QList<CareLogGroup> groups = groupCareLogs(logs, monday);
    QStringList headings;
    QStringList order;
    // Flattening the groups into two lists checks the order of the headings and the order of the
    // logs under them separately.
    for (const CareLogGroup& g : groups) {
        headings << g.heading;
        for (const CareLogEntity& l : g.logs)
            order << l.id;
    }
    EXPECT_EQ(headings, (QStringList{QStringLiteral("今天"), QStringLiteral("昨天"), QStringLiteral("本周"), QStringLiteral("2026 年 2 月"),
                                     QStringLiteral("2026 年 1 月"), QStringLiteral("2025 年 5 月")}));
    EXPECT_EQ(order, (QStringList{QStringLiteral("today"), QStringLiteral("sunday"), QStringLiteral("tomorrow"), QStringLiteral("saturday"),
                                  QStringLiteral("january-late"), QStringLiteral("january-early"), QStringLiteral("last-year")}));
}

TEST(CareLogMetrics, PartsInOrderOrTheFirstTwoEntries)
{
    const auto chinese = test::chineseUntilDone();
    struct Case {
        const char* metrics;
        const char* line;
    };
    // Known keys are written with their unit or name, and a null amount is dropped. When no key is
    // known, the first two entries appear as key=value, so c=3 is left out. Soil parts are
    // fractions shown as percentages: 0.5 becomes 50%, and the part missing from the input is
    // shown as 0%.
    for (const Case& c : {Case{R"({"amount_ml":500})", "500 ml"}, {R"({"amount_g":2.0,"intensity":"重"})", "2.0 g · 强度 重"},
                          {R"({"a":1,"b":2,"c":3})", "a=1 · b=2"},
                          {R"({"soil_mix":{"organic":0.5,"perlite":0.3}})", "有机 50% · 珍 30% · 土 0%"},
                          {R"({"amount_ml":null,"pot_diameter_cm":20})", "盆径 20 cm"}})
        EXPECT_EQ(formatCareLogMetrics(parseJson(QByteArray(c.metrics))), QString::fromUtf8(c.line)) << c.metrics;
}

// Common ground for the page tests. A test calls start first, because addTree stamps the user id
// that start stores into the tree it creates.
class PlantCarePagesTest : public test::SignedInScopeFixture {
protected:
    // The pages are read in the interface's default language, Chinese.
    const std::shared_ptr<void> chinese_ = test::chineseUntilDone();
    // Id of the signed-in account, empty until start has run. Rows that a test builds by hand
    // carry it as their owner.
    QString user;

    // Registers the built-in personas and domains, signs the scope in, and enables the orchard's
    // persona for the new user. The returned container is the one the pages are built on.
    StateContainer& start(AuthScope& scope)
    {
        PersonaRegistry::registerBuiltIns();
        // The orchard domain names the schedule the daily list reads.
        registerBuiltInDomains();
        StateContainer& c = signIn(scope);
        // The user id is dereferenced without a check, so this has to come after signIn.
        user = *c.read(currentUserIdProvider).value();
        // The change is made on a copy of the current settings, so whatever else the user has
        // enabled stays as it was.
        c.read(userSettingsControllerProvider)->update([](const UserSettings& s) -> std::optional<UserSettings> {
            UserSettings out = s;
            out.enabledPersonaIds << QStringLiteral("pomology");
            return out;
        });
        return c;
    }

    // Stores one plant for the signed-in user and returns its id. The call comes back after the
    // repository has finished, so the row is there when the test goes on.
    QString addTree(StateContainer& c)
    {
        // One timestamp serves for the planting, creation and update dates.
        const std::string now = isoUtc(QDateTime::currentDateTimeUtc()).toStdString();
        TreeEntity tree = TreeEntity::fromJson(Json{{"id", newUuidV4().toStdString()}, {"user_id", user.toStdString()}, {"plant_date", now},
                                                    {"created_at", now}, {"updated_at", now}});
        // The journal test looks for this cultivar name at the start of a card, so the two have to
        // stay the same.
        tree.cultivarName = QStringLiteral("钦蜜九号");
        run(c.read(treeRepositoryProvider)->createTree(tree));
        return tree.id;
    }
};

// The line of the occurrence of a task, scrolled into view; empty when it is not listed.
QString lineOfTask(DailyTasksPage& page, const QString& taskId)
{
    // Rows that hold no task, such as the bucket headings, yield no item and are passed over. The
    // result is the id of the row, not of the task, since the list's geometry functions take row
    // ids.
    for (const AppListRow& row : page.list()->rowModel()->rows())
        if (std::optional<DailyTaskItem> item = DailyTasksPage::itemOf(row); item && item->sourceId == taskId) {
            // A click needs coordinates inside the viewport, so the row is brought into view
            // before its id is handed out.
            page.list()->scrollTo(page.list()->rowModel()->index(page.list()->rowModel()->rowOf(row.id)));
            // Lays the rows out at once, so cardRect and markRect can be asked right after this
            // function returns.
            page.list()->doItemsLayout();
            return row.id;
        }
    return {};
}

// True once the list is shown, has settled and contains the task. The checks run in this order so
// that the scrolling done by lineOfTask does not start while the list is still changing.
bool listsTask(DailyTasksPage& page, const QString& taskId)
{
    return page.list()->isVisible() && test::rowListSettled(page.list(), 0) && !lineOfTask(page, taskId).isEmpty();
}

// The empty states follow the trees; the list shows only non-empty buckets under their headings;
// a tapped check takes the item off the page; deleting from the menu archives without asking.
TEST_F(PlantCarePagesTest, DailyTasksPageFollowsTreesTasksAndTaps)
{
    AuthScope scope(scopeOptions());
    StateContainer& c = start(scope);
    DailyTasksPage page(c);
    page.resize(420, 760);
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    ASSERT_TRUE(waitUntil([&] { return visibleTexts(&page).contains(QStringLiteral("从一株植物开始")); }, kWait));
    // Without a plant the page offers no button for adding a task; it appears below once a tree
    // exists.
    EXPECT_FALSE(visibleTexts(&page).contains(QStringLiteral("＋ 添加自定义任务")));

    // The tree is added while the page is open and nothing tells the page to reload, so it has to
    // notice the change by itself.
    addTree(c);
    ASSERT_TRUE(waitUntil([&] { return visibleTexts(&page).contains(QStringLiteral("今天没有待办")); }, kWait));
    EXPECT_TRUE(visibleTexts(&page).contains(QStringLiteral("＋ 添加自定义任务")));

    std::shared_ptr<CareScheduleRepository> schedule = c.read(careScheduleRepositoryProvider);
    const QDateTime now = QDateTime::currentDateTime();
    // The arguments are the due date, the notes, the repeat interval in days, the title and the
    // tree id. A missing tree makes a general reminder.
    const ManualCareTask yesterdays = run(schedule->createManualTask(now.addDays(-1), std::nullopt, std::nullopt, QStringLiteral("昨天的"), std::nullopt));
    const ManualCareTask todays = run(schedule->createManualTask(now, QStringLiteral("细节"), std::nullopt, QStringLiteral("今天的"), std::nullopt));
    // Both tasks are awaited, because the page may show the first one before the second has
    // arrived.
    ASSERT_TRUE(waitUntil([&] { return listsTask(page, yesterdays.id) && listsTask(page, todays.id); }, kWait));
    // Each heading carries the number of tasks in its bucket, and the overdue bucket stands above
    // today's. The last part of a card is the kind of task, followed by the notes when there are
    // any.
    EXPECT_EQ(test::shownCards(page.list()), (QStringList{QStringLiteral("🔴1 | 过期"), QStringLiteral("昨天的 | 昨天 | 我的待办"), QStringLiteral("📅1 | 今天"),
                                                         QStringLiteral("今天的 | 今天 | 我的待办 · 细节")}))
        << test::shownCards(page.list()).join(u'\n').toStdString();
    EXPECT_EQ(test::undrawableTexts(&page), QStringList()) << test::drawnText(&page).toStdString();

    // A tap on the line beside the check opens the task; on the check, marks it done.
    QTest::mouseClick(page.list()->viewport(), Qt::LeftButton, {}, page.list()->cardRect(lineOfTask(page, todays.id)).center());
    // The editor is looked up directly after the click, without waiting, so the tap has to open it
    // synchronously. It is found through the window because the sheet is not a child of the list.
    ManualTaskEditorSheet* editor = page.window()->findChild<ManualTaskEditorSheet*>();
    ASSERT_TRUE(editor);
    EXPECT_EQ(editor->titleField()->text(), QStringLiteral("今天的"));
    // Removes the editor so that it does not lie over the list, and so that the search for an
    // editor further down can find one only if the held press opened it.
    delete editor;
    QTest::mouseClick(page.list()->viewport(), Qt::LeftButton, {}, page.list()->markRect(lineOfTask(page, todays.id)).center());
    ASSERT_TRUE(waitUntil([&] { return test::rowListSettled(page.list(), 0) && lineOfTask(page, todays.id).isEmpty(); }, kWait)) << "a done item leaves the page";
    EXPECT_TRUE(listsTask(page, yesterdays.id));

    // A press held on the check skips the occurrence.
    const ManualCareTask skipped = run(schedule->createManualTask(now, std::nullopt, std::nullopt, QStringLiteral("跳过的"), std::nullopt));
    ASSERT_TRUE(waitUntil([&] { return listsTask(page, skipped.id); }, kWait));
    // Press without release: the skip has to take effect while the button is still down, and the
    // wait below ends before any release is sent.
    QTest::mousePress(page.list()->viewport(), Qt::LeftButton, {}, page.list()->markRect(lineOfTask(page, skipped.id)).center());
    ASSERT_TRUE(waitUntil([&] { return test::rowListSettled(page.list(), 0) && lineOfTask(page, skipped.id).isEmpty(); }, kWait));
    // The release lands on the line of another task, since the skipped one is gone. It must
    // neither open that task nor mark it.
    QTest::mouseRelease(page.list()->viewport(), Qt::LeftButton, {}, page.list()->cardRect(lineOfTask(page, yesterdays.id)).topLeft() + QPoint(1, 1));
    const QList<CareScheduleCompletion> marked = run(schedule->getAllCompletions());
    QStringList states;
    // Each completion becomes a short text of which task and which status, which lets both be
    // compared in one list.
    for (const CareScheduleCompletion& m : marked)
        states << (m.sourceId == skipped.id ? QStringLiteral("skipped:") : QStringLiteral("other:")) + QString::number(int(m.status));
    // Sorted so that the check does not depend on the order in which the repository returns
    // completions.
    states.sort();
    EXPECT_EQ(states, (QStringList{QStringLiteral("other:%1").arg(int(CareCompletionStatus::done)), QStringLiteral("skipped:%1").arg(int(CareCompletionStatus::skipped))}));
    EXPECT_TRUE(page.window()->findChild<ManualTaskEditorSheet*>() == nullptr) << "a held press opens nothing";

    // The context menu opens for the overdue task, the last one still listed, so removing it must
    // bring back the empty state.
    ASSERT_TRUE(test::clickCard(page.list(), lineOfTask(page, yesterdays.id), Qt::RightButton));
    FriendModal* menu = page.window()->findChild<FriendModal*>(QStringLiteral("manualActionSheet"));
    ASSERT_TRUE(menu);
    QPushButton* remove = nullptr;
    // The button is matched by part of its text, so an icon or other decoration in the label does
    // not matter.
    for (QPushButton* b : menu->findChildren<QPushButton*>())
        if (b->text().contains(QStringLiteral("删除任务")))
            remove = b;
    ASSERT_TRUE(remove);
    remove->click();
    ASSERT_TRUE(waitUntil([&] { return visibleTexts(&page).contains(QStringLiteral("今天没有待办")); }, kWait));
    // Three general tasks were created in this test and one was archived, which leaves two.
    EXPECT_EQ(run(schedule->manualTasksForTree(std::nullopt)).size(), 2) << "archived, not deleted";
}

// 5,000 tasks due today: the page opens, scrolls to the end and checks the last one off without
// holding the window.
TEST_F(PlantCarePagesTest, FiveThousandDailyTasksListWithoutStalling)
{
    AuthScope scope(scopeOptions());
    StateContainer& c = start(scope);
    // Without a plant the page would show its invitation to start with one instead of the list.
    addTree(c);
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // The due date is the local calendar day while the timestamps are in UTC. Taking the day from
    // UTC could put the tasks in another bucket around midnight.
    const std::string today = QDate::currentDate().toString(Qt::ISODate).toStdString();
    std::vector<LocalRowValues> rows;
    QStringList ids;
    // Numbers are padded to four digits, so 42 becomes 任务 0042 and sorting by text agrees with
    // sorting by number.
    for (int i = 0; i < 5000; ++i) {
        const QString id = newUuidV4();
        const Json row{{"id", id.toStdString()},     {"user_id", user.toStdString()}, {"title", QStringLiteral("任务 %1").arg(i, 4, 10, QLatin1Char('0')).toStdString()},
                       {"due_date", today},         {"source", "manual"},            {"created_at", isoUtc(now).toStdString()},
                       {"updated_at", isoUtc(now).toStdString()}};
        // The rows are prepared as plain column values and written together below, which spares
        // 5,000 separate repository calls.
        rows.push_back(LocalGenericRowsCompanion::insert(kManualCareTasksTable, id, user, toJsonText(row), now).values());
        ids << id;
    }
    // Seeded before the page is built, so that its first read already meets the full number of
    // rows.
    test::seedLocalRows(*c.read(localDatabaseProvider), LocalGenericRowsCompanion::table(), std::move(rows));

    // Created after the seeding, so that the time spent preparing rows is not counted against the
    // page.
    test::EventLoopChecker loop;
    DailyTasksPage page(c);
    page.resize(420, 760);
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    ASSERT_TRUE(waitUntil([&] { return page.list()->isVisible() && test::rowListSettled(page.list(), 0) && page.list()->rowModel()->rowCount() > 0; }, kWait));
    const QStringList first = test::shownCards(page.list());
    // The heading gives the full count although the model has listed just its first page of rows.
    EXPECT_EQ(first.value(0), QStringLiteral("📅5000 | 今天"));
    EXPECT_TRUE(first.value(1).startsWith(QStringLiteral("任务 "))) << first.value(1).toStdString();
    EXPECT_LT(first.size(), 40) << "only the lines on screen are drawn";
    EXPECT_LE(page.list()->rowModel()->rowCount(), AppRowListModel::kPage) << "listed a page at a time";

    // 5,001 is one heading plus 5,000 tasks. Every scroll to the end asks for more rows, and the
    // wait compares with the count before it, so a step that adds nothing fails here instead of
    // looping on.
    while (page.list()->rowModel()->rowCount() < 5001) {
        const int listed = page.list()->rowModel()->rowCount();
        test::scrollToEnd(page.list());
        ASSERT_TRUE(waitUntil([&] { return page.list()->rowModel()->rowCount() > listed; }, kWait)) << listed;
    }
    // Taken by value, because the row disappears from the model once its check is tapped.
    const AppListRow last = page.list()->rowModel()->rows().back();
    const std::optional<DailyTaskItem> lastItem = DailyTasksPage::itemOf(last);
    // Confirms that the last row is a task; a heading would have no check to tap.
    ASSERT_TRUE(lastItem);
    // The last rows loaded were added below the visible part, so the list has to be scrolled once
    // more before the check can be clicked.
    test::scrollToEnd(page.list());
    QTest::mouseClick(page.list()->viewport(), Qt::LeftButton, {}, page.list()->markRect(last.id).center());
    ASSERT_TRUE(waitUntil([&] { return test::rowListSettled(page.list(), 0) && page.list()->rowModel()->rowOf(last.id) < 0; }, kWait))
        << "the checked task leaves the list";
    // From 5,001 rows to 5,000: the heading and 4,999 tasks. The rows loaded by scrolling must not
    // fall back to the first page.
    EXPECT_EQ(page.list()->rowModel()->rowCount(), 5000) << "the list stays where the user was, one line shorter";
    std::shared_ptr<CareScheduleRepository> schedule = c.read(careScheduleRepositoryProvider);
    const QList<CareScheduleCompletion> done = run(schedule->getAllCompletions());
    // Asserted before the element is read, since an empty list would make the access below
    // invalid.
    ASSERT_EQ(done.size(), 1);
    EXPECT_EQ(done[0].status, CareCompletionStatus::done);
    loop.verify("a daily list of 5,000 tasks");
}

// A blank title is refused until the user types; a new general reminder has no tree and no
// interval; an interval no choice names and a tree no longer listed survive an edit.
TEST_F(PlantCarePagesTest, ManualTaskEditorValidatesCreatesAndKeepsWhatItCannotShow)
{
    AuthScope scope(scopeOptions());
    StateContainer& c = start(scope);
    QWidget host;
    host.resize(480, 800);
    host.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
    std::shared_ptr<CareScheduleRepository> schedule = c.read(careScheduleRepositoryProvider);

    ManualTaskEditorSheet* editor = ManualTaskEditorSheet::show(&host, c);
    EXPECT_TRUE(visibleTexts(&host).contains(QStringLiteral("新建任务")));
    EXPECT_EQ(editor->dueField()->date(), QDate::currentDate());
    // Spaces alone count as a blank title.
    editor->titleField()->setText(QStringLiteral("   "));
    editor->submit();
    EXPECT_EQ(editor->errorLabel()->text(), QStringLiteral("请填写任务标题"));
    // A real key press is sent because the error has to vanish when the user types.
    QTest::keyClick(editor->titleField(), Qt::Key_A);
    EXPECT_TRUE(editor->errorLabel()->text().isEmpty());
    editor->titleField()->setText(QStringLiteral("买肥料"));
    EXPECT_EQ(editor->treeBox()->currentText(), QStringLiteral("无（通用提醒）"));
    EXPECT_EQ(editor->repeatBox()->currentText(), QStringLiteral("不重复"));
    // The guard turns null when the sheet is destroyed, which is how the test sees that saving has
    // closed it.
    QPointer<ManualTaskEditorSheet> guard(editor);
    editor->submit();
    ASSERT_TRUE(waitUntil([&] { return !guard; }, kWait)) << "the sheet closes after saving";
    QList<ManualCareTask> tasks = run(schedule->manualTasksForTree(std::nullopt));
    ASSERT_EQ(tasks.size(), 1);
    // Each of the three is optional, so the condition is false only when none of them holds a
    // value.
    EXPECT_FALSE(tasks[0].treeId || tasks[0].repeatEveryDays || tasks[0].notes);
    EXPECT_EQ(tasks[0].dueDate.date(), QDate::currentDate());

    // An AI task every 10 days, on a tree that is gone.
    const ManualCareTask odd = run(schedule->createManualTask(QDateTime::currentDateTime(), QStringLiteral("旧备注"), 10, QStringLiteral("施肥"),
                                                             QStringLiteral("tree-gone")));
    editor = ManualTaskEditorSheet::show(&host, c, odd);
    EXPECT_TRUE(visibleTexts(&host).contains(QStringLiteral("编辑任务")));
    // Index -1 means that the box shows no choice: an interval of 10 days is not on its list, and
    // neither is a tree that does not exist.
    EXPECT_EQ(editor->repeatBox()->currentIndex(), -1);
    EXPECT_EQ(editor->treeBox()->currentIndex(), -1);
    // The notes are changed to spaces to show two things at once: blank notes are stored as none,
    // and saving one field leaves the unshown interval and tree alone.
    editor->notesField()->setPlainText(QStringLiteral("  "));
    guard = editor;
    editor->submit();
    ASSERT_TRUE(waitUntil([&] { return !guard; }, kWait));
    tasks = run(schedule->manualTasksForTree(QStringLiteral("tree-gone")));
    // Found by id, so the check does not rely on the position of the task in the result.
    const auto kept = std::find_if(tasks.begin(), tasks.end(), [&](const ManualCareTask& t) { return t.id == odd.id; });
    ASSERT_NE(kept, tasks.end());
    EXPECT_EQ(kept->repeatEveryDays, 10);
    EXPECT_EQ(kept->treeId, QStringLiteral("tree-gone"));
    EXPECT_FALSE(kept->notes) << "cleared notes are stored as none";
}

// Signed out, the pages say why they have nothing instead of failing to open.
TEST_F(PlantCarePagesTest, SignedOutPagesShowTheirLoadError)
{
    // start is left out on purpose, so there is no signed-in user when the pages read their data.
    AuthScope scope(scopeOptions());
    // Shown once the read has failed, which may be a turn or more after the page is built.
    DailyTasksPage page(scope.container());
    EXPECT_TRUE(waitUntil([&] { return page.statusLabel()->text().startsWith(QString::fromUtf8("加载失败：")); }, kWait)) << page.statusLabel()->text().toStdString();
    CareLogsTab tab(scope.container());
    // The text of the underlying failure has to reach the label, not just a general message.
    EXPECT_TRUE(waitUntil([&] { return tab.statusLabel()->text().contains(QStringLiteral("read before sign-in")); }, kWait)) << tab.statusLabel()->text().toStdString();
}

// The journal shows a log of a plant that is gone as "已删除的植物", and its empty state first.
TEST_F(PlantCarePagesTest, CareLogsTabShowsTheJournal)
{
    AuthScope scope(scopeOptions());
    StateContainer& c = start(scope);
    CareLogsTab tab(c);
    tab.resize(420, 700);
    tab.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&tab));
    ASSERT_TRUE(waitUntil([&] { return visibleTexts(&tab).contains(QStringLiteral("还没有护理记录")); }, kWait));
    // The helper supplies the times; the id, the owner and the tree are replaced below before the
    // log is stored.
    CareLogEntity log = logAt(QDateTime::currentDateTimeUtc(), "l1");
    log.id = newUuidV4();
    log.userId = user;
    // No tree with this id exists, which makes the journal fall back to its text for a deleted
    // plant.
    log.treeId = QStringLiteral("tree-gone");
    log.actionType = CareActionType::water;
    log.metrics = Json{{"amount_ml", 500}};
    log.notes = QStringLiteral("浇透");
    run(c.read(careLogRepositoryProvider)->createLog(log));
    ASSERT_TRUE(waitUntil([&] { return tab.list()->isVisible() && test::rowListSettled(tab.list()) && !test::shownCards(tab.list()).isEmpty(); }, kWait));
    // The log is stored with a UTC time but the card shows local time, so the expected text is
    // converted in the same way.
    const QString time = log.performedAt.toLocalTime().toString(QStringLiteral("HH:mm"));
    // A card reads plant, emoji, then action, day and time, metrics and notes. The 500 given as
    // amount_ml comes out as 500 ml.
    EXPECT_EQ(test::shownCards(tab.list()), QStringList{QStringLiteral("已删除的植物 | 💧 | 浇水 · 今天 %1 · 500 ml · 浇透").arg(time)})
        << test::shownCards(tab.list()).join(u'\n').toStdString();
    // The action's emoji and the empty state's are in a font this machine has.
    EXPECT_EQ(test::undrawableTexts(&tab), QStringList()) << test::drawnText(&tab).toStdString();
}

// 5,000 logs of one plant: the journal opens on the newest without holding the window, and a
// click on a line opens the plant.
TEST_F(PlantCarePagesTest, AJournalOfFiveThousandLogsOpensWithoutStalling)
{
    AuthScope scope(scopeOptions());
    StateContainer& c = start(scope);
    const QString treeId = addTree(c);
    const QDateTime now = QDateTime::currentDateTimeUtc();
    std::vector<LocalRowValues> rows;
    for (int i = 0; i < 5000; ++i) {
        // Log i lies i minutes before now, so Log 0 is the newest and the 5,000 logs reach back
        // about three and a half days.
        CareLogEntity log = logAt(now.addSecs(-60 * i), "l");
        log.id = newUuidV4();
        log.userId = user;
        log.treeId = treeId;
        // Even numbers are watering and odd ones pruning. The first card is Log 0, which is why a
        // watering is expected there.
        log.actionType = i % 2 ? CareActionType::prune : CareActionType::water;
        log.notes = QStringLiteral("Log %1").arg(i);
        // The ids and times are passed beside the JSON text of the same log, so the columns and
        // the stored text agree.
        rows.push_back(LocalCareLogsCompanion::insert(log.id, log.treeId, log.userId, toJsonText(log.toRow()), log.performedAt, log.createdAt).values());
    }
    test::seedLocalRows(*c.read(localDatabaseProvider), LocalSchema::localCareLogs(), std::move(rows));
    // Both routes build empty widgets, because the test looks at the router's location and not at
    // the page it opens.
    AppRouter router({RouteDef{.pattern = QStringLiteral("/"), .build = [](const RouteState&) { return new QWidget; }},
                      RouteDef{.pattern = QStringLiteral("/trees/:id"), .build = [](const RouteState&) { return new QWidget; }}},
                     AppRouter::Redirect{});
    router.go(QStringLiteral("/"));

    test::EventLoopChecker loop;
    CareLogsTab tab(c, &router);
    tab.resize(420, 700);
    tab.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&tab));
    // The plant's name once the plants are read too.
    ASSERT_TRUE(waitUntil([&] { return tab.list()->isVisible() && test::rowListSettled(tab.list()) && test::shownCards(tab.list()).value(0).startsWith(QStringLiteral("钦蜜九号 | ")); }, kWait))
        << test::shownCards(tab.list()).value(0).toStdString();
    const QStringList cards = test::shownCards(tab.list());
    EXPECT_TRUE(cards.value(0).startsWith(QStringLiteral("钦蜜九号 | 💧 | 浇水 · 今天 "))) << cards.value(0).toStdString();
    // The ending proves that the newest log comes first, since the number in the notes grows with
    // age.
    EXPECT_TRUE(cards.value(0).endsWith(QStringLiteral(" · Log 0"))) << cards.value(0).toStdString();
    EXPECT_TRUE(test::clickCard(tab.list(), tab.list()->rowModel()->rows().front().id));
    // Read straight after the click, so the navigation has to happen within it.
    EXPECT_EQ(router.location(), QStringLiteral("/trees/") + treeId);
    loop.verify("a journal over 5,000 logs");
}

// Looks at the most recent request only and is false when none has arrived. The raw body is
// searched, so the text must appear there as plain UTF-8.
bool lastRequestMentions(const test::ScriptedModelServer& server, const QString& text)
{
    return !server.requests().isEmpty() && QString::fromUtf8(server.requests().last().body).contains(text);
}

// Describes a custom model whose single chat entry points at the scripted server, so the
// generator's requests end up in the test.
AiModel scriptedModel(const test::ScriptedModelServer& server)
{
    AiSubModel sub;
    sub.protocol = AiModelProtocol::openaiCompat;
    sub.baseUrl = server.openAiBaseUrl();
    sub.model = QStringLiteral("scripted-model");
    sub.apiKey = QStringLiteral("sk-orchard");
    AiModel m;
    m.id = QStringLiteral("custom:orchard");
    m.source = AiModelSource::custom;
    m.children = {{QStringLiteral("chat"), sub}};
    return m;
}

// The sheet lists the model's proposals, counts the selection, commits the chosen ones in one
// batch and undoes it from the toast; without a model it says why and offers a retry.
TEST_F(PlantCarePagesTest, TaskProposalSheetCommitsAndUndoesFromTheToast)
{
    test::ScriptedModelServer models;
    // The generator's callback holds a reference to this variable. Emptying or refilling it later
    // changes what the next generation gets, without another override.
    std::optional<AiModel> model = scriptedModel(models);
    AuthScope scope(scopeOptions());
    // The override is set before start and before any sheet is opened, so the sheets read this
    // generator.
    scope.container().overrideWith(taskProposalGeneratorProvider, [&model](StateContainer&) {
        return std::make_shared<TaskProposalGenerator>([&model]() -> Task<std::optional<AiModel>> { co_return model; }, nullptr);
    });
    StateContainer& c = start(scope);
    const QString treeId = addTree(c);
    QWidget host;
    host.resize(480, 800);
    host.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));

    // The first task has just a title and an offset, the others add a recipe kind, a repeat
    // interval and notes. This checks that those fields may be missing.
    const Json answer{{"tasks",
                       {{{"title", "浇水"}, {"due_date_offset_days", 0}},
                        {{"title", "施肥"}, {"due_date_offset_days", 1}, {"source_recipe_kind", "feeding"}},
                        {{"title", "检查叶片"}, {"due_date_offset_days", 10}, {"repeat_every_days", 7}, {"notes", "看背面"}}}}};
    // Queued before the sheet is opened, because the constructor already starts generating.
    models.enqueue(ModelTurn::reply({ModelStep::text({toJsonText(answer)})}));
    TaskProposalSheet* sheet = TaskProposalSheet::open(&host, c, treeId);
    ASSERT_TRUE(waitUntil([&] { return sheet->proposals().has_value(); }, kWait));
    EXPECT_TRUE(lastRequestMentions(models, QStringLiteral("(用户未选任何配方)")));
    // All three proposals start out selected, so the button offers to clear them.
    EXPECT_EQ(sheet->selectAllButton()->text(), QStringLiteral("全不选"));
    EXPECT_EQ(sheet->countLabel()->text(), QStringLiteral("已选 3 / 3"));
    EXPECT_TRUE(waitUntil([&] { return visibleTexts(&host).contains(QStringLiteral("每 7 天")); }, kWait));
    // For a host 800 high the sheet may start at most 120 + 30 = 150 below the top of the window.
    EXPECT_LE(sheet->mapTo(sheet->window(), QPoint(0, 0)).y(), int(host.height() * 0.15) + 30) << "the sheet takes 85 % of the window";
    // Deselects the second proposal, which leaves two to be committed.
    sheet->toggle(1);
    EXPECT_EQ(sheet->selectAllButton()->text(), QStringLiteral("全选"));
    EXPECT_EQ(sheet->countLabel()->text(), QStringLiteral("已选 2 / 3"));

    sheet->commitAll();
    ASSERT_TRUE(waitUntil([&] { return AppToast::current() && AppToast::current()->message() == QStringLiteral("已添加 2 个任务"); }, kWait));
    std::shared_ptr<CareScheduleRepository> schedule = c.read(careScheduleRepositoryProvider);
    QList<ManualCareTask> tasks = run(schedule->manualTasksForTree(treeId));
    ASSERT_EQ(tasks.size(), 2);
    // Both tasks carry the same batch id, and the undo below works through it.
    EXPECT_EQ(tasks[0].aiBatchId, tasks[1].aiBatchId);
    ASSERT_TRUE(AppToast::current()->hasAction());
    QTest::mouseClick(AppToast::current()->actionButton(), Qt::LeftButton);
    // The toast's text changes only after the undo has finished, so the repository can be checked
    // right away.
    ASSERT_TRUE(waitUntil([&] { return AppToast::current() && AppToast::current()->message() == QStringLiteral("已撤销"); }, kWait));
    EXPECT_TRUE(run(schedule->manualTasksForTree(treeId)).isEmpty());

    // From here the generator is given no model, which has to surface as a failure in the sheet.
    model.reset();
    sheet = TaskProposalSheet::open(&host, c, treeId);
    ASSERT_TRUE(waitUntil([&] { return sheet->bodyLabel()->text().startsWith(QString::fromUtf8("生成失败：")); }, kWait));
    EXPECT_TRUE(sheet->bodyLabel()->text().contains(QStringLiteral("请先在设置中配置辅助模型")));
    EXPECT_FALSE(sheet->selectAllButton()->isVisibleTo(sheet));

    // Closed while the model still answers: the late answer touches nothing.
    model = scriptedModel(models);
    // The first step holds the answer back until it is released by name, so the sheet can be
    // closed while the request is open.
    models.enqueue(ModelTurn::reply({ModelStep::stall(60000, QStringLiteral("late")), ModelStep::text({toJsonText(answer)})}));
    QPointer<TaskProposalSheet> late = TaskProposalSheet::open(&host, c, treeId);
    // Emits the same signal that the sheet's own close and cancel buttons send.
    Q_EMIT late->closeRequested();
    // The sheet may be deleted or merely hidden by closing; either is accepted.
    ASSERT_TRUE(waitUntil([&] { return !late || !late->isVisible(); }, kWait));
    models.release(QStringLiteral("late"));
    // Waits until the server has used up the turn, so the late answer is really delivered after
    // the sheet was closed.
    ASSERT_TRUE(waitUntil([&] { return models.turnsLeft() == 0; }, kWait));
}

} // namespace plant_care_pages_test
